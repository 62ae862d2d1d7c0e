package com.quorvel.kvm.demo;

import java.io.PrintStream;
import java.util.HashMap;
import java.util.Locale;
import java.util.Map;

/**
 * The keys a scenario can name: macOS virtual key codes, and for the modifier keys the flag bits
 * that the keyboard sets in every event while the key is held (the class bit, such as Shift
 * 0x20000, and the bit of the left or right key).
 */
final class Keys {
    /** How the keyboard reports a key. */
    enum Kind {
        /** Key-down and key-up events. */
        ORDINARY,
        /** A flags-changed event when it goes down and another when it comes up. */
        MODIFIER,
        /** A flags-changed event each time it goes down, switching the lock; nothing when it comes up. */
        CAPS_LOCK
    }

    /**
     * One key.
     *
     * @param name the name shown and accepted
     * @param code the macOS virtual key code
     * @param kind how the keyboard reports it
     * @param heldFlags the flag bits set while a modifier is held; 0 for other keys
     * @param aliases other names accepted for it
     */
    record Key(String name, int code, Kind kind, long heldFlags, String... aliases) {
        boolean isModifier() {
            return kind == Kind.MODIFIER;
        }
    }

    static final long NON_COALESCED = 0x100L;
    static final long ALPHA_SHIFT = 0x10000L;

    private static final long SHIFT = 0x20000L;
    private static final long CONTROL = 0x40000L;
    private static final long OPTION = 0x80000L;
    private static final long COMMAND = 0x100000L;
    private static final long FUNCTION = 0x800000L;

    private static Key key(String name, int code, String... aliases) {
        return new Key(name, code, Kind.ORDINARY, 0, aliases);
    }

    private static Key modifier(String name, int code, long heldFlags, String... aliases) {
        return new Key(name, code, Kind.MODIFIER, heldFlags, aliases);
    }

    // A table laid out in rows by hand.
    // clang-format off
    private static final Key[] TABLE = {
        key("A", 0), key("S", 1), key("D", 2), key("F", 3), key("H", 4), key("G", 5), key("Z", 6),
        key("X", 7), key("C", 8), key("V", 9), key("Section", 10), key("B", 11), key("Q", 12),
        key("W", 13), key("E", 14), key("R", 15), key("Y", 16), key("T", 17),
        key("Digit1", 18), key("Digit2", 19), key("Digit3", 20), key("Digit4", 21), key("Digit6", 22),
        key("Digit5", 23), key("Equal", 24), key("Digit9", 25), key("Digit7", 26), key("Minus", 27),
        key("Digit8", 28), key("Digit0", 29), key("RightBracket", 30), key("O", 31), key("U", 32),
        key("LeftBracket", 33), key("I", 34), key("P", 35), key("Return", 36, "Enter"), key("L", 37),
        key("J", 38), key("Quote", 39), key("K", 40), key("Semicolon", 41), key("Backslash", 42),
        key("Comma", 43), key("Slash", 44), key("N", 45), key("M", 46), key("Period", 47),
        key("Tab", 48), key("Space", 49), key("Grave", 50), key("Delete", 51, "Backspace"),
        key("Escape", 53, "Esc"),
        modifier("RightCommand", 54, COMMAND | 0x10, "RightCmd"),
        modifier("Command", 55, COMMAND | 0x08, "Cmd", "LeftCommand", "LeftCmd"),
        modifier("Shift", 56, SHIFT | 0x02, "LeftShift"),
        new Key("CapsLock", 57, Kind.CAPS_LOCK, 0, "Caps"),
        modifier("Option", 58, OPTION | 0x20, "Alt", "LeftOption", "LeftAlt"),
        modifier("Control", 59, CONTROL | 0x01, "Ctrl", "LeftControl", "LeftCtrl"),
        modifier("RightShift", 60, SHIFT | 0x04),
        modifier("RightOption", 61, OPTION | 0x40, "RightAlt"),
        modifier("RightControl", 62, CONTROL | 0x2000, "RightCtrl"),
        modifier("Function", 63, FUNCTION, "Fn"),
        key("F17", 64), key("KeypadDecimal", 65), key("KeypadMultiply", 67), key("KeypadPlus", 69),
        key("KeypadClear", 71), key("VolumeUp", 72), key("VolumeDown", 73), key("Mute", 74),
        key("KeypadDivide", 75), key("KeypadEnter", 76), key("KeypadMinus", 78), key("F18", 79),
        key("F19", 80), key("KeypadEquals", 81), key("Keypad0", 82), key("Keypad1", 83),
        key("Keypad2", 84), key("Keypad3", 85), key("Keypad4", 86), key("Keypad5", 87),
        key("Keypad6", 88), key("Keypad7", 89), key("F20", 90), key("Keypad8", 91), key("Keypad9", 92),
        key("F5", 96), key("F6", 97), key("F7", 98), key("F3", 99), key("F8", 100), key("F9", 101),
        key("F11", 103), key("F13", 105), key("F16", 106), key("F14", 107), key("F10", 109),
        key("F12", 111), key("F15", 113), key("Help", 114), key("Home", 115), key("PageUp", 116),
        key("ForwardDelete", 117), key("F4", 118), key("End", 119), key("F2", 120),
        key("PageDown", 121), key("F1", 122), key("LeftArrow", 123, "Left"),
        key("RightArrow", 124, "Right"), key("DownArrow", 125, "Down"), key("UpArrow", 126, "Up"),
    };
    // clang-format on

    private static final Map<String, Key> BY_NAME = new HashMap<>();
    private static final Map<Integer, Key> BY_CODE = new HashMap<>();

    static {
        for (Key key : TABLE) {
            index(key.name(), key);
            for (String alias : key.aliases()) {
                index(alias, key);
            }
            if (BY_CODE.putIfAbsent(key.code(), key) != null) {
                throw new AssertionError("two keys with code " + key.code());
            }
        }
    }

    private static void index(String name, Key key) {
        if (BY_NAME.putIfAbsent(name.toLowerCase(Locale.ROOT), key) != null) {
            throw new AssertionError("two keys named " + name);
        }
    }

    private Keys() {}

    /** The key of a name, in any case; null when no key has it. */
    static Key byName(String name) {
        return BY_NAME.get(name.toLowerCase(Locale.ROOT));
    }

    /** Lists the table: name, key code, other names. */
    static void print(PrintStream out) {
        out.printf("%-14s %8s  %s%n", "key", "key code", "also");
        for (Key key : TABLE) {
            out.println(
                String.format("%-14s %8d  %s", key.name(), key.code(), String.join(" ", key.aliases()))
                    .stripTrailing());
        }
        out.println("Names are matched in any case; a number (decimal, or hex after 0x) is a key code.");
    }

    /** The key of a virtual key code: the named one, or an ordinary key called "key N". */
    static Key byCode(int code) {
        Key key = BY_CODE.get(code);
        return key != null ? key : new Key("key " + code, code, Kind.ORDINARY, 0);
    }
}
