#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for N seconds (default 60),
# starting from the inputs kept in fuzz/<name>/corpus. Exits non-zero when a target finds a crash;
# the input that caused it is left in build-fuzz/artifacts/.
#   fuzz/run.sh [seconds] [target...]      e.g. fuzz/run.sh 3600 fuzz_filter
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DQVEL_BUILD_FUZZ=ON -DQVEL_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=("$@")
# The folder of each target: the one whose CMakeLists.txt makes it (fuzz/keys makes fuzz_held_keys),
# with add_executable or qvel_add_jvm_fuzzer.
folderOf() {
    dirname "$(grep -lE "(add_executable|qvel_add_jvm_fuzzer)\($1 " fuzz/*/CMakeLists.txt | head -n 1)"
}
if ((${#targets[@]} == 0)); then
    for cml in fuzz/*/CMakeLists.txt; do
        targets+=($(sed -nE 's/^(add_executable|qvel_add_jvm_fuzzer)\((fuzz_[a-z_]*) .*/\2/p' "$cml"))
    done
fi
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

# A JVM in the process (fuzz_filter) handles SIGSEGV, SIGBUS, SIGFPE and SIGILL itself, so neither
# libFuzzer nor AddressSanitizer may install handlers for them. Leak detection is off for the same
# JVM: fuzz_filter counts the library's processors and handler references itself after each input.
export ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1:detect_leaks=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$dir/artifacts"
status=0
for target in "${targets[@]}"; do
    name=${target#fuzz_}
    folder=$(folderOf "$target")
    binary=$(find "$dir/$folder" -maxdepth 1 -type f -name "$target" -perm -u+x | head -n 1)
    if [[ -z $binary ]]; then
        echo "=== $target: not built" >&2
        status=1
        continue
    fi
    # Inputs found along the way go to a corpus of the build's; the repo keeps only the seeds.
    work="$dir/corpus/$name"
    mkdir -p "$work"
    echo "=== $target for ${seconds}s"
    if ! "$binary" -handle_segv=0 -handle_bus=0 -handle_fpe=0 -handle_ill=0 -rss_limit_mb=4096 -timeout=30 \
        -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/artifacts/$target-" \
        "$work" "$folder/corpus"; then
        echo "=== $target FAILED: see $dir/artifacts/" >&2
        status=1
    fi
done
exit $status
