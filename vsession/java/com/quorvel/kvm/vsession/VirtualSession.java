package com.quorvel.kvm.vsession;

import com.quorvel.kvm.nativekeyboard.NativeKVM;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * The virtual login session as a Java program drives it: it types keys into the session, watches
 * what reaches the local applications, moves the cursor and sets the answers that the session gives
 * the keyboard library (accessibility, AppKit version, main window, tap time-out).
 *
 * <p>The session lives in {@code libqvelKVMIO.so}; this class has {@code NativeKVM} load that
 * library first and then loads its own small JNI library {@code libqvelvsessionjni.so} from {@code
 * java.library.path}, so the process has one session, shared with the library's native methods. When
 * either is missing, the first use of the class throws {@link UnsatisfiedLinkError}. On JDK 24 and
 * later this module, {@code com.quorvel.kvm.vsession}, needs native access as the library's does
 * ({@code --enable-native-access=com.quorvel.kvm.nativekeyboard,com.quorvel.kvm.vsession} on the
 * module path, {@code ALL-UNNAMED} on the class path).
 *
 * <p>A test that types into a registered window waits until the window's tap is live
 * ({@link #awaitLiveTaps}) before its first key, and ends the window's loop with
 * {@link #stopRunLoop}; the overview of this documentation shows a whole example.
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

    /** Tap option of an active tap, which may change or delete the events it sees. */
    public static final int OPTION_DEFAULT = 0;
    /** Tap option of a listen-only tap, which only watches. */
    public static final int OPTION_LISTEN_ONLY = 1;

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
        // The library as NativeKVM loads it (from java.library.path, else the copy inside its jar),
        // so that the process holds one session: the JNI library's link to it is then served by the
        // library already loaded.
        try {
            Class.forName(NativeKVM.class.getName(), true, NativeKVM.class.getClassLoader());
        } catch (ClassNotFoundException e) {
            throw new NoClassDefFoundError(e.getMessage());
        }
        System.loadLibrary("qvelvsessionjni");
    }

    private VirtualSession() {}

    /**
     * An event that reached the local applications.
     *
     * @param type the event type ({@link #KEY_DOWN}, {@link #KEY_UP} or {@link #FLAGS_CHANGED})
     * @param keyCode the macOS virtual key code
     * @param flags the modifier flags as the event carried them
     * @param autorepeat true for a key-down that the keyboard's autorepeat sent
     */
    public record ApplicationEvent(int type, int keyCode, long flags, boolean autorepeat) {
        /**
         * An event that is no autorepeat.
         *
         * @param type the event type
         * @param keyCode the macOS virtual key code
         * @param flags the modifier flags
         */
        public ApplicationEvent(int type, int keyCode, long flags) {
            this(type, keyCode, flags, false);
        }
    }

    /**
     * A tap as the window server lists it ({@code CGGetEventTapList}).
     *
     * @param id the tap's ID, unique among the listed taps and never 0 (an unsigned 32-bit number)
     * @param tapPoint where it taps: {@link #HID_EVENT_TAP}, {@link #SESSION_EVENT_TAP} or
     *     {@link #ANNOTATED_SESSION_EVENT_TAP}
     * @param options {@link #OPTION_DEFAULT} or {@link #OPTION_LISTEN_ONLY}
     * @param eventsOfInterest the mask of event types it takes (bit n for type n)
     * @param tappingProcess the process that made it
     * @param enabled whether it is switched on
     */
    public record TapInfo(int id, int tapPoint, int options, long eventsOfInterest, int tappingProcess,
                          boolean enabled) {}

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
     * The keyboard repeats a held key: a key-down event with its autorepeat field
     * ({@code kCGKeyboardEventAutorepeat}) set to 1 enters the session at {@link #HID_EVENT_TAP}.
     *
     * @param keyCode the macOS virtual key code, 0 to 65535
     * @param flags the event's modifier flags, as they stand ({@link #FLAG_NON_COALESCED} for none)
     * @throws IllegalArgumentException when the key code is out of range
     */
    public static void postKeyRepeat(int keyCode, long flags) {
        checkKeyCode(keyCode);
        post0(HID_EVENT_TAP, KEY_DOWN, keyCode, flags, true);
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
        checkKeyCode(keyCode);
        post0(location, type, keyCode, flags, false);
    }

    private static void checkKeyCode(int keyCode) {
        if (keyCode < 0 || keyCode > 0xFFFF) {
            throw new IllegalArgumentException("no key code " + keyCode);
        }
    }

    /**
     * Whether the key is down in the HID system state ({@code CGEventSourceKeyState}): the events
     * posted at {@link #HID_EVENT_TAP} set it as they enter, before any tap sees them. A modifier
     * follows its flags-changed events; Caps Lock and key codes above 255 are never down.
     *
     * @param keyCode the macOS virtual key code
     * @return true when the key is down
     */
    public static boolean keyState(int keyCode) {
        return keyCode >= 0 && keyCode <= 0xFFFF && keyState0(keyCode);
    }

    /**
     * The flags of the HID system state ({@code CGEventSourceFlagsState}): those of the last event
     * posted at {@link #HID_EVENT_TAP}, 0 before the first.
     *
     * @return the modifier flags
     */
    public static native long flagsState();

    /**
     * Switches secure event input on or off, as a password field does. While it is on, key-down and
     * key-up events reach no tap; flags-changed events still do, the applications still get every
     * event, and the HID state ({@link #keyState(int)}) follows every key. Default off.
     *
     * @param on true to switch it on
     */
    public static native void setSecureInput(boolean on);

    /** Gestalt type of Apple's USB keyboard with the ANSI layout, the virtual keyboard's at start. */
    public static final int KEYBOARD_ANSI = 204;
    /** Gestalt type of Apple's USB keyboard with the ISO layout (Europe). */
    public static final int KEYBOARD_ISO = 205;
    /** Gestalt type of Apple's USB keyboard with the JIS layout (Japan). */
    public static final int KEYBOARD_JIS = 206;

    /**
     * Sets the virtual keyboard's gestalt type, which every key event posted from now on carries
     * (a Mac names each event's keyboard). On an ISO keyboard macOS delivers the key left of 1 as key
     * code 10 and the key between left Shift and Z as 50.
     *
     * @param keyboardType {@link #KEYBOARD_ANSI}, {@link #KEYBOARD_ISO}, {@link #KEYBOARD_JIS} or
     *     another gestalt type (answered as ANSI)
     */
    public static native void setKeyboardType(int keyboardType);

    /**
     * Starts the applications observer: every key down, key up and flags-changed event whose travel
     * through the taps ended without a tap deleting it reaches the local applications and is
     * recorded, before its post returns, until {@link #takeApplicationEvents()} takes it. Secure
     * input hides key events from the taps, not from the applications, so the observer still sees
     * them. Does nothing when it already runs.
     *
     * @throws IllegalStateException when the observer could not be started
     */
    public static void startApplications() {
        if (!startApplications0()) {
            throw new IllegalStateException("the applications observer did not start");
        }
    }

    /**
     * Stops the applications observer. Events recorded so far stay until taken. Does nothing when
     * it is not running.
     */
    public static native void stopApplications();

    /**
     * Returns the events that reached the applications since the last call, oldest first, and
     * forgets them.
     *
     * @return an unmodifiable list, empty when none arrived
     */
    public static List<ApplicationEvent> takeApplicationEvents() {
        long[] fields = takeApplicationEvents0();
        if (fields == null) {
            throw new OutOfMemoryError("no room for the applications' events");
        }
        List<ApplicationEvent> events = new ArrayList<>(fields.length / 4);
        for (int i = 0; i + 3 < fields.length; i += 4) {
            events.add(
                new ApplicationEvent((int)fields[i], (int)fields[i + 1], fields[i + 2], fields[i + 3] != 0));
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
     * progress. As on a Mac, a stop reaches only a loop that is running: one sent to a loop that is
     * not running yet is lost, so wait until it runs (for example with {@link #awaitLiveTaps}) or
     * send the stop again until the loop's thread has gone on. 0 is ignored.
     *
     * @param runLoop a value from {@link #currentRunLoop()}
     */
    public static native void stopRunLoop(long runLoop);

    /**
     * Waits until the thread whose run loop this is runs it (is inside CFRunLoopRun).
     *
     * @param runLoop a run loop, as {@link #currentRunLoop()} gave it on its thread
     * @param timeoutMillis how long to wait at most
     * @return true when the loop runs
     */
    public static native boolean awaitRunLoop(long runLoop, int timeoutMillis);

    /**
     * The number of windows the library's registry lists (a window is listed from the first call
     * that names it until it is unregistered or its last event loop ends).
     *
     * @return the number of windows listed
     */
    public static native int registeredWindows();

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

    /**
     * Waits until every running loop of the session is idle: asleep in its run with no delivery
     * queued, no signaled source, no timer due and no callback in progress. A loop whose timers all
     * lie in the future is idle.
     *
     * @param timeoutMillis how long to wait at most
     * @return true when every loop was idle in time
     */
    public static native boolean awaitIdle(int timeoutMillis);

    /**
     * The taps the window server lists, in the order an event posted at {@link #HID_EVENT_TAP} meets
     * them. A tap stays listed from its creation until its port is invalidated, switched off or not
     * and whatever its reference count; the table has room for 512.
     *
     * @return an unmodifiable list
     */
    public static List<TapInfo> taps() {
        long[] fields = taps0();
        if (fields == null) {
            throw new OutOfMemoryError("no room for the list of taps");
        }
        List<TapInfo> taps = new ArrayList<>(fields.length / 6);
        for (int i = 0; i + 5 < fields.length; i += 6) {
            taps.add(new TapInfo((int)fields[i], (int)fields[i + 1], (int)fields[i + 2], fields[i + 3],
                                 (int)fields[i + 4], fields[i + 5] != 0));
        }
        return Collections.unmodifiableList(taps);
    }

    /**
     * Switches a listed tap off as the system does: it is no longer enabled, posts waiting for it go
     * on, and, if it was enabled, its callback is told with one notification of that type on its
     * loop's thread when the loop serves it. Does not wait for the notification.
     *
     * @param id the tap's ID, from {@link #taps()}
     * @param why {@link #TAP_DISABLED_BY_TIMEOUT} or {@link #TAP_DISABLED_BY_USER_INPUT}
     * @return false when no tap with that ID is listed or {@code why} is neither type
     */
    public static native boolean disableTap(int id, int why);

    /**
     * Waits until the session is idle: every running loop asleep with nothing it could serve, and
     * every post in progress waiting for a tap that no running loop serves (it goes on only when a
     * loop starts or the tap time-out passes). Once this returns true, every delivery and
     * notification that a running loop can serve has been served, so a test need not sleep to find
     * out. A source signaled without a wake-up does not count (its loop serves it only when woken).
     * Not from a key handler: a callback in progress never counts as idle.
     *
     * @param timeoutMillis how long to wait at most, in real time whatever the clock
     * @return true when the session was idle in time
     */
    public static native boolean settle(int timeoutMillis);

    /**
     * Switches the simulated clock on or off (off at start). While it is on, the session's time
     * ({@code CFAbsoluteTimeGetCurrent}), its run loops' timers, the tap time-out of a slow handler
     * and the hold of a tap whose loop is not running follow it and never real time; it starts at the
     * real time rounded down to whole seconds and stands still until {@link #advanceClock(int)}.
     * Switch it while the session is settled.
     *
     * @param on true for the simulated clock, false for real time
     */
    public static native void useSimulatedClock(boolean on);

    /**
     * Moves the simulated clock on and runs what falls due, in time order, each on its loop's thread,
     * settling after each; returns once the session is idle again. Handlers already running when it
     * is called are left aside. No effect while the clock is real.
     *
     * @param millis how far, in milliseconds (negative counts as 0)
     */
    public static native void advanceClock(int millis);

    /**
     * The session's time, {@code CFAbsoluteTimeGetCurrent}: seconds since 2001-01-01 00:00:00 UTC,
     * or the simulated clock while it is on.
     *
     * @return the time in seconds
     */
    public static native double currentTime();

    /**
     * How many times the session has been asked whether secure event input is on
     * ({@code IsSecureEventInputEnabled}), for a test that follows a periodic look.
     *
     * @return the number of questions so far
     */
    public static native int secureInputChecks();

    private static native long[] taps0();

    private static native void post0(int location, int type, int keyCode, long flags, boolean autorepeat);

    private static native boolean keyState0(int keyCode);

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

    /**
     * The user switches the application's entry in System Settings &gt; Privacy &amp; Security &gt;
     * Accessibility on or off: {@code AXIsProcessTrusted} answers so from now on, and active taps
     * made from now on are given or refused accordingly; taps made already keep what they were
     * given. An entry gone stale after an update (shown on, but for the application's old code
     * signature) is off as far as the process can tell: revoke it.
     *
     * @param granted true when the user switches it on
     */
    public static native void userSetsAccessibility(boolean granted);

    /**
     * How an active tap of a process without the permission is answered: refused ({@code false},
     * the default, as newer systems do), or made with the key-down and key-up bits cleared from its
     * mask ({@code true}, as older systems do: a tap that also takes flags-changed events sees the
     * modifiers and no key; {@link #taps} lists the mask it was given).
     *
     * @param cleared true for a tap without its key bits, false for a refusal
     */
    public static native void setUntrustedTapKeysCleared(boolean cleared);

    /**
     * How many times the system's Accessibility dialog was asked for since the last call
     * ({@code AXIsProcessTrustedWithOptions} with {@code kAXTrustedCheckOptionPrompt} while the
     * permission is missing, {@code CGRequestPostEventAccess}, and the process's first refused
     * keyboard tap); the count starts again at 0.
     *
     * @return the dialogs asked for since the last call
     */
    public static native int takeAccessibilityPrompts();
}
