package com.quorvel.kvm.vsession;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * The virtual login session as a Java program drives it: it types keys into the session, watches
 * what reaches the local applications, moves the cursor and sets the answers that the session gives
 * the keyboard library (accessibility, AppKit version, main window, tap time-out).
 *
 * <p>The session lives in {@code libqvelKVMIO.so}; this class loads that library first and then its
 * own small JNI library {@code libqvelvsessionjni.so}, so the process has one session, shared with
 * the library's native methods.
 *
 * <p>A post returns when the event's travel through the session's taps has ended: every tap that was
 * to see it (the library's tap, the applications observer) has seen it by then. A post waits for a
 * tap at most the tap time-out, so a handler that blocks holds a post up for that long at most.
 *
 * <p>All methods are static and may be called from any thread.
 */
public final class VirtualSession {
    /** Tap location where keyboard events enter the session. */
    public static final int HID_EVENT_TAP = 0;
    /** Tap location of the login session, where the library installs its tap. */
    public static final int SESSION_EVENT_TAP = 1;
    /** Tap location just before the applications; the applications observer watches here. */
    public static final int ANNOTATED_SESSION_EVENT_TAP = 2;

    /** Event type of a key going down. */
    public static final int KEY_DOWN = 10;
    /** Event type of a key going up. */
    public static final int KEY_UP = 11;
    /** Event type of a modifier key going down or up. */
    public static final int FLAGS_CHANGED = 12;
    /** Notification type: the session switched a tap off because its callback took too long. */
    public static final int TAP_DISABLED_BY_TIMEOUT = 0xFFFFFFFE;
    /** Notification type: a tap was switched off by user input. */
    public static final int TAP_DISABLED_BY_USER_INPUT = 0xFFFFFFFF;

    /** Flag present on every event; alone it means that no modifier is down. */
    public static final long FLAG_NON_COALESCED = 0x100L;
    /** Flag: Caps Lock is on. */
    public static final long FLAG_ALPHA_SHIFT = 0x10000L;
    /** Flag: a Shift key is down. */
    public static final long FLAG_SHIFT = 0x20000L;
    /** Flag: a Control key is down. */
    public static final long FLAG_CONTROL = 0x40000L;
    /** Flag: an Option key is down. */
    public static final long FLAG_ALTERNATE = 0x80000L;
    /** Flag: a Command key is down. */
    public static final long FLAG_COMMAND = 0x100000L;

    static {
        System.loadLibrary("qvelKVMIO");
        System.loadLibrary("qvelvsessionjni");
    }

    private VirtualSession() {}

    /**
     * An event that reached the local applications.
     *
     * @param type the event type ({@link #KEY_DOWN}, {@link #KEY_UP} or {@link #FLAGS_CHANGED})
     * @param keyCode the macOS virtual key code
     * @param flags the modifier flags as the event carried them
     */
    public record ApplicationEvent(int type, int keyCode, long flags) {}

    /**
     * A position in global display coordinates.
     *
     * @param x the horizontal coordinate
     * @param y the vertical coordinate
     */
    public record Point(double x, double y) {}

    /**
     * Types a key at the keyboard: a key-down or key-up event enters the session at
     * {@link #HID_EVENT_TAP}.
     *
     * @param keyCode the macOS virtual key code, 0 to 65535
     * @param down true for a key down, false for a key up
     * @param flags the event's modifier flags, as they stand ({@link #FLAG_NON_COALESCED} for none)
     */
    public static void postKey(int keyCode, boolean down, long flags) {
        post(HID_EVENT_TAP, down ? KEY_DOWN : KEY_UP, keyCode, flags);
    }

    /**
     * Types a key with no modifier down (flags {@link #FLAG_NON_COALESCED}).
     *
     * @param keyCode the macOS virtual key code, 0 to 65535
     * @param down true for a key down, false for a key up
     */
    public static void postKey(int keyCode, boolean down) {
        postKey(keyCode, down, FLAG_NON_COALESCED);
    }

    /**
     * A modifier key goes down or up: a flags-changed event enters the session at
     * {@link #HID_EVENT_TAP}.
     *
     * @param keyCode the modifier's virtual key code (for example 56 for the left Shift key)
     * @param flags the modifier flags after the change
     */
    public static void postFlagsChanged(int keyCode, long flags) {
        post(HID_EVENT_TAP, FLAGS_CHANGED, keyCode, flags);
    }

    /**
     * Posts an event of any type with the given key code and flags; returns when its travel has
     * ended.
     *
     * @param location where the event enters: {@link #HID_EVENT_TAP}, {@link #SESSION_EVENT_TAP} or
     *     {@link #ANNOTATED_SESSION_EVENT_TAP}
     * @param type the event type
     * @param keyCode the virtual key code, 0 to 65535
     * @param flags the modifier flags
     * @throws IllegalArgumentException when the location or the key code is out of range
     */
    public static void post(int location, int type, int keyCode, long flags) {
        if (location < HID_EVENT_TAP || location > ANNOTATED_SESSION_EVENT_TAP) {
            throw new IllegalArgumentException("no tap location " + location);
        }
        if (keyCode < 0 || keyCode > 0xFFFF) {
            throw new IllegalArgumentException("no key code " + keyCode);
        }
        post0(location, type, keyCode, flags);
    }

    /**
     * Starts the applications observer: a listen-only tap at {@link #ANNOTATED_SESSION_EVENT_TAP},
     * behind every other tap there, for key down, key up and flags changed, served by a thread and
     * run loop of its own. Every event that reaches it (that is, that no tap deleted) is recorded
     * until {@link #takeApplicationEvents()} takes it. Returns once the observer is running; does
     * nothing when it already runs.
     *
     * @throws IllegalStateException when the observer could not be started
     */
    public static void startApplications() {
        if (!startApplications0()) {
            throw new IllegalStateException("the applications observer did not start");
        }
    }

    /**
     * Stops the applications observer and waits for its thread to end. Events recorded so far stay
     * until taken. Does nothing when it is not running.
     */
    public static native void stopApplications();

    /**
     * Returns the events that reached the applications since the last call, oldest first, and
     * forgets them.
     *
     * @return an unmodifiable list, empty when none arrived
     */
    public static List<ApplicationEvent> takeApplicationEvents() {
        long[] triples = takeApplicationEvents0();
        if (triples == null) {
            throw new OutOfMemoryError("no room for the applications' events");
        }
        List<ApplicationEvent> events = new ArrayList<>(triples.length / 3);
        for (int i = 0; i + 2 < triples.length; i += 3) {
            events.add(new ApplicationEvent((int) triples[i], (int) triples[i + 1], triples[i + 2]));
        }
        return Collections.unmodifiableList(events);
    }

    /**
     * The cursor's position, as the location of a new event reads it.
     *
     * @return the position
     */
    public static Point cursor() {
        double[] xy = cursor0();
        if (xy == null) {
            throw new OutOfMemoryError("no room for the cursor position");
        }
        return new Point(xy[0], xy[1]);
    }

    /**
     * Moves the cursor, as the library's cursor warp does. The position is not clamped.
     *
     * @param x the horizontal coordinate
     * @param y the vertical coordinate
     */
    public static native void warpCursor(double x, double y);

    /**
     * Sets the accessibility answers. While the process is not trusted the session refuses active
     * taps, as macOS does; listen-only taps are always allowed. Default: both true.
     *
     * @param processTrusted the answer of {@code AXIsProcessTrusted}
     * @param apiEnabled the answer of {@code AXAPIEnabled}
     */
    public static native void setAccessibility(boolean processTrusted, boolean apiEnabled);

    /**
     * Sets {@code NSAppKitVersionNumber} (default that of a current macOS). Set it before the code
     * under test reads it.
     *
     * @param version the AppKit version number
     */
    public static native void setAppKitVersion(double version);

    /**
     * Sets the number of the application's main window (default 0: none).
     *
     * @param windowNumber the window number
     */
    public static native void setMainWindowNumber(long windowNumber);

    /**
     * Sets how long a post waits for a tap's callback on another thread (default 1000 ms). An
     * active tap that does not answer in time is switched off and later told so with a
     * {@link #TAP_DISABLED_BY_TIMEOUT} notification; the event travels on unchanged.
     *
     * @param milliseconds the time-out; negative counts as 0
     */
    public static native void setTapTimeout(int milliseconds);

    /**
     * The run loop of the calling thread, for {@link #stopRunLoop(long)}. A key handler running on a
     * registration's loop thread captures that loop this way.
     *
     * @return the thread's {@code CFRunLoopRef} as a number, never 0
     */
    public static native long currentRunLoop();

    /**
     * Stops a run loop from any thread: its {@code CFRunLoopRun} returns after the callback in
     * progress. A loop that is not running returns at once from its next run. 0 is ignored.
     *
     * @param runLoop a value from {@link #currentRunLoop()}
     */
    public static native void stopRunLoop(long runLoop);

    /**
     * The number of taps that an event would now meet: enabled, with their source in a running
     * loop.
     *
     * @param listenOnly true to count listen-only taps, false to count active taps (such as the
     *     library's)
     * @return the number of such taps
     */
    public static native int liveTapCount(boolean listenOnly);

    /**
     * Waits until at least {@code count} taps of the kind are live, for example until a
     * registration's tap is in its running loop before keys are typed.
     *
     * @param listenOnly true for listen-only taps, false for active taps
     * @param count the number to wait for
     * @param timeoutMillis how long to wait at most
     * @return true when that many were live in time
     */
    public static native boolean awaitLiveTaps(boolean listenOnly, int count, int timeoutMillis);

    private static native void post0(int location, int type, int keyCode, long flags);

    private static native boolean startApplications0();

    private static native long[] takeApplicationEvents0();

    private static native double[] cursor0();

    /**
     * While on, every new active tap is refused whatever the accessibility answers say, as a Mac
     * may refuse one while the process is trusted (off at start).
     *
     * @param refuse true to refuse, false to decide by the accessibility answers again
     */
    public static native void setRefuseTaps(boolean refuse);
}
