package com.quorvel.kvm.bench;

import com.quorvel.kvm.nativekeyboard.KeyEventHandler;

/**
 * The cheapest handler there is, so that a benchmark of the key path measures the path and not the
 * handler. The counts let a benchmark check that every key it sent arrived.
 */
public final class BenchHandler implements KeyEventHandler {
    public int presses;
    public int releases;

    @Override
    public void keyPressed(int scanCode, int lockKeyState) {
        presses++;
    }

    @Override
    public void keyReleased(int scanCode, int lockKeyState) {
        releases++;
    }
}
