package com.quorvel.kvm.demo;

import com.quorvel.kvm.demo.RemoteComputer.Report;
import com.quorvel.kvm.demo.Scenario.KeyEvent;
import com.quorvel.kvm.demo.Scenario.Note;
import com.quorvel.kvm.demo.Scenario.Resume;
import com.quorvel.kvm.demo.Scenario.SecureInput;
import com.quorvel.kvm.demo.Scenario.Step;
import com.quorvel.kvm.demo.Scenario.Switch;
import com.quorvel.kvm.demo.Scenario.Timeout;
import com.quorvel.kvm.nativekeyboard.CaptureState;
import com.quorvel.kvm.nativekeyboard.KeyCapture;
import com.quorvel.kvm.nativekeyboard.KeyboardAccessException;
import com.quorvel.kvm.nativekeyboard.NativeKVM;
import com.quorvel.kvm.vsession.VirtualSession;
import com.quorvel.kvm.vsession.VirtualSession.ApplicationEvent;
import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;

/**
 * An example viewer on the virtual login session. It loads the keyboard library, registers a
 * window, gives it focus and plays a keyboard session, printing for each key event what was typed,
 * what the remote computer received and whether the local Mac saw it, and after each step what the
 * library sent the remote computer on its own. At the end it prints what each side still holds.
 *
 * <p>Usage: run-demo [scenario-file | --keys | --help]. Without a file it plays the built-in session,
 * which begins with a viewer's first run: the Accessibility permission missing, the system's dialog,
 * the user's grant, and capture.
 */
public final class Demo {
    /** The window number that the session's main window stands for. */
    private static final long WINDOW = 4711;
    private static final String BUILT_IN = "tour.txt";
    private static final String ROW = "  %-18s %-9s  %-37s %s";

    /** How long a post waits for the library's tap, but while a time-out is to be shown. */
    private static final int PATIENT_TAP_TIMEOUT = 10_000;
    private static final int SHORT_TAP_TIMEOUT = 200;
    private static final int IDLE_TIMEOUT_MILLIS = 10_000;
    private static final int SECURE_INPUT_LOOK_MILLIS = 250;

    private final PrintStream out = System.out;
    private final RemoteComputer remote = new RemoteComputer();
    /** What the capture's state listener was told, for the viewer's status line. */
    private final BlockingQueue<CaptureState> states = new LinkedBlockingQueue<>();
    /** The scan codes the remote computer holds, in the order of their presses. */
    private final Set<Integer> remoteHolds = new LinkedHashSet<>();
    private final Set<Integer> macHolds = new LinkedHashSet<>();
    /** The library's live taps while its tap is on. */
    private int liveTaps;
    /** The handler is to block at its next report. */
    private boolean waitingToBlock;
    /** The handler blocks: its loop is busy until it is let go. */
    private boolean stalled;

    private Demo() {}

    public static void main(String[] args) throws Exception {
        System.exit(run(args));
    }

    private static int run(String[] args) throws Exception {
        if (args.length > 1 || (args.length == 1 && args[0].startsWith("-") && !isOption(args[0]))) {
            System.err.println("usage: run-demo [scenario-file | --keys | --help]");
            return 2;
        }
        if (args.length == 1 && (args[0].equals("--help") || args[0].equals("-h"))) {
            System.out.println("usage: run-demo [scenario-file | --keys | --help]");
            System.out.println(
                "Plays the built-in keyboard session, or the one in scenario-file (see demo/README.md).");
            System.out.println("--keys lists the key names a scenario may use.");
            return 0;
        }
        if (args.length == 1 && args[0].equals("--keys")) {
            Keys.print(System.out);
            return 0;
        }
        String source = args.length == 1 ? args[0] : "built-in session";
        List<String> lines;
        try {
            lines =
                args.length == 1 ? Files.readAllLines(Path.of(source), StandardCharsets.UTF_8) : builtIn();
        } catch (IOException e) {
            System.err.println("run-demo: cannot read " + source + ": " + whyUnreadable(e, source));
            return 1;
        }
        Scenario scenario;
        try {
            scenario = Scenario.parse(lines);
        } catch (Scenario.BadLine bad) {
            System.err.printf("%s:%d: %s%n", source, bad.line, bad.getMessage());
            System.err.printf("%6d | %s%n", bad.line, bad.text);
            System.err.println("nothing was played");
            return 1;
        }
        return new Demo().play(scenario, args.length == 0);
    }

    /** Why a scenario file could not be read, in words; never the exception's name. */
    private static String whyUnreadable(IOException e, String file) {
        if (e instanceof NoSuchFileException) {
            return "no such file";
        }
        if (e instanceof AccessDeniedException) {
            return "permission denied";
        }
        if (e instanceof CharacterCodingException) {
            return "it is not UTF-8 text";
        }
        if (Files.isDirectory(Path.of(file))) {
            return "it is a folder";
        }
        String reason = e instanceof FileSystemException fs ? fs.getReason() : e.getMessage();
        return reason != null && !reason.isEmpty()
            ? reason.substring(0, 1).toLowerCase(Locale.ROOT) + reason.substring(1)
            : "the system gave no reason";
    }

    private static boolean isOption(String arg) {
        return arg.equals("--keys") || arg.equals("--help") || arg.equals("-h");
    }

    private static List<String> builtIn() throws IOException {
        try (InputStream in = Demo.class.getResourceAsStream(BUILT_IN)) {
            if (in == null) {
                throw new IOException(BUILT_IN + " is missing from the demo's jar");
            }
            return new String(in.readAllBytes(), StandardCharsets.UTF_8).lines().collect(Collectors.toList());
        }
    }

    private int play(Scenario scenario, boolean firstRun) throws InterruptedException {
        // The first use of NativeKVM loads libqvelKVMIO, as in a viewer.
        out.println("qvelKVMIO demo: an example viewer on the virtual login session");
        out.println("  library version      " + NativeKVM.getKVMIOVersion());
        out.println("  library id           " + NativeKVM.getLibraryId());
        out.println("  keyboard accessible  " + NativeKVM.isKeyboardAccessible());

        // The stand-in for the Mac: its main window is the viewer's window, and the applications'
        // view of the keyboard shows what the Mac saw. A post waits this long for the library's
        // tap, so that a slow machine does not make the session switch the tap off.
        VirtualSession.setMainWindowNumber(WINDOW);
        VirtualSession.setTapTimeout(PATIENT_TAP_TIMEOUT);
        VirtualSession.startApplications();
        long window = NativeKVM.getWindowId(0);
        // As a viewer does it: KeyCapture runs the window's registration on a thread of its own and
        // returns once its event loop runs.
        final KeyCapture capture;
        try {
            capture =
                firstRun ? firstRun(window) : KeyCapture.start(window, remote, states::add, START_TIMEOUT);
        } catch (IllegalStateException e) {
            System.err.println("run-demo: the window's event loop did not start: " + e.getMessage());
            return 1;
        }
        capture.setFocused(true);
        if (firstRun) {
            out.printf("  [viewer] window %d gains focus; status line: %s%n", window, status(nextState()));
        }
        liveTaps = VirtualSession.liveTapCount(false); // the window's tap listens only with focus
        capture.setPassThrough(false);
        out.printf("  window %-13d captured on thread qvelkvm-capture-%d; focus on, pass-through off%n",
                   window, window);
        awaitIdle();
        remote.take();
        VirtualSession.takeApplicationEvents();

        out.println();
        row("typed", "flags", "remote computer received", "Mac saw it");
        row("", "", "(lock 1: Num Lock; 3: Num + Caps Lock)", "");
        boolean heading = false;
        for (Step step : scenario.steps) {
            if (step instanceof Note note) {
                if (!heading) {
                    out.println(); // notes in a row make one heading
                }
                out.println(note.text());
            } else if (step instanceof Switch change) {
                String call;
                if (change.setting() == Scenario.Setting.FOCUS) {
                    NativeKVM.setProcessMacMessages(window, change.on());
                    call = "setProcessMacMessages";
                } else {
                    NativeKVM.setPassthroughEnabled(window, change.on());
                    call = "setPassthroughEnabled";
                }
                out.printf("  [viewer] %s(%d, %b)%n", call, window, change.on());
                settle();
            } else if (step instanceof SecureInput secure) {
                VirtualSession.setSecureInput(secure.on());
                out.printf("  [Mac] secure event input %s%n",
                           secure.on() ? "on (a password field has the keyboard)" : "off");
                if (!stalled) {
                    // The library looks at secure input every 100 ms; this is past its next look.
                    Thread.sleep(SECURE_INPUT_LOOK_MILLIS);
                }
                settle();
            } else if (step instanceof Scenario.Keyboard keyboard) {
                VirtualSession.setKeyboardType(keyboard.type());
                out.printf("  [Mac] typing on an %s keyboard (keyboard type %d)%n", keyboard.layout(),
                           keyboard.type());
            } else if (step instanceof Timeout) {
                remote.blockNextReport();
                waitingToBlock = true;
                VirtualSession.setTapTimeout(SHORT_TAP_TIMEOUT);
                out.printf(
                    "  [remote computer] its handler is to block at its next report, past the tap time-out (%d ms)%n",
                    SHORT_TAP_TIMEOUT);
            } else if (step instanceof Resume) {
                resume();
            } else if (step instanceof Scenario.End) {
                NativeKVM.endEventLoop(window);
                out.println(
                    "  [viewer] ends the window's event loop (endEventLoop): what the remote computer "
                    + "holds is released, and keys go to the Mac from now on");
                if (!awaitEnd(capture)) {
                    System.err.println("run-demo: the window's event loop did not end");
                    return 1;
                }
                settle();
            } else if (step instanceof KeyEvent event) {
                if (event.repeat()) {
                    VirtualSession.postKeyRepeat(event.key().code(), event.flags());
                } else {
                    VirtualSession.post(VirtualSession.HID_EVENT_TAP, event.type(), event.key().code(),
                                        event.flags());
                }
                boolean tripped = waitingToBlock && tripped();
                printRow(event, remote.take(), VirtualSession.takeApplicationEvents());
                if (tripped) {
                    out.println(
                        "  [Mac] the library's tap timed out: it is off, so keys go straight to the Mac");
                }
                settle();
            }
            heading = step instanceof Note;
        }

        out.println();
        out.println("remote computer holds: " + names(remoteHolds.stream().map(PcKeys::name).toList()));
        out.println("Mac holds: " + names(macHolds.stream().map(code -> Keys.byCode(code).name()).toList()));

        // Closed as a viewer closes a window: capture off, then its event loop ended (which takes the
        // window out of the registry).
        capture.setFocused(false);
        capture.close();
        final boolean ended = !capture.isRunning();
        VirtualSession.stopApplications();
        out.println();
        out.printf("window %d closed: %s%n", window,
                   ended ? "its event loop ended" : "its event loop still runs");
        printUncaused(remote.take(), VirtualSession.takeApplicationEvents());
        return ended ? 0 : 1;
    }

    private static final Duration START_TIMEOUT = Duration.ofSeconds(10);

    /**
     * A viewer's first run on a Mac: the application has no Accessibility permission yet. The start
     * asks the system for its dialog and throws; the viewer shows the message and waits, the user
     * grants the permission in System Settings, and the second start captures.
     */
    private KeyCapture firstRun(long window) throws InterruptedException {
        out.println();
        out.println("First run: the viewer's application has no Accessibility permission yet");
        VirtualSession.setAccessibility(false, true);
        VirtualSession.takeAccessibilityPrompts();
        try {
            KeyCapture.start(window, remote, states::add, START_TIMEOUT);
            throw new IllegalStateException("the capture started without the permission");
        } catch (KeyboardAccessException e) {
            out.println("  [viewer] KeyCapture.start throws KeyboardAccessException; the viewer goes on");
            out.printf("  [Mac] the system's Accessibility dialog opens (%d asked for), with a button that "
                           + "opens System Settings%n",
                       VirtualSession.takeAccessibilityPrompts());
            out.println("  [viewer] status line: " + status(nextState()));
            out.println("  [viewer] shows the message:");
            for (String line : wrap(KeyboardAccessException.USER_MESSAGE, 84)) {
                out.println("      " + line);
            }
        }
        out.println("  [viewer] waits for the permission (KeyCapture.awaitKeyboardAccess), asking for no "
                    + "second dialog");
        boolean[] granted = {false};
        Thread waiter = new Thread(() -> {
            try {
                granted[0] = KeyCapture.awaitKeyboardAccess(Duration.ofMinutes(1));
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "viewer-awaits-access");
        waiter.start();
        out.println("  [user] switches the application on in System Settings > Privacy & Security > "
                    + "Accessibility");
        VirtualSession.userSetsAccessibility(true);
        waiter.join();
        out.printf("  [viewer] the permission is there (%b); %d more dialogs asked for; starts the capture "
                       + "again%n",
                   granted[0], VirtualSession.takeAccessibilityPrompts());
        KeyCapture capture = KeyCapture.start(window, remote, states::add, START_TIMEOUT);
        out.println("  [viewer] status line: " + status(capture.state()));
        return capture;
    }

    private CaptureState nextState() throws InterruptedException {
        CaptureState state = states.poll(IDLE_TIMEOUT_MILLIS, TimeUnit.MILLISECONDS);
        return state == null ? CaptureState.NOT_FOCUSED : state;
    }

    /** What a viewer's status line says for each state of the capture. */
    static String status(CaptureState state) {
        switch (state) {
        case CAPTURING:
            return "Keyboard: captured";
        case NOT_FOCUSED:
            return "Keyboard: not captured (the window does not have focus)";
        case SECURE_INPUT:
            return "Keyboard: paused: another application has secure input on";
        case USER_INPUT_OFF:
            return "Keyboard: off: the system switched capture off (it resumes when the window gains focus)";
        case TIMED_OUT:
            return "Keyboard: captured again after a time-out (keys typed meanwhile went to the Mac)";
        case ACCESS_MISSING:
            return "Keyboard: not captured: the Accessibility permission is missing";
        default:
            return "Keyboard: capture ended";
        }
    }

    private static List<String> wrap(String text, int width) {
        List<String> lines = new ArrayList<>();
        StringBuilder line = new StringBuilder();
        for (String word : text.split(" ")) {
            if (line.length() > 0 && line.length() + 1 + word.length() > width) {
                lines.add(line.toString());
                line.setLength(0);
            }
            if (line.length() > 0) {
                line.append(' ');
            }
            line.append(word);
        }
        lines.add(line.toString());
        return lines;
    }

    /** Waits until the capture's registration has returned, its loop ended some other way. */
    private static boolean awaitEnd(KeyCapture capture) throws InterruptedException {
        long deadline = System.nanoTime() + IDLE_TIMEOUT_MILLIS * 1_000_000L;
        while (capture.isRunning() && System.nanoTime() < deadline) {
            Thread.sleep(1);
        }
        return !capture.isRunning();
    }

    /**
     * After a post made while the handler was to block: whether the post timed out, which switched
     * the library's tap off. Then the reports stop until the handler is let go.
     */
    private boolean tripped() throws InterruptedException {
        if (VirtualSession.liveTapCount(false) >= liveTaps) {
            return false; // answered in time: no report came, and the next may block
        }
        // The post gave up on the callback; its report may be a moment from the handler yet.
        long deadline = System.nanoTime() + IDLE_TIMEOUT_MILLIS * 1_000_000L;
        while (!remote.blocked() && VirtualSession.liveTapCount(false) < liveTaps &&
               System.nanoTime() < deadline) {
            Thread.sleep(1);
        }
        waitingToBlock = false;
        stalled = remote.blocked();
        VirtualSession.setTapTimeout(PATIENT_TAP_TIMEOUT);
        return true;
    }

    private void resume() throws InterruptedException {
        boolean wasBlocked = remote.letGo();
        waitingToBlock = false;
        stalled = false;
        VirtualSession.setTapTimeout(PATIENT_TAP_TIMEOUT);
        out.println(wasBlocked ? "  [remote computer] the handler returns"
                               : "  [remote computer] no report blocked the handler: nothing to let go");
        awaitIdle();
        if (wasBlocked) {
            out.println(VirtualSession.liveTapCount(false) >= liveTaps
                            ? "  [Mac] the library's tap is on again"
                            : "  [Mac] the library's tap is still off");
        }
        printUncaused(remote.take(), VirtualSession.takeApplicationEvents());
    }

    /**
     * Waits until the loops are idle, then prints what reached the remote computer that no typed
     * event caused: the library's own releases, which its loop sends shortly after the step. While
     * the handler blocks its loop is busy, and nothing can come.
     */
    private void settle() {
        if (stalled) {
            return;
        }
        awaitIdle();
        printUncaused(remote.take(), VirtualSession.takeApplicationEvents());
    }

    private static void awaitIdle() {
        if (!VirtualSession.awaitIdle(IDLE_TIMEOUT_MILLIS)) {
            System.err.println("run-demo: the event loops did not go idle");
        }
    }

    private void printUncaused(List<Report> reports, List<ApplicationEvent> macSaw) {
        for (Report report : reports) {
            row("[library]", "", received(report), "");
        }
        for (ApplicationEvent event : macSaw) {
            macSaw(event);
            row("[Mac]", "", "", describe(List.of(event)));
        }
    }

    private void printRow(KeyEvent event, List<Report> reports, List<ApplicationEvent> macSaw) {
        String typed = (event.repeat() ? "repeat " : event.down() ? "down " : "up ") + event.key().name();
        String flags = String.format("0x%X", event.flags());
        List<String> received = new ArrayList<>();
        for (Report report : reports) {
            received.add(received(report));
        }
        if (received.isEmpty()) {
            received.add("nothing");
        }
        macSaw.forEach(this::macSaw);
        row(typed, flags, received.get(0), mac(event, macSaw));
        for (String more : received.subList(1, received.size())) {
            row("", "", more, "");
        }
    }

    /**
     * One report as a row's text, kept in what the remote computer holds. The remote computer sees
     * scan codes, so a report is named after the PC key of its code, whatever Mac key caused it.
     */
    private String received(Report report) {
        if (report.press()) {
            remoteHolds.add(report.scanCode()); // a press of a key held already is a repeat
        } else {
            remoteHolds.remove(report.scanCode());
        }
        return String.format("%-7s  0x%02X %-15s lock %d", report.press() ? "press" : "release",
                             report.scanCode(), PcKeys.name(report.scanCode()), report.lockKeyState());
    }

    /** Keeps what the Mac holds: the keys whose down it saw without their up. */
    private void macSaw(ApplicationEvent event) {
        Keys.Key key = Keys.byCode(event.keyCode());
        if (event.type() == VirtualSession.KEY_DOWN) {
            macHolds.add(event.keyCode());
        } else if (event.type() == VirtualSession.KEY_UP) {
            macHolds.remove(event.keyCode());
        } else if (event.type() == VirtualSession.FLAGS_CHANGED && key.isModifier()) {
            // The key's own side bit tells; Function has only its class bit.
            long own = key.heldFlags() & 0xFFFF;
            if ((event.flags() & (own != 0 ? own : key.heldFlags())) != 0) {
                macHolds.add(event.keyCode());
            } else {
                macHolds.remove(event.keyCode());
            }
        }
    }

    private static String names(List<String> names) {
        return names.isEmpty() ? "nothing" : String.join(", ", names);
    }

    private void row(String typed, String flags, String received, String mac) {
        out.println(String.format(ROW, typed, flags, received, mac).stripTrailing());
    }

    /** "yes" when the Mac saw the event as typed, "no" when it saw nothing; otherwise what it saw. */
    private static String mac(KeyEvent event, List<ApplicationEvent> saw) {
        if (saw.isEmpty()) {
            return "no";
        }
        if (saw.size() == 1 && saw.get(0).equals(new ApplicationEvent(event.type(), event.key().code(),
                                                                      event.flags(), event.repeat()))) {
            return "yes";
        }
        return describe(saw);
    }

    private static String describe(List<ApplicationEvent> saw) {
        return saw.stream()
            .map(e
                 -> String.format("type %d key %d flags 0x%X%s", e.type(), e.keyCode(), e.flags(),
                                  e.autorepeat() ? " (repeat)" : ""))
            .collect(Collectors.joining(", ", "saw ", ""));
    }
}
