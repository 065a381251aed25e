// Abandoning a dial: the cancel request seen by a Connect still running, the hang-up of what
// the dial left behind, the bounded wait and the report of the outcome.
//
// This program puts its own OS_DIALUP_Connect and OS_DIALUP_Disconnect in front of the
// simulated library's. The first runs what a test asks for while the dial is under way. The
// second hands the call on and, while a test wants hang-ups to complete, waits (bounded, real
// time) until the library has taken the connection down: the library finishes a hang-up on a
// thread of its own, and the service's polls under the virtual clock cost no real time.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Interface/IHostNotice.h"
#include "Interface/INetSrv.h"
#include "Interface/PluginIds.h"
#include "DialPathTestSupport.h"
#include "ServiceFixture.h"

namespace {

using namespace dial_path_test;

std::mutex g_hookMutex;
std::function<void()> g_beforeDial;
std::atomic<bool> g_bSettleHangUps{true};

using ConnectFunction = int(DIALUP_CALL*)(const DialParams*, int, OS_DIALUP_CALLBACK, OS_DIALUP_HCONN*, uint32_t*);
using DisconnectFunction = int(DIALUP_CALL*)(OS_DIALUP_HCONN, uint32_t*);

void SetBeforeDial(std::function<void()> before) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_beforeDial = std::move(before);
}

}  // namespace

extern "C" int DIALUP_CALL OS_DIALUP_Connect(const DialParams* params, int connectType, OS_DIALUP_CALLBACK progress,
                                             OS_DIALUP_HCONN* handle, uint32_t* error) {
    std::function<void()> before;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        before = g_beforeDial;
    }
    if (before) {
        before();
    }
    static const auto library = reinterpret_cast<ConnectFunction>(dlsym(RTLD_NEXT, "OS_DIALUP_Connect"));
    return library == nullptr ? -1 : library(params, connectType, progress, handle, error);
}

extern "C" int DIALUP_CALL OS_DIALUP_Disconnect(OS_DIALUP_HCONN handle, uint32_t* error) {
    static const auto library = reinterpret_cast<DisconnectFunction>(dlsym(RTLD_NEXT, "OS_DIALUP_Disconnect"));
    const int live = OSDIALUPSIM_GetLiveConnectionCount();
    const int result = library == nullptr ? -1 : library(handle, error);
    if (result == 0 && live > 0 && g_bSettleHangUps.load()) {
        dialup_test::WaitUntil([live] { return OSDIALUPSIM_GetLiveConnectionCount() < live; }, std::chrono::seconds(5));
    }
    return result;
}

namespace {

const std::u16string kSync = u"#sync#";
const char* const kInCancel = "CDialUpServiceImpl::DialupCallBack(), in Cancel process!";
const char* const kNothingToCancel = "NULL == m_lastDialUpStatus.wstrProfileName || NULL == m_lastDialUpStatus.hRasConn";
constexpr int32_t kNoProgressState = 6;


// Holds every caller until opened; counts the callers that reached it.
class Gate {
public:
    void Pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_nEntered;
        m_cv.wait(lock, [this] { return m_bOpen; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bOpen = true;
        }
        m_cv.notify_all();
    }
    bool WaitEntered() {
        return dialup_test::WaitUntil([this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_nEntered > 0;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bOpen = false;
    int m_nEntered = 0;
};

// A host notice service that keeps the user's answer (yes) until the gate opens.
class GatedNotice : public IHostNotice {
public:
    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    bool DIALUP_CALL Notify(int32_t, const HostNotice*) override {
        m_gate.Pass();
        return true;
    }
    Gate m_gate;
};

// A network service whose status answer (usable) takes until the gate opens.
class GatedNetSrv : public INetSrv {
public:
    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    int32_t DIALUP_CALL GetServiceStatus(int32_t* status, int32_t* second) override {
        m_gate.Pass();
        *status = kServiceStatusUsable;
        *second = 0;
        return 0;
    }
    int32_t DIALUP_CALL GetNetworkMode(int32_t* mode, int32_t* second) override {
        *mode = 0;
        *second = 0;
        return 0;
    }
    Gate m_gate;
};

class CancelConnectTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        SetBeforeDial(nullptr);
        g_bSettleHangUps.store(true);
        Start();
    }

    void TearDown() override {
        SetBeforeDial(nullptr);
        g_bSettleHangUps.store(false);
        m_cancel.reset();
        ServiceTest::TearDown();
    }

    void Start() {
        CreateService();
        m_handler = std::make_unique<Handler>();
        ASSERT_EQ(m_pService->RegisterNetConnectEvent(m_handler.get()), 1);
        m_nSyncs = 0;
        Forget();
    }

    void Restart() {
        // The teardown's hang-ups need no settling: it may take down a connection that has
        // already gone while others are still up.
        g_bSettleHangUps.store(false);
        DestroyService();
        ASSERT_TRUE(WaitForLibraryIdle());
        ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
        g_bSettleHangUps.store(true);
        Start();
    }

    void Forget() {
        OSDIALUPSIM_ClearCallRecord();
        m_traces.Clear();
        m_clock.ResetSleeps();
    }

    Delivered Settle() {
        EXPECT_TRUE(WaitForLibraryIdle());
        ++m_nSyncs;
        Impl()->PostSendingString(kSync);
        Impl()->PostDialUpStatus(kSync, u"", kConnectStateNone);
        EXPECT_TRUE(dialup_test::WaitUntil([this] {
            const auto messages = m_handler->Messages();
            const auto statuses = m_handler->Statuses();
            const auto syncMessages = std::count(messages.begin(), messages.end(), kSync);
            const auto syncStatuses = std::count_if(statuses.begin(), statuses.end(), [](const auto& set) {
                return !set.empty() && set[0].profileName == kSync;
            });
            return syncMessages == m_nSyncs && syncStatuses == m_nSyncs;
        }));
        Delivered delivered;
        for (const std::u16string& message : m_handler->Messages()) {
            if (message != kSync) {
                delivered.messages.push_back(message);
            }
        }
        for (const auto& set : m_handler->Statuses()) {
            if (set.empty() || set[0].profileName != kSync) {
                delivered.statuses.push_back(Show(set));
            }
        }
        return delivered;
    }

    Delivered SettleSince(const Delivered& before) {
        const Delivered now = Settle();
        Delivered since;
        since.messages.assign(now.messages.begin() + static_cast<long>(before.messages.size()), now.messages.end());
        since.statuses.assign(now.statuses.begin() + static_cast<long>(before.statuses.size()), now.statuses.end());
        return since;
    }

    bool CancelRequested() {
        const int before = m_traces.Count(kInCancel);
        CDialUpServiceImpl::DialupCallBack(kNoProgressState, 0);
        return m_traces.Count(kInCancel) > before;
    }

    // CancelConnect on a thread of its own, back once its request is raised.
    void RaiseCancel() {
        m_cancel = std::make_unique<Background>([this] { m_pService->CancelConnect(); });
        ASSERT_TRUE(dialup_test::WaitUntil([this] { return CancelRequested(); }));
    }

    // Dials `name` on the modem and waits until every report of it has arrived.
    uint32_t Dial(const std::u16string& name, int32_t connectType = 0) {
        ProfileData profile = MakeProfile(name);
        Put(profile.wszDeviceName, u"Simulated Modem");
        EXPECT_TRUE(m_pService->Connect(&profile, connectType));
        EXPECT_TRUE(WaitForLibraryIdle());
        return OSDIALUPSIM_GetLastDialledHandle();
    }

    // A dial that is not held back by a cancel request left over from before.
    void ExpectTheNextDialGoesOut() {
        EXPECT_FALSE(CancelRequested());
        const int dials = OSDIALUPSIM_GetCallCount("OS_DIALUP_Connect");
        const int stopped = m_traces.Count("throw by CancelConnect");
        const ProfileData next = MakeProfile(u"Next");
        EXPECT_TRUE(m_pService->Connect(&next, 0));
        EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Connect"), dials + 1);
        EXPECT_EQ(m_traces.Count("throw by CancelConnect"), stopped);
    }

    static std::string Handle(uint32_t handle) { return "(handle=" + std::to_string(handle) + ")"; }
    static std::vector<std::string> HangUps() { return CallsStartingWith("OS_DIALUP_Disconnect"); }
    static std::vector<std::string> Queries() { return CallsStartingWith("OS_DIALUP_GetConnectionState"); }

    std::unique_ptr<Handler> m_handler;
    std::unique_ptr<Background> m_cancel;
    long m_nSyncs = 0;
};

}  // namespace

TEST_F(CancelConnectTest, ACancelWithNothingDialledReportsTheLastNamesAndLeavesTheNextDialAlone) {
    const struct {
        const char* name;
        bool bFailedDialBefore;
        std::string status;
    } cases[] = {
        {"nothing dialled yet", false, "||0|0"},
        {"after a dial that failed", true, "UMTS|Simulated Modem|0|0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        if (c.bFailedDialBefore) {
            OSDIALUPSIM_SetConnectFailure(619, 1);
            const ProfileData profile = MakeProfile(u"UMTS");
            EXPECT_FALSE(m_pService->Connect(&profile, 0));
        }
        const Delivered before = Settle();
        Forget();

        m_pService->CancelConnect();
        EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::CancelConnect: entry"));
        EXPECT_TRUE(m_traces.Has(2, kNothingToCancel));
        EXPECT_TRUE(HangUps().empty());
        const Delivered since = SettleSince(before);
        EXPECT_TRUE(since.messages.empty());
        EXPECT_EQ(since.statuses, std::vector<std::string>{c.status});
        ExpectTheNextDialGoesOut();
    }
}

TEST_F(CancelConnectTest, ACancelWhileConnectPreparesStopsThatConnectBeforeItDials) {
    const struct {
        const char* name;
        bool bInTheNotice;  // else in the network check
    } cases[] = {{"held in the host notice", true}, {"held in the network check", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        GatedNotice notice;
        GatedNetSrv netSrv;
        Gate& gate = c.bInTheNotice ? notice.m_gate : netSrv.m_gate;
        if (c.bInTheNotice) {
            m_host.NetSrv().SetServiceStatus(0);
            m_host.Container().Register<IHostNotice>(HOSTNOTICE_PLUGIN_GUID, kHostNoticeInterfaceNo, &notice);
        } else {
            m_host.Container().Register<INetSrv>(NETSRV_PLUGIN_GUID, kNetSrvInterfaceNo, &netSrv);
        }

        std::atomic<int> result{-1};
        {
            const ProfileData profile = MakeProfile(u"UMTS");
            Background connect([&] { result.store(m_pService->Connect(&profile, 0) ? 1 : 0); });
            EXPECT_TRUE(gate.WaitEntered());
            RaiseCancel();
            gate.Open();
            EXPECT_TRUE(connect.WaitDone());
        }
        m_cancel.reset();
        m_host.Container().Register<IHostNotice>(HOSTNOTICE_PLUGIN_GUID, kHostNoticeInterfaceNo, &m_host.HostNotice());
        m_host.Container().Register<INetSrv>(NETSRV_PLUGIN_GUID, kNetSrvInterfaceNo, &m_host.NetSrv());
        m_host.NetSrv().SetServiceStatus(kServiceStatusUsable);

        EXPECT_EQ(result.load(), 0);
        EXPECT_TRUE(m_traces.Has(4, "throw by CancelConnect"));
        EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::Connect, in Cancel proccess"));
        EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Connect"), 0);
        // The cancel then found nothing dialled; Connect's own ending posted no failure record.
        EXPECT_TRUE(m_traces.Has(2, kNothingToCancel));
        const Delivered delivered = Settle();
        EXPECT_EQ(delivered.statuses, std::vector<std::string>{"||0|0"});
        EXPECT_EQ(delivered.messages,
                  c.bInTheNotice ? std::vector<std::u16string>{u"7539"} : std::vector<std::u16string>{});
        ExpectTheNextDialGoesOut();
    }
}

TEST_F(CancelConnectTest, ACancelDuringTheDialHangsUpTheConnectionItLeftBehind) {
    const char* const kBegin = "CDialUpServiceImpl::DialupCallBack() begin!";
    const char* const kNotPassedOn = "DialupCallBack: the dial has already ended, its report is not passed on";
    // The dial's own reports, counted from when the request stands (RaiseCancel probes the
    // callback itself until it does).
    int beginsBefore = 0;
    int heldBefore = 0;
    SetBeforeDial([&] {
        RaiseCancel();
        beginsBefore = m_traces.Count(kBegin);
        heldBefore = m_traces.Count(kInCancel) + m_traces.Count(kNotPassedOn);
    });
    const ProfileData profile = MakeProfile(u"UMTS");
    // The request comes too late to stop the dial: Connect does not look at it afterwards.
    EXPECT_TRUE(m_pService->Connect(&profile, 0));
    SetBeforeDial(nullptr);
    m_cancel.reset();
    const uint32_t handle = OSDIALUPSIM_GetLastDialledHandle();

    EXPECT_EQ(HangUps(), std::vector<std::string>{"OS_DIALUP_Disconnect" + Handle(handle)});
    EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::CancelConnect: call OS_DIALUP_Disconnect"));
    EXPECT_TRUE(
        m_traces.Has(4, "CDialUpServiceImpl::CancelConnect: OS_DIALUP_Disconnected == enStatus.enDialupState"));
    EXPECT_TRUE(m_traces.Has(4, "cancel success"));
    const Delivered delivered = Settle();
    // Every progress report of the dial, however many arrived before the hang-up stopped it, was
    // held back: while the request stood, or, after it, as a report of a dial that had ended.
    EXPECT_EQ(m_traces.Count(kInCancel) + m_traces.Count(kNotPassedOn) - heldBefore,
              m_traces.Count(kBegin) - beginsBefore);
    EXPECT_TRUE(delivered.messages.empty());
    EXPECT_EQ(delivered.statuses, std::vector<std::string>{"UMTS|Simulated Modem|0|0"});
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
    ExpectTheNextDialGoesOut();
}

// A wait asks first: a connection already down, or a query that fails, ends it without a pause.
TEST_F(CancelConnectTest, TheWaitQueriesFirstAndAFailedQueryEndsItAsDone) {
    const struct {
        const char* name;
        bool bQueryFails;
        std::vector<uint32_t> sleeps;
    } cases[] = {
        {"already disconnected at the first query", false, {}},
        {"first query fails", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        const uint32_t handle = Dial(u"UMTS");
        // The connection went down by itself; the service still holds its handle.
        ASSERT_EQ(OSDIALUPSIM_ScheduleDrop(handle, 0), 0);
        const Delivered before = Settle();
        Forget();
        OSDIALUPSIM_SetStateQueryFailure(c.bQueryFails ? 6 : 0, 1);

        m_pService->CancelConnect();
        EXPECT_EQ(HangUps(), std::vector<std::string>{"OS_DIALUP_Disconnect" + Handle(handle)});
        EXPECT_EQ(Queries(), std::vector<std::string>{"OS_DIALUP_GetConnectionState" + Handle(handle)});
        EXPECT_EQ(m_clock.Sleeps(), c.sleeps);
        EXPECT_EQ(m_traces.Has(4, "CDialUpServiceImpl::CancelConnect: OS_DIALUP_GetConnectionState success"),
                  c.bQueryFails);
        EXPECT_TRUE(m_traces.Has(4, "cancel success"));
        const Delivered since = SettleSince(before);
        EXPECT_EQ(since.statuses, std::vector<std::string>{"UMTS|Simulated Modem|0|0"});
        // The handle is forgotten: a second cancel finds nothing.
        Forget();
        m_pService->CancelConnect();
        EXPECT_TRUE(m_traces.Has(2, kNothingToCancel));
        EXPECT_TRUE(HangUps().empty());
    }
}

TEST_F(CancelConnectTest, AFailedHangUpReportsWhatTheLibrarySaysOfTheRealConnection) {
    const uint32_t handle = Dial(u"UMTS");
    const Delivered before = Settle();
    Forget();
    OSDIALUPSIM_SetDisconnectFailure(633, 1);

    m_pService->CancelConnect();
    EXPECT_TRUE(m_traces.Has(1, "CancelConnect: cancel error"));
    EXPECT_EQ(Queries(), std::vector<std::string>{"OS_DIALUP_GetConnectionState" + Handle(handle)});
    EXPECT_TRUE(m_traces.Has(4, "DISCONNECTFAILED, but report CONNECTED"));
    EXPECT_TRUE(m_traces.Has(1, "CDialUpServiceImpl::CancelConnect: cancel fail"));
    const Delivered since = SettleSince(before);
    // No message code or error text for a failed cancel: the record alone says it.
    EXPECT_TRUE(since.messages.empty());
    EXPECT_EQ(since.statuses, std::vector<std::string>{"UMTS|Simulated Modem|1|0"});
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 1);
    EXPECT_FALSE(CancelRequested());

    // Asked about, then forgotten: the next cancel has nothing to hang up.
    Forget();
    m_pService->CancelConnect();
    EXPECT_TRUE(m_traces.Has(2, kNothingToCancel));
    EXPECT_TRUE(HangUps().empty());
}

TEST_F(CancelConnectTest, ARequestAnsweredByTheConnectBeforeReportsTheDialledConnectionAsItIs) {
    const struct {
        const char* name;
        bool bDropped;
        std::string status;
        const char* trace;
    } cases[] = {
        {"dialled connection still up", false, "First|Simulated Modem|1|0", "DISCONNECTFAILED, but report CONNECTED"},
        {"dialled connection gone", true, "First|Simulated Modem|0|0", "DISCONNECTFAILED, but report DISCONNECTED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        // Type 2: the service does not learn the modem's name, so a second dial is not taken
        // for the same connection.
        const uint32_t first = Dial(u"First", 2);
        if (c.bDropped) {
            ASSERT_EQ(OSDIALUPSIM_ScheduleDrop(first, 0), 0);
        }
        const Delivered before = Settle();
        Forget();
        GatedNetSrv netSrv;
        m_host.Container().Register<INetSrv>(NETSRV_PLUGIN_GUID, kNetSrvInterfaceNo, &netSrv);

        std::atomic<int> result{-1};
        {
            const ProfileData second = MakeProfile(u"Second");
            Background connect([&] { result.store(m_pService->Connect(&second, 0) ? 1 : 0); });
            EXPECT_TRUE(netSrv.m_gate.WaitEntered());
            RaiseCancel();
            netSrv.m_gate.Open();
            EXPECT_TRUE(connect.WaitDone());
        }
        m_cancel.reset();
        m_host.Container().Register<INetSrv>(NETSRV_PLUGIN_GUID, kNetSrvInterfaceNo, &m_host.NetSrv());

        EXPECT_EQ(result.load(), 0);
        EXPECT_TRUE(m_traces.Has(4, "throw by CancelConnect"));
        EXPECT_TRUE(m_traces.Has(2, "m_bCancelConnect has been changed to false!"));
        EXPECT_TRUE(m_traces.Has(4, c.trace));
        EXPECT_TRUE(m_traces.Has(1, "CDialUpServiceImpl::CancelConnect: cancel fail"));
        EXPECT_TRUE(HangUps().empty());
        EXPECT_EQ(Queries(), std::vector<std::string>{"OS_DIALUP_GetConnectionState" + Handle(first)});
        const Delivered since = SettleSince(before);
        EXPECT_EQ(since.statuses, std::vector<std::string>{c.status});
        EXPECT_FALSE(CancelRequested());
    }
}

TEST_F(CancelConnectTest, AHangUpThatNeverCompletesEndsTheWaitAndReportsTheConnectionUp) {
    const uint32_t handle = Dial(u"UMTS");
    const Delivered before = Settle();
    Forget();
    OSDIALUPSIM_SetHangUpNeverCompletes(1);
    g_bSettleHangUps.store(false);

    const uint64_t start = m_clock.NowMs();
    {
        Background cancel([this] { m_pService->CancelConnect(); });
        EXPECT_TRUE(cancel.WaitDone()) << "CancelConnect kept waiting for a hang-up that never completes";
        // Lets a wait without a bound end, so the thread can be joined; it stays on, so that
        // the hang-ups of the teardown end too.
        OSDIALUPSIM_SetStateQueryFailure(6, OSDIALUPSIM_ALWAYS);
    }

    // 200 polls of the connection, then one query of its real state.
    const std::vector<std::string> queries = Queries();
    EXPECT_EQ(queries.size(), 201u);
    EXPECT_EQ(std::count(queries.begin(), queries.end(), "OS_DIALUP_GetConnectionState" + Handle(handle)), 201);
    EXPECT_EQ(m_clock.Sleeps(), std::vector<uint32_t>(200, 100));
    EXPECT_GE(m_clock.NowMs() - start, 20000u);
    EXPECT_TRUE(m_traces.Has(2, "CDialUpServiceImpl::CancelConnect: hang-up not reported within the wait"));
    EXPECT_TRUE(m_traces.Has(4, "DISCONNECTFAILED, but report CONNECTED"));
    EXPECT_TRUE(m_traces.Has(1, "CDialUpServiceImpl::CancelConnect: cancel fail"));
    EXPECT_FALSE(m_traces.Has(4, "cancel success"));
    const Delivered since = SettleSince(before);
    EXPECT_EQ(since.statuses, std::vector<std::string>{"UMTS|Simulated Modem|1|0"});
    EXPECT_FALSE(CancelRequested());
}
