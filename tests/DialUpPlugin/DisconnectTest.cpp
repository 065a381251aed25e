// Hanging up a connection: choosing the target, the wait for the hang-up, the reports of a
// failure and the hibernation rule.
//
// The simulated library finishes a hang-up on a thread of its own, while the service's polls
// under the virtual clock cost no real time: 200 of them can pass before that thread has run.
// This program puts its own OS_DIALUP_Disconnect in front of the library's, which hands the
// call on and, when a test wants the hang-up to complete, waits (bounded, real time) until the
// library has taken the connection down, as 100 ms of real sleep would allow.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DialPathTestSupport.h"
#include "ServiceFixture.h"

namespace {

using namespace dial_path_test;

std::atomic<bool> g_bSettleHangUps{true};

using DisconnectFunction = int(DIALUP_CALL*)(OS_DIALUP_HCONN, uint32_t*);

}  // namespace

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
const int32_t kHibernation = kPowerHibernation;


// A connection-change callback registered ahead of the service's: while it is closed, the
// library's event thread waits in it, so the service keeps its picture of the connections.
struct EventHold {
    std::mutex mutex;
    std::condition_variable cv;
    bool bClosed = false;
    int nHeld = 0;
};
EventHold g_hold;

void DIALUP_CALL HoldEvents(int32_t, uint16_t) {
    std::unique_lock<std::mutex> lock(g_hold.mutex);
    if (!g_hold.bClosed) {
        return;
    }
    ++g_hold.nHeld;
    g_hold.cv.notify_all();
    g_hold.cv.wait(lock, [] { return !g_hold.bClosed; });
}

void CloseEvents() {
    std::lock_guard<std::mutex> lock(g_hold.mutex);
    g_hold.bClosed = true;
    g_hold.nHeld = 0;
}

void OpenEvents() {
    {
        std::lock_guard<std::mutex> lock(g_hold.mutex);
        g_hold.bClosed = false;
    }
    g_hold.cv.notify_all();
}

bool WaitEventHeld() {
    return dialup_test::WaitUntil([] {
        std::lock_guard<std::mutex> lock(g_hold.mutex);
        return g_hold.nHeld > 0;
    });
}

class DisconnectTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        g_bSettleHangUps.store(true);
        Start();
    }

    void TearDown() override {
        OpenEvents();
        g_bSettleHangUps.store(false);
        ServiceTest::TearDown();
    }

    void Start() {
        uint32_t error = 0;
        ASSERT_EQ(OS_DIALUP_RegisterEvent(&HoldEvents, &error), 0);
        CreateService();
        m_handler = std::make_unique<Handler>();
        ASSERT_EQ(m_pService->RegisterNetConnectEvent(m_handler.get()), 1);
        m_nSyncs = 0;
        Forget();
    }

    void Restart() {
        OpenEvents();
        // The teardown's hang-ups need no settling: it may take down a connection that has
        // already gone while others are still up.
        g_bSettleHangUps.store(false);
        DestroyService();
        ASSERT_TRUE(WaitForLibraryIdle());
        ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
        g_bSettleHangUps.store(true);
        Start();
    }

    // Starts the records of calls, sleeps and traces afresh.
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

    // What arrived after `before`.
    Delivered SettleSince(const Delivered& before) {
        const Delivered now = Settle();
        Delivered since;
        since.messages.assign(now.messages.begin() + static_cast<long>(before.messages.size()), now.messages.end());
        since.statuses.assign(now.statuses.begin() + static_cast<long>(before.statuses.size()), now.statuses.end());
        return since;
    }

    // A connection of the system on the service's modem, once the service lists it.
    uint32_t AddConnection(const char* profile, const char* deviceType = "Modem") {
        const uint32_t handle = OSDIALUPSIM_AddExternalConnection(profile, kModemName, deviceType);
        EXPECT_NE(handle, 0u);
        EXPECT_TRUE(WaitForLibraryIdle());
        return handle;
    }

    void Hibernate() { EXPECT_EQ(m_host.DeviceMgr().FireDeviceMgrEvent(kEventDevicePowerManagement, &kHibernation), 1); }

    static std::string Handle(uint32_t handle) { return "(handle=" + std::to_string(handle) + ")"; }
    static std::vector<std::string> HangUps() { return CallsStartingWith("OS_DIALUP_Disconnect"); }
    static std::vector<std::string> Queries() { return CallsStartingWith("OS_DIALUP_GetConnectionState"); }

    int Index(const std::string& text) const {
        const std::vector<std::string> texts = m_traces.Texts();
        const auto it = std::find(texts.begin(), texts.end(), text);
        return it == texts.end() ? -1 : static_cast<int>(it - texts.begin());
    }

    // After a hibernation the next refusal is reported again: the flag did not outlive it.
    void ExpectNotHibernating() {
        const Delivered before = Settle();
        EXPECT_EQ(m_pService->Disconnect(u"Nobody"), 0);
        const Delivered since = SettleSince(before);
        EXPECT_EQ(since.messages, std::vector<std::u16string>{u"7530"});
        EXPECT_EQ(since.statuses, std::vector<std::string>{"Nobody||0|0"});
    }

    std::unique_ptr<Handler> m_handler;
    long m_nSyncs = 0;
};

}  // namespace

TEST_F(DisconnectTest, WithoutANameTheLastDialledProfileIsTakenOrElseTheFirstListed) {
    const struct {
        const char* name;
        const WideChar* profile;
        bool bDialledOneListed;
    } cases[] = {
        {"null, dialled connection listed second", nullptr, true},
        {"empty, dialled connection listed second", u"", true},
        {"null, nothing dialled", nullptr, false},
        {"empty, nothing dialled", u"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        const uint32_t first = AddConnection("First");
        uint32_t expected = first;
        if (c.bDialledOneListed) {
            // Type 2 dials without learning the modem's name, so "First" does not block it.
            ProfileData mine = MakeProfile(u"Mine");
            Put(mine.wszDeviceName, u"Simulated Modem");
            ASSERT_TRUE(m_pService->Connect(&mine, 2));
            ASSERT_TRUE(WaitForLibraryIdle());
            expected = OSDIALUPSIM_GetLastDialledHandle();
        } else {
            AddConnection("Second");
        }
        Forget();

        EXPECT_EQ(m_pService->Disconnect(c.profile), 1);
        EXPECT_EQ(HangUps(), std::vector<std::string>{"OS_DIALUP_Disconnect" + Handle(expected)});
        EXPECT_TRUE(m_traces.Has(4, "Disconnect: profile is NULL"));
        EXPECT_EQ(m_traces.Has(4, "Disconnect: profile is NULL but find connection"), c.bDialledOneListed);
        EXPECT_TRUE(m_traces.Has(1, "Disconnect: end"));
    }
}

TEST_F(DisconnectTest, NothingToHangUpPosts7530AndADisconnectedRecord) {
    const struct {
        const char* name;
        const WideChar* profile;
        std::string status;
        const char* trace;
    } cases[] = {
        {"no name, nothing listed", nullptr, "||0|0", "Disconnect: profile name is empth"},
        {"a name that is not connected", u"Nobody", "Nobody||0|0", "Disconnect: connect not success"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        EXPECT_EQ(m_pService->Disconnect(c.profile), 0);
        const Delivered delivered = Settle();
        EXPECT_EQ(delivered.messages, std::vector<std::u16string>{u"7530"});
        EXPECT_EQ(delivered.statuses, std::vector<std::string>{c.status});
        EXPECT_TRUE(m_traces.Has(1, c.trace));
        EXPECT_TRUE(HangUps().empty());
    }
}

TEST_F(DisconnectTest, ANameNotListedFindsTheConnectionOnTheModemAndUsesItsOwnName) {
    const struct {
        const char* name;
        uint32_t refusal;
        int32_t result;
        std::vector<std::string> statuses;
    } cases[] = {
        {"hung up", 0, 1, {}},
        {"hang-up refused", 633, 0, {"Listed|Simulated Modem|1|0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        const uint32_t listed = AddConnection("Listed", "PPPoE");
        // The service learns the modem's name from an initialisation run.
        EXPECT_EQ(m_host.DeviceMgr().FireInitializeEvent(kEventInitDevSuccess), 1);
        ASSERT_TRUE(dialup_test::WaitUntil(
            [&] { return m_traces.Has(4, "InitThread: Dialup module to do initDevice and connect status"); }));
        const Delivered before = Settle();
        Forget();
        OSDIALUPSIM_SetDisconnectFailure(c.refusal, 1);

        EXPECT_EQ(m_pService->Disconnect(u"Unlisted"), c.result);
        EXPECT_EQ(HangUps(), std::vector<std::string>{"OS_DIALUP_Disconnect" + Handle(listed)});
        EXPECT_TRUE(m_traces.Has(4, "IsConnected: find Device status as connected"));
        const Delivered since = SettleSince(before);
        std::vector<std::string> own;
        for (const std::string& status : since.statuses) {
            // The connection change reports PPPoE as type 4; the operation's own records say 0.
            if (status.substr(status.size() - 2) == "|0") {
                own.push_back(status);
            }
        }
        EXPECT_EQ(own, c.statuses);
    }
}

TEST_F(DisconnectTest, ASuccessfulHangUpPostsNothingOfItsOwn) {
    const uint32_t handle = AddConnection("Ext", "PPPoE");
    const Delivered before = Settle();
    Forget();

    EXPECT_EQ(m_pService->Disconnect(u"Ext"), 1);
    EXPECT_EQ(HangUps(), std::vector<std::string>{"OS_DIALUP_Disconnect" + Handle(handle)});
    EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::Disconnect: call OS_DIALUP_Disconnect"));
    EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::Disconnect: OS_DIALUP_Disconnected == enStatus.enDialupState"));
    EXPECT_TRUE(m_traces.Has(1, "Disconnect: end"));
    // Only the connection change speaks: its record carries the mapped type (ADSL, 4).
    const Delivered since = SettleSince(before);
    EXPECT_TRUE(since.messages.empty());
    EXPECT_EQ(since.statuses, std::vector<std::string>{"Ext|Simulated Modem|0|4"});
}

TEST_F(DisconnectTest, AFailedHangUpPostsTheErrorTextThenTheStateTheLibraryReports) {
    const struct {
        const char* name;
        uint32_t error;
        bool bQueryFails;
        std::u16string text;
        std::string status;
        const char* trace;
    } cases[] = {
        {"7538, still up", 7538, false, u"7538", "Ext|Simulated Modem|1|0", "DISCONNECTFAILED, but report CONNECTED"},
        {"633, still up", 633, false, u"The modem port is already taken by another connection.",
         "Ext|Simulated Modem|1|0", "DISCONNECTFAILED, but report CONNECTED"},
        {"633, state unknown", 633, true, u"The modem port is already taken by another connection.",
         "Ext|Simulated Modem|0|0", "DISCONNECTFAILED, but report DISCONNECTED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        const uint32_t handle = AddConnection("Ext", "PPPoE");
        // Only the connection's appearance so far; no message has been sent yet.
        ASSERT_TRUE(m_handler->WaitForStatuses(1));
        Delivered before;
        before.statuses.resize(1);
        Forget();
        OSDIALUPSIM_SetDisconnectFailure(c.error, 1);
        OSDIALUPSIM_SetStateQueryFailure(c.bQueryFails ? 6 : 0, 1);

        EXPECT_EQ(m_pService->Disconnect(u"Ext"), 0);
        EXPECT_EQ(Queries(), std::vector<std::string>{"OS_DIALUP_GetConnectionState" + Handle(handle)});
        EXPECT_TRUE(m_traces.Has(1, "CDialUpServiceImpl::Disconnect: OS_DIALUP_Disconnect failed"));
        EXPECT_TRUE(m_traces.Has(1, "Disconnect : disconnect process error"));
        EXPECT_TRUE(m_traces.Has(4, c.trace));
        EXPECT_TRUE(m_traces.Has(1, "Disconnect: failed"));
        // The text is the first message the service ever sends, so it starts the message
        // worker; that comes before the record set is queued.
        const int textQueued = Index("CDialUpServiceImpl::PostSendingString() :m_pSendConnectMsgThread->StartThread");
        ASSERT_GE(textQueued, 0);
        EXPECT_LT(textQueued, Index("CDialUpServiceImpl::PostSendingStatus() begin!"));
        const Delivered since = SettleSince(before);
        EXPECT_EQ(since.messages, std::vector<std::u16string>{c.text});
        EXPECT_EQ(since.statuses, std::vector<std::string>{c.status});
    }
}

// A wait asks first; a state already down, or a query that fails, ends it without a pause.
TEST_F(DisconnectTest, TheWaitQueriesFirstAndPausesOnlyWhileTheStateIsStillUp) {
    const struct {
        const char* name;
        bool bAlreadyDown;
        bool bFirstQueryFails;
        std::vector<uint32_t> sleeps;
    } cases[] = {
        {"already disconnected at the first query", true, false, {}},
        {"first query fails", false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        const uint32_t handle = AddConnection("Ext");
        if (c.bAlreadyDown) {
            // Down in the library, still listed by the service.
            CloseEvents();
            ASSERT_EQ(OSDIALUPSIM_RemoveExternalConnection(handle), 0);
            ASSERT_TRUE(WaitEventHeld());
        }
        Forget();
        OSDIALUPSIM_SetStateQueryFailure(c.bFirstQueryFails ? 6 : 0, 1);

        EXPECT_EQ(m_pService->Disconnect(u"Ext"), 1);
        EXPECT_EQ(Queries(), std::vector<std::string>{"OS_DIALUP_GetConnectionState" + Handle(handle)});
        OpenEvents();
        EXPECT_EQ(m_clock.Sleeps(), c.sleeps);
        EXPECT_EQ(m_traces.Has(4, "CDialUpServiceImpl::Disconnect: OS_DIALUP_GetConnectionState failed"),
                  c.bFirstQueryFails);
        EXPECT_TRUE(m_traces.Has(1, "Disconnect: end"));
    }
}

TEST_F(DisconnectTest, AHangUpThatNeverCompletesEndsTheWaitAndReportsTheConnectionUp) {
    const struct {
        const char* name;
        bool bHibernating;
        std::vector<std::string> statuses;
    } cases[] = {
        {"host request", false, {"Ext|Simulated Modem|1|0"}},
        {"hibernation", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        const uint32_t handle = AddConnection("Ext", "PPPoE");
        const Delivered before = Settle();
        Forget();
        OSDIALUPSIM_SetHangUpNeverCompletes(1);
        g_bSettleHangUps.store(false);

        std::atomic<int32_t> result{-1};
        const uint64_t start = m_clock.NowMs();
        {
            Background disconnect([&] {
                if (c.bHibernating) {
                    Hibernate();
                } else {
                    result.store(m_pService->Disconnect(u"Ext"));
                }
            });
            EXPECT_TRUE(disconnect.WaitDone()) << "Disconnect kept waiting for a hang-up that never completes";
            // Lets a wait without a bound end, so the thread can be joined; it stays on, so
            // that the hang-ups of the next start and of the teardown end too.
            OSDIALUPSIM_SetStateQueryFailure(6, OSDIALUPSIM_ALWAYS);
        }
        if (!c.bHibernating) {
            EXPECT_EQ(result.load(), 0);
        }
        // 200 polls of the connection, then one query of its real state.
        const std::vector<std::string> queries = Queries();
        EXPECT_EQ(queries.size(), 201u);
        EXPECT_EQ(std::count(queries.begin(), queries.end(), "OS_DIALUP_GetConnectionState" + Handle(handle)), 201);
        EXPECT_EQ(m_clock.Sleeps(), std::vector<uint32_t>(200, 100));
        EXPECT_GE(m_clock.NowMs() - start, 20000u);
        EXPECT_TRUE(m_traces.Has(2, "CDialUpServiceImpl::Disconnect: hang-up not reported within the wait"));
        EXPECT_FALSE(m_traces.Has(1, "Disconnect: end"));
        EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 1);
        const Delivered since = SettleSince(before);
        EXPECT_TRUE(since.messages.empty());
        EXPECT_EQ(since.statuses, c.statuses);
        if (c.bHibernating) {
            ExpectNotHibernating();
        }
    }
}

TEST_F(DisconnectTest, TheWaitFollowsTheConnectionItHungUpAndKeepsTheDialledOne) {
    const struct {
        const char* name;
        bool bCancel;  // what takes the dialled connection down afterwards
    } cases[] = {{"then a hang-up without a name", false}, {"then a cancel", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        const ProfileData mine = MakeProfile(u"Mine");
        ASSERT_TRUE(m_pService->Connect(&mine, 0));
        ASSERT_TRUE(WaitForLibraryIdle());
        const uint32_t dialled = OSDIALUPSIM_GetLastDialledHandle();
        const uint32_t external = AddConnection("Ext");
        Forget();

        // The connection change that follows would query the dialled connection too: it waits.
        CloseEvents();
        const uint64_t start = m_clock.NowMs();
        EXPECT_EQ(m_pService->Disconnect(u"Ext"), 1);
        const std::vector<std::string> queries = Queries();
        OpenEvents();
        ASSERT_FALSE(queries.empty());
        EXPECT_EQ(std::count(queries.begin(), queries.end(), "OS_DIALUP_GetConnectionState" + Handle(external)),
                  static_cast<long>(queries.size()));
        // Every query but the one that found it down was followed by a pause of the grid.
        EXPECT_EQ(m_clock.Sleeps(), std::vector<uint32_t>(queries.size() - 1, 100));
        EXPECT_LT(m_clock.NowMs() - start, 20000u);
        ASSERT_TRUE(WaitForLibraryIdle());
        OSDIALUPSIM_ClearCallRecord();

        if (c.bCancel) {
            m_pService->CancelConnect();
            EXPECT_TRUE(m_traces.Has(4, "cancel success"));
        } else {
            EXPECT_EQ(m_pService->Disconnect(nullptr), 1);
            EXPECT_TRUE(m_traces.Has(4, "Disconnect: profile is NULL but find connection"));
        }
        EXPECT_EQ(HangUps(), std::vector<std::string>{"OS_DIALUP_Disconnect" + Handle(dialled)});
        ASSERT_TRUE(WaitForLibraryIdle());
        EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
    }
}

TEST_F(DisconnectTest, HibernationHangsUpSilentlyExceptForADisconnectedRecord) {
    const struct {
        const char* name;
        bool bConnection;
        uint32_t refusal;
        std::vector<std::string> statuses;  // the operation's own, type 0
    } cases[] = {
        {"nothing connected", false, 0, {}},
        {"connection up", true, 0, {"Ext|Simulated Modem|0|0"}},
        {"hang-up refused", true, 633, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        if (c.bConnection) {
            AddConnection("Ext", "PPPoE");
        }
        const Delivered before = Settle();
        Forget();
        OSDIALUPSIM_SetDisconnectFailure(c.refusal, 1);

        Hibernate();
        EXPECT_TRUE(m_traces.Has(1, "Disconnect: begin"));
        EXPECT_TRUE(m_traces.Has(4, "Disconnect: profile is NULL"));
        EXPECT_EQ(m_traces.Has(1, "CDialUpServiceImpl::Disconnect: OS_DIALUP_Disconnect failed"), c.refusal != 0);
        EXPECT_FALSE(m_traces.Has(1, "Disconnect : disconnect process error"));
        EXPECT_FALSE(m_traces.Has(1, "Disconnect: profile name is empth"));
        const Delivered since = SettleSince(before);
        EXPECT_TRUE(since.messages.empty());
        std::vector<std::string> own;
        for (const std::string& status : since.statuses) {
            if (status.substr(status.size() - 2) == "|0") {
                own.push_back(status);
            }
        }
        EXPECT_EQ(own, c.statuses);
        ExpectNotHibernating();
    }
}
