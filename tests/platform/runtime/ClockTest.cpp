/*
 * Checks the MOXI clock calls in simulated and in real time. While a dialup_test::VirtualClock
 * object is in scope, a sleep moves the tick count and the calendar forward instead of waiting,
 * and advancing by hand moves both without leaving a sleep record. Once the object is gone the
 * clock is real again, so its scope decides in which mode a check runs. Sleeps are recorded in
 * both modes, and threads share one clock and one record.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "MoxiRuntime.h"
#include "TestSupport.h"

namespace {

std::vector<uint32_t> RecordedSleeps() {
    // The null call only returns the number of records, which sizes the vector; the second call
    // copies them. The two counts agree only if no other thread sleeps in between.
    std::vector<uint32_t> sleeps(MOXI_SleepRecordGet(nullptr, 0));
    const size_t count = MOXI_SleepRecordGet(sleeps.data(), sleeps.size());
    EXPECT_EQ(count, sleeps.size());
    return sleeps;
}

TEST(VirtualClockTest, SleepAdvancesTickAndCalendarTogether) {
    dialup_test::VirtualClock clock;
    ASSERT_EQ(MOXI_ClockIsVirtual(), 1);
    const uint64_t tick0 = MOXI_TickMs();
    const int64_t time0 = MOXI_Time();
    const uint32_t kSleeps[] = {999, 1, 1500, 0, 3600u * 1000u, 250};
    uint64_t total = 0;
    for (uint32_t ms : kSleeps) {
        SCOPED_TRACE("sleep " + std::to_string(ms));
        MOXI_Sleep(ms);  // an hour among them: it must return at once
        total += ms;
        EXPECT_EQ(MOXI_TickMs(), tick0 + total);
        // The calendar counts whole seconds, so the expected step is the difference of two
        // rounded-down values. From tick 0 the totals 999, 1000 and 2500 give 0, 1 and 2 seconds.
        EXPECT_EQ(MOXI_Time() - time0, static_cast<int64_t>((tick0 + total) / 1000 - tick0 / 1000));
    }
}

TEST(VirtualClockTest, AdvanceMovesBothClocks) {
    dialup_test::VirtualClock clock;
    const uint64_t tick0 = MOXI_TickMs();
    const int64_t time0 = MOXI_Time();
    MOXI_ClockAdvance(10u * 24u * 3600u * 1000u);  // ten days
    EXPECT_EQ(MOXI_TickMs(), tick0 + 10u * 24u * 3600u * 1000u);
    EXPECT_EQ(MOXI_Time(), time0 + 10 * 24 * 3600);
    EXPECT_EQ(MOXI_SleepRecordGet(nullptr, 0), 0u) << "advancing by hand is not a sleep";
}

TEST(VirtualClockTest, SleepsFromSeveralThreadsAllCount) {
    dialup_test::VirtualClock clock;
    constexpr int kThreads = 4;
    constexpr int kSleepsEach = 500;
    const uint64_t tick0 = MOXI_TickMs();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kSleepsEach; ++i) {
                MOXI_Sleep(3);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Four threads with 500 sleeps of 3 ms make 6000 ms and 2000 records. The second check holds
    // only while that number stays within the 4096 records kept.
    EXPECT_EQ(MOXI_TickMs(), tick0 + 3u * kThreads * kSleepsEach);
    EXPECT_EQ(MOXI_SleepRecordGet(nullptr, 0), static_cast<size_t>(kThreads * kSleepsEach));
}

TEST(VirtualClockTest, SleepRecordKeepsRequestsOldestFirst) {
    dialup_test::VirtualClock clock;
    MOXI_Sleep(5);
    MOXI_Sleep(10);
    MOXI_Sleep(0);
    MOXI_Sleep(7);
    EXPECT_EQ(RecordedSleeps(), (std::vector<uint32_t>{5, 10, 0, 7}));

    uint32_t firstTwo[2] = {0, 0};
    EXPECT_EQ(MOXI_SleepRecordGet(firstTwo, 2), 4u) << "reports how many there are";
    EXPECT_EQ(firstTwo[0], 5u);
    EXPECT_EQ(firstTwo[1], 10u);
    EXPECT_EQ(MOXI_SleepRecordGet(nullptr, 10), 4u);

    MOXI_SleepRecordReset();
    EXPECT_TRUE(RecordedSleeps().empty());
    MOXI_Sleep(3);
    EXPECT_EQ(RecordedSleeps(), (std::vector<uint32_t>{3}));
}

TEST(VirtualClockTest, SleepRecordKeepsTheLatest4096) {
    dialup_test::VirtualClock clock;
    constexpr uint32_t kCapacity = 4096;
    constexpr uint32_t kExtra = 10;
    for (uint32_t i = 1; i <= kCapacity + kExtra; ++i) {
        MOXI_Sleep(i);
    }
    const std::vector<uint32_t> sleeps = RecordedSleeps();
    ASSERT_EQ(sleeps.size(), kCapacity);
    // Of 4106 sleeps the ten oldest are pushed out, so the record runs from 11 to 4106.
    EXPECT_EQ(sleeps.front(), kExtra + 1);
    EXPECT_EQ(sleeps.back(), kCapacity + kExtra);
}

TEST(VirtualClockTest, SwitchingOnStartsFromZero) {
    {
        dialup_test::VirtualClock clock;
        MOXI_ClockAdvance(12345);
    }
    dialup_test::VirtualClock clock;
    EXPECT_EQ(MOXI_TickMs(), 0u);
}

TEST(VirtualClockTest, RealTimeIsBackAfterwards) {
    {
        dialup_test::VirtualClock clock;
        MOXI_ClockAdvance(30u * 24u * 3600u * 1000u);
        // One day less than the advance leaves slack for the two clocks being read at different
        // moments.
        EXPECT_GT(MOXI_Time(), static_cast<int64_t>(std::time(nullptr)) + 29 * 24 * 3600);
    }
    EXPECT_EQ(MOXI_ClockIsVirtual(), 0);
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const int64_t now = MOXI_Time();
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    const uint64_t tick1 = MOXI_TickMs();
    const uint64_t tick2 = MOXI_TickMs();
    EXPECT_LE(tick1, tick2);
}

TEST(VirtualClockTest, RealModeRecordsSleepsToo) {
    ASSERT_EQ(MOXI_ClockIsVirtual(), 0);
    // Drops sleeps left by earlier code in this process, which would otherwise precede the one
    // checked below.
    MOXI_SleepRecordReset();
    MOXI_Sleep(0);  // a zero sleep: recorded, and no real waiting
    EXPECT_EQ(RecordedSleeps(), (std::vector<uint32_t>{0}));
    MOXI_SleepRecordReset();
}

}  // namespace
