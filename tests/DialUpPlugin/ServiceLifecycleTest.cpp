// Creation, subscriptions, teardown and destruction of the service.
#include <atomic>
#include <thread>

#include "Interface/PluginIds.h"
#include "JSignal.h"
#include "ServiceFixture.h"

namespace {

// Drives the dial-up service through the fixture's plug-in, simulated host and simulated dial-up
// library, from creation to destruction. The tests create the service, act on it from the test
// thread, and then read the outcome from traces, library call counts, sink counts and what
// handlers received. Messages and status records reach handlers on worker threads of the service,
// so tests wait for a delivery before they judge it. Time spent in teardown is measured on the
// fixture's clock. The trace named here marks a constructor that ran to its end: the tests expect
// one after a full start and none after a degraded one.
const char* const kFinishTrace = "CDialUpServiceImpl::CDialUpServiceImpl() finish";

// A handler whose first message call never returns on its own: it waits on a signal nobody
// sets, a wait that a killed thread leaves by unwinding.
class StuckHandler : public INetConnectEvent {
public:
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus*) override { return 0; }
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar*) override {
        // Set before the wait, so that the test can tell the worker is already inside the handler
        // when teardown begins.
        m_bEntered.store(true);
        m_never.Wait(JSignal::kInfinite);
        return 0;
    }
    // Written on the service's worker thread and polled by the test thread, hence atomic.
    std::atomic<bool> m_bEntered{false};

private:
    JSignal m_never;
};

}  // namespace

TEST_F(ServiceTest, CreateInstanceBuildsOneServiceOnce) {
    CreateService();
    EXPECT_EQ(CDialUpServiceImpl::CreateInstance(), Impl());
    ASSERT_EQ(m_pPlugin->Initialize(), 1);
    void* pAgain = nullptr;
    ASSERT_EQ(m_pPlugin->QueryInterface(kDialUpServiceInterfaceNo, &pAgain), 1);
    EXPECT_EQ(pAgain, static_cast<void*>(m_pService));
    // Still one after a second Initialize and a second QueryInterface: both reached the existing
    // object instead of constructing another.
    EXPECT_EQ(m_traces.Count(kFinishTrace), 1);
}

TEST_F(ServiceTest, ConstructionSubscribesToDeviceManagerAndLibrary) {
    CreateService();
    EXPECT_TRUE(m_traces.Has(2, "CDialUpServiceImpl(): get IDeviceMgr interface succed"));
    // The service registers one object under two event interfaces. The casts choose the matching
    // base pointer, which is what the device manager's sink list is searched for.
    EXPECT_TRUE(m_host.DeviceMgr().IsRegistered(static_cast<IDeviceInitializeEvent*>(Impl())));
    EXPECT_TRUE(m_host.DeviceMgr().IsRegistered(static_cast<IDeviceMgrEvent*>(Impl())));
    EXPECT_EQ(OSDIALUPSIM_GetRegisteredCallbackCount(), 1);
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Init"), 1);

    DestroyService();
    EXPECT_TRUE(m_traces.Has(2, "CDialUpServiceImpl(): Unregister IDeviceMgr interface succed"));
    EXPECT_EQ(m_host.DeviceMgr().DeviceMgrSinkCount(), 0u);
    EXPECT_EQ(m_host.DeviceMgr().InitializeSinkCount(), 0u);
    EXPECT_EQ(OSDIALUPSIM_GetRegisteredCallbackCount(), 0);
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Free"), 1);
    EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::OnDestroy() succed!"));
}

// With no container the constructor stops early: the library is initialised, but no library event
// is registered and no worker threads exist. Registering a handler and posting still succeed as
// calls, and teardown must cope with the parts that were never built.
TEST_F(ServiceTest, WithoutContainerTheServiceIsDegraded) {
    CreateService(false);
    EXPECT_TRUE(m_traces.Has(2, "CDialUpServiceImpl(): get IPluginContainer interface failed"));
    EXPECT_TRUE(m_traces.Has(2, "CDialUpServiceImpl() assert"));
    EXPECT_EQ(m_traces.Count(kFinishTrace), 0);
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Init"), 1);
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_RegisterEvent"), 0);

    // Without thread objects nothing is ever delivered.
    RecordingHandler handler;
    EXPECT_EQ(m_pService->RegisterNetConnectEvent(&handler), 1);
    Impl()->PostSendingString(u"7500");
    // A negative check: the wait has to run out its 50 ms with no message seen, so this costs that
    // time on each passing run.
    EXPECT_FALSE(dialup_test::WaitUntil([&] { return !handler.Messages().empty(); }, std::chrono::milliseconds(50)));

    DestroyService();
    // Teardown unregisters from the library even though this start never registered, so the count
    // is 1 here against 0 registrations above.
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_UnRegisterEvent"), 1);
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Free"), 1);
    EXPECT_FALSE(m_traces.Has(2, "CDialUpServiceImpl(): Unregister IDeviceMgr interface succed"));
    EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::OnDestroy() succed!"));
}

// A null device manager is tolerated: construction goes on to register with the library and start
// its workers, which the delivered message at the end proves. Contrast the throwing lookup in the
// next test, which cuts construction short.
TEST_F(ServiceTest, DeviceManagerLookupThatYieldsNullOnlySkipsSubscriptions) {
    m_host.Container().SetBehaviour(DEVICEMGR_PLUGIN_GUID, kDeviceMgrInterfaceNo, CSimContainer::EBehaviour::Null);
    CreateService();
    EXPECT_FALSE(m_traces.Has(2, "CDialUpServiceImpl(): get IDeviceMgr interface succed"));
    EXPECT_EQ(m_host.DeviceMgr().DeviceMgrSinkCount(), 0u);
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_RegisterEvent"), 1);
    EXPECT_EQ(m_traces.Count(kFinishTrace), 1);

    RecordingHandler handler;
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&handler), 1);
    Impl()->PostSendingString(u"7501");
    EXPECT_TRUE(handler.WaitForMessages(1));
}

TEST_F(ServiceTest, DeviceManagerLookupThatThrowsLeavesTheServiceDegraded) {
    m_host.Container().SetBehaviour(DEVICEMGR_PLUGIN_GUID, kDeviceMgrInterfaceNo, CSimContainer::EBehaviour::Throw);
    CreateService();
    EXPECT_TRUE(m_traces.Has(2, "CDialUpServiceImpl() assert"));
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_RegisterEvent"), 0);
    EXPECT_EQ(m_traces.Count(kFinishTrace), 0);
    // The teardown's own lookup throws too; it ends early but the plug-in still lets go.
    DestroyService();
    EXPECT_EQ(CDialUpServiceImpl::PeekInstance(), nullptr);
}

struct KnownConnectionsCase {
    int connections;
};

TEST_F(ServiceTest, TeardownHangsUpEveryKnownConnectionInListOrder) {
    const KnownConnectionsCase cases[] = {{0}, {1}, {2}};
    for (const KnownConnectionsCase& c : cases) {
        SCOPED_TRACE("connections=" + std::to_string(c.connections));
        ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
        CreateService();
        std::vector<uint32_t> handles;
        for (int i = 0; i < c.connections; ++i) {
            const std::string profile = "Profile " + std::to_string(i);
            handles.push_back(OSDIALUPSIM_AddExternalConnection(profile.c_str(), kModemName, "Modem"));
            // Letting the library settle after each addition has the service learn of the
            // connections one at a time, which fixes the list order that the hang-ups are compared
            // with.
            ASSERT_TRUE(WaitForLibraryIdle());
        }
        // A connection on another device is not the service's to hang up.
        OSDIALUPSIM_AddExternalConnection("Elsewhere", "Other Modem", "Modem");
        ASSERT_TRUE(WaitForLibraryIdle());
        // Drops the calls made during setup, so the comparison below sees the teardown's hang-ups
        // alone.
        OSDIALUPSIM_ClearCallRecord();

        DestroyService();
        std::vector<std::string> expected;
        for (uint32_t handle : handles) {
            expected.push_back("OS_DIALUP_Disconnect(handle=" + std::to_string(handle) + ")");
        }
        // Compares whole lists, so a wrong order, a missing hang-up or an extra one for the other
        // modem's connection fails. With two connections exactly two calls are expected, in the
        // order of their handles.
        EXPECT_EQ(CallsStartingWith("OS_DIALUP_Disconnect"), expected);
        EXPECT_EQ(m_traces.Count("Disconnect: end"), c.connections);
        // The traces carry over between cases. Without this, the case with two connections would
        // count 1 + 2 = 3 ends instead of 2.
        m_traces.Clear();
    }
}

TEST_F(ServiceTest, TeardownWithBusyQueueDeliversNoMoreAfterTheExitRequest) {
    CreateService();
    RecordingHandler handler;
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&handler), 1);
    handler.CloseGate();
    for (int i = 0; i < 50; ++i) {
        Impl()->PostSendingString(u"7502");
    }
    // The first message is now held at the closed gate, with the other 49 posted behind it.
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return handler.Entered() == 1; }));

    std::atomic<bool> bDestroyed{false};
    // Teardown waits for the worker, and the worker is held in the handler. It therefore needs a
    // thread of its own, leaving this one free to open the gate.
    std::thread teardown([&] {
        DestroyService();
        bDestroyed.store(true);
    });
    // The exit request comes before the device manager is left; then let the handler go.
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return m_host.DeviceMgr().DeviceMgrSinkCount() == 0; }));
    EXPECT_FALSE(bDestroyed.load());
    handler.OpenGate();
    EXPECT_TRUE(dialup_test::WaitUntil([&] { return bDestroyed.load(); }));
    teardown.join();

    // The one message is the call already in progress; the 49 queued behind it were dropped once
    // the exit was requested.
    EXPECT_EQ(handler.Messages().size(), 1u);
    EXPECT_FALSE(m_traces.Has(1, "CDialUpServiceImpl::OnDestroy() : a notification thread was killed"));
}

TEST_F(ServiceTest, TeardownKillsAHandlerThatNeverReturnsWithinItsBound) {
    CreateService();
    StuckHandler stuck;
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&stuck), 1);
    Impl()->PostSendingString(u"7503");
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return stuck.m_bEntered.load(); }));

    const uint64_t before = m_clock.NowMs();
    DestroyService();
    const uint64_t waited = m_clock.NowMs() - before;
    // The range fits one worker using up the 4 s bound. Two workers each waited for in full would
    // take 8000 ms and break the upper limit.
    EXPECT_GE(waited, 4000u);
    EXPECT_LE(waited, 6000u);
    EXPECT_TRUE(m_traces.Has(1, "CDialUpServiceImpl::OnDestroy() : a notification thread was killed"));
    EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::OnDestroy() succed!"));
}

TEST_F(ServiceTest, IdleWorkersEndAtOnceOnTeardown) {
    CreateService();
    RecordingHandler handler;
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&handler), 1);
    Impl()->PostSendingString(u"7504");
    Impl()->PostDialUpStatus(u"P", u"D", 0);
    // Waiting for one message and one status shows that both workers have started and done their
    // work before teardown is timed.
    ASSERT_TRUE(handler.WaitForMessages(1));
    ASSERT_TRUE(handler.WaitForStatuses(1));

    const uint64_t before = m_clock.NowMs();
    DestroyService();
    // No kill: the workers were waiting on their wake-up, saw the request and ended by
    // themselves, far inside the stop procedure's 4 s. (Whether the stop looked once or a few
    // times, 80 ms each, depends only on how fast this machine runs the woken threads.)
    EXPECT_LT(m_clock.NowMs() - before, 1000u);
    EXPECT_FALSE(m_traces.Has(1, "CDialUpServiceImpl::OnDestroy() : a notification thread was killed"));
    EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::OnDestroy() : delete m_pSendConnectMsgThread succed!"));
    EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::OnDestroy() : delete m_pSendConnectStatusThread succed!"));
    EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::All thread deleted succed!"));
}

TEST_F(ServiceTest, IsReadyFollowsTheLibrary) {
    CreateService();
    const struct {
        int ready;
        bool expected;
    } cases[] = {{1, true}, {0, false}, {1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("ready=" + std::to_string(c.ready));
        OSDIALUPSIM_SetReady(c.ready);
        EXPECT_EQ(m_pService->IsReady(), c.expected);
    }
}

TEST_F(ServiceTest, LateCallbacksAfterDestructionFindNoInstance) {
    CreateService();
    DestroyService();
    // The check below compares the complete trace list, so lines from creation and teardown must
    // go first.
    m_traces.Clear();
    CDialUpServiceImpl::RegisterCallBack(OS_DIALUP_Connected, 0);
    CDialUpServiceImpl::DialupCallBack(OS_DIALUP_Connected, 0);
    // One line from the first callback and two from the second: both return without touching a
    // service. The null instance checked afterwards shows that neither of them created a new one.
    EXPECT_EQ(m_traces.Texts(), (std::vector<std::string>{"CDialUpServiceImpl::RegisterCallBack() begin!",
                                                          "CDialUpServiceImpl::DialupCallBack() begin!",
                                                          "CDialUpServiceImpl::DialupCallBack(), in Cancel process!"}));
    EXPECT_EQ(CDialUpServiceImpl::PeekInstance(), nullptr);
}

TEST_F(ServiceTest, ACallbackArrivingDuringTeardownFindsNoInstance) {
    CreateService();
    // Teardown closes the gate first: a connection change it causes itself reaches no service.
    const uint32_t handle = OSDIALUPSIM_AddExternalConnection("Mine", kModemName, "Modem");
    ASSERT_NE(handle, 0u);
    // The connection must be known to the service before teardown, or there would be nothing to
    // hang up and no change to test.
    ASSERT_TRUE(WaitForLibraryIdle());
    DestroyService();
    // Lets the disconnection's event run its course first; a count of zero taken earlier could
    // just mean that it had not arrived yet.
    ASSERT_TRUE(WaitForLibraryIdle());
    EXPECT_EQ(m_traces.Count("RegisterCallBack: OS_DIALUP_Disconnected"), 0);
}

TEST_F(ServiceTest, DestroyingThePluginObjectForgetsTheContainer) {
    CreateService();
    EXPECT_EQ(GetPluginContainer(), &m_host.Container());
    DestroyService();
    EXPECT_EQ(GetPluginContainer(), nullptr);
}
