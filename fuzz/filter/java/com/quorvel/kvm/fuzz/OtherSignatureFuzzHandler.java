package com.quorvel.kvm.fuzz;

/** The two names with other signatures: not a handler either. */
public class OtherSignatureFuzzHandler {
    public void keyPressed(long scanCode, long lockKeyState) {}

    public void keyReleased(String key) {}
}
