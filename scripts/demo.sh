#!/usr/bin/env bash
# Builds the library and plays the example viewer session on the virtual login session.
#   scripts/demo.sh [scenario-file | --keys | --help]
# A scenario file is named relative to the folder the script is run from, and the demo runs there (so
# a qveldebug.cfg in that folder switches the library's trace on). QVEL_DEMO_BUILD_DIR names the build
# folder (build-plain in the repository by default; the demo's tests use the build under test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QVEL_DEMO_BUILD_DIR:-$root/build-plain}
"$root/scripts/setup.sh" demo
if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target demo >/dev/null
exec "$build/demo/run-demo" "$@"
