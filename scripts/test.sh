#!/usr/bin/env bash
# Builds and runs every test: a plain build, then AddressSanitizer with UndefinedBehaviorSanitizer,
# then ThreadSanitizer, then a one-minute run of each fuzz target from the inputs kept in the repo.
# `scripts/test.sh plain` (or address, thread, fuzz) runs one of them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
modes=("$@")
((${#modes[@]})) || modes=(plain address thread fuzz)
jobs=$(nproc)
for mode in "${modes[@]}"; do
    if [[ $mode == fuzz ]]; then
        echo "=== fuzz targets, 60 seconds each"
        fuzz/run.sh 60
        continue
    fi
    dir=build-$mode
    sanitize=""
    [[ $mode == plain ]] || sanitize=$mode
    echo "=== $mode build ($dir)"
    cmake -S . -B "$dir" -DQVEL_SANITIZE="$sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs")
done
