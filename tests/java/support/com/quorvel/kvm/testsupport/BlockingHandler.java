package com.quorvel.kvm.testsupport;

/**
 * Records every key like {@link RecordingHandler}; after {@link #blockNext()} the next call, once
 * recorded, does not return until {@link #release()}, as a handler stuck in slow work would not.
 */
public class BlockingHandler extends RecordingHandler {
    private boolean blockNext;
    private boolean released;

    public synchronized void blockNext() {
        blockNext = true;
        released = false;
    }

    public synchronized void release() {
        released = true;
        notifyAll();
    }

    @Override
    protected synchronized void record(char kind, int scanCode, int lockKeyState) {
        super.record(kind, scanCode, lockKeyState);
        if (!blockNext) {
            return;
        }
        blockNext = false;
        boolean interrupted = false;
        while (!released) {
            try {
                wait();
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) {
            Thread.currentThread().interrupt();
        }
    }
}
