package com.quorvel.kvm.demo;

import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.util.HashMap;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The PC key each scan code names, as the remote computer reads it: the names of
 * tools/keymap/pc-key-names.txt, which docs/keymap.svg shows too, packed into the demo's jar.
 */
final class PcKeys {
    private static final String RESOURCE = "pc-key-names.txt";
    private static final Pattern LINE = Pattern.compile("0x([0-9A-Fa-f]{2})\\s+(.+)");
    private static final Map<Integer, String> NAMES = load();

    private PcKeys() {}

    /** The PC key of a scan code; the code itself in parentheses when it names none. */
    static String name(int scanCode) {
        if (scanCode == 0) {
            return "(no scan code)";
        }
        String name = NAMES.get(scanCode);
        return name != null ? name : String.format("(code 0x%02X)", scanCode);
    }

    // The file's lines are "0xNN Name"; '#' starts a comment. qvel_keymap checks the file at every
    // build of the picture, so a line of another form is skipped here.
    private static Map<Integer, String> load() {
        Map<Integer, String> names = new HashMap<>();
        try (InputStream in = PcKeys.class.getResourceAsStream(RESOURCE)) {
            if (in == null) {
                throw new IllegalStateException(RESOURCE + " is missing from the demo's jar");
            }
            for (String line : new String(in.readAllBytes(), StandardCharsets.UTF_8).split("\n")) {
                int hash = line.indexOf('#');
                Matcher entry = LINE.matcher((hash >= 0 ? line.substring(0, hash) : line).strip());
                if (entry.matches()) {
                    names.put(Integer.parseInt(entry.group(1), 16), entry.group(2));
                }
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return names;
    }
}
