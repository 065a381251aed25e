// Dialling through the simulated library, in both forms of Connect: progress order, failures,
// held dials, hang-ups and stops while dialling, and what is recorded.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OSDialUpTestSupport.h"

namespace os_dialup_test {
namespace {

// The seven steps a dial reports when no other list has been configured. Positions matter: a
// configured failure step is an index into this list, so 0 is OpeningPort and 6 is Authenticated.
// Connected is left out because it is the final report, which failed, held and hung-up dials do
// not reach; WithConnected adds it.
const std::vector<int32_t> kDefaultSteps = {
    OS_DIALUP_OpeningPort,         OS_DIALUP_PortOpened,   OS_DIALUP_ConnectDevice, OS_DIALUP_DeviceConnected,
    OS_DIALUP_AllDevicesConnected, OS_DIALUP_Authenticate, OS_DIALUP_Authenticated};

// Takes its list by value, so a caller can pass kDefaultSteps and get a longer copy while the
// shared constant stays as it is.
std::vector<int32_t> Then(std::vector<int32_t> steps, int32_t last) {
    steps.push_back(last);
    return steps;
}

std::vector<int32_t> WithConnected(std::vector<int32_t> steps) { return Then(std::move(steps), OS_DIALUP_Connected); }

// Gives the reports of a dial that ends early: FirstSteps(4) runs from OpeningPort to
// DeviceConnected. A count above seven is cut to the whole list, so the end iterator cannot pass
// the end of the vector.
std::vector<int32_t> FirstSteps(size_t count) {
    return std::vector<int32_t>(kDefaultSteps.begin(), kDefaultSteps.begin() + std::min(count, kDefaultSteps.size()));
}

// Every report came from one thread, the dial's own, and none from the caller's.
void ExpectReportsFromOneLibraryThread(const std::vector<SReport>& reports) {
    // An empty list passes without a check, so callers compare the reported values or the list's
    // size as well. It also means front() is reached only when there is a first report.
    for (const SReport& report : reports) {
        // The caller's thread is taken to be the one running this helper, so call it from the
        // thread that called Connect.
        EXPECT_NE(report.idThread, std::this_thread::get_id()) << "progress must come from the library's thread";
        EXPECT_EQ(report.idThread, reports.front().idThread) << "one dial reports from one thread";
    }
}

using OSDialUpDialTest = OSDialUpTest;

TEST_F(OSDialUpDialTest, FullDialReportsEveryStepInOrderWithTheHandleAlreadyWritten) {
    Register();
    // Shared by reference with the hook, which reads it on the dial's thread. It starts at 0, so a
    // report that came before Connect had written the handle would leave a 0 in handleSeen.
    OS_DIALUP_HCONN handle = 0;
    // Read on the dial thread: the handle must already be there, and a query of it must show
    // the state being reported.
    std::vector<OS_DIALUP_HCONN> handleSeen;
    std::vector<int32_t> stateSeen;
    ProgressLog().SetHook([&](int32_t, uint16_t) {
        handleSeen.push_back(handle);
        DialUpStateInfo info{};
        uint32_t error = 0;
        // A query that fails is stored as kNoState rather than skipped. The list keeps one entry
        // for each report, and a failure shows up as a mismatch at its own position.
        stateSeen.push_back(OS_DIALUP_GetConnectionState(handle, &info, &error) == 0 ? info.enDialupState : kNoState);
    });
    // Declared after the handle and the vectors the hook captures, so it is destroyed before them,
    // also when a failed ASSERT returns from the test early.
    CFinishDialsOnExit finish;

    DialParams params = MakeParams(u"Internet", u"USB Modem");
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_Connect(&params, 1, &OnProgress, &handle, &error), 0);
    EXPECT_EQ(error, 0u);
    ASSERT_NE(handle, 0u);
    // The hook fills its two vectors on the dial's thread without a lock, so they must not be read
    // before this wait has succeeded.
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);

    const std::vector<int32_t> expected = WithConnected(kDefaultSteps);
    EXPECT_EQ(ProgressLog().Values(), expected);
    const std::vector<SReport> reports = ProgressLog().Reports();
    for (const SReport& report : reports) {
        EXPECT_EQ(report.nError, 0);
    }
    ExpectReportsFromOneLibraryThread(reports);
    // Eight reports are expected, seven steps and Connected, and each must have seen the same
    // finished handle. A 0 in front would mean that the dial started reporting before the handle
    // was written.
    EXPECT_EQ(handleSeen, std::vector<OS_DIALUP_HCONN>(expected.size(), handle));
    // The state queried inside a callback has to equal the value being reported, so the
    // connection's state must change before the callback is called, not after it.
    EXPECT_EQ(stateSeen, expected);

    DialUpStateInfo info{};
    ASSERT_EQ(OS_DIALUP_GetConnectionState(handle, &info, &error), 0);
    EXPECT_EQ(info.enDialupState, OS_DIALUP_Connected);
    EXPECT_EQ(FieldText(info.wszConnDeviceType, 16), u"Modem");
    EXPECT_EQ(FieldText(info.wszConnDeviceName, 288), u"USB Modem");
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 1);
    EXPECT_EQ(OSDIALUPSIM_GetLastDialledHandle(), handle);
    // Registered callbacks hear of the connection coming up, not of the steps on the way: eight
    // progress reports, one event.
    EXPECT_EQ(EventLog().Values(), std::vector<int32_t>{OS_DIALUP_Connected});
}

TEST_F(OSDialUpDialTest, ConnectWithACallbackReturnsBeforeTheDialHasGotAnywhere) {
    Register();
    // The first report waits until Connect has returned: a Connect that waited for the dial
    // would leave it waiting until its bound ran out.
    std::atomic<bool> bReturned{false};
    // Holds -1 until the first report has finished its wait, then 1 if Connect was seen to return,
    // or 0 if the wait ran out first.
    std::atomic<int> iFirstReportSawReturn{-1};
    ProgressLog().SetHook([&](int32_t, uint16_t) {
        // Later reports find 0 or 1 here and go straight on, so one report at most holds the dial
        // up.
        if (iFirstReportSawReturn.load() == -1) {
            iFirstReportSawReturn = dialup_test::WaitUntil([&] { return bReturned.load(); }) ? 1 : 0;
        }
    });
    // The guard is given the setter because a failed ASSERT would skip the assignment further
    // down, and the first report would then sit in its wait until that gave up.
    CFinishDialsOnExit finish([&] { bReturned = true; });

    DialParams params = MakeParams(u"Internet");
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_Connect(&params, 1, &OnProgress, &handle, &error), 0);
    // The dial is at its first report at the latest: the handle is written and names a
    // connection that is still opening its port.
    EXPECT_EQ(error, 0u);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(handle, OSDIALUPSIM_GetLastDialledHandle());
    // There is no race in this check: the dial cannot get past its first report while bReturned is
    // false, so the state is OpeningPort whether or not that report has begun.
    EXPECT_EQ(StateOf(handle), OS_DIALUP_OpeningPort);
    // Either 0 or 1 is right, as the dial's thread may or may not have reached its first report by
    // now.
    EXPECT_LE(ProgressLog().Values().size(), 1u);
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
    // Lets the first report go on. It has to stay below the checks above, which rely on the dial
    // standing still.
    bReturned = true;

    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    EXPECT_EQ(iFirstReportSawReturn.load(), 1) << "Connect waited for the dial's first report";
    EXPECT_EQ(ProgressLog().Values(), WithConnected(kDefaultSteps));
    EXPECT_EQ(StateOf(handle), OS_DIALUP_Connected);
    EXPECT_EQ(EventLog().Values(), std::vector<int32_t>{OS_DIALUP_Connected});
}

TEST_F(OSDialUpDialTest, OutcomeIsReturnedWhenBlockingAndOnlyReportedWithACallback) {
    struct SCase {
        const char* pszName;
        int iFailStep;  // -1: the dial comes up
        uint32_t nError;
        std::vector<int32_t> vecReports;
    };
    // The failure step counts from 0, and the report of that step carries the error and is the
    // last one. Step 3 gives four reports, the fourth being DeviceConnected with 676. Step 7 lies
    // just past the seven steps, so all of them are reported without error and a Disconnected
    // report with 619 follows; step 50 ends the same way.
    const SCase cases[] = {
        {"full dial", -1, 0, WithConnected(kDefaultSteps)},
        {"fails at the first step", 0, 678, FirstSteps(1)},
        {"fails at a middle step", 3, 676, FirstSteps(4)},
        {"fails at the last step", 6, 691, kDefaultSteps},
        // Past the configured steps: the failure takes the place of the final report.
        {"fails instead of the final report", 7, 619, Then(kDefaultSteps, OS_DIALUP_Disconnected)},
        {"fails far past the steps", 50, 718, Then(kDefaultSteps, OS_DIALUP_Disconnected)},
    };
    for (const SCase& c : cases) {
        for (const EDialForm form : kDialForms) {
            SCOPED_TRACE(std::string(c.pszName) + ", " + FormName(form));
            // Order matters here: Reset drops registrations, so Register has to come after it, and
            // the logs are emptied in between so that nothing from the previous round is counted.
            ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
            ProgressLog().Clear();
            EventLog().Clear();
            Register();
            const bool bFails = c.iFailStep >= 0;
            if (bFails) {
                // The last argument limits the fault to one dial, the one made below.
                ASSERT_EQ(OSDIALUPSIM_SetDialFailure(c.iFailStep, c.nError, 1), 0);
            }

            DialParams params = MakeParams(u"Internet");
            OS_DIALUP_HCONN handle = 0;
            uint32_t error = 0;
            const int result = OS_DIALUP_Connect(&params, 1, ProgressOf(form), &handle, &error);
            if (form == EDialForm::kBlocking) {
                // The full dial has nError 0, so the same two comparisons cover success and
                // failure.
                EXPECT_EQ(result, static_cast<int>(c.nError));
                EXPECT_EQ(error, c.nError);
            } else {
                EXPECT_EQ(result, 0) << "the outcome belongs to the callback";
                EXPECT_EQ(error, 0u) << "the outcome belongs to the callback";
            }
            ASSERT_NE(handle, 0u) << "the handle stays written";
            EXPECT_EQ(handle, OSDIALUPSIM_GetLastDialledHandle());
            ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);

            const std::vector<SReport> reports = ProgressLog().Reports();
            if (form == EDialForm::kBlocking) {
                EXPECT_TRUE(reports.empty());
            } else {
                EXPECT_EQ(ProgressLog().Values(), c.vecReports);
                ASSERT_FALSE(reports.empty());
                // Goes over all reports but the last, which is the one that may carry the error.
                // Writing the bound as i + 1 avoids subtracting from an unsigned size.
                for (size_t i = 0; i + 1 < reports.size(); ++i) {
                    EXPECT_EQ(reports[i].nError, 0);
                }
                // Progress reports carry the error in 16 bits while Connect's error word has 32,
                // hence the cast; the codes used here, up to 718, fit in both.
                EXPECT_EQ(reports.back().nError, static_cast<uint16_t>(c.nError));
                ExpectReportsFromOneLibraryThread(reports);
            }
            EXPECT_EQ(StateOf(handle), bFails ? OS_DIALUP_Disconnected : OS_DIALUP_Connected);
            EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), bFails ? 0 : 1);
            // A connection that never came up raises no event.
            EXPECT_EQ(EventLog().Values(), bFails ? std::vector<int32_t>{} : std::vector<int32_t>{OS_DIALUP_Connected});
        }
    }
}

TEST_F(OSDialUpDialTest, ConfiguredStepsAndDelaysPassOnTheRuntimeClockOnly) {
    struct SCase {
        const char* pszName;
        std::vector<int32_t> vecSteps;
        uint32_t nDelayMs;
    };
    const SCase cases[] = {
        {"default steps without delay", kDefaultSteps, 0},
        {"default steps, 250 ms each", kDefaultSteps, 250},
        {"short list with an expired password", {OS_DIALUP_OpeningPort, OS_DIALUP_PasswordExpired}, 40},
        {"no steps: only the final report", {}, 10},
    };
    for (const SCase& c : cases) {
        for (const EDialForm form : kDialForms) {
            SCOPED_TRACE(std::string(c.pszName) + ", " + FormName(form));
            ProgressLog().Clear();
            // There is no Reset between rounds, so the steps and the delay are both set anew each
            // time; a value left out here would carry over from the case before.
            ASSERT_EQ(OSDIALUPSIM_SetProgressSteps(c.vecSteps.data(), static_cast<int>(c.vecSteps.size())), 0);
            OSDIALUPSIM_SetStepDelay(c.nDelayMs);
            // Cleared just before the dial, so that the list of sleeps compared below belongs to
            // this dial alone.
            m_clock.ResetSleeps();
            const uint64_t start = m_clock.NowMs();

            DialParams params = MakeParams(u"Internet");
            OS_DIALUP_HCONN handle = 0;
            uint32_t error = 0;
            ASSERT_EQ(OS_DIALUP_Connect(&params, 1, ProgressOf(form), &handle, &error), 0);
            ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);

            EXPECT_EQ(ProgressLog().Values(),
                      form == EDialForm::kBlocking ? std::vector<int32_t>{} : WithConnected(c.vecSteps));
            // One sleep goes with each step and one more with the final report. Seven steps at 250
            // ms give eight sleeps, two steps at 40 ms give three, and an empty list at 10 ms
            // still gives one. With a delay of 0 no sleep is asked for at all, rather than sleeps
            // of length 0.
            const std::vector<uint32_t> expectedSleeps =
                c.nDelayMs == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>(c.vecSteps.size() + 1, c.nDelayMs);
            EXPECT_EQ(m_clock.Sleeps(), expectedSleeps);
            // For the default steps at 250 ms this is 8 * 250 = 2000 ms on the test's clock. The
            // product is made in 64 bits to match NowMs.
            EXPECT_GE(m_clock.NowMs() - start, static_cast<uint64_t>(c.nDelayMs) * (c.vecSteps.size() + 1));
            EXPECT_EQ(StateOf(handle), OS_DIALUP_Connected);
        }
    }
}

TEST_F(OSDialUpDialTest, ImmediateConnectFailureReportsNothingAndLeavesNoHandle) {
    Register();
    OSDIALUPSIM_SetConnectFailure(633, OSDIALUPSIM_ALWAYS);
    for (const EDialForm form : kDialForms) {
        SCOPED_TRACE(FormName(form));
        DialParams params = MakeParams(u"Busy port");
        // Starts as a non-zero value so that the 0 expected afterwards must have been written by
        // Connect; a handle that began at 0 would prove nothing.
        OS_DIALUP_HCONN handle = 0xDEAD;
        uint32_t error = 0;
        // Here the form makes no difference. The failure comes before a dial exists, so even with
        // a callback it is the return value that carries it, unlike a failure at a step, where
        // that form returns 0.
        EXPECT_EQ(OS_DIALUP_Connect(&params, 2, ProgressOf(form), &handle, &error), 633);
        EXPECT_EQ(error, 633u);
        EXPECT_EQ(handle, 0u);
        ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
        EXPECT_TRUE(ProgressLog().Values().empty());
        EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
        EXPECT_EQ(OSDIALUPSIM_GetLastDialledHandle(), 0u);

        OSDIALUPSIM_DIALSUMMARY summary{};
        ASSERT_EQ(OSDIALUPSIM_GetLastDialParams(&summary), 1) << "refused dials are recorded too";
        EXPECT_STREQ(summary.szProfileName, "Busy port");
        EXPECT_EQ(summary.iConnectType, 2);
    }
    EXPECT_TRUE(EventLog().Values().empty());
}

TEST_F(OSDialUpDialTest, FaultsApplyToTheConfiguredNumberOfDials) {
    struct SCase {
        const char* pszName;
        std::function<void()> set;
        std::function<void()> clear;  // switches an OSDIALUPSIM_ALWAYS fault off again
        int iFailures;
        uint32_t nError;
    };
    // The two faults are switched off in different ways: a connect failure by setting error 0, a
    // dial failure by setting a count of 0. Counted faults need no clearing, so their second
    // function is empty.
    const SCase cases[] = {
        {"connect failure once", [] { OSDIALUPSIM_SetConnectFailure(633, 1); }, [] {}, 1, 633},
        {"connect failure twice", [] { OSDIALUPSIM_SetConnectFailure(617, 2); }, [] {}, 2, 617},
        {"dial failure twice", [] { OSDIALUPSIM_SetDialFailure(2, 678, 2); }, [] {}, 2, 678},
        {"connect failure until cleared", [] { OSDIALUPSIM_SetConnectFailure(633, OSDIALUPSIM_ALWAYS); },
         [] { OSDIALUPSIM_SetConnectFailure(0, OSDIALUPSIM_ALWAYS); }, 3, 633},
        {"dial failure until cleared", [] { OSDIALUPSIM_SetDialFailure(1, 691, OSDIALUPSIM_ALWAYS); },
         [] { OSDIALUPSIM_SetDialFailure(1, 691, 0); }, 3, 691},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        c.set();
        DialParams params = MakeParams(u"Internet");
        // For a counted fault iFailures equals the count, so the good dial after the loop shows
        // that it was used up exactly. For an ALWAYS fault, 3 is just a number of dials it has to
        // outlast.
        for (int i = 0; i < c.iFailures; ++i) {
            OS_DIALUP_HCONN handle = 0;
            uint32_t error = 0;
            // The blocking form is used because a dial failure comes back as the return value
            // there; with a callback Connect would return 0.
            EXPECT_NE(OS_DIALUP_Connect(&params, 1, nullptr, &handle, &error), 0) << "dial " << i;
            EXPECT_EQ(error, c.nError) << "dial " << i;
        }
        c.clear();
        OS_DIALUP_HCONN handle = 0;
        uint32_t error = 0;
        EXPECT_EQ(OS_DIALUP_Connect(&params, 1, nullptr, &handle, &error), 0);
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(StateOf(handle), OS_DIALUP_Connected);
    }
}

TEST_F(OSDialUpDialTest, ConnectionCarriesDeviceNameOrTheCurrentModemAndTheDeviceType) {
    struct SCase {
        std::u16string strDevice;
        const char* pszModem;
        const char* pszType;  // null: leave the default
        std::u16string strExpectedName;
        std::u16string strExpectedType;
    };
    // A device named in the parameters wins over the current modem, an empty one falls back to the
    // modem's name, and with both empty the name stays empty. The type field has 16 units, so the
    // long type is cut to 15 characters, "A device type f", and a terminator.
    const SCase cases[] = {
        {u"USB Modem", "Sierra Wireless", nullptr, u"USB Modem", u"Modem"},
        {u"", "Sierra Wireless", "PPPoE", u"Sierra Wireless", u"PPPoE"},
        {u"", "", "modem", u"", u"modem"},
        {u"WAN", "", "A device type far too long", u"WAN", u"A device type f"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszModem);
        ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
        ASSERT_EQ(OS_DIALUP_SetCurrentModemName(c.pszModem), 0);
        if (c.pszType != nullptr) {
            ASSERT_EQ(OSDIALUPSIM_SetDeviceType(c.pszType), 0);
        }
        const OS_DIALUP_HCONN handle = Dial(u"Internet", c.strDevice);

        DialUpStateInfo info{};
        uint32_t error = 0;
        ASSERT_EQ(OS_DIALUP_GetConnectionState(handle, &info, &error), 0);
        EXPECT_EQ(FieldText(info.wszConnDeviceName, 288), c.strExpectedName);
        EXPECT_EQ(FieldText(info.wszConnDeviceType, 16), c.strExpectedType);
    }
}

TEST_F(OSDialUpDialTest, DialParametersAreRecordedWithoutThePassword) {
    // The password has 11 characters, the number expected in the summary and in the call record
    // below, where the length stands in place of the text.
    DialParams params = MakeParams(u"Internet", u"USB Modem", u"s3cr3t-Pass");
    params.bSkipApn = 1;
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_Connect(&params, 4, nullptr, &handle, &error), 0);

    OSDIALUPSIM_DIALSUMMARY summary{};
    ASSERT_EQ(OSDIALUPSIM_GetLastDialParams(&summary), 1);
    EXPECT_STREQ(summary.szProfileName, "Internet");
    EXPECT_STREQ(summary.szDeviceName, "USB Modem");
    EXPECT_STREQ(summary.szPhoneNumber, "*99#");
    EXPECT_STREQ(summary.szApn, "internet.carrier");
    EXPECT_STREQ(summary.szUserName, "user@carrier");
    EXPECT_EQ(summary.iPasswordLength, 11);
    EXPECT_EQ(summary.iConnectType, 4);
    EXPECT_EQ(summary.iDialFlags, 3);
    EXPECT_EQ(summary.bSkipApn, 1);

    const std::vector<std::string> record = CallRecord();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_NE(record[0].find("OS_DIALUP_Connect(profile=\"Internet\""), std::string::npos) << record[0];
    EXPECT_NE(record[0].find("password=(11 chars)"), std::string::npos) << record[0];
    // Searches for the first six characters rather than the whole password, so a copy that was cut
    // short would be found too.
    EXPECT_EQ(record[0].find("s3cr3t"), std::string::npos) << "the password reached the call record";
}

TEST_F(OSDialUpDialTest, UnterminatedAndNonAsciiTextsStayInsideTheirFields) {
    // A profile name that fills its whole field without a NUL, then one with non-ASCII text.
    DialParams full = MakeParams(u"");
    std::fill(std::begin(full.wszProfileName), std::end(full.wszProfileName), u'P');
    std::fill(std::begin(full.wszDeviceName), std::end(full.wszDeviceName), u'D');
    OS_DIALUP_HCONN handleFull = 0;
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_Connect(&full, 1, nullptr, &handleFull, &error), 0);
    DialUpStateInfo info{};
    ASSERT_EQ(OS_DIALUP_GetConnectionState(handleFull, &info, &error), 0);
    // The state's field has room for 288 units, so the 256 fit with their terminator. A longer
    // result would mean that reading the unterminated name ran on into whatever follows it.
    EXPECT_EQ(FieldText(info.wszConnDeviceName, 288), std::u16string(256, u'D'));

    const OS_DIALUP_HCONN handleUnicode = Dial(u"B\u00fcro \U0001F4F6");
    OSDIALUPSIM_DIALSUMMARY summary{};
    ASSERT_EQ(OSDIALUPSIM_GetLastDialParams(&summary), 1);
    // UTF-8 of the name dialled above. U+00FC becomes two bytes; U+1F4F6 is a surrogate pair in
    // UTF-16 and must be joined into one four-byte sequence, not converted half by half.
    EXPECT_STREQ(summary.szProfileName, "B\xc3\xbcro \xf0\x9f\x93\xb6");

    OS_DIALUP_CONNECTIONS* block = nullptr;
    // The library supplies the block and takes it back through OS_DIALUP_ReleaseConnections, so
    // its entries are read before that call.
    ASSERT_EQ(OS_DIALUP_EnumConnections(&block, &error), 0);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->iCount, 2);
    // Connections are listed in the order they were dialled, and hConn[i] belongs to entries[i].
    EXPECT_EQ(block->hConn[0], handleFull);
    // 250 units of room: the name is cut to 249 and terminated inside the entry.
    EXPECT_EQ(FieldText(block->entries[0].wszProfileName, 250), std::u16string(249, u'P'));
    EXPECT_EQ(block->hConn[1], handleUnicode);
    EXPECT_EQ(FieldText(block->entries[1].wszProfileName, 250), u"B\u00fcro \U0001F4F6");
    EXPECT_EQ(OS_DIALUP_ReleaseConnections(block, &error), 0);
}

TEST_F(OSDialUpDialTest, HangingUpFromAProgressCallbackEndsTheDialWithoutAFurtherReport) {
    Register();
    OS_DIALUP_HCONN handle = 0;
    // Stays at -1 if the hook never reaches ConnectDevice, so a hang-up that was not tried cannot
    // pass for one that returned 0.
    std::atomic<int> hangUpResult{-1};
    ProgressLog().SetHook([&](int32_t state, uint16_t) {
        if (state == OS_DIALUP_ConnectDevice) {
            uint32_t error = 0;
            // This runs on the dial's own thread, inside its callback. A Disconnect that waited
            // for the dial to end would be waiting for itself, so it has to return while the dial
            // is still under way.
            hangUpResult = OS_DIALUP_Disconnect(handle, &error);
        }
    });
    CFinishDialsOnExit finish;
    DialParams params = MakeParams(u"Internet");
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_Connect(&params, 1, &OnProgress, &handle, &error), 0);
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);

    EXPECT_EQ(hangUpResult.load(), 0);
    // ConnectDevice is the third step, and its report is the one that hung up, so three reports
    // are all there may be.
    EXPECT_EQ(ProgressLog().Values(), FirstSteps(3)) << "neither a step, Connected nor a failure follows";
    for (const SReport& report : ProgressLog().Reports()) {
        EXPECT_EQ(report.nError, 0);
    }
    EXPECT_EQ(StateOf(handle), OS_DIALUP_Disconnected);
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
    // The hang-up itself is announced as a connection change, once.
    EXPECT_EQ(EventLog().Values(), std::vector<int32_t>{OS_DIALUP_Disconnected});
}

TEST_F(OSDialUpDialTest, AHeldDialWaitsBeforeConnectedUntilReleased) {
    struct SCase {
        const char* pszName;
        std::vector<int32_t> vecSteps;
    };
    const SCase cases[] = {
        {"default steps", kDefaultSteps},
        // Nothing can be reported before the hold, so Connect with a callback must return
        // before any report.
        {"no steps", {}},
    };
    for (const SCase& c : cases) {
        for (const EDialForm form : kDialForms) {
            SCOPED_TRACE(std::string(c.pszName) + ", " + FormName(form));
            ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
            ProgressLog().Clear();
            EventLog().Clear();
            Register();
            ASSERT_EQ(OSDIALUPSIM_SetProgressSteps(c.vecSteps.data(), static_cast<int>(c.vecSteps.size())), 0);
            // Has to be set before the dial starts, otherwise the dial could run through to
            // Connected before the hold was on.
            OSDIALUPSIM_HoldDials(1);
            CFinishDialsOnExit finish;

            // A blocking Connect does not return while the dial is held, so it runs on a thread of
            // its own and leaves this one free to look at the hold and release it.
            std::unique_ptr<CBackgroundDial> blocking;
            DialParams params = MakeParams(u"Held");
            OS_DIALUP_HCONN handle = 0;
            uint32_t error = 0;
            if (form == EDialForm::kBlocking) {
                blocking = std::make_unique<CBackgroundDial>(u"Held");
            } else {
                ASSERT_EQ(OS_DIALUP_Connect(&params, 0, &OnProgress, &handle, &error), 0);
                EXPECT_EQ(error, 0u);
                ASSERT_NE(handle, 0u);
                if (c.vecSteps.empty()) {
                    EXPECT_TRUE(ProgressLog().Values().empty()) << "Connect waited for a report";
                }
            }
            // Once the dial counts as held it has made its step reports and stands still, so the
            // checks that follow do not race with it.
            ASSERT_TRUE(dialup_test::WaitUntil([] { return OSDIALUPSIM_GetDialsHeld() == 1; }));
            // Asked of the simulator because it serves both forms: the blocking call's own handle
            // is read only after Join.
            const OS_DIALUP_HCONN dialled = OSDIALUPSIM_GetLastDialledHandle();
            // Every step is reported, the final one is not, and the connection is not up yet.
            EXPECT_EQ(ProgressLog().Values(), form == EDialForm::kBlocking ? std::vector<int32_t>{} : c.vecSteps);
            // Without steps nothing has moved the state on, so it is still the OpeningPort a new
            // connection starts with; otherwise it is the last step, Authenticated for the default
            // list.
            EXPECT_EQ(StateOf(dialled), c.vecSteps.empty() ? OS_DIALUP_OpeningPort : c.vecSteps.back());
            EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
            if (blocking) {
                EXPECT_FALSE(blocking->HasReturned());
            }

            OSDIALUPSIM_HoldDials(0);
            if (blocking) {
                EXPECT_EQ(blocking->Join(), 0);
                EXPECT_EQ(blocking->Error(), 0u);
                EXPECT_EQ(blocking->Handle(), dialled);
            } else {
                EXPECT_EQ(handle, dialled);
            }
            ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
            EXPECT_EQ(ProgressLog().Values(),
                      form == EDialForm::kBlocking ? std::vector<int32_t>{} : WithConnected(c.vecSteps));
            EXPECT_EQ(StateOf(dialled), OS_DIALUP_Connected);
            EXPECT_EQ(OSDIALUPSIM_GetDialsHeld(), 0);
            EXPECT_EQ(EventLog().Values(), std::vector<int32_t>{OS_DIALUP_Connected});
        }
    }
}

TEST_F(OSDialUpDialTest, HangingUpAHeldDialEndsItWithoutConnectingOrAFurtherReport) {
    for (const EDialForm form : kDialForms) {
        SCOPED_TRACE(FormName(form));
        ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
        ProgressLog().Clear();
        EventLog().Clear();
        Register();
        OSDIALUPSIM_HoldDials(1);
        CFinishDialsOnExit finish;

        std::unique_ptr<CBackgroundDial> blocking;
        DialParams params = MakeParams(u"Held");
        OS_DIALUP_HCONN handle = 0;
        uint32_t error = 0;
        if (form == EDialForm::kBlocking) {
            blocking = std::make_unique<CBackgroundDial>(u"Held");
        } else {
            ASSERT_EQ(OS_DIALUP_Connect(&params, 0, &OnProgress, &handle, &error), 0);
        }
        ASSERT_TRUE(dialup_test::WaitUntil([] { return OSDIALUPSIM_GetDialsHeld() == 1; }));
        const OS_DIALUP_HCONN dialled = OSDIALUPSIM_GetLastDialledHandle();
        uint32_t hangUpError = 0;
        EXPECT_EQ(OS_DIALUP_Disconnect(dialled, &hangUpError), 0);
        EXPECT_EQ(hangUpError, 0u);

        // The hold is still on: the hang-up itself ends the wait.
        if (blocking) {
            // The blocking form has no callback and Connect is still waiting, so the abort is told
            // through its result and error word. With a callback Connect has long returned 0, and
            // the reports simply stop.
            EXPECT_EQ(blocking->Join(), static_cast<int>(OSDIALUPSIM_ERROR_DIAL_ABORTED));
            EXPECT_EQ(blocking->Error(), OSDIALUPSIM_ERROR_DIAL_ABORTED);
            EXPECT_EQ(blocking->Handle(), dialled);
        } else {
            EXPECT_EQ(handle, dialled);
            EXPECT_EQ(error, 0u);
        }
        ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
        EXPECT_EQ(ProgressLog().Values(), form == EDialForm::kBlocking ? std::vector<int32_t>{} : kDefaultSteps)
            << "neither Connected nor a failure follows a hang-up";
        EXPECT_EQ(StateOf(dialled), OS_DIALUP_Disconnected);
        EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
        EXPECT_EQ(OSDIALUPSIM_GetDialsHeld(), 0);
        // A hang-up is announced even though the connection never came up, whereas a dial that
        // fails by itself raises no event.
        EXPECT_EQ(EventLog().Values(), std::vector<int32_t>{OS_DIALUP_Disconnected}) << "the hang-up, announced once";
    }
}

TEST_F(OSDialUpDialTest, ResetAndFreeStopADialUnderWayWithNoReportAfterTheyReturn) {
    enum class EStop { kReset, kFree };
    enum class EWhere { kHeld, kBetweenSteps };
    struct SCase {
        const char* pszName;
        EStop enStop;
        EWhere enWhere;
        EDialForm enForm;
        std::vector<int32_t> vecReports;
    };
    // There is no blocking case between steps: that position is reached from inside a progress
    // callback, which the blocking form does not have.
    const SCase cases[] = {
        {"Reset, held before Connected, with a callback", EStop::kReset, EWhere::kHeld, EDialForm::kWithCallback,
         kDefaultSteps},
        {"Reset, between steps, with a callback", EStop::kReset, EWhere::kBetweenSteps, EDialForm::kWithCallback,
         FirstSteps(3)},
        {"Reset, held before Connected, blocking", EStop::kReset, EWhere::kHeld, EDialForm::kBlocking, {}},
        {"Free, held before Connected, with a callback", EStop::kFree, EWhere::kHeld, EDialForm::kWithCallback,
         kDefaultSteps},
        {"Free, between steps, with a callback", EStop::kFree, EWhere::kBetweenSteps, EDialForm::kWithCallback,
         FirstSteps(3)},
        {"Free, held before Connected, blocking", EStop::kFree, EWhere::kHeld, EDialForm::kBlocking, {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
        ProgressLog().Clear();
        EventLog().Clear();
        // A stop forgets registrations before it waits for the dial, so a step that waits for
        // the registration to go knows that the stop has begun.
        Register();
        std::atomic<bool> bInStep{false};
        if (c.enWhere == EWhere::kBetweenSteps) {
            ProgressLog().SetHook([&](int32_t state, uint16_t) {
                if (state == OS_DIALUP_ConnectDevice) {
                    // Set before the wait, because the main thread starts the stop only after
                    // seeing it. The other way round, each side would wait for the other until a
                    // bound ran out.
                    bInStep = true;
                    // Keeps the third report inside its callback until the stop is under way. The
                    // stop then finds a dial between steps, and a fourth report would be a
                    // mistake, hence FirstSteps(3).
                    dialup_test::WaitUntil([] { return OSDIALUPSIM_GetRegisteredCallbackCount() == 0; });
                }
            });
        } else {
            OSDIALUPSIM_HoldDials(1);
        }
        CFinishDialsOnExit finish;

        std::unique_ptr<CBackgroundDial> blocking;
        DialParams params = MakeParams(u"Stopped");
        OS_DIALUP_HCONN handle = 0;
        uint32_t error = 0;
        if (c.enForm == EDialForm::kBlocking) {
            blocking = std::make_unique<CBackgroundDial>(u"Stopped");
        } else {
            ASSERT_EQ(OS_DIALUP_Connect(&params, 1, &OnProgress, &handle, &error), 0);
        }
        if (c.enWhere == EWhere::kBetweenSteps) {
            ASSERT_TRUE(dialup_test::WaitUntil([&] { return bInStep.load(); }));
        } else {
            ASSERT_TRUE(dialup_test::WaitUntil([] { return OSDIALUPSIM_GetDialsHeld() == 1; }));
        }
        const OS_DIALUP_HCONN dialled = OSDIALUPSIM_GetLastDialledHandle();

        const auto start = std::chrono::steady_clock::now();
        const int stopResult = c.enStop == EStop::kReset ? OSDIALUPSIM_Reset() : OS_DIALUP_Free();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(stopResult, 0);
        // Far below the hold's own bound: the stop ended the wait rather than outlasting it.
        EXPECT_LT(took, std::chrono::milliseconds(2500));
        // A copy taken as soon as the stop returns. The log is read again below, and the two
        // comparisons together show a report that slipped in afterwards.
        const std::vector<int32_t> atReturn = ProgressLog().Values();
        EXPECT_EQ(OSDIALUPSIM_WaitIdle(0), 1) << "work still in flight after the stop returned";

        EXPECT_EQ(atReturn, c.vecReports);
        EXPECT_EQ(ProgressLog().Values(), c.vecReports) << "a report came after the stop returned";
        for (const SReport& report : ProgressLog().Reports()) {
            EXPECT_EQ(report.nError, 0);
        }
        if (blocking) {
            EXPECT_EQ(blocking->Join(), static_cast<int>(OSDIALUPSIM_ERROR_DIAL_ABORTED));
            EXPECT_EQ(blocking->Error(), OSDIALUPSIM_ERROR_DIAL_ABORTED);
        }
        // Free keeps the connections it knew; Reset forgets them.
        EXPECT_EQ(StateOf(dialled), c.enStop == EStop::kFree ? OS_DIALUP_Disconnected : kNoState);
        EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
        EXPECT_EQ(OSDIALUPSIM_GetDialsHeld(), 0);
        // Unlike a hang-up, a stop announces nothing, since the registrations are gone before the
        // dial ends.
        EXPECT_TRUE(EventLog().Values().empty());
    }
}

TEST_F(OSDialUpDialTest, ConnectRefusesMissingPointersWithoutDialling) {
    struct SCase {
        const char* pszName;
        bool bParams;
        bool bHandle;
        bool bError;
    };
    const SCase cases[] = {
        {"no parameters", false, true, true},
        {"no handle", true, false, true},
        {"no error word", true, true, false},
    };
    for (const SCase& c : cases) {
        for (const EDialForm form : kDialForms) {
            SCOPED_TRACE(std::string(c.pszName) + ", " + FormName(form));
            DialParams params = MakeParams(u"Internet");
            OS_DIALUP_HCONN handle = 0;
            uint32_t error = 0;
            EXPECT_NE(OS_DIALUP_Connect(c.bParams ? &params : nullptr, 1, ProgressOf(form),
                                        c.bHandle ? &handle : nullptr, c.bError ? &error : nullptr),
                      0);
            // Without an error word the non-zero return value is the one sign of the refusal, so
            // the code is compared in the other two cases.
            if (c.bError) {
                EXPECT_EQ(error, OSDIALUPSIM_ERROR_INVALID_PARAMETER);
            }
            // Holds in all three cases: the handle is either left at 0 or, in the "no handle"
            // case, not passed at all.
            EXPECT_EQ(handle, 0u);
        }
    }
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    EXPECT_TRUE(ProgressLog().Values().empty());
    EXPECT_EQ(OSDIALUPSIM_GetLastDialledHandle(), 0u);
    // Three cases in two forms make six calls. Refused calls are counted as well, although none of
    // them got as far as a handle.
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Connect"), 6);
}

}  // namespace
}  // namespace os_dialup_test
