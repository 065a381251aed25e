// The loop thread the daemon backends and the host feed run GLib on: a stop that cannot wait
// for a job refuses work after its tear-down and refuses a second loop while the first one is
// still running; and the field helpers never split a character.
#include "MMSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

using mm_support::CLoopThread;

// A job that holds the loop thread until released (bounded, so a failing test still ends).
struct CGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool bEntered = false;
    bool bReleased = false;
    void Hold() {
        std::unique_lock<std::mutex> lock(mutex);
        bEntered = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [this] { return bReleased; });
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return bEntered; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        bReleased = true;
        changed.notify_all();
    }
};

TEST(LoopThread, AStopLeftBehindRefusesWorkAndASecondLoopUntilItEnds) {
    CLoopThread loop;
    ASSERT_TRUE(loop.Start({}, std::chrono::seconds(5)));
    CGate gate;
    ASSERT_TRUE(loop.Post([&gate] { gate.Hold(); }));
    ASSERT_TRUE(gate.WaitEntered());
    std::atomic<bool> tornDown{false};
    EXPECT_FALSE(loop.Stop([&tornDown] { tornDown = true; }, std::chrono::milliseconds(100)))
        << "the loop is held: the stop cannot end it in time";
    EXPECT_TRUE(loop.LeftBehind());
    EXPECT_FALSE(loop.Post([] {})) << "no job after the tear-down";
    EXPECT_FALSE(loop.Start({}, std::chrono::seconds(5))) << "a second loop beside the one left behind";
    gate.Release();
    // The thread left behind runs its tear-down and ends; then a new loop may start.
    EXPECT_TRUE(loop.WaitLeftBehindEnded(std::chrono::seconds(20))) << "the thread left behind never ended";
    EXPECT_FALSE(loop.LeftBehind());
    EXPECT_TRUE(tornDown.load());
    ASSERT_TRUE(loop.Start({}, std::chrono::seconds(5)));
    EXPECT_TRUE(loop.Post([] {}));
    EXPECT_TRUE(loop.Stop({}, std::chrono::seconds(5)));
}

TEST(LoopThread, AJobPostedBeforeTheStopStillRuns) {
    CLoopThread loop;
    ASSERT_TRUE(loop.Start({}, std::chrono::seconds(5)));
    std::atomic<int> ran{0};
    ASSERT_TRUE(loop.Post([&ran] { ++ran; }));
    EXPECT_TRUE(loop.Stop([&ran] { ran += 10; }, std::chrono::seconds(5)));
    EXPECT_EQ(11, ran.load());
}

TEST(FieldText, ACutNeverSplitsASurrogatePairAndBadUtf16IsTold) {
    struct SCase {
        const char* name;
        std::u16string text;
        size_t units;
        std::u16string expected;
    };
    const SCase cases[] = {
        {"fits", u"ab", 4, u"ab"},
        {"cut between characters", u"abcd", 3, u"ab"},
        {"cut inside a pair", u"a\U0001F600b", 3, u"a"},
        {"pair kept whole", u"a\U0001F600b", 4, u"a\U0001F600"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        WideChar field[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        mm_support::CopyToField(c.text, field, c.units);
        EXPECT_EQ(c.expected, std::u16string(field));
    }
    const WideChar lone[] = {u'a', 0xD83D, u'b', 0};
    std::string out = "x";
    EXPECT_FALSE(mm_support::FieldToUtf8Checked(lone, 4, &out));
    EXPECT_EQ("", out);
    const WideChar good[] = {u'a', 0xD83D, 0xDE00, 0};
    EXPECT_TRUE(mm_support::FieldToUtf8Checked(good, 4, &out));
    EXPECT_EQ("a\xF0\x9F\x98\x80", out);
}

}  // namespace
