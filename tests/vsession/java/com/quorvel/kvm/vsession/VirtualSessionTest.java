package com.quorvel.kvm.vsession;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quorvel.kvm.nativekeyboard.KeyEventHandler;
import com.quorvel.kvm.nativekeyboard.NativeKVM;
import com.quorvel.kvm.viewer.ViewerWindow;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

class VirtualSessionTest {
    @AfterEach
    void stopObserver() {
        VirtualSession.useSimulatedClock(false);
        VirtualSession.setTapTimeout(1000);
        VirtualSession.setSecureInput(false);
        VirtualSession.stopApplications();
        VirtualSession.takeApplicationEvents();
    }

    @Test
    void keysPostedAtTheKeyboardReachTheApplications() {
        VirtualSession.startApplications();
        VirtualSession.startApplications(); // already running: nothing changes
        VirtualSession.postKey(0, true);
        VirtualSession.postKey(0, false, VirtualSession.FLAG_NON_COALESCED | VirtualSession.FLAG_SHIFT);
        VirtualSession.postFlagsChanged(56, VirtualSession.FLAG_NON_COALESCED);
        // A post returns when its travel has ended, so the observer has every event by now.
        assertEquals(List.of(new VirtualSession.ApplicationEvent(VirtualSession.KEY_DOWN, 0, 0x100L),
                             new VirtualSession.ApplicationEvent(VirtualSession.KEY_UP, 0, 0x20100L),
                             new VirtualSession.ApplicationEvent(VirtualSession.FLAGS_CHANGED, 56, 0x100L)),
                     VirtualSession.takeApplicationEvents());
        assertEquals(List.of(), VirtualSession.takeApplicationEvents(), "taking clears them");

        VirtualSession.stopApplications();
        VirtualSession.postKey(1, true);
        assertEquals(List.of(), VirtualSession.takeApplicationEvents(), "a stopped observer sees nothing");
    }

    @Test
    void theHidStateFollowsEveryKeyAndSecureInputHidesNothingFromTheApplications() {
        VirtualSession.startApplications();
        VirtualSession.postFlagsChanged(56, 0x20102L);
        VirtualSession.postKey(4, true, 0x20102L);
        VirtualSession.postKeyRepeat(4, 0x20102L);
        assertTrue(VirtualSession.keyState(56), "left Shift by its device bit");
        assertTrue(VirtualSession.keyState(4));
        assertEquals(0x20102L, VirtualSession.flagsState());

        VirtualSession.setSecureInput(true);
        VirtualSession.postKey(4, false, 0x20102L);
        VirtualSession.postFlagsChanged(56, VirtualSession.FLAG_NON_COALESCED);
        assertFalse(VirtualSession.keyState(4), "the key went up though no tap saw it");
        assertFalse(VirtualSession.keyState(56));
        assertFalse(VirtualSession.keyState(-1));
        assertEquals(VirtualSession.FLAG_NON_COALESCED, VirtualSession.flagsState());
        assertEquals(List.of(new VirtualSession.ApplicationEvent(VirtualSession.FLAGS_CHANGED, 56, 0x20102L),
                             new VirtualSession.ApplicationEvent(VirtualSession.KEY_DOWN, 4, 0x20102L, false),
                             new VirtualSession.ApplicationEvent(VirtualSession.KEY_DOWN, 4, 0x20102L, true),
                             new VirtualSession.ApplicationEvent(VirtualSession.KEY_UP, 4, 0x20102L, false),
                             new VirtualSession.ApplicationEvent(VirtualSession.FLAGS_CHANGED, 56, 0x100L)),
                     VirtualSession.takeApplicationEvents(),
                     "secure input hides key events from taps, not from the applications");
        assertTrue(VirtualSession.awaitIdle(20000), "no loop is left busy");
    }

    @Test
    void theCursorIsWhereItWasWarped() {
        VirtualSession.warpCursor(-12.5, 4096.25);
        assertEquals(new VirtualSession.Point(-12.5, 4096.25), VirtualSession.cursor());
        VirtualSession.warpCursor(3, 4);
        assertEquals(new VirtualSession.Point(3, 4), VirtualSession.cursor());
    }

    @Test
    void postsOutsideTheSessionAreRefused() {
        assertThrows(IllegalArgumentException.class,
                     () -> VirtualSession.post(3, VirtualSession.KEY_DOWN, 0, 0));
        assertThrows(IllegalArgumentException.class,
                     () -> VirtualSession.post(0, VirtualSession.KEY_DOWN, 65536, 0));
    }

    @Test
    void eachThreadHasARunLoop() throws InterruptedException {
        long mine = VirtualSession.currentRunLoop();
        assertEquals(mine, VirtualSession.currentRunLoop());
        long[] other = new long[1];
        Thread t = new Thread(() -> other[0] = VirtualSession.currentRunLoop());
        t.start();
        t.join();
        assertTrue(mine != 0 && other[0] != 0 && other[0] != mine);
        VirtualSession.stopRunLoop(0);
    }

    /** A handler that ignores what it is told. */
    static final class Quiet implements KeyEventHandler {
        @Override
        public void keyPressed(int scanCode, int lockKeyState) {}

        @Override
        public void keyReleased(int scanCode, int lockKeyState) {}
    }

    private static Optional<VirtualSession.TapInfo> listed(int id) {
        return VirtualSession.taps().stream().filter(t -> t.id() == id).findFirst();
    }

    @Test
    void aViewersTapIsListedAndTheSystemCanSwitchItOff() throws InterruptedException {
        List<VirtualSession.TapInfo> before = VirtualSession.taps();
        try (ViewerWindow<Quiet> window = ViewerWindow.register(3001, new Quiet())) {
            VirtualSession.TapInfo tap =
                VirtualSession.taps().stream().filter(t -> !before.contains(t)).findFirst().orElseThrow();
            assertTrue(tap.id() != 0);
            assertEquals(VirtualSession.SESSION_EVENT_TAP, tap.tapPoint());
            assertEquals(VirtualSession.OPTION_DEFAULT, tap.options());
            long keys = (1L << VirtualSession.KEY_DOWN) | (1L << VirtualSession.KEY_UP) |
                        (1L << VirtualSession.FLAGS_CHANGED);
            assertEquals(keys, tap.eventsOfInterest());
            assertEquals(ProcessHandle.current().pid(), tap.tappingProcess());
            assertFalse(tap.enabled(), "the library's tap listens only while its window has focus");
            NativeKVM.setProcessMacMessages(window.id, true);
            assertTrue(listed(tap.id()).orElseThrow().enabled());

            assertFalse(VirtualSession.disableTap(tap.id(), VirtualSession.KEY_DOWN), "not a reason");
            assertTrue(listed(tap.id()).orElseThrow().enabled());
            NativeKVM.setProcessMacMessages(window.id, false);
            assertTrue(VirtualSession.awaitIdle(20000));
            assertFalse(listed(tap.id()).orElseThrow().enabled(), "focus left: the library switched it off");
            assertTrue(VirtualSession.disableTap(tap.id(), VirtualSession.TAP_DISABLED_BY_USER_INPUT));
            assertFalse(listed(tap.id()).orElseThrow().enabled());
            assertTrue(VirtualSession.awaitIdle(20000), "the notification was served");
            assertTrue(window.stop());
        }
        assertFalse(VirtualSession.disableTap(0, VirtualSession.TAP_DISABLED_BY_TIMEOUT), "no tap has ID 0");
    }

    /** Records each call with its thread's name; blocks in keyPressed while told to. */
    static final class Recorder implements KeyEventHandler {
        private final List<String> calls = new ArrayList<>();
        volatile boolean slow;
        final CountDownLatch entered = new CountDownLatch(1);
        final CountDownLatch release = new CountDownLatch(1);

        @Override
        public void keyPressed(int scanCode, int lockKeyState) {
            record("P " + scanCode);
            if (slow) {
                entered.countDown();
                try {
                    release.await(30, TimeUnit.SECONDS);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
        }

        @Override
        public void keyReleased(int scanCode, int lockKeyState) {
            record("R " + scanCode);
        }

        private synchronized void record(String call) {
            calls.add(call + " on " + Thread.currentThread().getName());
        }

        synchronized List<String> calls() {
            return new ArrayList<>(calls);
        }
    }

    /** What a test does with a focused window and its tap's ID. */
    interface WindowBody {
        void run(ViewerWindow<Recorder> window, int tap) throws InterruptedException;
    }

    /**
     * Registers a window, gives it focus, settles, runs the body, then ends the window's loop and makes
     * sure its tap no longer holds posts up, whatever the body did: an enabled tap whose loop has ended
     * would hold every later post for the tap time-out, which by the simulated clock lasts until the
     * clock moves. (A tap that the library has invalidated is no longer listed.)
     */
    private static void withWindow(long id, WindowBody body) throws InterruptedException {
        List<VirtualSession.TapInfo> before = VirtualSession.taps();
        try (ViewerWindow<Recorder> window = ViewerWindow.register(id, new Recorder())) {
            int tap = VirtualSession.taps()
                          .stream()
                          .filter(t -> !before.contains(t))
                          .findFirst()
                          .orElseThrow()
                          .id();
            try {
                NativeKVM.setProcessMacMessages(id, true);
                assertTrue(VirtualSession.settle(20000));
                body.run(window, tap);
            } finally {
                window.handler.release.countDown();
                assertTrue(window.stop());
                VirtualSession.disableTap(tap, VirtualSession.TAP_DISABLED_BY_USER_INPUT);
            }
        }
    }

    @Test
    void timersFollowTheSimulatedClock() throws InterruptedException {
        VirtualSession.useSimulatedClock(true);
        double start = VirtualSession.currentTime();
        withWindow(3101, (window, tap) -> {
            // With focus, the loop looks at secure input every 100 ms of the session's time.
            int checks = VirtualSession.secureInputChecks();
            assertTrue(VirtualSession.settle(200));
            VirtualSession.advanceClock(50);
            assertEquals(checks, VirtualSession.secureInputChecks(), "real time does not count");
            VirtualSession.advanceClock(50);
            assertEquals(checks + 1, VirtualSession.secureInputChecks());
            VirtualSession.advanceClock(1000);
            assertEquals(checks + 11, VirtualSession.secureInputChecks());
            assertEquals(1.1, VirtualSession.currentTime() - start, 1e-6);
        });
    }

    @Test
    void aSlowHandlerTimesOutOnlyWhenTheClockPassesTheTimeOut() throws InterruptedException {
        VirtualSession.useSimulatedClock(true);
        VirtualSession.setTapTimeout(50);
        withWindow(3102, (window, tap) -> {
            window.handler.slow = true;
            Thread poster = new Thread(() -> VirtualSession.postKey(0, true));
            poster.start();
            assertTrue(window.handler.entered.await(20, TimeUnit.SECONDS));
            assertFalse(VirtualSession.settle(200), "the handler runs while 200 ms of real time pass");
            assertTrue(listed(tap).orElseThrow().enabled());
            VirtualSession.advanceClock(49);
            assertTrue(listed(tap).orElseThrow().enabled());
            VirtualSession.advanceClock(1);
            assertFalse(listed(tap).orElseThrow().enabled(), "the clock passed the time-out");
            poster.join();
            window.handler.slow = false;
            window.handler.release.countDown();
            assertTrue(VirtualSession.settle(20000));
            assertTrue(listed(tap).orElseThrow().enabled(), "the library switched its tap on again");
        });
    }

    @Test
    void settlingWaitsForWhatTheLoopsAreStillToDo() throws InterruptedException {
        withWindow(3103, (window, tap) -> {
            VirtualSession.postKey(0, true);
            // The disable's notification is sent without waiting: the loop releases the held key.
            assertTrue(VirtualSession.disableTap(tap, VirtualSession.TAP_DISABLED_BY_USER_INPUT));
            assertTrue(VirtualSession.settle(20000));
            String thread = "viewer-window-3103";
            assertEquals(List.of("P 30 on " + thread, "R 30 on " + thread), window.handler.calls());
        });
    }

    /** One session of typing, a disable and the clock's advances; what the handler saw. */
    private static List<String> script(long id) throws InterruptedException {
        VirtualSession.useSimulatedClock(true);
        List<String> trace = new ArrayList<>();
        withWindow(id, (window, tap) -> {
            int checks = VirtualSession.secureInputChecks();
            VirtualSession.postKey(0, true);
            VirtualSession.advanceClock(250);
            VirtualSession.postKey(1, true);
            VirtualSession.postKey(0, false);
            assertTrue(VirtualSession.disableTap(tap, VirtualSession.TAP_DISABLED_BY_TIMEOUT));
            VirtualSession.advanceClock(30);
            VirtualSession.postKey(1, false);
            VirtualSession.postKey(2, true);
            VirtualSession.advanceClock(300);
            assertTrue(VirtualSession.settle(20000));
            trace.add("secure input checks " + (VirtualSession.secureInputChecks() - checks));
            for (String call : window.handler.calls()) {
                trace.add(call.replace(Long.toString(id), "W"));
            }
        });
        VirtualSession.useSimulatedClock(false);
        return trace;
    }

    @Test
    void theSameScriptGivesTheSameTrace() throws InterruptedException {
        List<String> first = script(3201);
        assertEquals(first, script(3202));
        assertTrue(first.size() > 4, first.toString());
    }
}
