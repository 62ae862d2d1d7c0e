package com.quorvel.kvm.nativekeyboard;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quorvel.kvm.testsupport.RecordingHandler;
import com.quorvel.kvm.vsession.VirtualSession;
import com.quorvel.kvm.vsession.VirtualSession.TapInfo;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * The first run on a Mac: the permission missing, asked for, granted or revoked, through KeyCapture
 * and NativeKVM.registerWindow, the process going on in every case; and the capture's state as its
 * listener is told it.
 */
class KeyboardAccessTest {
    private static final long NC = VirtualSession.FLAG_NON_COALESCED;
    private static final AtomicInteger WINDOWS = new AtomicInteger(7100);

    /** What the listener was told, with the thread it was told on. */
    private static final class Told {
        final BlockingQueue<CaptureState> states = new LinkedBlockingQueue<>();
        final List<String> threads = new ArrayList<>();

        synchronized void told(CaptureState state) {
            threads.add(Thread.currentThread().getName());
            states.add(state);
        }

        CaptureState next() throws InterruptedException {
            CaptureState state = states.poll(10, TimeUnit.SECONDS);
            assertNotNull(state, "a state was told");
            return state;
        }

        synchronized List<String> threads() {
            return new ArrayList<>(threads);
        }
    }

    @AfterEach
    void restore() {
        VirtualSession.setAccessibility(true, true);
        VirtualSession.setUntrustedTapKeysCleared(false);
        VirtualSession.setSecureInput(false);
        KeyCapture.pause = TimeUnit.NANOSECONDS::sleep;
        VirtualSession.takeAccessibilityPrompts();
    }

    /** The rows of the permission table. */
    enum Row {
        GRANTED(true, false, false, false, true, 0),
        MISSING(false, false, false, false, false, 1),
        MISSING_TAP_WITHOUT_KEY_BITS(false, true, false, false, false, 1),
        GRANTED_WHILE_WAITING(false, false, true, false, true, 1),
        REVOKED_BEFORE_THE_REGISTRATION(true, false, false, true, false, -1),
        REVOKED_BEFORE_THE_REGISTRATION_TAP_WITHOUT_KEY_BITS(true, true, false, true, false, -1);

        final boolean trusted;     // at the start
        final boolean keysCleared; // an untrusted tap is made without its key bits, not refused
        final boolean grantWhileWaiting;
        final boolean revokeBeforeRegistration;
        final boolean captures; // the capture runs in the end
        final int prompts;      // the dialogs the capture asked for; -1: not the capture's alone

        Row(boolean trusted, boolean keysCleared, boolean grantWhileWaiting, boolean revokeBeforeRegistration,
            boolean captures, int prompts) {
            this.trusted = trusted;
            this.keysCleared = keysCleared;
            this.grantWhileWaiting = grantWhileWaiting;
            this.revokeBeforeRegistration = revokeBeforeRegistration;
            this.captures = captures;
            this.prompts = prompts;
        }
    }

    private static List<TapInfo> activeTaps() {
        List<TapInfo> active = new ArrayList<>();
        for (TapInfo tap : VirtualSession.taps()) {
            if (tap.options() == VirtualSession.OPTION_DEFAULT) {
                active.add(tap);
            }
        }
        return active;
    }

    @ParameterizedTest
    @EnumSource(Row.class)
    void aCaptureNeverEndsTheProcessAndTellsWhatIsMissing(Row row) throws Exception {
        VirtualSession.startApplications();
        VirtualSession.setAccessibility(row.trusted, true);
        VirtualSession.setUntrustedTapKeysCleared(row.keysCleared);
        VirtualSession.takeAccessibilityPrompts();
        int tapsBefore = activeTaps().size();
        long window = WINDOWS.incrementAndGet();
        RecordingHandler handler = new RecordingHandler();
        Told told = new Told();

        KeyCapture capture = null;
        try {
            capture = KeyCapture.start(window, handler, Duration.ofSeconds(10), told::told, c -> {
                if (row.revokeBeforeRegistration) {
                    VirtualSession.userSetsAccessibility(false);
                }
            });
        } catch (KeyboardAccessException e) {
            assertFalse(row.captures && !row.grantWhileWaiting, "refused: " + e.getMessage());
            assertEquals(window, e.windowId());
            for (String part : new String[] {"Accessibility permission",
                                             "System Settings > Privacy & Security > Accessibility",
                                             "remove the entry", "add the application again"}) {
                assertTrue(e.getMessage().contains(part), "the message says " + part + ": " + e.getMessage());
            }
            assertEquals(CaptureState.ACCESS_MISSING, told.next());
            if (row.grantWhileWaiting) {
                // The user grants it while the viewer waits: at the first pause between two looks.
                KeyCapture.pause = nanos -> VirtualSession.userSetsAccessibility(true);
                assertTrue(KeyCapture.awaitKeyboardAccess(Duration.ofMinutes(1)));
                told = new Told();
                capture = KeyCapture.start(window, handler, told::told, Duration.ofSeconds(10));
            }
        }
        if (row.prompts >= 0) {
            assertEquals(row.prompts, VirtualSession.takeAccessibilityPrompts(),
                         "the system's dialogs asked for");
        }
        if (row.captures) {
            assertNotNull(capture);
            capture.setFocused(true);
            assertEquals(CaptureState.CAPTURING, told.next());
            VirtualSession.postKey(0, true, NC);
            VirtualSession.postKey(0, false, NC);
            assertEquals("P 30 1, R 30 1", handler.calls());
            capture.close();
            assertEquals(CaptureState.ENDED, told.next());
        } else {
            if (capture != null) {
                capture.close();
            }
            assertEquals(null, capture, "no capture runs");
            assertEquals("", handler.calls());
            assertFalse(NativeKVM.isEventLoopRunning(window), "no loop runs");
        }
        assertEquals(tapsBefore, activeTaps().size(), "no tap of the capture is left in the system");

        // The same permission, through the native method alone: a result, never an exit.
        VirtualSession.setAccessibility(row.trusted && !row.revokeBeforeRegistration, true);
        AtomicReference<Integer> result = new AtomicReference<>();
        Thread registration = new Thread(() -> result.set(NativeKVM.registerWindow(window, handler)));
        registration.start();
        if (row.trusted && !row.revokeBeforeRegistration) {
            while (!NativeKVM.isEventLoopRunning(window) && registration.isAlive()) {
                Thread.sleep(1);
            }
            NativeKVM.endEventLoop(window);
        }
        registration.join(10_000);
        if (registration.isAlive()) {
            NativeKVM.endEventLoop(window);
            registration.join();
        }
        assertEquals(row.trusted && !row.revokeBeforeRegistration ? NativeKVM.REGISTRATION_ENDED
                                                                  : NativeKVM.REGISTRATION_TAP_REFUSED,
                     result.get());
        NativeKVM.unregisterWindowById(window);
        assertEquals(tapsBefore, activeTaps().size(), "a refused tap, or one without key bits, is torn down");
    }

    @Test
    void aTapWithoutItsKeyBitsIsListedSoAndARequestAsksEachTime() {
        VirtualSession.setAccessibility(false, true);
        VirtualSession.takeAccessibilityPrompts();
        assertFalse(NativeKVM.requestKeyboardAccess());
        assertFalse(NativeKVM.requestKeyboardAccess());
        assertEquals(2, VirtualSession.takeAccessibilityPrompts(), "each ask shows the dialog again");
        assertFalse(NativeKVM.isKeyboardAccessible());
        assertEquals(0, VirtualSession.takeAccessibilityPrompts(), "looking asks for nothing");
        VirtualSession.userSetsAccessibility(true);
        assertTrue(NativeKVM.requestKeyboardAccess());
        assertEquals(0, VirtualSession.takeAccessibilityPrompts(), "granted: no dialog");
    }

    @Test
    void awaitingGivesUpWhenTheTimeRunsOutAndLooksOnceForNoTime() throws Exception {
        VirtualSession.setAccessibility(false, true);
        AtomicInteger pauses = new AtomicInteger();
        KeyCapture.pause = nanos -> {
            assertTrue(nanos > 0 && nanos <= TimeUnit.MILLISECONDS.toNanos(250), "a pause, never a spin");
            pauses.incrementAndGet();
            TimeUnit.NANOSECONDS.sleep(nanos);
        };
        assertFalse(KeyCapture.awaitKeyboardAccess(Duration.ZERO));
        assertEquals(0, pauses.get());
        assertFalse(KeyCapture.awaitKeyboardAccess(Duration.ofMillis(30)));
        assertTrue(pauses.get() >= 1);
        assertEquals(0, VirtualSession.takeAccessibilityPrompts(), "waiting asks for no dialog");
    }

    private static int captureTapId() {
        for (TapInfo tap : activeTaps()) {
            if (tap.enabled()) {
                return tap.id();
            }
        }
        throw new AssertionError("no active tap listens");
    }

    @Test
    void theListenerIsToldEachChangeInOrderOffTheLoopThread() throws Exception {
        VirtualSession.startApplications();
        long window = WINDOWS.incrementAndGet();
        Told told = new Told();
        KeyCapture capture =
            KeyCapture.start(window, new RecordingHandler(), told::told, Duration.ofSeconds(10));
        assertEquals(CaptureState.NOT_FOCUSED, capture.state(), "a capture begins not focused");
        List<CaptureState> seen = new ArrayList<>();
        try {
            capture.setFocused(true);
            seen.add(told.next());
            int tap = captureTapId();

            VirtualSession.setSecureInput(true); // the loop's timer sees it
            seen.add(told.next());
            VirtualSession.setSecureInput(false);
            seen.add(told.next());

            assertTrue(VirtualSession.disableTap(tap, VirtualSession.TAP_DISABLED_BY_TIMEOUT));
            seen.add(told.next());

            // User input: on again twice (the second tells nothing new), the third leaves it off.
            assertTrue(VirtualSession.disableTap(tap, VirtualSession.TAP_DISABLED_BY_USER_INPUT));
            seen.add(told.next());
            assertTrue(VirtualSession.settle(10_000));
            assertTrue(VirtualSession.disableTap(tap, VirtualSession.TAP_DISABLED_BY_USER_INPUT));
            assertTrue(VirtualSession.settle(10_000));
            assertTrue(VirtualSession.disableTap(tap, VirtualSession.TAP_DISABLED_BY_USER_INPUT));
            seen.add(told.next());

            capture.setFocused(false);
            seen.add(told.next());
            capture.setFocused(true);
            seen.add(told.next());
        } finally {
            capture.close();
        }
        seen.add(told.next());
        assertEquals(List.of(CaptureState.CAPTURING, CaptureState.SECURE_INPUT, CaptureState.CAPTURING,
                             CaptureState.TIMED_OUT, CaptureState.CAPTURING, CaptureState.USER_INPUT_OFF,
                             CaptureState.NOT_FOCUSED, CaptureState.CAPTURING, CaptureState.ENDED),
                     seen);
        assertEquals(CaptureState.ENDED, capture.state());
        for (String thread : told.threads()) {
            assertEquals("qvelkvm-capture-" + window + "-state", thread,
                         "told on the capture's state thread");
            assertNotEquals("qvelkvm-capture-" + window, thread);
        }
        assertTrue(told.states.isEmpty(), "nothing after the end");
    }

    @Test
    void aHandlerWithoutTheStateMethodIsBoundAsBeforeAndOneWithItIsToldDirectly() throws Exception {
        long window = WINDOWS.incrementAndGet();
        BlockingQueue<Integer> codes = new LinkedBlockingQueue<>();
        class StateHandler extends RecordingHandler implements CaptureStateHandler {
            @Override
            public void captureStateChanged(int state) {
                codes.add(state);
                throw new IllegalStateException("a throwing state method is cleared like a key's");
            }
        }
        Thread loop = new Thread(() -> NativeKVM.registerWindow(window, new StateHandler()));
        loop.start();
        while (!NativeKVM.isEventLoopRunning(window)) {
            Thread.sleep(1);
        }
        NativeKVM.setProcessMacMessages(window, true);
        assertEquals(CaptureState.CAPTURING.code(), codes.poll(10, TimeUnit.SECONDS));
        // On again after user input: still capturing, so nothing is told.
        assertTrue(VirtualSession.disableTap(captureTapId(), VirtualSession.TAP_DISABLED_BY_USER_INPUT));
        assertTrue(VirtualSession.settle(10_000));
        NativeKVM.endEventLoop(window);
        loop.join();
        assertEquals(CaptureState.ENDED.code(), codes.poll(10, TimeUnit.SECONDS));
        assertThrows(IllegalArgumentException.class, () -> CaptureState.of(0));
    }
}
