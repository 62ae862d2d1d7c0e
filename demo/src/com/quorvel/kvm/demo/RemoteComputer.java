package com.quorvel.kvm.demo;

import com.quorvel.kvm.nativekeyboard.KeyEventHandler;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * The viewer's key handler: what it is given would go to the remote computer. It keeps the reports
 * until the player takes them, since they arrive on the window's own thread. It can be told to
 * block at its next report, as a slow viewer does, until the player lets it go.
 */
final class RemoteComputer implements KeyEventHandler {
    /** One report as the remote computer gets it. */
    record Report(boolean press, int scanCode, int lockKeyState) {}

    /** A handler blocked this long is let go anyway, so that a player that fails cannot hang. */
    private static final long BLOCK_LIMIT_SECONDS = 60;

    private final ConcurrentLinkedQueue<Report> received = new ConcurrentLinkedQueue<>();
    /** The gate the next report waits at, or null. */
    private volatile CountDownLatch armed;
    /** The gate a report waits at now, or null. */
    private volatile CountDownLatch blocking;

    @Override
    public void keyPressed(int scanCode, int lockKeyState) {
        receive(new Report(true, scanCode, lockKeyState));
    }

    @Override
    public void keyReleased(int scanCode, int lockKeyState) {
        receive(new Report(false, scanCode, lockKeyState));
    }

    private void receive(Report report) {
        // Kept before blocking: the remote computer has it, the handler just does not return.
        received.add(report);
        CountDownLatch gate = armed;
        if (gate == null) {
            return;
        }
        armed = null;
        blocking = gate;
        boolean interrupted = false;
        try {
            for (;;) {
                try {
                    gate.await(BLOCK_LIMIT_SECONDS, TimeUnit.SECONDS);
                    break;
                } catch (InterruptedException e) {
                    interrupted = true;
                }
            }
        } finally {
            blocking = null;
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }

    /** The next report blocks until {@link #letGo()}. */
    void blockNextReport() {
        armed = new CountDownLatch(1);
    }

    /** Whether a report is blocked now. */
    boolean blocked() {
        return blocking != null;
    }

    /**
     * Lets a blocked report return, or forgets the block if no report came.
     *
     * @return true when a report was blocked
     */
    boolean letGo() {
        armed = null;
        CountDownLatch gate = blocking;
        if (gate == null) {
            return false;
        }
        gate.countDown();
        return true;
    }

    /** The reports since the last call, oldest first. */
    List<Report> take() {
        List<Report> reports = new ArrayList<>();
        for (Report report; (report = received.poll()) != null;) {
            reports.add(report);
        }
        return reports;
    }
}
