// Abandoning a dial: the cancel request seen by a Connect still running, the hang-up of what
// the dial left behind, the bounded wait and the report of the outcome.
//
// This program puts its own OS_DIALUP_Connect and OS_DIALUP_Disconnect in front of the
// simulated library's. The first runs what a test asks for while the dial is under way. The
// second hands the call on and, while a test wants hang-ups to complete, waits (bounded, real
// time) until the library has taken the connection down: the library finishes a hang-up on a
// thread of its own, and the service's polls under the virtual clock cost no real time.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "DialPathFixture.h"

using namespace dial_path_test;

extern "C" int DIALUP_CALL OS_DIALUP_Connect(const DialParams* params, int connectType, OS_DIALUP_CALLBACK progress,
                                             OS_DIALUP_HCONN* handle, uint32_t* error) {
    return ConnectThroughDialHooks(params, connectType, progress, handle, error);
}

extern "C" int DIALUP_CALL OS_DIALUP_Disconnect(OS_DIALUP_HCONN handle, uint32_t* error) {
    return DisconnectAndSettle(handle, error);
}

namespace {

const char* const kNothingToCancel = "NULL == m_lastDialUpStatus.wstrProfileName || NULL == m_lastDialUpStatus.hRasConn";

class CancelConnectTest : public DialPathTest {
protected:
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
            UseHostNotice(&notice);
        } else {
            UseNetSrv(&netSrv);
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
        RestoreHostServices();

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
    SetDialHooks(
        [&] {
            RaiseCancel();
            beginsBefore = m_traces.Count(kBegin);
            heldBefore = m_traces.Count(kInCancel) + m_traces.Count(kNotPassedOn);
        },
        nullptr);
    const ProfileData profile = MakeProfile(u"UMTS");
    // The request comes too late to stop the dial: Connect does not look at it afterwards.
    EXPECT_TRUE(m_pService->Connect(&profile, 0));
    SetDialHooks(nullptr, nullptr);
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
        UseNetSrv(&netSrv);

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
        RestoreHostServices();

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
    SetHangUpsSettle(false);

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
