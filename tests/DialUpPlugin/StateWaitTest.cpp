// The hang-up wait: it asks, pauses up to the grid, and ends a pause as soon as the library
// announces a connection change after the question. This program puts its own
// OS_DIALUP_GetConnectionState in front of the simulated library's, scripted per answer.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StateWait.h"
#include "TestSupport.h"

namespace {

// Each query takes the next answer: the state it reads, and whether a change is announced while
// the library answers (a change that lands between the question and the pause).
struct Answer {
    int32_t state;
    bool bAnnounce;
};
std::vector<Answer> g_answers;
size_t g_nQueries = 0;
CConnectionChanges* g_pChanges = nullptr;

}  // namespace

extern "C" int DIALUP_CALL OS_DIALUP_GetConnectionState(OS_DIALUP_HCONN, DialUpStateInfo* info, uint32_t*) {
    const Answer answer = g_nQueries < g_answers.size() ? g_answers[g_nQueries] : Answer{OS_DIALUP_Connected, false};
    ++g_nQueries;
    info->enDialupState = answer.state;
    if (answer.bAnnounce && g_pChanges != nullptr) {
        g_pChanges->Announce();
    }
    return 0;
}

namespace {

constexpr int32_t kUp = OS_DIALUP_Connected;
constexpr int32_t kDown = OS_DIALUP_Disconnected;

struct WaitCase {
    const char* name;
    std::vector<Answer> answers;
    bool bAnnouncedBefore;  // a change announced before the wait began
    StateWaitEnd end;
    size_t queries;
    std::vector<uint32_t> pauses;
};

TEST(StateWaitTest, PausesOnTheGridUnlessTheAwaitedStateOrAChangeHasCome) {
    const WaitCase cases[] = {
        {"down at the first answer", {{kDown, false}}, false, StateWaitEnd::kDisconnected, 1, {}},
        {"never announced: the grid", {{kUp, false}, {kUp, false}, {kDown, false}}, false,
         StateWaitEnd::kDisconnected, 3, {100, 100}},
        {"a change during each question ends each pause at once",
         {{kUp, true}, {kUp, true}, {kDown, false}}, false, StateWaitEnd::kDisconnected, 3, {}},
        {"a change before the wait began does not count", {{kUp, false}, {kDown, false}}, true,
         StateWaitEnd::kDisconnected, 2, {100}},
        {"never down: the bound", {}, false, StateWaitEnd::kTimedOut, 200, std::vector<uint32_t>(200, 100)},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        dialup_test::VirtualClock clock;
        CConnectionChanges changes;
        g_pChanges = &changes;
        g_answers = c.answers;
        g_nQueries = 0;
        if (c.bAnnouncedBefore) {
            changes.Announce();
        }
        DialUpStateInfo info;
        std::memset(&info, 0, sizeof(info));
        uint32_t error = 0;
        EXPECT_EQ(WaitForDisconnected(7, info, error, 0, "stop", changes), c.end);
        EXPECT_EQ(g_nQueries, c.queries);
        EXPECT_EQ(clock.Sleeps(), c.pauses);
        g_pChanges = nullptr;
    }
}

// In real time a pause ends when another thread announces a change, long before its length.
TEST(StateWaitTest, APauseInRealTimeEndsWhenAChangeIsAnnounced) {
    CConnectionChanges changes;
    const uint64_t seen = changes.Count();
    std::atomic<bool> bStarted{false};
    std::atomic<bool> bDone{false};
    std::thread pause([&] {
        bStarted.store(true);
        changes.PauseAfter(seen, 600000);
        bDone.store(true);
    });
    // Mostly the pause is under way by now; either way a change after `seen` must end it.
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return bStarted.load(); }));
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::yield();
    }
    changes.Announce();
    const bool bEnded = dialup_test::WaitUntil([&] { return bDone.load(); });
    if (!bEnded) {
        changes.Announce();  // never reached when the pause works; keeps the join bounded otherwise
    }
    pause.join();
    EXPECT_TRUE(bEnded);
}

}  // namespace
