package com.quorvel.kvm.testsupport;

/** Has keyPressed(int,int) but no keyReleased(int,int): not a usable handler. */
public class PressOnlyHandler {
    public int presses;

    public void keyPressed(int scanCode, int lockKeyState) {
        presses++;
    }
}
