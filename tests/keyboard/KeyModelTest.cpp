// The model of who gets each key event, run over many random interleavings of key moves, focus
// (also with keys moving while it arrives), pass-through, time-outs, tap disables, secure input,
// unregistrations, several registrations of a window, loop ends in any order, endEventLoop, and
// registrations of the focused window starting and ending while keys move (in one order here):
// after every step the properties the checker states must hold, and at the end, once every key is
// released, nobody holds anything.
#include <gtest/gtest.h>

#include <random>

#include "tests/support/KeyModel.h"

namespace {

using namespace keymodel;

constexpr int kSeeds = 300;
constexpr int kSteps = 600;

// Runs `op` on the model and hands the checker what it delivered; returns the violation, if any.
std::string step(Model &model, Checker &checker, const Op &op) {
    checker.beginOp(op, model);
    model.out.clear();
    model.apply(op);
    for (const Delivery &d : model.out) {
        checker.deliver(d);
    }
    checker.endOp();
    return checker.violation.empty() ? std::string() : checker.violation + " after " + describe(model.out);
}

TEST(KeyModel, PropertiesHoldOverRandomInterleavings) {
    int timeOuts = 0;
    int heldAcrossDisturbance = 0;
    int startedFocused = 0; // a registration whose window has focus as its loop starts
    int takeOvers = 0;      // the acting loop ends and an older one of its window acts
    int racesWithMoves = 0;
    int registrationRaces = 0; // a registration of the focused window starts or ends as keys move
    for (int seed = 1; seed <= kSeeds; ++seed) {
        std::mt19937 random(static_cast<unsigned>(seed));
        Model model;
        Checker checker;
        for (int n = 0; n < kSteps; ++n) {
            const Op op = decode([&] { return static_cast<int>(random() & 0xFF); }, model);
            timeOuts += op.kind == Op::TimeOut;
            racesWithMoves += op.kind == Op::FocusRace && !op.moves.empty();
            registrationRaces += Model::racesRegistration(op.kind) && !op.moves.empty();
            if (op.kind == Op::Register && model.focusProc != kNobody &&
                model.focusProc == model.listedProc(op.window)) {
                ++startedFocused;
            }
            if (op.kind == Op::EndReg && model.actingLoop() == op.slot) {
                Model after = model;
                after.apply(op);
                takeOvers += after.actingLoop() != kNobody;
            }
            if (op.kind == Op::Focus || op.kind == Op::FocusRace || op.kind == Op::Secure ||
                op.kind == Op::EndReg || op.kind == Op::EndLoop || op.kind == Op::Register) {
                for (int k : kKeySet) {
                    heldAcrossDisturbance += model.kb.down[k];
                }
            }
            const std::string violation = step(model, checker, op);
            ASSERT_EQ(violation, "") << "seed " << seed << ", step " << n;
        }
        for (int k : kKeySet) {
            if (model.kb.down[k]) {
                Op up{Op::Key};
                up.key = k;
                ASSERT_EQ(step(model, checker, up), "") << "seed " << seed << ", final release of " << k;
            }
        }
        EXPECT_FALSE(checker.anythingHeld()) << "seed " << seed;
    }
    // The interleavings reach the cases the properties are about.
    EXPECT_GT(timeOuts, kSeeds / 2);
    EXPECT_GT(heldAcrossDisturbance, kSeeds);
    EXPECT_GT(startedFocused, kSeeds / 2);
    EXPECT_GT(takeOvers, kSeeds / 4);
    EXPECT_GT(racesWithMoves, kSeeds);
    EXPECT_GT(registrationRaces, kSeeds);
}

// The checker is no rubber stamp: a model that forgets a release breaks a property.
TEST(KeyModel, CheckerCatchesAMissingRelease) {
    Model model;
    Checker checker;
    Op focus{Op::Focus};
    focus.window = 0;
    ASSERT_EQ(step(model, checker, focus), "");
    Op down{Op::Key};
    down.key = 0;
    ASSERT_EQ(step(model, checker, down), "");
    Op off{Op::FocusOff};
    checker.beginOp(off, model);
    checker.endOp(); // nothing released
    Op up{Op::Key};
    up.key = 0;
    checker.beginOp(up, model);
    checker.deliver({kMac, false, 0});
    checker.endOp();
    EXPECT_NE(checker.violation, "");
}

} // namespace
