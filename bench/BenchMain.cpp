// Runs the benchmarks with Google Benchmark's flags (and writes its JSON with --benchmark_out), then
// prints the summary: each figure's median over the repetitions, each goal's ratio, met or not.
//
// Own flags, both measured outside this process by scripts/bench.sh:
//   --qvel_syscalls_per_record=X   the system calls of one logged record, as strace counts them
//   --qvel_instructions=FILE       instructions per call of each path under callgrind, one
//                                  "<count> <name>" a line (scripts/bench.sh --instructions); the
//                                  key path's goal is judged on them
// Without one, its rows are not measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "BenchJvm.h"
#include "HotPath.h"

namespace {

// True when the allocation counter sees an allocation made through operator new.
bool allocationCounterWorks() {
    qbench::alloc::start();
    auto *probe = new int(1);
    // Without this the compiler may drop the new and delete pair altogether, and the count would
    // be 0 even with a working counter.
    benchmark::DoNotOptimize(probe);
    delete probe;
    // Exactly one: operator new reaches the malloc replacement once, and the delete goes through
    // free, which is not counted.
    return qbench::alloc::stop() == 1;
}

// Heap allocations per filter call of a key down after warm-up, with the trace at `traceLevel`, on
// the loop thread.
double allocationsPerFilterCall(int traceLevel) {
    constexpr int kCalls = 1000;
    qbench::World &w = qbench::world();
    qbench::focusBenchProcessor(true);
    const qbench::BenchLoop loop;
    qbench::setTraceLevel(traceLevel);
    // Each turn is a press and its release, so that both the key down of a key and the key up of
    // a key the remote holds are counted.
    for (int i = 0; i < kCalls; ++i) {
        qbench::filterKeyDown();
        qbench::filterKeyUp();
    }
    qbench::alloc::start();
    for (int i = 0; i < kCalls; ++i) {
        qbench::filterKeyDown();
        qbench::filterKeyUp();
    }
    const long allocations = qbench::alloc::stop();
    qbench::setTraceLevel(0);
    if (w.logging) {
        qbench::truncateFile(w.scratch->logPath());
    }
    return static_cast<double>(allocations) / (2 * kCalls);
}

// Keeps every repetition's time per call while the console shows the runs as usual.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    CollectingReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // With repetitions the library also reports aggregates such as mean and median. They
            // are skipped because figureOf works out its own figures from the single runs.
            if (run.run_type != Run::RT_Iteration) {
                continue;
            }
            // Built from the function name and arguments alone, so that "BM_Lookup" with "10"
            // becomes "BM_Lookup/10", the key printSummary asks for. Other parts of the library's
            // run name, such as a repetitions suffix, would break that match.
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) {
                name += "/" + run.run_name.args;
            }
            // A failed run adds no time; if several repetitions fail, the last message is the one
            // kept.
            if (run.error_occurred) {
                errors[name] = run.error_message;
            } else if (run.iterations > 0) {
                // The accumulated time is in seconds over all iterations: 0.5 s over 10,000,000
                // iterations is 50 ns per call.
                nanoseconds[name].push_back(run.real_accumulated_time * 1e9 /
                                            static_cast<double>(run.iterations));
            }
        }
        // The console gets every run, aggregates included.
        ConsoleReporter::ReportRuns(runs);
    }

    // One entry per successful repetition, in the order they ran. A name may also stand in
    // `errors` if only some of its repetitions failed.
    std::map<std::string, std::vector<double>> nanoseconds;
    std::map<std::string, std::string> errors;
};

// While `measured` is false the other fields are just zeros, so callers test it before they use
// the median.
struct Figure {
    bool measured = false;
    double median = 0;
    double min = 0;
    double max = 0;
    size_t repetitions = 0;
};

Figure figureOf(const CollectingReporter &reporter, const std::string &name) {
    Figure f;
    auto found = reporter.nanoseconds.find(name);
    if (found == reporter.nanoseconds.end() || found->second.empty()) {
        return f;
    }
    // Sorted as a copy: the reporter is const here and keeps its values in run order.
    std::vector<double> v = found->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    f.measured = true;
    // An even count takes the mean of the two middle values: 10, 12, 14, 20 gives 13, while 10,
    // 12, 20 gives 12.
    f.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    f.min = v.front();
    f.max = v.back();
    f.repetitions = n;
    return f;
}

std::string formatTime(double ns) {
    char text[32];
    // Switches units at 1000: 999.5 prints as "999.50 ns" and 1500 as "1.500 us".
    if (ns < 1000) {
        std::snprintf(text, sizeof text, "%.2f ns", ns);
    } else {
        std::snprintf(text, sizeof text, "%.3f us", ns / 1000);
    }
    return text;
}

void printRow(const std::string &figure, const std::string &median, const std::string &range,
              const std::string &goal, const std::string &ratio, const std::string &result) {
    // The widths are minimums: a longer text is printed in full and pushes the columns after it to
    // the right.
    std::printf("%-44s %-12s %-24s %-38s %-7s %s\n", figure.c_str(), median.c_str(), range.c_str(),
                goal.c_str(), ratio.c_str(), result.c_str());
}

// Prints one row per call and tallies the verdicts as it goes, so footer() is right only after the
// last row. It keeps a reference to the reporter, which must outlive it.
class Table {
public:
    explicit Table(const CollectingReporter &reporter) : m_reporter(reporter) {}

    // A timed figure; `goal` and the verdict come from `judge` when it has one.
    enum class Goal { None, Floor, TimesFloor, Under };
    // The goal decides how `limit` is read: for TimesFloor it is a factor on the median of the
    // benchmark named by `floor`, for Under a bound in nanoseconds. None and Floor give no
    // verdict, but None with a floor name still shows the ratio to it.
    void timed(const std::string &name, Goal goal = Goal::None, double limit = 0,
               const std::string &floor = {}) {
        const Figure f = figureOf(m_reporter, name);
        auto error = m_reporter.errors.find(name);
        if (!f.measured) {
            // A benchmark left out by --benchmark_filter has no row; one that failed says why.
            const bool failed = error != m_reporter.errors.end();
            if (failed) {
                printRow(name, "-", "", goalText(goal, limit, floor), "-", "error: " + error->second);
            }
            // Only rows that would have had a verdict enter the tallies: a failed one as not
            // measured, a filtered one as not run.
            if (goal != Goal::None && goal != Goal::Floor) {
                ++(failed ? m_unmeasured : m_notRun);
            }
            return;
        }
        char range[64];
        std::snprintf(range, sizeof range, "[%s .. %s]", formatTime(f.min).c_str(),
                      formatTime(f.max).c_str());
        std::string ratio = "-";
        std::string result = "-";
        char text[32];
        if (goal == Goal::TimesFloor || goal == Goal::Under) {
            double denominator = limit;
            if (goal == Goal::TimesFloor) {
                const Figure base = figureOf(m_reporter, floor);
                // Zero stands for a floor without a figure; the test below then reports that
                // instead of dividing.
                denominator = base.measured ? base.median : 0;
            }
            if (denominator > 0) {
                const double r = f.median / denominator;
                std::snprintf(text, sizeof text, "%.3f", r);
                ratio = text;
                // TimesFloor may equal its limit: 1100 ns over a floor of 1000 ns is 1.100, within
                // 1.15. Under has already divided by its limit, so it compares with 1 and must
                // stay below: 9 ns of 10 passes as 0.900, exactly 10 does not.
                const bool met = goal == Goal::TimesFloor ? r <= limit : r < 1.0;
                result = met ? "met" : "not met";
                (met ? m_met : m_notMet)++;
            } else {
                result = "floor not measured";
                ++m_unmeasured;
            }
        } else if (goal == Goal::None && !floor.empty()) {
            const Figure base = figureOf(m_reporter, floor);
            if (base.measured && base.median > 0) {
                std::snprintf(text, sizeof text, "%.3f", f.median / base.median);
                ratio = text; // for information: no goal
            }
        }
        printRow(name, formatTime(f.median), range, goalText(goal, limit, floor), ratio, result);
    }

    void counted(const char *figure, bool measured, double value, double limit, const char *goal,
                 bool informational = false) {
        if (!measured) {
            printRow(figure, "-", "", goal, "-", "not measured");
            ++m_unmeasured;
            return;
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", value);
        std::string result = "-";
        if (!informational) {
            // The tolerance lets through a value that exceeds the limit only by floating-point
            // rounding.
            const bool met = value <= limit + 1e-9;
            result = met ? "met" : "not met";
            (met ? m_met : m_notMet)++;
        }
        printRow(figure, text, "", goal, "-", result);
    }

    // An instruction count per call; with a limit, judged as its ratio to `floor`.
    void instructions(const std::string &figure, bool measured, double count, double floor, double limit,
                      const std::string &goal) {
        if (!measured) {
            printRow(figure, "-", "", goal, "-", "not measured");
            // Rows without a limit carry no goal, so their absence does not change the tally.
            m_unmeasured += limit > 0 ? 1 : 0;
            return;
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.0f", count);
        const std::string value = text;
        std::string ratio = "-";
        std::string result = "-";
        // A limit of 0 means the count is only shown, and `floor` is not read; callers then pass 0
        // for it. With a limit, the caller must pass `measured` as true only when the floor is
        // positive.
        if (limit > 0) {
            const double r = count / floor;
            std::snprintf(text, sizeof text, "%.3f", r);
            ratio = text;
            const bool met = r <= limit;
            result = met ? "met" : "not met";
            (met ? m_met : m_notMet)++;
        }
        printRow(figure, value, "", goal, ratio, result);
    }

    // Adds goals whose rows are not printed at all, so that the footer still accounts for them.
    void notMeasured(int goals) { m_unmeasured += goals; }

    void footer() const {
        std::printf("\nGoals: %d met, %d not met, %d not measured", m_met, m_notMet, m_unmeasured);
        if (m_notRun > 0) {
            std::printf(", %d not run (filtered out)", m_notRun);
        }
        std::printf(".\n");
    }

private:
    static std::string goalText(Goal goal, double limit, const std::string &floor) {
        char text[96];
        switch (goal) {
        // Must name the same floor and limit that timed() judges by, since this text is all the
        // reader sees of the rule.
        case Goal::None:
            return floor.empty() ? "none" : "none (ratio to " + floor + ")";
        case Goal::Floor:
            return "the floor";
        case Goal::TimesFloor:
            std::snprintf(text, sizeof text, "<= %.2f x %s", limit, floor.c_str());
            return text;
        case Goal::Under:
            std::snprintf(text, sizeof text, "< %s", formatTime(limit).c_str());
            return text;
        }
        return {};
    }

    const CollectingReporter &m_reporter;
    int m_met = 0;
    int m_notMet = 0;
    int m_unmeasured = 0;
    // Goals whose benchmark left neither a time nor an error; kept apart from m_unmeasured so that
    // a filtered run does not look like a failing one.
    int m_notRun = 0;
};

struct Counts {
    bool measured;
    double traceOff, traced;
};

// Instructions per call by path name, as scripts/bench.sh writes them; empty when not counted.
using Instructions = std::map<std::string, double>;

Instructions readInstructions(const std::string &path) {
    Instructions counts;
    // A file that cannot be opened yields no lines and so an empty map, which instructionRows
    // treats as not counted.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        char *end = nullptr;
        const double count = std::strtod(line.c_str(), &end);
        // Takes a line only if a number was read and a space follows it directly. "412
        // BM_FilterKeyDown (held)" stores 412 under "BM_FilterKeyDown (held)": the name is all
        // that follows that space, spaces included. Other lines are skipped, and a repeated name
        // keeps its last count.
        if (end != line.c_str() && *end == ' ') {
            counts[end + 1] = count;
        }
    }
    return counts;
}

// The key path's goal: each report's instructions within 1.20 times the checked floor, one call
// into Java and the ExceptionCheck that must follow it. A fresh key down and a key up are counted
// less the side reset that makes each turn a fresh case (its own dump).
void instructionRows(Table &table, const Instructions &counts) {
    // `figure` is the text shown and `name` the key in the counts file; `lessReset` marks the
    // paths whose count includes the side reset.
    struct Path {
        const char *figure;
        const char *name;
        bool lessReset;
    };
    const Path paths[] = {{"BM_FilterKeyDown, less its side reset", "BM_FilterKeyDown", true},
                          {"BM_FilterKeyUp, less its side reset", "BM_FilterKeyUp", true},
                          {"BM_FilterKeyDown (held)", "BM_FilterKeyDown (held)", false}};
    constexpr double kLimit = 1.20;
    char goal[64];
    std::snprintf(goal, sizeof goal, "<= %.2f x the checked floor", kLimit);
    if (counts.empty()) {
        std::printf(
            "Not counted: scripts/bench.sh --instructions counts them. The key path's goal is on them:\n"
            "a key down, a key up and a held key's down each %s (BM_BareUpcall + ExceptionCheck).\n",
            goal);
        // The goals still appear in the footer, one for each path.
        table.notMeasured(static_cast<int>(std::size(paths)));
        return;
    }
    printRow("Figure", "Count", "", "Goal", "Ratio", "Result");
    auto count = [&](const char *name) {
        auto found = counts.find(name);
        // -1 marks a missing name, so that it can be told from a real count of 0.
        return found != counts.end() ? found->second : -1;
    };
    const double bare = count("BM_BareUpcall");
    const double check = count("ExceptionCheck");
    const double reset = count("side reset");
    // Without both counts the sum below is meaningless, for instance -2 when both are missing, so
    // no ratio may be taken from it.
    const bool haveFloor = bare > 0 && check > 0;
    const double floor = bare + check;
    table.instructions("BM_BareUpcall", bare > 0, bare, 0, 0, "");
    table.instructions("ExceptionCheck", check > 0, check, 0, 0, "");
    table.instructions("the checked floor: the two", haveFloor, floor, 0, 0, "the floor");
    for (const Path &p : paths) {
        const double raw = count(p.name);
        // A reset counted as 0 is valid, hence >= 0 where the other counts need > 0. With a raw
        // count of 140, a reset of 10 and a floor of 90 + 20, the ratio is 130 / 110 = 1.182 and
        // the goal is met.
        const bool measured = haveFloor && raw > 0 && (!p.lessReset || reset >= 0);
        table.instructions(p.figure, measured, p.lessReset ? raw - reset : raw, floor, kLimit, goal);
    }
    for (const char *name : {"BM_FilterPassThrough", "BM_TraceOff"}) {
        table.instructions(name, count(name) > 0, count(name), 0, 0, "none");
    }
}

void printSummary(const char *program, const CollectingReporter &reporter, const Counts &allocations,
                  bool haveSyscalls, double syscalls, const Instructions *instructions) {
    const Figure floor = figureOf(reporter, "BM_BareUpcall");
    size_t repetitions = 0;
    for (const auto &entry : reporter.nanoseconds) {
        repetitions = std::max(repetitions, entry.second.size());
    }
    std::printf("\n=== Summary of %s: real time per call, median of %zu repetitions [min .. max] ===\n",
                program, repetitions);
    printRow("Figure", "Median", "Range", "Goal", "Ratio", "Result");
    Table table(reporter);
    using Goal = Table::Goal;
    table.timed("BM_BareUpcall", Goal::Floor);
    table.timed("BM_BareUpcallChecked", Goal::None, 0, "BM_BareUpcall");
    // The key path's goal is on its instructions (below): its times swing with the machine.
    table.timed("BM_FilterKeyDown", Goal::None, 0, "BM_BareUpcallChecked");
    table.timed("BM_FilterKeyUp", Goal::None, 0, "BM_BareUpcallChecked");
    table.timed("BM_FilterPassThrough", Goal::Under, 10.0);
    table.timed("BM_TraceOff", Goal::Under, 2.0);
    table.timed("BM_TraceOffCallSite");
    table.timed("BM_BareRecordSyscalls", Goal::Floor);
    table.timed("BM_TraceRecord", Goal::TimesFloor, 1.15, "BM_BareRecordSyscalls");
    for (const char *n : {"BM_Lookup/1", "BM_Lookup/10", "BM_Lookup/100", "BM_Lookup/1000"}) {
        table.timed(n);
    }
    table.timed("BM_PostToHandler", Goal::None, 0, "BM_BareUpcall");
    const bool counted = allocations.measured;
    table.counted("Allocations per filter call, tracing off", counted, allocations.traceOff, 0, "0");
    table.counted("Allocations per filter call, level 2", counted, allocations.traced, 0, "0");
    table.counted("System calls per logged record (strace)", haveSyscalls, syscalls, 4, "<= 4");
    if (instructions != nullptr) {
        std::printf("\n=== Instructions per call (callgrind; the filter on a loop thread) ===\n");
        instructionRows(table, *instructions);
    }
    table.footer();
    if (floor.measured && floor.min > 0) {
        std::printf("Noise: BM_BareUpcall ranged %.2fx (max/min) over its repetitions.\n",
                    floor.max / floor.min);
    }
}

} // namespace

int main(int argc, char **argv) {
    bool haveSyscalls = false;
    double syscalls = 0;
    const char kSyscallFlag[] = "--qvel_syscalls_per_record=";
    const char kInstructionsFlag[] = "--qvel_instructions=";
    std::unique_ptr<Instructions> instructions;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kInstructionsFlag, sizeof kInstructionsFlag - 1) == 0) {
            instructions =
                std::make_unique<Instructions>(readInstructions(argv[i] + sizeof kInstructionsFlag - 1));
        } else if (std::strncmp(argv[i], kSyscallFlag, sizeof kSyscallFlag - 1) == 0) {
            char *end = nullptr;
            syscalls = std::strtod(argv[i] + sizeof kSyscallFlag - 1, &end);
            haveSyscalls = end != nullptr && *end == '\0' && end != argv[i] + sizeof kSyscallFlag - 1;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (!qbench::startJvm()) {
        return 1;
    }
    qbench::TraceScratch scratch;
    if (!qbench::setUpWorld(scratch)) {
        return 1;
    }

    // Counted before the timed runs, after each path's own warm-up.
    Counts allocations = {allocationCounterWorks(), 0, 0};
    if (allocations.measured) {
        allocations.traceOff = allocationsPerFilterCall(0);
        allocations.traced = allocationsPerFilterCall(2);
    } else {
        std::fprintf(stderr, "the allocation counter does not see allocations; they are not counted\n");
    }

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char *slash = std::strrchr(argv[0], '/');
    printSummary(slash != nullptr ? slash + 1 : argv[0], reporter, allocations, haveSyscalls, syscalls,
                 instructions.get());
    benchmark::Shutdown();
    std::fflush(stdout);
    return 0;
}
