#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz (the preset fuzz) and runs each for N seconds
# (default 60), starting from the inputs kept in fuzz/<name>/corpus. Each target's own output goes to
# build-fuzz/logs/<target>.log (the build's to build-fuzz/logs/build.log); the screen gets one line
# per target: inputs run, inputs a second, coverage, findings. Exits non-zero when a target finds
# something (a crash, a sanitizer report, a failed check, a time-out): its crash lines are shown,
# and the input that caused it is left in build-fuzz/artifacts/.
#   fuzz/run.sh [seconds] [target...]      e.g. fuzz/run.sh 3600 fuzz_filter
# With FUZZ_WORKERS=N each target runs as N processes side by side (seeds 1 to N, one corpus), each
# on a core of its own and logging to build-fuzz/logs/<target>.<i>.log; the line then gives the
# inputs of all of them and the inputs a second of each. A single run keeps to one core too.
#   e.g. FUZZ_WORKERS=12 fuzz/run.sh 900 fuzz_held_keys
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/logs.sh
scripts/setup.sh fuzz
seconds=${1:-60}
shift || true
dir=build-fuzz
logs=$dir/logs
mkdir -p "$logs" "$dir/artifacts"
# One line per target, "<target> passed" or "<target> failed" (scripts/test.sh counts them).
results=$logs/results
: >"$results"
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
build() {
    cmake --preset fuzz && cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"
}
echo "=== ${targets[*]}: ${seconds} s each, in $dir (logs in $logs/)"
if ! logged "$logs/build.log" build; then
    echo "build failed" >>"$results"
    exit 1
fi

# What a finished run's log says: libFuzzer's final stats (-print_final_stats=1) and its last status
# line ("#N DONE cov: C ft: F corp: K/..."), or the finding and the input it wrote.
finalStat() { sed -n "s/^stat::$1: *//p" "$2" | tail -n 1; }
statusField() { grep -E '^#[0-9]+' "$2" | tail -n 1 | sed -nE "s/.* $1: ([0-9]+).*/\1/p"; }

# The lines of a failed run that show what it found: from a little before the first report (a
# sanitizer's, libFuzzer's or a target's failed check) to the input written, without libFuzzer's
# status lines and its dictionary, which quote strings of the code under test.
crashLines() {
    local log=$1 first last
    first=$(grep -nE '==[0-9]+== ?ERROR|ERROR: libFuzzer|runtime error:|^fuzz[_ a-z]*: |FATAL ERROR in native method' \
        "$log" | grep -vE '^[0-9]+:(#[0-9]+[[:space:]]|")' | head -n 1 | cut -d: -f1)
    if [[ -z $first ]]; then
        tail -n 30 "$log"
        return
    fi
    last=$(grep -n 'Test unit written to' "$log" | head -n 1 | cut -d: -f1)
    [[ -n $last ]] || last=$((first + 60))
    sed -n "$((first > 10 ? first - 10 : 1)),${last}p" "$log" | grep -vE '^(#[0-9]+[[:space:]]|")' | head -n 80
}

# A JVM in the process (fuzz_filter) handles SIGSEGV, SIGBUS, SIGFPE and SIGILL itself, so neither
# libFuzzer nor AddressSanitizer may install handlers for them. Leak detection is off for the same
# JVM: fuzz_filter counts the library's processors and handler references itself after each input.
# libFuzzer's own flag too (-detect_leaks=0): with it on, every input that allocates more than it
# frees (the JVM's and the session's own bookkeeping do) runs twice, for a check that is off.
export ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1:detect_leaks=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The cores this may run on, one by one: each run of a target (each worker) keeps to one of them.
# fuzz_held_keys hands each event from thread to thread; left to move between cores its threads
# wait for one another far longer. (Scheduled as batch jobs they would switch less but race less:
# 4 % more inputs, and the focus races that fell in another order than asked went from 30 % to 7 %.)
cores=()
for range in $(taskset -cp $$ | sed 's/.*: //' | tr ',' ' '); do
    for ((core = ${range%-*}; core <= ${range#*-}; ++core)); do
        cores+=("$core")
    done
done
status=0
for target in "${targets[@]}"; do
    name=${target#fuzz_}
    folder=$(folderOf "$target")
    binary=$(find "$dir/$folder" -maxdepth 1 -type f -name "$target" -perm -u+x | head -n 1)
    if [[ -z $binary ]]; then
        echo "$target: FAILED, not built (see $logs/build.log)"
        echo "$target failed" >>"$results"
        status=1
        continue
    fi
    # Inputs found along the way go to a corpus of the build's; the repo keeps only the seeds.
    work="$dir/corpus/$name"
    mkdir -p "$work"
    log=$logs/$target.log
    rm -f "$dir/artifacts/$target-"*
    code=0
    fuzzOne() { # seed (0: libFuzzer picks one) log
        "$binary" -handle_segv=0 -handle_bus=0 -handle_fpe=0 -handle_ill=0 -detect_leaks=0 -rss_limit_mb=4096 -timeout=30 \
            -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/artifacts/$target-" \
            -seed="$1" "$work" "$folder/corpus" >"$2" 2>&1
    }
    # N processes side by side, each on a core of its own; a single run keeps a seed of libFuzzer's
    # and the target's log name.
    workers=${FUZZ_WORKERS:-1}
    logOf() { if ((workers > 1)); then echo "$logs/$target.$1.log"; else echo "$log"; fi; }
    pids=()
    for ((i = 1; i <= workers; ++i)); do
        (
            taskset -cp "${cores[(i - 1) % ${#cores[@]}]}" $BASHPID >/dev/null
            fuzzOne $((workers > 1 ? i : 0)) "$(logOf "$i")"
        ) &
        pids+=($!)
    done
    failed=""
    total=0
    rates=()
    for ((i = 1; i <= workers; ++i)); do
        wait "${pids[i - 1]}" || { code=$?; failed=$(logOf "$i"); }
        units=$(finalStat number_of_executed_units "$(logOf "$i")")
        total=$((total + ${units:-0}))
        rates+=("$(finalStat average_exec_per_sec "$(logOf "$i")")")
    done
    log=${failed:-$(logOf 1)}
    runs=$(grouped "$total")
    if ((workers > 1)); then
        rate="$(grouped "$(printf '%s\n' "${rates[@]}" | sort -n | head -n 1)") to $(grouped "$(printf '%s\n' "${rates[@]}" | sort -n | tail -n 1)") a second in each of $workers workers"
    else
        rate="$(grouped "${rates[0]}") a second"
    fi
    if ((code == 0)); then
        took=$(sed -nE 's/^Done [0-9]+ runs in ([0-9]+) second.*/\1/p' "$log")
        printf '%-16s passed: %s inputs in %s s (%s), coverage %s, %s features, corpus %s, no finding; log %s\n' \
            "$target" "$runs" "${took:-$seconds}" "$rate" "$(grouped "$(statusField cov "$log")")" \
            "$(grouped "$(statusField ft "$log")")" "$(grouped "$(statusField corp "$log")")" "$log"
        echo "$target passed" >>"$results"
        continue
    fi
    status=1
    echo "$target failed" >>"$results"
    finding=$(sed -nE 's/^SUMMARY: (.*)/\1/p' "$log" | head -n 1)
    artifact=$(sed -nE 's/.*Test unit written to (.*)/\1/p' "$log" | head -n 1)
    echo "$target: FAILED (status $code) after ${runs:-?} inputs: ${finding:-see the log}"
    echo "--- its crash lines (the whole output: $log):"
    crashLines "$log" | sed 's/^/    /'
    echo "--- the input that caused it: ${artifact:-none written}"
done
exit $status
