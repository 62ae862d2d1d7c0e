// The keyboard-capture object of one viewer window, and the global that names the one with focus.
//
// Lifecycle: the registry (getInstanceForWindow) creates a processor the first time any entry
// point names its window; registerWindowById binds the Java handler and runs the window's event
// loop; detachListener takes it out of the registry. It is freed by whoever drops the last pin of a
// processor that is no longer listed (see ProcessorPin), after it has been taken out of `g_kep` and
// no reader on another thread can still hold it (ProcessorRetirement.h).
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "keyboard/Platform.h"
#include "sync/Monitor.h"

class ProcessorPin;
struct JavaBinding;

class KeyEventProcessor {
public:
    explicit KeyEventProcessor(long long windowId);
    ~KeyEventProcessor();

    KeyEventProcessor(const KeyEventProcessor &) = delete;
    KeyEventProcessor &operator=(const KeyEventProcessor &) = delete;

    // ---- Focus, Java handler, keys, cursor ----
    void setFocus(int focus);
    // The Caps Lock state recorded on the processor that has focus, whichever this one is.
    bool getCapLocksKey();
    // 0 when both "keyPressed" and "keyReleased" "(II)V" are bound, 1 otherwise.
    int setCallbackObject(jobject callbackObject, JNIEnv *env);
    void setCursorLocation(int x, int y);
    void notifyKeyPressed(int keyCode, int lockKeyState);
    void notifyKeyReleased(int keyCode, int lockKeyState);
    // The same report through the given env and handler (nothing is called without both): the
    // filter's, which has its loop's at hand. The trace line shows `tracedKeyCode`, the key code as
    // the event delivered it, and the scan code of `keyCode`.
    void notifyKey(bool pressed, int keyCode, int lockKeyState, JNIEnv *env, const JavaBinding *binding,
                   int tracedKeyCode);

    // ---- Registry and keyboard lock ----
    // Null for window 0. With `pin`, the processor is also pinned (kept alive) for the pin's life.
    static KeyEventProcessor *getInstanceForWindow(long long windowId, ProcessorPin *pin = nullptr);
    static KeyEventProcessor *newInstance(long long windowId);
    void detachListener();
    void KeyboardPassThru(bool passThru);
    bool grabKeyboardLock();
    void releaseKeyboardLock();

    // ---- Event tap and native event loop ----
    // 1 once the loop has run and returned, 0 when the window number or the handler is missing.
    int startProcessingEvents();

    // The scan code reported for a key code; 0 for a key without one, also beyond the table.
    static std::uint16_t scanCodeFor(int keyCode);
    // Processors alive now, for leak checks.
    static long liveCount();

    // In order of creation; guarded by KeyboardLockMonitor. Lives until the process ends.
    static std::vector<KeyEventProcessor *> &m_instanceList;
    static Monitor KeyboardLockMonitor;

    // Fields shared with the filter, which reads and writes them directly. Everything a Java thread
    // and a loop thread may touch at once is atomic; the filter's accesses are relaxed or acquire
    // loads and stores, never a lock.
    const long long m_windowId;
    std::atomic<jobject> m_callbackObject;
    std::atomic<jmethodID> m_keyPressedMethod;
    std::atomic<jmethodID> m_keyReleasedMethod;
    std::atomic<JNIEnv *> m_env;
    bool m_keyboardLocked; // guarded by KeyboardLockMonitor
    std::atomic<bool> m_hasFocus;
    std::atomic<bool> m_capsLockOn;
    std::atomic<bool> m_passThru;
    std::atomic<CFMachPortRef> m_eventTap;
    // Either key of the pair is down. Written only through setModifierKeys().
    std::atomic<bool> m_controlDown;
    std::atomic<bool> m_optionDown;
    std::atomic<bool> m_commandDown;
    std::atomic<bool> m_shiftDown;

    // Each of the eight modifier keys (key codes 54 to 56 and 58 to 62) has its own down state:
    // bit (key code - 54). The four pair flags above are kept in step with it.
    std::atomic<std::uint32_t> m_modifierKeys;
    void setModifierKeys(std::uint32_t keys);

    // The handler last bound successfully, or null; replaced under KeyboardLockMonitor.
    std::atomic<JavaBinding *> m_binding;

private:
    friend class ProcessorPin;
    friend class EventLoop;
    friend struct ProcessorRegistryAccess;

    // Guarded by KeyboardLockMonitor: whether m_instanceList holds this processor, how many pins
    // keep it alive, and how many event loops run for it.
    bool m_listed;
    int m_pins;
    int m_loops;

    void unlistLocked();
    void unpin();
    void notifyKeyOnThisThread(bool pressed, int keyCode, int lockKeyState);
};

// The processor that has focus, or null.
extern std::atomic<KeyEventProcessor *> g_kep;

// Keeps a processor alive while an entry point or a registration uses it. When the last pin of a
// processor that has left the registry goes, the processor is retired and freed.
class ProcessorPin {
public:
    ProcessorPin() = default;
    ~ProcessorPin() { reset(); }
    ProcessorPin(const ProcessorPin &) = delete;
    ProcessorPin &operator=(const ProcessorPin &) = delete;

    KeyEventProcessor *get() const { return m_processor; }
    void reset();

private:
    friend class KeyEventProcessor;
    KeyEventProcessor *m_processor = nullptr;
};
