// The real library against the model of who gets each key event. Two viewer windows are registered
// on threads of their own with recording handlers, in a JVM started once for the run; a physical
// keyboard with a Mac keyboard's flags posts at the HID level; the Mac is what the session gives the
// applications. Each input decodes (as the model test does) to at most 64 operations: key moves,
// autorepeats, Caps Lock, focus, pass-through, a time-out with key moves while the tap is off, a
// user-input disable, secure input, unregistration and loop ends. After each operation, once the
// loops are idle, each handler and the Mac must have got exactly what the model says, on the
// handler's own loop thread, and the checker's properties must hold. At the end every key is
// released, both loops end, and nobody may hold anything, no processor nor handler reference may be
// left and no Java exception may be pending.
#include <jni.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com_quorvel_kvm_nativekeyboard_NativeKVM.h"
#include "fuzz/FuzzJvm.h"
#include "keyboard/JavaCallback.h"
#include "keyboard/KeyEventProcessor.h"
#include "tests/support/KeyModel.h"
#include "tracing/VMCTrace.h"

namespace {

using namespace keymodel;

constexpr std::int32_t kWaitMs = 10000;
constexpr std::int32_t kTapTimeoutMs = 2000;    // no callback is that slow, but for a stalled one
constexpr std::int32_t kTrippingTimeoutMs = 50; // a stalled handler trips the tap this soon
constexpr int kMaxOps = 64;
const jlong kWindowIds[kWindows] = {0x4710, 0x4720};

JavaVM *g_vm = nullptr;
JNIEnv *g_env = nullptr;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "fuzz_held_keys: %s\n", what.c_str());
    std::abort();
}

// ---- What the handlers and the Mac got ------------------------------------------------------------

struct Received {
    Delivery delivery; // a handler's key is its scan code here
    bool onItsLoopThread;
};

std::mutex g_mutex;
std::condition_variable g_unblocked;
std::vector<Received> g_received;
bool g_blockNext = false; // the next report stalls until g_released
bool g_released = false;
jobject g_handlers[kWindows] = {};
std::thread::id g_loopThreads[kWindows];
long g_compared[2] = {}; // deliveries to handlers and to the Mac that matched the model, over the run

void JNICALL reportKey(JNIEnv *env, jclass, jobject handler, jboolean pressed, jint scanCode, jint) {
    int window = kNobody;
    for (int w = 0; w < kWindows; ++w) {
        if (env->IsSameObject(handler, g_handlers[w])) {
            window = w;
        }
    }
    std::unique_lock<std::mutex> lock(g_mutex);
    const bool onItsThread = window != kNobody && g_loopThreads[window] == std::this_thread::get_id();
    g_received.push_back({{window, pressed != JNI_FALSE, scanCode}, onItsThread});
    if (g_blockNext) {
        g_blockNext = false;
        g_unblocked.wait(lock, [] { return g_released; });
    }
}

void macSaw(CGEventRef event, void *) {
    const CGEventType type = CGEventGetType(event);
    const int key = static_cast<int>(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode));
    bool down = type == kCGEventKeyDown;
    if (type == kCGEventFlagsChanged) {
        down = key == kCapsLock || (CGEventGetFlags(event) & modifierBits(key).deviceBit) != 0;
    }
    std::lock_guard<std::mutex> guard(g_mutex);
    g_received.push_back({{kMac, down, key}, true});
}

std::vector<Received> takeReceived() {
    std::lock_guard<std::mutex> guard(g_mutex);
    return std::move(g_received);
}

// ---- The viewer windows ---------------------------------------------------------------------------

class Window {
public:
    void registerOn(int index) {
        m_index = index;
        const int before = VirtualSessionLiveTapCount(kCGEventTapOptionDefault);
        m_loop = nullptr;
        std::atomic<bool> started{false};
        m_thread = std::thread([this, &started] {
            JNIEnv *env = nullptr;
            g_vm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr);
            {
                std::lock_guard<std::mutex> guard(g_mutex);
                g_loopThreads[m_index] = std::this_thread::get_id();
            }
            m_loop = CFRunLoopGetCurrent();
            started = true;
            m_result = Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById(
                env, nullptr, kWindowIds[m_index], g_handlers[m_index]);
            if (env->ExceptionCheck()) {
                fail("registerWindowById left an exception pending");
            }
            g_vm->DetachCurrentThread();
        });
        if (!VirtualSessionWaitForLiveTaps(kCGEventTapOptionDefault, before + 1, kWaitMs)) {
            fail("a window's tap did not come alive");
        }
        while (!started) {
            std::this_thread::yield();
        }
        if (!VirtualSessionWaitForRunLoop(m_loop, kWaitMs)) {
            fail("a window's loop did not run");
        }
    }
    void end() {
        if (m_thread.joinable()) {
            CFRunLoopStop(m_loop.load());
            m_thread.join();
            if (m_result != JNI_TRUE) {
                fail("registerWindowById did not return true");
            }
        }
    }

private:
    int m_index = 0;
    std::thread m_thread;
    std::atomic<CFRunLoopRef> m_loop{nullptr};
    std::atomic<int> m_result{-1};
};

// ---- The physical keyboard ------------------------------------------------------------------------

void post(int key, CGEventType type, CGEventFlags flags, bool repeat) {
    CGEventRef event =
        CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(key), type == kCGEventKeyDown);
    CGEventSetType(event, type);
    CGEventSetFlags(event, flags);
    if (repeat) {
        CGEventSetIntegerValueField(event, kCGKeyboardEventAutorepeat, 1);
    }
    CGEventPost(kCGHIDEventTap, event);
    CFRelease(event);
}

// `key` goes down if up, up if down, with the flags it leaves.
void move(Keyboard &kb, int key) {
    kb.down[key] = !kb.down[key];
    if (isModifier(key)) {
        post(key, kCGEventFlagsChanged, kb.flags(), false);
    } else {
        post(key, kb.down[key] ? kCGEventKeyDown : kCGEventKeyUp, kb.flags(), false);
    }
}

void settle() {
    if (!VirtualSessionWaitForIdle(kWaitMs)) {
        fail("the loops did not become idle");
    }
}

// ---- One input ------------------------------------------------------------------------------------

class Run {
public:
    Run() {
        for (int w = 0; w < kWindows; ++w) {
            m_windows[w].registerOn(w);
        }
        settle();
        takeReceived();
    }

    void operation(const Op &op) {
        m_checker.beginOp(op, m_model);
        perform(op);
        settle();
        m_model.out.clear();
        m_model.apply(op);
        compare(op);
        for (const Delivery &d : m_model.out) {
            m_checker.deliver(d);
        }
        m_checker.endOp();
        if (!m_checker.violation.empty()) {
            fail(m_checker.violation + " after " + describe(m_model.out));
        }
        if (g_env->ExceptionCheck()) {
            fail("an entry point left an exception pending");
        }
    }

    void finish() {
        if (m_model.secure) {
            Op off(Op::Secure);
            operation(off);
        }
        if (m_model.kb.capsLock) {
            operation(Op(Op::Caps));
        }
        for (int k : kKeySet) {
            if (m_model.kb.down[k]) {
                Op up(Op::Key);
                up.key = k;
                operation(up);
            }
        }
        if (m_checker.anythingHeld()) {
            fail("a key is held after every key was released");
        }
        for (Window &window : m_windows) {
            window.end();
        }
        for (jlong id : kWindowIds) {
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById(g_env, nullptr, id);
        }
        if (!takeReceived().empty()) {
            fail("the loops' ends delivered keys that nobody held");
        }
        if (KeyEventProcessor::liveCount() != 0) {
            fail("a processor outlived its window");
        }
        if (javacall::liveGlobalRefs() != 0) {
            fail("a handler reference outlived its processor");
        }
        if (g_env->ExceptionCheck()) {
            fail("a Java exception is pending at the end");
        }
    }

    const Model &model() const { return m_model; }

private:
    void perform(const Op &op) {
        JNIEnv *env = g_env;
        const jlong id = kWindowIds[op.window];
        switch (op.kind) {
        case Op::Key:
            move(m_kb, op.key);
            break;
        case Op::Repeat:
            post(op.key, kCGEventKeyDown, m_kb.flags(), true);
            break;
        case Op::Caps:
            m_kb.capsLock = !m_kb.capsLock;
            post(kCapsLock, kCGEventFlagsChanged, m_kb.flags(), false);
            break;
        case Op::Focus:
        case Op::FocusOff:
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(env, nullptr, id,
                                                                                op.kind == Op::Focus);
            break;
        case Op::Pass:
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setPassthroughEnabled(env, nullptr, id, op.on);
            break;
        case Op::TimeOut: {
            {
                std::lock_guard<std::mutex> guard(g_mutex);
                g_blockNext = true;
                g_released = false;
            }
            VirtualSessionSetTapTimeout(kTrippingTimeoutMs);
            move(m_kb, op.key); // its report stalls; the post goes on once the tap is switched off
            VirtualSessionSetTapTimeout(kTapTimeoutMs);
            for (int k : op.moves) {
                move(m_kb, k);
            }
            {
                std::lock_guard<std::mutex> guard(g_mutex);
                if (g_blockNext) {
                    fail("the key meant to stall the tap was not reported");
                }
                g_released = true;
            }
            g_unblocked.notify_all();
            break;
        }
        case Op::UserDisable: {
            ProcessorPin pin;
            KeyEventProcessor *kep = KeyEventProcessor::getInstanceForWindow(kWindowIds[m_model.focus], &pin);
            VirtualSessionDisableTapByUserInput(kep->m_eventTap.load());
            break;
        }
        case Op::Secure: {
            const std::int32_t before = VirtualSessionSecureInputChecks();
            VirtualSessionSetSecureInput(op.on);
            if (m_model.focus != kNobody) {
                // The focused loop looks every 100 ms: two looks, so one began after the switch.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
                while (VirtualSessionSecureInputChecks() < before + 2) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        fail("the focused loop did not look at secure input");
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            break;
        }
        case Op::Unregister:
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById(env, nullptr, id);
            break;
        case Op::End:
            m_windows[op.window].end();
            settle();
            // A processor a focus or pass-through call made for an unregistered window goes too.
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById(env, nullptr, id);
            m_windows[op.window].registerOn(op.window);
            break;
        }
    }

    // Each receiver got exactly what the model says, in its order; a handler's key as its scan code.
    void compare(const Op &op) {
        const std::vector<Received> real = takeReceived();
        for (int to = kMac; to < kWindows; ++to) {
            std::vector<Delivery> expected;
            std::vector<Delivery> got;
            for (Delivery d : m_model.out) {
                if (d.to == to) {
                    if (to != kMac) {
                        d.key = KeyEventProcessor::scanCodeFor(d.key);
                    }
                    expected.push_back(d);
                }
            }
            for (const Received &r : real) {
                if (r.delivery.to == to) {
                    got.push_back(r.delivery);
                }
                if (!r.onItsLoopThread) {
                    fail("a handler was called on another thread than its loop's");
                }
                if (r.delivery.to == kNobody) {
                    fail("a report reached an unknown handler");
                }
            }
            g_compared[to == kMac ? 1 : 0] += static_cast<long>(got.size());
            if (got != expected) {
                fail("operation " + std::to_string(op.kind) + " key " + std::to_string(op.key) + " window " +
                     std::to_string(op.window) + ": " +
                     (to == kMac ? "the Mac" : "handler " + std::to_string(to)) + " got [" + describe(got) +
                     "], the model says [" + describe(expected) + "]");
            }
        }
    }

    Window m_windows[kWindows];
    Keyboard m_kb;
    Model m_model;
    Checker m_checker;
};

class Input {
public:
    Input(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_at >= m_size; }
    int byte() { return m_at < m_size ? m_data[m_at++] : 0; }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

jobject globalHandler() {
    jclass cls = g_env->FindClass("com/quorvel/kvm/fuzz/FuzzHandler");
    if (cls == nullptr) {
        g_env->ExceptionDescribe();
        fail("the fuzz handler class is missing");
    }
    jobject local = g_env->NewObject(cls, g_env->GetMethodID(cls, "<init>", "()V"));
    jobject global = g_env->NewGlobalRef(local);
    g_env->DeleteLocalRef(local);
    g_env->DeleteLocalRef(cls);
    return global;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_env = fuzzjvm::start(&g_vm, reinterpret_cast<void *>(reportKey), nullptr);
    for (jobject &handler : g_handlers) {
        handler = globalHandler();
    }
    VirtualSessionSetApplications(macSaw, nullptr);
    VirtualSessionSetTapTimeout(kTapTimeoutMs);
    if (std::getenv("QVEL_FUZZ_VERBOSE") != nullptr) {
        std::atexit([] {
            std::fprintf(stderr, "fuzz_held_keys: %ld reports and %ld Mac events as the model said\n",
                         g_compared[0], g_compared[1]);
        });
    }
    VMCTrace::m_nTrace = 0; // a configuration file left in /tmp would make every event write trace lines
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    Run run;
    for (int ops = 0; !in.done() && ops < kMaxOps; ++ops) {
        run.operation(decode([&] { return in.byte(); }, run.model()));
    }
    run.finish();
    return 0;
}
