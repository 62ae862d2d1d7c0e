package com.quorvel.kvm.nativekeyboard;

import com.quorvel.kvm.testsupport.RecordingHandler;
import com.quorvel.kvm.vsession.VirtualSession;

/**
 * Registers a window whose tap is refused: with "untrusted" the process is not trusted for
 * accessibility; with "refused" it is, and the session refuses the tap all the same.
 */
public final class RefusedTapProbe {
    private RefusedTapProbe() {}

    public static void main(String[] args) {
        if (args.length > 0 && args[0].equals("refused")) {
            VirtualSession.setRefuseTaps(true);
        } else {
            VirtualSession.setAccessibility(false, true);
        }
        boolean result = NativeKVM.registerWindowById(7, new RecordingHandler());
        System.out.println("registration returned " + result);
    }
}
