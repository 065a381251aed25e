/*
 * Exercises the simulated device manager: its lists of event sinks, its firing on the caller's
 * thread and posting to its own event thread, and its port table. A recording sink notes each call
 * with its thread and can run an action inside it, which lets the tests unregister, register,
 * fire, block or throw in the middle of a delivery. Posting tests wait until the manager is idle
 * before they read what the sink recorded. The central rule is that an unregistration from another
 * thread returns only after the sink's running call has ended, so that the sink may then be
 * destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SimDeviceMgr.h"
#include "TestSupport.h"

namespace {

// The longest a test lets WaitIdle wait, in milliseconds; a false answer after it fails the test
// instead of hanging it.
constexpr uint32_t kIdleBoundMs = 20000;

// Records every call with the calling thread; an optional action runs inside the call.
class CRecordingSink final : public IDeviceMgrEvent, public IDeviceInitializeEvent {
public:
    // What is kept of a call. The event data is read while the call runs and only its first value
    // is stored, never the pointer, which need not stay valid afterwards.
    struct SCall {
        bool bInitialize;
        int32_t iNumber;
        bool bHasData;
        // 0 when there was no data; bHasData tells that apart from data whose first value is 0.
        int32_t iFirstValue;
        std::thread::id idThread;
    };

    int32_t DIALUP_CALL OnDeviceMgrEvent(int32_t eventNumber, const int32_t* eventData) override {
        Add(SCall{false, eventNumber, eventData != nullptr, eventData != nullptr ? *eventData : 0,
                  std::this_thread::get_id()});
        return 0;
    }
    int32_t DIALUP_CALL OnDeviceInitializeEvent(int32_t eventNumber, const void* eventData) override {
        // The data of this kind of event is untyped, so only its presence is noted and the value
        // stays 0.
        Add(SCall{true, eventNumber, eventData != nullptr, 0, std::this_thread::get_id()});
        return 0;
    }

    // An empty function removes the action. This may be called from inside a running action,
    // because Add holds no lock then.
    void SetAction(std::function<void()> action) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_action = std::move(action);
    }
    // Returns a copy made under the lock, so a test can go through it while the event thread adds
    // more.
    std::vector<SCall> Calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_listCalls;
    }
    size_t CallCount() const { return Calls().size(); }

private:
    // Stores the call first and runs the action after it, so a call whose action throws or blocks
    // is already counted.
    void Add(const SCall& call) {
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_listCalls.push_back(call);
            // The action is copied so that it can run without the lock and stays alive while it
            // runs, even if it replaces m_action itself.
            action = m_action;
        }
        // Must stay outside the locked block: an action may call SetAction, or fire an event that
        // comes back into Add, and locking this mutex again on the same thread would be undefined.
        // An action that blocks would also keep Calls waiting.
        if (action) {
            action();
        }
    }

    mutable std::mutex m_mutex;
    std::vector<SCall> m_listCalls;
    std::function<void()> m_action;
};

// A gate a sink waits at inside its call until the test opens it.
class CGate {
public:
    // Announces the arrival before waiting; the wait gives up the mutex, so WaitArrived and Open
    // can get in.
    void Arrive() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bArrived = true;
        // Both sides share one condition variable, so everyone is woken and each checks its own
        // flag.
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_bOpen; });
    }
    // True at once if the sink arrived before this was called, since the flag is tested first;
    // false after 20 seconds without an arrival.
    bool WaitArrived() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_bArrived; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Never set back: once open, later arrivals pass without stopping.
        m_bOpen = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bArrived = false;
    bool m_bOpen = false;
};

TEST(SimDeviceMgr, RegisteringTwiceKeepsOneSinkOfEachKind) {
    CSimDeviceMgr deviceMgr;
    CRecordingSink sink;
    EXPECT_EQ(deviceMgr.RegisterDeviceMgrEvent(&sink), 0);
    EXPECT_EQ(deviceMgr.RegisterDeviceMgrEvent(&sink), 0);
    EXPECT_EQ(deviceMgr.RegisterDeviceInitializeEvent(&sink), 0);
    EXPECT_EQ(deviceMgr.RegisterDeviceInitializeEvent(&sink), 0);
    EXPECT_EQ(deviceMgr.DeviceMgrSinkCount(), 1u);
    EXPECT_EQ(deviceMgr.InitializeSinkCount(), 1u);

    EXPECT_EQ(deviceMgr.FireDeviceMgrEvent(kEventDevicePowerManagement, nullptr), 1);
    EXPECT_EQ(deviceMgr.FireInitializeEvent(kEventInitDevSuccess), 1);
    EXPECT_EQ(sink.CallCount(), 2u);
    // Calls are counted, not entries: the second registration adds to this count but not to the
    // list.
    EXPECT_EQ(deviceMgr.CallCount(CSimDeviceMgr::EOp::RegisterDeviceMgrEvent), 2);

    // One unregistration removes the single entry; the other kind stays.
    deviceMgr.UnRegisterDeviceMgrEvent(&sink);
    // The sink derives from both event interfaces, so the cast chooses which kind of registration
    // is asked about.
    EXPECT_FALSE(deviceMgr.IsRegistered(static_cast<IDeviceMgrEvent*>(&sink)));
    EXPECT_TRUE(deviceMgr.IsRegistered(static_cast<IDeviceInitializeEvent*>(&sink)));
    // Firing returns the number of sinks called, so 0 shows that the entry is gone.
    EXPECT_EQ(deviceMgr.FireDeviceMgrEvent(kEventDevicePowerManagement, nullptr), 0);
}

TEST(SimDeviceMgr, RefusesNullSinksAndAnswersTheConfiguredResult) {
    CSimDeviceMgr deviceMgr;
    EXPECT_EQ(deviceMgr.RegisterDeviceMgrEvent(nullptr), -1);
    EXPECT_EQ(deviceMgr.RegisterDeviceInitializeEvent(nullptr), -1);
    EXPECT_EQ(deviceMgr.UnRegisterDeviceMgrEvent(nullptr), -1);
    EXPECT_EQ(deviceMgr.DeviceMgrSinkCount(), 0u);

    CRecordingSink sink;
    // The configured value is then the answer to registering and unregistering alike.
    deviceMgr.SetRegisterResult(5);
    EXPECT_EQ(deviceMgr.RegisterDeviceMgrEvent(&sink), 5);
    EXPECT_EQ(deviceMgr.UnRegisterDeviceMgrEvent(&sink), 5);
    EXPECT_EQ(deviceMgr.UnRegisterDeviceMgrEvent(&sink), 5);  // not registered: still harmless
}

TEST(SimDeviceMgr, SynchronousFiringRunsOnTheCallersThreadForEverySink) {
    CSimDeviceMgr deviceMgr;
    CRecordingSink first;
    CRecordingSink second;
    deviceMgr.RegisterDeviceMgrEvent(&first);
    deviceMgr.RegisterDeviceMgrEvent(&second);
    const int32_t data[] = {kPowerWakeup};

    EXPECT_EQ(deviceMgr.FireDeviceMgrEvent(kEventDevicePowerManagement, data), 2);
    for (const CRecordingSink* pSink : {&first, &second}) {
        const auto listCalls = pSink->Calls();
        ASSERT_EQ(listCalls.size(), 1u);
        EXPECT_FALSE(listCalls[0].bInitialize);
        EXPECT_EQ(listCalls[0].iNumber, kEventDevicePowerManagement);
        EXPECT_TRUE(listCalls[0].bHasData);
        EXPECT_EQ(listCalls[0].iFirstValue, kPowerWakeup);
        EXPECT_EQ(listCalls[0].idThread, std::this_thread::get_id());
    }
    // Deliveries are counted per sink: one event to two sinks makes 2.
    EXPECT_EQ(deviceMgr.DeliveredCount(), 2);
}

struct SPostCase {
    const char* pszName;
    // The posting call itself is part of the row, so the named shortcuts such as Unplug and the
    // general posting methods share one test body.
    std::function<bool(CSimDeviceMgr&)> post;
    bool bInitialize;
    int32_t iNumber;
    bool bHasData;
    int32_t iFirstValue;
};

class SimDeviceMgrPost : public ::testing::TestWithParam<SPostCase> {};

TEST_P(SimDeviceMgrPost, DeliversFromTheEventThread) {
    const SPostCase& testCase = GetParam();
    CSimDeviceMgr deviceMgr;
    CRecordingSink sink;
    deviceMgr.RegisterDeviceMgrEvent(&sink);
    deviceMgr.RegisterDeviceInitializeEvent(&sink);

    ASSERT_TRUE(testCase.post(deviceMgr));
    // Only once the manager is idle has the posted event been delivered; reading the calls earlier
    // would race with the event thread.
    ASSERT_TRUE(deviceMgr.WaitIdle(kIdleBoundMs));

    const auto listCalls = sink.Calls();
    ASSERT_EQ(listCalls.size(), 1u);
    EXPECT_EQ(listCalls[0].bInitialize, testCase.bInitialize);
    EXPECT_EQ(listCalls[0].iNumber, testCase.iNumber);
    EXPECT_EQ(listCalls[0].bHasData, testCase.bHasData);
    EXPECT_EQ(listCalls[0].iFirstValue, testCase.iFirstValue);
    EXPECT_EQ(listCalls[0].idThread, deviceMgr.EventThreadId());
    EXPECT_NE(listCalls[0].idThread, std::this_thread::get_id());
}

// Unplug and Replug arrive as initialize events without data, Hibernate and Wakeup as device
// manager events whose first value tells them apart. In the last row two values are posted, and
// the sink keeps the first, -7.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimDeviceMgrPost,
    ::testing::Values(
        SPostCase{"unplug", [](CSimDeviceMgr& d) { return d.Unplug(); }, true, kEventDeviceChanged, false, 0},
        SPostCase{"replug", [](CSimDeviceMgr& d) { return d.Replug(); }, true, kEventInitDevSuccess, false, 0},
        SPostCase{"hibernate", [](CSimDeviceMgr& d) { return d.Hibernate(); }, false, kEventDevicePowerManagement,
                  true, kPowerHibernation},
        SPostCase{"wakeup", [](CSimDeviceMgr& d) { return d.Wakeup(); }, false, kEventDevicePowerManagement, true,
                  kPowerWakeup},
        SPostCase{"initialize", [](CSimDeviceMgr& d) { return d.PostInitializeEvent(42); }, true, 42, false, 0},
        SPostCase{"noData", [](CSimDeviceMgr& d) { return d.PostDeviceMgrEvent(43); }, false, 43, false, 0},
        SPostCase{"data", [](CSimDeviceMgr& d) { return d.PostDeviceMgrEvent(44, {-7, 9}); }, false, 44, true,
                  -7}),
    [](const ::testing::TestParamInfo<SPostCase>& info) { return std::string(info.param.pszName); });

// The two kinds of event are mixed on purpose: they have to keep one common order, not one order
// for each kind.
TEST(SimDeviceMgr, PostedEventsArriveInOrder) {
    CSimDeviceMgr deviceMgr;
    CRecordingSink sink;
    deviceMgr.RegisterDeviceMgrEvent(&sink);
    deviceMgr.RegisterDeviceInitializeEvent(&sink);
    deviceMgr.Hibernate();
    deviceMgr.Unplug();
    deviceMgr.Replug();
    deviceMgr.Wakeup();
    ASSERT_TRUE(deviceMgr.WaitIdle(kIdleBoundMs));

    const auto listCalls = sink.Calls();
    ASSERT_EQ(listCalls.size(), 4u);
    // Hibernate and Wakeup share an event number, so the first and last calls are told apart by
    // their data.
    EXPECT_EQ(listCalls[0].iFirstValue, kPowerHibernation);
    EXPECT_EQ(listCalls[1].iNumber, kEventDeviceChanged);
    EXPECT_EQ(listCalls[2].iNumber, kEventInitDevSuccess);
    EXPECT_EQ(listCalls[3].iFirstValue, kPowerWakeup);
}

TEST(SimDeviceMgr, SinkUnregisteringItselfInsideItsCall) {
    for (const bool bAsync : {false, true}) {
        SCOPED_TRACE(bAsync ? "posted" : "fired");
        CSimDeviceMgr deviceMgr;
        CRecordingSink selfRemoving;
        CRecordingSink other;
        // Registered before the other sink, so it removes itself while the other is still to be
        // called; the running delivery must not skip that one.
        deviceMgr.RegisterDeviceMgrEvent(&selfRemoving);
        deviceMgr.RegisterDeviceMgrEvent(&other);
        selfRemoving.SetAction([&deviceMgr, &selfRemoving] { deviceMgr.UnRegisterDeviceMgrEvent(&selfRemoving); });

        if (bAsync) {
            ASSERT_TRUE(deviceMgr.PostDeviceMgrEvent(1));
            ASSERT_TRUE(deviceMgr.PostDeviceMgrEvent(2));
            ASSERT_TRUE(deviceMgr.WaitIdle(kIdleBoundMs));
        } else {
            // The first firing reaches both sinks, as the removal happens inside the call already
            // counted; the second reaches only the one left.
            EXPECT_EQ(deviceMgr.FireDeviceMgrEvent(1, nullptr), 2);
            EXPECT_EQ(deviceMgr.FireDeviceMgrEvent(2, nullptr), 1);
        }
        EXPECT_EQ(selfRemoving.CallCount(), 1u);
        EXPECT_EQ(other.CallCount(), 2u);
        EXPECT_FALSE(deviceMgr.IsRegistered(static_cast<IDeviceMgrEvent*>(&selfRemoving)));
        // A sink that unregisters itself must not wait for its own call to end, which could only
        // run into the timeout.
        EXPECT_EQ(deviceMgr.UnregisterTimeoutCount(), 0);
    }
}

// The second sink is still registered when the firing starts, so the manager has to look again
// before each call. Reaching it after its unregistration could mean calling a destroyed object.
TEST(SimDeviceMgr, SinkUnregisteredByAnEarlierSinkIsNotCalled) {
    CSimDeviceMgr deviceMgr;
    CRecordingSink first;
    CRecordingSink second;
    deviceMgr.RegisterDeviceInitializeEvent(&first);
    deviceMgr.RegisterDeviceInitializeEvent(&second);
    first.SetAction([&deviceMgr, &second] { deviceMgr.UnRegisterDeviceInitializeEvent(&second); });

    EXPECT_EQ(deviceMgr.FireInitializeEvent(kEventInitDevSuccess), 1);
    EXPECT_EQ(second.CallCount(), 0u);
}

TEST(SimDeviceMgr, SinkMayRegisterAndFireFromInsideItsCall) {
    CSimDeviceMgr deviceMgr;
    CRecordingSink outer;
    CRecordingSink inner;
    deviceMgr.RegisterDeviceMgrEvent(&outer);
    outer.SetAction([&deviceMgr, &inner, &outer] {
        // The action is removed first; otherwise the nested firing below would run it again and
        // recurse without end.
        outer.SetAction(nullptr);
        deviceMgr.RegisterDeviceMgrEvent(&inner);
        deviceMgr.FireDeviceMgrEvent(2, nullptr);
    });
    deviceMgr.PostDeviceMgrEvent(1);
    ASSERT_TRUE(deviceMgr.WaitIdle(kIdleBoundMs));
    // The nested firing reached both; the outer snapshot did not include the newcomer.
    EXPECT_EQ(outer.CallCount(), 2u);
    // Event 1 calls outer, whose nested event 2 calls outer again and then inner. Had the outer
    // delivery also picked up the newcomer, inner would have 2 calls.
    EXPECT_EQ(inner.CallCount(), 1u);
}

TEST(SimDeviceMgr, UnregisterFromAnotherThreadWaitsForTheRunningCall) {
    CSimDeviceMgr deviceMgr;
    CRecordingSink sink;
    CGate gate;
    deviceMgr.RegisterDeviceMgrEvent(&sink);
    sink.SetAction([&gate] { gate.Arrive(); });
    ASSERT_TRUE(deviceMgr.PostDeviceMgrEvent(1));
    // The event thread must already be inside the sink; otherwise the unregistration could finish
    // first and there would be nothing to wait for.
    ASSERT_TRUE(gate.WaitArrived());

    std::atomic<bool> bUnregistered{false};
    std::thread unregistering([&deviceMgr, &sink, &bUnregistered] {
        deviceMgr.UnRegisterDeviceMgrEvent(&sink);
        bUnregistered = true;
    });
    // The sink is no longer listed at once, but the unregistration must not return while the
    // sink is still inside its call.
    ASSERT_TRUE(dialup_test::WaitUntil(
        [&deviceMgr, &sink] { return !deviceMgr.IsRegistered(static_cast<IDeviceMgrEvent*>(&sink)); }));
    // Expects the wait to fail, so a passing run spends the full 100 ms here while the gate still
    // holds the sink.
    EXPECT_FALSE(dialup_test::WaitUntil([&bUnregistered] { return bUnregistered.load(); },
                                        std::chrono::milliseconds(100)));
    // The gate has to open before the join: the unregistering thread waits for the sink, and the
    // sink waits for the gate.
    gate.Open();
    unregistering.join();
    EXPECT_TRUE(bUnregistered.load());
    EXPECT_TRUE(deviceMgr.WaitIdle(kIdleBoundMs));
    // Fired on this thread after the unregistration, so the count of 1 shows that no later event
    // reaches the sink.
    deviceMgr.FireDeviceMgrEvent(2, nullptr);
    EXPECT_EQ(sink.CallCount(), 1u);
    EXPECT_EQ(deviceMgr.UnregisterTimeoutCount(), 0);
}

TEST(SimDeviceMgr, ThrowingSinkIsCountedAndTheOthersStillServed) {
    CSimDeviceMgr deviceMgr;
    CRecordingSink throwing;
    CRecordingSink other;
    throwing.SetAction([] { throw std::runtime_error("sink fault"); });
    deviceMgr.RegisterDeviceMgrEvent(&throwing);
    deviceMgr.RegisterDeviceMgrEvent(&other);

    // A sink that throws still counts as called, and its exception does not come out of the
    // firing.
    EXPECT_EQ(deviceMgr.FireDeviceMgrEvent(1, nullptr), 2);
    deviceMgr.PostDeviceMgrEvent(2);
    deviceMgr.PostDeviceMgrEvent(3);
    ASSERT_TRUE(deviceMgr.WaitIdle(kIdleBoundMs));
    EXPECT_EQ(other.CallCount(), 3u);
    // One exception for the fired event and one for each of the two posted ones, so both ways of
    // delivery catch them.
    EXPECT_EQ(deviceMgr.SinkExceptionCount(), 3);
}

TEST(SimDeviceMgr, DestroyedWithEventsQueuedEndsPromptly) {
    // Declared outside the block so that it outlives the manager, which may still call it until
    // its destructor has finished.
    CRecordingSink sink;
    {
        CSimDeviceMgr deviceMgr;
        deviceMgr.RegisterDeviceMgrEvent(&sink);
        for (int i = 0; i < 1000; ++i) {
            // The event number equals the order of posting, so in the recorded list entry i must
            // carry the number i; a gap or a swap shows at once.
            deviceMgr.PostDeviceMgrEvent(i, {i});
        }
    }
    // Whatever was delivered came in order; the rest was dropped, nothing delivered later.
    const auto listCalls = sink.Calls();
    for (size_t i = 0; i < listCalls.size(); ++i) {
        EXPECT_EQ(listCalls[i].iNumber, static_cast<int32_t>(i));
    }
    // How many get through before the destructor depends on timing, so only the upper limit can be
    // checked.
    EXPECT_LE(listCalls.size(), 1000u);
}

TEST(SimDeviceMgr, ConcurrentRegistrationAndFiring) {
    CSimDeviceMgr deviceMgr;
    // Built at its final size and never grown: a sink holds a mutex and cannot be moved, and the
    // manager keeps the addresses of registered sinks.
    std::vector<CRecordingSink> listSinks(8);
    std::atomic<bool> bStop{false};
    std::thread poster([&deviceMgr, &bStop] {
        while (!bStop) {
            deviceMgr.Wakeup();
            // Waiting after each post keeps the queue from growing faster than it is worked off.
            deviceMgr.WaitIdle(kIdleBoundMs);
        }
    });
    for (int round = 0; round < 200; ++round) {
        // The eight sinks take turns, so each is registered again soon after its removal while
        // posted events may still be under way.
        CRecordingSink& sink = listSinks[static_cast<size_t>(round) % listSinks.size()];
        deviceMgr.RegisterDeviceMgrEvent(&sink);
        deviceMgr.FireDeviceMgrEvent(kEventDevicePowerManagement, nullptr);
        // The event thread may be inside this very sink now, and the unregistration then has to
        // wait for it; the timeout count of 0 below shows that this wait always ended in time.
        deviceMgr.UnRegisterDeviceMgrEvent(&sink);
    }
    bStop = true;
    // The poster uses the manager and the stop flag by reference, so it must have ended before the
    // counts are read and the locals go away.
    poster.join();
    EXPECT_EQ(deviceMgr.DeviceMgrSinkCount(), 0u);
    EXPECT_EQ(deviceMgr.UnregisterTimeoutCount(), 0);
    EXPECT_EQ(deviceMgr.SinkExceptionCount(), 0);
}

struct SPortCase {
    const char* pszName;
    int32_t iKind;
    bool bExpected;
    const char* pszDevice;
    int32_t iPortNo;
};

class SimDeviceMgrPorts : public ::testing::TestWithParam<SPortCase> {};

TEST_P(SimDeviceMgrPorts, AnswersTheConfiguredPort) {
    const SPortCase& testCase = GetParam();
    CSimDeviceMgr deviceMgr;
    deviceMgr.SetPort(kPortKindModem, "Modem One", 3);
    deviceMgr.SetPort(kPortKindSecondPdp, "Second", 9);
    deviceMgr.SetPort(7, "Removed", 1);
    // A port set and then cleared must answer like one never set.
    deviceMgr.ClearPort(7);

    DevicePort port;
    // The record is filled with a non-zero pattern first, so an empty name and a port number of 0
    // prove that GetPortInfo writes the record even when it answers false.
    std::memset(&port, 0x5A, sizeof(port));
    EXPECT_EQ(deviceMgr.GetPortInfo(testCase.iKind, &port), testCase.bExpected);
    EXPECT_STREQ(port.szDeviceName, testCase.pszDevice);
    EXPECT_EQ(port.iPortNo, testCase.iPortNo);
}

INSTANTIATE_TEST_SUITE_P(Cases, SimDeviceMgrPorts,
                         ::testing::Values(SPortCase{"modem", kPortKindModem, true, "Modem One", 3},
                                           SPortCase{"secondPdp", kPortKindSecondPdp, true, "Second", 9},
                                           SPortCase{"cleared", 7, false, "", 0},
                                           SPortCase{"neverSet", 2, false, "", 0}),
                         [](const ::testing::TestParamInfo<SPortCase>& info) {
                             return std::string(info.param.pszName);
                         });

TEST(SimDeviceMgr, PortNamesAreCutAndRecordsPassedAsGiven) {
    CSimDeviceMgr deviceMgr;
    DevicePort port;
    // A null record is answered with false and not written to.
    EXPECT_FALSE(deviceMgr.GetPortInfo(kPortKindModem, nullptr));

    deviceMgr.SetPort(kPortKindModem, std::string(400, 'x'), 1);
    ASSERT_TRUE(deviceMgr.GetPortInfo(kPortKindModem, &port));
    // The last byte of the array is kept for the terminator, so one character less than its size
    // remains of the 400.
    EXPECT_EQ(std::string(port.szDeviceName), std::string(sizeof(port.szDeviceName) - 1, 'x'));

    DevicePort raw;
    // Fills the whole name and leaves no terminator. SetPortRecord must pass that on unchanged,
    // unlike SetPort, which cuts and terminates.
    std::memset(&raw, 'y', sizeof(raw.szDeviceName));
    raw.iPortNo = 12;
    deviceMgr.SetPortRecord(kPortKindSecondPdp, raw);
    ASSERT_TRUE(deviceMgr.GetPortInfo(kPortKindSecondPdp, &port));
    // Compared byte by byte, as a string comparison would run past the end of the unterminated
    // names.
    EXPECT_EQ(std::memcmp(port.szDeviceName, raw.szDeviceName, sizeof(raw.szDeviceName)), 0);
    EXPECT_EQ(port.iPortNo, 12);
}

TEST(SimDeviceMgr, OperationsThrowOnRequest) {
    CSimDeviceMgr deviceMgr;
    CRecordingSink sink;
    DevicePort port;
    deviceMgr.SetPort(kPortKindModem, "m", 1);
    deviceMgr.SetThrow(CSimDeviceMgr::EOp::GetPortInfo, true);
    deviceMgr.SetThrow(CSimDeviceMgr::EOp::RegisterDeviceMgrEvent, true);

    EXPECT_THROW(deviceMgr.GetPortInfo(kPortKindModem, &port), std::runtime_error);
    EXPECT_THROW(deviceMgr.RegisterDeviceMgrEvent(&sink), std::runtime_error);
    // The throw comes before the sink is added, so a failed registration leaves no entry behind.
    EXPECT_EQ(deviceMgr.DeviceMgrSinkCount(), 0u);
    EXPECT_EQ(deviceMgr.RegisterDeviceInitializeEvent(&sink), 0);  // other operations unaffected
    // The call that threw is counted too, which is why the successful one below brings the count
    // to 2.
    EXPECT_EQ(deviceMgr.CallCount(CSimDeviceMgr::EOp::GetPortInfo), 1);

    deviceMgr.SetThrow(CSimDeviceMgr::EOp::GetPortInfo, false);
    EXPECT_TRUE(deviceMgr.GetPortInfo(kPortKindModem, &port));
    EXPECT_EQ(deviceMgr.CallCount(CSimDeviceMgr::EOp::GetPortInfo), 2);
}

}  // namespace
