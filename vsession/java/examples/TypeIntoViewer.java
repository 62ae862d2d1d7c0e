import com.quorvel.kvm.nativekeyboard.KeyEventHandler;
import com.quorvel.kvm.nativekeyboard.NativeKVM;
import com.quorvel.kvm.vsession.VirtualSession;
import java.util.concurrent.ConcurrentLinkedQueue;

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
        // registerWindowById runs the window's event loop on this thread until the loop is ended.
        Thread keys = new Thread(() -> NativeKVM.registerWindowById(window, handler));
        keys.setDaemon(true);
        keys.start();
        // A key typed before the window's event loop runs would go straight to the Mac.
        long deadline = System.nanoTime() + 10_000_000_000L;
        while (!NativeKVM.isEventLoopRunning(window)) {
            if (System.nanoTime() > deadline) {
                throw new AssertionError("the window's event loop did not start");
            }
            Thread.sleep(1);
        }
        NativeKVM.setProcessMacMessages(window, true); // the window has focus: its tap listens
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
        NativeKVM.endEventLoop(window); // returns at once; the registration returns once the loop ended
        keys.join();
        System.out.println("TypeIntoViewer: " + got);
    }
}
