// The two lifetime mechanisms of keyboard/Lifetimes.h on their own: the keepers' rule of the last one
// out, and hazard readers and retirement for an object of any type, here a plain int.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "keyboard/Lifetimes.h"
#include "keyboard/ProcessorRetirement.h"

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

std::atomic<int> g_disposed{0};
void dispose(int *object) {
    g_disposed.fetch_add(*object);
}

// Waits up to a second for `condition`.
template <typename Condition> bool eventually(Condition condition) {
    for (int i = 0; i < 1000 && !condition(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

TEST(HazardReader, ReadsWhatAnyAtomicPointerNames) {
    int a = 1;
    std::atomic<int *> source{&a};
    {
        retirement::HazardReader<int> reader(source);
        EXPECT_EQ(reader.get(), &a);
        retirement::HazardReader<int> nested(source);
        EXPECT_EQ(nested.get(), &a);
    }
    source.store(nullptr);
    retirement::HazardReader<int> none(source);
    EXPECT_EQ(none.get(), nullptr);
}

// A reader on another thread holds the object: the retiring thread waits for it, without the reader
// ever waiting.
TEST(HazardReader, RetireWaitsForAReaderOnAnotherThread) {
    int object = 5;
    std::atomic<int *> source{&object};
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        retirement::HazardReader<int> held(source);
        ASSERT_EQ(held.get(), &object);
        reading = true;
        while (!done.load()) {
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(eventually([&] { return reading.load(); }));
    source.store(nullptr); // unreachable for new readers
    std::thread retirer([&] { retirement::retire(&object, dispose); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_disposed.load(), 0) << "disposed of under a reader";
    done = true;
    reader.join();
    retirer.join();
    EXPECT_EQ(g_disposed.load(), 5);
}

// The key is what readers hold; the object disposed of can be another one reached through it.
TEST(HazardReader, RetireWaitsOnTheKeyNotTheObject) {
    int key = 0;
    int object = 7;
    std::atomic<int *> source{&key};
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        retirement::HazardReader<int> held(source);
        reading = true;
        while (!done.load()) {
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(eventually([&] { return reading.load(); }));
    std::thread retirer([&] { retirement::retire(&key, &object, dispose); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_disposed.load(), 0);
    done = true;
    reader.join();
    retirer.join();
    EXPECT_EQ(g_disposed.load(), 7);
}

// A thread that retires what it holds itself does not wait: the disposal is deferred until nothing
// holds the object, then done by a later collection.
TEST(HazardReader, RetiringWhatThisThreadHoldsDefers) {
    int object = 3;
    std::atomic<int *> source{&object};
    {
        retirement::HazardReader<int> held(source);
        source.store(nullptr);
        retirement::retire(&object, dispose);
        EXPECT_EQ(g_disposed.load(), 0);
        retirement::collectDeferred();
        EXPECT_EQ(g_disposed.load(), 0) << "still held";
    }
    retirement::collectDeferred();
    EXPECT_EQ(g_disposed.load(), 3);
}

// Holds `depth` nested readers of `outer`, then one of `inner` while `inside` runs.
template <typename Inside>
void nested(const std::atomic<int *> &outer, const std::atomic<int *> &inner, int depth, Inside inside) {
    if (depth == 0) {
        retirement::HazardReader<int> held(inner);
        inside();
        return;
    }
    retirement::HazardReader<int> held(outer);
    nested(outer, inner, depth - 1, inside);
}

// A read nested deeper than the thread's slots has none of its own, and still holds off every
// retirement while it lasts.
TEST(HazardReader, AReadBeyondTheSlotsStillHoldsOff) {
    int filler = 0;
    int object = 11;
    std::atomic<int *> other{&filler};
    std::atomic<int *> source{&object};
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        nested(other, source, 8, [&] { // the slots go to `other`: the read of `source` has none
            reading = true;
            while (!done.load()) {
                std::this_thread::yield();
            }
        });
    });
    ASSERT_TRUE(eventually([&] { return reading.load(); }));
    source.store(nullptr);
    std::thread retirer([&] { retirement::retire(&object, dispose); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_disposed.load(), 0);
    done = true;
    reader.join();
    retirer.join();
    EXPECT_EQ(g_disposed.load(), 11);
}

} // namespace
