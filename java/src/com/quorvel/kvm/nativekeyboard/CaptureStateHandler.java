package com.quorvel.kvm.nativekeyboard;

/**
 * What a handler given to {@link NativeKVM#registerWindow} or {@link NativeKVM#registerWindowById}
 * may implement besides {@link KeyEventHandler}'s two methods, to be told the capture's state. The
 * library looks for the method once, when it binds the handler; a handler without it is bound all
 * the same. {@link KeyCapture} implements it for its {@link KeyCapture.StateListener}, which is
 * what a viewer usually wants.
 *
 * <p>The method is called on the window's event-loop thread, at each change of state (never twice
 * in a row with the same state): as the loop serves a focus change, sees secure input come or go,
 * or is told its tap was disabled, and as it ends; never for a key (the first key event after focus
 * arrives may carry the change to capturing, told before that key is judged). Like the key methods
 * it must return quickly, and it must not wait for another thread.
 */
public interface CaptureStateHandler {
    /**
     * The capture's state changed.
     *
     * @param state the new state's number, {@link CaptureState#code()}
     */
    void captureStateChanged(int state);
}
