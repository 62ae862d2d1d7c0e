package com.quorvel.kvm.nativekeyboard;

/**
 * The native keyboard-capture library, libqvelKVMIO.
 *
 * <p>All methods are static: the library keeps one registry of windows per process, so there is
 * nothing to hold per instance.
 *
 * <h2 id="loading">Loading</h2>
 *
 * <p>The first use of this class loads the library. It looks first in the folders of the
 * {@code java.library.path} property, for {@code libqvelKVMIO.so} (on a Mac
 * {@code libqvelKVMIO.dylib}, the link installed beside it), as {@code System.loadLibrary("qvelKVMIO")}
 * does: a JVM started with {@code -Djava.library.path=<prefix>/lib} takes the installed library.
 * When that fails, it takes the copy that {@code qvelkvm.jar} carries for its platform:
 * {@code natives/linux-x86_64/libqvelKVMIO.so} on Linux, and on a Mac
 * {@code natives/macos-<arch>/libqvelKVMIO.dylib} if the jar has one for the JVM's architecture
 * ({@code x86_64} or {@code aarch64}), else {@code natives/macos-universal/libqvelKVMIO.dylib}, the
 * universal library that the Mac build puts there. That copy is written into a new directory that
 * only the user may enter (mode 0700, named {@code qvelkvm-<16 hex digits of its SHA-256>-<random>},
 * never a path that already exists) under the {@code qvelkvm.extractdir} property's folder, or
 * {@code java.io.tmpdir} by default; it is checked against the jar's copy after writing, loaded, and
 * removed with its directory (on Linux and macOS the loaded library stays mapped). So a JVM with only
 * the jar on its class or module path works.
 *
 * <p>When neither place gives a library that loads (an x86_64 JVM under Rosetta needs the x86_64
 * half of the universal library), that first use throws {@link UnsatisfiedLinkError}
 * ("qvelKVMIO could not be loaded from java.library.path (...): ...; nor from the jar's natives/...:
 * ..."), naming both places and why each failed, and every later use of the class throws
 * {@link NoClassDefFoundError} ("Could not initialize class ..."). A viewer that wants to go on
 * without capture catches the first.
 *
 * <h2 id="native-access">Native access (JDK 24 and later)</h2>
 *
 * <p>Loading a library is a restricted method from JDK 24 on: without permission the JVM prints a
 * warning at the first use of this class, and with {@code --illegal-native-access=deny} (the
 * announced default of a later release) the load fails with {@link IllegalCallerException}. Grant it
 * to this module: {@code --enable-native-access=com.quorvel.kvm.nativekeyboard} when the jar is on
 * the module path, {@code --enable-native-access=ALL-UNNAMED} when it is on the class path (both
 * flags are accepted by JDK 17 too). The test kit's module, {@code com.quorvel.kvm.vsession}, loads
 * its own JNI library and needs the same.
 *
 * <h2 id="windows">Window numbers</h2>
 *
 * <p>A window is named by its window number, a {@code long}: any number but 0 that the viewer
 * chooses, which the library uses only to tell windows apart. {@code getWindowId(0)} gives the main
 * window's number as AppKit has it, which a viewer with one window may take; a viewer with several
 * console windows gives each window a number of its own from one counter (1, 2, 3, ...), never
 * mixed with AppKit's numbers (see <a href="KeyCapture.html#windows">KeyCapture</a>). 0 names no
 * window: {@link #registerWindowById}
 * returns false at once, {@link #getLEDKeyStatus} returns -1, and the other methods that take a
 * window do nothing. Every other value names a window, negative values and values beyond 32 bits
 * included, and all 64 bits count: the library checks no number against the system's windows, and
 * {@code registerWindowById} runs an event loop and blocks for any of them. The library keeps a
 * record of a window from the first call that names it, whichever method that is, until
 * {@link #unregisterWindowById} or the end of the window's last event loop; a call that names the
 * window after that makes a new record, so unregister a window last.
 *
 * <h2 id="threads">Threads</h2>
 *
 * <p>Any thread may call any method, several threads at once. These methods wait:
 *
 * <ul>
 *   <li>{@link #registerWindowById} runs the window's native event loop on the calling thread and
 *       returns only when that loop has ended; the library never ends it by itself (unregistering the
 *       window or taking focus away leaves it running): {@link #endEventLoop} ends it, and
 *       {@link KeyCapture} does all of this for a viewer. Give each window a thread of its own, a
 *       daemon thread so that a loop still running does not keep the JVM alive. The window's handler
 *       is called on that thread, and while it runs, every key of the login session waits: see
 *       {@link KeyEventHandler}.
 *   <li>{@link #getWindowId} asks AppKit, which answers on the application's main thread only: from
 *       any other thread it waits until the main thread has answered, so it must not be called from
 *       a thread that the main thread is waiting for. On the main thread it answers at once (on
 *       Linux the virtual session answers at once on any thread).
 * </ul>
 *
 * <p>Every other method returns at once, even while a window's handler is slow: what it asks of a
 * loop (such as releasing the keys the remote computer holds when focus leaves a window, or ending
 * it) is handed to that loop, which serves it on its own thread before its next key.
 * {@link #setProcessMacMessages} with true also switches the window's event tap on before it
 * returns, so that the next key is captured; a window's tap listens only while it has focus.
 */
public final class NativeKVM {
    static {
        NativeLibrary.load();
    }

    private NativeKVM() {}

    /**
     * Binds the handler to the window and runs the window's native event loop on the calling
     * thread; returns only when that loop has ended (see <a href="#threads">Threads</a>). When the
     * system refuses the loop's event tap (no Accessibility permission), the process ends with status
     * 1 after telling the user, in the system log, where to grant the permission.
     *
     * @param windowId the window's number; 0 names no window (see <a href="#windows">Window
     *     numbers</a>)
     * @param handler an object with {@code keyPressed(int,int)} and {@code keyReleased(int,int)},
     *     usually a {@link KeyEventHandler}; any class with the two methods serves
     * @return false for window 0 or a handler without the two methods (no loop is started); true
     *     once the loop has ended
     */
    public static native boolean registerWindowById(long windowId, Object handler);

    /** {@link #registerWindow}: window 0, or a handler without the two methods; no loop ran. */
    public static final int REGISTRATION_REFUSED = 0;
    /** {@link #registerWindow}: the loop ran and has ended. */
    public static final int REGISTRATION_ENDED = 1;
    /**
     * {@link #registerWindow}: the system refused the event tap, or made it without key-down and
     * key-up events (no Accessibility permission); it was taken out of the system again and no
     * loop ran.
     */
    public static final int REGISTRATION_TAP_REFUSED = 2;

    /**
     * As {@link #registerWindowById}, but a refused event tap does not end the process: the call
     * returns {@link #REGISTRATION_TAP_REFUSED} and the viewer goes on (see
     * {@link #requestKeyboardAccess}). A tap that the system makes without key-down and key-up events,
     * as a system may for a process without the permission, counts as refused: it would see the
     * modifiers and no key. {@link KeyCapture} registers through this.
     *
     * @param windowId the window's number; 0 names no window (see <a href="#windows">Window
     *     numbers</a>)
     * @param handler as for {@link #registerWindowById}; one that also implements
     *     {@link CaptureStateHandler} is told the capture's state too
     * @return {@link #REGISTRATION_ENDED} once the loop has ended, {@link #REGISTRATION_REFUSED}
     *     or {@link #REGISTRATION_TAP_REFUSED} at once
     */
    public static native int registerWindow(long windowId, Object handler);

    /**
     * Whether the process has the Accessibility permission that keyboard capture needs; when it has
     * not, asks the system to show its dialog, whose button opens System Settings &gt; Privacy
     * &amp; Security &gt; Accessibility. Never waits for the user: the dialog comes asynchronously
     * and the answer is that of the moment, so a permission the user grants later shows in a later
     * call of {@link #isKeyboardAccessible} ({@link KeyCapture#awaitKeyboardAccess} waits for it).
     * Each call asks for the dialog again while the permission is missing: ask once, then wait.
     *
     * @return true when the process has the permission now
     */
    public static native boolean requestKeyboardAccess();

    /**
     * Takes the window out of the registry; a loop that runs for it goes on running ({@link
     * #endEventLoop} ends it).
     *
     * @param windowId the window's number
     */
    public static native void unregisterWindowById(long windowId);

    /**
     * Switches capture on or off for the window. With true the window has focus: its keys go to its
     * handler from now on, and a window that had focus loses it; keys held down at that moment went
     * to the Mac and come up there. With false capture stops, and the keys the remote computer holds
     * are reported released (see {@link KeyEventHandler}).
     *
     * @param windowId the window's number
     * @param process true to capture the keys (the window has focus), false to leave them alone
     */
    public static native void setProcessMacMessages(long windowId, boolean process);

    /**
     * With pass-through on, the Mac's own Command shortcuts go to the remote computer too.
     *
     * @param windowId the window's number
     * @param enabled true for pass-through on
     */
    public static native void setPassthroughEnabled(long windowId, boolean enabled);

    /**
     * Moves the mouse cursor in global display coordinates; the local mouse keeps working at once.
     *
     * @param windowId the window's number; 0 moves nothing
     * @param x the new horizontal position
     * @param y the new vertical position
     */
    public static native void setCursorLocation(long windowId, int x, int y);

    /**
     * The Caps Lock state last seen by the window that has focus, whichever window is named. The
     * library records Caps Lock from every key the focused window's loop sees and reads it from the
     * keyboard when focus arrives, so the answer is right from then on.
     *
     * @param windowId any window number but 0, which gives -1; which one does not change the answer
     *     (like every method that names a window, the call makes a record of it)
     * @param unused not used
     * @return 1 when Caps Lock is on, 0 when it is off or no window has focus, -1 for window 0
     */
    public static native int getLEDKeyStatus(long windowId, int unused);

    /**
     * The number of the application's main window. AppKit answers on the main thread only, so
     * from another thread this waits for the main thread (see <a href="#threads">Threads</a>).
     *
     * @param unused not used
     * @return the main window's number, 0 when there is no main window
     */
    public static native long getWindowId(long unused);

    /**
     * Whether the process may use the accessibility interfaces that keyboard capture needs.
     *
     * @return true when it may; without it {@link #registerWindowById} ends the process and
     *     {@link #registerWindow} returns {@link #REGISTRATION_TAP_REFUSED}
     */
    public static native boolean isKeyboardAccessible();

    /**
     * The library's version text, "5.05.00 (Build 417)": release 5.05.00 (major 5, minor and patch
     * in two digits each, 05 and 00) and build number 417. The package and this documentation call
     * the same release 5.5.0, its three numbers without the leading zeros; the build number is not
     * part of that. The library's file holds the text too, as {@code $Version: 5.05.00 (Build 417) $},
     * so that {@code strings libqvelKVMIO.so | grep Version:} finds it without loading the library.
     * Writes nothing to the trace.
     *
     * @return the version text, "5.05.00 (Build 417)"
     */
    public static native String getKVMIOVersion();

    /**
     * The library's identifier: the number that tells this library, libqvelKVMIO, from the other
     * native keyboard libraries a viewer may load. It is 3 whatever the version, which
     * {@link #getKVMIOVersion} gives. When tracing is on, this also writes the version text to
     * the trace ("KVM IO Log, Library Version:5.05.00 (Build 417)", between two lines with the
     * method's name), so that a trace shows which library wrote it.
     *
     * @return 3
     */
    public static native int getLibraryId();

    /**
     * Ends every event loop running for the window: each gives the remote computer back the keys
     * its handler holds, removes its event tap from the system, and its {@link #registerWindowById}
     * returns true. A registration that has bound its handler but not yet started its loop ends as
     * soon as the loop starts. Returns at once, without waiting for the loops; any thread may call
     * it, the window's own handler too (its loop ends once the handler returns). For a window
     * without a loop it does nothing. {@link #unregisterWindowById} does not end a loop.
     *
     * @param windowId the window's number; 0 does nothing
     */
    public static native void endEventLoop(long windowId);

    /**
     * Whether an event loop of the window runs: a registration of it has started its loop and the
     * loop has not ended. A key typed before then is not captured, so a viewer that types at once
     * waits for this after starting the registration's thread.
     *
     * @param windowId the window's number
     * @return true while a loop of the window runs; false for window 0
     */
    public static native boolean isEventLoopRunning(long windowId);
}
