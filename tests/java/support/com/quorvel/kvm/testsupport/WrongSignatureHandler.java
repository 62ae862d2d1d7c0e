package com.quorvel.kvm.testsupport;

/** The two method names with other signatures: not a usable handler. */
public class WrongSignatureHandler {
    public void keyPressed(long scanCode, long lockKeyState) {}

    public void keyReleased(String key) {}
}
