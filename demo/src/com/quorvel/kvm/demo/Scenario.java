package com.quorvel.kvm.demo;

import com.quorvel.kvm.demo.Keys.Key;
import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;

/**
 * A keyboard session as a text of one event a line, read and checked as a whole before anything
 * is played. Each key event gets the flags word a Mac keyboard would give it: 0x100, plus 0x10000
 * while Caps Lock is on, plus the bits of every modifier held.
 */
final class Scenario {
    /** One thing the session does, with the line it came from. */
    sealed interface Step permits KeyEvent, Switch, SecureInput, Keyboard, Timeout, Resume, End, Note {
        int line();
    }

    /**
     * A key event entering the session.
     *
     * @param type the event type: 10 key down, 11 key up, 12 flags changed
     * @param flags the event's flags word
     * @param repeat true for a key-down that the keyboard's autorepeat sends
     */
    record KeyEvent(int line, Key key, boolean down, int type, long flags, boolean repeat) implements Step {}

    /** The viewer switching focus or pass-through for its window. */
    record Switch(int line, Setting setting, boolean on) implements Step {}

    /** The Mac switching secure event input, as a password field does. */
    record SecureInput(int line, boolean on) implements Step {}

    /**
     * The keyboard typed on from now on: its layout name and its gestalt type, which each key event
     * carries.
     */
    record Keyboard(int line, String layout, int type) implements Step {}

    /** The remote computer's handler is to block at its next report for longer than the tap time-out. */
    record Timeout(int line) implements Step {}

    /** The blocked handler is let go. */
    record Resume(int line) implements Step {}

    /** The viewer ends its window's event loop (endEventLoop); later keys go to the Mac. */
    record End(int line) implements Step {}

    /** A heading printed as it stands. */
    record Note(int line, String text) implements Step {}

    enum Setting { FOCUS, PASSTHROUGH }

    /** A line that cannot be played. */
    static final class BadLine extends Exception {
        private static final long serialVersionUID = 1L;
        final int line;
        final String text;

        BadLine(int line, String text, String message) {
            super(message);
            this.line = line;
            this.text = text;
        }
    }

    private static final int KEY_DOWN = 10;
    private static final int KEY_UP = 11;
    private static final int FLAGS_CHANGED = 12;

    final List<Step> steps;

    private Scenario(List<Step> steps) {
        this.steps = Collections.unmodifiableList(steps);
    }

    /** Reads a whole session; the first line that cannot be played is the one reported. */
    static Scenario parse(List<String> lines) throws BadLine {
        return new Reader().read(lines);
    }

    /** Keeps what the keyboard holds while the lines are read, to give each event its flags. */
    private static final class Reader {
        private final List<Step> steps = new ArrayList<>();
        private final Set<Key> held = new LinkedHashSet<>();
        /** Keys other than modifiers that are down: only those repeat. */
        private final Set<Key> keysDown = new LinkedHashSet<>();
        private boolean capsLock;
        private int line;
        private String text;
        /** The pending timeout line and its text, or 0 when none waits for its resume. */
        private int timeoutLine;
        private String timeoutText;
        private boolean keySinceTimeout;

        Scenario read(List<String> lines) throws BadLine {
            for (String raw : lines) {
                line++;
                text = raw;
                int hash = raw.indexOf('#');
                String content = (hash >= 0 ? raw.substring(0, hash) : raw).strip();
                if (!content.isEmpty()) {
                    readLine(content);
                }
            }
            if (timeoutLine != 0) {
                throw new BadLine(timeoutLine, timeoutText,
                                  "\"timeout\" needs a \"resume\" after it, to let the handler go");
            }
            return new Scenario(steps);
        }

        // clang-format 14 takes the arrow cases of a switch for lambdas and loses the braces after them: the
        // rest of this file is formatted by hand, in the same style.
        // clang-format off
        private void readLine(String content) throws BadLine {
            String[] words = content.split("\\s+");
            String command = words[0].toLowerCase(Locale.ROOT);
            switch (command) {
            case "note" -> steps.add(new Note(line, content.substring(words[0].length()).strip()));
            case "down", "up", "type" -> {
                Key key = key(command, words);
                if (!command.equals("up")) {
                    press(key);
                }
                if (!command.equals("down") && key.kind() != Keys.Kind.CAPS_LOCK) {
                    release(key);
                }
            }
            case "repeat" -> {
                Key key = key(command, words);
                if (key.kind() != Keys.Kind.ORDINARY) {
                    throw bad(key.name()
                              + " does not repeat: a Mac repeats only keys that are not modifiers");
                }
                if (!keysDown.contains(key)) {
                    throw bad(key.name() + " is not down: only a held key repeats");
                }
                event(key, true, KEY_DOWN, true);
            }
            case "focus" -> steps.add(new Switch(line, Setting.FOCUS, onOff(command, words)));
            case "passthrough", "pass-through" ->
                steps.add(new Switch(line, Setting.PASSTHROUGH, onOff(command, words)));
            case "secure" -> steps.add(new SecureInput(line, onOff(command, words)));
            case "keyboard" -> steps.add(keyboard(words));
            case "timeout" -> {
                alone(command, words);
                if (timeoutLine != 0) {
                    throw bad("the handler already waits to block (\"timeout\" on line " + timeoutLine
                              + "); \"resume\" lets it go first");
                }
                timeoutLine = line;
                timeoutText = text;
                keySinceTimeout = false;
                steps.add(new Timeout(line));
            }
            case "end" -> {
                alone(command, words);
                steps.add(new End(line));
            }
            case "resume" -> {
                alone(command, words);
                if (timeoutLine == 0) {
                    throw bad("\"resume\" lets go a handler that \"timeout\" blocked; there is none");
                }
                if (!keySinceTimeout) {
                    throw bad("no key was typed since \"timeout\" on line " + timeoutLine + " to trip it");
                }
                timeoutLine = 0;
                steps.add(new Resume(line));
            }
            default -> throw bad("unknown command \"" + words[0]
                                 + "\"; a line is down, up, type or repeat with a key, focus, passthrough or "
                                 + "secure with on or off, keyboard with ansi, iso or jis, timeout, resume, end, or note "
                                 + "with a text");
            }
        }

        private void alone(String command, String[] words) throws BadLine {
            if (words.length > 1) {
                throw bad("\"" + command + "\" takes nothing after it");
            }
        }

        private Key key(String command, String[] words) throws BadLine {
            if (words.length < 2) {
                throw bad("\"" + command + "\" needs a key name or a key code");
            }
            if (words.length > 2) {
                throw bad("one key a line: \"" + words[2] + "\" is one too many");
            }
            String word = words[1];
            if (Character.isDigit(word.charAt(0))) {
                int code;
                try {
                    code = word.startsWith("0x") || word.startsWith("0X")
                               ? Integer.parseInt(word.substring(2), 16)
                               : Integer.parseInt(word);
                } catch (NumberFormatException e) {
                    throw bad("\"" + word + "\" is not a key code (a decimal number, or hex after 0x)");
                }
                if (code > 0xFFFF) {
                    throw bad("key code " + code + " is out of range (0 to 65535)");
                }
                return Keys.byCode(code);
            }
            Key key = Keys.byName(word);
            if (key == null) {
                throw bad("unknown key \"" + word
                          + "\" (\"run-demo --keys\" lists the names; a number is a key code)");
            }
            return key;
        }

        private Keyboard keyboard(String[] words) throws BadLine {
            if (words.length == 2) {
                switch (words[1].toLowerCase(Locale.ROOT)) {
                case "ansi":
                    return new Keyboard(line, "ANSI", 204);
                case "iso":
                    return new Keyboard(line, "ISO", 205);
                case "jis":
                    return new Keyboard(line, "JIS", 206);
                default:
                    break;
                }
            }
            throw bad("\"keyboard\" takes ansi, iso or jis");
        }

        private boolean onOff(String command, String[] words) throws BadLine {
            if (words.length == 2) {
                switch (words[1].toLowerCase(Locale.ROOT)) {
                case "on":
                    return true;
                case "off":
                    return false;
                default:
                    break;
                }
            }
            throw bad("\"" + command + "\" takes on or off");
        }

        private void press(Key key) throws BadLine {
            switch (key.kind()) {
            case ORDINARY -> {
                keysDown.add(key);
                event(key, true, KEY_DOWN);
            }
            case CAPS_LOCK -> {
                capsLock = !capsLock;
                event(key, true, FLAGS_CHANGED);
            }
            case MODIFIER -> {
                if (!held.add(key)) {
                    throw bad(key.name() + " is already down");
                }
                event(key, true, FLAGS_CHANGED);
            }
            }
        }

        private void release(Key key) throws BadLine {
            switch (key.kind()) {
            case ORDINARY -> {
                keysDown.remove(key);
                event(key, false, KEY_UP);
            }
            case CAPS_LOCK -> throw bad("a Mac sends no event when Caps Lock comes up; \"down CapsLock\" or "
                                        + "\"type CapsLock\" switches it on or off");
            case MODIFIER -> {
                if (!held.remove(key)) {
                    throw bad(key.name() + " is not down");
                }
                event(key, false, FLAGS_CHANGED);
            }
            }
        }

        private void event(Key key, boolean down, int type) {
            event(key, down, type, false);
        }

        private void event(Key key, boolean down, int type, boolean repeat) {
            long flags = Keys.NON_COALESCED | (capsLock ? Keys.ALPHA_SHIFT : 0);
            for (Key modifier : held) {
                flags |= modifier.heldFlags();
            }
            steps.add(new KeyEvent(line, key, down, type, flags, repeat));
            keySinceTimeout = true;
        }

        private BadLine bad(String message) {
            return new BadLine(line, text, message);
        }
    }
}
