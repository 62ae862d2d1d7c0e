// The keyboard-capture state of one viewer window (focus, pass-through, Caps Lock, modifiers,
// handler, current tap) and its reports to Java, and the global that names the one with focus. The
// registry (WindowRegistry.h) makes, finds, switches and frees processors; what keeps one alive, who
// frees it and who waits for whom: Lifetimes.h.
//
// Threads: Java threads reach a processor through the registry, which pins it. Its event loops run
// on the threads blocked in registerWindowById, and the filter runs there, on a loop thread only.
// Fields that a Java thread and a loop thread may touch at once are atomic, and the filter only
// loads and stores them, relaxed or acquire, never under a lock.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "keyboard/HeldKeys.h"
#include "keyboard/Lifetimes.h"
#include "platform/Platform.h"
#include "sync/Monitor.h"

class EventLoop;
class ProcessorPin;
struct JavaBinding;

class KeyEventProcessor {
public:
    explicit KeyEventProcessor(long long windowId);
    ~KeyEventProcessor();

    KeyEventProcessor(const KeyEventProcessor &) = delete;
    KeyEventProcessor &operator=(const KeyEventProcessor &) = delete;

    void setCursorLocation(int x, int y);
    // Stores what setCallbackObject was given and looks up "keyPressed" and "keyReleased" "(II)V":
    // a new binding of the handler, or null (traced) when either is missing.
    JavaBinding *bindHandler(jobject callbackObject, JNIEnv *env);
    // A key to the handler through `env` and `binding` (nothing is called without both), with the
    // trace line showing `tracedKeyCode` (the key code as the event delivered it) beside the scan
    // code of `keyCode`. Event loops report through their own env and handler.
    void notifyKey(bool pressed, int keyCode, int lockKeyState, JNIEnv *env, const JavaBinding *binding,
                   int tracedKeyCode);
    // The capture's state (CaptureState.h) to a handler that has captureStateChanged, with a trace
    // line; nothing for one without.
    void notifyState(int state, JNIEnv *env, const JavaBinding *binding) const;
    // The same, through the calling thread's env and m_binding, which the caller keeps alive.
    void notifyKeyPressed(int keyCode, int lockKeyState);
    void notifyKeyReleased(int keyCode, int lockKeyState);

    // The scan code reported for a key code; 0 for a key without one, also beyond the table.
    static std::uint16_t scanCodeFor(int keyCode);
    // Processors alive now, for leak checks.
    static long liveCount();

    // The registry's list and its monitor, owned by WindowRegistry and named here as the viewer's
    // code has always named them: in order of creation, and guarded by the monitor, which also
    // guards the keepers, the keyboard lock, m_binding's replacement, the running loops and the
    // appending of requests.
    static std::vector<KeyEventProcessor *> &m_instanceList;
    static Monitor &KeyboardLockMonitor;

    // ---- Fields: who writes them, who reads them ----
    // The window; set at creation. Read by the registry's look-ups.
    const long long m_windowId;
    // What the last setCallbackObject was given, stored even when the binding is refused: the
    // caller's local reference, its env and the two method ids looked up. Written by the Java thread
    // that binds. Nothing calls Java through them (calls go through a JavaBinding and the loop's or
    // the calling thread's env): startProcessingEvents tests m_callbackObject for null, on the same
    // thread, and the tests read all four.
    std::atomic<jobject> m_callbackObject;
    std::atomic<jmethodID> m_keyPressedMethod;
    std::atomic<jmethodID> m_keyReleasedMethod;
    std::atomic<JNIEnv *> m_env;
    // Pass-through's keyboard lock; guarded by KeyboardLockMonitor. Written by KeyboardPassThru
    // (grabKeyboardLock, releaseKeyboardLock) on Java threads; nothing in the library reads it.
    bool m_keyboardLocked;
    // Whether the viewer gave this window focus. Written by setFocus (Java threads, under the
    // monitor); read by EventLoop::acting.
    std::atomic<bool> m_hasFocus;
    // The Caps Lock state last seen. Written by the filter (each event's flags), by setFocus(1) and by
    // a loop's recovery from a gap (both from the keyboard); read by getCapLocksKey on any thread and
    // by the loops' batches of releases.
    std::atomic<bool> m_capsLockOn;
    // Whether Command shortcuts go to the remote computer. Written by KeyboardPassThru (Java
    // threads); read by the filter.
    std::atomic<bool> m_passThru;
    // The tap of the processor's current loop: the newest running loop's, or null; when it ends, the
    // newest of the loops still running takes over. Written by the owner under the monitor as a loop
    // begins and ends (WindowRegistry::loopBegan, loopEnding) on the loop's thread; read by
    // EventLoop::acting to tell whether a loop is current. Never names a tap whose loop has ended.
    std::atomic<CFMachPortRef> m_eventTap;
    // Which modifier keys are down: bit (key code - 54) for each of the eight modifier keys (key codes
    // 54 to 56 and 58 to 62), and whether either key of each pair is. Written only through
    // setModifierKeys: by the filter and the loops (from the current loop's sides) and by
    // setFocus(1), which clears them. Read by the filter for a key code beyond the loop's table
    // (whether Command is held) and by tests.
    std::atomic<bool> m_controlDown;
    std::atomic<bool> m_optionDown;
    std::atomic<bool> m_commandDown;
    std::atomic<bool> m_shiftDown;
    std::atomic<std::uint32_t> m_modifierKeys;
    void setModifierKeys(std::uint32_t keys);

    // The keys whose presses a loop of this window reported and whose key-ups it will not see, as
    // that loop began to end (its end releases those the remote still holds), bit (key code % 64) of
    // word (key code / 64). Written by the ending loop; taken by the loop that takes the window
    // over, as it reads the keyboard (and dropped by a focus gain's reading); taken key by key by the
    // filter for an autorepeat or key-up whose press neither its loop nor an older one reported: it
    // goes nowhere, as the remote got the press and the release.
    std::atomic<std::uint64_t> m_releasedByEnding[4] = {};
    // Whether that key's autorepeat or key-up goes nowhere; the first to ask when it does takes the
    // key out.
    bool takeReleasedByEnding(unsigned keyCode) {
        const std::uint64_t bit = std::uint64_t{1} << (keyCode % 64);
        std::atomic<std::uint64_t> &word = m_releasedByEnding[keyCode / 64];
        return (word.load(std::memory_order_relaxed) & bit) != 0 &&
               (word.fetch_and(~bit, std::memory_order_relaxed) & bit) != 0;
    }
    void publishReleasedByEnding(const KeyboardSnapshot &keys) {
        for (int word = 0; word < 4; ++word) {
            m_releasedByEnding[word].fetch_or(keys.down[word], std::memory_order_relaxed);
        }
    }
    // Every key published, taken out at once.
    KeyboardSnapshot takeAllReleasedByEnding() {
        KeyboardSnapshot keys{};
        for (int word = 0; word < 4; ++word) {
            keys.down[word] = m_releasedByEnding[word].exchange(0, std::memory_order_relaxed);
        }
        return keys;
    }

    // The uptime (mach_absolute_time, the clock of event timestamps) from which the current loop's
    // tap was on: a loop standing by leaves a fresh press stamped since to the current loop, and
    // judges one stamped before (on its way before that tap was on); the largest value while the
    // current loop ends, when the older loops judge everything. Written by the registry under the
    // monitor and by an ending current loop; read by loops standing by.
    std::atomic<std::uint64_t> m_currentJudgesFrom{0};

    // How many loops of this window run. Written by the registry under the monitor as a loop begins
    // and ends; read by the filter, which marks what it decides only while an older loop waits.
    std::atomic<int> m_runningLoops{0};

    // The handler last bound successfully, or null; holds one reference of it. Replaced under
    // KeyboardLockMonitor by setCallbackObject (the old one's reference dropped: each loop took one
    // of its own as it began, under the monitor); read by notifyKeyPressed and notifyKeyReleased.
    std::atomic<JavaBinding *> m_binding;

private:
    friend class WindowRegistry;

    // Guarded by KeyboardLockMonitor: the registry entry, the pins and the running loops; the
    // running loops of this window, newest first (the first is the current one).
    Keepers m_keepers;
    EventLoop *m_loops = nullptr;
};

// The processor that has focus, or null. Written under the monitor: by setFocus, by the constructor
// (the first processor while none has focus) and by the last keeper out (which clears it before the
// processor is freed). Read without a lock by the loops, which compare it with their own processor
// before they touch it, and under the monitor by getCapLocksKey.
extern std::atomic<KeyEventProcessor *> g_kep;

// Keeps a processor alive while an entry point or a registration uses it. When the last pin of a
// processor that has left the registry goes, the processor is freed (Keepers).
class ProcessorPin {
public:
    ProcessorPin() = default;
    ~ProcessorPin() { reset(); }
    ProcessorPin(const ProcessorPin &) = delete;
    ProcessorPin &operator=(const ProcessorPin &) = delete;

    KeyEventProcessor *get() const { return m_processor; }
    // Drops the pin, if any.
    void reset();

private:
    friend class WindowRegistry;
    KeyEventProcessor *m_processor = nullptr;
};
