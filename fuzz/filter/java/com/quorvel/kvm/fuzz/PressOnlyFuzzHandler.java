package com.quorvel.kvm.fuzz;

/** Lacks keyReleased(int,int): binding it must fail and leave the previous binding alone. */
public class PressOnlyFuzzHandler {
    public void keyPressed(int scanCode, int lockKeyState) {
        Reports.key(this, true, scanCode, lockKeyState);
    }
}
