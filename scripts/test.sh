#!/usr/bin/env bash
# Builds and runs every test: a plain build, then AddressSanitizer with UndefinedBehaviorSanitizer,
# then ThreadSanitizer, then a one-minute run of each fuzz target from the inputs kept in the repo.
# `scripts/test.sh plain` (or address, thread, fuzz) runs one of them.
# On a Mac: one build (build-mac) of the universal library and the Java classes, the tests that can
# run there, and a list of what it skipped and why.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
modes=("$@")
((${#modes[@]})) || modes=(plain address thread fuzz)
jobs=$(getconf _NPROCESSORS_ONLN)
if [[ $(uname -s) == Darwin ]]; then
    dir=build-mac
    echo "=== Mac build ($dir)"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs")
    lipo -info "$dir/lib/libqvelKVMIO.so"
    echo "=== Skipped on a Mac"
    echo "  - the tests on the virtual login session (vsession, keyboard, jni, junit, soak) and the demo: the"
    echo "    session stands in for macOS on Linux and is not built here, where macOS itself answers"
    echo "  - the address, thread and fuzz runs: their set-up preloads Linux runtimes into java"
    echo "  - the ELF export check, the GNUstep check of the AppKit bridge and the Apple configure check:"
    echo "    they stand in on Linux for what this build does with the real tools and SDK"
    exit 0
fi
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
