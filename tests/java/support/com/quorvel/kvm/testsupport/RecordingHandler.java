package com.quorvel.kvm.testsupport;

import com.quorvel.kvm.nativekeyboard.KeyEventHandler;
import java.util.ArrayList;
import java.util.List;

/** Records every key it is given, with the thread it came on. */
public class RecordingHandler implements KeyEventHandler {
    /** One report: 'P' for a press, 'R' for a release. */
    public static final class Call {
        public final char kind;
        public final int scanCode;
        public final int lockKeyState;
        public final long threadId;

        Call(char kind, int scanCode, int lockKeyState, long threadId) {
            this.kind = kind;
            this.scanCode = scanCode;
            this.lockKeyState = lockKeyState;
            this.threadId = threadId;
        }

        @Override
        public String toString() {
            return kind + " " + scanCode + " " + lockKeyState;
        }
    }

    private final List<Call> calls = new ArrayList<>();

    @Override
    public void keyPressed(int scanCode, int lockKeyState) {
        record('P', scanCode, lockKeyState);
    }

    @Override
    public void keyReleased(int scanCode, int lockKeyState) {
        record('R', scanCode, lockKeyState);
    }

    protected synchronized void record(char kind, int scanCode, int lockKeyState) {
        calls.add(new Call(kind, scanCode, lockKeyState, Thread.currentThread().getId()));
        notifyAll();
    }

    public synchronized int count() {
        return calls.size();
    }

    public synchronized List<Call> snapshot() {
        return new ArrayList<>(calls);
    }

    /** The calls so far as "P 30 1, R 30 1". */
    public synchronized String calls() {
        StringBuilder text = new StringBuilder();
        for (Call call : calls) {
            if (text.length() > 0) {
                text.append(", ");
            }
            text.append(call);
        }
        return text.toString();
    }

    /** The ids of the threads the calls came on, in order, as "12, 12". */
    public synchronized String threads() {
        StringBuilder text = new StringBuilder();
        for (Call call : calls) {
            if (text.length() > 0) {
                text.append(", ");
            }
            text.append(call.threadId);
        }
        return text.toString();
    }

    public synchronized void clear() {
        calls.clear();
    }

    /** Waits until at least n calls have come, at most timeoutMillis; true when they have. */
    public synchronized boolean awaitCount(int n, long timeoutMillis) throws InterruptedException {
        long end = System.currentTimeMillis() + timeoutMillis;
        while (calls.size() < n) {
            long left = end - System.currentTimeMillis();
            if (left <= 0) {
                return false;
            }
            wait(left);
        }
        return true;
    }
}
