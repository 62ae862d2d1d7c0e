package com.quorvel.kvm.nativekeyboard;

/**
 * Keyboard capture cannot start: the application lacks the Accessibility permission, or the system
 * refused the capture's event tap for want of it. {@link KeyCapture#start} has asked the system to
 * show its dialog by then; the process goes on, and so does every other window. Show the user the
 * message, wait for the permission ({@link KeyCapture#awaitKeyboardAccess}), then start again.
 */
public class KeyboardAccessException extends IllegalStateException {
    private static final long serialVersionUID = 1L;

    /** What the user is told: what the permission is, where it is granted, and the stale entry. */
    public static final String USER_MESSAGE =
        "Keyboard capture needs the Accessibility permission for this application. Grant it in "
        + "System Settings > Privacy & Security > Accessibility (the system's dialog has a button that "
        + "opens it), then try again. If the application is listed there and switched on but capture "
        + "still fails (its entry goes stale when an update changes the application), remove the "
        + "entry with the minus button and add the application again.";

    /** The number of the window whose capture could not start. */
    private final long windowId;

    KeyboardAccessException(long windowId, String what) {
        super("window " + windowId + ": " + what + ". " + USER_MESSAGE);
        this.windowId = windowId;
    }

    /** @return the number of the window whose capture could not start */
    public long windowId() {
        return windowId;
    }
}
