// Connection-change events: order, the delivering thread, callbacks that call back into the
// library, unregistering (from inside and from outside a delivery) and Free.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "OSDialUpTestSupport.h"

namespace os_dialup_test {
namespace {

using OSDialUpEventTest = OSDialUpTest;

// Both connections are up at the same time, so the log reads up, up, down, down. The values don't
// say which connection they belong to; the test proves the order of the changes and the delivering
// thread, not the handles.
TEST_F(OSDialUpEventTest, DialledAndExternalConnectionsRaiseEventsInOrderOnOneLibraryThread) {
    Register();
    const OS_DIALUP_HCONN dialled = Dial();
    const uint32_t external = OSDIALUPSIM_AddExternalConnection("Office VPN", "WAN Miniport", "PPPoE");
    ASSERT_NE(external, 0u);
    ASSERT_EQ(OSDIALUPSIM_RemoveExternalConnection(external), 0);
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_Disconnect(dialled, &error), 0);
    // Events are delivered on another thread, so the log is complete only once WaitIdle has
    // returned 1. The ASSERT stops the test before it compares a half-filled log.
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);

    EXPECT_EQ(EventLog().Values(), (std::vector<int32_t>{OS_DIALUP_Connected, OS_DIALUP_Connected,
                                                         OS_DIALUP_Disconnected, OS_DIALUP_Disconnected}));
    const std::vector<SReport> reports = EventLog().Reports();
    // With no reports the loop below would pass without having checked anything.
    ASSERT_FALSE(reports.empty());
    for (const SReport& report : reports) {
        EXPECT_EQ(report.nError, 0);
        EXPECT_EQ(report.idThread, reports.front().idThread) << "one event thread delivers everything";
        EXPECT_NE(report.idThread, std::this_thread::get_id());
    }
}

// A change is announced a configured moment after it happened, on the runtime clock: the
// connection is already down for a caller that asks meanwhile.
TEST_F(OSDialUpEventTest, AnEventDelayPassesOnTheRuntimeClockBeforeTheChangeIsAnnounced) {
    Register();
    const uint32_t external = OSDIALUPSIM_AddExternalConnection("Office VPN", "WAN Miniport", "PPPoE");
    // Drains the Connected event before the delay is set, so that the 250 ms apply to the
    // Disconnected event alone.
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    OSDIALUPSIM_SetEventDelay(250);
    m_clock.ResetSleeps();
    const uint64_t before = m_clock.NowMs();
    ASSERT_EQ(OSDIALUPSIM_RemoveExternalConnection(external), 0);
    // Asked before WaitIdle on purpose: the state has to change at once, while the announcement is
    // still allowed to be on its way.
    EXPECT_EQ(StateOf(external), OS_DIALUP_Disconnected);
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);

    EXPECT_EQ(EventLog().Values(), (std::vector<int32_t>{OS_DIALUP_Connected, OS_DIALUP_Disconnected}));
    // The braces make a list with the single element 250, so exactly one sleep is expected; two
    // sleeps of 125 would fail here.
    EXPECT_EQ(m_clock.Sleeps(), std::vector<uint32_t>{250});
    EXPECT_GE(m_clock.NowMs() - before, 250u);
}

// The hook runs on the event thread and fills two vectors that belong to the test. They need no
// lock because the test reads them only after WaitIdle has seen the last delivery finish.
TEST_F(OSDialUpEventTest, CallbackCanEnumerateAndQueryFromInsideTheDelivery) {
    // If the library held its lock while calling, these calls would deadlock and WaitIdle
    // would run out instead of the expectations failing quietly.
    std::vector<int> counts;
    std::vector<int32_t> states;
    EventLog().SetHook([&](int32_t, uint16_t) {
        OS_DIALUP_CONNECTIONS* block = nullptr;
        uint32_t error = 0;
        if (OS_DIALUP_EnumConnections(&block, &error) != 0) {
            // A count is never -1, so a failed enumeration shows up in the comparison with {1, 2,
            // 1} instead of just shortening the list.
            counts.push_back(-1);
            return;
        }
        counts.push_back(block->iCount);
        for (int i = 0; i < block->iCount; ++i) {
            DialUpStateInfo info{};
            // A failed query is recorded as kNoState, which keeps one entry per listed handle and
            // makes the comparison at the end fail.
            states.push_back(OS_DIALUP_GetConnectionState(block->hConn[i], &info, &error) == 0 ? info.enDialupState
                                                                                              : kNoState);
        }
        OS_DIALUP_ReleaseConnections(block, &error);
    });
    Register();
    const OS_DIALUP_HCONN dialled = Dial();
    // Each change is drained before the next is made. Without this wait the second connection
    // could already be up when the first delivery enumerates, and the counts could come out as 2,
    // 2, 1.
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    ASSERT_NE(OSDIALUPSIM_AddExternalConnection("Office VPN", "WAN Miniport", "PPPoE"), 0u);
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_Disconnect(dialled, &error), 0);
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);

    EXPECT_EQ(counts, (std::vector<int>{1, 2, 1}));
    // One state per connection seen in each delivery: 1 + 2 + 1 = 4, each of them Connected. The
    // parentheses build four equal elements, where braces would make a list of two.
    EXPECT_EQ(states, std::vector<int32_t>(4, OS_DIALUP_Connected));
    EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 0);
}

TEST_F(OSDialUpEventTest, CallbackThatUnregistersItselfIsNeverCalledAgain) {
    // Starts at a value that is not success, so a hook that never ran cannot pass as an
    // unregistration that returned 0.
    int unregisterResult = -1;
    EventLog().SetHook([&](int32_t, uint16_t) {
        uint32_t error = 0;
        // This runs inside the callback being removed. Waiting for the callback in flight would
        // mean waiting for itself, so the call has to return here, unlike the call from another
        // thread in the next test.
        unregisterResult = OS_DIALUP_UnRegisterEvent(&OnEvent, &error);
    });
    Register();
    ASSERT_NE(OSDIALUPSIM_AddExternalConnection("One", "", ""), 0u);
    ASSERT_NE(OSDIALUPSIM_AddExternalConnection("Two", "", ""), 0u);
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);

    EXPECT_EQ(unregisterResult, 0);
    // Two connections came up, but the first delivery removed the callback, so the second event
    // must not reach the log.
    EXPECT_EQ(EventLog().Values().size(), 1u);
    EXPECT_EQ(OSDIALUPSIM_GetRegisteredCallbackCount(), 0);
}

// The hook holds the event thread inside the callback while a second thread unregisters. The test
// checks that this thread stays blocked until the hook is let go, and that a later event is no
// longer delivered.
TEST_F(OSDialUpEventTest, UnregisterWaitsForTheCallbackInFlight) {
    std::mutex mutex;
    std::condition_variable changed;
    // The two plain flags are read and written under the mutex. The two atomics below are used
    // without it or from several threads.
    bool bEntered = false;
    bool bRelease = false;
    std::atomic<bool> bUnregisterReturned{false};
    std::atomic<bool> bReturnedWhileInside{false};
    EventLog().SetHook([&](int32_t, uint16_t) {
        std::unique_lock<std::mutex> lock(mutex);
        bEntered = true;
        changed.notify_all();
        // The wait gives up the mutex while it blocks, which lets the test see bEntered and later
        // set bRelease. The predicate handles spurious wake-ups and a gate that was opened before
        // the wait began.
        changed.wait(lock, [&] { return bRelease; });
        // Sampled as the last act of the callback: true here would mean that the unregistering
        // call returned while the callback was still running.
        bReturnedWhileInside = bUnregisterReturned.load();
    });
    // Opens the gate however the test ends, so the event thread is never left blocked.
    struct SGate {
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& bRelease;
        // The gate is declared after the mutex, the condition and the flag it refers to, so it is
        // destroyed before them. Opening it a second time after a normal run changes nothing.
        ~SGate() {
            std::lock_guard<std::mutex> lock(mutex);
            bRelease = true;
            changed.notify_all();
        }
    } gate{mutex, changed, bRelease};

    Register();
    ASSERT_NE(OSDIALUPSIM_AddExternalConnection("Office VPN", "", ""), 0u);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(kIdleMs), [&] { return bEntered; }));
    }
    std::thread unregister([&] {
        uint32_t error = 0;
        EXPECT_EQ(OS_DIALUP_UnRegisterEvent(&OnEvent, &error), 0);
        bUnregisterReturned = true;
    });
    // The count falling to 0 shows that the other thread has got as far as removing the entry;
    // only then does "has not returned yet" mean anything. Use only EXPECT up to the join: an
    // ASSERT would return with a joinable std::thread, whose destructor terminates the program.
    const bool bRemoved = dialup_test::WaitUntil([] { return OSDIALUPSIM_GetRegisteredCallbackCount() == 0; });
    EXPECT_TRUE(bRemoved);
    EXPECT_FALSE(bUnregisterReturned.load()) << "returned while its callback was still running";
    {
        std::lock_guard<std::mutex> lock(mutex);
        bRelease = true;
        changed.notify_all();
    }
    unregister.join();
    EXPECT_TRUE(bUnregisterReturned.load());
    EXPECT_FALSE(bReturnedWhileInside.load());

    // The hook is still set, but bRelease stays true, so a wrongly delivered event would be
    // counted as a second value and not block.
    ASSERT_NE(OSDIALUPSIM_AddExternalConnection("Second", "", ""), 0u);
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    EXPECT_EQ(EventLog().Values().size(), 1u);
}

// OnEvent is registered twice and OnOtherEvent once, yet the count is 2. A duplicate registration
// succeeds without adding an entry, so OnEvent's log holds two values and not four.
TEST_F(OSDialUpEventTest, EveryRegisteredCallbackGetsEachEventOnce) {
    Register(&OnEvent);
    Register(&OnEvent);
    Register(&OnOtherEvent);
    EXPECT_EQ(OSDIALUPSIM_GetRegisteredCallbackCount(), 2);
    const uint32_t external = OSDIALUPSIM_AddExternalConnection("Office VPN", "", "");
    ASSERT_EQ(OSDIALUPSIM_RemoveExternalConnection(external), 0);
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    const std::vector<int32_t> expected{OS_DIALUP_Connected, OS_DIALUP_Disconnected};
    EXPECT_EQ(EventLog().Values(), expected);
    EXPECT_EQ(OtherEventLog().Values(), expected);
}

TEST_F(OSDialUpEventTest, RegistrationErrors) {
    uint32_t error = 0;
    EXPECT_NE(OS_DIALUP_RegisterEvent(nullptr, &error), 0);
    EXPECT_EQ(error, OSDIALUPSIM_ERROR_INVALID_PARAMETER);
    // Cleared so that the number left by the call above cannot satisfy the next check.
    error = 0;
    EXPECT_NE(OS_DIALUP_UnRegisterEvent(&OnEvent, &error), 0) << "never registered";
    EXPECT_EQ(error, OSDIALUPSIM_ERROR_INVALID_PARAMETER);
    // Without an error word the return value is the only answer. The count below shows that the
    // refused registration left nothing behind.
    EXPECT_NE(OS_DIALUP_RegisterEvent(&OnEvent, nullptr), 0);
    EXPECT_NE(OS_DIALUP_UnRegisterEvent(&OnEvent, nullptr), 0);
    EXPECT_EQ(OSDIALUPSIM_GetRegisteredCallbackCount(), 0);
}

TEST_F(OSDialUpEventTest, FreeForgetsRegistrationsAndTheLibraryStartsAgainAfterInit) {
    EXPECT_EQ(OS_DIALUP_Init(), 0);
    Register();
    EXPECT_EQ(OS_DIALUP_Free(), 0);
    EXPECT_EQ(OSDIALUPSIM_GetRegisteredCallbackCount(), 0);
    // The simulated connection still comes up after Free, but its event has nobody to go to.
    ASSERT_NE(OSDIALUPSIM_AddExternalConnection("Nobody listens", "", ""), 0u);
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    EXPECT_TRUE(EventLog().Values().empty());

    EXPECT_EQ(OS_DIALUP_Init(), 0);
    Register();
    Dial();
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    // A single Connected, from the dial: the event of the connection added between Free and Init
    // is not made up for when a callback registers again.
    EXPECT_EQ(EventLog().Values(), std::vector<int32_t>{OS_DIALUP_Connected});
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Init"), 2);
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Free"), 1);
}

TEST_F(OSDialUpEventTest, StoppingTheLibraryFromInsideACallbackIsRefusedInsteadOfDeadlocking) {
    struct SCase {
        const char* pszName;
        CCallbackLog* pLog;
    };
    const SCase cases[] = {
        {"connection-change callback", &EventLog()},
        {"progress callback", &ProgressLog()},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Each round starts from an empty simulation, because the checks at its end expect exactly
        // one registration and one live connection.
        ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
        EventLog().Clear();
        ProgressLog().Clear();
        // The three results start as the opposite of what is expected (0, 0 and 1), so the checks
        // fail if the hook never ran.
        std::atomic<int> freeResult{0};
        std::atomic<int> resetResult{0};
        std::atomic<int> waitResult{1};
        c.pLog->SetHook([&](int32_t, uint16_t) {
            freeResult = OS_DIALUP_Free();
            resetResult = OSDIALUPSIM_Reset();
            // The running callback is itself work that this call would wait for, so it is expected
            // to answer 0.
            waitResult = OSDIALUPSIM_WaitIdle(kIdleMs);
        });
        Register();
        if (c.pLog == &EventLog()) {
            ASSERT_NE(OSDIALUPSIM_AddExternalConnection("Office VPN", "", ""), 0u);
        } else {
            DialParams params = MakeParams(u"Internet");
            OS_DIALUP_HCONN handle = 0;
            uint32_t error = 0;
            ASSERT_EQ(OS_DIALUP_Connect(&params, 1, &OnProgress, &handle, &error), 0);
        }
        ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
        // The hook refers to variables of this round, so it is removed before they go out of
        // scope.
        c.pLog->SetHook(nullptr);
        EXPECT_NE(freeResult.load(), 0);
        EXPECT_NE(resetResult.load(), 0);
        EXPECT_EQ(waitResult.load(), 0);
        // The refused calls changed nothing: the registration stays, the connection is up and
        // the dial went on to its end.
        EXPECT_EQ(OSDIALUPSIM_GetRegisteredCallbackCount(), 1);
        EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 1);
        EXPECT_EQ(EventLog().Values(), std::vector<int32_t>{OS_DIALUP_Connected});
        if (c.pLog == &ProgressLog()) {
            ASSERT_FALSE(ProgressLog().Values().empty());
            EXPECT_EQ(ProgressLog().Values().back(), OS_DIALUP_Connected);
        }
    }
}

TEST_F(OSDialUpEventTest, ConcurrentDialsAndHangUpsKeepEveryEventAndHandle) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 10;
    // Enumerates in every delivery, so that the connection list is read on the event thread while
    // the other threads change it.
    EventLog().SetHook([](int32_t, uint16_t) {
        OS_DIALUP_CONNECTIONS* block = nullptr;
        uint32_t error = 0;
        if (OS_DIALUP_EnumConnections(&block, &error) == 0) {
            OS_DIALUP_ReleaseConnections(block, &error);
        }
    });
    Register();
    std::mutex mutex;
    std::set<OS_DIALUP_HCONN> handles;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Half the threads dial with a callback and hang up once their connection is up, the other
    // half block in Connect, so that both forms run against each other.
    for (int t = 0; t < kThreads; ++t) {
        const EDialForm form = kDialForms[t % 2];
        // The form is copied because it ends with each turn of the loop that starts the threads.
        // What is captured by reference outlives them, since they are joined below.
        threads.emplace_back([&, form] {
            for (int i = 0; i < kRounds; ++i) {
                DialParams params = MakeParams(u"Internet");
                OS_DIALUP_HCONN handle = 0;
                uint32_t error = 0;
                bool bOk = OS_DIALUP_Connect(&params, 1, ProgressOf(form), &handle, &error) == 0;
                // With a callback, Connect can return before the link is up, so the thread polls
                // for Connected before it hangs up.
                if (bOk && form == EDialForm::kWithCallback) {
                    bOk = dialup_test::WaitUntil([&] {
                        DialUpStateInfo info{};
                        uint32_t queryError = 0;
                        return OS_DIALUP_GetConnectionState(handle, &info, &queryError) == 0 &&
                               info.enDialupState == OS_DIALUP_Connected;
                    });
                }
                if (!bOk || OS_DIALUP_Disconnect(handle, &error) != 0) {
                    ++failures;
                }
                // Locked only for the insert, so that the dials and hang-ups themselves still
                // overlap. The handle of a failed round goes in too.
                std::lock_guard<std::mutex> lock(mutex);
                handles.insert(handle);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(handles.size(), static_cast<size_t>(kThreads * kRounds)) << "handles must be unique";
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
    const std::vector<int32_t> values = EventLog().Values();
    // 6 threads with 10 rounds make 60 connections, each with one event up and one down: 120
    // events, 60 of them Connected.
    EXPECT_EQ(values.size(), static_cast<size_t>(2 * kThreads * kRounds));
    EXPECT_EQ(std::count(values.begin(), values.end(), OS_DIALUP_Connected), kThreads * kRounds);
    // Seven steps and Connected for each dial with a callback, even those hung up as soon as
    // they were up: the final report was already on its way.
    const std::vector<int32_t> progress = ProgressLog().Values();
    // 6 / 2 * 10 = 30 dials with a callback, hence 8 * 30 = 240 reports. An odd kThreads would be
    // rounded down here and no longer match the split by t % 2.
    const int callbackDials = kThreads / 2 * kRounds;
    EXPECT_EQ(progress.size(), static_cast<size_t>(8 * callbackDials));
    EXPECT_EQ(std::count(progress.begin(), progress.end(), OS_DIALUP_Connected), callbackDials);
}

}  // namespace
}  // namespace os_dialup_test
