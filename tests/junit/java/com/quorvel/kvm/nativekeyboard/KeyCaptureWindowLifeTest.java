package com.quorvel.kvm.nativekeyboard;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quorvel.kvm.testsupport.RecordingHandler;
import com.quorvel.kvm.viewer.ViewerWindow;
import com.quorvel.kvm.vsession.VirtualSession;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.function.Consumer;
import java.util.stream.Collectors;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * A KeyCapture keeps to its own window's life: one open capture per window, nothing named after
 * close, its own loop only, and arguments checked before anything starts.
 */
class KeyCaptureWindowLifeTest {
    private static final long NC = VirtualSession.FLAG_NON_COALESCED;
    private static final long CMD = VirtualSession.FLAG_COMMAND | 0x8 | NC; // left Command
    private static long nextWindow = 7100;

    private final List<AutoCloseable> opened = new ArrayList<>();

    @BeforeEach
    void recordTheMac() {
        VirtualSession.startApplications();
        VirtualSession.takeApplicationEvents();
    }

    @AfterEach
    void closeEverything() throws Exception {
        for (AutoCloseable c : opened) {
            c.close();
        }
    }

    private KeyCapture open(KeyCapture capture) {
        opened.add(capture);
        return capture;
    }

    private static String macSaw() {
        return VirtualSession.takeApplicationEvents()
            .stream()
            .map(e -> e.type() + ":" + e.keyCode())
            .collect(Collectors.joining(", "));
    }

    private static void typeA() {
        VirtualSession.postKey(0, true, NC);
        VirtualSession.postKey(0, false, NC);
    }

    private static long captureThreads(long windowId) {
        String name = "qvelkvm-capture-" + windowId;
        return Thread.getAllStackTraces().keySet().stream().filter(t -> t.getName().equals(name)).count();
    }

    /** Nothing of a capture of the window runs, and a new one starts and captures. */
    private void assertNothingLeftAndTheWindowStartsAgain(long window) {
        assertEquals(0, captureThreads(window));
        assertFalse(NativeKVM.isEventLoopRunning(window));
        RecordingHandler handler = new RecordingHandler();
        KeyCapture again = open(KeyCapture.start(window, handler));
        again.setFocused(true);
        typeA();
        assertEquals("P 30 1, R 30 1", handler.calls());
        assertEquals("", macSaw());
    }

    static List<Arguments> callsAfterClose() {
        return List.of(
            Arguments.of("setFocused(true)", (Consumer<KeyCapture>)c -> c.setFocused(true)),
            // AWT reports a closed window's focus lost after it closed.
            Arguments.of("setFocused(false)", (Consumer<KeyCapture>)c -> c.setFocused(false)),
            Arguments.of("setPassThrough(true)", (Consumer<KeyCapture>)c -> c.setPassThrough(true)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("callsAfterClose")
    void aClosedCaptureNamesItsWindowNoMore(String call, Consumer<KeyCapture> afterClose) {
        long closedWindow = ++nextWindow;
        long focusedWindow = ++nextWindow;
        KeyCapture closed = KeyCapture.start(closedWindow, new RecordingHandler());
        closed.close();
        RecordingHandler focusedHandler = new RecordingHandler();
        open(KeyCapture.start(focusedWindow, focusedHandler)).setFocused(true);

        afterClose.accept(closed);
        // Focus stays where it is: a focus call for the closed window would take it away.
        typeA();
        assertEquals("P 30 1, R 30 1", focusedHandler.calls());
        assertEquals("", macSaw());

        // The closed window left nothing in the library: a new capture of it starts as a window
        // never seen, pass-through off, so Command+Tab goes to the Mac.
        RecordingHandler handler = new RecordingHandler();
        open(KeyCapture.start(closedWindow, handler)).setFocused(true);
        VirtualSession.postFlagsChanged(55, CMD);
        VirtualSession.postKey(48, true, CMD);
        VirtualSession.postKey(48, false, CMD);
        VirtualSession.postFlagsChanged(55, NC);
        assertEquals("", handler.calls());
        assertEquals("12:55, 10:48, 11:48, 12:55", macSaw());
    }

    // AWT sends windowLostFocus after a window closes: the viewer's setFocused(false) after close()
    // must not make the window's record again, or every closed console would leave one behind.
    @Test
    void closedCapturesLeaveNoWindowBehindInTheRegistry() {
        int before = VirtualSession.registeredWindows();
        for (int i = 0; i < 50; i++) {
            KeyCapture capture = KeyCapture.start(nextWindow++, new RecordingHandler());
            capture.setFocused(true);
            capture.close();
            capture.setFocused(false);
            capture.setPassThrough(false);
        }
        assertEquals(before, VirtualSession.registeredWindows());
    }

    @Test
    void aSecondStartOfAWindowWithAnOpenCaptureIsRefusedAndTheFirstCapturesOn() {
        long window = ++nextWindow;
        RecordingHandler first = new RecordingHandler();
        KeyCapture capture = KeyCapture.start(window, first);
        IllegalStateException refused =
            assertThrows(IllegalStateException.class, () -> KeyCapture.start(window, new RecordingHandler()));
        assertTrue(refused.getMessage().contains("window " + window + " has an open capture"),
                   refused.getMessage());
        assertEquals(1, captureThreads(window));
        capture.setFocused(true);
        typeA();
        assertEquals("P 30 1, R 30 1", first.calls());
        assertEquals("", macSaw());

        capture.close();
        assertNothingLeftAndTheWindowStartsAgain(window);
        // The first capture's close, called again, ends nothing of the capture that followed it.
        capture.close();
        capture.setFocused(false);
        assertTrue(NativeKVM.isEventLoopRunning(window));
        typeA();
        assertEquals("", macSaw());
    }

    @Test
    void aStartIsRefusedWhileAnotherStartOfTheWindowWaitsForItsLoop() throws Exception {
        long window = ++nextWindow;
        CountDownLatch held = new CountDownLatch(1);
        CountDownLatch release = new CountDownLatch(1);
        RecordingHandler first = new RecordingHandler();
        KeyCapture[] started = new KeyCapture[1];
        // The first start's thread is held before it registers: no loop of the window runs yet.
        Thread starter =
            new Thread(() -> started[0] = KeyCapture.start(window, first, Duration.ofSeconds(30), c -> {
                held.countDown();
                try {
                    release.await();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }));
        starter.start();
        assertTrue(held.await(10, TimeUnit.SECONDS));
        IllegalStateException refused =
            assertThrows(IllegalStateException.class, () -> KeyCapture.start(window, new RecordingHandler()));
        assertTrue(refused.getMessage().contains("window " + window + " has an open capture"),
                   refused.getMessage());
        release.countDown();
        starter.join();
        open(started[0]).setFocused(true);
        typeA();
        assertEquals("P 30 1, R 30 1", first.calls());
        assertEquals(1, captureThreads(window));
    }

    @Test
    void aStartIsRefusedWhileALoopThatNoCaptureStartedRunsForTheWindow() throws Exception {
        long window = ++nextWindow;
        ViewerWindow<RecordingHandler> direct = ViewerWindow.register(window, new RecordingHandler());
        opened.add(direct);
        // Taken for this capture's own loop, it would give the first keys to the other handler, and
        // this capture's close would end the other loop.
        IllegalStateException refused =
            assertThrows(IllegalStateException.class, () -> KeyCapture.start(window, new RecordingHandler()));
        assertTrue(refused.getMessage().contains("window " + window), refused.getMessage());
        assertEquals(0, captureThreads(window));
        assertTrue(direct.isRunning());
        NativeKVM.setProcessMacMessages(window, true);
        typeA();
        assertEquals("P 30 1, R 30 1", direct.handler.calls());
    }

    @Test
    void aCaptureClosedFromItsHandlerStaysOpenUntilItsLoopHasEnded() throws Exception {
        long window = ++nextWindow;
        CountDownLatch inHandler = new CountDownLatch(1);
        CountDownLatch release = new CountDownLatch(1);
        KeyCapture[] old = new KeyCapture[1];
        RecordingHandler oldHandler = new RecordingHandler() {
            @Override
            public void keyPressed(int scanCode, int lockKeyState) {
                super.keyPressed(scanCode, lockKeyState);
                old[0].close(); // returns at once: on the capture's own thread
                inHandler.countDown();
                try {
                    release.await();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
        };
        old[0] = open(KeyCapture.start(window, oldHandler));
        old[0].setFocused(true);
        // The typist waits in postKey while the handler holds the key.
        Thread typist = new Thread(() -> VirtualSession.postKey(0, true, NC));
        typist.start();
        assertTrue(inHandler.await(10, TimeUnit.SECONDS));

        // The old loop still lives: a new start would find it running and take it for its own.
        assertThrows(IllegalStateException.class, () -> KeyCapture.start(window, new RecordingHandler()));
        release.countDown();
        typist.join();
        old[0].close(); // from this thread: waits until the loop has ended
        assertFalse(old[0].isRunning());
        VirtualSession.postKey(0, false, NC);
        macSaw();
        assertEquals("P 30 1, R 30 1", oldHandler.calls(), "the held key released as the loop ended");
        assertNothingLeftAndTheWindowStartsAgain(window);
    }

    @FunctionalInterface
    interface Start {
        KeyCapture start(long windowId);
    }

    static List<Arguments> rejectedArguments() {
        RecordingHandler handler = new RecordingHandler();
        return List.of(
            Arguments.of("null handler", NullPointerException.class,
                         (Start)w -> KeyCapture.start(w, (KeyEventHandler)null)),
            Arguments.of(
                "null callback", NullPointerException.class,
                (Start)w -> KeyCapture.start(w, (KeyCapture.KeyCallback)null, Duration.ofSeconds(1))),
            Arguments.of("null timeout", NullPointerException.class,
                         (Start)w -> KeyCapture.start(w, handler, null)),
            Arguments.of("zero timeout", IllegalArgumentException.class,
                         (Start)w -> KeyCapture.start(w, handler, Duration.ZERO)),
            Arguments.of("negative timeout", IllegalArgumentException.class,
                         (Start)w -> KeyCapture.start(w, handler, Duration.ofMillis(-1))),
            // Held on its thread until the start has given up, the registration then runs: the
            // start's close must end the loop that began after it.
            Arguments.of("loop not started in time", IllegalStateException.class,
                         (Start)w -> KeyCapture.start(w, handler, Duration.ofNanos(1), c -> {
                             while (!c.isClosed()) {
                                 Thread.onSpinWait();
                             }
                         })));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("rejectedArguments")
    void aStartThatThrowsLeavesNothingRunning(String why, Class<? extends Exception> thrown, Start start) {
        long window = ++nextWindow;
        assertThrows(thrown, () -> start.start(window));
        assertNothingLeftAndTheWindowStartsAgain(window);
    }

    @Test
    void aTimeoutTooLongForNanosecondsWaitsWithoutLimit() {
        long window = ++nextWindow;
        RecordingHandler handler = new RecordingHandler();
        KeyCapture capture = open(KeyCapture.start(window, handler, Duration.ofSeconds(Long.MAX_VALUE)));
        assertTrue(NativeKVM.isEventLoopRunning(window));
        capture.setFocused(true);
        typeA();
        assertEquals("P 30 1, R 30 1", handler.calls());
    }

    /**
     * A console that reconnects as the javadoc says (close, start again, set focus) while the user
     * types without pause: every handler gets presses and releases in turn and ends with A
     * released, and the Mac, which gets the keys typed while no capture runs, is never left
     * holding A nor given two downs of it in a row.
     */
    @Test
    void aConsoleReconnectingWhileTheUserTypesLeavesNoKeyHeldAnywhere() throws Exception {
        long window = ++nextWindow;
        List<RecordingHandler> handlers = new ArrayList<>();
        handlers.add(new RecordingHandler());
        KeyCapture capture = KeyCapture.start(window, handlers.get(0));
        capture.setFocused(true);
        AtomicBoolean stop = new AtomicBoolean();
        Thread typist = new Thread(() -> {
            while (!stop.get()) {
                typeA();
            }
        });
        typist.start();
        for (int round = 0; round < 40; ++round) {
            capture.close();
            RecordingHandler handler = new RecordingHandler();
            handlers.add(handler);
            capture = KeyCapture.start(window, handler);
            capture.setFocused(true);
        }
        stop.set(true);
        typist.join();
        assertTrue(VirtualSession.settle(10_000));
        capture.close();
        for (RecordingHandler handler : handlers) {
            String calls = handler.calls();
            assertFalse(calls.contains("P 30 1, P 30 1") || calls.contains("R 30 1, R 30 1") ||
                            calls.startsWith("R") || calls.endsWith("P 30 1"),
                        calls);
        }
        String mac = macSaw();
        assertFalse(mac.contains("10:0, 10:0") || mac.endsWith("10:0"), mac);
    }

    @Test
    void aLambdaGetsEachKeyWithItsDirectionOnTheCapturesThread() {
        long window = ++nextWindow;
        List<String> keys = new ArrayList<>();
        KeyCapture capture = open(KeyCapture.start(window, (pressed, scanCode, lock) -> {
            synchronized (keys) {
                keys.add((pressed ? "P " : "R ") + scanCode + " " + lock + " " + Thread.currentThread().getName());
    }
}));
capture.setFocused(true);
typeA();
VirtualSession.postFlagsChanged(57, VirtualSession.FLAG_ALPHA_SHIFT | NC); // Caps Lock on
String thread = " qvelkvm-capture-" + window;
synchronized (keys) {
    assertEquals(List.of("P 30 1" + thread, "R 30 1" + thread, "P 58 3" + thread, "R 58 3" + thread), keys);
}
assertEquals("", macSaw());
VirtualSession.postFlagsChanged(57, NC);
}
}
