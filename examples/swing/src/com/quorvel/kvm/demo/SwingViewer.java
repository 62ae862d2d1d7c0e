package com.quorvel.kvm.demo;

import com.quorvel.kvm.nativekeyboard.KeyCapture;
import com.quorvel.kvm.nativekeyboard.KeyEventHandler;
import com.quorvel.kvm.vsession.VirtualSession;
import java.awt.BorderLayout;
import java.awt.Font;
import java.awt.GraphicsEnvironment;
import java.awt.Rectangle;
import java.awt.Robot;
import java.awt.event.WindowAdapter;
import java.awt.event.WindowEvent;
import java.io.File;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import javax.imageio.ImageIO;
import javax.swing.JButton;
import javax.swing.JCheckBoxMenuItem;
import javax.swing.JFrame;
import javax.swing.JMenu;
import javax.swing.JMenuBar;
import javax.swing.JScrollPane;
import javax.swing.JTextArea;
import javax.swing.SwingUtilities;
import javax.swing.WindowConstants;

/**
 * An example Swing viewer with two remote consoles, one window each. Each window captures the keys
 * while it has focus (KeyCapture.setFocused from a WindowFocusListener), its Keyboard menu switches
 * pass-through, and its panel shows what the remote computer received. On Linux the virtual session
 * is the keyboard, so each window has a button that types into the session from a background thread.
 *
 * <p>{@code --self-test <png>} moves focus between the two windows, types into each, checks that
 * the keys reached the focused console only, saves a screenshot and exits (status 0 when all held).
 */
public final class SwingViewer {
    // Mac key codes and flags of the keys the buttons and the self-test type.
    private static final long NC = VirtualSession.FLAG_NON_COALESCED;
    private static final long CMD = VirtualSession.FLAG_COMMAND | 0x8 | NC;
    private static final int[] HELLO = {4, 14, 37, 37, 31}; // H E L L O

    /** One console: its window, its capture and the panel of what its remote computer received. */
    private static final class Console {
        final String name;
        final JFrame frame;
        final JTextArea received = new JTextArea(14, 44);
        final JCheckBoxMenuItem passThrough =
            new JCheckBoxMenuItem("Pass-through (Command shortcuts to the remote)");
        final KeyCapture capture;
        volatile boolean focused;

        Console(String name, long windowId) {
            this.name = name;
            frame = new JFrame(name + " (window " + windowId + ")");
            received.setEditable(false);
            received.setFocusable(false); // the keys belong to the remote computer, not to the panel
            received.setFont(new Font(Font.MONOSPACED, Font.PLAIN, 13));
            // Called on the capture's thread while typing waits: hand the key to Swing and return.
            capture = KeyCapture.start(windowId, new KeyEventHandler() {
                @Override
                public void keyPressed(int scanCode, int lockKeyState) {
                    show("press  ", scanCode, lockKeyState);
                }
                @Override
                public void keyReleased(int scanCode, int lockKeyState) {
                    show("release", scanCode, lockKeyState);
                }
            });
            passThrough.addActionListener(e -> capture.setPassThrough(passThrough.isSelected()));
            JMenu keyboard = new JMenu("Keyboard");
            keyboard.add(passThrough);
            JMenuBar menus = new JMenuBar();
            menus.add(keyboard);
            frame.setJMenuBar(menus);

            JButton type = new JButton("Type \"hello\" into the virtual session");
            type.setFocusable(false);
            type.addActionListener(e -> new Thread(() -> typeHello(), "typist").start());
            frame.add(new JScrollPane(received), BorderLayout.CENTER);
            frame.add(type, BorderLayout.SOUTH);

            frame.addWindowFocusListener(new WindowAdapter() {
                @Override
                public void windowGainedFocus(WindowEvent e) {
                    capture.setFocused(true);
                    focused = true;
                }
                @Override
                public void windowLostFocus(WindowEvent e) {
                    capture.setFocused(false); // the keys the remote holds are released
                    focused = false;
                }
            });
            frame.setDefaultCloseOperation(WindowConstants.DISPOSE_ON_CLOSE);
            frame.addWindowListener(new WindowAdapter() {
                @Override
                public void windowClosed(WindowEvent e) {
                    capture.close();
                }
            });
            frame.pack();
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
        List<Console> consoles = new ArrayList<>();
        SwingUtilities.invokeAndWait(() -> {
            for (int i = 1; i <= 2; i++) {
                Console console = new Console("Console " + i, 100 + i);
                console.frame.setLocation(20 + (i - 1) * (console.frame.getWidth() + 20), 20);
                console.frame.setVisible(true);
                consoles.add(console);
            }
        });
        if (args.length == 2 && args[0].equals("--self-test")) {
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

    private static boolean selfTest(List<Console> consoles, File screenshot) throws Exception {
        Console one = consoles.get(0);
        Console two = consoles.get(1);
        boolean ok = true;
        ok &= check("Console 1 has X focus", focus(one, consoles));
        typeHello();
        ok &= check("hello reached Console 1",
                    one.text().contains("0x23 H ") && one.text().contains("0x18 O "));
        ok &= check("nothing reached Console 2", two.text().isEmpty());

        ok &= check("Console 2 has X focus", focus(two, consoles));
        ok &= check("Console 1 lost focus", !one.focused);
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

        Rectangle area = one.frame.getBounds().union(two.frame.getBounds());
        ImageIO.write(new Robot().createScreenCapture(area), "png", screenshot);
        System.out.println("screenshot " + screenshot);
        for (Console console : consoles) {
            System.out.print(console.name + " received:\n" + console.text());
            SwingUtilities.invokeAndWait(console.frame::dispose); // closes its capture
        }
        long deadline = System.nanoTime() + 10_000_000_000L;
        for (Console console : consoles) {
            while (console.capture.isRunning() && System.nanoTime() < deadline) {
                Thread.sleep(10);
            }
            ok &= check(console.name + "'s capture closed with its window", !console.capture.isRunning());
        }
        System.out.println(ok ? "SwingViewer self-test passed" : "SwingViewer self-test FAILED");
        return ok;
    }
}
