/*
 * Checks a signal that remembers one Set until a Wait consumes it. Single-threaded tests cover the
 * kept, merged and timed-out cases, with a virtual clock where a timeout would otherwise cost real
 * time. The threaded tests then check that a Set wakes one waiter and that no wake-up is lost.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "JSignal.h"
#include "MoxiRuntime.h"
#include "TestSupport.h"

namespace {

TEST(JSignalTest, SetBeforeWaitIsKept) {
    JSignal signal;
    signal.Set();
    EXPECT_TRUE(signal.Wait(0));
}

TEST(JSignalTest, WaitResetsTheSignal) {
    dialup_test::VirtualClock clock;
    JSignal signal;
    signal.Set();
    ASSERT_TRUE(signal.Wait(JSignal::kInfinite));
    EXPECT_FALSE(signal.Wait(100));
}

TEST(JSignalTest, RepeatedSetsBeforeAWaitCountOnce) {
    dialup_test::VirtualClock clock;
    JSignal signal;
    signal.Set();
    signal.Set();
    EXPECT_TRUE(signal.Wait(100));
    // The first wait consumed both sets, so this one has to time out.
    EXPECT_FALSE(signal.Wait(100));
}

TEST(JSignalTest, ZeroTimeoutWithoutSetReturnsFalse) {
    JSignal signal;
    EXPECT_FALSE(signal.Wait(0));
}

TEST(JSignalTest, TimedWaitUnderVirtualTimeTimesOutAndAdvancesTheClock) {
    dialup_test::VirtualClock clock;
    JSignal signal;
    const uint64_t before = clock.NowMs();
    EXPECT_FALSE(signal.Wait(5000));
    EXPECT_EQ(clock.NowMs(), before + 5000);
    EXPECT_FALSE(signal.Wait(250));
    // The timeouts add up exactly: 5000 and then 250 more make 5250.
    EXPECT_EQ(clock.NowMs(), before + 5250);
}

TEST(JSignalTest, SignalledWaitDoesNotAdvanceVirtualTime) {
    dialup_test::VirtualClock clock;
    JSignal signal;
    const uint64_t before = clock.NowMs();
    signal.Set();
    EXPECT_TRUE(signal.Wait(5000));
    EXPECT_EQ(clock.NowMs(), before);
}

TEST(JSignalTest, SetWakesAWaiterOnAnotherThread) {
    JSignal signal;
    std::atomic<bool> bWaiting{false};
    std::atomic<bool> bWoken{false};
    std::thread waiter([&] {
        bWaiting = true;
        if (signal.Wait(JSignal::kInfinite)) {
            bWoken = true;
        }
    });
    // The flag is raised just before the wait, so Set may still come first; that is fine because
    // an early Set is kept.
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return bWaiting.load(); }));
    signal.Set();
    EXPECT_TRUE(dialup_test::WaitUntil([&] { return bWoken.load(); }));
    waiter.join();
}

TEST(JSignalTest, EachSetWakesOneWaiter) {
    JSignal signal;
    std::atomic<int> woken{0};
    auto wait = [&] {
        if (signal.Wait(JSignal::kInfinite)) {
            ++woken;
        }
    };
    std::thread first(wait);
    std::thread second(wait);
    signal.Set();
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return woken.load() >= 1; }));
    // The second waiter must stay blocked until the next Set, since one Set lets only one of them
    // through.
    EXPECT_EQ(woken.load(), 1);
    signal.Set();
    EXPECT_TRUE(dialup_test::WaitUntil([&] { return woken.load() == 2; }));
    first.join();
    second.join();
}

// A producer and a consumer handing a token back and forth: a lost wake-up would hang here
// (bounded by the test timeout), a spurious one would break the strict alternation.
TEST(JSignalTest, PingPongLosesNoWakeUp) {
    JSignal ping;
    JSignal pong;
    constexpr int kRounds = 2000;
    int turn = 0;  // handed over by the signals alone
    std::thread partner([&] {
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_TRUE(ping.Wait(JSignal::kInfinite));
            // In round i the main thread raises turn from 2i to 2i+1 and the partner to 2i+2; for
            // i = 3 that is 6, 7, 8.
            EXPECT_EQ(turn, 2 * i + 1);
            ++turn;
            pong.Set();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(turn, 2 * i);
        ++turn;
        ping.Set();
        EXPECT_TRUE(pong.Wait(JSignal::kInfinite));
    }
    partner.join();
    EXPECT_EQ(turn, 2 * kRounds);
}

}  // namespace
