// The key rules on their own, without a JVM or an event: tables of facts in, verdicts and sides out,
// and the batches over a key table with a recording reporter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyboard/KeyPolicy.h"

namespace {

using keypolicy::Verdict;

const char *name(Verdict v) {
    switch (v) {
    case Verdict::Report:
        return "Report";
    case Verdict::Pass:
        return "Pass";
    case Verdict::Unseen:
        return "Unseen";
    case Verdict::Delete:
        return "Delete";
    case Verdict::Shortcut:
        return "Shortcut";
    case Verdict::LocalKey:
        return "LocalKey";
    }
    return "?";
}

// The overload for sides, chosen by the argument's type, so the same call style serves both halves
// of a ruling.
const char *name(KeySide s) {
    switch (s) {
    case KeySide::Up:
        return "Up";
    case KeySide::Remote:
        return "Remote";
    case KeySide::Local:
        return "Local";
    case KeySide::Released:
        return "Released";
    }
    return "?";
}

// An ordinary key for the tables: neither a modifier nor local-only, so its verdict depends on the
// other facts alone.
constexpr unsigned kA = 0;
// A key that stays with the Mac unless pass-through is on.
constexpr unsigned kLocalOnly = keycode::kMissionControl;

// One row holds the facts of an event and then the ruling expected for it. The rows are filled by
// position and three bools stand side by side, so swapping two of them still compiles and quietly
// tests another case.
struct KeyCase {
    const char *what;
    KeySide side;
    bool down;
    unsigned keyCode;
    // Handed to the policy through a callback, so on a release, or for a key the remote holds, the
    // value is never looked at.
    bool autorepeat;
    bool passThru;
    bool commandHeld;
    Verdict verdict;
    // What the key table should hold once the event is handled; the next event of the same key is
    // judged from it.
    KeySide after;
};

const KeyCase kKeyCases[] = {
    // A release goes where its press went.
    {"up of a key the remote holds", KeySide::Remote, false, kA, false, false, true, Verdict::Report,
     KeySide::Up},
    {"up of a key released already", KeySide::Released, false, kA, false, false, false, Verdict::Delete,
     KeySide::Up},
    {"up of a key the Mac got", KeySide::Local, false, kA, false, true, false, Verdict::Pass, KeySide::Up},
    {"up of a key never seen down", KeySide::Up, false, kA, false, true, false, Verdict::Unseen, KeySide::Up},
    {"up of a local-only key the Mac got", KeySide::Local, false, kLocalOnly, false, false, false,
     Verdict::LocalKey, KeySide::Up},
    // An autorepeat follows its press.
    {"down of a key the remote holds", KeySide::Remote, true, kA, true, false, true, Verdict::Report,
     KeySide::Remote},
    {"autorepeat of a key the Mac got", KeySide::Local, true, kA, true, true, false, Verdict::Pass,
     KeySide::Local},
    {"autorepeat of a key released already", KeySide::Released, true, kA, true, true, false, Verdict::Delete,
     KeySide::Released},
    {"autorepeat of a key whose down went by unseen", KeySide::Up, true, kA, true, false, false,
     Verdict::Unseen, KeySide::Up},
    {"autorepeat of a local-only key", KeySide::Up, true, kLocalOnly, true, false, false, Verdict::LocalKey,
     KeySide::Local},
    // A fresh press by the plain rules.
    {"a fresh press", KeySide::Up, true, kA, false, false, false, Verdict::Report, KeySide::Remote},
    {"a fresh press of a key released already", KeySide::Released, true, kA, false, false, false,
     Verdict::Report, KeySide::Remote},
    {"a fresh press of a key read as held", KeySide::Local, true, kA, false, false, false, Verdict::Report,
     KeySide::Remote},
    {"a Command shortcut", KeySide::Up, true, kA, false, false, true, Verdict::Shortcut, KeySide::Local},
    {"a Command shortcut with pass-through", KeySide::Up, true, kA, false, true, true, Verdict::Report,
     KeySide::Remote},
    {"a local-only key", KeySide::Up, true, kLocalOnly, false, false, false, Verdict::LocalKey,
     KeySide::Local},
    {"a local-only key with pass-through", KeySide::Up, true, kLocalOnly, false, true, false, Verdict::Report,
     KeySide::Remote},
};

// A row fails on its own: the checks are EXPECT, so the loop goes on, and the row's text tells
// which one broke.
TEST(KeyPolicy, EachKeyEventGoesWhereTheRulesSay) {
    for (const KeyCase &c : kKeyCases) {
        // Autorepeat and Command go in as callables, not values, which lets the policy skip asking
        // for them.
        const keypolicy::Ruling r = keypolicy::keyEvent(
            c.side, c.down, c.keyCode, c.passThru, [&] { return c.autorepeat; },
            [&] { return c.commandHeld; });
        EXPECT_STREQ(name(r.verdict), name(c.verdict)) << c.what;
        EXPECT_STREQ(name(r.after), name(c.after)) << c.what;
    }
}

// Runs the same table again but counts the questions instead of checking the verdicts, so a new
// row in the table must fit both tests.
TEST(KeyPolicy, AsksForTheCostlyFactsOnlyWhenARuleNeedsThem) {
    for (const KeyCase &c : kKeyCases) {
        int autorepeatAsked = 0;
        int commandAsked = 0;
        const keypolicy::Ruling r = keypolicy::keyEvent(
            c.side, c.down, c.keyCode, c.passThru,
            [&] {
                ++autorepeatAsked;
                return c.autorepeat;
            },
            [&] {
                ++commandAsked;
                return c.commandHeld;
            });
        // The condition groups as (down and not Remote) ? 1 : 0. Releases and keys the remote
        // holds are settled by the side alone, so they must not ask at all; any other press asks
        // exactly once.
        EXPECT_EQ(autorepeatAsked, c.down && c.side != KeySide::Remote ? 1 : 0) << c.what;
        // A press is fresh when the remote does not hold the key and the event is no autorepeat,
        // even if the table says Local or Released.
        const bool fresh = c.down && c.side != KeySide::Remote && !c.autorepeat;
        // Each fresh press asks once, including those whose verdict does not depend on the answer:
        // a local-only key with pass-through still expects 1.
        EXPECT_EQ(commandAsked, fresh ? 1 : 0) << c.what;
        (void)r;
    }
}

// Here no side is passed in, so the order of the rules shows: pass-through wins over everything,
// then local-only, then Command. A local-only key with Command held is therefore LocalKey and not
// Shortcut.
TEST(KeyPolicy, OffALoopEveryKeyEventFollowsThePlainRules) {
    struct Case {
        unsigned keyCode;
        bool passThru;
        bool commandHeld;
        Verdict verdict;
    };
    const Case cases[] = {
        {kA, false, false, Verdict::Report},
        {kA, false, true, Verdict::Shortcut},
        {kA, true, true, Verdict::Report},
        {kLocalOnly, false, false, Verdict::LocalKey},
        {kLocalOnly, false, true, Verdict::LocalKey},
        {kLocalOnly, true, false, Verdict::Report},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(name(keypolicy::plainVerdict(c.keyCode, c.passThru, c.commandHeld)), name(c.verdict))
            << "key " << c.keyCode << " pass-through " << c.passThru << " Command " << c.commandHeld;
    }
}

// The key's own device bit decides when it is there. With the class bit alone, 0x20000, the event
// does not tell which key moved, so the earlier state is flipped: a key that was up is now
// pressed, one that was not up is now released.
TEST(KeyPolicy, AModifierMovesAsItsFlagsSay) {
    // Left Shift: its own device bit 0x2, the right one's 0x4, the class bit 0x20000.
    constexpr CGEventFlags own = 0x2, other = 0x4, cls = kCGEventFlagMaskShift;
    struct Case {
        const char *what;
        CGEventFlags flags;
        bool notUp;
        bool pressed;
    };
    // The first row has notUp true and still expects pressed, so the own bit, 0x20002 in all, is
    // not treated as a flip. The third, 0x20004, names the other key, and this one counts as
    // released.
    const Case cases[] = {
        {"its own bit", cls | own, true, true},
        {"no class bit", kCGEventFlagMaskNonCoalesced, false, false},
        {"the other key's bit and not its own", cls | other, false, false},
        {"the class bit alone, the key up", cls, false, true},
        {"the class bit alone, the key not up", cls, true, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(keypolicy::modifierPressed(c.flags, own, other, cls, c.notUp), c.pressed) << c.what;
    }
    // Both Command keys are reported plainly only when the second argument is true, while Shift is
    // reported plainly even when it is false.
    EXPECT_FALSE(keypolicy::reportedPlainly(keycode::kCommand, false));
    EXPECT_FALSE(keypolicy::reportedPlainly(keycode::kRightCommand, false));
    EXPECT_TRUE(keypolicy::reportedPlainly(keycode::kCommand, true));
    EXPECT_TRUE(keypolicy::reportedPlainly(keycode::kShift, false));
}

// The plainly flag matters only for a press that starts from Up. Once the remote has the modifier,
// its events are reported even with plainly false; otherwise the remote would never see it come
// up.
TEST(KeyPolicy, AModifierGoesWhereItsPressWent) {
    struct Case {
        KeySide side;
        bool pressed;
        bool plainly;
        Verdict verdict;
        KeySide after;
    };
    const Case cases[] = {
        {KeySide::Up, true, true, Verdict::Report, KeySide::Remote},
        {KeySide::Up, true, false, Verdict::Pass, KeySide::Local},
        {KeySide::Remote, true, false, Verdict::Report, KeySide::Remote},
        {KeySide::Remote, false, false, Verdict::Report, KeySide::Up},
        {KeySide::Released, false, true, Verdict::Delete, KeySide::Up},
        {KeySide::Local, false, true, Verdict::Pass, KeySide::Up},
    };
    for (const Case &c : cases) {
        const keypolicy::Ruling r = keypolicy::modifierEvent(c.side, c.pressed, c.plainly);
        EXPECT_STREQ(name(r.verdict), name(c.verdict)) << name(c.side) << " pressed " << c.pressed;
        EXPECT_STREQ(name(r.after), name(c.after)) << name(c.side) << " pressed " << c.pressed;
    }
}

// ---- Batches ----

std::string released(const std::vector<unsigned> &keys) {
    std::string text;
    for (unsigned k : keys) {
        // The separator goes in before every key but the first, so {3, 200} gives "3 200" and an
        // empty list gives an empty string.
        text += (text.empty() ? "" : " ") + std::to_string(k);
    }
    return text;
}

KeyboardSnapshot keyboardWith(std::initializer_list<unsigned> down) {
    // The braces zero the words, so a key that is not listed reads as up.
    KeyboardSnapshot keys{};
    for (unsigned k : down) {
        // One bit per key in 64-bit words: key 200 is bit 8 of word 3. The 1 must be 64 bits wide,
        // since shifting a plain int that far is undefined. Nothing checks the key against the
        // array's size.
        keys.down[k / 64] |= std::uint64_t{1} << (k % 64);
    }
    return keys;
}

TEST(KeyPolicyBatches, HeldKeysAreReleasedModifiersLastAndMarkedFirst) {
    KeySides sides;
    // Set in mixed order on purpose: the expected order below must come from releaseHeld and not
    // from the order of these calls.
    for (unsigned k : {keycode::kShift, 200u, 3u, keycode::kCommand}) {
        sides.set(k, KeySide::Remote);
    }
    sides.set(4, KeySide::Local);
    std::vector<unsigned> order;
    keypolicy::releaseHeld(sides, [&](unsigned k) {
        // A reporter that looks at the table must not find the key still Remote.
        EXPECT_EQ(sides.get(k), KeySide::Released) << "marked before it is reported";
        order.push_back(k);
    });
    // Ordinary keys come in ascending order, then Command (55) and Shift (56), although 200 is the
    // higher number. Key 4 is missing because the Mac has it.
    EXPECT_EQ(released(order), "3 200 55 56");
    EXPECT_EQ(sides.get(4), KeySide::Local);
    EXPECT_FALSE(sides.anyRemote());
}

TEST(KeyPolicyBatches, FocusGainReconcilesTheTableWithTheKeyboard) {
    KeySides sides;
    sides.set(1, KeySide::Remote);   // still down: stays the remote's
    sides.set(2, KeySide::Remote);   // came up unseen: released
    sides.set(3, KeySide::Released); // down now: the Mac's
    sides.set(5, KeySide::Local);    // up now
    std::vector<unsigned> order;
    keypolicy::reconcile(sides, keyboardWith({1, 3, 9}), KeyboardSnapshot{},
                         [&](unsigned k) { order.push_back(k); });
    EXPECT_EQ(released(order), "2");
    EXPECT_EQ(sides.get(1), KeySide::Remote);
    EXPECT_EQ(sides.get(2), KeySide::Released);
    EXPECT_EQ(sides.get(3), KeySide::Local);
    EXPECT_EQ(sides.get(5), KeySide::Up);
    EXPECT_EQ(sides.get(9), KeySide::Local);
}

TEST(KeyPolicyBatches, AfterAGapWhateverIsDownIsTheMacs) {
    KeySides sides;
    sides.set(1, KeySide::Remote);
    sides.set(2, KeySide::Released);
    // Takes no reporter: key 1 goes from Remote to Up without a release being reported, unlike in
    // reconcile.
    keypolicy::takeFromKeyboard(sides, keyboardWith({2, 7}));
    EXPECT_EQ(sides.get(1), KeySide::Up);
    EXPECT_EQ(sides.get(2), KeySide::Local);
    EXPECT_EQ(sides.get(7), KeySide::Local);
}

TEST(KeyPolicyBatches, WithNoModifierHeldEveryModifierComesUp) {
    KeySides sides;
    sides.set(keycode::kShift, KeySide::Remote);
    sides.set(keycode::kOption, KeySide::Local);
    sides.set(keycode::kControl, KeySide::Released);
    sides.set(1, KeySide::Remote);
    std::vector<unsigned> order;
    keypolicy::releaseModifiers(sides, [&](unsigned k) { order.push_back(k); });
    // Only Shift (56) was the remote's, so only it is reported; Option and Control come up
    // silently.
    EXPECT_EQ(released(order), "56");
    // Even the reported Shift ends as Up, where releaseHeld would leave it Released.
    EXPECT_EQ(sides.modifiersNotUp(), 0u);
    EXPECT_EQ(sides.get(1), KeySide::Remote) << "only modifiers";
}

} // namespace
