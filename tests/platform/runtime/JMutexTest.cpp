/*
 * Exercises a mutex that its holder may take again, and the rank order checked between several
 * mutexes. The first tests work on a single mutex, using atomics and helper threads to see who is
 * inside. The order tests give mutexes ranks through SetOrder and then take them. A forbidden
 * order aborts the process, so in the allowed cases reaching SUCCEED is the whole check. The
 * forbidden orders are built only without NDEBUG and run as death tests that match the printed
 * message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "JMutex.h"
#include "TestSupport.h"

namespace {

// Recursive takes and partial releases are what these tests are about; the static analysis
// cannot follow them, so they happen in these helpers.
void LockTimes(JMutex& mutex, int times) NO_THREAD_SAFETY_ANALYSIS {
    for (int i = 0; i < times; ++i) {
        mutex.Lock();
    }
}

void UnlockTimes(JMutex& mutex, int times) NO_THREAD_SAFETY_ANALYSIS {
    for (int i = 0; i < times; ++i) {
        mutex.Unlock();
    }
}

TEST(JMutexTest, InitReportsReady) {
    JMutex mutex;
    EXPECT_EQ(mutex.Init(), 0);
}

TEST(JMutexTest, SameThreadMayTakeItAgainAndMustReleaseEveryTake) {
    JMutex mutex;
    constexpr int kDepth = 3;
    // Three takes are answered by releases of 2 and then 1, and the other thread may get in only
    // after the last one.
    LockTimes(mutex, kDepth);
    std::atomic<bool> bOtherHolds{false};
    std::atomic<bool> bRelease{false};
    std::thread other([&] {
        JMutexLock lock(mutex);
        bOtherHolds = true;
        while (!bRelease) {
            std::this_thread::yield();
        }
    });
    // One release short of the depth the lock is still ours.
    UnlockTimes(mutex, kDepth - 1);
    EXPECT_FALSE(bOtherHolds.load());
    UnlockTimes(mutex, 1);
    EXPECT_TRUE(dialup_test::WaitUntil([&] { return bOtherHolds.load(); }));
    // The other thread spins with the mutex held until this flag is set, so join would never
    // return without it.
    bRelease = true;
    other.join();
}

TEST(JMutexTest, OnlyOneThreadAtATimeInside) {
    JMutex mutex;
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    long counter = 0;  // deliberately plain: only the mutex protects it
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                JMutexLock lock(mutex);
                const int now = ++inside;
                int seen = maxInside.load();
                // A failed exchange reloads seen with the current maximum, so the loop ends once
                // that maximum has reached now.
                while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
                }
                ++counter;
                // This must happen before lock goes out of scope, or the next thread could enter
                // first and count 2 inside.
                --inside;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // 8 threads of 2000 rounds give 16000; an increment lost to a race would leave less.
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(maxInside.load(), 1);
}

TEST(JMutexLockOrderTest, IncreasingRanksAreAllowed) {
    JMutex low;
    JMutex middle;
    JMutex high;
    low.SetOrder(10, "low");
    middle.SetOrder(20, "middle");
    high.SetOrder(30, "high");
    JMutexLock a(low);
    JMutexLock b(middle);
    JMutexLock c(high);
    SUCCEED();
}

TEST(JMutexLockOrderTest, ReentryOfAHeldLowerRankIsAllowed) {
    JMutex low;
    JMutex high;
    low.SetOrder(10, "low");
    high.SetOrder(20, "high");
    JMutexLock a(low);
    JMutexLock b(high);
    LockTimes(low, 1);  // already held: taking it again cannot deadlock
    LockTimes(high, 1);
    UnlockTimes(high, 1);
    UnlockTimes(low, 1);
    SUCCEED();
}

TEST(JMutexLockOrderTest, RankZeroTakesNoPart) {
    // The two unranked mutexes never get a SetOrder call, so they may be taken before or after a
    // ranked one.
    JMutex unrankedInner;
    JMutex unrankedOuter;
    JMutex low;
    JMutex high;
    low.SetOrder(10, "low");
    high.SetOrder(20, "high");
    {
        JMutexLock a(high);
        JMutexLock b(unrankedInner);
    }
    {
        JMutexLock a(unrankedOuter);
        JMutexLock b(high);
        JMutexLock c(unrankedInner);
    }
    {
        JMutexLock a(unrankedOuter);
        JMutexLock b(low);
    }
    SUCCEED();
}

TEST(JMutexLockOrderTest, ReleasedHigherRankNoLongerCounts) {
    JMutex low;
    JMutex high;
    low.SetOrder(10, "low");
    high.SetOrder(20, "high");
    // Both takes must be given back before rank 10 may follow rank 20.
    LockTimes(high, 2);
    UnlockTimes(high, 2);
    JMutexLock a(low);
    SUCCEED();
}

TEST(JMutexLockOrderTest, HoldsOfOtherThreadsDoNotCount) {
    JMutex low;
    JMutex high;
    low.SetOrder(10, "low");
    high.SetOrder(20, "high");
    JMutexLock holdHigh(high);
    // This thread holds nothing itself, so it may take rank 10 although the main thread keeps rank
    // 20 until after the join.
    std::thread other([&] { JMutexLock a(low); });
    other.join();
    SUCCEED();
}

#ifndef NDEBUG
class JMutexLockOrderDeathTest : public ::testing::Test {
protected:
    // The threadsafe style runs the death statement in a freshly started test process instead of
    // continuing straight from a fork.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(JMutexLockOrderDeathTest, LowerRankWhileHoldingHigherAborts) {
    EXPECT_DEATH(
        {
            JMutex low;
            JMutex high;
            low.SetOrder(10, "low");
            high.SetOrder(20, "high");
            JMutexLock a(high);
            JMutexLock b(low);
        },
        "taking low \\(rank 10\\) while holding high \\(rank 20\\)");
}

TEST_F(JMutexLockOrderDeathTest, HigherRankStillHeldAfterPartialReleaseAborts) {
    EXPECT_DEATH(
        {
            JMutex low;
            JMutex high;
            low.SetOrder(10, "low");
            high.SetOrder(20, "high");
            LockTimes(high, 2);
            UnlockTimes(high, 1);  // one take remains
            LockTimes(low, 1);
        },
        "lock order violated");
}

// Rank 15 is above a's 10 but below b's 20, so the check has to look beyond the first mutex held,
// and the message must name b.
TEST_F(JMutexLockOrderDeathTest, ViolationDeepInAChainAborts) {
    EXPECT_DEATH(
        {
            JMutex a;
            JMutex b;
            JMutex c;
            a.SetOrder(10, "a");
            b.SetOrder(20, "b");
            c.SetOrder(15, "c");
            JMutexLock la(a);
            JMutexLock lb(b);
            JMutexLock lc(c);
        },
        "taking c \\(rank 15\\) while holding b \\(rank 20\\)");
}
#endif

}  // namespace
