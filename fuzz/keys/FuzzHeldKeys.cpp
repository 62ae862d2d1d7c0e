// The real library against the model of who gets each key event. Two viewer windows start registered
// on threads of their own, each registration with a recording handler of its own, in a JVM started
// once for the run; a physical keyboard with a Mac keyboard's flags posts at the HID level; the Mac
// is what the session gives the applications. Each input decodes (as the model test does) to at most
// 64 operations: key moves, autorepeats, Caps Lock, focus, pass-through, a time-out with key moves
// while the tap is off, a user-input disable, secure input, unregistration, more registrations of a
// window (some on a thread whose loop ended), loop ends in any order, endEventLoop, focus gains
// with keys posted from another thread while setProcessMacMessages runs, and a second registration
// of the focused window starting, or its acting loop ending (stopped, or endEventLoop), while that
// thread posts keys. After each operation, once
// the loops are idle, the checker's properties must hold over what the handlers and the Mac really
// got, every report on its registration's loop thread; each receiver must have got exactly what the
// model says, but after a racing focus gain: that one may match any order of its events and the
// focus call (a focus moving between two windows may also let one event through to the Mac, as it
// meets the new focus's tap before the change and the old one's after it), the model follows every
// state that what the receivers got fits until later operations tell them apart, and once none
// matches the rest of the input is judged by the properties alone. A registration race is judged by
// the properties alone (with those of a race: no key-down to the Mac that the plain rules give the
// remote, and no key-up to the Mac of a key whose press a handler got, while a registration of the
// window runs); then each loop of the window is read on its own thread (its table, the secure input
// it saw, the keys its window's ended loops published) and the model goes on from there exactly. At
// the end every key is released, every loop ends, and nobody may hold anything, no processor nor handler
// reference may be left and no Java exception may be pending.
//
// The session runs by its simulated clock: a time-out is the clock advanced past it, a look of the
// secure-input timer the clock advanced by its period, and "the loops are idle" VirtualSessionSettle,
// so an input costs no real time beyond its work and gives the same deliveries on every run.
#include <jni.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com_quorvel_kvm_nativekeyboard_NativeKVM.h"
#include "fuzz/FuzzJvm.h"
#include "keyboard/EventLoop.h"
#include "keyboard/JavaCallback.h"
#include "keyboard/KeyEventProcessor.h"
#include "keyboard/WindowRegistry.h"
#include "tests/support/KeyModel.h"
#include "tracing/VMCTrace.h"

namespace {

using namespace keymodel;

constexpr std::int32_t kWaitMs = 10000; // real time: a guard against a callback that never returns
// By the simulated clock, which only the stalled handler lets pass while a callback runs. Short, so
// that its deadlines never meet a fire date of the 100 ms timer within an input (that would take 90
// time-outs) and an input's clock stays far within the model's ten seconds.
constexpr std::int32_t kTapTimeoutMs = 10;
constexpr std::int32_t kSecureCheckMs = 100; // the acting loop's look at secure input
constexpr int kMaxOps = 64;
// The most states the model follows at once after racing focus gains (each race can multiply them
// by twice its orders, and an input of twenty races left hundreds). Beyond that the first are kept,
// and if none of them fits a later operation the rest of the input is judged by the properties
// alone: the state that fit may have been dropped.
constexpr std::size_t kMostStates = 8;
const jlong kWindowIds[kWindows] = {0x4710, 0x4720};

JavaVM *g_vm = nullptr;
const bool g_verbose = std::getenv("QVEL_FUZZ_VERBOSE") != nullptr; // each operation, each race's match
JNIEnv *g_env = nullptr;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "fuzz_held_keys: %s\n", what.c_str());
    std::abort();
}

// The real-time guards (kWaitMs) trip when the machine stalls (it ran short of memory, or other
// work took its cores) as well as when the library hangs. A guard that trips says that the machine
// stalled, counts it and waits on: a hang of the library still ends the run, as libFuzzer's own
// time-out of an input (fuzz/run.sh's -timeout, three times the guard), with the stall's line
// before it.
std::atomic<long> g_stalls{0};
void stalled(const char *what) {
    std::fprintf(
        stderr,
        "fuzz_held_keys: the machine stalled: %s within %d ms of real time; waiting on (%ld stalls in "
        "this run)\n",
        what, kWaitMs, ++g_stalls);
}

// Waits until `wait(ms)` says it is done, a guard's time at a time, each time past told as a stall.
template <typename Wait> void waitOrTellStall(const char *what, Wait wait) {
    while (!wait(kWaitMs)) {
        stalled(what);
    }
}

// ---- What the handlers and the Mac got ------------------------------------------------------------

struct Received {
    Delivery delivery; // a handler's key is its scan code here
    bool onItsLoopThread;
};

std::mutex g_mutex;
std::condition_variable g_unblocked;
bool g_stalled = false; // the report meant to stall has begun to wait
std::vector<Received> g_received;
bool g_blockNext = false; // the next report stalls until g_released
bool g_released = false;
jobject g_handlers[kSlots] = {};
std::thread::id g_loopThreads[kSlots];
long g_compared[2] = {}; // deliveries to handlers and to the Mac that matched the model, over the run
long g_races[3] = {};    // racing focus gains: matched at the split asked for, at another, at none

void JNICALL reportKey(JNIEnv *env, jclass, jobject handler, jboolean pressed, jint scanCode, jint) {
    int window = kNobody;
    for (int w = 0; w < kSlots && window == kNobody; ++w) {
        if (env->IsSameObject(handler, g_handlers[w])) {
            window = w;
        }
    }
    std::unique_lock<std::mutex> lock(g_mutex);
    const bool onItsThread = window != kNobody && g_loopThreads[window] == std::this_thread::get_id();
    g_received.push_back({{window, pressed != JNI_FALSE, scanCode}, onItsThread});
    if (g_blockNext) {
        g_blockNext = false;
        g_stalled = true;
        g_unblocked.notify_all();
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

// Hands over what was received since the last call; the buffers trade places, so neither side
// allocates once both have grown.
void takeReceived(std::vector<Received> &into) {
    into.clear();
    std::lock_guard<std::mutex> guard(g_mutex);
    into.swap(g_received);
}

// ---- Threads kept for the run ---------------------------------------------------------------------

// A thread that does one job at a time for the whole run (the typist of a focus race, the clock of
// a time-out): a thread made for each would cost more than the operation itself.
class Helper {
public:
    Helper() : m_thread([this] { run(); }) {}
    ~Helper() {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_quit = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    void start(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_job = std::move(job);
        }
        m_changed.notify_all();
    }
    // Waits until the job has returned.
    void join() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_job; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_quit || m_job; });
            if (m_quit) {
                return;
            }
            lock.unlock();
            m_job();
            lock.lock();
            m_job = nullptr;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<void()> m_job;
    bool m_quit = false;
    std::thread m_thread; // last: it runs on the members above
};

// ---- The viewer windows ---------------------------------------------------------------------------

// A thread that registers windows, one registration at a time; once a loop ended it may take the
// next.
class Registrar {
public:
    Registrar() {
        m_thread = std::thread([this] { run(); });
        // Its run loop, made once: every registration of the thread runs it.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_loop != nullptr; });
    }
    ~Registrar() {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_quit = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    bool idle() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return !m_busy;
    }

    // Runs `look` on this thread inside its registration's running loop, with that loop, and waits
    // for it: what the loop's thread alone writes is read there, between two of its events.
    void onLoop(const std::function<void(EventLoop &)> &look) {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_look = &look;
        }
        CFRunLoopSourceSignal(m_probe);
        CFRunLoopWakeUp(m_loop);
        std::unique_lock<std::mutex> lock(m_mutex);
        waitOrTellStall("a loop did not serve a look at its keys", [&](std::int32_t ms) {
            return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_look == nullptr; });
        });
    }

    // Registers `window` for `slot` and waits until its loop runs.
    void registerOn(int window, int slot) {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_window = window;
            m_slot = slot;
            m_busy = true;
            m_pending = true;
        }
        m_changed.notify_all();
        // Its tap listens only once its window has focus: the loop running inside its run loop
        // tells that it began.
        waitOrTellStall("a window's loop did not run",
                        [&](std::int32_t ms) { return VirtualSessionWaitForRunLoop(m_loop, ms); });
    }
    // Stops the loop from this thread.
    void stop() {
        CFRunLoopRef loop = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            loop = m_loop;
        }
        CFRunLoopStop(loop);
        waitUntilDone();
    }
    // Waits until the registration returns (its loop was ended some other way).
    void waitUntilDone() {
        std::unique_lock<std::mutex> lock(m_mutex);
        waitOrTellStall("a registration did not return after its loop was ended", [&](std::int32_t ms) {
            return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !m_busy; });
        });
    }

private:
    static void look(void *info) {
        auto *self = static_cast<Registrar *>(info);
        const std::function<void(EventLoop &)> *look = nullptr;
        {
            std::lock_guard<std::mutex> guard(self->m_mutex);
            look = self->m_look;
        }
        if (look != nullptr && EventLoop::current() != nullptr) {
            (*look)(*EventLoop::current());
            {
                std::lock_guard<std::mutex> guard(self->m_mutex);
                self->m_look = nullptr;
            }
            self->m_changed.notify_all();
        }
    }

    void run() {
        JNIEnv *env = nullptr;
        g_vm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr);
        // Performed only while a registration runs the thread's run loop.
        CFRunLoopSourceContext context{};
        context.info = this;
        context.perform = look;
        CFRunLoopSourceRef probe = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), probe, kCFRunLoopCommonModes);
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_loop = CFRunLoopGetCurrent();
            m_probe = probe;
        }
        m_changed.notify_all();
        for (;;) {
            int window = 0;
            int slot = 0;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [&] { return m_quit || m_pending; });
                if (m_quit) {
                    break;
                }
                window = m_window;
                slot = m_slot;
                m_pending = false;
            }
            {
                std::lock_guard<std::mutex> guard(g_mutex);
                g_loopThreads[slot] = std::this_thread::get_id();
            }
            const jboolean result = Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById(
                env, nullptr, kWindowIds[window], g_handlers[slot]);
            if (env->ExceptionCheck()) {
                fail("registerWindowById left an exception pending");
            }
            if (result != JNI_TRUE) {
                fail("registerWindowById did not return true");
            }
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_busy = false;
            }
            m_changed.notify_all();
        }
        CFRunLoopSourceInvalidate(probe);
        CFRelease(probe);
        g_vm->DetachCurrentThread();
    }

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_quit = false;
    bool m_busy = false;
    bool m_pending = false; // a registration asked for, not yet begun
    int m_window = 0;
    int m_slot = 0;
    CFRunLoopRef m_loop = nullptr;                            // the thread's, set as it starts
    CFRunLoopSourceRef m_probe = nullptr;                     // performs m_look on the loop's thread
    const std::function<void(EventLoop &)> *m_look = nullptr; // asked by onLoop, until done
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
    waitOrTellStall("the session did not settle", [](std::int32_t ms) { return VirtualSessionSettle(ms); });
}

// ---- One input ------------------------------------------------------------------------------------

// The key code of a report's scan code. Both Options share one, both Controls another, and the two
// keys without a row report 0: a press is taken for a key of that code that is down and the handler
// does not hold, a release for one it holds; `moved`, the key the operation moved (or -1), first,
// and a press of it also when the operation autorepeats it (`repeat`): the handler holds it then.
int keyOfReport(const Delivery &d, const Keyboard &kb, const std::array<bool, kKeys> &holds, int moved,
                bool repeat) {
    int any = -1;
    int fits = -1;
    if (moved >= 0 && KeyEventProcessor::scanCodeFor(moved) == d.key &&
        (d.down ? kb.down[moved] && (repeat || !holds[moved]) : holds[moved])) {
        return moved;
    }
    for (int k : kKeySet) {
        if (KeyEventProcessor::scanCodeFor(k) == d.key) {
            any = any < 0 ? k : any;
            if (fits < 0 && (d.down ? kb.down[k] && !holds[k] : holds[k])) {
                fits = k;
            }
        }
    }
    if (KeyEventProcessor::scanCodeFor(kCapsLock) == d.key) {
        return kCapsLock;
    }
    return fits >= 0 ? fits : any;
}

// The key of a report during a race, if exactly one key among the race's moves has its scan code
// (they move the left Option and Control only): a press of it that the handler does not hold, a
// release of it that it holds, whichever way the race's moves left the keyboard. Else -1.
int racedKeyOfReport(const Delivery &d, const Op &op, const std::array<bool, kKeys> &holds) {
    if (op.kind != Op::FocusRace && !Model::racesRegistration(op.kind)) {
        return -1;
    }
    int raced = -1;
    for (int k : op.moves) {
        if (KeyEventProcessor::scanCodeFor(k) == d.key && k != raced) {
            if (raced >= 0) {
                return -1; // a focus race may move both keys without a row
            }
            raced = k;
        }
    }
    return raced >= 0 && holds[raced] != d.down ? raced : -1;
}

// Whether each receiver got exactly what `expected` says, in its order; a handler's key as its
// scan code. `why` tells the first difference.
bool sameAs(const std::vector<Delivery> &expected, const std::vector<Received> &real, std::string *why) {
    // Each receiver's deliveries in order, walked side by side: the race tries many candidates, so
    // this allocates nothing.
    for (int to = kMac; to < kSlots; ++to) {
        auto want = expected.begin();
        auto got = real.begin();
        for (;;) {
            want = std::find_if(want, expected.end(), [to](const Delivery &d) { return d.to == to; });
            got = std::find_if(got, real.end(), [to](const Received &r) { return r.delivery.to == to; });
            if (want == expected.end() || got == real.end()) {
                break;
            }
            Delivery wanted = *want;
            if (to != kMac) {
                wanted.key = KeyEventProcessor::scanCodeFor(wanted.key);
            }
            if (!(wanted == got->delivery)) {
                break;
            }
            ++want;
            ++got;
        }
        if (want != expected.end() || got != real.end()) {
            if (why != nullptr) {
                std::vector<Delivery> wanted;
                std::vector<Delivery> gotten;
                for (Delivery d : expected) {
                    if (d.to == to) {
                        d.key = to != kMac ? KeyEventProcessor::scanCodeFor(d.key) : d.key;
                        wanted.push_back(d);
                    }
                }
                for (const Received &r : real) {
                    if (r.delivery.to == to) {
                        gotten.push_back(r.delivery);
                    }
                }
                *why = (to == kMac ? "the Mac" : "handler " + std::to_string(to)) + " got [" +
                       describe(gotten) + "], the model says [" + describe(wanted) + "]";
            }
            return false;
        }
    }
    return true;
}

// The threads kept for the run: the two that begin each input's registrations and two spares, each
// with run loops of earlier inputs (so an input's first loops, and its registrations on a thread
// whose loop ended, run on such threads, as a viewer's registration threads may), the typist and
// the clock. Made once, on first use: a new thread costs more than most inputs' work, so only a
// registration on a fresh thread makes one.
constexpr int kKeptRegistrars = kWindows + 2;
struct Helpers {
    std::vector<std::unique_ptr<Registrar>> registrars;
    Helper typist;
    Helper clock;
    Helpers() {
        for (int r = 0; r < kKeptRegistrars; ++r) {
            registrars.push_back(std::make_unique<Registrar>());
        }
    }
};
Helpers &helpers() {
    static auto *kept = new Helpers; // never destroyed: libFuzzer may exit from any thread
    return *kept;
}

class Run {
public:
    Run() {
        // The input's own registrations on fresh threads (Register without reuse) come after these.
        for (auto &kept : helpers().registrars) {
            m_registrars.push_back(std::move(kept));
        }
        helpers().registrars.clear();
        for (int slot = 0; slot < kWindows; ++slot) {
            m_slots[slot] = m_registrars[slot].get();
            m_slots[slot]->registerOn(slot, slot);
        }
        settle();
        takeReceived(m_real);
    }

    // The model counts every user-input disable of a loop as within ten seconds of the one two
    // before it: an input stops before its clock could move that far.
    bool tooLong() const { return m_clockMs > 8000; }

    void operation(const Op &op) {
        if (g_verbose) {
            std::string moves;
            for (int k : op.moves) {
                moves += " " + std::to_string(k);
            }
            std::fprintf(stderr,
                         "fuzz_held_keys: operation %d key %d window %d slot %d split %d on %d moves%s\n",
                         op.kind, op.key, op.window, op.slot, op.split, op.on, moves.c_str());
        }
        m_checker.beginOp(op, m_model);
        perform(op);
        settle();
        takeReceived(m_real);
        const std::vector<Received> &real = m_real;
        if (g_verbose) {
            std::fprintf(stderr, "fuzz_held_keys:   got [%s]\n", describe(deliveries(real)).c_str());
        }
        for (const Received &r : real) {
            if (!r.onItsLoopThread) {
                fail("a handler was called on another thread than its loop's");
            }
            if (r.delivery.to == kNobody) {
                fail("a report reached an unknown handler");
            }
        }
        m_model.out.clear();
        const bool registrationRace = Model::racesRegistration(op.kind);
        if (registrationRace) {
            m_model.apply(op); // the keyboard, the loops and the windows as the race leaves them
            m_exact = false;   // its deliveries are judged by the properties alone
        } else if (op.kind == Op::FocusRace) {
            race(op, real);
        } else {
            m_model.apply(op);
            std::string why;
            if (m_exact && !sameAs(m_model.out, real, &why) && !takeAnother(op, real)) {
                if (!m_dropped) {
                    fail("operation " + std::to_string(op.kind) + " key " + std::to_string(op.key) +
                         " window " + std::to_string(op.window) + " slot " + std::to_string(op.slot) + ": " +
                         why + "; everybody got [" + describe(deliveries(real)) + "]");
                }
                m_exact = false;
                m_others.clear();
            }
            keepThoseThatFit(op, real);
        }
        // The properties judge what the receivers really got: the model's deliveries while they
        // match them, else the recording, its scan codes taken back to key codes.
        std::vector<Delivery> &got = m_got;
        got.clear();
        if (m_exact) {
            got = m_model.out;
        } else {
            // Each report is read with what its handler holds after the reports before it: a key
            // pressed and released within one operation is released as the key it pressed.
            auto holds = m_holds;
            for (const Received &r : real) {
                Delivery d = r.delivery;
                if (d.to != kMac) {
                    const bool oneKey = op.kind == Op::Key || op.kind == Op::Repeat || op.kind == Op::TimeOut;
                    const int raced = racedKeyOfReport(d, op, holds[d.to]);
                    d.key = raced >= 0 ? raced
                                       : keyOfReport(d, m_model.kb, holds[d.to], oneKey ? op.key : -1,
                                                     op.kind == Op::Repeat);
                    if (d.key < 0) {
                        fail("a handler got a scan code of no key that moved");
                    }
                    if (d.key != kCapsLock) {
                        holds[d.to][d.key] = d.down;
                    }
                }
                got.push_back(d);
            }
        }
        for (const Delivery &d : got) {
            g_compared[d.to == kMac ? 1 : 0] += m_exact ? 1 : 0;
            if (d.to != kMac && d.key != kCapsLock) {
                m_holds[d.to][d.key] = d.down;
            }
            m_checker.deliver(d);
        }
        m_checker.endOp();
        if (!m_checker.violation.empty()) {
            fail(m_checker.violation + " after " + describe(got) +
                 (registrationRace ? " (a registration race)"
                  : m_exact        ? ""
                                   : " (after a racing focus gain)"));
        }
        if (registrationRace) {
            readTheLoops(op, true);
        } else if (op.kind == Op::EndReg || op.kind == Op::EndLoop) {
            // A loop taking the window over may read the keyboard before the hand-over is published,
            // as one standing by, which looks at secure input only on its timer's next period.
            readTheLoops(op, false);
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
        for (int slot = 0; slot < kSlots; ++slot) {
            if (m_model.loops[slot].running) {
                m_slots[slot]->stop();
            }
        }
        // The kept threads go back for the next input, in their order; the input's fresh ones end.
        for (int r = 0; r < kKeptRegistrars; ++r) {
            helpers().registrars.push_back(std::move(m_registrars[r]));
        }
        m_registrars.clear();
        for (jlong id : kWindowIds) {
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById(g_env, nullptr, id);
        }
        takeReceived(m_real);
        if (!m_real.empty()) {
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
    // A registration of `window` for `slot`, on a thread whose loop ended if `reuse` and one waits.
    void startRegistration(int window, int slot, bool reuse) {
        Registrar *registrar = nullptr;
        if (reuse) {
            for (auto &r : m_registrars) {
                if (r->idle()) {
                    registrar = r.get();
                    break;
                }
            }
        }
        if (registrar == nullptr) {
            m_registrars.push_back(std::make_unique<Registrar>());
            registrar = m_registrars.back().get();
        }
        m_slots[slot] = registrar;
        registrar->registerOn(window, slot);
    }

    // A racing focus gain: every state that the outcome of some order gives, from every state the
    // receivers' deliveries so far fit. Two orders may deliver the same and leave the loops
    // holding different keys (a Command press judged before or after the focus call): the model
    // keeps both until a later operation tells them apart. The one asked for comes first.
    void race(const Op &op, const std::vector<Received> &real) {
        if (m_exact) {
            const int n = static_cast<int>(op.moves.size());
            std::vector<Model> fits;
            bool asked = false;
            auto tryFrom = [&](const Model &from) {
                const bool gaps = from.focusMovesBetweenLoops(op.window);
                for (int i = 0; i <= n; ++i) {
                    const int split = (op.split + i) % (n + 1);
                    for (const bool gap : {false, true}) {
                        if (gap && (!gaps || split == n)) {
                            continue;
                        }
                        Model &candidate = m_candidate;
                        candidate = from;
                        candidate.out.clear();
                        candidate.apply(op, split, gap);
                        if (sameAs(candidate.out, real, nullptr) && !known(fits, candidate)) {
                            asked = asked || (fits.empty() && i == 0 && !gap && &from == &m_model);
                            fits.push_back(candidate);
                        }
                    }
                }
            };
            tryFrom(m_model);
            for (const Model &other : m_others) {
                tryFrom(other);
            }
            if (fits.size() > kMostStates) {
                fits.resize(kMostStates);
                m_dropped = true;
            }
            if (!fits.empty()) {
                ++g_races[asked ? 0 : 1];
                m_model = std::move(fits.front());
                fits.erase(fits.begin());
                m_others = std::move(fits);
                return;
            }
            ++g_races[2];
            m_exact = false;
            m_others.clear();
            if (g_verbose) {
                std::fprintf(stderr, "fuzz_held_keys: a racing focus gain matched no order: got %s\n",
                             describe(deliveries(real)).c_str());
            }
        }
        m_model.apply(op); // what does not depend on the order stays right
    }

    static bool known(const std::vector<Model> &models, const Model &m) {
        for (const Model &other : models) {
            if (other.sameState(m)) {
                return true;
            }
        }
        return false;
    }

    static std::vector<Delivery> deliveries(const std::vector<Received> &real) {
        std::vector<Delivery> ds;
        for (const Received &r : real) {
            ds.push_back(r.delivery);
        }
        return ds;
    }

    // The model's state did not give what the receivers got: another state that the deliveries
    // so far fit as well takes its place if the operation gives what they got from it.
    bool takeAnother(const Op &op, const std::vector<Received> &real) {
        for (auto other = m_others.begin(); other != m_others.end(); ++other) {
            Model &candidate = m_candidate;
            candidate = *other;
            candidate.out.clear();
            candidate.apply(op);
            if (sameAs(candidate.out, real, nullptr)) {
                m_model = candidate;
                m_others.erase(other);
                return true;
            }
        }
        return false;
    }

    // The other states go on with the operation; those that would not have given what the
    // receivers got are dropped, and so are those that became the model's own.
    void keepThoseThatFit(const Op &op, const std::vector<Received> &real) {
        std::vector<Model> kept;
        for (Model &other : m_others) {
            other.out.clear();
            other.apply(op);
            if (sameAs(other.out, real, nullptr) && !other.sameState(m_model) && !known(kept, other)) {
                kept.push_back(std::move(other));
            }
        }
        m_others = std::move(kept);
    }

    void perform(const Op &op) {
        // One function per operation; adding one to Op::Kind, this switch tells (-Wswitch).
        switch (op.kind) {
        case Op::Key:
            return performKey(op);
        case Op::Repeat:
            return performRepeat(op);
        case Op::Caps:
            return performCaps(op);
        case Op::Focus:
            return performFocus(op);
        case Op::FocusOff:
            return performFocusOff(op);
        case Op::Pass:
            return performPass(op);
        case Op::TimeOut:
            return performTimeOut(op);
        case Op::UserDisable:
            return performUserDisable(op);
        case Op::Secure:
            return performSecure(op);
        case Op::Unregister:
            return performUnregister(op);
        case Op::Register:
            return performRegister(op);
        case Op::EndReg:
            return performEndReg(op);
        case Op::EndLoop:
            return performEndLoop(op);
        case Op::FocusRace:
            return performFocusRace(op);
        case Op::RegisterRace:
            // On a thread whose loop ended, if one waits: a fresh thread costs more than the race,
            // and Register makes registrations on fresh threads.
            return performRace(op, [&] { startRegistration(op.window, op.slot, true); });
        case Op::EndRace:
            return performRace(op, [&] { op.on ? performEndLoop(op) : performEndReg(op); });
        }
    }

    // ---- The operations, in the order of Op::Kind ----

    static jlong idOf(const Op &op) { return kWindowIds[op.window]; }

    void performKey(const Op &op) { move(m_kb, op.key); }

    void performRepeat(const Op &op) { post(op.key, kCGEventKeyDown, m_kb.flags(), true); }

    void performCaps(const Op &) {
        m_kb.capsLock = !m_kb.capsLock;
        post(kCapsLock, kCGEventFlagsChanged, m_kb.flags(), false);
    }

    void performFocus(const Op &op) {
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(g_env, nullptr, idOf(op),
                                                                            JNI_TRUE);
    }

    void performFocusOff(const Op &op) {
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(g_env, nullptr, idOf(op),
                                                                            JNI_FALSE);
    }

    void performPass(const Op &op) {
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setPassthroughEnabled(g_env, nullptr, idOf(op), op.on);
    }

    void performTimeOut(const Op &op) {
        bool posted = false;
        {
            std::lock_guard<std::mutex> guard(g_mutex);
            g_blockNext = true;
            g_stalled = false;
            g_released = false;
        }
        // Once the report stalls, the clock passes the time-out of the post that waits for it.
        Helper &clock = helpers().clock;
        clock.start([&] {
            {
                std::unique_lock<std::mutex> lock(g_mutex);
                g_unblocked.wait(lock, [&] { return g_stalled || posted; });
                if (!g_stalled) {
                    return;
                }
            }
            VirtualSessionAdvanceClock(kTapTimeoutMs);
        });
        move(m_kb, op.key); // its report stalls; the post goes on once the tap is switched off
        for (int k : op.moves) {
            move(m_kb, k);
        }
        {
            std::lock_guard<std::mutex> guard(g_mutex);
            posted = true;
            if (g_blockNext) {
                g_blockNext = false;
                g_unblocked.notify_all();
                clock.join();
                fail("the key meant to stall the tap was not reported");
            }
            g_released = true;
        }
        g_unblocked.notify_all();
        clock.join();
        m_clockMs += kTapTimeoutMs;
    }

    void performUserDisable(const Op &op) {
        ProcessorPin pin;
        KeyEventProcessor *kep =
            WindowRegistry::getInstanceForWindow(kWindowIds[m_model.windowOf(op.slot)], &pin);
        VirtualSessionDisableTapByUserInput(kep->m_eventTap.load());
    }

    void performSecure(const Op &op) {
        const std::int32_t before = VirtualSessionSecureInputChecks();
        VirtualSessionSetSecureInput(op.on);
        if (m_model.actingLoop() != kNobody) {
            // The acting loop looks every 100 ms: two looks, so one began after the switch.
            VirtualSessionAdvanceClock(2 * kSecureCheckMs);
            m_clockMs += 2 * kSecureCheckMs;
            if (VirtualSessionSecureInputChecks() < before + 2) {
                fail("the acting loop did not look at secure input twice in two of its periods");
            }
        }
    }

    void performUnregister(const Op &op) {
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById(g_env, nullptr, idOf(op));
    }

    void performRegister(const Op &op) { startRegistration(op.window, op.slot, op.on); }

    void performEndReg(const Op &op) { m_slots[op.slot]->stop(); }

    void performEndLoop(const Op &op) {
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_endEventLoop(g_env, nullptr, idOf(op));
        for (int slot = 0; slot < kSlots; ++slot) {
            if (m_model.loops[slot].running && m_model.windowOf(slot) == op.window) {
                m_slots[slot]->waitUntilDone();
            }
        }
        if (Java_com_quorvel_kvm_nativekeyboard_NativeKVM_isEventLoopRunning(g_env, nullptr, idOf(op))) {
            fail("a loop of the window runs after endEventLoop");
        }
    }

    // The first `split` moves are posted before the call begins, the rest while it runs.
    void performFocusRace(const Op &op) {
        performRace(op, [&] {
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(g_env, nullptr, idOf(op),
                                                                                JNI_TRUE);
        });
    }

    // A focus call, or a registration that starts or ends (`change`), while the typist moves keys,
    // the first `split` before it.
    template <typename Change> void performRace(const Op &op, Change change) {
        std::atomic<int> posted{0};
        helpers().typist.start([&] {
            for (int k : op.moves) {
                move(m_kb, k);
                ++posted;
            }
        });
        while (posted.load() < op.split) {
            std::this_thread::yield();
        }
        change();
        helpers().typist.join();
    }

    // After a registration race: each running loop's table of the window, the secure input it saw
    // and the keys the window's ended loops published, as the library has them (read on each
    // loop's thread); the model goes on from there exactly, its other states dropped. Without
    // `tables`, the secure input each saw alone.
    void readTheLoops(const Op &op, bool tables) {
        const int window = op.kind == Op::EndReg ? m_model.windowOf(op.slot) : op.window; // it ended
        for (int slot = 0; slot < kSlots; ++slot) {
            // The loops of other windows saw none of it.
            if (!m_model.loops[slot].running || m_model.windowOf(slot) != window) {
                continue;
            }
            Model::Loop &loop = m_model.loops[slot];
            Model::Processor &proc = m_model.procs[static_cast<std::size_t>(loop.proc)];
            static_assert(static_cast<int>(Side::Released) == static_cast<int>(KeySide::Released) &&
                              static_cast<int>(Side::Local) == static_cast<int>(KeySide::Local) &&
                              static_cast<int>(Side::Remote) == static_cast<int>(KeySide::Remote),
                          "the model's sides as the library's");
            m_slots[slot]->onLoop([&](EventLoop &real) {
                loop.secureSeen = real.secureInput;
                if (!tables) {
                    return;
                }
                for (int k : kTracked) {
                    loop.sides[k] = static_cast<Side>(real.sides.get(static_cast<unsigned>(k)));
                    const std::uint64_t word = real.processor->m_releasedByEnding[k / 64].load();
                    proc.releasedByEnding[k] = (word >> (k % 64) & 1) != 0;
                }
                if (real.tapLeftOff() != loop.leftOff) {
                    fail("a loop's tap is left off where the model says otherwise after a registration race");
                }
            });
        }
        if (tables) {
            m_others.clear();
            m_exact = true;
            m_dropped = false;
        }
    }

    std::int32_t m_clockMs = 0; // how far this input moved the simulated clock
    std::vector<std::unique_ptr<Registrar>> m_registrars;
    Registrar *m_slots[kSlots] = {};
    Keyboard m_kb;
    Model m_model;
    // Other states that every delivery so far fits as well as the model's, after a racing focus
    // gain whose orders deliver alike.
    std::vector<Model> m_others;
    bool m_dropped = false; // states beyond kMostStates were dropped in this input
    Checker m_checker;
    bool m_exact = true; // the model still knows each loop's keys
    // Kept for the run of the input so that an operation allocates nothing once they have grown:
    // what the receivers got, what the properties judge, and the state a race's order is tried on.
    std::vector<Received> m_real;
    std::vector<Delivery> m_got;
    Model m_candidate;
    std::array<std::array<bool, kKeys>, kSlots> m_holds{}; // what each handler holds, as reported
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
    VirtualSessionUseSimulatedClock(true);
    if (g_verbose) {
        std::atexit([] {
            std::fprintf(stderr,
                         "fuzz_held_keys: %ld reports and %ld Mac events as the model said; racing focus "
                         "gains: %ld as asked, %ld in another order, %ld in none\n",
                         g_compared[0], g_compared[1], g_races[0], g_races[1], g_races[2]);
        });
    }
    VMCTrace::m_nTrace = 0; // a configuration file left in /tmp would make every event write trace lines
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    Run run;
    for (int ops = 0; !in.done() && ops < kMaxOps && !run.tooLong(); ++ops) {
        run.operation(decode([&] { return in.byte(); }, run.model()));
    }
    run.finish();
    return 0;
}
