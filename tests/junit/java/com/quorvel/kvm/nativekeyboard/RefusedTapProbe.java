package com.quorvel.kvm.nativekeyboard;

import com.quorvel.kvm.testsupport.RecordingHandler;
import com.quorvel.kvm.vsession.VirtualSession;

/** Registers a window in a process that is not trusted for accessibility: the tap is refused. */
public final class RefusedTapProbe {
    private RefusedTapProbe() {}

    public static void main(String[] args) {
        VirtualSession.setAccessibility(false, true);
        boolean result = NativeKVM.registerWindowById(7, new RecordingHandler());
        System.out.println("registration returned " + result);
    }
}
