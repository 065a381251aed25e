// Hanging up a connection: choosing the target, the wait for the hang-up, the reports of a
// failure and the hibernation rule.
//
// This program puts its own OS_DIALUP_Disconnect in front of the library's, which hands the
// call on and, when a test wants the hang-up to complete, waits for it (DisconnectAndSettle).
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "DialPathFixture.h"

using namespace dial_path_test;

// C linkage keeps the symbol name unmangled, which is what lets this definition stand in for the
// library's when the program is linked.
extern "C" int DIALUP_CALL OS_DIALUP_Disconnect(OS_DIALUP_HCONN handle, uint32_t* error) {
    return DisconnectAndSettle(handle, error);
}

namespace {

// The event takes its payload by pointer, so the value needs an address. At namespace scope it
// outlives the tests, whichever thread reads it.
const int32_t kHibernation = kPowerHibernation;

class DisconnectTest : public DialPathTest {
protected:
    // Tests look for the traces of Disconnect as soon as this returns, so they rely on the hang-up
    // running inside the event call. It also means that the call lasts as long as the wait for the
    // hang-up.
    void Hibernate() { EXPECT_EQ(m_host.DeviceMgr().FireDeviceMgrEvent(kEventDevicePowerManagement, &kHibernation), 1); }

    // After a hibernation the next refusal is reported again: the flag did not outlive it.
    void ExpectNotHibernating() {
        // What has been delivered so far becomes the baseline, so that only the reports of the
        // request below are compared.
        const Delivered before = Settle();
        EXPECT_EQ(m_pService->Disconnect(u"Nobody"), 0);
        const Delivered since = SettleSince(before);
        EXPECT_EQ(since.messages, std::vector<std::u16string>{u"7530"});
        // A record reads profile|device|state|type, with state 1 for up and 0 for down. "Nobody"
        // finds nothing even while "Ext" is still listed after a refused hang-up: the service has
        // not learned a modem name in those tests, so it matches by profile name alone.
        EXPECT_EQ(since.statuses, std::vector<std::string>{"Nobody||0|0"});
    }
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
        // The rows rely on a fresh start. A dialled handle left over from an earlier row would be
        // chosen in the last two, which expect the first listed connection.
        Restart();
        const uint32_t first = AddConnection("First");
        // "First" is the right target unless something was dialled. In the dialled rows it is
        // still listed ahead of "Mine", so a service that simply took the head of the list would
        // hang up the wrong handle and fail the comparison below.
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
        // Drops what the set-up recorded, so that HangUps() holds this request's calls and nothing
        // else.
        Forget();

        EXPECT_EQ(m_pService->Disconnect(c.profile), 1);
        EXPECT_EQ(HangUps(), std::vector<std::string>{"OS_DIALUP_Disconnect" + Handle(expected)});
        EXPECT_TRUE(m_traces.Has(4, "Disconnect: profile is NULL"));
        // This trace tells the two choices apart: it is written when the dialled connection was
        // found, and is absent when the first listed one was taken. An empty name goes the same
        // way as null, so its rows expect the same traces.
        EXPECT_EQ(m_traces.Has(4, "Disconnect: profile is NULL but find connection"), c.bDialledOneListed);
        EXPECT_TRUE(m_traces.Has(1, "Disconnect: end"));
    }
}

// Both rows fail before a handle is chosen, so no hang-up reaches the library, and the differing
// traces show that they leave by different branches. The record repeats the name that was asked
// for: "Nobody" gives "Nobody||0|0", while null leaves the first field empty and gives "||0|0".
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
        // With PPPoE the records of a connection change end in type 4, which lets the loop below
        // tell them from the records of the operation itself.
        const uint32_t listed = AddConnection("Listed", "PPPoE");
        // The service learns the modem's name from an initialisation run.
        EXPECT_EQ(m_host.DeviceMgr().FireInitializeEvent(kEventInitDevSuccess), 1);
        // The run may go on after the event call has returned, so its trace is awaited. Asked too
        // early, the service would not know the modem yet, and "Unlisted" would match nothing
        // instead of falling back on the device.
        ASSERT_TRUE(dialup_test::WaitUntil(
            [&] { return m_traces.Has(4, "InitThread: Dialup module to do initDevice and connect status"); }));
        const Delivered before = Settle();
        Forget();
        // Armed for one call. An error of 0 lets the hang-up succeed, as the first row expects;
        // 633 makes the library refuse it, and the record then names "Listed", not the profile
        // that was asked for.
        OSDIALUPSIM_SetDisconnectFailure(c.refusal, 1);

        EXPECT_EQ(m_pService->Disconnect(u"Unlisted"), c.result);
        EXPECT_EQ(HangUps(), std::vector<std::string>{"OS_DIALUP_Disconnect" + Handle(listed)});
        EXPECT_TRUE(m_traces.Has(4, "IsConnected: find Device status as connected"));
        const Delivered since = SettleSince(before);
        std::vector<std::string> own;
        // The last two characters decide: "Listed|Simulated Modem|1|0" is kept, a record ending in
        // "|4" is dropped. A record has three bars, so size() - 2 cannot wrap round.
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
    // This trace shows that the wait ended because a query saw the connection down, not because
    // its limit was reached.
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
        // 7538 reaches the host as its bare digits while 633 arrives as a sentence, so the rows
        // cover both forms of the text.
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
        // Built by hand to stand for one record and no messages, which is the state the wait above
        // has confirmed. The record's text stays empty, so the baseline carries a count rather
        // than content.
        Delivered before;
        before.statuses.resize(1);
        Forget();
        OSDIALUPSIM_SetDisconnectFailure(c.error, 1);
        OSDIALUPSIM_SetStateQueryFailure(c.bQueryFails ? 6 : 0, 1);

        EXPECT_EQ(m_pService->Disconnect(u"Ext"), 0);
        // A refused hang-up is not polled: the single query reads the state to report. In the last
        // row that query fails too, and the service then reports 0, down, although the refusal
        // left the connection up.
        EXPECT_EQ(Queries(), std::vector<std::string>{"OS_DIALUP_GetConnectionState" + Handle(handle)});
        EXPECT_TRUE(m_traces.Has(1, "CDialUpServiceImpl::Disconnect: OS_DIALUP_Disconnect failed"));
        EXPECT_TRUE(m_traces.Has(1, "Disconnect : disconnect process error"));
        EXPECT_TRUE(m_traces.Has(4, c.trace));
        EXPECT_TRUE(m_traces.Has(1, "Disconnect: failed"));
        // The text is the first message the service ever sends, so it starts the message
        // worker; that comes before the record set is queued.
        const int textQueued = Index("CDialUpServiceImpl::PostSendingString() :m_pSendConnectMsgThread->StartThread");
        // The text's trace has to be found first. A negative index would satisfy the comparison
        // below even if no text had been queued.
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
            // The events are closed before the removal, so the notice of it is held back and the
            // service still lists "Ext". Had the notice got through, Disconnect would find no such
            // connection and return 0 without querying anything.
            ASSERT_EQ(OSDIALUPSIM_RemoveExternalConnection(handle), 0);
            ASSERT_TRUE(WaitEventHeld());
        }
        Forget();
        OSDIALUPSIM_SetStateQueryFailure(c.bFirstQueryFails ? 6 : 0, 1);

        // Both rows return 1, because a state that cannot be read counts as hung up here. After a
        // refused hang-up an unreadable state is also reported as down, but the result stays 0.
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
        SetHangUpsSettle(false);

        // The start value of -1 differs from both results of Disconnect, so a request that stored
        // nothing cannot pass for one that returned 0.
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
            // This check has to come before the query failure is switched on. A failing query ends
            // the wait, so setting it earlier would make a wait without a limit look bounded.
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
        // Each of the 200 polls is followed by a pause, the last one included: 200 x 100 ms =
        // 20000 ms, the least time checked below. The 201st query has no pause after it.
        EXPECT_EQ(m_clock.Sleeps(), std::vector<uint32_t>(200, 100));
        EXPECT_GE(m_clock.NowMs() - start, 20000u);
        EXPECT_TRUE(m_traces.Has(2, "CDialUpServiceImpl::Disconnect: hang-up not reported within the wait"));
        EXPECT_FALSE(m_traces.Has(1, "Disconnect: end"));
        EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 1);
        const Delivered since = SettleSince(before);
        EXPECT_TRUE(since.messages.empty());
        // Running out of time is not an error with a text: the host request yields one record with
        // state 1, and under hibernation even that is left out.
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
        // Two connections are now about to be up at once. A wait that asked about the remembered
        // dialled handle instead of the one being hung up would see it still up and run to its
        // limit.
        const uint32_t dialled = OSDIALUPSIM_GetLastDialledHandle();
        const uint32_t external = AddConnection("Ext");
        Forget();

        // The connection change that follows would query the dialled connection too: it waits.
        CloseEvents();
        const uint64_t start = m_clock.NowMs();
        EXPECT_EQ(m_pService->Disconnect(u"Ext"), 1);
        const std::vector<std::string> queries = Queries();
        OpenEvents();
        // With no queries the count below would hold trivially as 0 == 0, and size() - 1 would
        // wrap round to a huge vector length.
        ASSERT_FALSE(queries.empty());
        EXPECT_EQ(std::count(queries.begin(), queries.end(), "OS_DIALUP_GetConnectionState" + Handle(external)),
                  static_cast<long>(queries.size()));
        // Every query but the one that found it down was followed by a pause of the grid.
        EXPECT_EQ(m_clock.Sleeps(), std::vector<uint32_t>(queries.size() - 1, 100));
        // Staying under 20000 ms shows that the wait ended by seeing "Ext" down and not by
        // reaching its limit. Three queries, for example, would mean two pauses and 200 ms.
        EXPECT_LT(m_clock.NowMs() - start, 20000u);
        ASSERT_TRUE(WaitForLibraryIdle());
        OSDIALUPSIM_ClearCallRecord();

        if (c.bCancel) {
            m_pService->CancelConnect();
            EXPECT_TRUE(m_traces.Has(4, "cancel success"));
        } else {
            EXPECT_EQ(m_pService->Disconnect(nullptr), 1);
            // "Mine" is by now the only connection listed, so hanging it up would also fit the
            // rule of taking the first one. This trace proves that the dialled handle was still
            // remembered after "Ext" was hung up.
            EXPECT_TRUE(m_traces.Has(4, "Disconnect: profile is NULL but find connection"));
        }
        EXPECT_EQ(HangUps(), std::vector<std::string>{"OS_DIALUP_Disconnect" + Handle(dialled)});
        ASSERT_TRUE(WaitForLibraryIdle());
        EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
    }
}

TEST_F(DisconnectTest, HibernationHangsUpSilentlyExceptForADisconnectedRecord) {
    // The outcome is the reverse of a host request: a completed hang-up adds a type 0 record of
    // its own, while a refused one leaves no record at all.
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
        // With nothing connected, a host request without a name writes this trace and posts 7530.
        // Hibernation must do neither, and the refusal in the last row reaches the traces but not
        // the host.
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
