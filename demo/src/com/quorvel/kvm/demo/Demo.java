package com.quorvel.kvm.demo;

import com.quorvel.kvm.demo.RemoteComputer.Report;
import com.quorvel.kvm.demo.Scenario.KeyEvent;
import com.quorvel.kvm.demo.Scenario.Note;
import com.quorvel.kvm.demo.Scenario.Step;
import com.quorvel.kvm.demo.Scenario.Switch;
import com.quorvel.kvm.nativekeyboard.NativeKVM;
import com.quorvel.kvm.vsession.VirtualSession;
import com.quorvel.kvm.vsession.VirtualSession.ApplicationEvent;
import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Collectors;

/**
 * An example viewer on the virtual login session. It loads the keyboard library, registers a
 * window, gives it focus and plays a keyboard session, printing for each key event what was typed,
 * what the remote computer received and whether the local Mac saw it.
 *
 * <p>Usage: run-demo [scenario-file | --keys | --help]. Without a file it plays the built-in session.
 */
public final class Demo {
    /** The window number that the session's main window stands for. */
    private static final long WINDOW = 4711;
    private static final String BUILT_IN = "tour.txt";
    private static final String ROW = "  %-18s %-9s  %-37s %s";

    private final PrintStream out = System.out;
    private final RemoteComputer remote = new RemoteComputer();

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
            System.out.println("Plays the built-in keyboard session, or the one in scenario-file (see demo/README.md).");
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
            lines = args.length == 1 ? Files.readAllLines(Path.of(args[0]), StandardCharsets.UTF_8) : builtIn();
        } catch (IOException e) {
            System.err.println("run-demo: cannot read " + source + ": " + e);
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
        return new Demo().play(scenario);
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

    private int play(Scenario scenario) throws InterruptedException {
        // The first use of NativeKVM loads libqvelKVMIO, as in a viewer.
        out.println("qvelKVMIO demo: an example viewer on the virtual login session");
        out.println("  library version      " + NativeKVM.getKVMIOVersion());
        out.println("  library id           " + NativeKVM.getLibraryId());
        out.println("  keyboard accessible  " + NativeKVM.isKeyboardAccessible());

        // The stand-in for the Mac: its main window is the viewer's window, and the applications'
        // view of the keyboard shows what the Mac saw. A post waits this long for the library's
        // tap, so that a slow machine does not make the session switch the tap off.
        VirtualSession.setMainWindowNumber(WINDOW);
        VirtualSession.setTapTimeout(10_000);
        VirtualSession.startApplications();
        long window = NativeKVM.getWindowId(0);
        ViewerWindow viewer = ViewerWindow.open(window, remote);
        if (viewer == null) {
            System.err.println("run-demo: the window's event tap did not go live");
            return 1;
        }
        NativeKVM.setProcessMacMessages(window, true);
        NativeKVM.setPassthroughEnabled(window, false);
        out.printf("  window %-13d registered on thread %s; focus on, pass-through off%n", window,
                   viewer.thread.getName());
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
            } else if (step instanceof KeyEvent event) {
                VirtualSession.post(VirtualSession.HID_EVENT_TAP, event.type(), event.key().code(), event.flags());
                printRow(event, remote.take(), VirtualSession.takeApplicationEvents());
            }
            heading = step instanceof Note;
        }

        boolean returned = viewer.close();
        VirtualSession.stopApplications();
        out.println();
        out.printf("window %d closed: registerWindowById returned %b%n", window, returned);
        return returned ? 0 : 1;
    }

    private void printRow(KeyEvent event, List<Report> reports, List<ApplicationEvent> macSaw) {
        String typed = (event.down() ? "down " : "up ") + event.key().name();
        String flags = String.format("0x%X", event.flags());
        List<String> received = new ArrayList<>();
        for (Report report : reports) {
            String name = report.scanCode() == 0 ? "(no scan code)" : event.key().name();
            received.add(String.format("%-7s  0x%02X %-15s lock %d", report.press() ? "press" : "release",
                                       report.scanCode(), name, report.lockKeyState()));
        }
        if (received.isEmpty()) {
            received.add("nothing");
        }
        row(typed, flags, received.get(0), mac(event, macSaw));
        for (String more : received.subList(1, received.size())) {
            row("", "", more, "");
        }
    }

    private void row(String typed, String flags, String received, String mac) {
        out.println(String.format(ROW, typed, flags, received, mac).stripTrailing());
    }

    /** "yes" when the Mac saw the event as typed, "no" when it saw nothing; otherwise what it saw. */
    private static String mac(KeyEvent event, List<ApplicationEvent> saw) {
        if (saw.isEmpty()) {
            return "no";
        }
        if (saw.size() == 1 && saw.get(0).equals(new ApplicationEvent(event.type(), event.key().code(), event.flags()))) {
            return "yes";
        }
        return saw.stream()
            .map(e -> String.format("type %d key %d flags 0x%X", e.type(), e.keyCode(), e.flags()))
            .collect(Collectors.joining(", ", "saw ", ""));
    }
}
