#!/usr/bin/env bash
# Builds the benchmarks in release mode in build-bench/ (the preset bench) and runs them: the hot
# path of a key event against its physical limits (one call into Java; the bare system calls of a
# trace record).
# First the call-into-Java and filter benchmarks with the library's code in a shared object, as the
# JVM loads it (build-bench/bench-results-so.json): thread_local costs more there. Then all of
# them with the library linked in (build-bench/bench-results.json), and the summary of the goals:
# the key path's instructions against the checked floor (with --instructions), the pass-through,
# the trace when off and when recording, allocations and system calls.
#
#   scripts/bench.sh                  the full run: 10 repetitions, interleaved at random
#   scripts/bench.sh --quick          3 repetitions, shorter runs (a smoke test)
#   scripts/bench.sh --instructions   also counts instructions per call under callgrind, on which
#                                     the key path's goal is judged
# Further arguments go to the benchmark binary (e.g. --benchmark_filter=BM_Filter).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/logs.sh
scripts/setup.sh bench
dir=build-bench
json=$dir/bench-results.json
json_so=$dir/bench-results-so.json
counts=$dir/instructions.txt
repetitions=10
instructions=0
extra=()
for arg in "$@"; do
    case $arg in
    --quick) repetitions=3 extra+=(--benchmark_min_time=0.1) ;;
    --instructions) instructions=1 ;;
    *) extra+=("$arg") ;;
    esac
done

targets=(qvel_bench qvel_bench_so qvel_trace_records)
echo "=== Building (Release) in $dir, log $dir/logs/build.log"
build() {
    cmake --preset bench || return
    if ((instructions)) && grep -q '^QVEL_HAVE_CALLGRIND_H:INTERNAL=1' "$dir/CMakeCache.txt"; then
        targets+=(qvel_bench_icount)
    fi
    cmake --build --preset bench -j "$(nproc)" --target "${targets[@]}"
}
logged "$dir/logs/build.log" build

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# System calls of one logged record: the difference between 20,000 records and 10,000, so that
# what a run does once (loading, set-up) cancels out.
syscall_flag=()
if command -v strace >/dev/null; then
    for n in 10000 20000; do
        strace -c -f -o "$scratch/strace.$n" "$dir/bench/qvel_trace_records" "$n"
    done
    calls() { awk -v name="$2" '$NF == name { print $4 }' "$scratch/strace.$1"; }
    per_record=$(awk -v a="$(calls 10000 total)" -v b="$(calls 20000 total)" 'BEGIN { printf "%.4f", (b - a) / 10000 }')
    echo "=== System calls per logged record (strace -c -f, 20,000 records minus 10,000): $per_record"
    for name in $(awk 'NR > 2 && $NF != "total" && $1 !~ /^-/ { print $NF }' "$scratch/strace.20000"); do
        awk -v a="$(calls 10000 "$name")" -v b="$(calls 20000 "$name")" -v n="$name" \
            'BEGIN { d = (b - a) / 10000; if (d != 0) printf "    %-12s %.4f per record\n", n, d }'
    done
    syscall_flag=(--qvel_syscalls_per_record="$per_record")
else
    echo "=== strace is not installed: the system calls of a record are not counted"
fi

rm -f "$counts"
if ((instructions)); then
    if [[ -x $dir/bench/qvel_bench_icount ]] && command -v valgrind >/dev/null; then
        echo "=== Instructions per call (callgrind, main thread)"
        valgrind --tool=callgrind --instr-atstart=no --separate-threads=yes --smc-check=all-non-file \
            --callgrind-out-file="$scratch/icount.out" "$dir/bench/qvel_bench_icount" \
            >"$scratch/icount.calls" 2>"$scratch/icount.log"
        for ((i = 1; ; i++)); do
            dump=$scratch/icount.out.$i-01
            [[ -f $dump ]] || break
            name=$(sed -n 's/^desc: Trigger: Client Request: //p' "$dump")
            total=$(awk '/^(summary|totals):/ { print $2; exit }' "$dump")
            calls=$(awk -v name="$name" '{ n = $NF; $NF = ""; sub(/ $/, ""); if ($0 == name) print n }' \
                "$scratch/icount.calls")
            [[ -n $calls ]] && awk -v t="$total" -v c="$calls" -v n="$name" 'BEGIN { printf "%.1f %s\n", t / c, n }'
        done >"$counts"
        awk '{ n = $1; $1 = ""; printf "    %-30s %8.1f\n", substr($0, 2), n }' "$counts"
    else
        echo "=== valgrind or valgrind/callgrind.h is missing: instructions are not counted"
    fi
fi

echo "=== The Java call and the filter with the library's code in a shared object; JSON to $json_so"
echo "    (the warning that the library was built as DEBUG is about the packaged Google Benchmark)"
"$dir/bench/qvel_bench_so" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
    --benchmark_out="$json_so" --benchmark_out_format=json --benchmark_filter='BM_BareUpcall|BM_Filter' \
    "${extra[@]}"

echo "=== Benchmarks: $repetitions repetitions each, interleaved at random; JSON to $json"
"$dir/bench/qvel_bench" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
    --benchmark_out="$json" --benchmark_out_format=json "${syscall_flag[@]}" --qvel_instructions="$counts" \
    "${extra[@]}"
echo "Google Benchmark JSON: $json_so and $json"
