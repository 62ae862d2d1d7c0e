package com.quorvel.kvm.nativekeyboard;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quorvel.kvm.testsupport.RecordingHandler;
import com.quorvel.kvm.vsession.VirtualSession;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Collectors;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * KeyCapture from start to close. Its CTest runs pinned to one CPU, where a start that returned
 * before the loop's tap listened would lose the first key most often.
 */
class KeyCaptureStartCloseTest {
    private static final long NC = VirtualSession.FLAG_NON_COALESCED;
    private static final int STARTS = 200;

    @BeforeEach
    void recordTheMac() {
        VirtualSession.startApplications();
        VirtualSession.takeApplicationEvents();
    }

    private static String macSaw() {
        return VirtualSession.takeApplicationEvents()
            .stream()
            .map(e -> e.type() + ":" + e.keyCode())
            .collect(Collectors.joining(", "));
    }

    private static boolean captureThreadAlive(long windowId) {
        String name = "qvelkvm-capture-" + windowId;
        return Thread.getAllStackTraces().keySet().stream().anyMatch(t -> t.getName().equals(name));
    }

    /** Records the name and daemon flag of the thread each key comes on. */
    private static final class ThreadRecordingHandler extends RecordingHandler {
        final List<String> threads = new ArrayList<>();

        @Override
        protected synchronized void record(char kind, int scanCode, int lockKeyState) {
            Thread current = Thread.currentThread();
            threads.add(current.getName() + (current.isDaemon() ? " daemon" : ""));
            super.record(kind, scanCode, lockKeyState);
        }
    }

    @Test
    void theFirstKeyTypedAfterStartIsCapturedEveryTime() {
        long window = 7001; // the same window each time: close leaves nothing that the next start meets
        List<String> lost = new ArrayList<>();
        for (int i = 0; i < STARTS; i++) {
            RecordingHandler handler = new RecordingHandler();
            try (KeyCapture capture = KeyCapture.start(window, handler)) {
                capture.setFocused(true);
                VirtualSession.postKey(0, true, NC); // A
                VirtualSession.postKey(0, false, NC);
                String remote = handler.calls();
                String mac = macSaw();
                if (!remote.equals("P 30 1, R 30 1") || !mac.isEmpty()) {
                    lost.add("start " + i + ": remote [" + remote + "], Mac [" + mac + "]");
                }
            }
        }
        System.out.println("first key captured: " + (STARTS - lost.size()) + " of " + STARTS);
        assertEquals(List.of(), lost);
    }

    @Test
    void closeFromAnotherThreadEndsTheLoopReleasesHeldKeysAndASecondCloseDoesNothing() throws Exception {
        long window = 7002;
        ThreadRecordingHandler handler = new ThreadRecordingHandler();
        KeyCapture capture = KeyCapture.start(window, handler, Duration.ofSeconds(30));
        assertEquals(window, capture.windowId());
        assertTrue(capture.isRunning());
        capture.setFocused(true);
        VirtualSession.postKey(0, true, NC); // A held down while the capture closes

        Thread closer = new Thread(capture::close);
        closer.start();
        closer.join(10_000);
        assertFalse(closer.isAlive(), "close returned");
        assertFalse(capture.isRunning());
        assertFalse(NativeKVM.isEventLoopRunning(window));
        assertFalse(captureThreadAlive(window));
        assertEquals("P 30 1, R 30 1", handler.calls(), "the held key was released by the library");
        assertEquals(List.of("qvelkvm-capture-7002 daemon", "qvelkvm-capture-7002 daemon"), handler.threads);

        capture.close();
        assertFalse(capture.isRunning());
        // The window's processor is gone with its loop: keys go to the Mac.
        VirtualSession.postKey(0, false, NC);
        VirtualSession.postKey(0, true, NC);
        VirtualSession.postKey(0, false, NC);
        assertEquals("11:0, 10:0, 11:0", macSaw());
        assertEquals("P 30 1, R 30 1", handler.calls());
    }

    @Test
    void closeFromTheHandlerEndsTheLoopOnceTheHandlerReturns() throws Exception {
        long window = 7003;
        KeyCapture[] capture = new KeyCapture[1];
        RecordingHandler handler = new RecordingHandler() {
            @Override
            public void keyPressed(int scanCode, int lockKeyState) {
                super.keyPressed(scanCode, lockKeyState);
                capture[0].close(); // on the capture's own thread: must not wait for itself
            }
        };
        capture[0] = KeyCapture.start(window, handler);
        capture[0].setFocused(true);
        VirtualSession.postKey(0, true, NC);
        long deadline = System.nanoTime() + 10_000_000_000L;
        while (capture[0].isRunning() && System.nanoTime() < deadline) {
            Thread.sleep(1);
        }
        assertFalse(capture[0].isRunning());
        VirtualSession.postKey(0, false, NC);
        assertEquals("P 30 1, R 30 1", handler.calls());
        capture[0].close();
    }

    static List<Arguments> refusedRegistrations() {
        return List.of(Arguments.of("window 0", 0L, new RecordingHandler()),
                       Arguments.of("a handler without keyPressed/keyReleased", 7004L, new Object()));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("refusedRegistrations")
    void aRefusedRegistrationThrowsAndLeavesNoThread(String why, long window, Object handler) {
        IllegalStateException e = assertThrows(
            IllegalStateException.class, () -> KeyCapture.start(window, handler, Duration.ofSeconds(30)));
        assertTrue(e.getMessage().contains("refused"), e.getMessage());
        assertFalse(captureThreadAlive(window));
        assertFalse(NativeKVM.isEventLoopRunning(window));
    }
}
