package com.example.viewer;

import com.quorvel.kvm.nativekeyboard.KeyCapture;
import com.quorvel.kvm.nativekeyboard.NativeKVM;

/** Captures one console window's keys, as a viewer does, with nothing but the Maven dependency. */
public final class Viewer {
    private Viewer() {}

    public static void main(String[] args) {
        System.out.println("viewer: qvelKVMIO " + NativeKVM.class.getPackage().getImplementationVersion() +
                           ", library " + NativeKVM.getKVMIOVersion());
        // Any non-zero number the viewer picks names its window; one capture per console window.
        try (KeyCapture capture = KeyCapture.start(4711, (pressed, scanCode, lock) -> {
            System.out.println("viewer: key " + scanCode + (pressed ? " down" : " up"));
        })) {
            capture.setFocused(true);
            System.out.println("viewer: capturing window " + capture.windowId() + ", loop running " +
                               capture.isRunning());
        }
        System.out.println("viewer: closed");
    }
}
