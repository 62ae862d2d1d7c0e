package com.quorvel.kvm.nativekeyboard;

/**
 * The native keyboard-capture library, libqvelKVMIO.
 *
 * <p>All methods are static: the library keeps one registry of windows per process, so there is
 * nothing to hold per instance. Any thread may call any method; only {@link #registerWindowById}
 * blocks, for as long as the window's native event loop runs.
 */
public final class NativeKVM {
    static {
        System.loadLibrary("qvelKVMIO");
    }

    private NativeKVM() {}

    /**
     * Binds the handler to the window and runs the window's native event loop on the calling
     * thread. Returns only when that loop has ended. When the system refuses the loop's event tap
     * (no Accessibility permission), the process ends with status 1 after telling the user, in
     * the system log, where to grant the permission.
     *
     * @param windowId the window's number; 0 names no window
     * @param handler an object with {@code keyPressed(int,int)} and {@code keyReleased(int,int)},
     *     usually a {@link KeyEventHandler}; any class with the two methods serves
     * @return false for window 0 or a handler without the two methods (no loop is started); true
     *     once the loop has ended
     */
    public static native boolean registerWindowById(long windowId, Object handler);

    /**
     * Takes the window out of the registry; a loop that runs for it goes on running.
     *
     * @param windowId the window's number
     */
    public static native void unregisterWindowById(long windowId);

    /**
     * Switches capture on or off for the window.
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
     * The Caps Lock state last seen by the window that has focus.
     *
     * @param windowId the window's number; 0 gives -1
     * @param unused not used
     * @return 1 when Caps Lock is on, 0 when it is off or no window has focus, -1 for window 0
     */
    public static native int getLEDKeyStatus(long windowId, int unused);

    /**
     * The number of the application's main window. AppKit answers on the main thread, so this
     * waits for it: do not call it while the main thread waits for the calling thread.
     *
     * @param unused not used
     * @return the main window's number, 0 when there is no main window
     */
    public static native long getWindowId(long unused);

    /**
     * Whether the process may use the accessibility interfaces that keyboard capture needs.
     *
     * @return true when it may; without it a registration ends the process
     */
    public static native boolean isKeyboardAccessible();

    /**
     * The library's version.
     *
     * @return the version text, "5.05.00 (Build 417)"
     */
    public static native String getKVMIOVersion();

    /**
     * The library identifier; also writes the version to the trace.
     *
     * @return 3
     */
    public static native int getLibraryId();
}
