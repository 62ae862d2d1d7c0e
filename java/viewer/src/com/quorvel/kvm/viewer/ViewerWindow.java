package com.quorvel.kvm.viewer;

import com.quorvel.kvm.nativekeyboard.KeyEventHandler;
import com.quorvel.kvm.nativekeyboard.NativeKVM;
import com.quorvel.kvm.vsession.VirtualSession;

/**
 * A viewer window's key capture, registered as a viewer does it: registerWindowById on a thread of
 * its own, which blocks there and runs the window's native event loop until the loop is stopped.
 * The demo and the JUnit tests open their windows this way.
 *
 * @param <H> the window's handler
 */
public final class ViewerWindow<H extends KeyEventHandler> implements AutoCloseable {
    private static final int TIMEOUT_MILLIS = 10_000;

    public final long id;
    public final H handler;
    private final Thread thread;
    private volatile long runLoop;
    private volatile Boolean result;
    private volatile long threadId;

    private ViewerWindow(long id, H handler) {
        this.id = id;
        this.handler = handler;
        this.thread = new Thread(() -> {
            threadId = Thread.currentThread().getId();
            // One run loop per thread: the registration's loop is this thread's; knowing it lets
            // stop() end it.
            runLoop = VirtualSession.currentRunLoop();
            result = NativeKVM.registerWindowById(id, handler);
        }, "viewer-window-" + id);
        // A loop that never ends must not keep the process alive.
        thread.setDaemon(true);
    }

    /**
     * Registers the window and waits until this registration's event loop runs (its thread is
     * inside its run loop), so that the next key typed meets its tap once the window has focus.
     *
     * @return the window, or null when its loop did not start in time
     */
    public static <H extends KeyEventHandler> ViewerWindow<H> open(long id, H handler) {
        ViewerWindow<H> window = new ViewerWindow<>(id, handler);
        window.thread.start();
        long deadline = System.nanoTime() + TIMEOUT_MILLIS * 1_000_000L;
        while (window.runLoop == 0 && window.thread.isAlive() && System.nanoTime() < deadline) {
            Thread.onSpinWait();
        }
        if (window.runLoop == 0 || !VirtualSession.awaitRunLoop(window.runLoop, TIMEOUT_MILLIS)) {
            return null;
        }
        // Inside its run loop is not yet served: the library counts the loop as running once it has
        // served its first wake-up, which comes right after.
        while (!NativeKVM.isEventLoopRunning(id) && window.thread.isAlive() && System.nanoTime() < deadline) {
            Thread.onSpinWait();
        }
        return NativeKVM.isEventLoopRunning(id) ? window : null;
    }

    /** As open(), for a caller that cannot go on without the window: throws when its loop does not start. */
    public static <H extends KeyEventHandler> ViewerWindow<H> register(long id, H handler) {
        ViewerWindow<H> window = open(id, handler);
        if (window == null) {
            throw new IllegalStateException("the event loop of window " + id + " did not start");
        }
        return window;
    }

    public String threadName() {
        return thread.getName();
    }

    public long threadId() {
        return threadId;
    }

    public boolean isRunning() {
        return thread.isAlive();
    }

    /** Waits until the registration has returned, its loop ended some other way; true when it has. */
    public boolean awaitEnd() throws InterruptedException {
        thread.join(TIMEOUT_MILLIS);
        return !thread.isAlive();
    }

    /** The registration's result, once its loop has ended; null while it runs. */
    public Boolean result() {
        return result;
    }

    /**
     * Ends this registration's loop and waits for it to return; true when it returned true. A stop
     * reaches only a running loop, so it is sent until the registration returns.
     */
    public boolean stop() throws InterruptedException {
        long deadline = System.nanoTime() + TIMEOUT_MILLIS * 1_000_000L;
        do {
            VirtualSession.stopRunLoop(runLoop);
            thread.join(5);
        } while (thread.isAlive() && System.nanoTime() < deadline);
        return !thread.isAlive() && Boolean.TRUE.equals(result);
    }

    /** Stops the loop if it still runs, then leaves nothing of the window in the library. */
    @Override
    public void close() {
        if (thread.isAlive()) {
            try {
                stop();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        NativeKVM.unregisterWindowById(id);
        NativeKVM.setProcessMacMessages(id, false);
        NativeKVM.unregisterWindowById(id);
    }
}
