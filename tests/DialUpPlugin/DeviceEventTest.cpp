// Device initialisation, device change and power events from the host's device manager.
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Interface/PluginIds.h"
#include "ServiceFixture.h"

namespace {

// A device manager whose port lookups can be held at a gate, so that an initialisation run
// can be caught while it is under way. It counts how many lookups run at the same time.
class GatedDeviceMgr : public IDeviceMgr {
public:
    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    int32_t DIALUP_CALL RegisterDeviceMgrEvent(IDeviceMgrEvent*) override { return 0; }
    int32_t DIALUP_CALL UnRegisterDeviceMgrEvent(IDeviceMgrEvent*) override { return 0; }
    int32_t DIALUP_CALL RegisterDeviceInitializeEvent(IDeviceInitializeEvent*) override { return 0; }
    int32_t DIALUP_CALL UnRegisterDeviceInitializeEvent(IDeviceInitializeEvent*) override { return 0; }
    bool DIALUP_CALL GetPortInfo(int32_t portKind, DevicePort* out) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_nEntered;
        if (++m_nInside > m_nMostInside) {
            m_nMostInside = m_nInside;
        }
        m_cv.wait(lock, [this] { return !m_bClosed; });
        --m_nInside;
        if (portKind != 0) {
            return false;
        }
        std::memset(out, 0, sizeof(*out));
        std::strcpy(out->szDeviceName, "Gated Modem");
        out->iPortNo = 7;
        return true;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bClosed = false;
        }
        m_cv.notify_all();
    }
    int Entered() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nEntered;
    }
    int MostInside() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nMostInside;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bClosed = true;
    int m_nEntered = 0;
    int m_nInside = 0;
    int m_nMostInside = 0;
};

ProfileData MakeProfile(const std::u16string& name) {
    ProfileData data;
    std::memset(&data, 0, sizeof(data));
    std::memcpy(data.wszProfileName, name.data(), name.size() * sizeof(char16_t));
    return data;
}

std::string ModemNameInLibrary() {
    char name[256] = {0};
    OSDIALUPSIM_GetCurrentModemName(name, sizeof(name));
    return name;
}

class DeviceEventTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        CreateService();
        ASSERT_EQ(m_pService->RegisterNetConnectEvent(&m_handler), 1);
    }
    void TearDown() override {
        if (m_pService != nullptr) {
            m_pService->UnRegisterNetConnectEvent(&m_handler);
        }
        ServiceTest::TearDown();
    }
    // Dials `name` and waits until the connection is up and listed.
    void Dial(const std::u16string& name) {
        const ProfileData profile = MakeProfile(name);
        const size_t before = m_handler.Statuses().size();
        ASSERT_TRUE(m_pService->Connect(&profile, 0));
        ASSERT_TRUE(WaitForLibraryIdle());
        // The dial's own record (state 8) and the connection change's (state 1) both arrive.
        ASSERT_TRUE(m_handler.WaitForStatuses(before + 2));
        INetConnectStatus* status = m_pService->GetConnectStatus();
        ASSERT_NE(status, nullptr);
        status->Release();
    }

    RecordingHandler m_handler;
};

}  // namespace

TEST_F(DeviceEventTest, InitialisationLearnsTheModemAndReportsItsConnections) {
    OSDIALUPSIM_AddExternalConnection("Already up", kModemName, "Modem");
    OSDIALUPSIM_AddExternalConnection("Other device", "Another Modem", "Modem");
    ASSERT_TRUE(WaitForLibraryIdle());
    // Only the connection on the service's modem was reported as it came up.
    ASSERT_TRUE(m_handler.WaitForStatuses(1));
    const size_t before = m_handler.Statuses().size();

    m_host.DeviceMgr().Replug();
    ASSERT_TRUE(m_host.DeviceMgr().WaitIdle(20000));
    ASSERT_TRUE(dialup_test::WaitUntil(
        [&] { return m_traces.Has(4, "InitThread: Dialup module to do initDevice and connect status"); }));
    ASSERT_TRUE(m_handler.WaitForStatuses(before + 1));
    const std::vector<SeenStatus> reported = m_handler.Statuses().back();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].profileName, u"Already up");
    EXPECT_EQ(reported[0].state, kConnectStateConnected);
    EXPECT_EQ(ModemNameInLibrary(), kModemName);
    EXPECT_TRUE(m_traces.Has(4, "INIT_DEV_SUCCESS: m_initThread.StartThread(this, &CDialUpServiceImpl::InitThread)"));
    EXPECT_TRUE(m_traces.Has(4, "InitThread: Dialup module to do initDevice and connect status"));
}

TEST_F(DeviceEventTest, InitialisationWithNoConnectionStillReportsAnEmptySet) {
    EXPECT_EQ(Impl()->OnDeviceInitializeEvent(kEventInitDevSuccess, nullptr), 1);
    ASSERT_TRUE(m_handler.WaitForStatuses(1));
    EXPECT_TRUE(m_handler.Statuses()[0].empty());
}

TEST_F(DeviceEventTest, AnInitialisationDuringARunIsRunOnceMoreNeverTwiceAtOnce) {
    GatedDeviceMgr gated;
    m_host.Container().Register<IDeviceMgr>(DEVICEMGR_PLUGIN_GUID, kDeviceMgrInterfaceNo, &gated);

    EXPECT_EQ(Impl()->OnDeviceInitializeEvent(kEventInitDevSuccess, nullptr), 1);
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return gated.Entered() == 1; }));
    // Unplugged and plugged back while the first run still asks for the old modem.
    EXPECT_EQ(Impl()->OnDeviceInitializeEvent(kEventDeviceChanged, nullptr), 1);
    EXPECT_EQ(Impl()->OnDeviceInitializeEvent(kEventInitDevSuccess, nullptr), 1);
    EXPECT_EQ(Impl()->OnDeviceInitializeEvent(kEventInitDevSuccess, nullptr), 1);
    gated.Open();

    ASSERT_TRUE(dialup_test::WaitUntil([&] { return OSDIALUPSIM_GetCallCount("OS_DIALUP_SetCurrentModemName") == 2; }));
    // The connection-change path asks too; each run asks once per initialisation.
    EXPECT_EQ(gated.MostInside(), 1);
    EXPECT_EQ(ModemNameInLibrary(), "Gated Modem");
    DestroyService();
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_SetCurrentModemName"), 2);
}

TEST_F(DeviceEventTest, DeviceChangeBeforeAnyDialReportsAnEmptyDisconnectedRecord) {
    EXPECT_EQ(Impl()->OnDeviceInitializeEvent(kEventDeviceChanged, nullptr), 1);
    ASSERT_TRUE(m_handler.WaitForStatuses(1));
    const std::vector<SeenStatus> reported = m_handler.Statuses()[0];
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].profileName, u"");
    EXPECT_EQ(reported[0].deviceName, u"");
    EXPECT_EQ(reported[0].state, kConnectStateDisconnected);
    EXPECT_TRUE(m_traces.Has(4, "DEVICE_CHANGED || DEVICE_INVALID : m_strModemName = NULL"));
}

TEST_F(DeviceEventTest, DeviceChangeForgetsTheConnectionsAndReportsTheLastDial) {
    Dial(u"UMTS");
    const size_t before = m_handler.Statuses().size();
    EXPECT_EQ(Impl()->OnDeviceInitializeEvent(kEventDeviceChanged, nullptr), 1);
    EXPECT_EQ(m_pService->GetConnectStatus(), nullptr);
    ASSERT_TRUE(m_handler.WaitForStatuses(before + 1));
    const std::vector<SeenStatus> reported = m_handler.Statuses()[before];
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].profileName, u"UMTS");
    EXPECT_EQ(reported[0].deviceName, u"Simulated Modem");
    EXPECT_EQ(reported[0].state, kConnectStateDisconnected);
    // With the handle forgotten, a hang-up without a name finds nothing to take down.
    EXPECT_EQ(m_pService->Disconnect(nullptr), 0);
}

TEST_F(DeviceEventTest, PowerEventsOtherThanHibernationOnlyTrace) {
    const int32_t wakeup = kPowerWakeup;
    const int32_t other = 2;
    const int32_t hibernation = kPowerHibernation;
    const struct {
        int32_t event;
        const int32_t* data;
        const char* trace;  // the one trace between begin and end, or null
    } cases[] = {
        {kEventDevicePowerManagement, &wakeup, "CDialUpServiceImpl:OnDeviceMgrEvent(), OS_POWERMGR_WAKEUP called"},
        {kEventDevicePowerManagement, &other, nullptr},
        {kEventDevicePowerManagement, nullptr, nullptr},
        {1234, &hibernation, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("event=" + std::to_string(c.event));
        m_traces.Clear();
        EXPECT_EQ(Impl()->OnDeviceMgrEvent(c.event, c.data), 1);
        std::vector<std::string> expected{"CDialUpServiceImpl::OnDeviceMgrEvent() begin!"};
        if (c.data != nullptr && c.event == kEventDevicePowerManagement) {
            expected.push_back("CDialUpServiceImpl:OnDeviceMgrEvent(): EVENT_DEVICE_POWER_MANAGEMENT!");
        }
        if (c.trace != nullptr) {
            expected.push_back(c.trace);
        }
        expected.push_back("CDialUpServiceImpl::OnDeviceMgrEvent() end!");
        EXPECT_EQ(m_traces.Texts(), expected);
    }
    EXPECT_TRUE(m_handler.Statuses().empty());
    EXPECT_TRUE(m_handler.Messages().empty());
}

TEST_F(DeviceEventTest, HibernationWithNothingConnectedPostsNothing) {
    const int32_t hibernation = kPowerHibernation;
    EXPECT_EQ(Impl()->OnDeviceMgrEvent(kEventDevicePowerManagement, &hibernation), 1);
    EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl:OnDeviceMgrEvent() OS_POWERMGR_HIBERNATION end"));
    // Nothing was queued: a later post is the first thing the handler sees.
    Impl()->PostSendingString(u"7500");
    ASSERT_TRUE(m_handler.WaitForMessages(1));
    EXPECT_EQ(m_handler.Messages(), std::vector<std::u16string>{u"7500"});
    EXPECT_TRUE(m_handler.Statuses().empty());
}

TEST_F(DeviceEventTest, HibernationHangsUpTheDialledConnectionAndReportsIt) {
    Dial(u"UMTS");
    const size_t before = m_handler.Statuses().size();
    ASSERT_TRUE(m_host.DeviceMgr().Hibernate());
    ASSERT_TRUE(m_host.DeviceMgr().WaitIdle(20000));
    const bool bEnded = dialup_test::WaitUntil([&] { return m_traces.Has(1, "Disconnect: end"); });
    EXPECT_TRUE(bEnded);
    if (!bEnded) {
        for (const std::string& text : m_traces.Texts()) {
            ADD_FAILURE() << "trace: " << text;
        }
    }
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
    ASSERT_TRUE(m_handler.WaitForStatuses(before + 1));
    bool bReported = false;
    for (const auto& set : m_handler.Statuses()) {
        for (const SeenStatus& seen : set) {
            bReported |= seen.profileName == u"UMTS" && seen.state == kConnectStateDisconnected;
        }
    }
    EXPECT_TRUE(bReported);
}

// Where a dial stands when a device change or hibernation lands, each held there by the
// simulated library until the event has been handled.
enum class DialStage {
    kInsideConnect,    // a dial without callback still inside OS_DIALUP_Connect
    kStepsArriving,    // Connect returned; the steps still arrive, the connection is not up
    kUpNotYetReported, // the connection is up in the library, the callback not yet told
    kUpNotYetListed,   // reported as connected, the connection change not yet delivered
};

struct InterruptionCase {
    const char* name;
    DialStage stage;
};

void PrintTo(const InterruptionCase& c, std::ostream* os) { *os << c.name; }

const InterruptionCase kInterruptionCases[] = {
    {"inside Connect", DialStage::kInsideConnect},
    {"steps arriving", DialStage::kStepsArriving},
    {"up, not yet reported", DialStage::kUpNotYetReported},
    {"reported, not yet listed", DialStage::kUpNotYetListed},
};

class DialInterruptionTest : public DeviceEventTest, public ::testing::WithParamInterface<InterruptionCase> {
protected:
    // Starts a dial of "UMTS" and holds it at `stage`. The dial runs on a thread of its own for
    // the stage inside Connect; the other stages hold the library after Connect returned true.
    void StartHeldDial(DialStage stage) {
        m_profile = MakeProfile(u"UMTS");
        switch (stage) {
        case DialStage::kInsideConnect:
            OSDIALUPSIM_HoldDials(1);
            m_dial = std::thread([this] { m_nDialled.store(m_pService->Connect(&m_profile, 1) ? 1 : 0); });
            ASSERT_TRUE(dialup_test::WaitUntil([] { return OSDIALUPSIM_GetDialsHeld() == 1; }));
            return;
        case DialStage::kStepsArriving:
            OSDIALUPSIM_HoldDials(1);
            ASSERT_TRUE(m_pService->Connect(&m_profile, 0));
            ASSERT_TRUE(dialup_test::WaitUntil([] { return OSDIALUPSIM_GetDialsHeld() == 1; }));
            return;
        case DialStage::kUpNotYetReported:
            OSDIALUPSIM_HoldFinalReports(1);
            ASSERT_TRUE(m_pService->Connect(&m_profile, 0));
            ASSERT_TRUE(dialup_test::WaitUntil([] { return OSDIALUPSIM_GetFinalReportsHeld() == 1; }));
            return;
        case DialStage::kUpNotYetListed:
            OSDIALUPSIM_HoldEvents(1);
            ASSERT_TRUE(m_pService->Connect(&m_profile, 0));
            ASSERT_TRUE(dialup_test::WaitUntil([this] { return m_traces.Has(4, "DialupCallBack: OS_DIALUP_Connected"); }));
            return;
        }
    }
    void ReleaseDial() {
        OSDIALUPSIM_HoldDials(0);
        OSDIALUPSIM_HoldFinalReports(0);
        OSDIALUPSIM_HoldEvents(0);
        if (m_dial.joinable()) {
            m_dial.join();
        }
        ASSERT_TRUE(m_host.DeviceMgr().WaitIdle(20000));
        ASSERT_TRUE(WaitForLibraryIdle());
        // The status worker has delivered everything posted so far.
        Impl()->PostDialUpStatus(u"(marker)", u"", kConnectStateDisconnected);
        ASSERT_TRUE(dialup_test::WaitUntil([&] { return CountStates(u"(marker)", kConnectStateDisconnected) == 1; }));
    }
    int CountStates(const std::u16string& profile, int32_t state) const {
        int count = 0;
        for (const auto& set : m_handler.Statuses()) {
            for (const SeenStatus& seen : set) {
                count += (profile == u"*" || seen.profileName == profile) && seen.state == state ? 1 : 0;
            }
        }
        return count;
    }
    int ListedConnections() {
        INetConnectStatus* status = m_pService->GetConnectStatus();
        if (status == nullptr) {
            return 0;  // nothing listed
        }
        int count = 0;
        for (status->MoveFirst(); status->GetProfileName() != nullptr; status->MoveNext()) {
            ++count;
        }
        status->Release();
        return count;
    }
    // Nothing of the interrupted dial is left, and the next dial dials.
    void ExpectNextDialDials() {
        const ProfileData next = MakeProfile(u"Next");
        ASSERT_TRUE(m_pService->Connect(&next, 0));
        ASSERT_TRUE(WaitForLibraryIdle());
        EXPECT_TRUE(dialup_test::WaitUntil([&] { return CountStates(u"Next", kConnectStateDialled) == 1; }));
        EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 1);
    }

    ProfileData m_profile{};
    std::thread m_dial;
    std::atomic<int> m_nDialled{-1};
};

// A device change that a dial spans ends it as a failed dial, whichever stage it reached:
// hung up, state 5 reported once, never reported as connected, nothing left listed.
class DeviceChangeDuringDialTest : public DialInterruptionTest {};
class HibernationDuringDialTest : public DialInterruptionTest {};

TEST_P(DeviceChangeDuringDialTest, EndsTheDialUnderWayAsAFailedDial) {
    const InterruptionCase& c = GetParam();
    StartHeldDial(c.stage);
    ASSERT_TRUE(m_host.DeviceMgr().Unplug());
    ASSERT_TRUE(m_host.DeviceMgr().WaitIdle(20000));
    ReleaseDial();

    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
    EXPECT_EQ(CountStates(u"*", kConnectStateDialFailed), 1);
    EXPECT_EQ(CountStates(u"*", kConnectStateDialled), 0);
    EXPECT_FALSE(m_traces.Has(4, "DialupCallBack: OS_DIALUP_Connected"));
    EXPECT_EQ(ListedConnections(), 0);
    if (c.stage == DialStage::kInsideConnect) {
        EXPECT_EQ(m_nDialled.load(), 0);
    }

    ASSERT_TRUE(m_host.DeviceMgr().Replug());
    ASSERT_TRUE(m_host.DeviceMgr().WaitIdle(20000));
    ExpectNextDialDials();
}

// A hibernation leaves no connection of the service up, including one whose handle is known
// only from the dial under way and one not listed yet; after wake-up the next dial dials.
TEST_P(HibernationDuringDialTest, LeavesNoConnectionOfOursUp) {
    const InterruptionCase& c = GetParam();
    StartHeldDial(c.stage);
    ASSERT_TRUE(m_host.DeviceMgr().Hibernate());
    if (c.stage == DialStage::kInsideConnect) {
        // The hibernation then waits for the connect lock; the dial is let go only once it has
        // been ended, which the device manager's thread does before that wait.
        ASSERT_TRUE(dialup_test::WaitUntil(
            [this] { return m_traces.Has(2, "OS_POWERMGR_HIBERNATION : the dial under way is ended"); }));
    } else {
        // Nothing holds the hibernation up but a dial inside Connect.
        ASSERT_TRUE(m_host.DeviceMgr().WaitIdle(20000));
        EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
    }
    ReleaseDial();

    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
    EXPECT_EQ(ListedConnections(), 0);
    EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl:OnDeviceMgrEvent() OS_POWERMGR_HIBERNATION end"));
    if (c.stage == DialStage::kUpNotYetListed) {
        // It was reported as connected, and its hang-up is reported too.
        EXPECT_EQ(CountStates(u"UMTS", kConnectStateDialled), 1);
        EXPECT_GE(CountStates(u"UMTS", kConnectStateDisconnected), 1);
    } else {
        EXPECT_EQ(CountStates(u"*", kConnectStateDialFailed), 1);
        EXPECT_EQ(CountStates(u"*", kConnectStateDialled), 0);
    }

    ASSERT_TRUE(m_host.DeviceMgr().Wakeup());
    ASSERT_TRUE(m_host.DeviceMgr().WaitIdle(20000));
    ExpectNextDialDials();
}

std::string StageName(const ::testing::TestParamInfo<InterruptionCase>& info) {
    std::string name;
    for (const char* p = info.param.name; *p != 0; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

// Once reported as connected, a dial is no longer under way: a device change then follows the
// connection-change rules instead.
INSTANTIATE_TEST_SUITE_P(Stages, DeviceChangeDuringDialTest,
                         ::testing::Values(kInterruptionCases[0], kInterruptionCases[1], kInterruptionCases[2]),
                         StageName);
INSTANTIATE_TEST_SUITE_P(Stages, HibernationDuringDialTest, ::testing::ValuesIn(kInterruptionCases), StageName);

// A second dial while the first is still under way hangs the first up as stale; the library tells
// nobody of a dial hung up while it runs, so the service reports that dial's end itself, once.
TEST_F(DialInterruptionTest, ANewDialEndsTheDialStillUnderWayAndReportsItOnce) {
    StartHeldDial(DialStage::kStepsArriving);
    const ProfileData second = MakeProfile(u"MMS");
    ASSERT_TRUE(m_pService->Connect(&second, 0));
    ReleaseDial();

    EXPECT_EQ(CountStates(u"UMTS", kConnectStateDialFailed), 1);
    EXPECT_EQ(CountStates(u"UMTS", kConnectStateDialled), 0);
    EXPECT_EQ(CountStates(u"MMS", kConnectStateDialled), 1);
    EXPECT_EQ(CountStates(u"*", kConnectStateDialFailed), 1);
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 1);
}
