package com.quorvel.kvm.nativekeyboard;

import java.time.Duration;

/**
 * A viewer window's key capture: the window's registration ({@link NativeKVM#registerWindowById})
 * on a daemon thread of its own, {@code qvelkvm-capture-<windowId>}, which runs the window's event
 * loop until {@link #close}.
 *
 * <pre>{@code
 * KeyCapture capture = KeyCapture.start(NativeKVM.getWindowId(0), new KeyEventHandler() {
 *     // Called on the capture's thread while the Mac's typing waits: hand the key on and return.
 *     public void keyPressed(int scanCode, int lock) { toRemote.add(new int[] {1, scanCode, lock}); }
 *     public void keyReleased(int scanCode, int lock) { toRemote.add(new int[] {0, scanCode, lock}); }
 * });
 * frame.addWindowFocusListener(new WindowAdapter() {
 *     public void windowGainedFocus(WindowEvent e) { capture.setFocused(true); }
 *     public void windowLostFocus(WindowEvent e) { capture.setFocused(false); }
 * });
 * capture.close(); // when the window closes
 * }</pre>
 *
 * <p>{@link #start} returns once the window's event loop runs, so a key typed after it is captured
 * as soon as the window has focus. Every method may be called from any thread. Give each window
 * one capture: {@link #close} ends every loop of its window, and {@link #start} takes any running
 * loop of the window for its own.
 */
public final class KeyCapture implements AutoCloseable {
    private static final Duration DEFAULT_TIMEOUT = Duration.ofSeconds(10);

    private final long windowId;
    private final Thread thread;
    // Set once registerWindowById has returned: null while it runs.
    private volatile Boolean result;

    private KeyCapture(long windowId, Object handler) {
        this.windowId = windowId;
        this.thread = new Thread(() -> {
            boolean ran = false;
            try {
                ran = NativeKVM.registerWindowById(windowId, handler);
            } finally {
                result = ran;
            }
        }, "qvelkvm-capture-" + windowId);
        // A loop that is never closed must not keep the JVM alive.
        thread.setDaemon(true);
    }

    /**
     * As {@link #start(long, KeyEventHandler, Duration)} with a limit of 10 s.
     *
     * @param windowId the window's number (see {@link NativeKVM})
     * @param handler gets the window's keys, on the capture's thread
     * @return the running capture
     * @throws IllegalStateException when the registration is refused or its loop does not start in time
     */
    public static KeyCapture start(long windowId, KeyEventHandler handler) {
        return start(windowId, handler, DEFAULT_TIMEOUT);
    }

    /**
     * Registers the window on a new daemon thread and waits until its event loop runs.
     *
     * @param windowId the window's number (see {@link NativeKVM}); 0 names no window
     * @param handler gets the window's keys, on the capture's thread
     * @param timeout how long to wait for the loop to start
     * @return the running capture
     * @throws IllegalStateException when the registration returned at once (window 0, a handler
     *     without the two methods) or the loop did not start within the timeout; nothing of the
     *     capture is left running then
     */
    public static KeyCapture start(long windowId, KeyEventHandler handler, Duration timeout) {
        return start(windowId, (Object)handler, timeout);
    }

    // Package-private so that a test can hand the library an object that is no handler.
    static KeyCapture start(long windowId, Object handler, Duration timeout) {
        KeyCapture capture = new KeyCapture(windowId, handler);
        capture.thread.start();
        long deadline = System.nanoTime() + timeout.toNanos();
        try {
            // No callback tells when the loop has started: poll, with a sleep short enough not to
            // slow a viewer's start down.
            while (!NativeKVM.isEventLoopRunning(windowId)) {
                Boolean result = capture.result;
                if (result != null) {
                    capture.thread.join(); // it has returned: leave no thread behind
                    throw new IllegalStateException(
                        result ? "the event loop of window " + windowId + " ended as it started"
                               : "the registration of window " + windowId +
                                     " was refused (window 0, or a handler without keyPressed/keyReleased)");
                }
                if (System.nanoTime() - deadline >= 0) {
                    capture.close();
                    throw new IllegalStateException("the event loop of window " + windowId +
                                                    " did not start within " + timeout);
                }
                Thread.sleep(1);
            }
        } catch (InterruptedException e) {
            capture.close();
            Thread.currentThread().interrupt();
            throw new IllegalStateException("interrupted while window " + windowId + "'s loop started", e);
        }
        return capture;
    }

    /**
     * Switches capture on (the window has focus) or off ({@link NativeKVM#setProcessMacMessages}).
     *
     * @param focused true when the window has gained focus, false when it has lost it
     */
    public void setFocused(boolean focused) {
        NativeKVM.setProcessMacMessages(windowId, focused);
    }

    /**
     * Sends the Mac's own Command shortcuts to the remote computer too, or not
     * ({@link NativeKVM#setPassthroughEnabled}).
     *
     * @param enabled true for pass-through on
     */
    public void setPassThrough(boolean enabled) {
        NativeKVM.setPassthroughEnabled(windowId, enabled);
    }

    /** @return the window's number */
    public long windowId() {
        return windowId;
    }

    /** @return whether the capture's thread still runs the window's registration */
    public boolean isRunning() {
        return thread.isAlive();
    }

    /**
     * Ends the window's event loop ({@link NativeKVM#endEventLoop}: every loop of the window) and
     * waits for the capture's thread to end; the keys the remote computer holds are reported
     * released first. A later call ends nothing more (it waits as the first does). Called on the capture's
     * own thread (from the handler) it does not wait: the loop ends once the handler returns.
     */
    @Override
    public void close() {
        // Once the registration has returned there is nothing to end, and naming the window again
        // would make a new record of it.
        if (!thread.isAlive()) {
            return;
        }
        NativeKVM.endEventLoop(windowId);
        if (Thread.currentThread() == thread) {
            return;
        }
        boolean interrupted = false;
        while (thread.isAlive()) {
            try {
                thread.join(5);
            } catch (InterruptedException e) {
                interrupted = true;
            }
            // An end sent before the registration had bound its handler (a start that timed out
            // early) reaches nothing: send it again until the registration has returned.
            if (thread.isAlive()) {
                NativeKVM.endEventLoop(windowId);
            }
        }
        if (interrupted) {
            Thread.currentThread().interrupt();
        }
    }
}
