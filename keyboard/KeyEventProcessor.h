// The keyboard-capture object of one viewer window: its state (focus, pass-through, Caps Lock,
// modifiers, handler, current tap) and its reports to Java, and the global that names the one with
// focus.
//
// Where its named operations live:
//   state, handler binding, reports, cursor, scan codes   KeyEventProcessor.cpp
//   registry, focus, keyboard lock, handler replacement   Windows.cpp (the owner of the monitor;
//                                                         thin forwarders there)
//   the registration's event loop                         Registration.cpp (startProcessingEvents)
// What keeps it alive, who frees it and who waits for whom: Lifetimes.h.
//
// Threads: Java threads call the entry points, which use the processor through a pin. Its event
// loops run on the threads blocked in registerWindowById; the filter runs there (and, in tests,
// fuzz targets and benchmarks, on threads that call it directly). Fields that a Java thread and a
// loop thread may touch at once are atomic, and the filter only loads and stores them, relaxed or
// acquire, never under a lock.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "keyboard/Lifetimes.h"
#include "platform/Platform.h"
#include "sync/Monitor.h"

class ProcessorPin;
struct JavaBinding;

class KeyEventProcessor {
public:
    explicit KeyEventProcessor(long long windowId);
    ~KeyEventProcessor();

    KeyEventProcessor(const KeyEventProcessor &) = delete;
    KeyEventProcessor &operator=(const KeyEventProcessor &) = delete;

    // ---- State, handler, reports, cursor (KeyEventProcessor.cpp) ----
    // The Caps Lock state recorded on the processor that has focus, whichever this one is.
    bool getCapLocksKey();
    void setCursorLocation(int x, int y);
    // Stores what setCallbackObject was given and looks up "keyPressed" and "keyReleased" "(II)V":
    // a new binding of the handler, or null (traced) when either is missing.
    JavaBinding *bindHandler(jobject callbackObject, JNIEnv *env);
    // A key to the handler through `env` and `binding` (nothing is called without both), with the
    // trace line showing `tracedKeyCode` (the key code as the event delivered it) beside the scan
    // code of `keyCode`. Event loops report through their own env and handler.
    void notifyKey(bool pressed, int keyCode, int lockKeyState, JNIEnv *env, const JavaBinding *binding,
                   int tracedKeyCode);
    // The same, through the calling thread's env and m_binding, which the caller keeps alive.
    void notifyKeyPressed(int keyCode, int lockKeyState);
    void notifyKeyReleased(int keyCode, int lockKeyState);

    // ---- Registry, focus, keyboard lock, handler (forwarders, Windows.cpp) ----
    // Null for window 0. With `pin`, the processor is also pinned (kept alive) for the pin's life.
    static KeyEventProcessor *getInstanceForWindow(long long windowId, ProcessorPin *pin = nullptr);
    void detachListener();
    void setFocus(int focus);
    void KeyboardPassThru(bool passThru);
    bool grabKeyboardLock();
    void releaseKeyboardLock();
    // 0 when both "keyPressed" and "keyReleased" "(II)V" are bound, 1 otherwise.
    int setCallbackObject(jobject callbackObject, JNIEnv *env);

    // ---- Event tap and native event loop (Registration.cpp) ----
    // 1 once the loop has run and returned, 0 when the window number or the handler is missing.
    int startProcessingEvents();

    // The scan code reported for a key code; 0 for a key without one, also beyond the table.
    static std::uint16_t scanCodeFor(int keyCode);
    // Processors alive now, for leak checks.
    static long liveCount();

    // The registry's list and its monitor, owned by Windows (Windows.h): in order of creation, and
    // guarded by the monitor, which also guards the keepers, the keyboard lock, m_binding's
    // replacement, the list of running loops and the appending of requests.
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
    // monitor); read by the filter and EventLoop::acting.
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
    // begins and ends (Windows::loopBegan, loopEnding) on the loop's thread; read by the filter and
    // EventLoop to tell whether a loop is current. Never names a tap whose loop has ended.
    std::atomic<CFMachPortRef> m_eventTap;
    // Which modifier keys are down: bit (key code - 54) for each of the eight modifier keys (key codes
    // 54 to 56 and 58 to 62), and whether either key of each pair is. Written only through
    // setModifierKeys: by the filter and the loops (from the current loop's sides) and by
    // setFocus(1), which clears them. Read by the filter off a loop (which keeps no sides: its
    // modifiers and Command state come from here) and by tests.
    std::atomic<bool> m_controlDown;
    std::atomic<bool> m_optionDown;
    std::atomic<bool> m_commandDown;
    std::atomic<bool> m_shiftDown;
    std::atomic<std::uint32_t> m_modifierKeys;
    void setModifierKeys(std::uint32_t keys);

    // The handler last bound successfully, or null; holds one reference of it. Replaced under
    // KeyboardLockMonitor by setCallbackObject (the old one is retired); read by each loop as it
    // begins (it takes a reference of its own) and by callers off a loop that hold the processor.
    std::atomic<JavaBinding *> m_binding;

private:
    friend class Windows;

    // Guarded by KeyboardLockMonitor: the registry entry, the pins and the running loops.
    Keepers m_keepers;
};

// The processor that has focus, or null. Written by setFocus under the monitor, by the constructor
// (the first processor while none has focus) and by the last one out (which clears it). Read without
// a lock: by the filter, and through a HazardReader off the processor's own loop.
extern std::atomic<KeyEventProcessor *> g_kep;

// Keeps a processor alive while an entry point or a registration uses it. When the last pin of a
// processor that has left the registry goes, the processor is retired and freed (Keepers).
class ProcessorPin {
public:
    ProcessorPin() = default;
    ~ProcessorPin() { reset(); }
    ProcessorPin(const ProcessorPin &) = delete;
    ProcessorPin &operator=(const ProcessorPin &) = delete;

    KeyEventProcessor *get() const { return m_processor; }
    // Drops the pin, if any, and frees what earlier retirements deferred.
    void reset();

private:
    friend class Windows;
    KeyEventProcessor *m_processor = nullptr;
};
