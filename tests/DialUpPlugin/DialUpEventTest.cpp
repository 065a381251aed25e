// The two callbacks of the OS dial-up library: connection changes and the progress of a dial.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "DialPathFixture.h"

namespace {

using namespace dial_path_test;

const char* const kBegin = "CDialUpServiceImpl::DialupCallBack() begin!";
const char* const kEventBegin = "CDialUpServiceImpl::RegisterCallBack() begin!";
const char* const kEventEnd = "CDialUpServiceImpl::RegisterCallBack() end!";
const char* const kSameName = "RegisterCallBack() (*itNew).wstrProfileName == (*itOld).wstrProfileName";
const char* const kNoChange = "RegisterCallBack() listChange size is 0.";

class DialUpEventTest : public DialPathTest {
protected:
    void TearDown() override {
        // Everything that may block a thread is opened before the threads are joined.
        // CancelConnect waits behind Connect and Connect waits in the gate, so a join with the
        // gate shut would hang after a failed assertion.
        OpenEvents();
        m_notice.m_gate.Open();
        m_cancel.reset();
        m_connecting.reset();
        DialPathTest::TearDown();
    }

    // Dials "UMTS" on the modem; its names become the last dialled ones.
    uint32_t Dial() {
        const ProfileData profile = MakeProfile(u"UMTS");
        EXPECT_TRUE(m_pService->Connect(&profile, 0));
        EXPECT_TRUE(WaitForLibraryIdle());
        return OSDIALUPSIM_GetLastDialledHandle();
    }

    // Traces of the callbacks themselves, without those of the queues they post to.
    std::vector<std::string> CallbackTraces() const {
        std::vector<std::string> texts;
        for (const std::string& text : m_traces.Texts()) {
            // rfind with position 0 matches at the start alone, which makes it a prefix test.
            if (text.rfind("CDialUpServiceImpl::PostSending", 0) != 0 &&
                text.rfind("CDialUpServiceImpl::DoSend", 0) != 0 && text.rfind("EnumConnections", 0) != 0 &&
                text.rfind("Simulated Modem", 0) != 0 && text != "Modem" && text != "PPPoE") {
                texts.push_back(text);
            }
        }
        return texts;
    }

    // A cancel request that stays raised: Connect is held in the host's notice (the network is
    // not usable) and CancelConnect waits behind it. Ends with EndPendingCancel().
    void HoldCancelPending() {
        m_host.NetSrv().SetServiceStatus(0);
        UseHostNotice(&m_notice);
        m_connecting = std::make_unique<Background>([this] {
            const ProfileData profile = MakeProfile(u"Held");
            m_pService->Connect(&profile, 0);
        });
        // Connect must be inside the notice, holding the connect lock, before the cancel starts;
        // otherwise CancelConnect could get through first and leave no request standing.
        ASSERT_TRUE(m_notice.m_gate.WaitEntered());
        RaiseCancel();
    }

    void EndPendingCancel() {
        // The gate goes first to release Connect, then CancelConnect can run to its end. The
        // host's own services return after both joins, when neither thread can still be using
        // m_notice. The gate stays open, so a second HoldCancelPending in one test would not hold.
        m_notice.m_gate.Open();
        m_connecting.reset();
        m_cancel.reset();
        RestoreHostServices();
    }

    GatedNotice m_notice;
    std::unique_ptr<Background> m_connecting;
};

}  // namespace

// Each row dials on a fresh service and compares the full list of messages. States 0 to 5 are
// posted as 7500 plus the state, but 14 arrives as 7515 and connected as 7523, so the code is not
// a plain sum.
TEST_F(DialUpEventTest, ADialReportsEveryProgressStepThenTheConnectedRecords) {
    const int32_t steps[] = {OS_DIALUP_OpeningPort, OS_DIALUP_PasswordExpired, kNoProgressState,
                             OS_DIALUP_Authenticated};
    const struct {
        const char* name;
        bool bOwnSteps;
        std::vector<std::u16string> messages;
    } cases[] = {
        {"the library's usual steps", false,
         {u"7500", u"7501", u"7502", u"7503", u"7504", u"7505", u"7515", u"7523"}},
        // State 6 is not a progress state the service reports.
        {"an expired password on the way", true, {u"7500", u"7522", u"7515", u"7523"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        // Set after Restart, which resets the simulated library. The four steps give 7500, 7522,
        // nothing for 6, and 7515; 7523 follows from the library's own connected report, which the
        // steps do not contain.
        if (c.bOwnSteps) {
            ASSERT_EQ(OSDIALUPSIM_SetProgressSteps(steps, 4), 0);
        }
        Dial();
        const Delivered delivered = Settle();
        EXPECT_EQ(delivered.messages, c.messages);
        // The dial's own record (state 8) and the connection change's (state 1), in either order.
        std::vector<std::string> statuses = delivered.statuses;
        std::sort(statuses.begin(), statuses.end());
        EXPECT_EQ(statuses, (std::vector<std::string>{"UMTS|Simulated Modem|1|0", "UMTS|Simulated Modem|8|0"}));
        EXPECT_TRUE(m_traces.Has(4, "DialupCallBack: OS_DIALUP_Connected"));
    }
}

TEST_F(DialUpEventTest, EachProgressStatePostsItsCodeAndTraceOthersNothing) {
    // One real dial comes first, since the connected and disconnected records carry the last
    // dialled names; without it they would be blank.
    Dial();
    const struct {
        int32_t state;
        std::vector<std::u16string> messages;
        std::vector<std::string> statuses;
        std::vector<std::string> traces;  // after the begin trace
    } cases[] = {
        {0, {u"7500"}, {}, {"CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_OpeningPort"}},
        {1, {u"7501"}, {}, {"CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_PortOpened"}},
        {2, {u"7502"}, {}, {"CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_ConnectDevice"}},
        {3, {u"7503"}, {}, {"CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_DeviceConnected"}},
        {4, {u"7504"}, {}, {"CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_AllDevicesConnected"}},
        {5, {u"7505"}, {}, {"CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_Authenticate"}},
        {14, {u"7515"}, {}, {"CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_Authenticated"}},
        {0x1003, {u"7522"}, {}, {"CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_PasswordExpired"}},
        {0x2000, {u"7523"}, {"UMTS|Simulated Modem|8|0"}, {"DialupCallBack: OS_DIALUP_Connected"}},
        {0x2001, {u"7536"}, {"UMTS|Simulated Modem|5|0"}, {"DialupCallBack: OS_DIALUP_Disconnected"}},
        {6, {}, {}, {}},
        {15, {}, {}, {}},
        {-1, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("state=" + std::to_string(c.state));
        const Delivered before = Settle();
        Forget();
        CDialUpServiceImpl::DialupCallBack(c.state, 0);
        std::vector<std::string> expected{kBegin};
        expected.insert(expected.end(), c.traces.begin(), c.traces.end());
        EXPECT_EQ(CallbackTraces(), expected);
        EXPECT_TRUE(HangUps().empty());
        const Delivered since = SettleSince(before);
        EXPECT_EQ(since.messages, c.messages);
        EXPECT_EQ(since.statuses, c.statuses);
    }
}

// An error takes precedence over the state: Authenticate with 691 posts the error's text and not
// the 7505 that the state alone would post. The callback also notifies the host, hangs up the last
// dialled handle and posts a state 5 record.
TEST_F(DialUpEventTest, ADialErrorNotifiesTheHostHangsUpAndReportsTheFailure) {
    const uint32_t handle = Dial();
    const struct {
        // The expected text is the same for the notice and the message. 691 has a description,
        // 7538 is passed on as its own number, and 9999 falls back to 7536, the code that a plain
        // disconnected state posts.
        uint16_t error;
        std::u16string text;
    } cases[] = {
        {691, u"The remote network refused the user name or password."},
        {7538, u"7538"},
        // The library has no text for it.
        {9999, u"7536"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("error=" + std::to_string(c.error));
        const Delivered before = Settle();
        const size_t notices = m_host.HostNotice().NoticeCount();
        Forget();
        CDialUpServiceImpl::DialupCallBack(OS_DIALUP_Authenticate, c.error);

        // The handle stays: each error hangs up the same connection again.
        EXPECT_EQ(HangUps(), std::vector<std::string>{"OS_DIALUP_Disconnect" + Handle(handle)});
        const auto all = m_host.HostNotice().Notices();
        ASSERT_EQ(all.size(), notices + 1);
        EXPECT_EQ(all.back().iKind, c.error);
        EXPECT_EQ(all.back().strText, c.text);
        EXPECT_TRUE(m_traces.Has(1, "CDialUpServiceImpl::DialupCallBack: dwError != OS_DIALUP_ERROR_SUCCED"));
        EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::DialupCallBack: call OS_DIALUP_Disconnect"));
        EXPECT_TRUE(m_traces.Has(4, "DialupCallBack: connect not success"));
        const Delivered since = SettleSince(before);
        EXPECT_EQ(since.messages, std::vector<std::u16string>{c.text});
        // The connection change reports the hang-up of the first row too, as a record set of
        // its own with state 0.
        EXPECT_NE(std::find(since.statuses.begin(), since.statuses.end(), "UMTS|Simulated Modem|5|0"),
                  since.statuses.end());
        // Counting state 5 separately proves one failure record a row. In the first row the list
        // holds the state 0 record as well, so comparing the whole list would fail there.
        EXPECT_EQ(std::count_if(since.statuses.begin(), since.statuses.end(),
                                [](const std::string& s) { return s.find("|5|") != std::string::npos; }),
                  1);
    }
}

// Without a handle the callback skips the hang-up but still does the rest: one notice, one message
// and one state 5 record.
TEST_F(DialUpEventTest, ADialErrorWithoutAHandleStillNotifiesAndReports) {
    const struct {
        const char* name;
        bool bFailedDialBefore;
        // In Show's form of profile, device, state and type, "||5|0" is a record with both names
        // empty, as nothing was dialled since Restart. After the failed dial the names survive
        // although the handle was dropped.
        std::string status;
    } cases[] = {
        {"nothing dialled", false, "||5|0"},
        // A dial without a progress callback fails in Connect, which hangs up the handle and
        // forgets it; a late report of it must not hang up that handle again.
        {"after a failed dial", true, "UMTS|Simulated Modem|5|0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        if (c.bFailedDialBefore) {
            OSDIALUPSIM_SetDialFailure(2, 678, 1);
            ProfileData profile = MakeProfile(u"UMTS");
            Put(profile.wszDeviceName, u"Simulated Modem");
            EXPECT_FALSE(m_pService->Connect(&profile, 1));
            // This one hang-up is Connect's own. Forget() below clears it, so an entry found after
            // the callback could come from the callback alone.
            EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Disconnect"), 1);
        }
        const Delivered before = Settle();
        const size_t notices = m_host.HostNotice().NoticeCount();
        Forget();
        CDialUpServiceImpl::DialupCallBack(OS_DIALUP_ConnectDevice, 619);

        EXPECT_TRUE(HangUps().empty());
        EXPECT_FALSE(m_traces.Has(4, "CDialUpServiceImpl::DialupCallBack: call OS_DIALUP_Disconnect"));
        EXPECT_EQ(m_host.HostNotice().NoticeCount(), notices + 1);
        const Delivered since = SettleSince(before);
        EXPECT_EQ(since.messages, std::vector<std::u16string>{u"The link to the remote network could not be set up."});
        EXPECT_EQ(since.statuses, std::vector<std::string>{c.status});
    }
}

// A refused hang-up must not swallow the failure: the message and the state 5 record are expected
// just as after a successful one.
TEST_F(DialUpEventTest, AFailedHangUpAfterADialErrorIsTracedAndTheFailureStillReported) {
    Dial();
    const Delivered before = Settle();
    Forget();
    OSDIALUPSIM_SetDisconnectFailure(633, 1);
    CDialUpServiceImpl::DialupCallBack(OS_DIALUP_Authenticate, 691);

    bool bFailureTrace = false;
    for (const dialup_test::TraceLine& line : m_traces.Lines()) {
        // The trace begins with text that the test does not pin down, so the line is matched by
        // its ending, and the strict size check requires something in front of it.
        const std::string tail = " : DialupCallBack : OS_DIALUP_Disconnect Failed";
        bFailureTrace |= line.level == 2 && line.text.size() > tail.size() &&
                         line.text.compare(line.text.size() - tail.size(), tail.size(), tail) == 0;
    }
    EXPECT_TRUE(bFailureTrace);
    const Delivered since = SettleSince(before);
    EXPECT_EQ(since.messages, std::vector<std::u16string>{u"The remote network refused the user name or password."});
    EXPECT_EQ(since.statuses, std::vector<std::string>{"UMTS|Simulated Modem|5|0"});
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 1);
}

// A service created without its container takes the same early exit as during a cancel, down to
// the same trace. CancelRequested() would therefore answer yes on such a service with no cancel
// raised.
TEST_F(DialUpEventTest, WithoutAMessageThreadTheProgressCallbackDoesNothing) {
    Restart(false);
    for (const int32_t state : {OS_DIALUP_OpeningPort, OS_DIALUP_Connected}) {
        SCOPED_TRACE("state=" + std::to_string(state));
        Forget();
        CDialUpServiceImpl::DialupCallBack(state, 0);
        EXPECT_EQ(m_traces.Texts(), (std::vector<std::string>{kBegin, kInCancel}));
    }
}

// Under a standing cancel the progress callback leaves early, with or without an error, and a
// connected event is dropped before enumeration. A disconnected event still enumerates and reports
// what is gone.
TEST_F(DialUpEventTest, WhileACancelIsUnderWayProgressIsIgnoredAndOnlyDisconnectionsAreFollowed) {
    const uint32_t gone = AddConnection("Gone", "PPPoE");
    const Delivered before = Settle();
    HoldCancelPending();
    // RaiseCancel probed the callback until the cancel trace appeared, so its traces must go
    // before the count below.
    Forget();

    for (const int32_t state : {OS_DIALUP_OpeningPort, OS_DIALUP_Connected, OS_DIALUP_Disconnected}) {
        SCOPED_TRACE("progress state=" + std::to_string(state));
        CDialUpServiceImpl::DialupCallBack(state, 0);
        CDialUpServiceImpl::DialupCallBack(state, 691);
    }
    EXPECT_EQ(m_traces.Count(kInCancel), 6);
    EXPECT_FALSE(m_traces.Has(1, "CDialUpServiceImpl::DialupCallBack: dwError != OS_DIALUP_ERROR_SUCCED"));

    // A new connection is not taken in...
    Forget();
    AddConnection("New");
    EXPECT_TRUE(m_traces.Has(2, "RegisterCallBack(), OS_DIALUP_Connected but in Cancel process!"));
    EXPECT_TRUE(m_traces.Has(4, "RegisterCallBack: Disconnect finished!"));
    EXPECT_TRUE(m_traces.Has(4, kEventEnd));
    // With no enumeration the service keeps its old list: the library has two connections here,
    // but the service lists "Gone" alone.
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_EnumConnections"), 0);
    EXPECT_EQ(ListedCount(), 1);
    // ...but a connection that went away is still reported.
    ASSERT_EQ(OSDIALUPSIM_RemoveExternalConnection(gone), 0);
    ASSERT_TRUE(WaitForLibraryIdle());
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_EnumConnections"), 1);
    EndPendingCancel();

    const Delivered since = SettleSince(before);
    EXPECT_EQ(std::count(since.messages.begin(), since.messages.end(), u"7523"), 0);
    EXPECT_EQ(std::count(since.messages.begin(), since.messages.end(), u"7500"), 0);
    EXPECT_NE(std::find(since.statuses.begin(), since.statuses.end(), "Gone|Simulated Modem|0|4"),
              since.statuses.end());
    // The enumeration after the removal meets "New" for the first time, yet a disconnected event
    // reports what vanished and not what appeared.
    EXPECT_EQ(std::find(since.statuses.begin(), since.statuses.end(), "New|Simulated Modem|1|0"), since.statuses.end());
}

TEST_F(DialUpEventTest, AConnectionChangeThatChangesNoNameReportsNothing) {
    AddConnection("First");
    AddConnection("Second");
    const Delivered before = Settle();
    Forget();

    CDialUpServiceImpl::RegisterCallBack(OS_DIALUP_Connected, 0);
    const std::vector<std::string> traces = CallbackTraces();
    // Each connection found in both lists under the same name traces kSameName once, hence twice
    // for "First" and "Second". The closing status trace appears even though the change list is
    // empty.
    EXPECT_EQ(traces, (std::vector<std::string>{kEventBegin, "RegisterCallBack: OS_DIALUP_Connected", kSameName,
                                                kSameName, kNoChange,
                                                "RegisterCallBack: callback funtion, the status is OS_DIALUP_Connected ",
                                                kEventEnd}));
    const Delivered since = SettleSince(before);
    EXPECT_TRUE(since.statuses.empty());
    EXPECT_EQ(ListedCount(), 2);
}

TEST_F(DialUpEventTest, AppearingAndVanishingConnectionsAreReportedWithTheirMappedType) {
    const struct {
        const char* deviceType;
        // The code is the last field of a record: the PPPoE row expects "Changes|Simulated
        // Modem|1|4" on arrival and "Changes|Simulated Modem|0|4" on removal. "Modem" and "modem"
        // give the same 0, so case does not matter there.
        int32_t code;
    } cases[] = {{"Modem", 0}, {"modem", 0}, {"PPPoE", 4}, {"ISDN", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deviceType);
        Restart();
        AddConnection("Stays");
        const Delivered before = Settle();

        const uint32_t handle = AddConnection("Changes", c.deviceType);
        const std::string type = std::to_string(c.code);
        const Delivered appeared = SettleSince(before);
        EXPECT_EQ(appeared.statuses, std::vector<std::string>{"Changes|Simulated Modem|1|" + type});
        EXPECT_TRUE(m_traces.Has(4, "RegisterCallBack: callback funtion, the status is OS_DIALUP_Connected "));

        const Delivered middle = Settle();
        ASSERT_EQ(OSDIALUPSIM_RemoveExternalConnection(handle), 0);
        const Delivered vanished = SettleSince(middle);
        EXPECT_EQ(vanished.statuses, std::vector<std::string>{"Changes|Simulated Modem|0|" + type});
        EXPECT_TRUE(m_traces.Has(4, "RegisterCallBack: callback funtion, the status is OS_DIALUP_Disconnected "));
        EXPECT_EQ(ListedCount(), 1);
    }
}

TEST_F(DialUpEventTest, AnotherEventOnlyTracesBeginAndEnd) {
    AddConnection("First");
    const Delivered before = Settle();
    Forget();
    // None of these is the connected (0x2000) or disconnected (0x2001) event; 0x2002 is the value
    // right after them.
    for (const int32_t event : {0, 14, 0x2002, -1}) {
        SCOPED_TRACE("event=" + std::to_string(event));
        // Clears the traces alone; the call record runs on from Forget(), so the enumeration check
        // at the end covers all four events.
        m_traces.Clear();
        CDialUpServiceImpl::RegisterCallBack(event, 0);
        EXPECT_EQ(m_traces.Texts(), (std::vector<std::string>{kEventBegin, kEventEnd}));
    }
    EXPECT_TRUE(SettleSince(before).statuses.empty());
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_EnumConnections"), 0);
    EXPECT_EQ(ListedCount(), 1);
}

// A connection that comes back under another name: each event reports only its own side.
TEST_F(DialUpEventTest, ARenamedConnectionIsOneVanishedAndOneNewEachReportedByItsOwnEvent) {
    // Both rows compare the old list, "Before", with a library that holds "After". The connected
    // event yields the new name with state 1, the disconnected event the old name with state 0.
    const struct {
        int32_t event;
        std::vector<std::string> statuses;
    } cases[] = {
        {OS_DIALUP_Connected, {"After|Simulated Modem|1|0"}},
        {OS_DIALUP_Disconnected, {"Before|Simulated Modem|0|0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("event=" + std::to_string(c.event));
        Restart();
        const uint32_t before = AddConnection("Before");
        const Delivered start = Settle();
        // The library's own reports of the change wait; the service still lists "Before".
        CloseEvents();
        ASSERT_EQ(OSDIALUPSIM_RemoveExternalConnection(before), 0);
        // The removal must be stuck in the hold before "After" is added, which shows that the
        // service has not yet seen either change.
        ASSERT_TRUE(WaitEventHeld());
        // Called directly, because AddConnection waits for the library to go idle, and its event
        // thread is held here.
        OSDIALUPSIM_AddExternalConnection("After", kModemName, "Modem");

        CDialUpServiceImpl::RegisterCallBack(c.event, 0);
        OpenEvents();
        // The held reports find the list already rebuilt: nothing more is reported.
        const Delivered since = SettleSince(start);
        EXPECT_EQ(since.statuses, c.statuses);
        EXPECT_EQ(ListedCount(), 1);
    }
}

// A failed enumeration counts as an empty one, so the old list is replaced by nothing for either
// event; a connected event loses both connections without a report.
TEST_F(DialUpEventTest, AFailedEnumerationReportsEveryOldConnectionGoneOnlyForADisconnection) {
    const struct {
        int32_t event;
        std::vector<std::string> statuses;
    } cases[] = {
        {OS_DIALUP_Connected, {}},
        {OS_DIALUP_Disconnected, {"First|Simulated Modem|0|0 + Second|Simulated Modem|0|0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("event=" + std::to_string(c.event));
        Restart();
        AddConnection("First");
        AddConnection("Second");
        const Delivered before = Settle();
        // Set after the setup, because adding the two connections enumerates as well and would
        // meet the failure first.
        OSDIALUPSIM_SetEnumFailure(8, 1);

        CDialUpServiceImpl::RegisterCallBack(c.event, 0);
        EXPECT_TRUE(m_traces.Has(4, "EnumConnections: get total connections is zero"));
        EXPECT_EQ(ListedCount(), 0);
        const Delivered since = SettleSince(before);
        // Show joins the records of one set with " + ", so the single string stands for one report
        // that carries both connections.
        EXPECT_EQ(since.statuses, c.statuses);
    }
}
