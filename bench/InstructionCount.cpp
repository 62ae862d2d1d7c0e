// Counts the instructions of each measured path per call, for finding where the time goes when a
// ratio is off: times on this machine swing, instruction counts do not. Run it under callgrind,
//   valgrind --tool=callgrind --instr-atstart=no --separate-threads=yes --smc-check=all-non-file
//            --callgrind-out-file=DIR/icount.out qvel_bench_icount
// Each path is one dump of the main thread, named after it (its "desc: Trigger" line); the dump's
// total divided by the calls printed here is the count per call. scripts/bench.sh --instructions
// does all of that. Outside valgrind the client requests do nothing.
#include <valgrind/callgrind.h>

#include <cstdio>

#include "BenchJvm.h"
#include "HotPath.h"
#include "keyboard/KeyEventFilter.h"
#include "tracing/TraceCall.h"

namespace {

// Runs `call` `calls` times to warm up, then `calls` times inside a dump of its own. The barrier
// keeps the compiler from hoisting a call's loads (such as the trace level) out of the loop, so the
// "empty loop" dump is the loop's own cost (about three instructions a turn).
template <typename Call> void count(const char *name, int calls, Call call) {
    for (int i = 0; i < calls; ++i) {
        call();
        asm volatile("" ::: "memory");
    }
    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < calls; ++i) {
        call();
        asm volatile("" ::: "memory");
    }
    CALLGRIND_DUMP_STATS_AT(name);
    std::printf("%s %d\n", name, calls);
    std::fflush(stdout);
}

} // namespace

int main() {
    if (!qbench::startJvm()) {
        return 1;
    }
    qbench::TraceScratch scratch;
    if (!qbench::setUpWorld(scratch)) {
        return 1;
    }
    qbench::World &w = qbench::world();
    JNIEnv *env = w.env;
    CGEventRef keyDown = w.keyDown;
    constexpr int kFast = 20000;
    constexpr int kRecords = 2000;
    CALLGRIND_START_INSTRUMENTATION;

    count("empty loop", kFast, [] {});
    count("BM_BareUpcall", kFast, [&] { env->CallVoidMethod(w.handler, w.keyPressed, 0x1E, 1); });
    count("ExceptionCheck", kFast, [&] { env->ExceptionCheck(); });
    count("CallVoidMethodA", kFast, [&] {
        jvalue args[2];
        args[0].i = 0x1E;
        args[1].i = 1;
        env->CallVoidMethodA(w.handler, w.keyPressed, args);
    });
    count("GetEnv", kFast, [&] {
        void *e = nullptr;
        qbench::vm()->GetEnv(&e, JNI_VERSION_1_6);
    });
    count("CGEventGetIntegerValueField", kFast,
          [&] { CGEventGetIntegerValueField(keyDown, kCGKeyboardEventKeycode); });
    qbench::focusBenchProcessor(true);
    {
        qbench::BenchLoop loop;
        count("side reset", kFast, [&] { loop.setSideOfKeyA(KeySide::Up); });
        count("BM_FilterKeyDown", kFast, [&] {
            loop.setSideOfKeyA(KeySide::Up); // a fresh press each time
            cgEventCallback(nullptr, kCGEventKeyDown, keyDown, nullptr);
        });
        count("BM_FilterKeyUp", kFast, [&] {
            loop.setSideOfKeyA(KeySide::Remote); // the remote holds the key
            cgEventCallback(nullptr, kCGEventKeyUp, w.keyUp, nullptr);
        });
        count("BM_FilterKeyDown (held)", kFast,
              [&] { cgEventCallback(nullptr, kCGEventKeyDown, keyDown, nullptr); });
    }
    qbench::focusBenchProcessor(false);
    {
        qbench::BenchLoop loop;
        count("BM_FilterPassThrough", kFast,
              [&] { cgEventCallback(nullptr, kCGEventKeyDown, keyDown, nullptr); });
    }
    count("BM_TraceOff", kFast, [] { qbench::traceKeycodeLine(); });
    count("QVEL_TRACE off", kFast,
          [] { QVEL_TRACE("%s keycode...%lld eventType %i\n", "cgEventCallback:", 0LL, 10); });
    if (w.logging) {
        qbench::setTraceLevel(2);
        count("BM_TraceRecord", kRecords, [] { qbench::traceKeycodeLine(); });
        qbench::setTraceLevel(0);
    }
    const std::string bytes = qbench::keycodeRecordBytes();
    const std::string bare = scratch.barePath();
    count("BM_BareRecordSyscalls", kRecords, [&] { qbench::bareRecord(bare.c_str(), bytes); });
    CALLGRIND_STOP_INSTRUMENTATION;
    return 0;
}
