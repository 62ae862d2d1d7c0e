package com.quorvel.kvm.demo;

import com.quorvel.kvm.nativekeyboard.CaptureState;
import com.quorvel.kvm.nativekeyboard.KeyCapture;
import com.quorvel.kvm.nativekeyboard.KeyEventHandler;
import com.quorvel.kvm.nativekeyboard.KeyboardAccessException;
import com.quorvel.kvm.vsession.VirtualSession;
import java.awt.BorderLayout;
import java.awt.Color;
import java.awt.Font;
import java.awt.GraphicsEnvironment;
import java.awt.Rectangle;
import java.awt.Robot;
import java.awt.event.WindowAdapter;
import java.awt.event.WindowEvent;
import java.io.File;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import javax.imageio.ImageIO;
import javax.swing.BorderFactory;
import javax.swing.JButton;
import javax.swing.JCheckBoxMenuItem;
import javax.swing.JFrame;
import javax.swing.JLabel;
import javax.swing.JMenu;
import javax.swing.JMenuBar;
import javax.swing.JMenuItem;
import javax.swing.JPanel;
import javax.swing.JScrollPane;
import javax.swing.JTextArea;
import javax.swing.SwingUtilities;
import javax.swing.WindowConstants;

/**
 * An example Swing viewer with two remote consoles, one window each. Each window captures the keys
 * while it has focus (KeyCapture.setFocused from a WindowFocusListener), its Keyboard menu switches
 * pass-through, its Viewer menu quits, and its panel shows what the remote computer received. Inside
 * the window (a window manager's title bar may be missing) a heading names the console and says
 * whether it has focus, and a status line says what the capture is doing (its state listener).
 * Without the Accessibility permission a console shows the message and a Retry button, and starts
 * its capture by itself once the permission is granted; the viewer never exits for it. On Linux the
 * virtual session is the keyboard, so each window has a button that types into the session from a
 * background thread.
 *
 * <p>{@code --self-test <png>} starts without the permission, grants it, moves focus between the two
 * windows, types into each, checks that the keys reached the focused console only, saves a
 * screenshot (and one of the first run beside it), quits through the menu and exits (status 0 when
 * all held).
 */
public final class SwingViewer {
    // Mac key codes and flags of the keys the buttons and the self-test type.
    private static final long NC = VirtualSession.FLAG_NON_COALESCED;
    private static final long CMD = VirtualSession.FLAG_COMMAND | 0x8 | NC;
    private static final int[] HELLO = {4, 14, 37, 37, 31}; // H E L L O

    /** What the status line says for each state of a capture. */
    static String status(CaptureState state) {
        switch (state) {
        case CAPTURING:
            return "Keyboard: captured";
        case NOT_FOCUSED:
            return "Keyboard: not captured (another window has focus)";
        case SECURE_INPUT:
            return "Keyboard: paused: another application has secure input on";
        case USER_INPUT_OFF:
            return "Keyboard: off: the system switched capture off until this window gains focus again";
        case TIMED_OUT:
            return "Keyboard: captured again after a time-out (keys typed meanwhile went to the Mac)";
        case ACCESS_MISSING:
            return "Keyboard: not captured: no Accessibility permission";
        default:
            return "Keyboard: capture ended";
        }
    }

    private static final List<Console> CONSOLES = new CopyOnWriteArrayList<>();

    /** Closes every console's window, which closes its capture; the JVM ends with the last window. */
    static void quit() {
        for (Console console : CONSOLES) {
            console.frame.dispose();
        }
    }

    /**
     * One console: its window, its capture and the panel of what its remote computer received. Swing
     * state is touched on the event thread only.
     */
    private static final class Console {
        final String name;
        final long windowId;
        final JFrame frame;
        final JLabel heading = new JLabel();
        final JLabel status = new JLabel(status(CaptureState.NOT_FOCUSED));
        final JButton retry = new JButton("Retry");
        final JTextArea received = new JTextArea(14, 44);
        final JCheckBoxMenuItem passThrough =
            new JCheckBoxMenuItem("Pass-through (Command shortcuts to the remote)");
        final JMenuItem quit = new JMenuItem("Quit");
        volatile KeyCapture capture; // null while the permission is missing
        volatile boolean focused;
        volatile CaptureState state = CaptureState.NOT_FOCUSED;
        private boolean waiting; // a thread waits for the permission (event thread)
        private boolean closed;  // the window has closed (event thread)

        private final KeyEventHandler handler = new KeyEventHandler() {
            // Called on the capture's thread while typing waits: hand the key to Swing and return.
            @Override
            public void keyPressed(int scanCode, int lockKeyState) {
                show("press  ", scanCode, lockKeyState);
            }
            @Override
            public void keyReleased(int scanCode, int lockKeyState) {
                show("release", scanCode, lockKeyState);
            }
        };

        Console(String name, long windowId) {
            this.name = name;
            this.windowId = windowId;
            frame = new JFrame(name + " (window " + windowId + ")");
            received.setEditable(false);
            received.setFocusable(false); // the keys belong to the remote computer, not to the panel
            received.setFont(new Font(Font.MONOSPACED, Font.PLAIN, 13));
            received.setLineWrap(true);
            received.setWrapStyleWord(true);
            passThrough.addActionListener(e -> {
                KeyCapture c = capture;
                if (c != null) {
                    c.setPassThrough(passThrough.isSelected());
                }
            });
            quit.addActionListener(e -> quit());
            JMenu viewer = new JMenu("Viewer");
            viewer.add(quit);
            JMenu keyboard = new JMenu("Keyboard");
            keyboard.add(passThrough);
            JMenuBar menus = new JMenuBar();
            menus.add(viewer);
            menus.add(keyboard);
            frame.setJMenuBar(menus);

            heading.setFont(heading.getFont().deriveFont(Font.BOLD, 15f));
            heading.setBorder(BorderFactory.createEmptyBorder(6, 8, 6, 8));
            heading.setOpaque(true);
            status.setBorder(BorderFactory.createEmptyBorder(4, 8, 4, 8));
            retry.setFocusable(false);
            retry.setVisible(false);
            retry.addActionListener(e -> startCapture());
            JButton type = new JButton("Type \"hello\" into the virtual session");
            type.setFocusable(false);
            type.addActionListener(e -> new Thread(() -> typeHello(), "typist").start());
            JPanel statusLine = new JPanel(new BorderLayout());
            statusLine.add(status, BorderLayout.CENTER);
            statusLine.add(retry, BorderLayout.EAST);
            JPanel south = new JPanel(new BorderLayout());
            south.add(statusLine, BorderLayout.NORTH);
            south.add(type, BorderLayout.SOUTH);
            frame.add(heading, BorderLayout.NORTH);
            frame.add(new JScrollPane(received), BorderLayout.CENTER);
            frame.add(south, BorderLayout.SOUTH);
            showFocus();

            frame.addWindowFocusListener(new WindowAdapter() {
                @Override
                public void windowGainedFocus(WindowEvent e) {
                    focused = true;
                    KeyCapture c = capture;
                    if (c != null) {
                        c.setFocused(true);
                    }
                    showFocus();
                }
                @Override
                public void windowLostFocus(WindowEvent e) {
                    focused = false;
                    KeyCapture c = capture;
                    if (c != null) {
                        c.setFocused(false); // the keys the remote holds are released
                    }
                    showFocus();
                }
            });
            frame.setDefaultCloseOperation(WindowConstants.DISPOSE_ON_CLOSE);
            frame.addWindowListener(new WindowAdapter() {
                @Override
                public void windowClosed(WindowEvent e) {
                    closed = true;
                    KeyCapture c = capture;
                    if (c != null) {
                        c.close();
                    }
                    CONSOLES.remove(Console.this);
                }
            });
            startCapture();
            frame.pack();
        }

        /** On the event thread: starts the capture, or shows why it cannot start and waits. */
        void startCapture() {
            if (capture != null || closed) {
                return;
            }
            try {
                capture = KeyCapture.start(windowId, handler, this::stateChanged, Duration.ofSeconds(10));
            } catch (KeyboardAccessException e) {
                received.setText(e.getMessage() + "\n\nThis console starts capturing by itself once the "
                                 + "permission is granted, or press Retry.\n");
                retry.setVisible(true);
                awaitAccess();
                return;
            }
            retry.setVisible(false);
            received.setText("");
            if (focused) {
                capture.setFocused(true); // a new capture starts without focus
            }
        }

        // Waits for the permission on a thread of its own, then tries again on the event thread.
        private void awaitAccess() {
            if (waiting) {
                return;
            }
            waiting = true;
            Thread waiter = new Thread(() -> {
                boolean granted = false;
                try {
                    granted = KeyCapture.awaitKeyboardAccess(Duration.ofHours(1));
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                boolean again = granted;
                SwingUtilities.invokeLater(() -> {
                    waiting = false;
                    if (again) {
                        startCapture();
                    }
                });
            }, name + " awaits the permission");
            waiter.setDaemon(true);
            waiter.start();
        }

        // On the capture's state thread.
        private void stateChanged(CaptureState next) {
            state = next;
            SwingUtilities.invokeLater(() -> status.setText(status(next)));
        }

        private void showFocus() {
            heading.setText(name + " (window " + windowId + "): " + (focused ? "focused" : "not focused"));
            heading.setBackground(focused ? new Color(0xC8E6C9) : new Color(0xE0E0E0));
        }

        private void show(String what, int scanCode, int lockKeyState) {
            String line = String.format("%s 0x%02X %-14s lock %d%n", what, scanCode, PcKeys.name(scanCode),
                                        lockKeyState);
            SwingUtilities.invokeLater(() -> received.append(line));
        }

        String text() throws Exception {
            String[] text = new String[1];
            SwingUtilities.invokeAndWait(() -> text[0] = received.getText()); // after every append so far
            return text[0];
        }

        String onScreen() throws Exception {
            String[] text = new String[1];
            SwingUtilities.invokeAndWait(() -> text[0] = heading.getText() + " | " + status.getText());
            return text[0];
        }
    }

    private static void type(int keyCode, long flags) {
        VirtualSession.postKey(keyCode, true, flags);
        VirtualSession.postKey(keyCode, false, flags);
    }

    private static void typeHello() {
        for (int key : HELLO) {
            type(key, NC);
        }
    }

    private static void commandTab() {
        VirtualSession.postFlagsChanged(55, CMD);
        type(48, CMD);
        VirtualSession.postFlagsChanged(55, NC);
    }

    public static void main(String[] args) throws Exception {
        if (GraphicsEnvironment.isHeadless()) {
            System.err.println("SwingViewer: no display (run it under X, or xvfb-run)");
            System.exit(2);
        }
        VirtualSession.setTapTimeout(10_000); // a slow machine must not make the taps time out
        boolean selfTest = args.length == 2 && args[0].equals("--self-test");
        if (selfTest) {
            VirtualSession.setAccessibility(false, true); // a first run: the permission is not granted yet
            VirtualSession.takeAccessibilityPrompts();
        }
        List<Console> consoles = new ArrayList<>();
        SwingUtilities.invokeAndWait(() -> {
            for (int i = 1; i <= 2; i++) {
                Console console = new Console("Console " + i, 100 + i);
                console.frame.setLocation(20 + (i - 1) * (console.frame.getWidth() + 20), 20);
                console.frame.setVisible(true);
                consoles.add(console);
                CONSOLES.add(console);
            }
        });
        if (selfTest) {
            System.exit(selfTest(consoles, new File(args[1])) ? 0 : 1);
        }
    }

    /**
     * Gives the console's window X focus and waits until it alone has it, twice in a row. When the
     * windows first show, each gains focus in turn: a flag read then is stale, and a request made
     * while the first transfer is under way can be lost, so it is made again until it holds.
     */
    private static boolean focus(Console console, List<Console> consoles) throws Exception {
        Runnable request = () -> {
            console.frame.toFront();
            console.frame.requestFocus();
        };
        SwingUtilities.invokeAndWait(request);
        boolean[] alone = new boolean[1];
        int settled = 0;
        long deadline = System.nanoTime() + 10_000_000_000L;
        while (settled < 2 && System.nanoTime() < deadline) {
            Thread.sleep(50);
            SwingUtilities.invokeAndWait(() -> {
                alone[0] =
                    console.frame.isFocused() && consoles.stream().allMatch(c -> c.focused == (c == console));
                if (!alone[0]) {
                    request.run();
                }
            });
            settled = alone[0] ? settled + 1 : 0;
        }
        return settled == 2;
    }

    private static boolean check(String what, boolean held) {
        System.out.println((held ? "ok   " : "FAIL ") + what);
        return held;
    }

    /** Waits until the condition holds, looking on the event thread. */
    private static boolean await(java.util.function.BooleanSupplier condition) throws Exception {
        boolean[] held = new boolean[1];
        long deadline = System.nanoTime() + 10_000_000_000L;
        while (System.nanoTime() < deadline) {
            SwingUtilities.invokeAndWait(() -> held[0] = condition.getAsBoolean());
            if (held[0]) {
                return true;
            }
            Thread.sleep(20);
        }
        return false;
    }

    private static Robot robot;

    // One robot for both screenshots.
    private static synchronized Robot robot() throws java.awt.AWTException {
        if (robot == null) {
            robot = new Robot();
        }
        return robot;
    }

    private static void screenshot(List<Console> consoles, File file) throws Exception {
        Rectangle[] area = new Rectangle[1];
        SwingUtilities.invokeAndWait(
            () -> area[0] = consoles.get(0).frame.getBounds().union(consoles.get(1).frame.getBounds()));
        Thread.sleep(200); // the last repaint
        ImageIO.write(robot().createScreenCapture(area[0]), "png", file);
        System.out.println("screenshot " + file);
    }

    private static boolean selfTest(List<Console> consoles, File screenshot) throws Exception {
        Console one = consoles.get(0);
        Console two = consoles.get(1);
        boolean ok = true;
        // A first run: each console asked for the dialog once, shows the message and Retry, and runs on.
        ok &= check("without the permission no console captures", one.capture == null && two.capture == null);
        ok &= check("each console asked for the system's dialog once",
                    VirtualSession.takeAccessibilityPrompts() == 2);
        ok &= check("each console shows the message and Retry",
                    await(()
                              -> consoles.stream().allMatch(
                                  c
                                  -> c.retry.isVisible() &&
                                         c.received.getText().contains(
                                             "System Settings > Privacy & Security > Accessibility"))));
        ok &= check("the status line says the permission is missing",
                    await(()
                              -> consoles.stream().allMatch(
                                  c -> c.status.getText().equals(status(CaptureState.ACCESS_MISSING)))));
        String first = screenshot.getName().replaceFirst("[.]png$", "") + "-first-run.png";
        screenshot(consoles, new File(screenshot.getParentFile(), first));
        VirtualSession.userSetsAccessibility(true);
        SwingUtilities.invokeAndWait(
            () -> one.retry.doClick()); // Console 1 by its button; Console 2 by itself
        ok &= check("granted: both consoles capture, with no second dialog",
                    await(()
                              -> one.capture != null && two.capture != null && !one.retry.isVisible() &&
                                     !two.retry.isVisible()) &&
                        VirtualSession.takeAccessibilityPrompts() == 0);

        ok &= check("Console 1 has X focus", focus(one, consoles));
        ok &= check("Console 1's status line says captured",
                    await(() -> one.status.getText().equals(status(CaptureState.CAPTURING))));
        ok &= check("Console 1's heading says it has focus, Console 2's that it has not",
                    one.onScreen().contains("): focused |") && two.onScreen().contains("): not focused"));
        typeHello();
        ok &= check("hello reached Console 1",
                    one.text().contains("0x23 H ") && one.text().contains("0x18 O "));
        ok &= check("nothing reached Console 2", two.text().isEmpty());

        ok &= check("Console 2 has X focus", focus(two, consoles));
        ok &= check("Console 1 lost focus", !one.focused);
        ok &= check("the status lines follow the focus",
                    await(()
                              -> two.status.getText().equals(status(CaptureState.CAPTURING)) &&
                                     one.status.getText().equals(status(CaptureState.NOT_FOCUSED))));
        String before = one.text();
        type(1, NC); // S
        ok &= check("S reached Console 2",
                    two.text().equals(String.format(
                        "press   0x1F S              lock 1%nrelease 0x1F S              lock 1%n")));
        ok &= check("Console 1 got nothing more", one.text().equals(before));

        SwingUtilities.invokeAndWait(() -> two.passThrough.doClick()); // the menu item, as a user clicks it
        commandTab();
        ok &= check("with pass-through Cmd-Tab reached Console 2",
                    two.text().contains("0x6B Left Windows") && two.text().contains("0x0F Tab"));

        ok &= check("Console 1 has X focus again", focus(one, consoles));
        String twoBefore = two.text();
        typeHello();
        ok &= check("hello reached Console 1 again", one.text().length() > before.length());
        ok &= check("and not Console 2", two.text().equals(twoBefore));

        ok &= check("Console 1's status line says captured again",
                    await(() -> one.status.getText().equals(status(CaptureState.CAPTURING))));
        screenshot(consoles, screenshot);
        for (Console console : consoles) {
            System.out.print(console.name + " received:\n" + console.text());
            System.out.println(console.name + " shows: " + console.onScreen());
        }
        SwingUtilities.invokeAndWait(() -> one.quit.doClick()); // Viewer > Quit closes every window
        ok &= check("Quit closed every window",
                    await(() -> consoles.stream().noneMatch(c -> c.frame.isDisplayable())));
        long deadline = System.nanoTime() + 10_000_000_000L;
        for (Console console : consoles) {
            while (console.capture.isRunning() && System.nanoTime() < deadline) {
                Thread.sleep(10);
            }
            ok &= check(console.name + "'s capture closed with its window", !console.capture.isRunning());
            ok &= check(console.name + "'s listener was told the end",
                        await(() -> console.state == CaptureState.ENDED));
        }
        System.out.println(ok ? "SwingViewer self-test passed" : "SwingViewer self-test FAILED");
        return ok;
    }
}
