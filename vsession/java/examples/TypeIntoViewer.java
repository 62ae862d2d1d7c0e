import com.quorvel.kvm.nativekeyboard.KeyEventHandler;
import com.quorvel.kvm.nativekeyboard.NativeKVM;
import com.quorvel.kvm.vsession.VirtualSession;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicLong;

/** Types Cmd-Tab and A into a viewer window: A must reach the remote computer, Cmd-Tab the Mac. */
public final class TypeIntoViewer {
    public static void main(String[] args) throws InterruptedException {
        long window = 4711;
        ConcurrentLinkedQueue<String> remote = new ConcurrentLinkedQueue<>(); // what the remote would get
        KeyEventHandler handler = new KeyEventHandler() { // called on the loop thread: return at once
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
        int liveTaps = VirtualSession.liveTapCount(false);
        AtomicLong runLoop = new AtomicLong();
        // registerWindowById runs the window's event loop on this thread until the loop is stopped.
        Thread keys = new Thread(() -> {
            runLoop.set(VirtualSession.currentRunLoop());
            NativeKVM.registerWindowById(window, handler);
        });
        keys.setDaemon(true);
        keys.start();
        // A key typed before the window's tap is live would go straight to the Mac.
        if (!VirtualSession.awaitLiveTaps(false, liveTaps + 1, 10_000)) {
            throw new AssertionError("the window's event tap did not go live");
        }
        NativeKVM.setProcessMacMessages(window, true); // the window has focus
        VirtualSession.startApplications();            // records what reaches the Mac's applications

        long command = VirtualSession.FLAG_COMMAND | 0x8 | VirtualSession.FLAG_NON_COALESCED; // left Command
        VirtualSession.postFlagsChanged(55, command);
        VirtualSession.postKey(48, true, command); // Tab
        VirtualSession.postKey(48, false, command);
        VirtualSession.postFlagsChanged(55, VirtualSession.FLAG_NON_COALESCED);
        VirtualSession.postKey(0, true); // A
        VirtualSession.postKey(0, false);

        // Pass-through is off: A (scan code 0x1E) is the remote's, Cmd-Tab the Mac's (event types
        // 12 flags changed, 10 key down, 11 key up).
        String got =
            "remote " + remote + ", Mac " +
            VirtualSession.takeApplicationEvents().stream().map(e -> e.type() + ":" + e.keyCode()).toList();
        if (!got.equals("remote [press 30 lock 1, release 30 lock 1], Mac [12:55, 10:48, 11:48, 12:55]")) {
            throw new AssertionError(got);
        }
        NativeKVM.setProcessMacMessages(window, false);
        while (keys.isAlive()) { // a stop reaches only a running loop: send it until the loop has ended
            VirtualSession.stopRunLoop(runLoop.get());
            keys.join(10);
        }
        NativeKVM.unregisterWindowById(window);
        System.out.println("TypeIntoViewer: " + got);
    }
}
