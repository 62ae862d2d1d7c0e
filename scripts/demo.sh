#!/usr/bin/env bash
# Builds the library and plays the example viewer session on the virtual login session.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-plain -j "$(nproc)" --target demo >/dev/null
exec build-plain/demo/run-demo "$@"
