package com.quorvel.kvm.installprobe;

import com.quorvel.kvm.nativekeyboard.KeyEventHandler;
import com.quorvel.kvm.nativekeyboard.NativeKVM;

/**
 * Run with only the installed jar and this probe on the class path and the installed lib/ as
 * java.library.path: what a viewer project gets from an installed package.
 */
public final class InstallProbe {
    private InstallProbe() {}

    public static void main(String[] args) throws ClassNotFoundException {
        Class<?> handler = Class.forName("com.quorvel.kvm.nativekeyboard.KeyEventHandler");
        System.out.println("probe: " + handler.getName() + " is an interface: " + handler.isInterface() +
                           (KeyEventHandler.class == handler ? "" : " (another copy)"));
        System.out.println("probe: version " + NativeKVM.getKVMIOVersion());
        System.out.println("probe: library id " + NativeKVM.getLibraryId());
    }
}
