package com.quorvel.kvm.testsupport;

/** Records each key, then throws: capture must go on regardless. */
public class ThrowingHandler extends RecordingHandler {
    @Override
    public void keyPressed(int scanCode, int lockKeyState) {
        super.keyPressed(scanCode, lockKeyState);
        throw new IllegalStateException("handler failed on press " + scanCode);
    }

    @Override
    public void keyReleased(int scanCode, int lockKeyState) {
        super.keyReleased(scanCode, lockKeyState);
        throw new IllegalStateException("handler failed on release " + scanCode);
    }
}
