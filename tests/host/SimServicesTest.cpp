/*
 * Drives five simulated services through their public calls and checks what they answer and what
 * they remember. Each test builds its own object, sets answers, scripts or a throw on it, calls it
 * as a client would, then reads back records and per-operation call counts. No state passes
 * between tests, so they can run in any order. Inputs are often overwritten after a call to show
 * that the service holds copies, and two tests run four threads against one object to show that no
 * call is lost or answered twice.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SimATSender.h"
#include "SimDataService.h"
#include "SimDeviceProduct.h"
#include "SimHostNotice.h"
#include "SimNetSrv.h"

namespace {

// Asks for the status count times and returns the answers in call order. Both outputs start at
// -99, so an output the service failed to write shows up as a wrong value rather than passing as
// 0. The second output has to be 0 on every call. Worker threads use this helper as well, so it
// touches nothing shared except netSrv.
std::vector<int32_t> AskStatuses(CSimNetSrv& netSrv, size_t count) {
    std::vector<int32_t> listAnswers;
    for (size_t i = 0; i < count; ++i) {
        int32_t iStatus = -99;
        int32_t iSecond = -99;
        netSrv.GetServiceStatus(&iStatus, &iSecond);
        EXPECT_EQ(iSecond, 0);
        listAnswers.push_back(iStatus);
    }
    return listAnswers;
}

// The length of listExpected also sets how many calls are made, so it has to exceed listScript
// wherever the repetition of the last status is to be seen.
struct SScriptCase {
    const char* pszName;
    std::vector<int32_t> listScript;
    std::vector<int32_t> listExpected;
};

class SimNetSrvScript : public ::testing::TestWithParam<SScriptCase> {};

TEST_P(SimNetSrvScript, AnswersTheScriptThenRepeatsItsLastStatus) {
    const SScriptCase& testCase = GetParam();
    CSimNetSrv netSrv;
    netSrv.ScriptServiceStatus(testCase.listScript);
    EXPECT_EQ(AskStatuses(netSrv, testCase.listExpected.size()), testCase.listExpected);
    EXPECT_EQ(netSrv.CallCount(CSimNetSrv::EOp::GetServiceStatus), static_cast<int>(testCase.listExpected.size()));
}

// With the script {0, 0, 2} and five calls, the first three answers use up the script and calls
// four and five repeat its last entry, 2. An empty script has no last entry, so the default status
// stays in force. The lambda turns pszName into part of the test name, which GoogleTest requires
// to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimNetSrvScript,
    ::testing::Values(SScriptCase{"unusableTwiceThenUsable", {0, 0, 2}, {0, 0, 2, 2, 2}},
                      SScriptCase{"staysUnusable", {1}, {1, 1, 1}},
                      SScriptCase{"emptyKeepsDefault", {}, {kServiceStatusUsable, kServiceStatusUsable}},
                      SScriptCase{"flapping", {2, 0, 2, 0}, {2, 0, 2, 0, 0}}),
    [](const ::testing::TestParamInfo<SScriptCase>& info) { return std::string(info.param.pszName); });

TEST(SimNetSrv, FixedStatusReplacesAScriptAndResultsAreConfigurable) {
    CSimNetSrv netSrv;
    netSrv.ScriptServiceStatus({0, 0, 0});
    EXPECT_EQ(AskStatuses(netSrv, 1), std::vector<int32_t>{0});
    // Two of the three scripted zeros are still waiting here. Both following answers are 3, so the
    // fixed status discards the rest of the script instead of queueing behind it.
    netSrv.SetServiceStatus(3);
    EXPECT_EQ(AskStatuses(netSrv, 2), (std::vector<int32_t>{3, 3}));

    // The result is the call's return value and is set apart from the status or mode delivered
    // through the pointers: below, GetNetworkMode returns 7 while it writes 4.
    netSrv.SetServiceStatusResult(-1);
    netSrv.SetNetworkMode(4);
    netSrv.SetNetworkModeResult(7);
    int32_t iValue = 0;
    EXPECT_EQ(netSrv.GetServiceStatus(nullptr, nullptr), -1);  // null outputs are skipped
    EXPECT_EQ(netSrv.GetNetworkMode(&iValue, nullptr), 7);
    EXPECT_EQ(iValue, 4);

    netSrv.SetThrow(CSimNetSrv::EOp::GetNetworkMode, true);
    EXPECT_THROW(netSrv.GetNetworkMode(&iValue, nullptr), std::runtime_error);
    // The throwing call counts too: one normal call plus one that threw makes 2.
    EXPECT_EQ(netSrv.CallCount(CSimNetSrv::EOp::GetNetworkMode), 2);
}

// Four threads take 100 answers each from a script of 400 distinct values, so the calls match the
// script exactly. If two threads were handed the same entry, a value would turn up twice; 400
// answers within 0 to 399 and without a duplicate mean that every entry was given out once.
TEST(SimNetSrv, ConcurrentCallersConsumeTheScriptOnce) {
    CSimNetSrv netSrv;
    std::vector<int32_t> listScript(400);
    for (size_t i = 0; i < listScript.size(); ++i) {
        listScript[i] = static_cast<int32_t>(i);
    }
    netSrv.ScriptServiceStatus(listScript);
    // Sized before any thread starts, because the threads hold references to its elements and a
    // later growth would invalidate them. Each thread writes only its own element, and the joins
    // come before the first read.
    std::vector<std::vector<int32_t>> listPerThread(4);
    std::vector<std::thread> listThreads;
    for (auto& listAnswers : listPerThread) {
        listThreads.emplace_back([&netSrv, &listAnswers] { listAnswers = AskStatuses(netSrv, 100); });
    }
    for (std::thread& thread : listThreads) {
        thread.join();
    }
    std::vector<bool> listSeen(listScript.size(), false);
    for (const auto& listAnswers : listPerThread) {
        for (int32_t iStatus : listAnswers) {
            // The range is asserted, not just expected, since the value is used as an index into
            // listSeen right after.
            ASSERT_GE(iStatus, 0);
            ASSERT_LT(iStatus, 400);
            EXPECT_FALSE(listSeen[static_cast<size_t>(iStatus)]) << iStatus;
            listSeen[static_cast<size_t>(iStatus)] = true;
        }
    }
}

// Builds a zeroed record whose type and APN carry literal double quotes inside the text, so
// MakeContext(2, "second") yields an szApn of eight characters. An APN too long for the field is
// cut by snprintf and then lacks its closing quote.
DefinePDPContext MakeContext(int32_t iCid, const char* pszApn) {
    DefinePDPContext context;
    std::memset(&context, 0, sizeof(context));
    context.iCid = iCid;
    std::strcpy(context.szPdpType, "\"ip\"");
    std::snprintf(context.szApn, sizeof(context.szApn), "\"%s\"", pszApn);
    return context;
}

TEST(SimDataService, RecordsCopiesOfTheLastRecords) {
    CSimDataService dataService;
    EXPECT_FALSE(dataService.LastPdpContext().has_value());
    EXPECT_FALSE(dataService.LastCdmaAuthInfo().has_value());
    EXPECT_FALSE(dataService.LastQosInfo().has_value());

    DefinePDPContext context = MakeContext(1, "first");
    int32_t iOut = -1;
    EXPECT_TRUE(dataService.DSSetAPN(&context, &iOut));
    EXPECT_EQ(iOut, 0);
    context = MakeContext(2, "second");
    // A null out pointer is accepted, and this second call replaces the first record: only the
    // latest one is kept, while the call count reaches 2.
    EXPECT_TRUE(dataService.DSSetAPN(&context, nullptr));
    std::memset(&context, 0x77, sizeof(context));  // the caller's record is gone after the call

    CdmaAuthInfo info;
    std::memset(&info, 0, sizeof(info));
    std::strcpy(info.szUserName, "user");
    std::strcpy(info.szPassword, "s3cret");
    EXPECT_TRUE(dataService.SetCdmaAuthInfo(&info, &iOut));
    // Wiping the caller's struct makes the later name and password checks depend on the service's
    // own copy.
    std::memset(&info, 0, sizeof(info));

    const QosInfo qos{2, 3, 64, 384};
    EXPECT_TRUE(dataService.SetQosInfo(&qos, &iOut));

    const auto optContext = dataService.LastPdpContext();
    ASSERT_TRUE(optContext.has_value());
    EXPECT_EQ(optContext->iCid, 2);
    EXPECT_STREQ(optContext->szApn, "\"second\"");
    EXPECT_STREQ(optContext->szPdpType, "\"ip\"");
    const auto optInfo = dataService.LastCdmaAuthInfo();
    ASSERT_TRUE(optInfo.has_value());
    EXPECT_STREQ(optInfo->szUserName, "user");
    EXPECT_EQ(std::string(optInfo->szPassword), "s3cret");
    const auto optQos = dataService.LastQosInfo();
    ASSERT_TRUE(optQos.has_value());
    // Compares the whole record in one go, so a difference in any of the four values fails.
    EXPECT_EQ(std::memcmp(&*optQos, &qos, sizeof(qos)), 0);
    EXPECT_EQ(dataService.CallCount(CSimDataService::EOp::DSSetAPN), 2);
    EXPECT_EQ(dataService.CallCount(CSimDataService::EOp::SetCdmaAuthInfo), 1);
    EXPECT_EQ(dataService.CallCount(CSimDataService::EOp::SetQosInfo), 1);

    dataService.ClearRecords();
    EXPECT_FALSE(dataService.LastCdmaAuthInfo().has_value());
}

TEST(SimDataService, AnswersAndOutValueAreConfigurable) {
    CSimDataService dataService;
    dataService.SetApnAnswer(false);
    dataService.SetCdmaAuthAnswer(false);
    dataService.SetQosAnswer(false);
    dataService.SetOutValue(17);
    const DefinePDPContext context = MakeContext(1, "apn");
    const CdmaAuthInfo info{};
    const QosInfo qos{1, 0, 0, 0};
    int32_t iOut = 0;
    EXPECT_FALSE(dataService.DSSetAPN(&context, &iOut));
    // The out value is written even though the answer is false; the two are configured
    // independently.
    EXPECT_EQ(iOut, 17);
    EXPECT_FALSE(dataService.SetCdmaAuthInfo(&info, &iOut));
    EXPECT_FALSE(dataService.SetQosInfo(&qos, &iOut));
    // A refused record was still sent: the copy is kept for the test to inspect.
    EXPECT_TRUE(dataService.LastPdpContext().has_value());
}

TEST(SimDataService, NullRecordsAreCountedButNotCopied) {
    CSimDataService dataService;
    int32_t iOut = -5;
    EXPECT_FALSE(dataService.DSSetAPN(nullptr, &iOut));
    EXPECT_FALSE(dataService.SetCdmaAuthInfo(nullptr, &iOut));
    EXPECT_FALSE(dataService.SetQosInfo(nullptr, &iOut));
    // Still the initial -5 after three calls: a null record makes the call return false before the
    // out value is written, though the call is counted.
    EXPECT_EQ(iOut, -5);
    EXPECT_FALSE(dataService.LastPdpContext().has_value());
    EXPECT_EQ(dataService.CallCount(CSimDataService::EOp::DSSetAPN), 1);

    dataService.SetThrow(CSimDataService::EOp::SetQosInfo, true);
    const QosInfo qos{1, 0, 0, 0};
    EXPECT_THROW(dataService.SetQosInfo(&qos, &iOut), std::runtime_error);
    // The throw comes before the copy, so a valid record passed to a throwing call leaves nothing
    // behind.
    EXPECT_FALSE(dataService.LastQosInfo().has_value());
}

// The printed form gives the password's length in place of its text: "hunter2" appears as "7
// characters". GoogleTest prints values when an assertion fails, so the text would otherwise end
// up in test logs.
TEST(SimDataService, PrintedCredentialsNeverShowThePassword) {
    CdmaAuthInfo info;
    std::memset(&info, 0, sizeof(info));
    std::strcpy(info.szUserName, "alice");
    std::strcpy(info.szPassword, "hunter2");
    const std::string strPrinted = ::testing::PrintToString(info);
    EXPECT_NE(strPrinted.find("alice"), std::string::npos);
    EXPECT_EQ(strPrinted.find("hunter2"), std::string::npos);
    EXPECT_NE(strPrinted.find("7 characters"), std::string::npos);

    std::memset(info.szUserName, 'u', sizeof(info.szUserName));  // no terminator: still bounded
    EXPECT_NE(::testing::PrintToString(info).find(std::string(256, 'u')), std::string::npos);
}

// Port numbers are kept as a plain sequence: -1 is stored like any other value and repeats are not
// merged. Stopping twice is allowed and counted twice.
TEST(SimATSender, RecordsPortNumbersInOrderAndStops) {
    CSimATSender atSender;
    for (int32_t iPort : {3, -1, 7, -1}) {
        atSender.SetPortNO(iPort);
    }
    atSender.StopAtSend();
    atSender.StopAtSend();
    EXPECT_EQ(atSender.PortNumbers(), (std::vector<int32_t>{3, -1, 7, -1}));
    EXPECT_EQ(atSender.CallCount(CSimATSender::EOp::StopAtSend), 2);
    EXPECT_EQ(atSender.CallCount(CSimATSender::EOp::SetPortNO), 4);

    atSender.SetThrow(CSimATSender::EOp::StopAtSend, true);
    EXPECT_THROW(atSender.StopAtSend(), std::runtime_error);
}

TEST(SimATSender, ConcurrentCallsAreAllRecorded) {
    CSimATSender atSender;
    std::vector<std::thread> listThreads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run. Threads may
        // interleave freely, so only the total is checked: 4 times 250 gives 1000.
        listThreads.emplace_back([&atSender, t] {
            for (int i = 0; i < 250; ++i) {
                atSender.SetPortNO(t);
            }
        });
    }
    for (std::thread& thread : listThreads) {
        thread.join();
    }
    EXPECT_EQ(atSender.PortNumbers().size(), 1000u);
    EXPECT_EQ(atSender.CallCount(CSimATSender::EOp::SetPortNO), 1000);
}

TEST(SimHostNotice, CopiesTheTextValidOnlyDuringTheCall) {
    CSimHostNotice hostNotice;
    std::u16string strText = u"No device \u00e9";
    // The record only points into strText. Assigning the same number of characters below reuses
    // that buffer, so a service that kept the pointer would later read '#' characters.
    const HostNotice notice{kHostNoticeNoDevice, strText.c_str()};
    EXPECT_TRUE(hostNotice.Notify(0, &notice));
    strText.assign(strText.size(), u'#');  // the caller reuses its buffer

    hostNotice.SetAnswer(false);
    const HostNotice second{kHostNoticeNoNetRegister, u"Not registered"};
    // A notice answered with false is recorded all the same, and the first argument, 3, comes back
    // as iReserved.
    EXPECT_FALSE(hostNotice.Notify(3, &second));

    const auto listNotices = hostNotice.Notices();
    ASSERT_EQ(listNotices.size(), 2u);
    EXPECT_EQ(listNotices[0].iKind, kHostNoticeNoDevice);
    EXPECT_TRUE(listNotices[0].bHasText);
    EXPECT_EQ(listNotices[0].strText, u"No device \u00e9");
    EXPECT_EQ(listNotices[1].iKind, kHostNoticeNoNetRegister);
    EXPECT_EQ(listNotices[1].iReserved, 3);
    EXPECT_EQ(listNotices[1].strText, u"Not registered");
}

// A null record and a record with null text both get a normal answer and an entry; bHasText tells
// missing text from empty text. For null text the kind is still stored.
TEST(SimHostNotice, NullRecordOrTextIsRecordedWithoutText) {
    CSimHostNotice hostNotice;
    const HostNotice noText{633, nullptr};
    EXPECT_TRUE(hostNotice.Notify(0, nullptr));
    EXPECT_TRUE(hostNotice.Notify(0, &noText));
    const auto listNotices = hostNotice.Notices();
    ASSERT_EQ(listNotices.size(), 2u);
    EXPECT_FALSE(listNotices[0].bHasText);
    EXPECT_FALSE(listNotices[1].bHasText);
    EXPECT_EQ(listNotices[1].iKind, 633);

    hostNotice.SetThrow(CSimHostNotice::EOp::Notify, true);
    EXPECT_THROW(hostNotice.Notify(0, &noText), std::runtime_error);
    // The throwing call raises the call count to 3 but adds no entry, so the two numbers differ
    // from here on.
    EXPECT_EQ(hostNotice.NoticeCount(), 2u);
    EXPECT_EQ(hostNotice.CallCount(CSimHostNotice::EOp::Notify), 3);
}

TEST(SimHostNotice, UnterminatedTextIsCutAtTheBound) {
    CSimHostNotice hostNotice;
    // Notify receives no length, so it has to look for the terminator itself. Here that lies ten
    // characters past the bound, and the copy must stop at exactly kMaxTextLength.
    std::u16string strLong(CSimHostNotice::kMaxTextLength + 10, u'a');
    const HostNotice notice{1, strLong.c_str()};
    hostNotice.Notify(0, &notice);
    EXPECT_EQ(hostNotice.Notices().at(0).strText.size(), CSimHostNotice::kMaxTextLength);
}

TEST(SimDeviceProduct, AnswersTheConfiguredType) {
    CSimDeviceProduct product;
    EXPECT_EQ(product.GetProductType(), 0);
    product.SetProductType(3);
    EXPECT_EQ(product.GetProductType(), 3);
    EXPECT_EQ(product.CallCount(CSimDeviceProduct::EOp::GetProductType), 2);
    product.SetThrow(CSimDeviceProduct::EOp::GetProductType, true);
    EXPECT_THROW(product.GetProductType(), std::runtime_error);
    // Clears the counts gathered by the earlier calls.
    product.ResetCallCounts();
    EXPECT_EQ(product.CallCount(CSimDeviceProduct::EOp::GetProductType), 0);
}

}  // namespace
