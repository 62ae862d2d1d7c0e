package com.quorvel.kvm.nativekeyboard;

import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quorvel.kvm.testsupport.RecordingHandler;
import com.quorvel.kvm.vsession.VirtualSession;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * A viewer window registered as a viewer does it: registerWindowById on a thread of its own, which
 * then runs the window's native event loop until the test stops it.
 */
final class ViewerWindow implements AutoCloseable {
    final long id;
    final RecordingHandler handler;
    private final AtomicLong runLoop = new AtomicLong();
    private final Thread thread;
    private volatile Boolean result;
    private volatile long threadId;

    private ViewerWindow(long id, RecordingHandler handler) {
        this.id = id;
        this.handler = handler;
        this.thread = new Thread(() -> {
            threadId = Thread.currentThread().getId();
            // One run loop per thread: the registration's loop is this thread's.
            runLoop.set(VirtualSession.currentRunLoop());
            result = NativeKVM.registerWindowById(id, handler);
        }, "registration-" + id);
        thread.setDaemon(true);
    }

    /** Registers and waits until the window's tap is live (the n-th active tap of the session). */
    static ViewerWindow register(long id, RecordingHandler handler) throws InterruptedException {
        int before = VirtualSession.liveTapCount(false);
        ViewerWindow window = new ViewerWindow(id, handler);
        window.thread.start();
        assertTrue(VirtualSession.awaitLiveTaps(false, before + 1, 10_000), "the window's tap went live");
        return window;
    }

    static ViewerWindow register(long id) throws InterruptedException {
        return register(id, new RecordingHandler());
    }

    long threadId() {
        return threadId;
    }

    boolean isRunning() {
        return thread.isAlive();
    }

    /** The registration's result, once its loop has ended; null while it runs. */
    Boolean result() {
        return result;
    }

    /**
     * Ends the window's loop and waits for the registration to return; true when it returned true. A
     * stop reaches only a running loop, so it is sent until the registration returns: the tap count
     * that register() waits for may have been another window's.
     */
    boolean stop() throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        do {
            VirtualSession.stopRunLoop(runLoop.get());
            thread.join(5);
        } while (thread.isAlive() && System.nanoTime() < deadline);
        return !thread.isAlive() && Boolean.TRUE.equals(result);
    }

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
