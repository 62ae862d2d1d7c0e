#!/usr/bin/env bash
# Builds and runs every test: a plain build, then AddressSanitizer with UndefinedBehaviorSanitizer,
# then ThreadSanitizer, then a one-minute run of each fuzz target from the inputs kept in the repo
# (a worker on each of up to four cores, or FUZZ_WORKERS of them).
# `scripts/test.sh plain` (or address, thread, fuzz) runs one of them. Each build is configured and
# built through the CMake preset of its mode (CMakePresets.json: `cmake --preset plain`, and so on).
# On a Mac: one build (build-mac) of the universal library and the Java classes, the tests that can
# run there, and a list of what it skipped and why.
#
# The screen gets what failed and, at the end, one line per build and a total; the rest goes to
# logs: build-<mode>/logs/build.log (configure and build), build-<mode>/logs/ctest.log (CTest's
# lines), build-<mode>/Testing/Temporary/LastTest.log (every test's output), and for the fuzz
# targets build-fuzz/logs/<target>.<i>.log, one per worker. Exits non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/logs.sh
scripts/setup.sh test
modes=("$@")
jobs=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN)
summary=()
passedTotal=0
failedTotal=0

# record LABEL PASSED FAILED TEXT: one line of the closing summary.
record() {
    summary+=("$(printf '%-8s %s' "$1" "$4")")
    passedTotal=$((passedTotal + $2))
    failedTotal=$((failedTotal + $3))
    echo "=== $1: $4"
}

# buildAndTest LABEL DIR: configures and builds DIR through the preset LABEL, whose build folder it
# is, runs its tests. On the screen: the failed tests with their output (CTest's
# --output-on-failure), then the build's line.
buildAndTest() {
    local label=$1 dir=$2
    local logs=$dir/logs
    echo "=== $label build ($dir): configuring and building, log $logs/build.log"
    if ! logged "$logs/build.log" build "$label"; then
        record "$label" 0 1 "the build failed (log $logs/build.log); no test run"
        return
    fi
    local total
    total=$( (cd "$dir" && ctest -N) | sed -n 's/^Total Tests: //p')
    echo "=== $label build: $total tests, $jobs at a time, log $logs/ctest.log"
    local status=0
    (cd "$dir" && ctest --output-on-failure -j "$jobs") 2>&1 | tee "$logs/ctest.log" | onlyFailures ||
        status=${PIPESTATUS[0]}
    # CTest's closing lines: "N% tests passed, M tests failed out of T", then the names of those
    # that failed and of those that did not run (skipped).
    local line failed=0 ran=0 skipped names
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/ctest.log" || true)
    if [[ -n $line ]]; then
        failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed.*/\1/')
        ran=$(echo "$line" | sed -E 's/.* out of ([0-9]+)/\1/')
    fi
    skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$logs/ctest.log" || true)
    names=$(sed -n '/^The following tests FAILED:/,/^$/p' "$logs/ctest.log" |
        sed -nE 's/^[[:space:]]+[0-9]+ - (.*) \(.*\)$/\1/p' | head -n 10 | paste -sd ' ' -)
    if ((status != 0 && failed == 0)); then
        # CTest itself failed (no tests found, a broken test file): count it as one failure.
        failed=1 names="ctest exited with status $status"
    fi
    local text="$((ran - failed - skipped)) passed, $failed failed"
    ((skipped == 0)) || text+=", $skipped skipped"
    ((failed == 0)) || text+=": $names"
    # The JDKs the JVM tests ran on (JDK 17, and JDK 25 where installed: cmake/Jdk.cmake).
    [[ ! -s $dir/jvm-test-jdks.txt ]] || text+="; JVM tests on $(<"$dir/jvm-test-jdks.txt")"
    text+=" (logs in $logs/; each test's output in $dir/Testing/Temporary/LastTest.log)"
    record "$label" "$((ran - failed - skipped))" "$failed" "$text"
}

# build PRESET: the preset gives the build folder, the build type and the options.
build() {
    cmake --preset "$1" && cmake --build --preset "$1" -j "$jobs"
}

# Filters CTest's lines: a passed test's line and the start lines go only to the log; a failed
# test's line and the output after it (up to the next test's line) and nothing else reach the
# screen. The closing lines are summed up by buildAndTest.
onlyFailures() {
    awk '
        /^[[:space:]]*Start[[:space:]]+[0-9]+: / { show = 0; next }
        /^[[:space:]]*[0-9]+\/[0-9]+ Test[[:space:]]+#[0-9]+: / {
            show = $0 !~ /(Passed|\*\*\*Skipped)[[:space:]]+[0-9.]+ sec$/
            if (show) print
            next
        }
        /^[0-9]+% tests passed, / { show = 0 }
        show { print; fflush() }
    '
}

closing() {
    echo
    echo "=== Summary"
    printf '%s\n' "${summary[@]}"
    echo "$passedTotal passed, $failedTotal failed"
    ((failedTotal == 0))
}

if [[ $(uname -s) == Darwin ]]; then
    buildAndTest mac build-mac
    [[ ! -e build-mac/lib/libqvelKVMIO.so ]] || lipo -info build-mac/lib/libqvelKVMIO.so
    echo "=== Skipped on a Mac"
    echo "  - the tests on the virtual login session (vsession, keyboard, jni, junit, soak) and the demo: the"
    echo "    session stands in for macOS on Linux and is not built here, where macOS itself answers"
    echo "  - the address, thread and fuzz runs: their set-up preloads Linux runtimes into java"
    echo "  - the ELF export check, the GNUstep check of the AppKit bridge and the Apple configure check:"
    echo "    they stand in on Linux for what this build does with the real tools and SDK"
    closing
    exit
fi

((${#modes[@]})) || modes=(plain address thread fuzz)
for mode in "${modes[@]}"; do
    case $mode in
    plain | address | thread) buildAndTest "$mode" "build-$mode" ;;
    fuzz)
        results=build-fuzz/logs/results
        rm -f "$results"
        # The cores sit idle once the builds are done: the minute fuzzes on up to four of them, each
        # worker on one core and all on one corpus (fuzz_held_keys does about 1,000 inputs a second
        # on a core).
        cores=$(nproc)
        FUZZ_WORKERS=${FUZZ_WORKERS:-$((cores < 4 ? cores : 4))} fuzz/run.sh 60 || true
        [[ -s $results ]] || echo "fuzz/run.sh failed before any target ran" >>"$results"
        passed=$(grep -c ' passed$' "$results" || true)
        failed=$(grep -vc ' passed$' "$results" || true)
        text="$passed passed, $failed failed"
        ((failed == 0)) || text+=": $(grep -v ' passed$' "$results" | paste -sd ' ' -)"
        record fuzz "$passed" "$failed" "$text (60 s each; logs in build-fuzz/logs/)"
        ;;
    *)
        echo "unknown mode: $mode (plain, address, thread or fuzz)" >&2
        exit 2
        ;;
    esac
done
closing
