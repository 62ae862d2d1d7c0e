package com.quorvel.kvm.fuzz;

/** Reports each key, then throws: the next key must still arrive. */
public class ThrowingFuzzHandler extends FuzzHandler {
    /** Without a stack trace, so that throwing on every key costs little. */
    static final class Failure extends RuntimeException {
        private static final long serialVersionUID = 1L;

        Failure() {
            super("handler failed", null, false, false);
        }
    }

    private static final Failure FAILURE = new Failure();

    @Override
    public void keyPressed(int scanCode, int lockKeyState) {
        super.keyPressed(scanCode, lockKeyState);
        throw FAILURE;
    }

    @Override
    public void keyReleased(int scanCode, int lockKeyState) {
        super.keyReleased(scanCode, lockKeyState);
        throw FAILURE;
    }
}
