package com.quorvel.kvm.demo;

import com.quorvel.kvm.nativekeyboard.KeyEventHandler;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;

/**
 * The viewer's key handler: what it is given would go to the remote computer. It keeps the reports
 * until the player takes them, since they arrive on the window's own thread.
 */
final class RemoteComputer implements KeyEventHandler {
    /** One report as the remote computer gets it. */
    record Report(boolean press, int scanCode, int lockKeyState) {}

    private final ConcurrentLinkedQueue<Report> received = new ConcurrentLinkedQueue<>();

    @Override
    public void keyPressed(int scanCode, int lockKeyState) {
        received.add(new Report(true, scanCode, lockKeyState));
    }

    @Override
    public void keyReleased(int scanCode, int lockKeyState) {
        received.add(new Report(false, scanCode, lockKeyState));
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
