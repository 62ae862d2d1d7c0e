package com.quorvel.kvm.fuzz;

import com.quorvel.kvm.nativekeyboard.KeyEventHandler;

/** A handler as a viewer would write one: each key goes straight on to the checks. */
public class FuzzHandler implements KeyEventHandler {
    @Override
    public void keyPressed(int scanCode, int lockKeyState) {
        Reports.key(this, true, scanCode, lockKeyState);
    }

    @Override
    public void keyReleased(int scanCode, int lockKeyState) {
        Reports.key(this, false, scanCode, lockKeyState);
    }
}
