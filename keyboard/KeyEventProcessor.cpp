/*
 * Translates macOS key codes into scan codes and passes key and capture-state reports to a
 * window's Java handler. bindHandler resolves the handler's methods into a JavaBinding and returns
 * it without touching m_binding, so installing it is the caller's job. Reports meet in notifyKey:
 * notifyKeyPressed and notifyKeyReleased supply the calling thread's env and the installed
 * binding, while other callers can pass their own pair.
 */
#include "keyboard/KeyEventProcessor.h"

#include "keyboard/JavaCallback.h"
#include "keyboard/ScanCodeTable.h"
#include "tracing/TraceCall.h"

std::atomic<KeyEventProcessor *> g_kep{nullptr};

namespace {

// Relaxed order is enough throughout: the count publishes no other data.
std::atomic<long> g_liveProcessors{0};

constexpr int kTableSize = static_cast<int>(g_aDarwinToSet1.size());
static_assert(kTableSize == 155, "one entry for each key code 0 to 154");

jmethodID lookUpKeyMethod(JNIEnv *env, jclass cls, const char *name) {
    // "(II)V" is a void method taking two ints, here the scan code and the lock-key state.
    jmethodID id = env->GetMethodID(cls, name, "(II)V");
    if (id == nullptr && env->ExceptionCheck()) {
        // The NoSuchMethodError would make the registration throw instead of returning false.
        env->ExceptionClear();
    }
    return id;
}

// Optional: a handler without it is bound all the same, and told no state.
jmethodID lookUpStateMethod(JNIEnv *env, jclass cls) {
    jmethodID id = env->GetMethodID(cls, "captureStateChanged", "(I)V");
    // A pending exception must be cleared before the JNI calls that follow in bindHandler.
    if (id == nullptr && env->ExceptionCheck()) {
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
    // The exchange needs a variable for its expected value and overwrites it on failure. So a
    // processor made while g_kep already names another changes only this local.
    KeyEventProcessor *none = nullptr;
    g_kep.compare_exchange_strong(none, this, std::memory_order_acq_rel);
    g_liveProcessors.fetch_add(1, std::memory_order_relaxed);
}

KeyEventProcessor::~KeyEventProcessor() {
    // g_kep is not cleared here: whoever deletes the processor must have taken it out first, or
    // the global would dangle.
    javacall::release(m_binding.load(std::memory_order_relaxed));
    g_liveProcessors.fetch_sub(1, std::memory_order_relaxed);
}

long KeyEventProcessor::liveCount() {
    return g_liveProcessors.load(std::memory_order_relaxed);
}

std::uint16_t KeyEventProcessor::scanCodeFor(int keyCode) {
    // The unsigned cast lets one comparison cover both ends: -1 becomes a huge value and yields 0,
    // 154 reads the last entry, and 155 yields 0.
    return static_cast<unsigned>(keyCode) < static_cast<unsigned>(kTableSize) ? g_aDarwinToSet1[keyCode] : 0;
}

void KeyEventProcessor::setModifierKeys(std::uint32_t keys) {
    // Tests both keys of a pair in one mask. Command is key code 55 and right Command 54, so they
    // own bits 1 and 0, and keys = 2 sets m_commandDown alone.
    auto anyOf = [keys](unsigned a, unsigned b) {
        return (keys & ((1u << (a - keycode::kRightCommand)) | (1u << (b - keycode::kRightCommand)))) != 0;
    };
    m_modifierKeys.store(keys, std::memory_order_relaxed);
    m_commandDown.store(anyOf(keycode::kRightCommand, keycode::kCommand), std::memory_order_relaxed);
    m_shiftDown.store(anyOf(keycode::kShift, keycode::kRightShift), std::memory_order_relaxed);
    m_optionDown.store(anyOf(keycode::kOption, keycode::kRightOption), std::memory_order_relaxed);
    m_controlDown.store(anyOf(keycode::kControl, keycode::kRightControl), std::memory_order_relaxed);
}

JavaBinding *KeyEventProcessor::bindHandler(jobject callbackObject, JNIEnv *env) {
    static const char prefix[] = "KeyEventProcessor::setCallbackObject:";
    m_env.store(env, std::memory_order_relaxed);
    m_callbackObject.store(callbackObject, std::memory_order_relaxed);
    javacall::rememberVm(env);

    // GetObjectClass must not be given null, so a null handler skips it and takes the same refusal
    // path.
    jclass cls = callbackObject != nullptr ? env->GetObjectClass(callbackObject) : nullptr;
    if (cls == nullptr) {
        QVEL_TRACE("%s Unable to get class for specified KeyEventHandler.\n", prefix);
        return nullptr;
    }
    // Both are looked up and stored before either is tested.
    jmethodID pressed = lookUpKeyMethod(env, cls, "keyPressed");
    m_keyPressedMethod.store(pressed, std::memory_order_relaxed);
    jmethodID released = lookUpKeyMethod(env, cls, "keyReleased");
    m_keyReleasedMethod.store(released, std::memory_order_relaxed);
    jmethodID stateChanged = lookUpStateMethod(env, cls);
    // Method ids are not references, so they outlive this local one. Dropping it before the test
    // covers both the refusal and the success path.
    env->DeleteLocalRef(cls);
    if (pressed == nullptr || released == nullptr) {
        QVEL_TRACE("%s Specified event handler does not appear to implement the correct interface.\n",
                   prefix);
        return nullptr;
    }

    JavaBinding *binding = javacall::bind(env, callbackObject, pressed, released, stateChanged);
    if (binding == nullptr) {
        QVEL_TRACE("%s Unable to keep a global reference to the KeyEventHandler.\n", prefix);
    }
    return binding;
}

void KeyEventProcessor::setCursorLocation(int x, int y) {
    // The point is in global display coordinates, with the origin at the top left of the main
    // display.
    CGWarpMouseCursorPosition(CGPoint{static_cast<double>(x), static_cast<double>(y)});
    // Without it the local mouse stays still for about a quarter of a second after each warp.
    CGAssociateMouseAndMouseCursorPosition(true);
}

namespace {

const char kPressedPrefix[] = "KeyEventProcessor::notifyKeyPressed:";
const char kReleasedPrefix[] = "KeyEventProcessor::notifyKeyReleased:";

} // namespace

void KeyEventProcessor::notifyKey(bool pressed, int keyCode, int lockKeyState, JNIEnv *env,
                                  const JavaBinding *binding, int tracedKeyCode) {
    // A key without a scan code is not dropped: key code 200, for instance, goes on to the handler
    // call as scan code 0.
    const int scanCode = scanCodeFor(keyCode);
    if (pressed) {
        QVEL_TRACE("%s keyCode %i ScanCode %i caps/numLock %i vvvvvv\n", kPressedPrefix, tracedKeyCode,
                   scanCode, lockKeyState);
    } else {
        QVEL_TRACE("%s keyCode %i ScanCode %i caps/numLock %i ^^^^^^^\n", kReleasedPrefix, tracedKeyCode,
                   scanCode, lockKeyState);
    }
    // Tested only after tracing, so a key is traced even when there is no handler to call.
    if (env != nullptr && binding != nullptr) {
        javacall::callKey(env, *binding, pressed, scanCode, lockKeyState,
                          pressed ? kPressedPrefix : kReleasedPrefix);
    }
}

void KeyEventProcessor::notifyState(int state, JNIEnv *env, const JavaBinding *binding) const {
    static const char prefix[] = "KeyEventProcessor::notifyState:";
    if (env == nullptr || binding == nullptr || binding->stateChanged == nullptr) {
        return; // a handler without captureStateChanged: nothing to tell, nothing traced
    }
    QVEL_TRACE("%s window %lld: capture state %d\n", prefix, static_cast<long long>(m_windowId), state);
    javacall::callState(env, *binding, state, prefix);
}

void KeyEventProcessor::notifyKeyPressed(int keyCode, int lockKeyState) {
    // A JNIEnv belongs to one thread, so the calling thread's own is fetched rather than the
    // stored m_env. The acquire load pairs with a releasing store of the pointer, making the
    // binding's fields visible with it. The key code is passed twice because nothing has remapped
    // it here.
    notifyKey(true, keyCode, lockKeyState, javacall::threadEnv(), m_binding.load(std::memory_order_acquire),
              keyCode);
}

void KeyEventProcessor::notifyKeyReleased(int keyCode, int lockKeyState) {
    notifyKey(false, keyCode, lockKeyState, javacall::threadEnv(), m_binding.load(std::memory_order_acquire),
              keyCode);
}
