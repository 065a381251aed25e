// Connections going down: hang-ups (with delay, failing, never completing) and remote drops.
#include <atomic>
#include <string>
#include <vector>

#include "MoxiRuntime.h"
#include "OSDialUpTestSupport.h"

namespace os_dialup_test {
namespace {

using OSDialUpHangUpTest = OSDialUpTest;

// Runtime-clock time at which the Disconnected event arrived (kNever: not yet). The virtual
// clock starts at 0, so 0 is a real answer.
constexpr uint64_t kNever = ~uint64_t{0};
// Atomic because the event thread writes it and the test thread reads it. It lives outside the
// function that sets the hook, since the hook runs after that function has returned.
std::atomic<uint64_t> g_disconnectedAtMs{kNever};

// Clears the time first, so that a round cannot pass on the time noted in the round before. With
// several Disconnected events the last one counts.
void NoteDisconnectTime() {
    g_disconnectedAtMs = kNever;
    EventLog().SetHook([](int32_t value, uint16_t) {
        if (value == OS_DIALUP_Disconnected) {
            g_disconnectedAtMs = MOXI_TickMs();
        }
    });
}

TEST_F(OSDialUpHangUpTest, HangUpCompletesAfterItsDelayOnTheRuntimeClock) {
    for (const uint32_t delay : {0u, 3000u}) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
        EventLog().Clear();
        Register();
        NoteDisconnectTime();
        OSDIALUPSIM_SetHangUpDelay(delay);
        const OS_DIALUP_HCONN handle = Dial();
        // Reset after the dial, so that the list holds only sleeps made for the hang-up.
        m_clock.ResetSleeps();
        const uint64_t start = m_clock.NowMs();

        uint32_t error = 0;
        EXPECT_EQ(OS_DIALUP_Disconnect(handle, &error), 0);
        EXPECT_EQ(error, 0u);
        ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);

        EXPECT_EQ(StateOf(handle), OS_DIALUP_Disconnected);
        EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
        EXPECT_EQ(EventLog().Values(), (std::vector<int32_t>{OS_DIALUP_Connected, OS_DIALUP_Disconnected}));
        // A delay of 0 must not sleep at all, not even for 0 ms, so the list has to be empty; 3000
        // gives exactly one sleep of 3000.
        EXPECT_EQ(m_clock.Sleeps(), delay == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{delay});
        // Has to come before the subtraction: kNever is the largest 64-bit value, so kNever -
        // start would pass the check below although no event had arrived.
        ASSERT_NE(g_disconnectedAtMs.load(), kNever);
        EXPECT_GE(g_disconnectedAtMs.load() - start, delay) << "went down before its delay had passed";
    }
}

TEST_F(OSDialUpHangUpTest, NeverCompletingHangUpKeepsTheConnectionUpUntilReset) {
    Register();
    OSDIALUPSIM_SetHangUpNeverCompletes(1);
    const OS_DIALUP_HCONN handle = Dial();
    uint32_t error = 0;
    // The request is accepted with 0 although the link will stay up, so the return value alone
    // does not tell a caller that the connection is gone.
    EXPECT_EQ(OS_DIALUP_Disconnect(handle, &error), 0);
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1) << "a stuck hang-up is not work in flight";

    EXPECT_EQ(StateOf(handle), OS_DIALUP_Connected);
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 1);
    OS_DIALUP_CONNECTIONS* block = nullptr;
    // The enumeration must agree with the state query: a connection that is stuck going down is
    // still listed.
    ASSERT_EQ(OS_DIALUP_EnumConnections(&block, &error), 0);
    EXPECT_EQ(block->iCount, 1);
    EXPECT_EQ(block->hConn[0], handle);
    EXPECT_EQ(OS_DIALUP_ReleaseConnections(block, &error), 0);
    EXPECT_EQ(OS_DIALUP_Disconnect(handle, &error), 0) << "asking again changes nothing";
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    EXPECT_EQ(StateOf(handle), OS_DIALUP_Connected);
    EXPECT_EQ(EventLog().Values(), std::vector<int32_t>{OS_DIALUP_Connected});

    ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
    // Reset forgets the connection instead of closing it, so the old handle answers kNoState and
    // not Disconnected.
    EXPECT_EQ(StateOf(handle), kNoState);
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
}

TEST_F(OSDialUpHangUpTest, DisconnectErrorsAreReturnedAsTheErrorNumber) {
    struct SCase {
        const char* pszName;
        bool bLiveHandle;
        // Used only in rows without a live handle; the other rows dial a connection of their own
        // and ignore it.
        OS_DIALUP_HCONN hOther;
        uint32_t nFault;
        uint32_t nExpected;
    };
    const SCase cases[] = {
        {"unknown handle", false, 987654u, 0, OSDIALUPSIM_ERROR_UNKNOWN_HANDLE},
        {"handle 0", false, 0u, 0, OSDIALUPSIM_ERROR_UNKNOWN_HANDLE},
        {"configured failure", true, 0u, 633, 633},
        {"configured failure, other number", true, 0u, 668, 668},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        const OS_DIALUP_HCONN handle = c.bLiveHandle ? Dial() : c.hOther;
        // Set after the dial and for one call. The rows with 0 configure no error number, so the
        // one they expect comes from the handle itself.
        OSDIALUPSIM_SetDisconnectFailure(c.nFault, 1);
        uint32_t error = 0;
        // The same number has to come back twice, as the return value and in the error word: 633
        // gives 633 in both.
        EXPECT_EQ(OS_DIALUP_Disconnect(handle, &error), static_cast<int>(c.nExpected));
        EXPECT_EQ(error, c.nExpected);
        if (c.bLiveHandle) {
            ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
            EXPECT_EQ(StateOf(handle), OS_DIALUP_Connected) << "a failed hang-up leaves the connection up";
            EXPECT_EQ(OS_DIALUP_Disconnect(handle, &error), 0) << "the fault was for one call only";
        }
    }
}

TEST_F(OSDialUpHangUpTest, DisconnectWithoutErrorWordIsRefusedAndLeavesTheConnectionUp) {
    const OS_DIALUP_HCONN handle = Dial();
    EXPECT_NE(OS_DIALUP_Disconnect(handle, nullptr), 0);
    // Waiting first gives a hang-up that was started in spite of the refusal the time to show in
    // the state.
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    EXPECT_EQ(StateOf(handle), OS_DIALUP_Connected);
}

// By default a closed handle stays known: it reads Disconnected and a second hang-up returns 0.
// With forgetting on, the same two calls answer kNoState and the unknown-handle error.
TEST_F(OSDialUpHangUpTest, ClosedHandlesAnswerDisconnectedOrUnknownWhenForgotten) {
    struct SCase {
        int bForget;
        int iDisconnectAgain;
        int32_t iState;
    };
    const SCase cases[] = {
        {0, 0, OS_DIALUP_Disconnected},
        {1, static_cast<int>(OSDIALUPSIM_ERROR_UNKNOWN_HANDLE), kNoState},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE("forget " + std::to_string(c.bForget));
        ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
        EventLog().Clear();
        Register();
        OSDIALUPSIM_SetForgetClosedHandles(c.bForget);
        const OS_DIALUP_HCONN handle = Dial();
        uint32_t error = 0;
        ASSERT_EQ(OS_DIALUP_Disconnect(handle, &error), 0);
        ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);

        EXPECT_EQ(StateOf(handle), c.iState);
        EXPECT_EQ(OS_DIALUP_Disconnect(handle, &error), c.iDisconnectAgain);
        // The second wait lets an event wrongly raised by the repeated hang-up reach the log
        // before it is compared.
        ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
        EXPECT_EQ(EventLog().Values(), (std::vector<int32_t>{OS_DIALUP_Connected, OS_DIALUP_Disconnected}))
            << "one connection goes down once";
    }
}

// The hook hangs up on the thread that delivers the progress report, before that report has
// returned. The dial must still succeed, and the events must still come as up and then down.
TEST_F(OSDialUpHangUpTest, HangingUpFromTheConnectedReportStillReportsTheDialAsDone) {
    Register();
    OS_DIALUP_HCONN handle = 0;
    ProgressLog().SetHook([&](int32_t state, uint16_t) {
        if (state == OS_DIALUP_Connected) {
            uint32_t error = 0;
            // Reads the variable that Connect fills, so this works only if the handle is stored
            // before Connected is reported.
            EXPECT_EQ(OS_DIALUP_Disconnect(handle, &error), 0);
        }
    });
    DialParams params = MakeParams(u"Internet");
    uint32_t error = 0;
    EXPECT_EQ(OS_DIALUP_Connect(&params, 1, &OnProgress, &handle, &error), 0);
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    EXPECT_EQ(StateOf(handle), OS_DIALUP_Disconnected);
    EXPECT_EQ(EventLog().Values(), (std::vector<int32_t>{OS_DIALUP_Connected, OS_DIALUP_Disconnected}));
}

TEST_F(OSDialUpHangUpTest, ScheduledDropTakesTheConnectionDownAfterItsDelay) {
    enum class EWhich { kHandle, kLastDialled, kNextDialled };
    struct SCase {
        const char* pszName;
        EWhich enWhich;
    };
    const SCase cases[] = {
        {"by handle", EWhich::kHandle},
        {"last dialled", EWhich::kLastDialled},
        {"next dialled", EWhich::kNextDialled},
    };
    constexpr uint32_t kAfterMs = 5000;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
        EventLog().Clear();
        Register();
        NoteDisconnectTime();
        // Dialled before the drop is scheduled, as a control: "last dialled" must pick the later
        // connection, and "next dialled" must not reach back to this one.
        const OS_DIALUP_HCONN other = Dial(u"Stays up");
        m_clock.ResetSleeps();
        const uint64_t start = m_clock.NowMs();
        // A drop for the next dial has to be scheduled before that dial; the other two forms need
        // the connection to exist and come after it.
        if (c.enWhich == EWhich::kNextDialled) {
            ASSERT_EQ(OSDIALUPSIM_ScheduleDrop(OSDIALUPSIM_NEXT_DIALLED, kAfterMs), 0);
        }
        const OS_DIALUP_HCONN handle = Dial(u"Dropped");
        if (c.enWhich == EWhich::kHandle) {
            ASSERT_EQ(OSDIALUPSIM_ScheduleDrop(handle, kAfterMs), 0);
        } else if (c.enWhich == EWhich::kLastDialled) {
            ASSERT_EQ(OSDIALUPSIM_ScheduleDrop(OSDIALUPSIM_LAST_DIALLED, kAfterMs), 0);
        }
        ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);

        EXPECT_EQ(StateOf(handle), OS_DIALUP_Disconnected);
        EXPECT_EQ(StateOf(other), OS_DIALUP_Connected);
        EXPECT_EQ(EventLog().Values(),
                  (std::vector<int32_t>{OS_DIALUP_Connected, OS_DIALUP_Connected, OS_DIALUP_Disconnected}));
        // The drop's delay is the only sleep expected, in one piece. The list was reset before the
        // second dial, so a sleep made while dialling would show here too.
        EXPECT_EQ(m_clock.Sleeps(), std::vector<uint32_t>{kAfterMs});
        ASSERT_NE(g_disconnectedAtMs.load(), kNever);
        EXPECT_GE(g_disconnectedAtMs.load() - start, kAfterMs);
    }
}

// A link that drops soon after it came up is announced up before it is announced down: the
// drop's delay runs from the delivery of its Connected event, even when that delivery is slower
// than the drop and the delays cost no real time.
TEST_F(OSDialUpHangUpTest, AnEarlyDropComesAfterTheConnectedEventOfItsConnection) {
    std::atomic<int> liveAtConnected{-1};
    EventLog().SetHook([&](int32_t value, uint16_t) {
        if (value == OS_DIALUP_Connected) {
            // Sampled during the delivery. After WaitIdle the count would be 0 in any case,
            // because by then the drop has happened.
            liveAtConnected.store(OSDIALUPSIM_GetLiveConnectionCount());
        }
    });
    Register();
    OSDIALUPSIM_SetEventDelay(1000);
    // The drop is far shorter than the event delay. Counted from the moment the link came up, it
    // would be due at 10 ms, before the Connected event at 1000 ms, and the hook would see 0 live
    // connections.
    ASSERT_EQ(OSDIALUPSIM_ScheduleDrop(OSDIALUPSIM_NEXT_DIALLED, 10), 0);
    const OS_DIALUP_HCONN handle = Dial();
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);

    EXPECT_EQ(liveAtConnected.load(), 1) << "the link was already down when its Connected event came";
    EXPECT_EQ(StateOf(handle), OS_DIALUP_Disconnected);
    EXPECT_EQ(EventLog().Values(), (std::vector<int32_t>{OS_DIALUP_Connected, OS_DIALUP_Disconnected}));
}

// Three targets are refused: the last dialled before there is one, a handle that was never given
// out, and a handle whose connection has gone down. The first check must stay ahead of the Dial.
TEST_F(OSDialUpHangUpTest, DropNeedsAConnectionThatIsUp) {
    EXPECT_NE(OSDIALUPSIM_ScheduleDrop(OSDIALUPSIM_LAST_DIALLED, 10), 0) << "nothing dialled yet";
    EXPECT_NE(OSDIALUPSIM_ScheduleDrop(424242u, 10), 0);
    const OS_DIALUP_HCONN handle = Dial();
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_Disconnect(handle, &error), 0);
    // Lets the hang-up finish, so that the last check meets a closed connection and not one still
    // going down.
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    EXPECT_NE(OSDIALUPSIM_ScheduleDrop(handle, 10), 0) << "already down";
}

}  // namespace
}  // namespace os_dialup_test
