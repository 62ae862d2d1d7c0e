#!/usr/bin/env bash
# Builds and runs every test: a plain build, then AddressSanitizer with UndefinedBehaviorSanitizer,
# then ThreadSanitizer. `scripts/test.sh plain` (or address, thread) runs one of them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
modes=("$@")
((${#modes[@]})) || modes=(plain address thread)
jobs=$(nproc)
for mode in "${modes[@]}"; do
    dir=build-$mode
    sanitize=""
    [[ $mode == plain ]] || sanitize=$mode
    echo "=== $mode build ($dir)"
    cmake -S . -B "$dir" -DQVEL_SANITIZE="$sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs")
done
