package com.quorvel.kvm.soak;

/** Counters of the library under test, from the soak build of libqvelKVMIO. */
final class SoakProbe {
    static {
        System.loadLibrary("qvelKVMIO");
    }

    private SoakProbe() {}

    /** Processors alive now, listed or not. */
    static native long liveProcessors();

    /** Global references to handlers that the library holds now. */
    static native long liveGlobalRefs();

    /** Processors in the window registry now. */
    static native int listedWindows();

    /** Whether some processor has focus. */
    static native boolean anyFocused();
}
