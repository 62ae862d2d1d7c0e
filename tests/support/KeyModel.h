// A model of who gets each key event: the physical keyboard, the Mac, two viewer windows with a
// handler each, focus, pass-through, the taps and secure input, and the library's rules of where
// each key's down went as a state machine. The properties that must always hold are stated over
// what the handlers and the Mac got (the Checker), so the same checks judge the model and the real
// library's recordings alike. Header-only and free of JNI, so a plain test and the fuzzer share it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace keymodel {

constexpr int kKeys = 256;
constexpr int kCapsLock = 57;
constexpr int kMac = -1;    // a delivery to the Mac, or a key whose down went there
constexpr int kNobody = -2; // no receiver: deleted, or nobody has focus
constexpr int kWindows = 2;
constexpr int kSlots = 4; // registrations running at once, each with a handler (a receiver) of its own

constexpr bool isModifier(int key) {
    return key >= 54 && key <= 62 && key != kCapsLock;
}
constexpr bool isLocalOnly(int key) {
    return key == 130 || key == 160;
}
constexpr bool isCommand(int key) {
    return key == 54 || key == 55;
}

// The flags a Mac keyboard gives: a device bit per modifier key held, a class bit per pair.
struct ModifierBits {
    std::uint64_t classBit;
    std::uint64_t deviceBit;
};
inline ModifierBits modifierBits(int key) {
    switch (key) {
    case 54:
        return {0x100000, 0x10};
    case 55:
        return {0x100000, 0x8};
    case 56:
        return {0x20000, 0x2};
    case 58:
        return {0x80000, 0x20};
    case 59:
        return {0x40000, 0x1};
    case 60:
        return {0x20000, 0x4};
    case 61:
        return {0x80000, 0x40};
    case 62:
        return {0x40000, 0x2000};
    default:
        return {0, 0};
    }
}
constexpr std::uint64_t kNonCoalesced = 0x100;
constexpr std::uint64_t kAlphaShift = 0x10000;

struct Keyboard {
    std::array<bool, kKeys> down{};
    bool capsLock = false;

    std::uint64_t flags() const {
        std::uint64_t flags = kNonCoalesced | (capsLock ? kAlphaShift : 0);
        for (int key = 54; key <= 62; ++key) {
            if (isModifier(key) && down[key]) {
                flags |= modifierBits(key).classBit | modifierBits(key).deviceBit;
            }
        }
        return flags;
    }
    bool commandDown() const { return down[54] || down[55]; }
    bool operator==(const Keyboard &o) const;
};

// One thing somebody got: a report to a window's handler, or an event that reached the Mac. A
// Caps Lock flags-changed at the Mac counts as a down.
struct Delivery {
    int to; // kMac or the window
    bool down;
    int key;
    bool operator==(const Delivery &o) const { return to == o.to && down == o.down && key == o.key; }
};

inline std::string describe(const std::vector<Delivery> &ds) {
    std::string s;
    for (const Delivery &d : ds) {
        s += (s.empty() ? "" : ", ") + (d.to == kMac ? std::string("mac") : "h" + std::to_string(d.to)) +
             (d.down ? " down " : " up ") + std::to_string(d.key);
    }
    return s;
}

struct Op {
    enum Kind {
        Key,      // `key` goes down if up, up if down (modifiers included)
        Repeat,   // an autorepeat of `key`, which is down
        Caps,     // Caps Lock switches
        Focus,    // setFocus(1) on `window`
        FocusOff, // setFocus(0) on `window`
        Pass,     // pass-through of `window` becomes `on`
        TimeOut,  // `key` (up) goes down and its report stalls the tap of `slot`; `moves` happen while it is
                  // off
        UserDisable,  // the acting loop's tap (`slot`'s) is switched off for user input
        Secure,       // secure event input becomes `on`
        Unregister,   // unregisterWindowById(`window`); its loops go on
        Register,     // a new registration of `window` in `slot`; `on`: on a thread whose loop ended, if any
        EndReg,       // the loop of the registration in `slot` ends (stopped from another thread)
        EndLoop,      // endEventLoop(`window`): every loop of the window ends
        FocusRace,    // setFocus(1) on `window` while `moves` happen on another thread, `split` of them first
        RegisterRace, // a new registration of the focused `window` in `slot` (on a thread whose loop ended,
                      // if any) while `moves` happen on another thread, `split` of them first
        EndRace,      // the acting loop (`slot`'s) ends while `moves` happen on another thread, `split` of
                      // them first: stopped from another thread, or with `on` endEventLoop(`window`)
    };
    explicit Op(Kind k) : kind(k) {}

    Kind kind;
    int key = 0;
    int window = 0;
    int slot = 0;
    int split = 0;
    bool on = false;
    std::vector<int> moves; // each key goes down if up, up if down
};

// The keys the operations move: some plain ones, the two the Mac keeps with pass-through off, and
// every modifier.
constexpr int kKeySet[] = {0, 1, 11, 36, 48, 130, 160, 54, 55, 56, 58, 59, 60, 61, 62};
constexpr int kKeySetSize = sizeof kKeySet / sizeof kKeySet[0];

// Every key the model follows, in the order a batch releases them: the others, then the modifiers,
// each by key code. The model and the checker walk these, not all 256 key codes: they run after
// every operation of the fuzzer.
constexpr int kTracked[] = {0, 1, 11, 36, 48, kCapsLock, 130, 160, 54, 55, 56, 58, 59, 60, 61, 62};
constexpr bool tracked(int key) {
    for (int k : kTracked) {
        if (k == key) {
            return true;
        }
    }
    return false;
}
constexpr bool inReleaseOrder() {
    for (std::size_t i = 1; i < sizeof kTracked / sizeof kTracked[0]; ++i) {
        const int a = kTracked[i - 1];
        const int b = kTracked[i];
        if (isModifier(a) == isModifier(b) ? a >= b : isModifier(a)) {
            return false;
        }
    }
    return true;
}
static_assert(inReleaseOrder(), "kTracked: the other keys, then the modifiers, each by key code");
// The same keys down, and Caps Lock alike: no other key ever goes down.
inline bool Keyboard::operator==(const Keyboard &o) const {
    for (int k : kTracked) {
        if (down[k] != o.down[k]) {
            return false;
        }
    }
    return capsLock == o.capsLock;
}

constexpr bool tracksKeySet() {
    for (int k : kKeySet) {
        if (!tracked(k)) {
            return false;
        }
    }
    return tracked(kCapsLock);
}
static_assert(tracksKeySet(), "kTracked holds every key the operations move, and Caps Lock");

class Model;
// Reads one operation from `next()` bytes; only operations that can happen in `world` come out.
template <typename Next> Op decode(Next next, const Model &world);

enum class Side : std::uint8_t { Up, Remote, Local, Released };

// The library's rules. `out` collects what the step delivered, in the order each receiver got it.
// A window has a processor while it is registered (or a focus or pass-through call made one for
// it); each registration runs a loop of the processor it found, with a handler of its own (its
// slot, the receiver of its reports). The newest running loop of the focused processor acts.
class Model {
public:
    struct Processor {
        int window;
        bool listed = true; // found by the window's id; unregistered, or its last loop ended: not
        bool passThru = false;
        // The keys a loop of the window still held for the remote as it began to end, published: a
        // key-up of one that no loop's table claims goes nowhere (once), one passed as the Mac's
        // ends it, and the loop that takes the window over keeps them released. A focus gain's
        // reading drops them.
        std::array<bool, kKeys> releasedByEnding{};
        bool operator==(const Processor &o) const {
            if (!(window == o.window && listed == o.listed && passThru == o.passThru)) {
                return false;
            }
            for (int k : kTracked) {
                if (releasedByEnding[k] != o.releasedByEnding[k]) {
                    return false;
                }
            }
            return true;
        }
    };
    struct Loop {
        bool running = false;
        int proc = kNobody;
        std::uint64_t began = 0; // the newer, the greater
        bool leftOff = false;    // user input disabled its tap the third time: off until focus arrives
        int userDisables = 0;    // all within ten seconds, as in a run of the model
        bool secureSeen = false; // secure input as the loop's last look saw it
        // Its look at secure input is due (a loop parks it when a look finds its window without
        // focus; acting or superseded arms it again).
        bool looksAtSecure = true;
        std::array<Side, kKeys> sides{};
        bool operator==(const Loop &o) const {
            if (!(running == o.running && proc == o.proc && began == o.began && leftOff == o.leftOff &&
                  userDisables == o.userDisables && secureSeen == o.secureSeen &&
                  looksAtSecure == o.looksAtSecure)) {
                return false;
            }
            for (int k : kTracked) { // no other key's side ever moves
                if (sides[k] != o.sides[k]) {
                    return false;
                }
            }
            return true;
        }
    };

    Keyboard kb;
    bool secure = false;
    int focusProc = kNobody; // the processor g_kep names, if it has focus
    std::vector<Processor> procs;
    std::array<Loop, kSlots> loops;
    std::uint64_t lastBegan = 0;
    std::vector<Delivery> out;

    // Both windows registered, window 0's first, in slots 0 and 1.
    Model() {
        procs = {Processor{0}, Processor{1}};
        startLoop(0, 0);
        startLoop(1, 1);
    }

    // The same state, whatever each step delivered.
    bool sameState(const Model &o) const {
        return kb == o.kb && secure == o.secure && focusProc == o.focusProc && procs == o.procs &&
               loops == o.loops && lastBegan == o.lastBegan;
    }

    int windowOf(int slot) const { return procs[static_cast<std::size_t>(loops[slot].proc)].window; }
    int listedProc(int window) const {
        for (std::size_t p = 0; p < procs.size(); ++p) {
            if (procs[p].listed && procs[p].window == window) {
                return static_cast<int>(p);
            }
        }
        return kNobody;
    }
    // The newest running loop of `proc`, or kNobody.
    int currentLoop(int proc) const {
        int newest = kNobody;
        for (int s = 0; s < kSlots; ++s) {
            if (loops[s].running && loops[s].proc == proc &&
                (newest == kNobody || loops[s].began > loops[newest].began)) {
                newest = s;
            }
        }
        return newest;
    }
    int actingLoop() const { return focusProc == kNobody ? kNobody : currentLoop(focusProc); }
    // Whether a racing focus gain of `window` moves the focus from another window's acting loop to
    // one of its own: a move can then travel through the gap.
    bool focusMovesBetweenLoops(int window) const {
        const int to = listedProc(window);
        return actingLoop() != kNobody && to != kNobody && to != focusProc && currentLoop(to) != kNobody;
    }
    int freeSlot() const {
        for (int s = 0; s < kSlots; ++s) {
            if (!loops[s].running) {
                return s;
            }
        }
        return kNobody;
    }

    // The taps a key event of the focused window meets, newest first: the acting loop's, then those
    // of the older loops of the window, which stand by; a tap that user input left off is not on
    // the way. Secure input keeps key-downs and key-ups from every tap. A fresh press (a key's down
    // that is no autorepeat, a modifier's press, Caps Lock) is made after the acting loop's tap came
    // on: the loops standing by leave it to that loop, and it reaches the Mac if that tap is off.
    template <typename Visit> void chain(bool keyEvent, bool fresh, Visit visit) const {
        const int a = actingLoop();
        if (a == kNobody || (keyEvent && secure)) {
            return;
        }
        if (fresh) {
            if (!loops[a].leftOff) {
                visit(a);
            }
            return;
        }
        int after = a;
        bool first = true;
        for (;;) {
            int next = kNobody;
            if (first) {
                next = a;
            } else {
                for (int s = 0; s < kSlots; ++s) {
                    if (loops[s].running && loops[s].proc == focusProc &&
                        loops[s].began < loops[after].began &&
                        (next == kNobody || loops[s].began > loops[next].began)) {
                        next = s;
                    }
                }
            }
            if (next == kNobody) {
                return;
            }
            first = false;
            after = next;
            if (!loops[next].leftOff && !visit(next)) {
                return;
            }
        }
    }
    // The loop whose tap judges a fresh event now, or kNobody.
    int judging(bool keyEvent) const {
        int w = kNobody;
        chain(keyEvent, true, [&](int s) {
            w = s;
            return false;
        });
        return w;
    }
    int runningLoops(int proc) const {
        int n = 0;
        for (const Loop &loop : loops) {
            n += loop.running && loop.proc == proc;
        }
        return n;
    }

    // Whether a key going down now reaches the focused handler: the rules of focus, Command and
    // pass-through alone, whatever happened to other keys before.
    int plainDestination(int key) const {
        const int w = judging(!isModifier(key));
        if (w == kNobody) {
            return kMac;
        }
        const bool pass = passThru(w);
        if (isModifier(key)) {
            return !pass && isCommand(key) ? kMac : w;
        }
        return !pass && (isLocalOnly(key) || kb.commandDown()) ? kMac : w;
    }

    // Whether a TimeOut of `key` can happen: the key is up and its down would be reported.
    bool canTrip(int key) const {
        return !isModifier(key) && key != kCapsLock && !kb.down[key] && judging(true) != kNobody &&
               judging(true) == actingLoop() && plainDestination(key) != kMac;
    }

    void apply(const Op &op) { apply(op, op.split); }

    // A FocusRace as if its first `split` moves came before the focus call and the rest after it.
    // With `gap`, the move at `split` travels while the focus moves from one window to another: it
    // meets the new focus's tap before the change and the old focus's after it, and reaches the
    // Mac; the new focus finds it in its reading of the keyboard.
    void apply(const Op &op, int split, bool gap = false) {
        // One function per operation; adding one to Op::Kind, this switch tells (-Wswitch).
        switch (op.kind) {
        case Op::Key:
            return applyKey(op);
        case Op::Repeat:
            return applyRepeat(op);
        case Op::Caps:
            return applyCaps(op);
        case Op::Focus:
            return applyFocus(op);
        case Op::FocusOff:
            return applyFocusOff(op);
        case Op::Pass:
            return applyPass(op);
        case Op::TimeOut:
            return applyTimeOut(op);
        case Op::UserDisable:
            return applyUserDisable(op);
        case Op::Secure:
            return applySecure(op);
        case Op::Unregister:
            return applyUnregister(op);
        case Op::Register:
            return applyRegister(op);
        case Op::EndReg:
            return applyEndReg(op);
        case Op::EndLoop:
            return applyEndLoop(op);
        case Op::FocusRace:
            return applyFocusRace(op, split, gap);
        case Op::RegisterRace:
            return applyRace(op, split, [&] { startLoop(op.slot, procFor(op.window)); });
        case Op::EndRace:
            return applyRace(op, split, [&] { op.on ? applyEndLoop(op) : endLoop(op.slot); });
        }
    }

    // Whether an operation races a registration's start or end against key moves: what each
    // receiver gets depends on the threads' order, so the properties judge it, and the fuzzer then
    // reads each loop's table from the library.
    static bool racesRegistration(Op::Kind kind) { return kind == Op::RegisterRace || kind == Op::EndRace; }

private:
    // ---- The operations, in the order of Op::Kind ----

    void applyKey(const Op &op) { key(op.key, !kb.down[op.key], false); }

    void applyRepeat(const Op &op) { key(op.key, true, true); }

    void applyCaps(const Op &) { caps(); }

    void applyFocus(const Op &op) { focus(op.window); }

    void applyFocusOff(const Op &op) {
        procFor(op.window);
        focusProc = kNobody;
        releaseAll();
    }

    void applyPass(const Op &op) { procs[static_cast<std::size_t>(procFor(op.window))].passThru = op.on; }

    void applyTimeOut(const Op &op) {
        const int w = op.slot;
        key(op.key, true, false);            // reported; the handler stalls
        out.push_back({kMac, true, op.key}); // the event travels on, past the loops standing by
        // The tap is off until the handler returns: fresh presses reach the Mac, and the loops
        // standing by judge the rest.
        loops[w].leftOff = true;
        for (int k : op.moves) {
            key(k, !kb.down[k], false);
        }
        loops[w].leftOff = false;
        recoverFromGap(w);
    }

    void applyUserDisable(const Op &op) {
        Loop &loop = loops[op.slot];
        release(op.slot);
        if (++loop.userDisables >= 3) {
            loop.leftOff = true;
        } else {
            recoverFromGap(op.slot);
        }
    }

    void applySecure(const Op &op) {
        secure = op.on;
        // The loops of the focused window look, the acting one (a loop whose tap was left off looks
        // too) and those standing by, whose tables must learn of the keys that went by unseen;
        // another loop's look parks its timer.
        const int a = actingLoop();
        for (int s = 0; s < kSlots; ++s) {
            Loop &loop = loops[s];
            if (!loop.running) {
                continue;
            }
            if (a == kNobody || loop.proc != focusProc) {
                loop.looksAtSecure = false;
                continue;
            }
            if ((s == a || loop.looksAtSecure) && loop.secureSeen != secure) {
                loop.secureSeen = secure;
                if (secure) {
                    release(s);
                } else {
                    recoverFromGap(s);
                }
            }
        }
    }

    void applyUnregister(const Op &op) {
        const int p = procFor(op.window);
        procs[static_cast<std::size_t>(p)].listed = false;
        for (int s = 0; s < kSlots; ++s) {
            if (loops[s].running && loops[s].proc == p) {
                release(s);
            }
        }
        forgetIfGone(p);
    }

    void applyRegister(const Op &op) { startLoop(op.slot, procFor(op.window)); }

    void applyEndReg(const Op &op) { endLoop(op.slot); }

    void applyEndLoop(const Op &op) {
        // Each loop releases what it holds; one taking over as another ends holds nothing.
        for (int s = 0; s < kSlots; ++s) {
            if (loops[s].running && windowOf(s) == op.window) {
                endLoop(s);
            }
        }
    }

    void applyFocusRace(const Op &op, int split, bool gap) {
        for (std::size_t m = 0; m < op.moves.size(); ++m) {
            if (static_cast<int>(m) == split) {
                if (gap) {
                    const int judged = focusProc;
                    focusProc = kNobody;
                    key(op.moves[m], !kb.down[op.moves[m]], false);
                    focusProc = judged;
                    focus(op.window);
                    continue;
                }
                focus(op.window);
            }
            key(op.moves[m], !kb.down[op.moves[m]], false);
        }
        if (split >= static_cast<int>(op.moves.size())) {
            focus(op.window);
        }
    }

    // One order of a registration race: the first `split` moves, the start or end, the rest.
    template <typename Change> void applyRace(const Op &op, int split, Change change) {
        for (std::size_t m = 0; m <= op.moves.size(); ++m) {
            if (static_cast<int>(m) == split) {
                change();
            }
            if (m < op.moves.size()) {
                key(op.moves[m], !kb.down[op.moves[m]], false);
            }
        }
    }

    // ---- What the operations share ----
    bool passThru(int slot) const { return procs[static_cast<std::size_t>(loops[slot].proc)].passThru; }

    // The window's listed processor, made if it has none.
    int procFor(int window) {
        const int p = listedProc(window);
        if (p != kNobody) {
            return p;
        }
        procs.push_back(Processor{window});
        return static_cast<int>(procs.size()) - 1;
    }

    // A processor that is not listed and runs no loop is gone, and with it the focus it had.
    void forgetIfGone(int p) {
        if (!procs[static_cast<std::size_t>(p)].listed && currentLoop(p) == kNobody && focusProc == p) {
            focusProc = kNobody;
        }
    }

    void startLoop(int slot, int p) {
        Loop &loop = loops[slot];
        loop = Loop{};
        loop.running = true;
        loop.proc = p;
        loop.began = ++lastBegan;
        // The older loops of the processor stop acting: they give back what they hold, and stand by
        // looking at secure input.
        for (int s = 0; s < kSlots; ++s) {
            if (s != slot && loops[s].running && loops[s].proc == p) {
                release(s);
                loops[s].looksAtSecure = true;
            }
        }
        if (actingLoop() == slot) {
            reconcile(slot, Reading::Began); // started while its window has focus: it reads the keyboard
        }
    }

    void endLoop(int slot) {
        const int p = loops[slot].proc;
        Processor &proc = procs[static_cast<std::size_t>(p)];
        const bool wasCurrent = currentLoop(p) == slot;
        // Its tap goes off and the keys whose presses the remote got (those it still holds, which
        // its end releases, and those released already unless user input left its tap off: the
        // library cannot know then that a key stayed down) are published.
        for (int k : kTracked) {
            const Side side = loops[slot].sides[k];
            if (side == Side::Remote || (side == Side::Released && !loops[slot].leftOff)) {
                proc.releasedByEnding[k] = true;
            }
        }
        loops[slot].running = false;
        if (wasCurrent) {
            const int next = currentLoop(p);
            if (next != kNobody && actingLoop() == next) {
                reconcile(next, Reading::TakingOver); // takes over: reads the keyboard
            }
        }
        release(slot);
        if (currentLoop(p) == kNobody) {
            proc.listed = false; // the window leaves with its last loop
            forgetIfGone(p);
        }
    }

    void focus(int window) {
        const int p = procFor(window);
        for (int s = 0; s < kSlots; ++s) {
            if (!loops[s].running) {
                continue;
            }
            if (loops[s].proc != p) {
                release(s);
            } else {
                loops[s].leftOff = false;
                loops[s].userDisables = 0; // focus arriving starts the count afresh
            }
        }
        focusProc = p;
        const int a = actingLoop();
        if (a != kNobody) {
            reconcile(a, Reading::FocusGain);
            // The loops standing by read too: they judge what the acting loop's tap leaves to them,
            // by tables that must know what went to the Mac, and whether secure input hid it, while
            // the window had no focus.
            for (int s = 0; s < kSlots; ++s) {
                if (s != a && loops[s].running && loops[s].proc == p) {
                    reconcile(s, Reading::FocusGain);
                }
            }
        }
    }

    template <typename Visit> static void inReleaseOrder(Visit visit) {
        for (int k : kTracked) {
            visit(k);
        }
    }

    void release(int w) {
        inReleaseOrder([&](int k) {
            if (loops[w].sides[k] == Side::Remote) {
                loops[w].sides[k] = Side::Released;
                out.push_back({w, false, k});
            }
        });
    }
    void releaseAll() {
        for (int s = 0; s < kSlots; ++s) {
            release(s);
        }
    }
    // What a loop's reading of the keyboard is for: a focus gain drops the keys ended loops
    // published; a loop that begins leaves them alone; a loop taking the window over keeps them
    // released, and the keys it released itself too.
    enum class Reading { FocusGain, Began, TakingOver };
    void reconcile(int w, Reading reading) {
        Loop &loop = loops[w];
        Processor &proc = procs[static_cast<std::size_t>(loop.proc)];
        std::array<bool, kKeys> releasedElsewhere{};
        if (reading != Reading::Began) {
            releasedElsewhere = proc.releasedByEnding;
            proc.releasedByEnding = {};
        }
        for (int k : kTracked) {
            releasedElsewhere[k] =
                reading == Reading::TakingOver && (releasedElsewhere[k] || loop.sides[k] == Side::Released);
        }
        inReleaseOrder([&](int k) {
            if (loop.sides[k] != Side::Remote) {
                loop.sides[k] = releasedElsewhere[k] ? Side::Released : kb.down[k] ? Side::Local : Side::Up;
            } else if (!kb.down[k]) {
                loop.sides[k] = Side::Released;
                out.push_back({w, false, k});
            }
        });
        loop.looksAtSecure = true; // a loop standing by looks on its timer, and may act soon
        if (loop.secureSeen != secure) {
            loop.secureSeen = secure;
            if (secure) {
                release(w);
            }
        }
    }
    void recoverFromGap(int w) {
        release(w);
        for (int k : kTracked) {
            loops[w].sides[k] = kb.down[k] ? Side::Local : Side::Up;
        }
        // Key-ups went by unseen in the gap: what a loop that ended published is past.
        procs[static_cast<std::size_t>(loops[w].proc)].releasedByEnding = {};
    }

    bool commandNotUp(const Loop &loop) const {
        return loop.sides[54] != Side::Up || loop.sides[55] != Side::Up;
    }

    // What became of an event at one loop's tap: reported or deleted; given to the Mac and marked
    // as decided (a fresh press), so that no older loop decides it again; or given back unmarked,
    // for the next tap on its way (a key-up, an autorepeat or a modifier's release).
    enum class Fate { Taken, Marked, PassedOn };

    // A key-up (an autorepeat, a modifier's release) whose press loop `w` did not give the remote:
    // nowhere if a loop of the window published it as it ended, asked where no older loop is left
    // to hold it.
    Fate unseen(int w, int k) {
        Processor &proc = procs[static_cast<std::size_t>(loops[w].proc)];
        if ((runningLoops(loops[w].proc) == 1 || w != actingLoop()) && proc.releasedByEnding[k]) {
            proc.releasedByEnding[k] = false;
            return Fate::Taken;
        }
        return Fate::PassedOn;
    }

    // Each tap on the event's way judges it by its loop's own table until one takes or marks it;
    // what none takes reaches the Mac.
    // A loop that released a key but does not see its key-up (its tap was off, or not on the way)
    // has nothing left to drop: the key's next key-up follows a down it did not see either, and
    // deleting it would leave the Mac holding a key it got (the library reads the keyboard again
    // where it loses sight of keys; this is what those readings must come to).
    template <typename Judge>
    void throughTheTaps(bool keyEvent, bool fresh, bool keyUp, Delivery toTheMac, Judge judge) {
        Fate fate = Fate::PassedOn;
        std::array<bool, kSlots> saw{};
        chain(keyEvent, fresh, [&](int s) {
            saw[static_cast<std::size_t>(s)] = true;
            fate = judge(s);
            return fate == Fate::PassedOn;
        });
        if (fate != Fate::Taken) {
            out.push_back(toTheMac);
        }
        for (int s = 0; s < kSlots && keyUp; ++s) {
            Side &side = loops[s].sides[toTheMac.key];
            if (loops[s].running && !saw[static_cast<std::size_t>(s)] && side == Side::Released) {
                side = Side::Up;
            }
        }
    }

    void key(int k, bool down, bool repeat) {
        if (isModifier(k)) {
            kb.down[k] = down;
            modifier(k);
            return;
        }
        if (!repeat) {
            kb.down[k] = down;
        }
        throughTheTaps(true, down && !repeat, !down && !repeat, {kMac, down, k},
                       [&](int w) { return judgeKey(w, k, down, repeat); });
    }

    Fate judgeKey(int w, int k, bool down, bool repeat) {
        Loop &loop = loops[w];
        const Side side = loop.sides[k];
        const bool localOnly = !passThru(w) && isLocalOnly(k);
        enum { Report, Pass, Unseen, Delete, Shortcut, LocalKey } verdict;
        Side after = Side::Up;
        if (!down) {
            verdict = side == Side::Remote     ? Report
                      : side == Side::Released ? Delete
                      : localOnly              ? LocalKey
                      : side == Side::Local    ? Pass
                                               : Unseen;
        } else if (side == Side::Remote) {
            verdict = Report;
            after = Side::Remote;
        } else if (repeat) {
            verdict = side == Side::Released ? Delete
                      : localOnly            ? LocalKey
                      : side == Side::Local  ? Pass
                                             : Unseen;
            after = side == Side::Released ? Side::Released : localOnly ? Side::Local : side;
        } else {
            verdict = localOnly ? LocalKey : !passThru(w) && commandNotUp(loop) ? Shortcut : Report;
            after = verdict == Report ? Side::Remote : Side::Local;
        }
        loop.sides[k] = after;
        switch (verdict) {
        case Report:
            out.push_back({w, down, k});
            return Fate::Taken;
        case Delete:
            return Fate::Taken;
        case LocalKey:
            if (down && !repeat) {
                return Fate::Marked;
            }
            [[fallthrough]]; // an autorepeat or key-up follows its press, as below
        case Unseen:
        case Pass: {
            // An autorepeat or key-up whose down this table did not give the remote, though a loop
            // that ended published it: nowhere, where no older loop is left to hold it, and so are
            // the key's next autorepeats and its key-up.
            const Fate fate = unseen(w, k);
            if (fate == Fate::Taken && down) {
                loop.sides[k] = Side::Released;
            }
            return fate;
        }
        case Shortcut:
            return Fate::Marked;
        }
        return Fate::PassedOn;
    }

    void modifier(int k) {
        const bool pressed = kb.down[k];
        throughTheTaps(false, pressed, !pressed, {kMac, pressed, k}, [&](int w) {
            Loop &loop = loops[w];
            const Side side = loop.sides[k];
            const bool plainly = passThru(w) || !isCommand(k);
            Fate fate = Fate::Taken;
            if (pressed) {
                const bool report = side == Side::Remote || plainly;
                loop.sides[k] = report ? Side::Remote : Side::Local;
                if (report) {
                    out.push_back({w, true, k});
                } else {
                    fate = Fate::Marked;
                }
            } else {
                loop.sides[k] = Side::Up;
                if (side == Side::Remote) {
                    out.push_back({w, false, k});
                } else if (side == Side::Local || side == Side::Up) {
                    fate = unseen(w, k); // nowhere if a loop that ended published it
                }
            }
            noModifierFlags(w);
            return fate;
        });
    }

    void caps() {
        kb.capsLock = !kb.capsLock;
        throughTheTaps(false, true, false, {kMac, true, kCapsLock}, [&](int w) {
            out.push_back({w, true, kCapsLock});
            out.push_back({w, false, kCapsLock});
            noModifierFlags(w);
            return Fate::Taken;
        });
    }

    // Flags exactly 0x100: no modifier is down; the remote is told of those it holds.
    void noModifierFlags(int w) {
        if (kb.flags() != kNonCoalesced) {
            return;
        }
        for (int k = 54; k <= 62; ++k) {
            if (isModifier(k)) {
                if (loops[w].sides[k] == Side::Remote) {
                    out.push_back({w, false, k});
                }
                loops[w].sides[k] = Side::Up;
            }
        }
    }
};

// ---- Reading operations from an input's bytes ----

// The bytes an operation is read from, one at a time: any callable that returns the next.
class Bytes {
public:
    template <typename Next> explicit Bytes(Next &next) : m_next(&next), m_call(&call<Next>) {}
    int operator()() { return m_call(m_next); }

private:
    template <typename Next> static int call(void *next) { return (*static_cast<Next *>(next))(); }

    void *m_next;
    int (*m_call)(void *);
};

// `moves`: up to `most` keys moved while something else happens.
inline void readMoves(Op &op, Bytes &next, int most) {
    const int n = next() % (most + 1);
    for (int m = 0; m < n; ++m) {
        op.moves.push_back(kKeySet[next() % kKeySetSize]);
    }
}

// Each reader gets the operation as a key move of `key` (with `window` and `on` read too) and makes
// it the operation it reads, reading more bytes if it needs them; one that cannot happen in `world`
// leaves the key move.

inline void readKey(Op &, Bytes &, const Model &) {}

// An autorepeat of a plain key that is down, if any.
inline void readRepeat(Op &op, Bytes &, const Model &world) {
    for (int i = 0; i < kKeySetSize; ++i) {
        const int k = kKeySet[(op.key + i) % kKeySetSize];
        if (world.kb.down[k] && !isModifier(k)) {
            op.kind = Op::Repeat;
            op.key = k;
            return;
        }
    }
}

inline void readCaps(Op &op, Bytes &, const Model &) {
    op.kind = Op::Caps;
}

inline void readFocus(Op &op, Bytes &, const Model &) {
    op.kind = Op::Focus;
}

inline void readFocusOff(Op &op, Bytes &, const Model &) {
    op.kind = Op::FocusOff;
}

inline void readPass(Op &op, Bytes &, const Model &) {
    op.kind = Op::Pass;
}

// A key whose report would stall the judging tap, if any.
inline void readTimeOut(Op &op, Bytes &next, const Model &world) {
    for (int i = 0; i < kKeySetSize; ++i) {
        const int k = kKeySet[(op.key + i) % kKeySetSize];
        if (world.canTrip(k)) {
            op.kind = Op::TimeOut;
            op.key = k;
            op.slot = world.judging(true);
            readMoves(op, next, 3);
            return;
        }
    }
}

// The acting loop's tap, found through its listed processor.
inline void readUserDisable(Op &op, Bytes &, const Model &world) {
    const int a = world.judging(false);
    if (a != kNobody && a == world.actingLoop() &&
        world.loops[a].proc == world.listedProc(world.windowOf(a))) {
        op.kind = Op::UserDisable;
        op.slot = a;
    }
}

// Secure input switches.
inline void readSecure(Op &op, Bytes &, const Model &world) {
    op.kind = Op::Secure;
    op.on = !world.secure;
}

inline void readUnregister(Op &op, Bytes &, const Model &) {
    op.kind = Op::Unregister;
}

// In a free slot, if any.
inline void readRegister(Op &op, Bytes &, const Model &world) {
    op.slot = world.freeSlot();
    if (op.slot != kNobody) {
        op.kind = Op::Register;
    }
}

// With `on`, the acting loop's end: an older loop of its window may take over. Else the first running
// loop from a slot read.
inline void readEndReg(Op &op, Bytes &next, const Model &world) {
    if (op.on && world.actingLoop() != kNobody) {
        op.kind = Op::EndReg;
        op.slot = world.actingLoop();
        return;
    }
    const int from = next() % kSlots;
    for (int i = 0; i < kSlots; ++i) {
        if (world.loops[(from + i) % kSlots].running) {
            op.kind = Op::EndReg;
            op.slot = (from + i) % kSlots;
            return;
        }
    }
}

inline void readEndLoop(Op &op, Bytes &, const Model &) {
    op.kind = Op::EndLoop;
}

inline void readFocusRace(Op &op, Bytes &next, const Model &) {
    op.kind = Op::FocusRace;
    readMoves(op, next, 4);
    // A racing focus gain is judged by what the receivers got, in any order; the right Option and
    // Control keys report the scan codes of the left ones, so among the race's moves they would be
    // told apart by nothing. They race as the left keys; every other operation moves them.
    for (int &k : op.moves) {
        k = k == 61 ? 58 : k == 62 ? 59 : k;
    }
    op.split = next() % (static_cast<int>(op.moves.size()) + 1);
}

// A race with the acting loop of the focused window, its tap on: the race's moves then have a
// registration of the window to go to. The moves as a focus race's, one key of each scan code.
inline bool readRegistrationRace(Op &op, Bytes &next, const Model &world, Op::Kind kind) {
    const int a = world.actingLoop();
    if (a == kNobody || world.judging(false) != a) {
        return false;
    }
    op.kind = kind;
    op.window = world.windowOf(a);
    readFocusRace(op, next, world);
    op.kind = kind;
    // The two keys without a row report the same scan code too: the race moves one of them.
    for (int &k : op.moves) {
        k = k == 160 ? 130 : k;
    }
    return true;
}

// In a free slot, if any.
inline void readRegisterRace(Op &op, Bytes &next, const Model &world) {
    const int slot = world.freeSlot();
    if (slot != kNobody && readRegistrationRace(op, next, world, Op::RegisterRace)) {
        op.slot = slot;
    }
}

inline void readEndRace(Op &op, Bytes &next, const Model &world) {
    if (readRegistrationRace(op, next, world, Op::EndRace)) {
        op.slot = world.actingLoop();
    }
}

// The operations an input's first byte picks: its value modulo the sum of the counts falls in a
// row's range, the rows taken in this order. A new operation is a row (at the end, so that the other
// rows keep their values) and its reader; the inputs kept then read as other operations.
struct OpReader {
    int values; // how many of the first byte's values pick it
    void (*read)(Op &, Bytes &, const Model &);
};
inline constexpr OpReader kOpReaders[] = {
    {16, readKey},         // 0 to 15: key moves are most of a user's day
    {2, readRepeat},       // 16, 17
    {1, readCaps},         // 18
    {2, readFocus},        // 19, 20
    {1, readFocusOff},     // 21
    {1, readPass},         // 22
    {1, readTimeOut},      // 23
    {1, readUserDisable},  // 24
    {1, readSecure},       // 25
    {1, readUnregister},   // 26
    {1, readRegister},     // 27
    {1, readEndReg},       // 28
    {1, readEndLoop},      // 29
    {2, readFocusRace},    // 30, 31
    {2, readRegisterRace}, // 32, 33
    {2, readEndRace},      // 34, 35
};
constexpr int opValues() {
    int n = 0;
    for (const OpReader &r : kOpReaders) {
        n += r.values;
    }
    return n;
}

inline Op decodeFrom(Bytes &next, const Model &world) {
    int what = next() % opValues();
    Op op{Op::Key};
    op.key = kKeySet[next() % kKeySetSize];
    op.window = next() % kWindows;
    op.on = (next() & 1) != 0;
    for (const OpReader &r : kOpReaders) {
        if (what < r.values) {
            r.read(op, next, world);
            break;
        }
        what -= r.values;
    }
    return op;
}

template <typename Next> Op decode(Next next, const Model &world) {
    Bytes bytes(next);
    return decodeFrom(bytes, world);
}

// The properties, judged from the physical keyboard and what each receiver got; nothing here looks
// at the model's sides. Feed it each operation (before its deliveries), the deliveries, then endOp.
// `violation` names the first property that failed.
class Checker {
public:
    std::string violation;

    Checker() { m_wentTo.fill(kNobody); }

    // `world` is the state just before the operation.
    void beginOp(const Op &op, const Model &world) {
        m_op = op;
        m_deliveries.clear();
        m_plain = kNobody;
        if (op.kind == Op::Key || op.kind == Op::TimeOut) {
            const bool down = op.kind == Op::TimeOut || !m_down[op.key];
            if (down) {
                m_plain = world.plainDestination(op.key);
            }
            m_down[op.key] = down;
        }
        const bool losesSight =
            op.kind != Op::Key && op.kind != Op::Repeat && op.kind != Op::Caps && op.kind != Op::Pass;
        m_moving.fill(false);
        m_downBefore = m_down;
        if (op.kind == Op::FocusRace || Model::racesRegistration(op.kind)) {
            for (int k : op.moves) {
                m_moving[k] = true; // down at some time during the operation
            }
        }
        m_race = Model::racesRegistration(op.kind);
        if (m_race) {
            beginRegistrationRace(op, world);
        }
        for (int k : kTracked) {
            if (losesSight || op.kind == Op::Pass) {
                m_disturbed[k] = true;
            }
            if (losesSight) {
                m_lostSight[k] = true;
            }
        }
    }

    void deliver(const Delivery &d) {
        m_deliveries.push_back(d);
        if (!tracked(d.key)) {
            fail("somebody got a key that no operation moves", d);
            return;
        }
        if (d.key == kCapsLock) {
            return; // a toggle, never held
        }
        if (m_moving[d.key] && d.down) {
            // Judged before or after the focus changed: it went where it went, and the focus moved
            // around it.
            m_wentTo[d.key] = d.to;
            m_lostSight[d.key] = true;
        }
        if (d.to == kMac && m_race) {
            // While a registration of the focused window runs, a typed key reaches the Mac only as
            // the plain rules say (Command, its shortcuts, the local-only keys), and a key-up only of
            // a key whose press no handler got or that the Mac holds.
            if (d.down && --m_macDownsAllowed[d.key] < 0) {
                fail("a registration race let a key-down reach the Mac that the plain rules give the remote",
                     d);
            }
            if (!d.down && !m_macHolds[d.key] && m_handlerPress[d.key]) {
                fail("a registration race let the key-up of a key whose press a handler got reach the Mac",
                     d);
            }
        }
        if (d.to != kMac && d.down && m_race) {
            m_handlerPress[d.key] = m_strictUps;
        }
        if (d.to == kMac) {
            if (!d.down && !m_macHolds[d.key] && !(m_wentTo[d.key] >= 0 && m_lostSight[d.key])) {
                fail("the Mac got an up of a key it does not hold whose down went to no handler that lost "
                     "sight of it",
                     d);
            }
            m_macHolds[d.key] = d.down;
            return;
        }
        if (d.down && !m_down[d.key] && !m_moving[d.key]) {
            fail("a handler got a press of a key that is up", d);
        }
        if (!d.down && !m_holds[d.to][d.key]) {
            fail("a handler got a release of a key it does not hold", d);
        }
        m_holds[d.to][d.key] = d.down;
    }

    void endOp() {
        if (m_op.kind == Op::TimeOut || m_op.kind == Op::FocusRace || m_race) {
            for (int k : m_op.moves) {
                m_down[k] = !m_down[k]; // after the tripping press, which came first
            }
        }
        if (m_op.kind == Op::FocusRace || m_race) {
            // Each key-down among the moves reached exactly one receiver, whichever focus judged it.
            // The two Option keys and the two Control keys report one scan code each, so a handler's
            // report cannot tell them apart: they are counted as one key.
            auto sameReport = [](int k) { return k == 61 ? 58 : k == 62 ? 59 : k; };
            std::array<int, kKeys> downs{};
            std::array<bool, kKeys> down = m_downBefore;
            for (int k : m_op.moves) {
                down[k] = !down[k];
                downs[sameReport(k)] += down[k] ? 1 : 0;
            }
            for (const Delivery &d : m_deliveries) {
                if (d.down && d.key != kCapsLock) {
                    --downs[sameReport(d.key)];
                }
            }
            for (int k : m_op.moves) {
                if (downs[sameReport(k)] != 0) {
                    fail("a key-down reached other than exactly one receiver", {kNobody, true, k});
                }
            }
        }
        for (std::size_t i = 0; i < m_deliveries.size(); ++i) {
            const Delivery &d = m_deliveries[i];
            if (d.key == kCapsLock && d.to != kMac && d.down &&
                !(i + 1 < m_deliveries.size() && m_deliveries[i + 1] == Delivery{d.to, false, kCapsLock})) {
                fail("a Caps Lock press without its release right after", d);
            }
        }
        if (m_op.kind == Op::Key || m_op.kind == Op::Repeat) {
            const int k = m_op.key;
            const bool down = m_op.kind == Op::Repeat || m_down[k];
            int receivers = 0;
            int to = kNobody;
            for (const Delivery &d : m_deliveries) {
                if (d.key == k && d.down == down) {
                    ++receivers;
                    to = d.to;
                }
            }
            if (m_op.kind == Op::Key && down && receivers != 1) {
                fail("a key-down reached other than exactly one receiver", {to, down, k});
            }
            if (m_op.kind == Op::Repeat && receivers > 1) {
                fail("an autorepeat reached more than one receiver", {to, down, k});
            }
            if (m_op.kind == Op::Key && down) {
                if (to != m_plain) {
                    fail("a key-down went elsewhere than the plain rules say", {to, down, k});
                }
                m_wentTo[k] = to;
                m_disturbed[k] = false;
                m_lostSight[k] = false;
            } else if (!m_disturbed[k] && to != m_wentTo[k] && !(m_op.kind == Op::Repeat && to == kNobody)) {
                fail("undisturbed, an autorepeat or key-up went elsewhere than its down", {to, down, k});
            }
        }
        if (m_op.kind == Op::TimeOut) {
            m_wentTo[m_op.key] = m_op.slot;
            for (int k : m_op.moves) {
                m_wentTo[k] = kMac; // the tap is off: a down in the gap reaches the Mac
            }
        }
        // The loops are idle: every key that is up is held by nobody.
        for (int k : kTracked) {
            if (k == kCapsLock || m_down[k]) {
                continue;
            }
            if (m_macHolds[k]) {
                fail("the Mac holds a key that is up", {kMac, true, k});
            }
            for (int w = 0; w < kSlots; ++w) {
                if (m_holds[w][k]) {
                    fail("a handler holds a key that is up", {w, true, k});
                }
            }
        }
    }

    bool anythingHeld() const {
        for (int k : kTracked) {
            if (m_macHolds[k] || m_holds[0][k] || m_holds[1][k]) {
                return true;
            }
        }
        return false;
    }

private:
    // How many key-downs of each key among the race's moves may reach the Mac: those the plain rules
    // give it, judged with the keyboard as the moves leave it, before the start or end (a move posted
    // before it began) or, for a move posted after, before or after it (the loop that takes over may
    // have its tap left off, or there may be none). Which handlers hold a key: the key-up of one whose
    // press a handler got must not reach the Mac while a registration of the window judges it.
    void beginRegistrationRace(const Op &op, const Model &world) {
        Model after = world;
        after.out.clear();
        Op change(op.kind);
        change.window = op.window;
        change.slot = op.slot;
        change.on = op.on;
        after.apply(change); // the start or the end alone
        m_strictUps = after.judging(false) != kNobody;
        m_macDownsAllowed.fill(0);
        m_handlerPress.fill(false);
        Model before = world;
        for (std::size_t m = 0; m < op.moves.size(); ++m) {
            const int k = op.moves[m];
            const bool down = !before.kb.down[k];
            if (down) {
                const bool toTheMac = before.plainDestination(k) == kMac ||
                                      (static_cast<int>(m) >= op.split && after.plainDestination(k) == kMac);
                m_macDownsAllowed[k] += toTheMac ? 1 : 0;
            }
            before.kb.down[k] = down;
            after.kb.down[k] = down;
        }
        for (int k : kTracked) {
            for (int w = 0; w < kSlots; ++w) {
                m_handlerPress[k] = m_handlerPress[k] || (m_holds[w][k] && m_strictUps);
            }
        }
    }

    void fail(const char *what, const Delivery &d) {
        if (violation.empty()) {
            violation = std::string(what) + " (" + describe({d}) + ")";
        }
    }

    Op m_op{Op::Caps};
    int m_plain = kNobody;
    std::vector<Delivery> m_deliveries;
    std::array<bool, kKeys> m_down{};
    std::array<bool, kKeys> m_macHolds{};
    std::array<std::array<bool, kKeys>, kSlots> m_holds{};
    std::array<int, kKeys> m_wentTo{};
    std::array<bool, kKeys> m_disturbed{};
    std::array<bool, kKeys> m_lostSight{};
    std::array<bool, kKeys> m_moving{};
    std::array<bool, kKeys> m_downBefore{};
    bool m_race = false;
    bool m_strictUps = false;
    std::array<int, kKeys> m_macDownsAllowed{};
    std::array<bool, kKeys> m_handlerPress{};
};

} // namespace keymodel
