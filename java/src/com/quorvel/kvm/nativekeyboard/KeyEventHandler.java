package com.quorvel.kvm.nativekeyboard;

/**
 * Receives the keys that the native library captures while a viewer window has focus.
 *
 * <p>Both methods are called on the thread that registered the window (the thread blocked in
 * {@link NativeKVM#registerWindowById}), one key at a time. A method that throws does not stop
 * capture: the exception is printed and cleared, and the next key is delivered as usual.
 */
public interface KeyEventHandler {
    /**
     * A key went down.
     *
     * @param scanCode the key's PC scan code (one byte, never an E0 pair); 0 when the key has none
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
