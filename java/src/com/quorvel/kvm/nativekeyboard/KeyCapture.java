package com.quorvel.kvm.nativekeyboard;

import java.time.Duration;
import java.util.Objects;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;

/**
 * A viewer window's key capture: the window's registration ({@link NativeKVM#registerWindow}) on a
 * daemon thread of its own, {@code qvelkvm-capture-<windowId>}, which runs the window's event loop
 * until {@link #close}. A capture never ends the process: without the Accessibility permission
 * {@link #start} throws {@link KeyboardAccessException} (see <a href="#access">The permission</a>).
 *
 * <pre>{@code
 * // Called on the capture's thread while the Mac's typing waits: hand the key on and return.
 * KeyCapture capture = KeyCapture.start(NativeKVM.getWindowId(0),
 *     (pressed, scanCode, lock) -> toRemote.add(new int[] {pressed ? 1 : 0, scanCode, lock}));
 * frame.addWindowFocusListener(new WindowAdapter() {
 *     public void windowGainedFocus(WindowEvent e) { capture.setFocused(true); }
 *     public void windowLostFocus(WindowEvent e) { capture.setFocused(false); }
 * });
 * capture.close(); // when the window closes
 * }</pre>
 *
 * <p>A {@link KeyEventHandler} serves as the handler too, or a {@link KeyCallback} (a lambda) for
 * both kinds of key; every method may be called from any thread.
 *
 * <h2 id="access">The permission</h2>
 *
 * <p>Keyboard capture needs the Accessibility permission. {@link #start} looks first
 * ({@link NativeKVM#requestKeyboardAccess}): without it the system is asked to show its dialog,
 * whose button opens System Settings &gt; Privacy &amp; Security &gt; Accessibility, and the start
 * throws {@link KeyboardAccessException}, whose message tells the user what to do. The viewer goes
 * on: show the message, wait on a thread of its own, and start again.
 *
 * <pre>{@code
 * try {
 *     capture = KeyCapture.start(windowId, handler, status::show, Duration.ofSeconds(10));
 * } catch (KeyboardAccessException e) {
 *     status.show(e.getMessage());
 *     // later, on a background thread: KeyCapture.awaitKeyboardAccess(Duration.ofMinutes(5)),
 *     // then start again
 * }
 * }</pre>
 *
 * <p>The same exception comes when the system refuses the capture's event tap although the
 * permission looked granted, or makes the tap without key events (an entry gone stale after an
 * update can do either): the tap is taken out of the system again.
 *
 * <h2 id="state">The capture's state</h2>
 *
 * <p>A {@link StateListener} given to {@link #start(long, KeyEventHandler, StateListener, Duration)}
 * is told each change of the capture's {@link CaptureState}, in order, on a thread of the capture's
 * own ({@code qvelkvm-capture-<windowId>-state}), never on the capture's thread, so it may take its
 * time (a status line: "Keyboard: captured", "paused: another application has secure input on").
 * A capture begins {@link CaptureState#NOT_FOCUSED} ({@link #state()}); the last state told is
 * {@link CaptureState#ENDED}, or {@link CaptureState#ACCESS_MISSING} when the start threw
 * {@link KeyboardAccessException}.
 *
 * <h2 id="windows">The window number</h2>
 *
 * <p>The window number is any non-zero {@code long} the viewer chooses: the library uses it only to
 * tell windows apart (see <a href="NativeKVM.html#windows">Window numbers</a>). A viewer with one
 * window may take {@code NativeKVM.getWindowId(0)}, the main window's number. A viewer with several
 * console windows gives each console window a number of its own from one counter, and passes that
 * number to every call about the window, for the window's whole life:
 *
 * <pre>{@code
 * private static final AtomicLong WINDOW_NUMBERS = new AtomicLong();
 * long windowId = WINDOW_NUMBERS.incrementAndGet(); // 1, 2, 3, ...: never 0, never reused
 * }</pre>
 *
 * <p>Do not mix the counter's numbers with {@code getWindowId}'s in one process: the two could be
 * equal for different windows. (An AWT window's {@code System.identityHashCode} is no substitute:
 * two windows may share one, and it may be 0.)
 *
 * <h2 id="life">One capture per window</h2>
 *
 * <p>A window has at most one open capture in a JVM. {@link #start} for a window whose capture is
 * open throws {@link IllegalStateException} naming the window; so does a start while an event loop
 * of the window runs that no {@code KeyCapture} started (a direct {@code registerWindowById}).
 * A capture is open from its {@code start} until its registration has returned and the window
 * has left the library's registry: {@link #close} from another thread returns only then, so a
 * {@code start} right after it succeeds; {@link #close} called from the handler (on the capture's
 * own thread) returns at once, and the capture stays open until the handler has returned and the
 * loop has ended. So {@link #start} returns once its own registration's loop runs, never on
 * another capture's loop of the window, and {@link #close} ends no other capture's loop. (A direct
 * {@code registerWindowById} of the window begun while a capture of it starts or is open is the one
 * loop a capture cannot tell from its own: leave a window to one of the two.)
 *
 * <p>Once closed, or once its loop has ended, the capture is done with its window:
 * {@link #setFocused} and {@link #setPassThrough} do nothing (AWT reports a window's focus lost
 * after the window has closed), and the library keeps no record of the window for it.
 *
 * <p><b>A console that reconnects</b> to its remote computer in the same window keeps its capture
 * and swaps nothing: the capture belongs to the window, not to the connection, so let the handler
 * hand each key to whichever connection is current (the keys typed while there is none are the
 * handler's to drop; they do not reach the Mac while the window has focus). A viewer that must
 * have a new handler closes the old capture first, from a thread other than the capture's own,
 * then starts the new one and, if the window has focus, calls {@code setFocused(true)} on it: a new
 * capture starts without focus. The keys the remote held are reported released to the old handler
 * as it closes, and a key typed between the close and the new focus goes to the Mac.
 */
public final class KeyCapture implements AutoCloseable {
    /**
     * A handler as one lambda: {@code (pressed, scanCode, lockKeyState) -> ...}, called as
     * {@link KeyEventHandler#keyPressed} (with {@code pressed} true) and
     * {@link KeyEventHandler#keyReleased} (false) would be, on the capture's thread, with the same
     * rules (return quickly).
     */
    @FunctionalInterface
    public interface KeyCallback {
        /**
         * A key went down or up.
         *
         * @param pressed true when the key went down, false when it went up
         * @param scanCode the key's PC scan code; 0 when the key has none (see {@link KeyEventHandler})
         * @param lockKeyState 1, or 3 while Caps Lock is on
         */
        void key(boolean pressed, int scanCode, int lockKeyState);
    }

    /** What the library calls for a {@link KeyCallback}. */
    private static final class CallbackHandler implements KeyEventHandler {
        private final KeyCallback callback;

        CallbackHandler(KeyCallback callback) {
            this.callback = callback;
        }

        @Override
        public void keyPressed(int scanCode, int lockKeyState) {
            callback.key(true, scanCode, lockKeyState);
        }

        @Override
        public void keyReleased(int scanCode, int lockKeyState) {
            callback.key(false, scanCode, lockKeyState);
        }
    }

    /**
     * Told each change of a capture's state (see <a href="#state">The capture's state</a>), on the
     * capture's state thread, one change at a time, in order.
     */
    @FunctionalInterface
    public interface StateListener {
        /**
         * The capture's state changed.
         *
         * @param state the new state, never the one told last
         */
        void stateChanged(CaptureState state);
    }

    /**
     * What the library calls for a capture with a {@link StateListener}: the keys go to the
     * handler, each state to the capture, which hands it to its state thread.
     */
    private static final class StateRelay implements KeyEventHandler, CaptureStateHandler {
        private final KeyEventHandler handler;
        private final KeyCapture capture;

        StateRelay(KeyEventHandler handler, KeyCapture capture) {
            this.handler = handler;
            this.capture = capture;
        }

        @Override
        public void keyPressed(int scanCode, int lockKeyState) {
            handler.keyPressed(scanCode, lockKeyState);
        }

        @Override
        public void keyReleased(int scanCode, int lockKeyState) {
            handler.keyReleased(scanCode, lockKeyState);
        }

        @Override
        public void captureStateChanged(int state) {
            if (handler instanceof CaptureStateHandler) {
                ((CaptureStateHandler)handler).captureStateChanged(state);
            }
            capture.tell(CaptureState.of(state));
        }
    }

    // How awaitKeyboardAccess waits between two looks; a test replaces it.
    interface Pause {
        void pause(long nanos) throws InterruptedException;
    }

    static volatile Pause pause = TimeUnit.NANOSECONDS::sleep;
    private static final long POLL_NANOS = TimeUnit.MILLISECONDS.toNanos(250);

    private static final Duration DEFAULT_TIMEOUT = Duration.ofSeconds(10);
    // The open captures, by window: one per window.
    private static final ConcurrentHashMap<Long, KeyCapture> OPEN = new ConcurrentHashMap<>();

    private final long windowId;
    private final Thread thread;
    // Guards the flags below and every native call that names the window after start, so that none
    // comes once the capture is done with the window. The calls under it return at once.
    private final Object lock = new Object();
    private boolean closed;   // close() was called
    private boolean returned; // the registration has returned: no call may name the window any more
    // Set once registerWindow has returned: null while it runs.
    private volatile Integer result;
    // The state last told (or to be told) to the listener, and the thread that tells it: null
    // without a listener. Told states are queued in order; the executor ends after the last.
    private volatile CaptureState state = CaptureState.NOT_FOCUSED;
    private final StateListener listener;
    private final ExecutorService stateThread;
    private CaptureState lastTold = CaptureState.NOT_FOCUSED; // on the state thread only

    private KeyCapture(long windowId, Object handler, StateListener listener,
                       Consumer<KeyCapture> beforeRegistration) {
        this.windowId = windowId;
        this.listener = listener;
        if (listener == null) {
            this.stateThread = null;
        } else {
            ThreadPoolExecutor one =
                new ThreadPoolExecutor(1, 1, 0, TimeUnit.MILLISECONDS, new LinkedBlockingQueue<>(), task -> {
                    Thread t = new Thread(task, "qvelkvm-capture-" + windowId + "-state");
                    t.setDaemon(true);
                    return t;
                });
            // Started here, by the thread that starts the capture, not by the first state's teller,
            // which may be the capture's thread inside a call from the library.
            one.prestartCoreThread();
            this.stateThread = one;
        }
        Object registered = listener == null ? handler : new StateRelay((KeyEventHandler)handler, this);
        this.thread = new Thread(() -> run(registered, beforeRegistration), "qvelkvm-capture-" + windowId);
        // A loop that is never closed must not keep the JVM alive.
        thread.setDaemon(true);
    }

    // On the loop's thread, or the starting one: queued for the state thread, in order.
    private void tell(CaptureState next) {
        state = next;
        if (stateThread == null) {
            return;
        }
        try {
            stateThread.execute(() -> {
                if (next != lastTold) {
                    lastTold = next;
                    try {
                        listener.stateChanged(next);
                    } catch (RuntimeException e) {
                        Thread.currentThread().getUncaughtExceptionHandler().uncaughtException(
                            Thread.currentThread(), e);
                    }
                }
            });
        } catch (java.util.concurrent.RejectedExecutionException afterTheLast) {
            // The last state was told already.
        }
    }

    // ENDED or ACCESS_MISSING: nothing is told after it.
    private void tellLast(CaptureState last) {
        tell(last);
        if (stateThread != null) {
            stateThread.shutdown();
        }
    }

    private void run(Object handler, Consumer<KeyCapture> beforeRegistration) {
        boolean registered = false;
        int ran = NativeKVM.REGISTRATION_REFUSED;
        try {
            // Registered even when the start has given up meanwhile: its close ends the loop.
            if (beforeRegistration != null) {
                beforeRegistration.accept(this);
            }
            registered = true;
            ran = NativeKVM.registerWindow(windowId, handler);
        } finally {
            synchronized (lock) {
                returned = true;
            }
            try {
                // A loop's end takes its window out of the registry, but a refused registration
                // leaves its record. A record that another loop uses (a direct registration of the
                // window) is left to that loop.
                if (registered && !NativeKVM.isEventLoopRunning(windowId)) {
                    NativeKVM.unregisterWindowById(windowId);
                }
            } finally {
                // Open until here, so that no other capture's loop of the window can run while this
                // capture may still name the window.
                OPEN.remove(windowId, this);
                result = ran;
                tellLast(ran == NativeKVM.REGISTRATION_TAP_REFUSED ? CaptureState.ACCESS_MISSING
                                                                   : CaptureState.ENDED);
            }
        }
    }

    /**
     * As {@link #start(long, KeyEventHandler, Duration)} with a limit of 10 s.
     *
     * @param windowId the window's number (see <a href="#windows">The window number</a>)
     * @param handler gets the window's keys, on the capture's thread
     * @return the running capture
     * @throws NullPointerException when the handler is null
     * @throws IllegalStateException when the window has a capture or a loop already, the
     *     registration is refused, or its loop does not start in time
     */
    public static KeyCapture start(long windowId, KeyEventHandler handler) {
        return start(windowId, handler, DEFAULT_TIMEOUT);
    }

    /**
     * As {@link #start(long, KeyCallback, Duration)} with a limit of 10 s.
     *
     * @param windowId the window's number (see <a href="#windows">The window number</a>)
     * @param callback gets the window's keys, on the capture's thread
     * @return the running capture
     * @throws NullPointerException when the callback is null
     * @throws IllegalStateException as {@link #start(long, KeyEventHandler, Duration)}
     */
    public static KeyCapture start(long windowId, KeyCallback callback) {
        return start(windowId, callback, DEFAULT_TIMEOUT);
    }

    /**
     * As {@link #start(long, KeyEventHandler, Duration)}, with the keys going to one lambda:
     * {@code KeyCapture.start(windowId, (pressed, scanCode, lock) -> ..., timeout)}.
     *
     * @param windowId the window's number (see <a href="#windows">The window number</a>)
     * @param callback gets the window's keys, on the capture's thread
     * @param timeout how long to wait for the loop to start
     * @return the running capture
     * @throws NullPointerException when the callback or the timeout is null
     * @throws IllegalArgumentException when the timeout is zero or negative
     * @throws IllegalStateException as {@link #start(long, KeyEventHandler, Duration)}
     */
    public static KeyCapture start(long windowId, KeyCallback callback, Duration timeout) {
        Objects.requireNonNull(callback, "callback");
        return start(windowId, new CallbackHandler(callback), timeout, null, null);
    }

    /**
     * As {@link #start(long, KeyEventHandler, StateListener, Duration)}, with the keys going to one
     * lambda.
     *
     * @param windowId the window's number (see <a href="#windows">The window number</a>)
     * @param callback gets the window's keys, on the capture's thread
     * @param listener told each change of the capture's state, on the capture's state thread
     * @param timeout how long to wait for the loop to start
     * @return the running capture
     * @throws NullPointerException when the callback, the timeout or the listener is null
     * @throws IllegalArgumentException when the timeout is zero or negative
     * @throws KeyboardAccessException without the Accessibility permission
     * @throws IllegalStateException as {@link #start(long, KeyEventHandler, Duration)}
     */
    public static KeyCapture start(long windowId, KeyCallback callback, StateListener listener,
                                   Duration timeout) {
        Objects.requireNonNull(callback, "callback");
        Objects.requireNonNull(listener, "listener");
        return start(windowId, new CallbackHandler(callback), timeout, listener, null);
    }

    /**
     * As {@link #start(long, KeyEventHandler, Duration)}, and the listener is told each change of
     * the capture's state (see <a href="#state">The capture's state</a>), {@link
     * CaptureState#ACCESS_MISSING} too when the start throws {@link KeyboardAccessException}.
     *
     * @param windowId the window's number (see <a href="#windows">The window number</a>)
     * @param handler gets the window's keys, on the capture's thread
     * @param listener told each change of the capture's state, on the capture's state thread
     * @param timeout how long to wait for the loop to start
     * @return the running capture
     * @throws NullPointerException when the handler, the timeout or the listener is null
     * @throws IllegalArgumentException when the timeout is zero or negative
     * @throws KeyboardAccessException without the Accessibility permission
     * @throws IllegalStateException as {@link #start(long, KeyEventHandler, Duration)}
     */
    public static KeyCapture start(long windowId, KeyEventHandler handler, StateListener listener,
                                   Duration timeout) {
        Objects.requireNonNull(handler, "handler");
        Objects.requireNonNull(listener, "listener");
        return start(windowId, handler, timeout, listener, null);
    }

    /**
     * Waits until the process has the Accessibility permission, looking every 250 ms without asking
     * for the system's dialog again ({@link NativeKVM#isKeyboardAccessible}), so that a viewer can
     * show its own message while the user is in System Settings, then start its captures. Call it
     * on a thread of its own, not the AWT event thread.
     *
     * @param timeout how long to wait at most; zero or negative looks once
     * @return true once the permission is there, false when the time ran out first
     * @throws NullPointerException when the timeout is null
     * @throws InterruptedException when the waiting thread is interrupted
     */
    public static boolean awaitKeyboardAccess(Duration timeout) throws InterruptedException {
        Objects.requireNonNull(timeout, "timeout");
        long limit = timeout.isNegative() ? 0 : nanosOrMax(timeout);
        long began = System.nanoTime();
        while (!NativeKVM.isKeyboardAccessible()) {
            long left = limit - (System.nanoTime() - began);
            if (left <= 0) {
                return false;
            }
            pause.pause(Math.min(left, POLL_NANOS));
        }
        return true;
    }

    /**
     * Registers the window on a new daemon thread and waits until that registration's event loop
     * runs. The arguments are checked first: nothing starts for an argument it rejects, and
     * nothing of the capture is left running after any exception it throws.
     *
     * @param windowId the window's number (see <a href="#windows">The window number</a>); 0
     *     names no window
     * @param handler gets the window's keys, on the capture's thread
     * @param timeout how long to wait for the loop to start: more than zero; a limit too long to
     *     count in nanoseconds (beyond about 292 years) waits as long as it takes
     * @return the running capture
     * @throws NullPointerException when the handler or the timeout is null
     * @throws IllegalArgumentException when the timeout is zero or negative
     * @throws KeyboardAccessException (an {@link IllegalStateException}) when the process lacks the
     *     Accessibility permission (the system's dialog has been asked for), or the system refused
     *     the event tap (see <a href="#access">The permission</a>); the process goes on
     * @throws IllegalStateException when the window has an open capture or an event loop that no
     *     capture started (see <a href="#life">One capture per window</a>), when the registration
     *     returned at once (window 0, a handler without the two methods), or when the loop did not
     *     start within the timeout
     */
    public static KeyCapture start(long windowId, KeyEventHandler handler, Duration timeout) {
        return start(windowId, (Object)handler, timeout, null, null);
    }

    // Package-private so that a test can hand the library an object that is no handler.
    static KeyCapture start(long windowId, Object handler, Duration timeout) {
        return start(windowId, handler, timeout, null, null);
    }

    // And hold the capture's thread just before it registers (beforeRegistration, on that thread).
    static KeyCapture start(long windowId, Object handler, Duration timeout,
                            Consumer<KeyCapture> beforeRegistration) {
        return start(windowId, handler, timeout, null, beforeRegistration);
    }

    static KeyCapture start(long windowId, Object handler, Duration timeout, StateListener listener,
                            Consumer<KeyCapture> beforeRegistration) {
        Objects.requireNonNull(handler, "handler");
        Objects.requireNonNull(timeout, "timeout");
        if (timeout.isNegative() || timeout.isZero()) {
            throw new IllegalArgumentException("the timeout must be more than zero: " + timeout);
        }
        long timeoutNanos = nanosOrMax(timeout);
        KeyCapture capture = new KeyCapture(windowId, handler, listener, beforeRegistration);
        // Asked before anything of the capture runs: without the permission the system shows its
        // dialog, and the viewer is told instead of ending.
        if (!NativeKVM.requestKeyboardAccess()) {
            capture.tellLast(CaptureState.ACCESS_MISSING);
            throw new KeyboardAccessException(windowId, "the application lacks the Accessibility permission");
        }
        KeyCapture open = OPEN.putIfAbsent(windowId, capture);
        if (open != null) {
            throw new IllegalStateException("window " + windowId + " has an open capture: close it first");
        }
        try {
            // With no capture of the window open, a loop of the window is another's: it would answer
            // for this capture's loop, and this capture's close would end it.
            if (NativeKVM.isEventLoopRunning(windowId)) {
                throw new IllegalStateException("window " + windowId +
                                                " has an event loop that no KeyCapture started");
            }
            capture.thread.start();
        } catch (RuntimeException | Error e) {
            OPEN.remove(windowId, capture);
            if (capture.stateThread != null) {
                capture.stateThread.shutdown();
            }
            throw e;
        }
        long started = System.nanoTime();
        try {
            // No callback tells when the loop has started: poll, with a sleep short enough not to
            // slow a viewer's start down. While the capture is open no other capture's loop of the
            // window runs, and none that no capture started ran as it began.
            while (!NativeKVM.isEventLoopRunning(windowId)) {
                Integer result = capture.result;
                if (result != null) {
                    capture.thread.join(); // it has returned: leave no thread behind
                    if (result == NativeKVM.REGISTRATION_TAP_REFUSED) {
                        throw new KeyboardAccessException(windowId,
                                                          "the system refused the keyboard's event tap");
                    }
                    throw new IllegalStateException(
                        result == NativeKVM.REGISTRATION_ENDED
                            ? "the event loop of window " + windowId + " ended as it started"
                            : "the registration of window " + windowId +
                                  " was refused (window 0, or a handler without keyPressed/keyReleased)");
                }
                if (System.nanoTime() - started >= timeoutNanos) {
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

    private static long nanosOrMax(Duration timeout) {
        try {
            return timeout.toNanos();
        } catch (ArithmeticException tooLong) {
            return Long.MAX_VALUE;
        }
    }

    /**
     * Switches capture on (the window has focus) or off ({@link NativeKVM#setProcessMacMessages}).
     * Does nothing once the capture is closed or its loop has ended.
     *
     * @param focused true when the window has gained focus, false when it has lost it
     */
    public void setFocused(boolean focused) {
        synchronized (lock) {
            if (!closed && !returned) {
                NativeKVM.setProcessMacMessages(windowId, focused);
            }
        }
    }

    /**
     * Sends the Mac's own Command shortcuts to the remote computer too, or not
     * ({@link NativeKVM#setPassthroughEnabled}). Does nothing once the capture is closed or its
     * loop has ended.
     *
     * @param enabled true for pass-through on
     */
    public void setPassThrough(boolean enabled) {
        synchronized (lock) {
            if (!closed && !returned) {
                NativeKVM.setPassthroughEnabled(windowId, enabled);
            }
        }
    }

    /**
     * @return the capture's state as last told to its listener, or as it will be told next (see
     *     <a href="#state">The capture's state</a>); {@link CaptureState#NOT_FOCUSED} at first
     */
    public CaptureState state() {
        return state;
    }

    /** @return the window's number */
    public long windowId() {
        return windowId;
    }

    /** @return whether the capture's thread still runs the window's registration */
    public boolean isRunning() {
        return thread.isAlive();
    }

    // For a test that holds the capture's thread until the start has given up.
    boolean isClosed() {
        synchronized (lock) {
            return closed;
        }
    }

    /**
     * Ends the capture's event loop ({@link NativeKVM#endEventLoop}), waits for the capture's thread
     * to end and takes the window out of the library's registry; the keys the remote computer holds
     * are reported released first. A later call does nothing more (it waits as the first does).
     * Called on the capture's own thread (from the handler) it does not wait: the loop ends once
     * the handler returns.
     */
    @Override
    public void close() {
        synchronized (lock) {
            closed = true;
            // Once the registration has returned there is nothing to end, and naming the window
            // again could end another's loop.
            if (!returned) {
                NativeKVM.endEventLoop(windowId);
            }
        }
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
            synchronized (lock) {
                if (!returned) {
                    NativeKVM.endEventLoop(windowId);
                }
            }
        }
        if (interrupted) {
            Thread.currentThread().interrupt();
        }
    }
}
