// The filter fed arbitrary sequences of key events mixed with focus, pass-through, handler and
// event-loop changes, in a real JVM started once for the whole run. Every key the filter reports
// travels through a real JNI call into a Java handler, which hands it back to the checks below.
//
// Each input is a sequence of operations, one opcode byte followed by its arguments (missing bytes
// read as 0). Checks: the filter returns the event or null; every report carries lock-key state 1 or
// 3, a scan code that is 0 or a value of the table, and reaches the handler the processor is bound
// to; at most one press an event, with the event's key code and Caps Lock flag, and never for an
// event that goes on; nothing judged on a thread that runs no loop; releases of other keys only of
// keys the loop's handler holds;
// no Java exception is left pending; and once the input's windows are unregistered and its loops
// have ended, no processor and no handler reference is left.
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "com_quorvel_kvm_nativekeyboard_NativeKVM.h"
#include "fuzz/FuzzJvm.h"
#include "keyboard/JavaCallback.h"
#include "keyboard/KeyEventFilter.h"
#include "keyboard/KeyEventProcessor.h"
#include "keyboard/Registration.h"
#include "keyboard/WindowRegistry.h"
#include "tracing/VMCTrace.h"

namespace {

JavaVM *g_vm = nullptr;
JNIEnv *g_env = nullptr;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "fuzz_filter: %s\n", what);
    std::abort();
}

// ---- The reports of the event being filtered -----------------------------------------------------

struct Report {
    bool pressed;
    int scanCode;
    int lockKeyState;
    bool toExpectedHandler;
};
std::vector<Report> g_reports;
// What each loop's handler holds, by scan code: its presses less its releases.
std::map<const EventLoop *, std::map<int, int>> g_held;
long g_totalReports = 0; // over the run, shown with QVEL_FUZZ_VERBOSE
bool g_quiet = true;
jobject g_expectedHandler = nullptr; // the handler of the binding the report should reach

void JNICALL reportKey(JNIEnv *env, jclass, jobject handler, jboolean pressed, jint scanCode,
                       jint lockKeyState) {
    const bool expected = g_expectedHandler != nullptr && env->IsSameObject(handler, g_expectedHandler);
    g_reports.push_back(Report{pressed != JNI_FALSE, scanCode, lockKeyState, expected});
    ++g_totalReports;
}

// Any complaint of -Xcheck:jni is a finding, as the JVM tests treat it.
jint JNICALL jvmPrint(FILE *stream, const char *format, va_list args) {
    char text[2048];
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    // ExceptionDescribe opens each exception of the throwing handler with "Exception " and
    // "in thread ..." before the stack trace, which goes to the silenced System.err.
    if (!g_quiet || (std::strcmp(text, "Exception ") != 0 && std::strncmp(text, "in thread \"", 11) != 0)) {
        std::fputs(text, stream);
        std::fflush(stream);
    }
    if (std::strstr(text, "WARNING in native method") != nullptr ||
        std::strstr(text, "FATAL ERROR in native method") != nullptr ||
        std::strstr(text, "WARNING: JNI local refs") != nullptr) {
        fail("the JVM reported a JNI fault (see above)");
    }
    return static_cast<jint>(std::strlen(text));
}

// ---- Handlers, windows, taps ---------------------------------------------------------------------

enum HandlerKind { kHandlerA, kHandlerB, kThrowing, kPressOnly, kOtherSignature, kNoHandler, kHandlerKinds };
const char *const kHandlerClasses[kHandlerKinds - 1] = {
    "com/quorvel/kvm/fuzz/FuzzHandler",
    "com/quorvel/kvm/fuzz/FuzzHandler",
    "com/quorvel/kvm/fuzz/ThrowingFuzzHandler",
    "com/quorvel/kvm/fuzz/PressOnlyFuzzHandler",
    "com/quorvel/kvm/fuzz/OtherSignatureFuzzHandler",
};
jobject g_handlers[kHandlerKinds] = {};

// 0 names no window; the others include a negative number and numbers that agree in their low 32 bits.
const jlong kWindows[] = {0, 1, 2, -1, (1LL << 32) + 1, INT64_MIN, INT64_MAX, 7};
constexpr int kWindowCount = sizeof kWindows / sizeof kWindows[0];

// Taps live as long as the process; a few serve every loop of the run.
constexpr int kTaps = 4;
CFMachPortRef g_taps[kTaps] = {};

std::set<int> g_tableScanCodes;

jobject globalObject(const char *className) {
    jclass cls = g_env->FindClass(className);
    if (cls == nullptr) {
        g_env->ExceptionDescribe();
        fail("a fuzz handler class is missing");
    }
    jobject local = g_env->NewObject(cls, g_env->GetMethodID(cls, "<init>", "()V"));
    if (local == nullptr || g_env->ExceptionCheck()) {
        fail("cannot make a fuzz handler");
    }
    jobject global = g_env->NewGlobalRef(local);
    g_env->DeleteLocalRef(local);
    g_env->DeleteLocalRef(cls);
    return global;
}

// ExceptionDescribe prints each exception of the throwing handler; the run would drown in them.
void silenceSystemErr() {
    auto check = [] {
        if (g_env->ExceptionCheck()) {
            g_env->ExceptionDescribe();
            fail("cannot silence System.err");
        }
    };
    jclass outputStream = g_env->FindClass("java/io/OutputStream");
    check();
    jobject none = g_env->CallStaticObjectMethod(
        outputStream, g_env->GetStaticMethodID(outputStream, "nullOutputStream", "()Ljava/io/OutputStream;"));
    check();
    jclass printStream = g_env->FindClass("java/io/PrintStream");
    check();
    jobject quiet = g_env->NewObject(
        printStream, g_env->GetMethodID(printStream, "<init>", "(Ljava/io/OutputStream;)V"), none);
    check();
    jclass system = g_env->FindClass("java/lang/System");
    check();
    g_env->CallStaticVoidMethod(
        system, g_env->GetStaticMethodID(system, "setErr", "(Ljava/io/PrintStream;)V"), quiet);
    check();
    for (jobject ref : {static_cast<jobject>(outputStream), none, static_cast<jobject>(printStream), quiet,
                        static_cast<jobject>(system)}) {
        g_env->DeleteLocalRef(ref);
    }
}

// ---- Reading the input ---------------------------------------------------------------------------

class Input {
public:
    Input(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_at >= m_size; }
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint64_t bytes(int n) {
        uint64_t value = 0;
        for (int i = 0; i < n; ++i) {
            value |= static_cast<uint64_t>(byte()) << (8 * i);
        }
        return value;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Types the filter handles, the notifications, and some it does not know; 200 and up: 4 raw bytes.
const CGEventType kTypes[] = {kCGEventKeyDown,
                              kCGEventKeyUp,
                              kCGEventFlagsChanged,
                              kCGEventKeyDown,
                              kCGEventKeyUp,
                              kCGEventFlagsChanged,
                              kCGEventTapDisabledByTimeout,
                              kCGEventTapDisabledByUserInput,
                              kCGEventNull,
                              kCGEventLeftMouseDown,
                              kCGEventMouseMoved,
                              13,
                              14,
                              29,
                              0xFFFFFFFDu};
constexpr int kTypeCount = sizeof kTypes / sizeof kTypes[0];

CGEventType readType(Input &in) {
    const uint8_t b = in.byte();
    return b < 200 ? kTypes[b % kTypeCount] : static_cast<CGEventType>(in.bytes(4));
}

// One bit per flag the filter looks at; bit 7 adds 8 raw bytes on top.
CGEventFlags readFlags(Input &in) {
    const uint8_t m = in.byte();
    const CGEventFlags bits[] = {kCGEventFlagMaskNonCoalesced,
                                 kCGEventFlagMaskAlphaShift,
                                 kCGEventFlagMaskShift,
                                 kCGEventFlagMaskControl,
                                 kCGEventFlagMaskAlternate,
                                 kCGEventFlagMaskCommand,
                                 0x800000 /* Function */};
    CGEventFlags flags = 0;
    for (int i = 0; i < 7; ++i) {
        if ((m & (1u << i)) != 0) {
            flags |= bits[i];
        }
    }
    if ((m & 0x80) != 0) {
        flags ^= in.bytes(8);
    }
    return flags;
}

jlong readWindow(Input &in) {
    return kWindows[in.byte() % kWindowCount];
}

// ---- One input -----------------------------------------------------------------------------------

// A native event loop as startProcessingEvents runs it, without blocking: the window's processor
// pinned, a tap of its own made current, and the calling thread made the loop's thread.
struct Loop {
    ProcessorPin pin;
    std::unique_ptr<LoopRegistration> scope;
};

class Run {
public:
    void operation(Input &in);
    void finish();

private:
    void event(CGEventType type, int64_t keyField, CGEventFlags flags, bool nullEvent);
    void bind(jlong window, HandlerKind kind);
    void beginLoop(jlong window);
    void endLoop();

    std::vector<std::unique_ptr<Loop>> m_loops;
    int m_nextTap = 0;
};

void Run::event(CGEventType type, int64_t keyField, CGEventFlags flags, bool nullEvent) {
    CGEventRef event = nullptr;
    if (!nullEvent) {
        event = CGEventCreateKeyboardEvent(nullptr, 0, true);
        CGEventSetType(event, type);
        CGEventSetIntegerValueField(event, kCGKeyboardEventKeycode, keyField);
        CGEventSetFlags(event, flags);
    }
    // The handler a report must reach: the loop's own binding, which cannot change during the call.
    const EventLoop *loop = EventLoop::current();
    const JavaBinding *binding = loop != nullptr ? loop->binding : nullptr;
    g_expectedHandler = binding != nullptr ? binding->handler : nullptr;
    g_reports.clear();

    CGEventRef result = cgEventCallback(nullptr, type, event, nullptr);

    if (result != event && result != nullptr) {
        fail("the filter returned neither the event nor null");
    }
    if (g_env->ExceptionCheck()) {
        fail("a Java exception was left pending");
    }
    if (loop == nullptr && (result != event || !g_reports.empty())) {
        fail("the filter judged an event on a thread that runs no loop");
    }
    const unsigned keyCode = static_cast<uint16_t>(keyField);
    const int lockKeyState = nullEvent || (flags & kCGEventFlagMaskAlphaShift) == 0 ? 1 : 3;
    const int ownScanCode = KeyEventProcessor::scanCodeFor(static_cast<int>(keyCode));
    // Besides the event's own report, a loop sends releases of its own: of the keys its handler
    // holds, when a request it served or the event's flags say it will see no key-up of them.
    std::map<int, int> *held = loop != nullptr ? &g_held[loop] : nullptr;
    int presses = 0;
    for (const Report &r : g_reports) {
        if (r.lockKeyState != 1 && r.lockKeyState != 3) {
            fail("a lock-key state other than 1 or 3");
        }
        if (r.scanCode != 0 && g_tableScanCodes.count(r.scanCode) == 0) {
            fail("a scan code that is not in the table");
        }
        if (!r.toExpectedHandler) {
            fail("a report reached another handler than the bound one");
        }
        if (r.pressed) {
            ++presses;
            if (r.scanCode != ownScanCode) {
                fail("a press with a scan code that is not the key code's");
            }
            if (r.lockKeyState != lockKeyState) {
                fail("the lock-key state of a press does not follow the event's Caps Lock flag");
            }
        }
        if (held != nullptr && r.scanCode != 0) { // 0 is every key without a code: not counted
            int &count = (*held)[r.scanCode];
            if (!r.pressed && count == 0) {
                fail("a release of a key the loop's handler does not hold");
            }
            count += r.pressed ? 1 : -1;
        }
    }
    if (presses > 1) {
        fail("more than one press for one event");
    }
    if (presses == 1 && result != nullptr) {
        fail("a reported press went on to the local system");
    }
    if (event != nullptr) {
        CFRelease(event);
    }
}

void Run::bind(jlong window, HandlerKind kind) {
    ProcessorPin pin;
    KeyEventProcessor *kep = WindowRegistry::getInstanceForWindow(window, &pin);
    if (kep == nullptr) {
        return; // window 0
    }
    const int rc = WindowRegistry::setCallbackObject(*kep, g_handlers[kind], g_env);
    const bool usable = kind == kHandlerA || kind == kHandlerB || kind == kThrowing;
    if (rc != (usable ? 0 : 1)) {
        fail("setCallbackObject gave the wrong answer");
    }
    if (g_env->ExceptionCheck()) {
        fail("setCallbackObject left an exception pending");
    }
}

void Run::beginLoop(jlong window) {
    if (m_loops.size() >= 3) {
        return;
    }
    auto loop = std::make_unique<Loop>();
    KeyEventProcessor *kep = WindowRegistry::getInstanceForWindow(window, &loop->pin);
    if (kep == nullptr) {
        return;
    }
    CFMachPortRef tap = g_taps[m_nextTap++ % kTaps];
    loop->scope = std::make_unique<LoopRegistration>(*kep, tap, g_env);
    g_held.erase(EventLoop::current());
    m_loops.push_back(std::move(loop));
}

void Run::endLoop() {
    if (!m_loops.empty()) {
        // The loop's end releases what its handler holds, outside any event: to that handler.
        const EventLoop *loop = EventLoop::current();
        g_expectedHandler = loop->binding != nullptr ? loop->binding->handler : nullptr;
        g_held.erase(loop);
        m_loops.pop_back(); // the scope ends before the pin goes
        g_expectedHandler = nullptr;
    }
}

void Run::operation(Input &in) {
    const uint8_t op = in.byte() % 24;
    if (op < 10) {
        const CGEventType type = readType(in);
        int64_t keyField = static_cast<int64_t>(in.bytes(2));
        const CGEventFlags flags = readFlags(in);
        if ((op & 1) != 0 && (flags & 0x80000000u) != 0) {
            keyField |= static_cast<int64_t>(in.bytes(6)) << 16; // only the low 16 bits are the key code
        }
        event(type, keyField, flags, false);
        return;
    }
    JNIEnv *env = g_env;
    switch (op) {
    case 10:
    case 11: {
        const jlong window = readWindow(in);
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(env, nullptr, window,
                                                                            static_cast<jboolean>(in.byte()));
        break;
    }
    case 12: {
        const jlong window = readWindow(in);
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setPassthroughEnabled(env, nullptr, window,
                                                                            static_cast<jboolean>(in.byte()));
        break;
    }
    case 13:
    case 14: {
        const jlong window = readWindow(in);
        bind(window, static_cast<HandlerKind>(in.byte() % kHandlerKinds));
        break;
    }
    case 15:
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById(env, nullptr, readWindow(in));
        break;
    case 16: {
        const jlong window = readWindow(in);
        const jint state =
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getLEDKeyStatus(env, nullptr, window, 0);
        const jint expected =
            window == 0 ? -1 : (g_kep.load() != nullptr && g_kep.load()->m_capsLockOn ? 1 : 0);
        if (state != expected) {
            fail("getLEDKeyStatus did not give the focused processor's Caps Lock state");
        }
        break;
    }
    case 17: {
        const jlong window = readWindow(in);
        const jint x = static_cast<jint>(in.bytes(4));
        const jint y = static_cast<jint>(in.bytes(4));
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setCursorLocation(env, nullptr, window, x, y);
        break;
    }
    case 18:
    case 19:
        beginLoop(readWindow(in));
        break;
    case 20:
        endLoop();
        break;
    case 21: {
        // A tap notification without an event, should a platform ever send one.
        const CGEventType type =
            in.byte() % 2 ? kCGEventTapDisabledByTimeout : kCGEventTapDisabledByUserInput;
        event(type, 0, 0, true);
        break;
    }
    case 22: {
        jstring version = Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getKVMIOVersion(env, nullptr);
        env->DeleteLocalRef(version);
        (void)Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getLibraryId(env, nullptr);
        (void)Java_com_quorvel_kvm_nativekeyboard_NativeKVM_isKeyboardAccessible(env, nullptr);
        (void)Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getWindowId(env, nullptr, 0);
        break;
    }
    default: {
        // The raw modifier state, as a stale one left by a lost event would be.
        ProcessorPin pin;
        if (KeyEventProcessor *kep = WindowRegistry::getInstanceForWindow(readWindow(in), &pin)) {
            const std::uint32_t low = in.byte();
            const std::uint32_t high = in.byte() & 1u;
            kep->setModifierKeys(low | high << 8);
        }
        break;
    }
    }
    if (env->ExceptionCheck()) {
        fail("an entry point left an exception pending");
    }
}

void Run::finish() {
    while (!m_loops.empty()) {
        endLoop();
    }
    for (jlong window : kWindows) {
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById(g_env, nullptr, window);
    }
    if (KeyEventProcessor::liveCount() != 0) {
        fail("a processor outlived its window");
    }
    if (javacall::liveGlobalRefs() != 0) {
        fail("a handler reference outlived its processor");
    }
    if (g_kep.load() != nullptr) {
        fail("g_kep names a processor after all were freed");
    }
    if (!KeyEventProcessor::m_instanceList.empty()) {
        fail("the registry is not empty after every window was unregistered");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_env = fuzzjvm::start(&g_vm, reinterpret_cast<void *>(reportKey), jvmPrint);
    if (std::getenv("QVEL_FUZZ_VERBOSE") == nullptr) {
        silenceSystemErr();
    } else {
        g_quiet = false;
        std::atexit([] { std::fprintf(stderr, "fuzz_filter: %ld reports checked\n", g_totalReports); });
    }
    for (int kind = 0; kind < kNoHandler; ++kind) {
        g_handlers[kind] = globalObject(kHandlerClasses[kind]);
    }
    for (auto &tap : g_taps) {
        tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly,
                               CGEventMaskBit(kCGEventKeyDown), cgEventCallback, nullptr);
        if (tap == nullptr) {
            fail("cannot make a tap");
        }
    }
    for (int keyCode = 0; keyCode < 155; ++keyCode) {
        if (KeyEventProcessor::scanCodeFor(keyCode) != 0) {
            g_tableScanCodes.insert(KeyEventProcessor::scanCodeFor(keyCode));
        }
    }
    // A configuration file left in /tmp would make every event write trace lines.
    VMCTrace::m_nTrace = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    Run run;
    for (int ops = 0; !in.done() && ops < 256; ++ops) {
        run.operation(in);
    }
    run.finish();
    return 0;
}
