package com.quorvel.kvm.fuzz;

/** Where the fuzzer's handlers send every key; the native side checks each one as it comes. */
public final class Reports {
    private Reports() {}

    /** Registered by the fuzzer itself. */
    public static native void key(Object handler, boolean pressed, int scanCode, int lockKeyState);
}
