// The processor on its own: who has focus, the binding of the Java handler, the reports it makes
// and the cursor.
#include "KeyboardTestSupport.h"
#include "keyboard/JavaCallback.h"

using namespace keytest;

TEST(Focus, FirstProcessorBecomesGkepWithoutFocusAndLaterOnesLeaveIt) {
    KeyEventProcessor a(1);
    EXPECT_EQ(g_kep.load(), &a);
    EXPECT_FALSE(a.m_hasFocus.load());
    KeyEventProcessor b(2);
    EXPECT_EQ(g_kep.load(), &a);
    WindowRegistry::setFocus(a, 0);
}

TEST(Focus, SetFocusOneMovesGkepAndClearsThatProcessorsModifiers) {
    KeyEventProcessor a(1), b(2);
    WindowRegistry::setFocus(a, 1);
    b.setModifierKeys(0x1FF);
    a.setModifierKeys(0x4);
    WindowRegistry::setFocus(b, 1);
    EXPECT_EQ(g_kep.load(), &b);
    EXPECT_EQ(b.m_modifierKeys.load(), 0u);
    EXPECT_FALSE(b.m_commandDown.load() || b.m_shiftDown.load() || b.m_optionDown.load() ||
                 b.m_controlDown.load());
    EXPECT_TRUE(a.m_hasFocus.load()); // A keeps its own flag
    EXPECT_EQ(a.m_modifierKeys.load(), 0x4u);
    WindowRegistry::setFocus(b, 0);
}

TEST(Focus, SetFocusZeroOnAnyProcessorClearsGkep) {
    KeyEventProcessor a(1), b(2);
    WindowRegistry::setFocus(a, 1);
    WindowRegistry::setFocus(b, 0);
    EXPECT_EQ(g_kep.load(), nullptr);
    EXPECT_TRUE(a.m_hasFocus.load());
    EXPECT_FALSE(b.m_hasFocus.load());
}

TEST(Focus, SetFocusTwoSetsTheFlagButClearsGkep) {
    KeyEventProcessor a(1);
    WindowRegistry::setFocus(a, 2);
    EXPECT_TRUE(a.m_hasFocus.load());
    EXPECT_EQ(g_kep.load(), nullptr);
}

TEST(Focus, CapsLockAnswerComesFromTheFocusedProcessor) {
    KeyEventProcessor a(1), b(2);
    WindowRegistry::setFocus(a, 1);
    a.m_capsLockOn.store(true);
    EXPECT_TRUE(WindowRegistry::getCapLocksKey());
    a.m_capsLockOn.store(false);
    b.m_capsLockOn.store(true);
    EXPECT_FALSE(WindowRegistry::getCapLocksKey());
    WindowRegistry::setFocus(a, 0);
    EXPECT_FALSE(WindowRegistry::getCapLocksKey());
}

TEST(CallbackBindingOk, BindsOneGlobalReferenceAndReplacesItWhenBoundAgain) {
    JNIEnv *env = jvmtest::env();
    jvmtest::LocalRef<> first(env, jvmtest::newObject(env, "com/quorvel/kvm/testsupport/RecordingHandler"));
    jvmtest::LocalRef<> second(env, jvmtest::newObject(env, "com/quorvel/kvm/testsupport/RecordingHandler"));
    {
        KeyEventProcessor kep(9);
        ASSERT_EQ(WindowRegistry::setCallbackObject(kep, first, env), 0);
        EXPECT_EQ(javacall::liveGlobalRefs(), 1);
        ASSERT_EQ(WindowRegistry::setCallbackObject(kep, second, env), 0);
        EXPECT_EQ(javacall::liveGlobalRefs(), 1);
        kep.notifyKeyPressed(0, 1);
        kep.notifyKeyReleased(57, 3);
        kep.notifyKeyPressed(63, 1);
        kep.notifyKeyPressed(52, 1);
        kep.notifyKeyPressed(55, 1);
        kep.notifyKeyPressed(54, 1);
        EXPECT_EQ(jvmtest::callString(env, first, "calls"), "");
        EXPECT_EQ(jvmtest::callString(env, second, "calls"),
                  "P 30 1, R 58 3, P 0 1, P 156 1, P 107 1, P 108 1");
    }
    EXPECT_EQ(javacall::liveGlobalRefs(), 0) << "freeing the processor deletes its global reference";
}

TEST(Cursor, WarpsWithoutClamping) {
    KeyEventProcessor kep(3);
    kep.setCursorLocation(-5, 10);
    // An event created from a null source carries the current cursor position. The caller owns it
    // and has to release it.
    CGEventRef probe = CGEventCreate(nullptr);
    const CGPoint at = CGEventGetLocation(probe);
    CFRelease(probe);
    EXPECT_EQ(at.x, -5.0);
    EXPECT_EQ(at.y, 10.0);
}

// Without the association after the warp a Mac leaves the local mouse still for a while.
TEST(Cursor, TheMouseMovesTheCursorAgainAfterTheWarp) {
    KeyEventProcessor kep(3);
    kep.setCursorLocation(1, 2);
    EXPECT_TRUE(VirtualSessionMouseAssociated());
}
