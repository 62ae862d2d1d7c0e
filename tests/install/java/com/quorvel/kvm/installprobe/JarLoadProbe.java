package com.quorvel.kvm.installprobe;

import com.quorvel.kvm.nativekeyboard.NativeKVM;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Loads the library as a viewer's JVM does and says from where: the version, then each mapping of a
 * libqvelKVMIO.so in this process (its path, " (deleted)" once its file is gone). A load that fails
 * prints the error's message instead, so that a test reads which places it names.
 */
public final class JarLoadProbe {
    private JarLoadProbe() {}

    public static void main(String[] args) throws IOException {
        String version;
        try {
            version = NativeKVM.getKVMIOVersion();
        } catch (UnsatisfiedLinkError e) {
            System.out.println("probe: load failed: " + e.getMessage());
            return;
        }
        System.out.println("probe: version " + version);
        Files.readAllLines(Path.of("/proc/self/maps"))
            .stream()
            .filter(line -> line.contains("libqvelKVMIO.so"))
            .map(line -> line.substring(line.indexOf('/')))
            .distinct()
            .forEach(path -> System.out.println("probe: mapped " + path));
    }
}
