package com.quorvel.kvm.nativekeyboard;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The extraction of the jar's copy of the library (NativeLibrary): where it goes, who may read it,
 * what it does with paths that were there before, and a file changed between its write and its load.
 * The whole load from a jar alone runs in a JVM of its own (tests/install).
 */
class NativeLibraryTest {
    private static final byte[] LIBRARY =
        "not really a library, but bytes with a hash".getBytes(StandardCharsets.US_ASCII);
    private static final String HASH16 = NativeLibrary.sha256(LIBRARY).substring(0, 16);

    private static List<Path> entries(Path dir) throws IOException {
        try (Stream<Path> list = Files.list(dir)) {
            return list.sorted().toList();
        }
    }

    @Test
    void extractsIntoAFreshDirectoryOnlyTheUserMayEnterNamedAfterTheHash(@TempDir Path base)
        throws IOException {
        Path first = NativeLibrary.extract(LIBRARY, base, path -> {});
        Path second = NativeLibrary.extract(LIBRARY, base, path -> {});

        for (Path file : List.of(first, second)) {
            Path dir = file.getParent();
            assertEquals(base, dir.getParent());
            assertTrue(dir.getFileName().toString().matches("qvelkvm-" + HASH16 + "-.+"), dir.toString());
            assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(dir)));
            assertEquals("r--------", PosixFilePermissions.toString(Files.getPosixFilePermissions(file)));
            assertEquals(System.mapLibraryName("qvelKVMIO"), file.getFileName().toString());
            assertArrayEquals(LIBRARY, Files.readAllBytes(file));
        }
        // Each load writes a directory of its own: none is predictable, none is reused.
        assertNotEquals(first.getParent(), second.getParent());

        NativeLibrary.remove(first);
        NativeLibrary.remove(second);
        assertEquals(List.of(), entries(base));
    }

    @Test
    void neverWritesIntoOrLoadsFromAPathThatWasAlreadyThere(@TempDir Path base) throws IOException {
        // Where a loader with a fixed place would look: planted by another user of a shared /tmp.
        byte[] planted = "planted".getBytes(StandardCharsets.US_ASCII);
        String name = System.mapLibraryName("qvelKVMIO");
        List<Path> plantedFiles =
            List.of(base.resolve(name), base.resolve("qvelkvm-" + HASH16).resolve(name),
                    base.resolve("qvelkvm-" + NativeLibrary.sha256(LIBRARY)).resolve(name),
                    base.resolve("qvelkvm-" + HASH16 + "-").resolve(name));
        for (Path file : plantedFiles) {
            Files.createDirectories(file.getParent());
            Files.write(file, planted);
        }
        Path elsewhere = Files.createDirectory(base.resolve("elsewhere"));
        Files.createSymbolicLink(base.resolve("qvelkvm-" + HASH16 + "-link"), elsewhere);

        Path extracted = NativeLibrary.extract(LIBRARY, base, path -> {});
        for (Path file : plantedFiles) {
            assertNotEquals(file.getParent(), extracted.getParent());
            assertArrayEquals(planted, Files.readAllBytes(file));
        }
        assertArrayEquals(LIBRARY, Files.readAllBytes(extracted));
        assertEquals(List.of(), entries(elsewhere));
        NativeLibrary.remove(extracted);
    }

    @Test
    void aFileChangedAfterItsWriteIsRefusedAndRemoved(@TempDir Path base) throws IOException {
        IOException refused =
            assertThrows(IOException.class, () -> NativeLibrary.extract(LIBRARY, base, path -> {
                try {
                    Files.setPosixFilePermissions(path, PosixFilePermissions.fromString("rw-------"));
                    Files.write(path, "swapped".getBytes(StandardCharsets.US_ASCII));
                } catch (IOException e) {
                    throw new UncheckedIOException(e);
                }
            }));
        assertTrue(refused.getMessage().contains("changed after it was written"), refused.getMessage());
        assertEquals(List.of(), entries(base));
    }

    @Test
    void aBaseDirectoryThatIsMissingFailsWithoutWritingAnything(@TempDir Path base) {
        Path missing = base.resolve("missing");
        assertThrows(IOException.class, () -> NativeLibrary.extract(LIBRARY, missing, path -> {}));
        assertFalse(Files.exists(missing));
    }
}
