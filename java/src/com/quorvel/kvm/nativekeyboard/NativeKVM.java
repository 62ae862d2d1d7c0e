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
     * thread. Returns only when that loop has ended.
     *
     * @param windowId the window's number; 0 names no window
     * @param handler an object with {@code keyPressed(int,int)} and {@code keyReleased(int,int)},
     *     usually a {@link KeyEventHandler}; any class with the two methods serves
     * @return false for window 0 or a handler without the two methods (no loop is started); true
     *     once the loop has ended
     */
    public static native boolean registerWindowById(long windowId, Object handler);

    /** Takes the window out of the registry; a loop that runs for it goes on running. */
    public static native void unregisterWindowById(long windowId);

    /** Switches capture on (true) or off (false) for the window. */
    public static native void setProcessMacMessages(long windowId, boolean process);

    /** With pass-through on, the Mac's own Command shortcuts go to the remote computer too. */
    public static native void setPassthroughEnabled(long windowId, boolean enabled);

    /** Moves the mouse cursor to (x, y) in global display coordinates; window 0 moves nothing. */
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
     * The number of the application's main window.
     *
     * @param unused not used
     * @return the main window's number, 0 when there is no main window
     */
    public static native long getWindowId(long unused);

    /** Whether the process may use the accessibility interfaces that keyboard capture needs. */
    public static native boolean isKeyboardAccessible();

    /** The library's version text, "5.05.00 (Build 417)". */
    public static native String getKVMIOVersion();

    /** The library identifier, 3; also writes the version to the trace. */
    public static native int getLibraryId();
}
