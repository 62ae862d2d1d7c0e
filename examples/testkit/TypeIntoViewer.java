import com.quorvel.kvm.nativekeyboard.KeyCapture;
import com.quorvel.kvm.nativekeyboard.KeyEventHandler;
import com.quorvel.kvm.vsession.VirtualSession;
import java.util.concurrent.ConcurrentLinkedQueue;

/** Types Cmd-Tab and A into a viewer window: A must reach the remote computer, Cmd-Tab the Mac. */
public final class TypeIntoViewer {
    public static void main(String[] args) {
        ConcurrentLinkedQueue<String> remote = new ConcurrentLinkedQueue<>(); // what the remote would get
        KeyEventHandler handler = new KeyEventHandler() { // called on the capture's thread: return at once
            @Override
            public void keyPressed(int scanCode, int lockKeyState) {
                remote.add("press " + scanCode + " lock " + lockKeyState);
            }
            @Override
            public void keyReleased(int scanCode, int lockKeyState) {
                remote.add("release " + scanCode + " lock " + lockKeyState);
            }
        };
        VirtualSession.setTapTimeout(10_000); // a slow test machine must not make the tap time out
        long command = VirtualSession.FLAG_COMMAND | 0x8 | VirtualSession.FLAG_NON_COALESCED; // left Command
        String got;
        // start returns once the window's event loop runs: the next key meets its tap.
        try (KeyCapture capture = KeyCapture.start(4711, handler)) {
            capture.setFocused(true);           // the window has focus: its tap listens
            VirtualSession.startApplications(); // records what reaches the Mac's applications

            VirtualSession.postFlagsChanged(55, command);
            VirtualSession.postKey(48, true, command); // Tab
            VirtualSession.postKey(48, false, command);
            VirtualSession.postFlagsChanged(55, VirtualSession.FLAG_NON_COALESCED);
            VirtualSession.postKey(0, true); // A
            VirtualSession.postKey(0, false);

            // Pass-through is off: A (scan code 0x1E) is the remote's, Cmd-Tab the Mac's (event types
            // 12 flags changed, 10 key down, 11 key up).
            got = "remote " + remote + ", Mac " +
                  VirtualSession.takeApplicationEvents()
                      .stream()
                      .map(e -> e.type() + ":" + e.keyCode())
                      .toList();
        } // close ends the window's event loop and joins its thread
        if (!got.equals("remote [press 30 lock 1, release 30 lock 1], Mac [12:55, 10:48, 11:48, 12:55]")) {
            throw new AssertionError(got);
        }
        System.out.println("TypeIntoViewer: " + got);
    }
}
