package com.quorvel.kvm.nativekeyboard;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quorvel.kvm.testsupport.RecordingHandler;
import com.quorvel.kvm.viewer.ViewerWindow;
import com.quorvel.kvm.vsession.VirtualSession;
import com.quorvel.kvm.vsession.VirtualSession.ApplicationEvent;
import java.util.List;
import java.util.stream.Collectors;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** One registered window with focus, as a viewer runs it: what the remote gets, what the Mac sees. */
class KeyCaptureTest {
    // Left and right Command as a Mac keyboard gives them: the class bit and the key's own device bit.
    private static final long CMD = VirtualSession.FLAG_COMMAND | 0x8 | VirtualSession.FLAG_NON_COALESCED;
    private static final long RIGHT_CMD =
        VirtualSession.FLAG_COMMAND | 0x10 | VirtualSession.FLAG_NON_COALESCED;
    private static final long CAPS = VirtualSession.FLAG_ALPHA_SHIFT | VirtualSession.FLAG_NON_COALESCED;
    private static long nextWindow = 1000;

    private ViewerWindow<RecordingHandler> window;

    @BeforeEach
    void registerAndFocus() throws InterruptedException {
        VirtualSession.startApplications();
        window = ViewerWindow.register(++nextWindow, new RecordingHandler());
        NativeKVM.setProcessMacMessages(window.id, true);
        VirtualSession.takeApplicationEvents();
    }

    @AfterEach
    void stop() throws InterruptedException {
        assertTrue(window.stop(), "the registration returned true once its loop ended");
        window.close();
    }

    /** What reached the local applications, as "down 0, up 0, flags 55". */
    private static String macSaw() {
        List<ApplicationEvent> events = VirtualSession.takeApplicationEvents();
        return events.stream()
            .map(e
                 -> (e.type() == VirtualSession.KEY_DOWN ? "down "
                     : e.type() == VirtualSession.KEY_UP ? "up "
                                                         : "flags ") +
                        e.keyCode())
            .collect(Collectors.joining(", "));
    }

    private static void type(int keyCode, long flags) {
        VirtualSession.postKey(keyCode, true, flags);
        VirtualSession.postKey(keyCode, false, flags);
    }

    @Test
    void typedKeysReachTheRemoteAsScanCodesOnTheLoopThreadAndNotTheMac() {
        type(0, VirtualSession.FLAG_NON_COALESCED);
        VirtualSession.postFlagsChanged(57, CAPS); // Caps Lock on
        type(0, CAPS);
        VirtualSession.postFlagsChanged(57, VirtualSession.FLAG_NON_COALESCED);
        type(36, VirtualSession.FLAG_NON_COALESCED); // Return
        assertEquals("P 30 1, R 30 1, P 58 3, R 58 3, P 30 3, R 30 3, P 58 1, R 58 1, P 28 1, R 28 1",
                     window.handler.calls());
        assertEquals("", macSaw());
        for (RecordingHandler.Call call : window.handler.snapshot()) {
            assertEquals(window.threadId(), call.threadId, "reported on the registration's own thread");
        }
    }

    @Test
    void withoutFocusEveryKeyGoesToTheMac() {
        NativeKVM.setProcessMacMessages(window.id, false);
        type(0, VirtualSession.FLAG_NON_COALESCED);
        VirtualSession.postFlagsChanged(56, VirtualSession.FLAG_SHIFT | VirtualSession.FLAG_NON_COALESCED);
        VirtualSession.postFlagsChanged(56, VirtualSession.FLAG_NON_COALESCED);
        assertEquals("", window.handler.calls());
        assertEquals("down 0, up 0, flags 56, flags 56", macSaw());
    }

    @Test
    void commandShortcutsGoToTheMacUnlessPassThroughIsOn() {
        NativeKVM.setPassthroughEnabled(window.id, false);
        VirtualSession.postFlagsChanged(55, CMD);
        type(48, CMD);
        VirtualSession.postFlagsChanged(55, VirtualSession.FLAG_NON_COALESCED);
        assertEquals("", window.handler.calls());
        assertEquals("flags 55, down 48, up 48, flags 55", macSaw());

        NativeKVM.setPassthroughEnabled(window.id, true);
        VirtualSession.postFlagsChanged(55, CMD);
        type(48, CMD);
        VirtualSession.postFlagsChanged(55, VirtualSession.FLAG_NON_COALESCED);
        type(130, VirtualSession.FLAG_NON_COALESCED); // no scan code, reported only with pass-through on
        assertEquals("P 107 1, P 15 1, R 15 1, R 107 1, P 0 1, R 0 1", window.handler.calls());
        assertEquals("", macSaw());

        NativeKVM.setPassthroughEnabled(window.id, false);
        type(130, VirtualSession.FLAG_NON_COALESCED);
        assertEquals("down 130, up 130", macSaw());
    }

    @Test
    void focusAndPassThroughSwitchedFromAnotherThreadTakeEffect() throws Exception {
        Thread switcher = new Thread(() -> {
            NativeKVM.setProcessMacMessages(window.id, false);
            NativeKVM.setPassthroughEnabled(window.id, true);
        });
        switcher.start();
        switcher.join();
        type(0, VirtualSession.FLAG_NON_COALESCED);
        assertEquals("down 0, up 0", macSaw());
        switcher = new Thread(() -> NativeKVM.setProcessMacMessages(window.id, true));
        switcher.start();
        switcher.join();
        VirtualSession.postFlagsChanged(54, RIGHT_CMD);
        VirtualSession.postFlagsChanged(54, VirtualSession.FLAG_NON_COALESCED);
        assertEquals("P 108 1, R 108 1", window.handler.calls());
        assertEquals("", macSaw());
    }

    @Test
    void theLoopRunsOnWhenTheWindowIsUnregisteredUnfocusedOrPassThroughIsOff() throws InterruptedException {
        NativeKVM.unregisterWindowById(window.id);
        NativeKVM.setProcessMacMessages(window.id, false);
        NativeKVM.setPassthroughEnabled(window.id, false);
        assertTrue(window.isRunning());
        assertTrue(NativeKVM.isEventLoopRunning(window.id), "the window's loop still runs");
        assertEquals(null, window.result());
        // The loop's processor left the registry: the window's number now names a new one, which has
        // no loop of its own, so keys go to the Mac.
        NativeKVM.setProcessMacMessages(window.id, true);
        type(0, VirtualSession.FLAG_NON_COALESCED);
        assertEquals("", window.handler.calls());
        assertEquals("down 0, up 0", macSaw());
    }

    @Test
    void capsLockStatusFollowsTheFocusedWindow() {
        assertEquals(0, NativeKVM.getLEDKeyStatus(window.id, 0));
        VirtualSession.postFlagsChanged(57, CAPS);
        assertEquals(1, NativeKVM.getLEDKeyStatus(window.id, 0));
        long other = window.id + 500_000;
        assertEquals(1, NativeKVM.getLEDKeyStatus(other, 0),
                     "any window answers with the focused one's state");
        NativeKVM.setProcessMacMessages(window.id, false);
        assertEquals(0, NativeKVM.getLEDKeyStatus(window.id, 0));
        NativeKVM.unregisterWindowById(other);
        NativeKVM.setProcessMacMessages(window.id, true);
        VirtualSession.postFlagsChanged(57, VirtualSession.FLAG_NON_COALESCED);
        assertEquals(0, NativeKVM.getLEDKeyStatus(window.id, 0));
    }

    @Test
    void cursorWarpsForAWindowAndNotForWindowZero() {
        NativeKVM.setCursorLocation(window.id, 10, 20);
        assertEquals(new VirtualSession.Point(10, 20), VirtualSession.cursor());
        NativeKVM.setCursorLocation(0, 300, 400);
        assertEquals(new VirtualSession.Point(10, 20), VirtualSession.cursor());
        NativeKVM.setCursorLocation(window.id, -5, 10);
        assertEquals(new VirtualSession.Point(-5, 10), VirtualSession.cursor());
        assertFalse(window.handler.count() > 0);
    }
}
