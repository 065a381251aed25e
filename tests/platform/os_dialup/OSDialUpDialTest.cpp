// Dialling through the simulated library: progress order, failures and what is recorded.
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "OSDialUpTestSupport.h"

namespace os_dialup_test {
namespace {

const std::vector<int32_t> kDefaultSteps = {
    OS_DIALUP_OpeningPort,         OS_DIALUP_PortOpened,   OS_DIALUP_ConnectDevice, OS_DIALUP_DeviceConnected,
    OS_DIALUP_AllDevicesConnected, OS_DIALUP_Authenticate, OS_DIALUP_Authenticated};

std::vector<int32_t> WithConnected(std::vector<int32_t> steps) {
    steps.push_back(OS_DIALUP_Connected);
    return steps;
}

using OSDialUpDialTest = OSDialUpTest;

TEST_F(OSDialUpDialTest, FullDialReportsEveryStepInOrderWithTheHandleAlreadyWritten) {
    Register();
    OS_DIALUP_HCONN handle = 0;
    // Read on the dial thread while the caller is blocked in Connect: the handle must already
    // be there, and a query of it must show the state being reported.
    std::vector<OS_DIALUP_HCONN> handleSeen;
    std::vector<int32_t> stateSeen;
    ProgressLog().SetHook([&](int32_t, uint16_t) {
        handleSeen.push_back(handle);
        DialUpStateInfo info{};
        uint32_t error = 0;
        stateSeen.push_back(OS_DIALUP_GetConnectionState(handle, &info, &error) == 0 ? info.enDialupState : kNoState);
    });

    DialParams params = MakeParams(u"Internet", u"USB Modem");
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_Connect(&params, 1, &OnProgress, &handle, &error), 0);
    EXPECT_EQ(error, 0u);
    ASSERT_NE(handle, 0u);

    const std::vector<int32_t> expected = WithConnected(kDefaultSteps);
    EXPECT_EQ(ProgressLog().Values(), expected);
    for (const SReport& report : ProgressLog().Reports()) {
        EXPECT_EQ(report.nError, 0);
        EXPECT_NE(report.idThread, std::this_thread::get_id()) << "progress must come from the library's thread";
    }
    EXPECT_EQ(handleSeen, std::vector<OS_DIALUP_HCONN>(expected.size(), handle));
    EXPECT_EQ(stateSeen, expected);

    DialUpStateInfo info{};
    ASSERT_EQ(OS_DIALUP_GetConnectionState(handle, &info, &error), 0);
    EXPECT_EQ(info.enDialupState, OS_DIALUP_Connected);
    EXPECT_EQ(FieldText(info.wszConnDeviceType, 16), u"Modem");
    EXPECT_EQ(FieldText(info.wszConnDeviceName, 288), u"USB Modem");
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 1);
    EXPECT_EQ(OSDIALUPSIM_GetLastDialledHandle(), handle);

    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    EXPECT_EQ(EventLog().Values(), std::vector<int32_t>{OS_DIALUP_Connected});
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
        SCOPED_TRACE(c.pszName);
        ProgressLog().Clear();
        ASSERT_EQ(OSDIALUPSIM_SetProgressSteps(c.vecSteps.data(), static_cast<int>(c.vecSteps.size())), 0);
        OSDIALUPSIM_SetStepDelay(c.nDelayMs);
        m_clock.ResetSleeps();
        const uint64_t start = m_clock.NowMs();

        DialParams params = MakeParams(u"Internet");
        OS_DIALUP_HCONN handle = 0;
        uint32_t error = 0;
        ASSERT_EQ(OS_DIALUP_Connect(&params, 1, &OnProgress, &handle, &error), 0);

        EXPECT_EQ(ProgressLog().Values(), WithConnected(c.vecSteps));
        const std::vector<uint32_t> expectedSleeps =
            c.nDelayMs == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>(c.vecSteps.size() + 1, c.nDelayMs);
        EXPECT_EQ(m_clock.Sleeps(), expectedSleeps);
        EXPECT_GE(m_clock.NowMs() - start, static_cast<uint64_t>(c.nDelayMs) * (c.vecSteps.size() + 1));
        EXPECT_EQ(StateOf(handle), OS_DIALUP_Connected);
    }
}

TEST_F(OSDialUpDialTest, StepFailureReportsTheErrorAtThatStepAndNeverComesUp) {
    struct SCase {
        int iStep;
        uint32_t nError;
        int32_t iFailedState;
    };
    const SCase cases[] = {
        {0, 678, OS_DIALUP_OpeningPort},
        {3, 676, OS_DIALUP_DeviceConnected},
        {6, 691, OS_DIALUP_Authenticated},
        // Past the configured steps: the failure takes the place of the final report.
        {7, 619, OS_DIALUP_Disconnected},
        {50, 718, OS_DIALUP_Disconnected},
    };
    Register();
    for (const SCase& c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.iStep));
        ProgressLog().Clear();
        ASSERT_EQ(OSDIALUPSIM_SetDialFailure(c.iStep, c.nError, 1), 0);

        DialParams params = MakeParams(u"Internet");
        OS_DIALUP_HCONN handle = 0;
        uint32_t error = 0;
        EXPECT_NE(OS_DIALUP_Connect(&params, 1, &OnProgress, &handle, &error), 0);
        EXPECT_EQ(error, c.nError);
        ASSERT_NE(handle, 0u) << "the handle stays written";

        std::vector<int32_t> expected(kDefaultSteps.begin(),
                                      kDefaultSteps.begin() + std::min<size_t>(c.iStep, kDefaultSteps.size()));
        expected.push_back(c.iFailedState);
        EXPECT_EQ(ProgressLog().Values(), expected);
        const std::vector<SReport> reports = ProgressLog().Reports();
        ASSERT_FALSE(reports.empty());
        for (size_t i = 0; i + 1 < reports.size(); ++i) {
            EXPECT_EQ(reports[i].nError, 0);
        }
        EXPECT_EQ(reports.back().nError, static_cast<uint16_t>(c.nError));

        EXPECT_EQ(StateOf(handle), OS_DIALUP_Disconnected);
        EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
    }
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    EXPECT_TRUE(EventLog().Values().empty()) << "a connection that never came up raises no event";
}

TEST_F(OSDialUpDialTest, ImmediateConnectFailureReportsNothingAndLeavesNoHandle) {
    Register();
    OSDIALUPSIM_SetConnectFailure(633, OSDIALUPSIM_ALWAYS);
    DialParams params = MakeParams(u"Busy port");
    OS_DIALUP_HCONN handle = 0xDEAD;
    uint32_t error = 0;
    EXPECT_NE(OS_DIALUP_Connect(&params, 2, &OnProgress, &handle, &error), 0);
    EXPECT_EQ(error, 633u);
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(ProgressLog().Values().empty());
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
    EXPECT_EQ(OSDIALUPSIM_GetLastDialledHandle(), 0u);

    OSDIALUPSIM_DIALSUMMARY summary{};
    ASSERT_EQ(OSDIALUPSIM_GetLastDialParams(&summary), 1) << "refused dials are recorded too";
    EXPECT_STREQ(summary.szProfileName, "Busy port");
    EXPECT_EQ(summary.iConnectType, 2);

    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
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
        for (int i = 0; i < c.iFailures; ++i) {
            OS_DIALUP_HCONN handle = 0;
            uint32_t error = 0;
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
    EXPECT_EQ(FieldText(info.wszConnDeviceName, 288), std::u16string(256, u'D'));

    const OS_DIALUP_HCONN handleUnicode = Dial(u"B\u00fcro \U0001F4F6");
    OSDIALUPSIM_DIALSUMMARY summary{};
    ASSERT_EQ(OSDIALUPSIM_GetLastDialParams(&summary), 1);
    EXPECT_STREQ(summary.szProfileName, "B\xc3\xbcro \xf0\x9f\x93\xb6");

    OS_DIALUP_CONNECTIONS* block = nullptr;
    ASSERT_EQ(OS_DIALUP_EnumConnections(&block, &error), 0);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->iCount, 2);
    EXPECT_EQ(block->hConn[0], handleFull);
    // 250 units of room: the name is cut to 249 and terminated inside the entry.
    EXPECT_EQ(FieldText(block->entries[0].wszProfileName, 250), std::u16string(249, u'P'));
    EXPECT_EQ(block->hConn[1], handleUnicode);
    EXPECT_EQ(FieldText(block->entries[1].wszProfileName, 250), u"B\u00fcro \U0001F4F6");
    EXPECT_EQ(OS_DIALUP_ReleaseConnections(block, &error), 0);
}

TEST_F(OSDialUpDialTest, HangingUpFromAProgressCallbackAbortsTheDial) {
    Register();
    OS_DIALUP_HCONN handle = 0;
    int hangUpResult = -1;
    ProgressLog().SetHook([&](int32_t state, uint16_t) {
        if (state == OS_DIALUP_ConnectDevice) {
            uint32_t error = 0;
            hangUpResult = OS_DIALUP_Disconnect(handle, &error);
        }
    });
    DialParams params = MakeParams(u"Internet");
    uint32_t error = 0;
    EXPECT_NE(OS_DIALUP_Connect(&params, 1, &OnProgress, &handle, &error), 0);
    EXPECT_EQ(error, OSDIALUPSIM_ERROR_DIAL_ABORTED);
    EXPECT_EQ(hangUpResult, 0);
    EXPECT_EQ(ProgressLog().Values(),
              (std::vector<int32_t>{OS_DIALUP_OpeningPort, OS_DIALUP_PortOpened, OS_DIALUP_ConnectDevice}));
    EXPECT_EQ(StateOf(handle), OS_DIALUP_Disconnected);
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    EXPECT_TRUE(EventLog().Values().empty());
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
        SCOPED_TRACE(c.pszName);
        DialParams params = MakeParams(u"Internet");
        OS_DIALUP_HCONN handle = 0;
        uint32_t error = 0;
        EXPECT_NE(OS_DIALUP_Connect(c.bParams ? &params : nullptr, 1, &OnProgress, c.bHandle ? &handle : nullptr,
                                    c.bError ? &error : nullptr),
                  0);
        if (c.bError) {
            EXPECT_EQ(error, OSDIALUPSIM_ERROR_INVALID_PARAMETER);
        }
        EXPECT_EQ(handle, 0u);
    }
    EXPECT_TRUE(ProgressLog().Values().empty());
    EXPECT_EQ(OSDIALUPSIM_GetLastDialledHandle(), 0u);
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Connect"), 3);
}

}  // namespace
TEST_F(OSDialUpDialTest, AHeldDialWaitsBeforeConnectedUntilReleased) {
    Register();
    OSDIALUPSIM_HoldDials(1);
    DialParams params = MakeParams(u"Held");
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    std::atomic<int> result{-1};
    std::thread dial([&] { result.store(OS_DIALUP_Connect(&params, 0, &OnProgress, &handle, &error)); });
    ASSERT_TRUE(dialup_test::WaitUntil([] { return OSDIALUPSIM_GetDialsHeld() == 1; }));
    // Every step is reported, the final one is not, and the connection is not up yet.
    EXPECT_EQ(ProgressLog().Values(), kDefaultSteps);
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
    EXPECT_EQ(result.load(), -1);
    OSDIALUPSIM_HoldDials(0);
    dial.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(ProgressLog().Values(), WithConnected(kDefaultSteps));
    EXPECT_EQ(OSDIALUPSIM_GetDialsHeld(), 0);
}

TEST_F(OSDialUpDialTest, AHeldDialThatIsHungUpEndsWithoutConnecting) {
    OSDIALUPSIM_HoldDials(1);
    DialParams params = MakeParams(u"Held");
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    std::atomic<int> result{-1};
    std::thread dial([&] { result.store(OS_DIALUP_Connect(&params, 0, nullptr, &handle, &error)); });
    ASSERT_TRUE(dialup_test::WaitUntil([] { return OSDIALUPSIM_GetDialsHeld() == 1; }));
    const OS_DIALUP_HCONN dialled = OSDIALUPSIM_GetLastDialledHandle();
    uint32_t hangUpError = 0;
    EXPECT_EQ(OS_DIALUP_Disconnect(dialled, &hangUpError), 0);
    dial.join();
    EXPECT_NE(result.load(), 0);
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
}

}  // namespace os_dialup_test
