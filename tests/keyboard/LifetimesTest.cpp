// The keepers of keyboard/Lifetimes.h on their own: the rule of the last one out.
#include <gtest/gtest.h>

#include "keyboard/Lifetimes.h"

namespace {

using AfterLoop = Keepers::AfterLoop;

TEST(Keepers, ThePinThatLeavesNoKeeperIsTheLastOneOut) {
    Keepers k;
    k.list();
    k.addPin();
    k.addPin();
    EXPECT_FALSE(k.dropPin());
    k.unlist(); // leaving the registry is never the last one out
    EXPECT_TRUE(k.dropPin());
}

TEST(Keepers, APinIsNotLastWhileTheProcessorIsListedOrALoopRuns) {
    Keepers listed;
    listed.list();
    listed.addPin();
    EXPECT_FALSE(listed.dropPin());

    Keepers looping;
    looping.addLoop();
    looping.addPin();
    EXPECT_FALSE(looping.dropPin());
    EXPECT_EQ(looping.dropLoop(), AfterLoop::LastOut);
}

TEST(Keepers, TheLastLoopOfAListedProcessorUnlistsIt) {
    Keepers k;
    k.list();
    k.addPin(); // a registration's pin
    k.addLoop();
    k.addLoop();
    EXPECT_EQ(k.dropLoop(), AfterLoop::Kept);
    EXPECT_EQ(k.dropLoop(), AfterLoop::Unlist);
    k.unlist();
    EXPECT_TRUE(k.dropPin()) << "the registration's pin is the last one out";
}

TEST(Keepers, TheLastLoopOfAnUnlistedProcessorIsLastOnlyWithoutPins) {
    Keepers pinned;
    pinned.addPin();
    pinned.addLoop();
    EXPECT_EQ(pinned.dropLoop(), AfterLoop::Kept);
    EXPECT_TRUE(pinned.dropPin());

    Keepers unpinned;
    unpinned.addLoop();
    unpinned.addLoop();
    EXPECT_EQ(unpinned.dropLoop(), AfterLoop::Kept);
    EXPECT_EQ(unpinned.dropLoop(), AfterLoop::LastOut);
}

} // namespace
