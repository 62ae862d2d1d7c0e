package com.quorvel.kvm.nativekeyboard;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.HexFormat;
import java.util.Locale;
import java.util.Set;
import java.util.function.Consumer;

/**
 * Loads libqvelKVMIO for {@link NativeKVM}: from java.library.path when it is there, else the copy
 * that the jar carries for this platform, extracted into a fresh directory of the user's own.
 *
 * <p>The extracted copy goes into a directory made for this load alone: {@code
 * Files.createTempDirectory} names it {@code qvelkvm-<first 16 hex digits of the library's
 * SHA-256>} plus a random suffix, creates it with mode 0700 in one step and fails rather than reuse
 * a path that exists, so nothing another user placed in a shared /tmp is ever opened. The file is
 * written with {@code CREATE_NEW}, made read-only, and read back: it is loaded only when its hash is
 * still the jar's. Once loaded it is removed, with its directory (Linux and macOS keep a loaded
 * library mapped after its file is gone); where removal fails it is left to {@code deleteOnExit}.
 */
final class NativeLibrary {
    static final String NAME = "qvelKVMIO";
    /** A base directory for the extracted copy other than java.io.tmpdir (one not mounted noexec). */
    static final String EXTRACT_DIR_PROPERTY = "qvelkvm.extractdir";

    private static final Set<PosixFilePermission> OWNER_ONLY_DIR =
        PosixFilePermissions.fromString("rwx------");
    private static final Set<PosixFilePermission> OWNER_READ_ONLY =
        PosixFilePermissions.fromString("r--------");

    private NativeLibrary() {}

    /**
     * The folder of the jar's copy for this JVM, for instance {@code natives/linux-x86_64}: the
     * operating system (linux, macos) and the architecture as the library's builds name them.
     */
    static String platformDirectory() {
        return "natives/" + osName() + "-" + archName();
    }

    /** The jar's folders to look in, this architecture's first, then a Mac's universal library. */
    static String[] resourceCandidates() {
        String file = System.mapLibraryName(NAME);
        if (osName().equals("macos")) {
            return new String[] {platformDirectory() + "/" + file, "natives/macos-universal/" + file};
        }
        return new String[] {platformDirectory() + "/" + file};
    }

    private static String osName() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
        if (os.startsWith("mac") || os.startsWith("darwin")) {
            return "macos";
        }
        if (os.startsWith("linux")) {
            return "linux";
        }
        return os.replaceAll("[^a-z0-9]+", "");
    }

    private static String archName() {
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        switch (arch) {
        case "amd64":
        case "x86_64":
            return "x86_64";
        case "aarch64":
        case "arm64":
            return "aarch64";
        default:
            return arch.replaceAll("[^a-z0-9_]+", "");
        }
    }

    /** Loads the library, or throws an UnsatisfiedLinkError that names both places it looked. */
    static void load() {
        UnsatisfiedLinkError fromLibraryPath;
        try {
            System.loadLibrary(NAME);
            return;
        } catch (UnsatisfiedLinkError e) {
            fromLibraryPath = e;
        }
        String[] candidates = resourceCandidates();
        Throwable fromJar;
        try {
            loadFromJar(candidates);
            return;
        } catch (IOException | UnsatisfiedLinkError e) {
            fromJar = e;
        }
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(
            "qvelKVMIO could not be loaded from java.library.path (" +
            System.getProperty("java.library.path") + "): " + fromLibraryPath.getMessage() +
            "; nor from the jar's " + String.join(" or ", candidates) + ": " + fromJar.getMessage());
        error.addSuppressed(fromLibraryPath);
        error.addSuppressed(fromJar);
        throw error;
    }

    private static void loadFromJar(String[] candidates) throws IOException {
        byte[] library = null;
        for (String candidate : candidates) {
            try (InputStream in = NativeLibrary.class.getResourceAsStream("/" + candidate)) {
                if (in != null) {
                    library = in.readAllBytes();
                    break;
                }
            }
        }
        if (library == null) {
            throw new IOException("the jar holds no library for this platform");
        }
        Path extracted = extract(library, extractBase(), path -> {});
        try {
            System.load(extracted.toString());
        } finally {
            remove(extracted);
        }
    }

    private static Path extractBase() {
        String base = System.getProperty(EXTRACT_DIR_PROPERTY);
        if (base == null || base.isEmpty()) {
            base = System.getProperty("java.io.tmpdir");
        }
        return Paths.get(base);
    }

    /**
     * Writes the library into a new directory under {@code base} and returns the file's path, once
     * it is checked; {@code afterWrite} sees the file between the write and the check (the tests
     * change it there).
     */
    static Path extract(byte[] library, Path base, Consumer<Path> afterWrite) throws IOException {
        String hash = sha256(library);
        boolean posix = FileSystems.getDefault().supportedFileAttributeViews().contains("posix");
        FileAttribute<?>[] dirAttributes =
            posix ? new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(OWNER_ONLY_DIR)}
                  : new FileAttribute<?>[ 0 ];
        Path dir = Files.createTempDirectory(base, "qvelkvm-" + hash.substring(0, 16) + "-", dirAttributes);
        Path file = dir.resolve(System.mapLibraryName(NAME));
        try {
            if (posix) {
                // The umask may have taken bits from the owner; nobody else may have any.
                Files.setPosixFilePermissions(dir, OWNER_ONLY_DIR);
                PosixFileAttributes made =
                    Files.readAttributes(dir, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
                if (!made.isDirectory() || !made.permissions().equals(OWNER_ONLY_DIR)) {
                    throw new IOException(dir + " is not a directory of mode 0700");
                }
            }
            Files.write(file, library, StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE,
                        LinkOption.NOFOLLOW_LINKS);
            if (posix) {
                Files.setPosixFilePermissions(file, OWNER_READ_ONLY);
            }
            afterWrite.accept(file);
            if (!Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS) ||
                !sha256(Files.readAllBytes(file)).equals(hash)) {
                throw new IOException(file + " changed after it was written");
            }
            return file;
        } catch (IOException | RuntimeException e) {
            remove(file);
            throw e;
        }
    }

    /** Removes an extracted file and its directory, or leaves them to deleteOnExit. */
    static void remove(Path file) {
        Path dir = file.getParent();
        try {
            Files.deleteIfExists(file);
            Files.deleteIfExists(dir);
        } catch (IOException e) {
            // Windows keeps a loaded library's file: the JVM's exit removes it, then the directory.
            dir.toFile().deleteOnExit();
            file.toFile().deleteOnExit();
        }
    }

    static String sha256(byte[] bytes) {
        try {
            return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(bytes));
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("every JVM has SHA-256", e);
        }
    }
}
