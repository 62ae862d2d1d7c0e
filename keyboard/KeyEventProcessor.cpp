#include "keyboard/KeyEventProcessor.h"

#include "keyboard/EventLoop.h"
#include "keyboard/JavaCallback.h"
#include "keyboard/ProcessorRetirement.h"
#include "tracing/TraceCall.h"

std::atomic<KeyEventProcessor *> g_kep{nullptr};

namespace {

std::atomic<long> g_liveProcessors{0};

// macOS virtual key code -> the PC scan code the remote computer receives; 0 means no code. Every
// key is one byte, never an E0-prefixed pair. Letters, digits, punctuation, the main editing keys,
// the modifiers, F1 to F12 and the keypad digits carry their set 1 make codes; the other keys
// carry this table's own values.
const std::uint16_t g_aDarwinToSet1[155] = {
    /*   0 A                  */ 0x1E,
    /*   1 S                  */ 0x1F,
    /*   2 D                  */ 0x20,
    /*   3 F                  */ 0x21,
    /*   4 H                  */ 0x23,
    /*   5 G                  */ 0x22,
    /*   6 Z                  */ 0x2C,
    /*   7 X                  */ 0x2D,
    /*   8 C                  */ 0x2E,
    /*   9 V                  */ 0x2F,
    /*  10 ISO Section        */ 0x56,
    /*  11 B                  */ 0x30,
    /*  12 Q                  */ 0x10,
    /*  13 W                  */ 0x11,
    /*  14 E                  */ 0x12,
    /*  15 R                  */ 0x13,
    /*  16 Y                  */ 0x15,
    /*  17 T                  */ 0x14,
    /*  18 1                  */ 0x02,
    /*  19 2                  */ 0x03,
    /*  20 3                  */ 0x04,
    /*  21 4                  */ 0x05,
    /*  22 6                  */ 0x07,
    /*  23 5                  */ 0x06,
    /*  24 Equal              */ 0x0D,
    /*  25 9                  */ 0x0A,
    /*  26 7                  */ 0x08,
    /*  27 Minus              */ 0x0C,
    /*  28 8                  */ 0x09,
    /*  29 0                  */ 0x0B,
    /*  30 Right Bracket      */ 0x1B,
    /*  31 O                  */ 0x18,
    /*  32 U                  */ 0x16,
    /*  33 Left Bracket       */ 0x1A,
    /*  34 I                  */ 0x17,
    /*  35 P                  */ 0x19,
    /*  36 Return             */ 0x1C,
    /*  37 L                  */ 0x26,
    /*  38 J                  */ 0x24,
    /*  39 Quote              */ 0x28,
    /*  40 K                  */ 0x25,
    /*  41 Semicolon          */ 0x27,
    /*  42 Backslash          */ 0x2B,
    /*  43 Comma              */ 0x33,
    /*  44 Slash              */ 0x35,
    /*  45 N                  */ 0x31,
    /*  46 M                  */ 0x32,
    /*  47 Period             */ 0x34,
    /*  48 Tab                */ 0x0F,
    /*  49 Space              */ 0x39,
    /*  50 Grave              */ 0x29,
    /*  51 Delete (backspace) */ 0x0E,
    /*  52                    */ 0x9C,
    /*  53 Escape             */ 0x01,
    /*  54 Right Command      */ 0x6C,
    /*  55 Command            */ 0x6B,
    /*  56 Shift              */ 0x2A,
    /*  57 Caps Lock          */ 0x3A,
    /*  58 Option             */ 0x38,
    /*  59 Control            */ 0x1D,
    /*  60 Right Shift        */ 0x36,
    /*  61 Right Option       */ 0x38,
    /*  62 Right Control      */ 0x1D,
    /*  63 Function           */ 0x00,
    /*  64 F17                */ 0x80,
    /*  65 Keypad Decimal     */ 0x53,
    /*  66                    */ 0x00,
    /*  67 Keypad Multiply    */ 0x37,
    /*  68                    */ 0x00,
    /*  69 Keypad Plus        */ 0x4E,
    /*  70                    */ 0x00,
    /*  71 Keypad Clear       */ 0x45,
    /*  72 Volume Up          */ 0x00,
    /*  73 Volume Down        */ 0x00,
    /*  74 Mute               */ 0x00,
    /*  75 Keypad Divide      */ 0x35,
    /*  76 Keypad Enter       */ 0x1C,
    /*  77                    */ 0x00,
    /*  78 Keypad Minus       */ 0x4A,
    /*  79 F18                */ 0x81,
    /*  80 F19                */ 0x82,
    /*  81 Keypad Equals      */ 0x0D,
    /*  82 Keypad 0           */ 0x52,
    /*  83 Keypad 1           */ 0x4F,
    /*  84 Keypad 2           */ 0x50,
    /*  85 Keypad 3           */ 0x51,
    /*  86 Keypad 4           */ 0x4B,
    /*  87 Keypad 5           */ 0x4C,
    /*  88 Keypad 6           */ 0x4D,
    /*  89 Keypad 7           */ 0x47,
    /*  90 F20                */ 0x00,
    /*  91 Keypad 8           */ 0x48,
    /*  92 Keypad 9           */ 0x49,
    /*  93 JIS Yen            */ 0x7D,
    /*  94 JIS Underscore     */ 0x73,
    /*  95 JIS Keypad Comma   */ 0x00,
    /*  96 F5                 */ 0x3F,
    /*  97 F6                 */ 0x40,
    /*  98 F7                 */ 0x41,
    /*  99 F3                 */ 0x3D,
    /* 100 F8                 */ 0x42,
    /* 101 F9                 */ 0x43,
    /* 102 JIS Eisu           */ 0x29,
    /* 103 F11                */ 0x57,
    /* 104 JIS Kana           */ 0x29,
    /* 105 F13                */ 0x7C,
    /* 106 F16                */ 0x7F,
    /* 107 F14                */ 0x46,
    /* 108                    */ 0x00,
    /* 109 F10                */ 0x44,
    /* 110 Contextual Menu    */ 0x5D,
    /* 111 F12                */ 0x58,
    /* 112                    */ 0x00,
    /* 113 F15                */ 0x7E,
    /* 114 Help               */ 0x52,
    /* 115 Home               */ 0x59,
    /* 116 Page Up            */ 0x5B,
    /* 117 Forward Delete     */ 0x63,
    /* 118 F4                 */ 0x3E,
    /* 119 End                */ 0x5F,
    /* 120 F2                 */ 0x3C,
    /* 121 Page Down          */ 0x61,
    /* 122 F1                 */ 0x3B,
    /* 123 Left Arrow         */ 0x5C,
    /* 124 Right Arrow        */ 0x5E,
    /* 125 Down Arrow         */ 0x60,
    /* 126 Up Arrow           */ 0x5A,
    /* 127 to 143             */ 0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    /* 144                    */ 0x3C,
    /* 145                    */ 0x3B,
    /* 146 to 153             */ 0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    /* 154                    */ 0x3D,
};

constexpr int kTableSize = sizeof(g_aDarwinToSet1) / sizeof(g_aDarwinToSet1[0]);
static_assert(kTableSize == 155, "one entry for each key code 0 to 154");

jmethodID lookUpKeyMethod(JNIEnv *env, jclass cls, const char *name) {
    jmethodID id = env->GetMethodID(cls, name, "(II)V");
    if (id == nullptr && env->ExceptionCheck()) {
        // The NoSuchMethodError would make the registration throw instead of returning false.
        env->ExceptionClear();
    }
    return id;
}

} // namespace

KeyEventProcessor::KeyEventProcessor(long long windowId)
    : m_windowId(windowId), m_callbackObject(nullptr), m_keyPressedMethod(nullptr),
      m_keyReleasedMethod(nullptr), m_env(nullptr), m_keyboardLocked(false), m_hasFocus(false),
      m_capsLockOn(false), m_passThru(false), m_eventTap(nullptr), m_controlDown(false), m_optionDown(false),
      m_commandDown(false), m_shiftDown(false), m_modifierKeys(0), m_binding(nullptr) {
    KeyEventProcessor *none = nullptr;
    g_kep.compare_exchange_strong(none, this, std::memory_order_acq_rel);
    g_liveProcessors.fetch_add(1, std::memory_order_relaxed);
}

KeyEventProcessor::~KeyEventProcessor() {
    javacall::release(m_binding.load(std::memory_order_relaxed));
    g_liveProcessors.fetch_sub(1, std::memory_order_relaxed);
}

long KeyEventProcessor::liveCount() {
    return g_liveProcessors.load(std::memory_order_relaxed);
}

std::uint16_t KeyEventProcessor::scanCodeFor(int keyCode) {
    return static_cast<unsigned>(keyCode) < static_cast<unsigned>(kTableSize) ? g_aDarwinToSet1[keyCode] : 0;
}

void KeyEventProcessor::setModifierKeys(std::uint32_t keys) {
    auto anyOf = [keys](int a, int b) { return (keys & ((1u << (a - 54)) | (1u << (b - 54)))) != 0; };
    m_modifierKeys.store(keys, std::memory_order_relaxed);
    m_commandDown.store(anyOf(54, 55), std::memory_order_relaxed);
    m_shiftDown.store(anyOf(56, 60), std::memory_order_relaxed);
    m_optionDown.store(anyOf(58, 61), std::memory_order_relaxed);
    m_controlDown.store(anyOf(59, 62), std::memory_order_relaxed);
}

void KeyEventProcessor::setFocus(int focus) {
    QVEL_TRACE("%s: %i\n", "KeyEventProcessor::setFocus:", focus);
    // The keyboard is read here, before this call returns: read later, at the loop's next event, it
    // would already count that event's own key as held.
    LoopRequest request{
        focus == 1 ? LoopRequest::Kind::FocusGained : LoopRequest::Kind::FocusLost, this, nullptr, {}, {}};
    if (focus == 1) {
        request.keys = KeyboardSnapshot::read();
        m_capsLockOn.store(capsLockNow(), std::memory_order_relaxed);
    }
    // Under the monitor, so that the loops get their requests in the order g_kep changed. They
    // release or reconcile the keys they hold on their own threads.
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    m_hasFocus.store(focus != 0, std::memory_order_relaxed);
    if (focus == 1) {
        setModifierKeys(0);
        g_kep.store(this, std::memory_order_release);
    } else {
        g_kep.store(nullptr, std::memory_order_release);
    }
    EventLoop::postLocked(request);
    lock.releaseLock();
}

bool KeyEventProcessor::getCapLocksKey() {
    retirement::HazardReader<KeyEventProcessor> reader(g_kep);
    KeyEventProcessor *focused = reader.get();
    if (focused == nullptr) {
        QVEL_TRACE("%s g_kep is NULL\n", "getCapLocksKey:");
        return false;
    }
    return focused->m_capsLockOn.load(std::memory_order_relaxed);
}

int KeyEventProcessor::setCallbackObject(jobject callbackObject, JNIEnv *env) {
    static const char prefix[] = "KeyEventProcessor::setCallbackObject:";
    m_env.store(env, std::memory_order_relaxed);
    m_callbackObject.store(callbackObject, std::memory_order_relaxed);
    javacall::rememberVm(env);

    jclass cls = callbackObject != nullptr ? env->GetObjectClass(callbackObject) : nullptr;
    if (cls == nullptr) {
        QVEL_TRACE("%s Unable to get class for specified KeyEventHandler.\n", prefix);
        return 1;
    }
    // Both are looked up and stored before either is tested.
    jmethodID pressed = lookUpKeyMethod(env, cls, "keyPressed");
    m_keyPressedMethod.store(pressed, std::memory_order_relaxed);
    jmethodID released = lookUpKeyMethod(env, cls, "keyReleased");
    m_keyReleasedMethod.store(released, std::memory_order_relaxed);
    env->DeleteLocalRef(cls);
    if (pressed == nullptr || released == nullptr) {
        QVEL_TRACE("%s Specified event handler does not appear to implement the correct interface.\n",
                   prefix);
        return 1;
    }

    JavaBinding *binding = javacall::bind(env, callbackObject, pressed, released);
    if (binding == nullptr) {
        QVEL_TRACE("%s Unable to keep a global reference to the KeyEventHandler.\n", prefix);
        return 1;
    }
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    JavaBinding *previous = m_binding.exchange(binding, std::memory_order_acq_rel);
    lock.releaseLock();
    if (previous != nullptr) {
        // A reader on another thread may be calling the old handler right now. Keyed on the
        // processor: a reader holds the processor (HazardReader on g_kep) and loads m_binding from
        // it, never the binding itself, so once no reader holds the processor none holds `previous`.
        // May wait for a slow handler on another thread, with no lock held (Lifetimes.h).
        retirement::retire(this, previous, javacall::release);
    }
    return 0;
}

void KeyEventProcessor::setCursorLocation(int x, int y) {
    CGWarpMouseCursorPosition(CGPoint{static_cast<double>(x), static_cast<double>(y)});
    // Without it the local mouse stays still for about a quarter of a second after each warp.
    CGAssociateMouseAndMouseCursorPosition(true);
}

namespace {

const char kPressedPrefix[] = "KeyEventProcessor::notifyKeyPressed:";
const char kReleasedPrefix[] = "KeyEventProcessor::notifyKeyReleased:";

} // namespace

void KeyEventProcessor::notifyKey(bool pressed, int keyCode, int lockKeyState, JNIEnv *env,
                                  const JavaBinding *binding) {
    const int scanCode = scanCodeFor(keyCode);
    if (pressed) {
        QVEL_TRACE("%s keyCode %i ScanCode %i caps/numLock %i vvvvvv\n", kPressedPrefix, keyCode, scanCode,
                   lockKeyState);
    } else {
        QVEL_TRACE("%s keyCode %i ScanCode %i caps/numLock %i ^^^^^^^\n", kReleasedPrefix, keyCode, scanCode,
                   lockKeyState);
    }
    if (env != nullptr && binding != nullptr) {
        javacall::callKey(env, *binding, pressed, scanCode, lockKeyState,
                          pressed ? kPressedPrefix : kReleasedPrefix);
    }
}

// Through the event loop's own env and binding when this is the loop of the processor, otherwise
// through the calling thread's env and the processor's binding (which the caller keeps alive).
void KeyEventProcessor::notifyKeyOnThisThread(bool pressed, int keyCode, int lockKeyState) {
    const EventLoop::Context *loop = EventLoop::current();
    if (loop != nullptr && loop->processor == this) {
        notifyKey(pressed, keyCode, lockKeyState, loop->env, loop->binding);
    } else {
        notifyKey(pressed, keyCode, lockKeyState, javacall::threadEnv(),
                  m_binding.load(std::memory_order_acquire));
    }
}

void KeyEventProcessor::notifyKeyPressed(int keyCode, int lockKeyState) {
    notifyKeyOnThisThread(true, keyCode, lockKeyState);
}

void KeyEventProcessor::notifyKeyReleased(int keyCode, int lockKeyState) {
    notifyKeyOnThisThread(false, keyCode, lockKeyState);
}
