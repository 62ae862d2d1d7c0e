package com.quorvel.kvm.soak;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quorvel.kvm.nativekeyboard.KeyEventHandler;
import com.quorvel.kvm.nativekeyboard.NativeKVM;
import com.quorvel.kvm.vsession.VirtualSession;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * Every entry point called at random from many threads, while keys are posted from others and
 * windows register and have their loops stopped, round after round. After each round, with every
 * window unregistered and every loop ended, the library holds no processor and no handler
 * reference, and over the rounds the process does not grow.
 *
 * <p>Size: qvel.soak.rounds, qvel.soak.registrations (windows registered and stopped per round; the
 * callers and posters go on until they are done), qvel.soak.callers, qvel.soak.posters,
 * qvel.soak.windows (registrations live at once). qvel.soak.checkMemory=false
 * leaves out the memory bound (sanitizer builds, whose allocators keep freed memory for a while). The
 * Java heap is fixed in size (-Xms = -Xmx, pre-touched) so that the process's RSS shows native memory.
 */
class SoakTest {
    private static final int ROUNDS = Integer.getInteger("qvel.soak.rounds", 5);
    private static final int REGISTRATIONS = Integer.getInteger("qvel.soak.registrations", 150);
    private static final int CALLERS = Integer.getInteger("qvel.soak.callers", 8);
    private static final int POSTERS = Integer.getInteger("qvel.soak.posters", 3);
    private static final int LIVE_WINDOWS = Integer.getInteger("qvel.soak.windows", 4);
    private static final boolean CHECK_MEMORY =
        Boolean.parseBoolean(System.getProperty("qvel.soak.checkMemory", "true"));

    private static final long NC = VirtualSession.FLAG_NON_COALESCED;
    private static final long[] FLAGS = {
        NC,
        NC,
        NC | VirtualSession.FLAG_ALPHA_SHIFT,
        NC | VirtualSession.FLAG_COMMAND,
        NC | VirtualSession.FLAG_SHIFT,
        NC | VirtualSession.FLAG_CONTROL | VirtualSession.FLAG_ALPHA_SHIFT,
    };
    /** Repeated window numbers: negative, beyond 32 bits, and the extremes. */
    private static final long[] POOL = {
        1, 2, 3, -1, -2, (1L << 32) + 1, (1L << 32) + 2, Long.MIN_VALUE, Long.MAX_VALUE,
    };

    private final AtomicLong nextNewWindow = new AtomicLong(1_000_000);
    private final Set<Long> used = ConcurrentHashMap.newKeySet();
    private final List<Long> registered = new CopyOnWriteArrayList<>();
    private final AtomicReference<Throwable> failure = new AtomicReference<>();
    private final AtomicLong calls = new AtomicLong();
    private final AtomicLong posts = new AtomicLong();
    private final AtomicLong registrations = new AtomicLong();

    /** Counts keys and checks each report; some throw now and then, some call back into the library. */
    static final class SoakHandler implements KeyEventHandler {
        static final AtomicLong keys = new AtomicLong();
        static final AtomicLong badReports = new AtomicLong();

        final long window;
        final int mode; // 0 plain, 1 throws now and then, 2 calls the library back
        // Makes a handler that leaks visible in the Java heap.
        final byte[] payload = new byte[256 * 1024];
        private int seen;

        SoakHandler(long window, int mode) {
            this.window = window;
            this.mode = mode;
        }

        @Override
        public void keyPressed(int scanCode, int lockKeyState) {
            key(scanCode, lockKeyState);
        }

        @Override
        public void keyReleased(int scanCode, int lockKeyState) {
            key(scanCode, lockKeyState);
        }

        private void key(int scanCode, int lockKeyState) {
            keys.incrementAndGet();
            if ((lockKeyState != 1 && lockKeyState != 3) || scanCode < 0 || scanCode > 0xFF) {
                badReports.incrementAndGet();
            }
            ++seen;
            if (mode == 1 && seen % 64 == 0) {
                throw new IllegalStateException("soak handler fails now and then");
            }
            if (mode == 2 && seen % 8 == 0) {
                // A viewer reacts to a key: reads Caps Lock, moves focus, sometimes lets go of its window.
                int state = NativeKVM.getLEDKeyStatus(window, 0);
                if (state != 0 && state != 1) {
                    badReports.incrementAndGet();
                }
                NativeKVM.setProcessMacMessages(POOL[seen % POOL.length], true);
                if (seen % 64 == 0) {
                    NativeKVM.unregisterWindowById(window);
                }
            }
        }
    }

    /** A registration on a thread of its own, whose loop runs until stop(). */
    final class Window {
        final long id;
        final boolean usable;
        private final Thread thread;
        private final CountDownLatch loopKnown = new CountDownLatch(1);
        private volatile long runLoop;
        private volatile Boolean result;

        Window(long id, Object handler, boolean usable) {
            this.id = id;
            this.usable = usable;
            thread = new Thread(() -> {
                runLoop = VirtualSession.currentRunLoop();
                loopKnown.countDown();
                result = NativeKVM.registerWindowById(id, handler);
            }, "soak-registration-" + id);
            thread.setDaemon(true);
            thread.start();
        }

        /** Waits until the registration's loop runs, or it has returned (refused, or ended at once). */
        void awaitLoop() throws InterruptedException {
            assertTrue(loopKnown.await(60, TimeUnit.SECONDS), "the registration thread started");
            while (thread.isAlive() && !VirtualSession.awaitRunLoop(runLoop, 50)) {
                Thread.onSpinWait();
            }
        }

        /**
         * Ends the loop and checks the result. A stop reaches only a running loop, and this one may not
         * run yet (or never, when the registration is refused), so it is sent until the registration
         * returns.
         */
        void stop() throws InterruptedException {
            assertTrue(loopKnown.await(60, TimeUnit.SECONDS), "the registration thread started");
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
            do {
                VirtualSession.stopRunLoop(runLoop);
                thread.join(5);
            } while (thread.isAlive() && System.nanoTime() < deadline);
            assertFalse(thread.isAlive(),
                        "registration of window " + id + " returned after its loop was stopped");
            assertEquals(usable, result, "registration result of window " + id);
        }
    }

    private long someWindow(ThreadLocalRandom random) {
        int pick = random.nextInt(100);
        long id;
        if (pick < 10) {
            return 0;
        } else if (pick < 20) {
            id = nextNewWindow.incrementAndGet();
        } else if (pick < 55 || registered.isEmpty()) {
            id = POOL[random.nextInt(POOL.length)];
        } else {
            id = liveWindow(random);
        }
        used.add(id);
        return id;
    }

    /** A window whose registration runs now (or ran a moment ago). */
    private long liveWindow(ThreadLocalRandom random) {
        Object[] live = registered.toArray();
        return live.length == 0 ? POOL[0] : (Long)live[random.nextInt(live.length)];
    }

    // clang-format 14 takes the arrow cases of a switch for lambdas and loses the braces after them: the
    // rest of this file is formatted by hand, in the same style.
    // clang-format off
    private void call(ThreadLocalRandom random) {
        int pick = random.nextInt(22);
        long w = pick >= 16 && pick < 20 && !registered.isEmpty() ? liveWindow(random) : someWindow(random);
        switch (pick) {
            case 0, 1, 2, 3 -> NativeKVM.setProcessMacMessages(w, random.nextInt(4) != 0);
            case 4, 5 -> NativeKVM.setPassthroughEnabled(w, random.nextBoolean());
            case 6, 7 -> NativeKVM.setCursorLocation(w, random.nextInt(), random.nextInt());
            case 8, 9, 10 -> {
                int state = NativeKVM.getLEDKeyStatus(w, random.nextInt());
                if (w == 0 ? state != -1 : state != 0 && state != 1) {
                    throw new AssertionError("getLEDKeyStatus(" + w + ") gave " + state);
                }
            }
            case 11 -> NativeKVM.unregisterWindowById(w);
            case 12 -> NativeKVM.getWindowId(w);
            case 13 -> {
                if (!"5.05.00 (Build 417)".equals(NativeKVM.getKVMIOVersion())
                    || NativeKVM.getLibraryId() != 3) {
                    throw new AssertionError("version or library id changed");
                }
            }
            case 14 -> {
                if (!NativeKVM.isKeyboardAccessible()) {
                    throw new AssertionError("the session trusts the process, yet access was refused");
                }
            }
            case 15 -> {
                // Refused at once: window 0, or a handler without the two methods. Never a window that
                // a registration may be binding right now: a refused binding clears the handler its
                // loop start checks, and that registration would return without running its loop.
                long fresh = random.nextBoolean() ? 0 : nextNewWindow.incrementAndGet();
                Object[] unusable = {null, "not a handler", new Object()};
                Object handler =
                    fresh == 0 ? new SoakHandler(0, 0) : unusable[random.nextInt(unusable.length)];
                used.add(fresh);
                if (NativeKVM.registerWindowById(fresh, handler)) {
                    throw new AssertionError("registration of " + fresh
                                             + " with an unusable handler succeeded");
                }
            }
            case 20 -> NativeKVM.isEventLoopRunning(w);
            // Ends the loops of a window that may be registered now: its registration returns true,
            // which the churn's stop finds.
            case 21 -> NativeKVM.endEventLoop(w);
            default -> NativeKVM.setProcessMacMessages(w, true); // focus on a window whose loop runs
        }
        calls.incrementAndGet();
    }

    private void post(ThreadLocalRandom random) {
        int pick = random.nextInt(100);
        long flags = FLAGS[random.nextInt(FLAGS.length)];
        if (pick < 60) {
            int key = random.nextInt(10) == 0 ? random.nextInt(0x10000) : random.nextInt(161);
            VirtualSession.postKey(key, random.nextBoolean(), flags);
        } else if (pick < 90) {
            VirtualSession.postFlagsChanged(54 + random.nextInt(9), random.nextBoolean() ? NC : flags);
        } else {
            int[] types = {0, 13, 29, VirtualSession.TAP_DISABLED_BY_USER_INPUT,
                           VirtualSession.TAP_DISABLED_BY_TIMEOUT};
            VirtualSession.post(VirtualSession.HID_EVENT_TAP, types[random.nextInt(types.length)],
                    random.nextInt(0x10000), flags);
        }
        posts.incrementAndGet();
    }

    private Thread worker(String name, Runnable body) {
        Thread thread = new Thread(() -> {
            try {
                body.run();
            } catch (Throwable t) {
                failure.compareAndSet(null, t);
            }
        }, name);
        thread.setDaemon(true);
        thread.start();
        return thread;
    }

    /**
     * Registers REGISTRATIONS windows, stopping one whenever LIVE_WINDOWS run; returns those still running.
     */
    private List<Window> churn() throws InterruptedException {
        ThreadLocalRandom random = ThreadLocalRandom.current();
        List<Window> live = new ArrayList<>();
        for (int n = 0; n < REGISTRATIONS && failure.get() == null; ++n) {
            if (live.size() >= LIVE_WINDOWS) {
                Window old = live.remove(random.nextInt(live.size()));
                registered.remove(old.id);
                old.stop();
            }
            long id = random.nextInt(3) == 0 ? nextNewWindow.incrementAndGet()
                                             : POOL[random.nextInt(POOL.length)];
            used.add(id);
            Window w = new Window(id, new SoakHandler(id, random.nextInt(3)), true);
            live.add(w);
            registered.add(id);
            registrations.incrementAndGet();
            // Its loop runs, and with focus its tap listens; let keys reach it for a moment before the
            // next change (the callers may move focus meanwhile).
            w.awaitLoop();
            NativeKVM.setProcessMacMessages(id, true);
            for (int k = 0; k < 16; ++k) {
                VirtualSession.postKey(random.nextInt(128), k % 2 == 0, NC);
            }
        }
        return live;
    }

    private void round() throws Exception {
        CountDownLatch churnDone = new CountDownLatch(1);
        List<Thread> threads = new ArrayList<>();
        for (int c = 0; c < CALLERS; ++c) {
            threads.add(worker("soak-caller-" + c, () -> {
                ThreadLocalRandom random = ThreadLocalRandom.current();
                while (churnDone.getCount() > 0 && failure.get() == null) {
                    call(random);
                }
            }));
        }
        for (int p = 0; p < POSTERS; ++p) {
            threads.add(worker("soak-poster-" + p, () -> {
                ThreadLocalRandom random = ThreadLocalRandom.current();
                for (int n = 1; churnDone.getCount() > 0 && failure.get() == null; ++n) {
                    post(random);
                    if (n % 4096 == 0) {
                        // Without focus no tap holds a post up, so they come fast: what reached the
                        // applications is let go of now and then.
                        VirtualSession.takeApplicationEvents();
                    }
                }
            }));
        }
        List<Window> live;
        try {
            live = churn();
        } finally {
            churnDone.countDown();
        }
        for (Thread t : threads) {
            t.join(120_000);
            assertFalse(t.isAlive(), t.getName() + " ended");
        }
        for (Window w : live) {
            w.stop();
        }
        registered.clear();
        if (failure.get() != null) {
            throw new AssertionError("a soak thread failed", failure.get());
        }

        for (long id : POOL) {
            used.add(id); // handlers that call back give focus to these
        }
        for (long id : used) {
            NativeKVM.unregisterWindowById(id);
        }
        used.clear();
        assertEquals(0, SoakProbe.listedWindows(), "windows still registered");
        assertEquals(0, SoakProbe.liveProcessors(), "processors left");
        assertEquals(0, SoakProbe.liveGlobalRefs(), "handler references left");
        assertFalse(SoakProbe.anyFocused(), "a freed processor still has focus");
        assertEquals(0, SoakHandler.badReports.get(), "reports with a bad scan code or lock-key state");
    }

    private static long rssKb() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        throw new IOException("no VmRSS in /proc/self/status");
    }

    private static long heapUsedKb() {
        Runtime runtime = Runtime.getRuntime();
        for (int i = 0; i < 3; ++i) {
            System.gc();
        }
        return (runtime.totalMemory() - runtime.freeMemory()) / 1024;
    }

    @Test
    @Timeout(value = 540, unit = TimeUnit.SECONDS) // a hang guard, well inside the CTest limit
    void everyEntryPointAtOnceLeavesNothingBehindRoundAfterRound() throws Exception {
        VirtualSession.startApplications(); // so that passed keys have somewhere to go
        long start = System.nanoTime();
        long[] rss = new long[ROUNDS];
        long[] heap = new long[ROUNDS];
        for (int r = 0; r < ROUNDS; ++r) {
            round();
            VirtualSession.takeApplicationEvents();
            heap[r] = heapUsedKb();
            rss[r] = rssKb();
            System.out.printf(
                    "soak round %d: %d calls, %d posts, %d registrations, %d keys; RSS %d kB, heap %d kB%n",
                    r + 1, calls.get(), posts.get(), registrations.get(), SoakHandler.keys.get(), rss[r],
                    heap[r]);
        }
        System.out.printf(
                "soak: %d rounds of %d registrations (%d live at once), %d callers, %d posters in %.1f s%n",
                ROUNDS, REGISTRATIONS, LIVE_WINDOWS, CALLERS, POSTERS, (System.nanoTime() - start) / 1e9);
        assertTrue(SoakHandler.keys.get() > 0, "keys reached the handlers while all this went on");
        if (CHECK_MEMORY && ROUNDS >= 3) {
            // Two rounds warm up (class loading, compiled code, the JVM's and the allocator's own
            // pools). After that the session still keeps a small record of each tap and run loop
            // ever made, so a little is allowed per registration; a leak per call or per key is not.
            long since = registrations.get() * (ROUNDS - 2) / ROUNDS;
            long allowedKb = 16 * 1024 + since * 16;
            assertTrue(rss[ROUNDS - 1] - rss[1] < allowedKb, "RSS grew from " + rss[1] + " kB to "
                    + rss[ROUNDS - 1] + " kB over " + since + " registrations; allowed " + allowedKb + " kB");
            assertTrue(heap[ROUNDS - 1] - heap[1] < 16 * 1024,
                    "the Java heap grew from " + heap[1] + " kB to " + heap[ROUNDS - 1]
                            + " kB over the rounds");
        }
    }
}
