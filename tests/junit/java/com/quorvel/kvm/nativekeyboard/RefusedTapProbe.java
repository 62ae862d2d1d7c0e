package com.quorvel.kvm.nativekeyboard;

import com.quorvel.kvm.testsupport.RecordingHandler;
import com.quorvel.kvm.vsession.VirtualSession;

/**
 * Registers a window whose tap is refused: with "untrusted" the process is not trusted for
 * accessibility; with "refused" it is, and the session refuses the tap all the same; with "full"
 * the window server's table of 512 taps is full of other registrations' taps; with "keyless" it is
 * not trusted and the tap is made without its key-down and key-up bits, which counts as refused.
 */
public final class RefusedTapProbe {
    private RefusedTapProbe() {}

    public static void main(String[] args) {
        String why = args.length > 0 ? args[0] : "untrusted";
        if (why.equals("refused")) {
            VirtualSession.setRefuseTaps(true);
        } else if (why.equals("full")) {
            fillTheTableOfTaps();
        } else if (why.equals("keyless")) {
            VirtualSession.setAccessibility(false, true);
            VirtualSession.setUntrustedTapKeysCleared(true);
        } else {
            VirtualSession.setAccessibility(false, true);
        }
        boolean result = NativeKVM.registerWindowById(7, new RecordingHandler());
        System.out.println("registration returned " + result);
    }

    /** Windows 1000 on, each registered on a daemon thread of its own, until 512 taps are listed. */
    private static void fillTheTableOfTaps() {
        for (long window = 1000; VirtualSession.taps().size() < 512; window++) {
            long id = window;
            Thread registration = new Thread(() -> NativeKVM.registerWindowById(id, new RecordingHandler()));
            registration.setDaemon(true);
            registration.start();
            long deadline = System.nanoTime() + 10_000_000_000L;
            while (!NativeKVM.isEventLoopRunning(id) && System.nanoTime() < deadline) {
                Thread.onSpinWait();
            }
        }
    }
}
