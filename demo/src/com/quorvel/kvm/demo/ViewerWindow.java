package com.quorvel.kvm.demo;

import com.quorvel.kvm.nativekeyboard.KeyEventHandler;
import com.quorvel.kvm.nativekeyboard.NativeKVM;
import com.quorvel.kvm.vsession.VirtualSession;

/**
 * A viewer window's key capture, registered as a viewer does it: on a thread of its own, which
 * blocks in registerWindowById and runs the window's native event loop until the viewer closes it.
 */
final class ViewerWindow {
    private static final int TIMEOUT_MILLIS = 10_000;

    final long id;
    final Thread thread;
    private volatile long runLoop;
    private volatile Boolean registered;

    private ViewerWindow(long id, KeyEventHandler handler) {
        this.id = id;
        this.thread = new Thread(() -> {
            // The registration's loop is this thread's run loop; knowing it lets close() end it.
            runLoop = VirtualSession.currentRunLoop();
            registered = NativeKVM.registerWindowById(id, handler);
        }, "viewer-window-" + id);
        // A loop that never ends must not keep the process alive.
        thread.setDaemon(true);
    }

    /**
     * Registers the window and waits until its event tap is live, so that the next key typed meets
     * it.
     *
     * @return the window, or null when its tap did not go live in time
     */
    static ViewerWindow open(long id, KeyEventHandler handler) {
        int before = VirtualSession.liveTapCount(false);
        ViewerWindow window = new ViewerWindow(id, handler);
        window.thread.start();
        if (!VirtualSession.awaitLiveTaps(false, before + 1, TIMEOUT_MILLIS)) {
            return null;
        }
        return window;
    }

    /**
     * Closes the window as a viewer does: capture off, then its event loop ended and the window
     * taken out of the registry.
     *
     * @return true when registerWindowById returned true
     */
    boolean close() throws InterruptedException {
        NativeKVM.setProcessMacMessages(id, false);
        // A stop reaches only a running loop; it is sent until the registration has returned.
        long deadline = System.nanoTime() + TIMEOUT_MILLIS * 1_000_000L;
        do {
            VirtualSession.stopRunLoop(runLoop);
            thread.join(5);
        } while (thread.isAlive() && System.nanoTime() < deadline);
        NativeKVM.unregisterWindowById(id);
        return !thread.isAlive() && Boolean.TRUE.equals(registered);
    }
}
