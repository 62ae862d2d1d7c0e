// The benchmarks. Each one sets up the state its path needs (focus, loop scope, trace level) before
// its timed loop, checks afterwards that the path did what it should, and leaves tracing off.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "BenchJvm.h"
#include "HotPath.h"
#include "com_quorvel_kvm_nativekeyboard_NativeKVM.h"
#include "keyboard/KeyEventFilter.h"
#include "tracing/TraceCall.h"

namespace qbench {
namespace {

// Fails the benchmark unless the handler got exactly one press per iteration since `before`.
void expectPresses(benchmark::State &state, int before) {
    const long got = pressCount(world().env, world().handler) - before;
    if (got != static_cast<long>(state.iterations())) {
        char text[128];
        std::snprintf(text, sizeof text, "the handler got %ld presses for %lld keys", got,
                      static_cast<long long>(state.iterations()));
        state.SkipWithError(text);
    }
}

// Fails the benchmark unless the log at `path` holds `records` records of `recordSize` bytes.
void expectLogSize(benchmark::State &state, const std::string &path, long records, size_t recordSize) {
    struct stat st;
    const long long expected = static_cast<long long>(records) * static_cast<long long>(recordSize);
    if (stat(path.c_str(), &st) != 0 || st.st_size != expected) {
        state.SkipWithError("the log does not hold one record per iteration");
    }
}

} // namespace

// ---- The floor: one call into Java ----

static void BM_BareUpcall(benchmark::State &state) {
    World &w = world();
    JNIEnv *env = w.env;
    const int before = pressCount(env, w.handler);
    for (auto _ : state) {
        env->CallVoidMethod(w.handler, w.keyPressed, 0x1E, 1);
    }
    expectPresses(state, before);
}
BENCHMARK(BM_BareUpcall);

// The floor and the exception check that must follow every call into Java (a handler may throw,
// and -Xcheck:jni insists on it): what any report costs before the filter does anything.
static void BM_BareUpcallChecked(benchmark::State &state) {
    World &w = world();
    JNIEnv *env = w.env;
    const int before = pressCount(env, w.handler);
    for (auto _ : state) {
        env->CallVoidMethod(w.handler, w.keyPressed, 0x1E, 1);
        benchmark::DoNotOptimize(env->ExceptionCheck());
    }
    expectPresses(state, before);
}
BENCHMARK(BM_BareUpcallChecked);

// ---- The filter ----

// The production path: the focused processor's own loop thread, reporting through the loop's env.
// Each down is a fresh press: the loop has the key Up before it.
static void BM_FilterKeyDown(benchmark::State &state) {
    World &w = world();
    focusBenchProcessor(true);
    BenchLoop loop;
    if (cgEventCallback(nullptr, kCGEventKeyDown, w.keyDown, nullptr) != nullptr) {
        state.SkipWithError("the key down was not deleted");
        return;
    }
    const int before = pressCount(w.env, w.handler);
    for (auto _ : state) {
        loop.setSideOfKeyA(KeySide::Up);
        benchmark::DoNotOptimize(cgEventCallback(nullptr, kCGEventKeyDown, w.keyDown, nullptr));
    }
    expectPresses(state, before);
}
BENCHMARK(BM_FilterKeyDown);

// The key up of a key the remote holds, reported to the handler that got its press.
static void BM_FilterKeyUp(benchmark::State &state) {
    World &w = world();
    focusBenchProcessor(true);
    BenchLoop loop;
    loop.setSideOfKeyA(KeySide::Remote);
    if (cgEventCallback(nullptr, kCGEventKeyUp, w.keyUp, nullptr) != nullptr) {
        state.SkipWithError("the key up was not deleted");
        return;
    }
    for (auto _ : state) {
        loop.setSideOfKeyA(KeySide::Remote);
        benchmark::DoNotOptimize(cgEventCallback(nullptr, kCGEventKeyUp, w.keyUp, nullptr));
    }
}
BENCHMARK(BM_FilterKeyUp);

// No processor has focus: the loop thread hands the event on untouched.
static void BM_FilterPassThrough(benchmark::State &state) {
    World &w = world();
    focusBenchProcessor(false);
    BenchLoop loop;
    const int before = pressCount(w.env, w.handler);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cgEventCallback(nullptr, kCGEventKeyDown, w.keyDown, nullptr));
    }
    const bool passed = cgEventCallback(nullptr, kCGEventKeyDown, w.keyDown, nullptr) == w.keyDown;
    if (!passed || pressCount(w.env, w.handler) != before) {
        state.SkipWithError("the event did not go on unreported");
    }
}
BENCHMARK(BM_FilterPassThrough);

// ---- The trace ----

static void BM_TraceOff(benchmark::State &state) {
    setTraceLevel(0);
    bool on = false;
    for (auto _ : state) {
        on = traceKeycodeLine();
        benchmark::DoNotOptimize(on);
    }
    if (on) {
        state.SkipWithError("tracing was on");
    }
}
BENCHMARK(BM_TraceOff);

// What the library's own trace lines cost with tracing off: QVEL_TRACE tests the level at the call
// site and never calls VMCTrace::Out. For comparison with BM_TraceOff; no goal of its own.
static void BM_TraceOffCallSite(benchmark::State &state) {
    setTraceLevel(0);
    for (auto _ : state) {
        QVEL_TRACE("%s keycode...%lld eventType %i\n", "cgEventCallback:", 0LL, 10);
        benchmark::ClobberMemory(); // the level is read again each time, as at separate call sites
    }
}
BENCHMARK(BM_TraceOffCallSite);

static void BM_TraceRecord(benchmark::State &state) {
    World &w = world();
    if (!w.logging) {
        state.SkipWithError("the trace cannot log here");
        return;
    }
    const std::string log = w.scratch->logPath();
    truncateFile(log);
    setTraceLevel(2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(traceKeycodeLine());
    }
    setTraceLevel(0);
    expectLogSize(state, log, static_cast<long>(state.iterations()), keycodeRecordBytes().size());
    truncateFile(log);
}
BENCHMARK(BM_TraceRecord);

// The same bytes on the same kind of file by the four system calls a record needs at least.
static void BM_BareRecordSyscalls(benchmark::State &state) {
    World &w = world();
    const std::string path = w.scratch->barePath();
    const std::string bytes = keycodeRecordBytes();
    truncateFile(path);
    bool ok = true;
    for (auto _ : state) {
        ok = bareRecord(path.c_str(), bytes) && ok;
    }
    if (!ok) {
        state.SkipWithError("a bare record failed");
        return;
    }
    expectLogSize(state, path, static_cast<long>(state.iterations()), bytes.size());
    truncateFile(path);
}
BENCHMARK(BM_BareRecordSyscalls);

// ---- The registry ----

// Finds the window registered last among N, so the scan passes every entry.
static void BM_Lookup(benchmark::State &state) {
    const auto windows = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<ProcessorPin>> pins;
    for (int i = 0; i < windows; ++i) {
        pins.push_back(std::make_unique<ProcessorPin>());
        WindowRegistry::getInstanceForWindow(kLookupWindowBase + i, pins.back().get());
    }
    const long long last = kLookupWindowBase + windows - 1;
    KeyEventProcessor *expected = pins.back()->get();
    const bool exact = KeyEventProcessor::m_instanceList.size() == static_cast<size_t>(windows);
    KeyEventProcessor *found = nullptr;
    for (auto _ : state) {
        found = WindowRegistry::getInstanceForWindow(last);
        benchmark::DoNotOptimize(found);
    }
    if (!exact || found != expected) {
        state.SkipWithError("the registry did not hold exactly the benchmark's windows");
    }
    for (auto &pin : pins) {
        WindowRegistry::detachListener(*pin->get());
        pin->reset();
    }
}
BENCHMARK(BM_Lookup)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// ---- End to end through the virtual session ----

namespace {

// A registration as the viewer makes it: a thread attached to the JVM binds the handler and runs
// the window's event loop until stopped.
class Registration {
public:
    explicit Registration(jobject handler, long long window = kPostWindow)
        : m_window(window), m_thread([this, handler] { run(handler); }) {}
    // A stop reaches only a loop that is running, and a failed start may leave one that is not yet:
    // the stop is sent again until the registration has returned.
    ~Registration() {
        while (!m_returned.load()) {
            if (CFRunLoopRef loop = m_runLoop.load()) {
                CFRunLoopStop(loop);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_thread.join();
    }
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;

    // The registered processor once its loop runs; null after 5 s. Its tap listens only once its
    // window has focus.
    KeyEventProcessor *waitUntilRunning() {
        for (int i = 0; i < 5000 && m_runLoop.load() == nullptr; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        CFRunLoopRef loop = m_runLoop.load();
        if (loop == nullptr || !VirtualSessionWaitForRunLoop(loop, 5000)) {
            return nullptr;
        }
        return m_processor.load();
    }
    int result() const { return m_result.load(); }

private:
    void run(jobject handler) {
        JNIEnv *env = nullptr;
        if (vm()->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr) != JNI_OK) {
            m_runLoop.store(nullptr);
            m_returned.store(true);
            return;
        }
        {
            ProcessorPin pin;
            KeyEventProcessor *processor = WindowRegistry::getInstanceForWindow(m_window, &pin);
            if (WindowRegistry::setCallbackObject(*processor, handler, env) == 0) {
                m_processor.store(processor);
                m_runLoop.store(CFRunLoopGetCurrent());
                m_result.store(startProcessingEvents(*processor));
            }
            WindowRegistry::detachListener(*processor);
        }
        vm()->DetachCurrentThread();
        m_returned.store(true);
    }

    const long long m_window;
    std::atomic<CFRunLoopRef> m_runLoop{nullptr};
    std::atomic<KeyEventProcessor *> m_processor{nullptr};
    std::atomic<int> m_result{-1};
    std::atomic<bool> m_returned{false};
    std::thread m_thread;
};

} // namespace

static void BM_PostToHandler(benchmark::State &state) {
    World &w = world();
    setTraceLevel(0);
    const int before = pressCount(w.env, w.handler);
    {
        Registration registration(w.handler);
        KeyEventProcessor *processor = registration.waitUntilRunning();
        if (processor == nullptr) {
            state.SkipWithError("the registration's loop did not start");
            return;
        }
        WindowRegistry::KeyboardPassThru(*processor, false);
        WindowRegistry::setFocus(*processor, 1);
        if (!VirtualSessionWaitForLiveTaps(kCGEventTapOptionDefault, 1, 5000)) {
            state.SkipWithError("the window's tap did not come on with focus");
            return;
        }
        for (auto _ : state) {
            CGEventPost(kCGHIDEventTap, w.keyDown);
        }
    }
    expectPresses(state, before);
}
BENCHMARK(BM_PostToHandler);

// A focus call on the viewer's thread, with N windows registered, each with its event loop running
// on a thread of its own: the window registered last (the registry's look-up passes every entry)
// loses focus and gains it again, two calls an iteration, through the native method. Only the loops
// of the window it concerns have work to do, so the cost stays with them, whatever N is.
static void BM_FocusCall(benchmark::State &state) {
    World &w = world();
    setTraceLevel(0);
    const auto windows = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<Registration>> registrations;
    for (int i = 0; i < windows; ++i) {
        registrations.push_back(std::make_unique<Registration>(w.handler, kFocusWindowBase + i));
    }
    for (auto &registration : registrations) {
        if (registration->waitUntilRunning() == nullptr) {
            state.SkipWithError("a registration's loop did not start");
            registrations.clear();
            return;
        }
    }
    const long long focused = kFocusWindowBase + windows - 1;
    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(w.env, nullptr, focused, JNI_TRUE);
    for (auto _ : state) {
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(w.env, nullptr, focused,
                                                                            JNI_FALSE);
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(w.env, nullptr, focused,
                                                                            JNI_TRUE);
    }
    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(w.env, nullptr, focused, JNI_FALSE);
    VirtualSessionWaitForIdle(10000);
    for (int i = 0; i < windows; ++i) {
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_endEventLoop(w.env, nullptr, kFocusWindowBase + i);
    }
    registrations.clear();
}
BENCHMARK(BM_FocusCall)->Arg(1)->Arg(8)->Arg(64)->Arg(256)->UseRealTime();

} // namespace qbench
