package com.quorvel.kvm.nativekeyboard;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quorvel.kvm.testsupport.RecordingHandler;
import com.quorvel.kvm.viewer.ViewerWindow;
import com.quorvel.kvm.vsession.VirtualSession;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** Event loops on registration threads: several windows, time-outs, the end of a loop, refusal. */
class EventLoopTest {
    private static final long NC = VirtualSession.FLAG_NON_COALESCED;
    // Left Command as a Mac keyboard gives it: the class bit and the key's own device bit. (With the
    // class bit alone a focus gain's reading of the keyboard, which may already count a Command
    // press still on its way to the tap, would decide its direction.)
    private static final long CMD = VirtualSession.FLAG_COMMAND | 0x8 | NC;

    @AfterEach
    void restore() {
        VirtualSession.setTapTimeout(1000);
    }

    private static void type(int keyCode, long flags) {
        VirtualSession.postKey(keyCode, true, flags);
        VirtualSession.postKey(keyCode, false, flags);
    }

    private static void commandTab() {
        VirtualSession.postFlagsChanged(55, CMD);
        type(48, CMD);
        VirtualSession.postFlagsChanged(55, NC);
    }

    @Test
    void withTwoWindowsEachKeyIsReportedOnceToTheFocusedWindowOnItsOwnThread() throws Exception {
        VirtualSession.startApplications();
        try (ViewerWindow<RecordingHandler> a = ViewerWindow.register(2001, new RecordingHandler());
             ViewerWindow<RecordingHandler> b = ViewerWindow.register(2002, new RecordingHandler())) {
            VirtualSession.takeApplicationEvents();
            NativeKVM.setProcessMacMessages(a.id, true);
            commandTab(); // pass-through off: the Mac's, and Command is tracked once
            type(0, NC);
            assertEquals("P 30 1, R 30 1", a.handler.calls());
            assertEquals("", b.handler.calls());
            // Command down, Tab down, Tab up, Command up.
            assertEquals(4, VirtualSession.takeApplicationEvents().size(), "Cmd-Tab reached the Mac");

            NativeKVM.setProcessMacMessages(b.id, true);
            NativeKVM.setPassthroughEnabled(b.id, true);
            commandTab();
            type(11, NC);
            assertEquals("P 107 1, P 15 1, R 15 1, R 107 1, P 48 1, R 48 1", b.handler.calls());
            assertEquals("P 30 1, R 30 1", a.handler.calls());
            assertEquals(0, VirtualSession.takeApplicationEvents().size());
            for (RecordingHandler.Call call : a.handler.snapshot()) {
                assertEquals(a.threadId(), call.threadId);
            }
            for (RecordingHandler.Call call : b.handler.snapshot()) {
                assertEquals(b.threadId(), call.threadId);
            }
            assertTrue(a.stop());
            assertTrue(b.stop());
        }
    }

    /** Blocks in keyPressed while the gate is closed. */
    static final class GateHandler extends RecordingHandler {
        volatile boolean slow;
        final CountDownLatch entered = new CountDownLatch(1);
        final CountDownLatch release = new CountDownLatch(1);

        @Override
        public void keyPressed(int scanCode, int lockKeyState) {
            super.keyPressed(scanCode, lockKeyState);
            if (slow) {
                entered.countDown();
                try {
                    release.await(30, TimeUnit.SECONDS);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
        }
    }

    @ParameterizedTest(name = "focus kept: {0}")
    @ValueSource(booleans = {true, false})
    void aSlowHandlerTripsTheTimeOutAndTheTapComesBack(boolean focusKept) throws Exception {
        VirtualSession.startApplications();
        VirtualSession.setTapTimeout(100);
        GateHandler handler = new GateHandler();
        try (ViewerWindow<GateHandler> w = ViewerWindow.register(focusKept ? 2101 : 2102, handler)) {
            NativeKVM.setProcessMacMessages(w.id, true);
            int live = VirtualSession.liveTapCount(false);
            VirtualSession.takeApplicationEvents();
            handler.slow = true;
            VirtualSession.postKey(0, true); // returns after the time-out; the event travels on
            assertTrue(handler.entered.await(10, TimeUnit.SECONDS));
            assertEquals(live - 1, VirtualSession.liveTapCount(false), "the session switched the tap off");
            assertEquals(1, VirtualSession.takeApplicationEvents().size());
            if (!focusKept) {
                NativeKVM.setProcessMacMessages(w.id, false);
            }
            handler.slow = false;
            handler.release.countDown(); // the late callback returns; the notification follows
            if (focusKept) {
                assertTrue(VirtualSession.awaitLiveTaps(false, live, 10_000),
                           "the loop switched its tap on again");
            } else {
                assertTrue(VirtualSession.awaitIdle(10_000));
                assertEquals(live - 1, VirtualSession.liveTapCount(false), "without focus the tap stays off");
            }

            NativeKVM.setProcessMacMessages(w.id, true);
            assertEquals(live, VirtualSession.liveTapCount(false),
                         "focus switches the tap on before it returns");
            type(1, NC);
            // The key held through the gap was released to the remote; its key-up is the Mac's.
            assertEquals("P 30 1, R 30 1, P 31 1, R 31 1", handler.calls());
            VirtualSession.postKey(0, false);
            assertTrue(w.stop());
        }
    }

    @Test
    void stoppingTheLoopEndsTheRegistrationAndANewOneStartsAfresh() throws Exception {
        ViewerWindow<RecordingHandler> first = ViewerWindow.register(2201, new RecordingHandler());
        NativeKVM.setProcessMacMessages(first.id, true);
        assertTrue(first.stop());
        assertEquals(Boolean.TRUE, first.result());
        // The window's processor went with the loop; the same number registers again from scratch.
        assertEquals(0, NativeKVM.getLEDKeyStatus(first.id, 0));
        try (ViewerWindow<RecordingHandler> again = ViewerWindow.register(2201, new RecordingHandler())) {
            NativeKVM.setProcessMacMessages(again.id, true);
            type(0, NC);
            assertEquals("P 30 1, R 30 1", again.handler.calls());
            assertEquals("", first.handler.calls());
            assertTrue(again.stop());
        }
    }

    @ParameterizedTest(name = "first stopped first: {0}")
    @ValueSource(booleans = {true, false})
    void twoRegistrationsOfOneWindowEndInEitherOrder(boolean firstStopsFirst) throws Exception {
        long id = firstStopsFirst ? 2301 : 2302;
        ViewerWindow<RecordingHandler> first = ViewerWindow.register(id, new RecordingHandler());
        ViewerWindow<RecordingHandler> second = ViewerWindow.register(id, new RecordingHandler());
        NativeKVM.setProcessMacMessages(id, true);
        type(0, NC);
        assertEquals("P 30 1, R 30 1", second.handler.calls(), "the latest registration's loop reports");
        assertEquals("", first.handler.calls());
        ViewerWindow<RecordingHandler> early = firstStopsFirst ? first : second;
        ViewerWindow<RecordingHandler> late = firstStopsFirst ? second : first;
        assertTrue(early.stop());
        type(2, NC); // the other loop still runs and the window keeps its processor
        assertTrue(late.handler.calls().endsWith("P 32 1, R 32 1") || early == second,
                   "the remaining loop reports once it is the window's current one");
        assertTrue(late.stop());
        first.close();
        second.close();
    }

    /** Registers its own window again from inside its first keyPressed, and keeps the answer. */
    static final class RegisteringHandler extends RecordingHandler {
        volatile long window;
        volatile Boolean nested;

        @Override
        public void keyPressed(int scanCode, int lockKeyState) {
            super.keyPressed(scanCode, lockKeyState);
            if (nested == null) {
                nested = NativeKVM.registerWindowById(window, this);
            }
        }
    }

    // A loop nested inside a key's report would hold that key until the tap's time-out and then let
    // it reach the Mac as well: the registration is refused at once, and the key is the remote's only.
    @Test
    void aRegistrationFromInsideAHandlerIsRefusedAndTheKeyGoesToTheRemoteOnly() throws Exception {
        VirtualSession.startApplications();
        VirtualSession.setTapTimeout(60_000); // a key held until a time-out would hang the post
        RegisteringHandler handler = new RegisteringHandler();
        handler.window = 2451;
        try (ViewerWindow<RegisteringHandler> w = ViewerWindow.register(handler.window, handler)) {
            NativeKVM.setProcessMacMessages(w.id, true);
            VirtualSession.takeApplicationEvents();
            type(0, NC);
            assertEquals(Boolean.FALSE, handler.nested);
            assertEquals("P 30 1, R 30 1", handler.calls());
            assertEquals(0, VirtualSession.takeApplicationEvents().size(), "the Mac got nothing");
            assertTrue(w.stop());
        }
    }

    /** Ends its window's loop from inside its first keyPressed. */
    static final class EndingHandler extends RecordingHandler {
        volatile long window;

        @Override
        public void keyPressed(int scanCode, int lockKeyState) {
            super.keyPressed(scanCode, lockKeyState);
            NativeKVM.endEventLoop(window);
        }
    }

    @Test
    void endEventLoopFromTheWindowsOwnHandlerEndsTheLoopOnceTheHandlerReturns() throws Exception {
        VirtualSession.startApplications();
        EndingHandler handler = new EndingHandler();
        handler.window = 2401;
        try (ViewerWindow<EndingHandler> w = ViewerWindow.register(handler.window, handler)) {
            NativeKVM.setProcessMacMessages(w.id, true);
            VirtualSession.takeApplicationEvents();
            VirtualSession.postKey(0, true, NC);
            assertTrue(w.awaitEnd(), "the registration returned");
            assertEquals(Boolean.TRUE, w.result());
            // The key its handler held was released as the loop ended; its key-up is the Mac's.
            assertEquals("P 30 1, R 30 1", handler.calls());
            VirtualSession.postKey(0, false, NC);
            assertEquals(1, VirtualSession.takeApplicationEvents().size());
            assertEquals(false, NativeKVM.isEventLoopRunning(w.id));
        }
    }

    @Test
    void endEventLoopFromAnotherThreadEndsEveryLoopOfTheWindowAndNothingElse() throws Exception {
        try (ViewerWindow<RecordingHandler> a1 = ViewerWindow.register(2501, new RecordingHandler());
             ViewerWindow<RecordingHandler> a2 = ViewerWindow.register(2501, new RecordingHandler());
             ViewerWindow<RecordingHandler> b = ViewerWindow.register(2502, new RecordingHandler())) {
            assertTrue(NativeKVM.isEventLoopRunning(2501));
            Thread other = new Thread(() -> {
                NativeKVM.endEventLoop(2501);
                NativeKVM.endEventLoop(2501); // twice: nothing more
                NativeKVM.endEventLoop(2599); // a window without a loop: nothing
                NativeKVM.endEventLoop(0);
            });
            other.start();
            other.join();
            assertTrue(a1.awaitEnd());
            assertTrue(a2.awaitEnd());
            assertEquals(Boolean.TRUE, a1.result());
            assertEquals(Boolean.TRUE, a2.result());
            assertEquals(false, NativeKVM.isEventLoopRunning(2501));
            assertTrue(b.isRunning() && NativeKVM.isEventLoopRunning(2502),
                       "the other window's loop runs on");
            NativeKVM.setProcessMacMessages(b.id, true);
            type(0, NC);
            assertEquals("P 30 1, R 30 1", b.handler.calls());
            assertTrue(b.stop());
        }
    }

    /**
     * Refused for want of trust, or refused while trusted, as a Mac may do on first use, or because
     * the window server's table of taps is full; or made without its key bits for want of trust.
     */
    @ParameterizedTest
    @ValueSource(strings = {"untrusted", "refused", "full", "keyless"})
    void aRefusedTapEndsTheProcessWithStatus1(String why, @TempDir Path dir)
        throws IOException, InterruptedException {
        Files.writeString(dir.resolve("qveldebug.cfg"), "qvelKVMIO=4\n", StandardCharsets.US_ASCII);
        String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        List<String> command = new ArrayList<>(List.of(java, "-Xcheck:jni"));
        // On JDK 25 the probe gets the native access this JVM was given.
        for (String option : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
            if (option.startsWith("--enable-native-access=") ||
                option.startsWith("--illegal-native-access=")) {
                command.add(option);
            }
        }
        command.addAll(List.of("-Djava.library.path=" + System.getProperty("java.library.path"), "-cp",
                               System.getProperty("qvel.test.classpath"), RefusedTapProbe.class.getName(),
                               why));
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.directory(dir.toFile());
        builder.redirectErrorStream(true);
        Process probe = builder.start();
        String output = new String(probe.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(probe.waitFor(60, TimeUnit.SECONDS));
        assertEquals(1, probe.exitValue(), output);
        int trace = output.indexOf("KeyEventProcessor::startProcessingEvents: failed to create event tap\n");
        assertTrue(trace >= 0, output);
        // Then the user is told, in the system log (standard error here), what to do.
        int told = output.indexOf("keyboard capture needs the Accessibility permission for this application. "
                                  + "Grant it in System Settings > Privacy & Security > Accessibility");
        assertTrue(told > trace, output);
        assertTrue(!output.contains("registration returned"), output);
    }
}
