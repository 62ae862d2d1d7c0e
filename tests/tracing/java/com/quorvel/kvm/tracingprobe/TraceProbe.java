package com.quorvel.kvm.tracingprobe;

import com.quorvel.kvm.nativekeyboard.NativeKVM;

/**
 * Loads the library in a JVM of its own, so that its trace reads the configuration of the working
 * directory it is started in, and makes one traced call.
 *
 * <p>With the argument "load-only" it only loads the library.
 */
public final class TraceProbe {
    private TraceProbe() {}

    public static void main(String[] args) throws ClassNotFoundException {
        if (args.length > 0 && args[0].equals("load-only")) {
            Class.forName("com.quorvel.kvm.nativekeyboard.NativeKVM");
            System.out.println("probe: loaded");
            return;
        }
        System.out.println("probe: id=" + NativeKVM.getLibraryId());
    }
}
