package com.quorvel.kvm.nativekeyboard;

/**
 * The state of a window's key capture, as a {@link KeyCapture.StateListener} is told it: whether the
 * window's keys go to the remote computer now, and if not, why not. A capture begins
 * {@link #NOT_FOCUSED}; each change is told once, in order.
 */
public enum CaptureState {
    /** The window has focus and its event tap listens: its keys go to the remote computer. */
    CAPTURING(1),
    /** The window does not have focus: keys go to the Mac's own applications. */
    NOT_FOCUSED(2),
    /**
     * Paused: an application has secure event input on (a password field, Terminal's Secure Keyboard
     * Entry), and the system gives no tap any key until it goes off; capture resumes by itself.
     */
    SECURE_INPUT(3),
    /**
     * The system disabled the tap for user input three times within ten seconds: it stays off, and
     * keys go to the Mac, until the window gains focus again.
     */
    USER_INPUT_OFF(4),
    /**
     * The tap timed out (a handler took too long to return) and is on again: keys typed meanwhile
     * went to the Mac.
     */
    TIMED_OUT(5),
    /**
     * The application lacks the Accessibility permission, so no capture runs (see
     * {@link KeyboardAccessException}).
     */
    ACCESS_MISSING(6),
    /** The capture's event loop has ended. */
    ENDED(7);

    private final int code;

    CaptureState(int code) {
        this.code = code;
    }

    /** @return the number the native library gives this state ({@link CaptureStateHandler}) */
    public int code() {
        return code;
    }

    /**
     * @param code a number the native library gives ({@link CaptureStateHandler})
     * @return the state with that number
     * @throws IllegalArgumentException for a number that names no state
     */
    public static CaptureState of(int code) {
        for (CaptureState state : values()) {
            if (state.code == code) {
                return state;
            }
        }
        throw new IllegalArgumentException("no capture state has the number " + code);
    }
}
