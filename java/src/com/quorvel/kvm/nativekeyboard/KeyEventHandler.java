package com.quorvel.kvm.nativekeyboard;

/**
 * Receives the keys that the native library captures while a viewer window has focus.
 *
 * <p>Both methods are called on the thread that registered the window (the thread blocked in
 * {@link NativeKVM#registerWindowById}), one key at a time. A method that throws does not stop
 * capture: the exception is printed and cleared, and the next key is delivered as usual.
 *
 * <p><b>Return quickly.</b> The library's event tap sees every key of the login session before any
 * application does, and the system holds each key until the tap's callback, and so this handler,
 * has returned: while a method runs, typing stalls in every application on the Mac. When it runs
 * longer than the system's tap time-out (Apple does not document its length; about a second is
 * commonly reported), the system switches the tap off: the keys typed meanwhile go to the Mac, not
 * to the remote computer. Once the handler has returned, the library switches the tap back on and
 * reports released the keys the remote computer holds. So hand the work (sending the key to the
 * remote computer) to another thread, through a queue, and return.
 *
 * <p>The remote computer is meant to hold exactly the keys the user holds. Every key reported
 * pressed is reported released once, by its own key-up or, when the library is about to lose sight
 * of that key-up, without one: when the window loses focus ({@link NativeKVM#setProcessMacMessages}
 * with false, or true for another window), when it is unregistered, when its event loop ends (just
 * before {@code registerWindowById} returns), when the system switches the library's event tap off
 * (a time-out, user input), and when secure event input comes on (a password field, Terminal's
 * Secure Keyboard Entry), which hides key-downs and key-ups from every tap. Such releases come on
 * the same registering thread, never on the thread that made the change, shortly after it:
 * keys first in ascending key code, then the modifiers, each with the lock-key state last recorded.
 * A key whose press the Mac got (say, one held as focus arrived) is never reported released. Caps
 * Lock is reported as a press and a release at each switch, never as held.
 *
 * <p>The library finds the two methods by their names and parameters, so this interface has two
 * and no lambda fits it; for a lambda, {@link KeyCapture.KeyCallback} takes both kinds of key:
 * {@code KeyCapture.start(windowId, (pressed, scanCode, lock) -> ...)}.
 */
public interface KeyEventHandler {
    /**
     * A key went down.
     *
     * @param scanCode the key's PC scan code (one byte, never an E0 pair); 0 when the key has none. The
     *     <a href="doc-files/keymap.svg">key map</a> shows the scan code of each Mac key
     * @param lockKeyState bit 0 (Num Lock) always set, bit 1 set while Caps Lock is on: 1 or 3
     */
    void keyPressed(int scanCode, int lockKeyState);

    /**
     * A key went up.
     *
     * @param scanCode the key's PC scan code; 0 when the key has none
     * @param lockKeyState 1, or 3 while Caps Lock is on
     */
    void keyReleased(int scanCode, int lockKeyState);
}
