// Dialling a profile: the pre-checks, the modem preparation, the stale hang-up, the port
// release, the dial record handed to the library and the reports of a failed dial.
//
// Some situations only arise while OS_DIALUP_Connect runs (a device change, a cancel request).
// To reach that moment, this program puts its own OS_DIALUP_Connect in front of the simulated
// library's: it runs what a test asks for before and after handing the call on.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Interface/PluginIds.h"
#include "SelvatMgrControl.h"
#include "DialPathFixture.h"

using namespace dial_path_test;

extern "C" int DIALUP_CALL OS_DIALUP_Connect(const DialParams* params, int connectType, OS_DIALUP_CALLBACK progress,
                                             OS_DIALUP_HCONN* handle, uint32_t* error) {
    return ConnectThroughDialHooks(params, connectType, progress, handle, error);
}

// What a test runs when the service asks the library for an error text: the failure report of
// a dial asks for it before it hangs that dial up, which lets a test act in between.
namespace {
std::mutex g_errorTextMutex;
std::function<void()> g_onErrorText;

void SetErrorTextHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(g_errorTextMutex);
    g_onErrorText = std::move(hook);
}
}  // namespace

extern "C" int DIALUP_CALL OS_DIALUP_GetErrorString(int errorNumber, WideChar* buffer, int bufferBytes,
                                                    uint32_t* error) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(g_errorTextMutex);
        hook = std::exchange(g_onErrorText, nullptr);
    }
    if (hook) {
        hook();
    }
    using ErrorTextFunction = int(DIALUP_CALL*)(int, WideChar*, int, uint32_t*);
    static const auto library = reinterpret_cast<ErrorTextFunction>(dlsym(RTLD_NEXT, "OS_DIALUP_GetErrorString"));
    return library == nullptr ? -1 : library(errorNumber, buffer, bufferBytes, error);
}

namespace {

constexpr int32_t kUnusable = 0;
constexpr int kSelvatSuccess = 20000;

class ConnectTest : public DialPathTest {
protected:
    // Dials and waits until the connection is up and every report of it has arrived.
    void Dial(const ProfileData& profile, int32_t connectType = 0) {
        ASSERT_TRUE(m_pService->Connect(&profile, connectType));
        ASSERT_TRUE(WaitForLibraryIdle());
    }

    bool AnyTraceContains(const std::string& part) const {
        for (const dialup_test::TraceLine& line : m_traces.Lines()) {
            if (line.text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    static OSDIALUPSIM_DIALSUMMARY LastDial() {
        OSDIALUPSIM_DIALSUMMARY summary{};
        EXPECT_EQ(OSDIALUPSIM_GetLastDialParams(&summary), 1);
        return summary;
    }
};

const std::vector<std::u16string> kFullProgress{u"7500", u"7501", u"7502", u"7503",
                                                u"7504", u"7505", u"7515", u"7523"};

}  // namespace

TEST_F(ConnectTest, ANullProfileEndsWith7527AndAnEmptyFailureRecord) {
    EXPECT_FALSE(m_pService->Connect(nullptr, 0));
    const Delivered delivered = Settle();
    EXPECT_EQ(delivered.messages, std::vector<std::u16string>{u"7527"});
    EXPECT_EQ(delivered.statuses, std::vector<std::string>{"||5|0"});
    EXPECT_TRUE(m_traces.Has(2, "Connect not sucess, pProfileData == NULL"));
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Connect"), 0);
}

// A Connect that starts while a cancel request is pending gives up on it and says nothing more.
// The request is raised while another dial holds the connect lock; the Connect made from inside
// that dial (the lock is re-entrant) is the next one to look at it.
TEST_F(ConnectTest, AConnectThatEndsEarlyWithACancelPendingClearsItWithoutAFailureRecord) {
    const struct {
        const char* name;
        bool bNullProfile;
        std::vector<std::u16string> messages;
        std::vector<std::string> statuses;
        const char* trace;
    } cases[] = {
        {"null profile", true, {u"7527"}, {}, "CDialUpServiceImpl::Connect, in Cancel proccess"},
        {"already connected", false, {u"7529"}, {"Listed|Simulated Modem|7|0"}, "aready connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        // Up before the service knows the modem's name: it is listed, yet does not make every
        // other profile count as connected.
        OSDIALUPSIM_AddExternalConnection("Listed", kModemName, "Modem");
        ASSERT_TRUE(WaitForLibraryIdle());
        const ProfileData inner = MakeProfile(u"Listed");
        bool bInner = true;
        bool bStillRequested = true;
        SetDialHooks(
            [&] {
                RaiseCancel();
                bInner = m_pService->Connect(c.bNullProfile ? nullptr : &inner, 0);
                bStillRequested = CancelRequested();
            },
            nullptr);
        ProfileData outer = MakeProfile(u"Outer");
        Put(outer.wszDeviceName, u"Simulated Modem");
        EXPECT_TRUE(m_pService->Connect(&outer, 2));
        SetDialHooks(nullptr, nullptr);
        m_cancel.reset();

        EXPECT_FALSE(bInner);
        EXPECT_FALSE(bStillRequested);
        EXPECT_TRUE(m_traces.Has(c.bNullProfile ? 4 : 2, c.trace));
        const Delivered delivered = Settle();
        std::vector<std::u16string> expectedMessages = c.messages;
        expectedMessages.insert(expectedMessages.end(), kFullProgress.begin(), kFullProgress.end());
        EXPECT_EQ(delivered.messages, expectedMessages);
        // No failure record for the inner call; the cancel found its request already answered
        // and reported the outer dial, which is up.
        for (const std::string& status : c.statuses) {
            EXPECT_NE(std::find(delivered.statuses.begin(), delivered.statuses.end(), status), delivered.statuses.end());
        }
        EXPECT_EQ(std::count(delivered.statuses.begin(), delivered.statuses.end(), "||5|0"), 0);
        EXPECT_NE(std::find(delivered.statuses.begin(), delivered.statuses.end(), "Outer|Simulated Modem|1|0"),
                  delivered.statuses.end());
        EXPECT_TRUE(m_traces.Has(2, "m_bCancelConnect has been changed to false!"));
    }
}

TEST_F(ConnectTest, WithoutAMessageThreadItPosts7536AndDoesNotDial) {
    DestroyService();
    CreateService(false);
    m_traces.Clear();
    OSDIALUPSIM_ClearCallRecord();
    const ProfileData profile = MakeProfile(u"UMTS");
    EXPECT_FALSE(m_pService->Connect(&profile, 0));
    EXPECT_TRUE(m_traces.Has(2, "Error code = 7536"));
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Connect"), 0);
}

TEST_F(ConnectTest, AProfileOrModemAlreadyConnectedYields7529AndTheConnectedRecord) {
    const struct {
        const char* name;
        std::u16string profile;
    } cases[] = {
        {"same profile", u"UMTS"},
        {"another profile on the same modem", u"Other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        Dial(MakeProfile(u"UMTS"));
        const Delivered before = Settle();
        OSDIALUPSIM_ClearCallRecord();

        const ProfileData again = MakeProfile(c.profile);
        EXPECT_FALSE(m_pService->Connect(&again, 0));
        const Delivered after = Settle();
        EXPECT_EQ(std::vector<std::u16string>(after.messages.begin() + before.messages.size(), after.messages.end()),
                  std::vector<std::u16string>{u"7529"});
        EXPECT_EQ(std::vector<std::string>(after.statuses.begin() + before.statuses.size(), after.statuses.end()),
                  std::vector<std::string>{"UMTS|Simulated Modem|7|0"});
        EXPECT_TRUE(m_traces.Has(2, "aready connected"));
        EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Connect"), 0);
    }
}

TEST_F(ConnectTest, WithoutAModemTheHostDecidesWhetherTheDialGoesAhead) {
    const struct {
        bool bAnswer;
        bool bDialled;
    } cases[] = {{false, false}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("host answers ") + (c.bAnswer ? "true" : "false"));
        Restart();
        m_host.DeviceMgr().ClearPort(kPortKindModem);
        m_host.HostNotice().SetAnswer(c.bAnswer);
        const size_t noticesBefore = m_host.HostNotice().NoticeCount();
        m_host.NetSrv().ResetCallCounts();

        const ProfileData profile = MakeProfile(u"UMTS");
        EXPECT_EQ(m_pService->Connect(&profile, 0), c.bDialled);
        const Delivered delivered = Settle();
        ASSERT_FALSE(delivered.messages.empty());
        EXPECT_EQ(delivered.messages[0], u"7528");
        const auto notices = m_host.HostNotice().Notices();
        ASSERT_EQ(notices.size(), noticesBefore + 1);
        EXPECT_EQ(notices.back().iKind, kHostNoticeNoDevice);
        EXPECT_EQ(notices.back().strText, u"IDS_NO_DEVICE");
        if (c.bDialled) {
            // The network is still checked, and the dial goes out without a device name.
            EXPECT_EQ(m_host.NetSrv().CallCount(ENetSrvOp::GetServiceStatus), 1);
            EXPECT_STREQ(LastDial().szDeviceName, "");
        } else {
            EXPECT_TRUE(m_traces.Has(1, "device name is empth"));
            EXPECT_EQ(delivered.messages, std::vector<std::u16string>{u"7528"});
            EXPECT_EQ(delivered.statuses, std::vector<std::string>{"||5|0"});
            EXPECT_EQ(m_host.NetSrv().CallCount(ENetSrvOp::GetServiceStatus), 0);
            EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Connect"), 0);
        }
    }
}

TEST_F(ConnectTest, TheNetworkIsAskedAtMostThreeTimesWithHalfSecondPauses) {
    const struct {
        const char* name;
        std::vector<int32_t> answers;  // the last one repeats
        bool bHostAnswer;
        int calls;
        std::vector<uint32_t> sleeps;
        bool bNotice;
        bool bDialled;
    } cases[] = {
        {"usable at once", {kServiceStatusUsable}, false, 1, {}, false, true},
        {"usable at the second try", {kUnusable, kServiceStatusUsable}, false, 2, {500}, false, true},
        {"usable at the third try", {kUnusable, kUnusable, kServiceStatusUsable}, false, 3, {500, 500}, false, true},
        {"never usable, host says stop", {kUnusable}, false, 3, {500, 500, 500}, true, false},
        {"never usable, host says go on", {kUnusable}, true, 3, {500, 500, 500}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        m_host.NetSrv().ScriptServiceStatus(c.answers);
        m_host.NetSrv().ResetCallCounts();
        m_host.HostNotice().SetAnswer(c.bHostAnswer);
        const size_t noticesBefore = m_host.HostNotice().NoticeCount();

        const ProfileData profile = MakeProfile(u"UMTS");
        EXPECT_EQ(m_pService->Connect(&profile, 0), c.bDialled);
        EXPECT_EQ(m_host.NetSrv().CallCount(ENetSrvOp::GetServiceStatus), c.calls);
        EXPECT_EQ(m_clock.Sleeps(), c.sleeps);
        const Delivered delivered = Settle();
        const bool bPosted7539 =
            std::find(delivered.messages.begin(), delivered.messages.end(), u"7539") != delivered.messages.end();
        EXPECT_EQ(bPosted7539, c.bNotice);
        const auto notices = m_host.HostNotice().Notices();
        ASSERT_EQ(notices.size(), noticesBefore + (c.bNotice ? 1 : 0));
        if (c.bNotice) {
            EXPECT_EQ(notices.back().iKind, kHostNoticeNoNetRegister);
            EXPECT_EQ(notices.back().strText, u"IDS_NO_NETREGISTER");
        }
        if (!c.bDialled) {
            EXPECT_TRUE(m_traces.Has(1, "it can't register network"));
            EXPECT_EQ(delivered.messages, std::vector<std::u16string>{u"7539"});
            EXPECT_EQ(delivered.statuses, std::vector<std::string>{"||5|0"});
            EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Connect"), 0);
        }
    }
}

TEST_F(ConnectTest, OnlyAModemDialLooksForTheModemAndTheNetworkAndOnlyType1DialsWithoutProgress) {
    const struct {
        int32_t connectType;
        const char* progress;
        std::string device;  // what the library is asked to dial on
        int networkCalls;
        bool bProgressReported;
    } cases[] = {
        {0, "progress=set", kModemName, 1, true},
        {1, "progress=null", "Profile Device", 0, false},
        {2, "progress=set", "Profile Device", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("connectType=" + std::to_string(c.connectType));
        Restart();
        m_host.NetSrv().ResetCallCounts();
        ProfileData profile = MakeProfile(u"Profile");
        Put(profile.wszDeviceName, u"Profile Device");
        EXPECT_TRUE(m_pService->Connect(&profile, c.connectType));

        const std::vector<std::string> dials = CallsStartingWith("OS_DIALUP_Connect");
        ASSERT_EQ(dials.size(), 1u);
        EXPECT_NE(dials[0].find("type=" + std::to_string(c.connectType) + ", " + c.progress), std::string::npos)
            << dials[0];
        const OSDIALUPSIM_DIALSUMMARY summary = LastDial();
        EXPECT_EQ(summary.szDeviceName, c.device);
        EXPECT_EQ(summary.iConnectType, c.connectType);
        EXPECT_EQ(m_host.NetSrv().CallCount(ENetSrvOp::GetServiceStatus), c.networkCalls);
        const Delivered delivered = Settle();
        EXPECT_EQ(delivered.messages, c.bProgressReported ? kFullProgress : std::vector<std::u16string>{});
    }
}

TEST_F(ConnectTest, TheDialRecordCarriesTheProfileCutToEachFieldsCapacity) {
    const struct {
        const char* name;
        std::function<void(ProfileData&)> fill;
        std::function<void(const OSDIALUPSIM_DIALSUMMARY&)> check;
    } cases[] = {
        {"short texts whole",
         [](ProfileData& p) {
             Put(p.wszDeviceName, u"Box");
             Put(p.wszPhoneNumber, u"*99#");
             Put(p.wszApn, u"internet");
             Put(p.wszUserName, u"bob");
             Put(p.wszPassword, u"pw");
         },
         [](const OSDIALUPSIM_DIALSUMMARY& s) {
             EXPECT_STREQ(s.szProfileName, "Profile");
             EXPECT_STREQ(s.szDeviceName, "Box");
             EXPECT_STREQ(s.szPhoneNumber, "*99#");
             EXPECT_STREQ(s.szApn, "internet");
             EXPECT_STREQ(s.szUserName, "bob");
             EXPECT_EQ(s.iPasswordLength, 2);
         }},
        {"a text ends at its first NUL",
         [](ProfileData& p) { Put(p.wszProfileName, std::u16string(u"ab\0cd", 5)); },
         [](const OSDIALUPSIM_DIALSUMMARY& s) { EXPECT_STREQ(s.szProfileName, "ab"); }},
        {"an empty phone number stays empty", [](ProfileData& p) { Put(p.wszPhoneNumber, u""); },
         [](const OSDIALUPSIM_DIALSUMMARY& s) { EXPECT_STREQ(s.szPhoneNumber, ""); }},
        {"full profile name", [](ProfileData& p) { Put(p.wszProfileName, std::u16string(256, u'p')); },
         [](const OSDIALUPSIM_DIALSUMMARY& s) { EXPECT_EQ(s.szProfileName, std::string(255, 'p')); }},
        {"full device name", [](ProfileData& p) { Put(p.wszDeviceName, std::u16string(256, u'd')); },
         [](const OSDIALUPSIM_DIALSUMMARY& s) { EXPECT_EQ(s.szDeviceName, std::string(255, 'd')); }},
        {"full user name", [](ProfileData& p) { Put(p.wszUserName, std::u16string(256, u'u')); },
         [](const OSDIALUPSIM_DIALSUMMARY& s) { EXPECT_EQ(s.szUserName, std::string(255, 'u')); }},
        {"full password", [](ProfileData& p) { Put(p.wszPassword, std::u16string(256, u's')); },
         [](const OSDIALUPSIM_DIALSUMMARY& s) { EXPECT_EQ(s.iPasswordLength, 255); }},
        {"full phone number", [](ProfileData& p) { Put(p.wszPhoneNumber, std::u16string(32, u'9')); },
         [](const OSDIALUPSIM_DIALSUMMARY& s) { EXPECT_EQ(s.szPhoneNumber, std::string(31, '9')); }},
        {"full access point name", [](ProfileData& p) { Put(p.wszApn, std::u16string(128, u'a')); },
         [](const OSDIALUPSIM_DIALSUMMARY& s) { EXPECT_EQ(s.szApn, std::string(127, 'a')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        ProfileData profile = MakeProfile(u"Profile");
        c.fill(profile);
        // Type 2 dials on the profile's own device name.
        EXPECT_TRUE(m_pService->Connect(&profile, 2));
        c.check(LastDial());
    }
}

TEST_F(ConnectTest, TheProfileFlagsBecomeTheSkipFlagAndTheDialFlags) {
    const struct {
        uint8_t skipApn, flag2, flag1;
        int32_t expectedSkip, expectedFlags;
    } cases[] = {
        {0, 0, 0, 0, 0}, {1, 0, 0, 1, 0}, {0, 1, 0, 0, 2}, {0, 0, 1, 0, 1}, {7, 9, 3, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("skip=" + std::to_string(c.skipApn) + " flag2=" + std::to_string(c.flag2) +
                     " flag1=" + std::to_string(c.flag1));
        Restart();
        ProfileData profile = MakeProfile(u"Profile");
        profile.bSkipApn = c.skipApn;
        profile.bDialFlag2 = c.flag2;
        profile.bDialFlag1 = c.flag1;
        EXPECT_TRUE(m_pService->Connect(&profile, 2));
        const OSDIALUPSIM_DIALSUMMARY summary = LastDial();
        EXPECT_EQ(summary.bSkipApn, c.expectedSkip);
        EXPECT_EQ(summary.iDialFlags, c.expectedFlags);
    }
}

TEST_F(ConnectTest, AModemNameLongerThanTheFieldReachesTheDialRecordCut) {
    m_host.DeviceMgr().SetPort(kPortKindModem, std::string(260, 'M'), kModemPort);
    const ProfileData profile = MakeProfile(u"UMTS");
    EXPECT_TRUE(m_pService->Connect(&profile, 0));
    EXPECT_EQ(LastDial().szDeviceName, std::string(255, 'M'));
}

TEST_F(ConnectTest, ThePasswordNeverReachesATraceOrTheLibrarysCallRecord) {
    const std::string password = "Pa55-w0rd!";
    const struct {
        const char* name;
        int32_t productType;
    } cases[] = {{"UMTS device", 0}, {"CDMA device", kProductTypeCdma}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        m_host.DeviceProduct().SetProductType(c.productType);
        ProfileData profile = MakeProfile(u"UMTS");
        Put(profile.wszUserName, u"alice");
        Put(profile.wszPassword, u"Pa55-w0rd!");
        EXPECT_TRUE(m_pService->Connect(&profile, 0));
        // The connection is up only once the dial's reports are in.
        ASSERT_TRUE(WaitForLibraryIdle());
        ASSERT_EQ(OSDIALUPSIM_ScheduleDrop(OSDIALUPSIM_LAST_DIALLED, 0), 0);
        ASSERT_TRUE(WaitForLibraryIdle());
        // Failed dials of the same profile go through the error paths as well: the progress
        // callback's, and Connect's own for a dial without a callback.
        for (const int32_t connectType : {0, 1}) {
            SCOPED_TRACE("failed dial, connectType=" + std::to_string(connectType));
            OSDIALUPSIM_SetDialFailure(1, 691, 1);
            EXPECT_EQ(m_pService->Connect(&profile, connectType), connectType != 1);
            ASSERT_TRUE(WaitForLibraryIdle());
        }
        const Delivered delivered = Settle();
        EXPECT_EQ(std::count(delivered.messages.begin(), delivered.messages.end(),
                             u"The remote network refused the user name or password."),
                  2);

        EXPECT_FALSE(AnyTraceContains(password));
        const std::vector<std::string> dials = CallsStartingWith("OS_DIALUP_Connect");
        ASSERT_EQ(dials.size(), 3u);
        for (const std::string& line : CallsStartingWith("")) {
            EXPECT_EQ(line.find(password), std::string::npos) << line;
        }
        EXPECT_NE(dials[0].find("password=(10 chars)"), std::string::npos) << dials[0];
        EXPECT_EQ(LastDial().iPasswordLength, 10);
    }
    m_host.DeviceProduct().SetProductType(0);
}

TEST_F(ConnectTest, TheModemPortIsReleasedBeforeTheDialOnlyWhenPhoneDialUpIsActive) {
    const struct {
        const char* name;
        const char* active;  // null: no setting
        int closeResult;
        bool bReleased;
        bool bDialled;
    } cases[] = {
        {"no setting", nullptr, kSelvatSuccess, false, true},
        {"inactive", "0", kSelvatSuccess, false, true},
        {"active", "1", kSelvatSuccess, true, true},
        {"active, port cannot be closed", "1", 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        m_settings.Clear();
        if (c.active != nullptr) {
            m_settings.Set("PhoneDialUp", "active", c.active);
        }
        SELVATMGRSIM_SetCloseResult(c.closeResult);
        m_host.ATSender().ResetCallCounts();
        const size_t portsBefore = m_host.ATSender().PortNumbers().size();

        const ProfileData profile = MakeProfile(u"UMTS");
        EXPECT_EQ(m_pService->Connect(&profile, 0), c.bDialled);
        EXPECT_EQ(m_host.ATSender().CallCount(EATSenderOp::StopAtSend), c.bReleased ? 1 : 0);
        EXPECT_EQ(SELVATMGRSIM_GetCloseCount(), c.bReleased ? 1 : 0);
        if (c.bReleased) {
            const std::vector<int32_t> ports = m_host.ATSender().PortNumbers();
            ASSERT_GT(ports.size(), portsBefore);
            EXPECT_EQ(ports[portsBefore], -1);
            EXPECT_EQ(SELVATMGRSIM_GetLastClosePort(), kModemPort);
        }
        EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Connect"), c.bDialled ? 1 : 0);
        if (c.bReleased && c.bDialled) {
            const int closed = Index("CDialUpServiceImpl::Connect(): close modem port successful!");
            ASSERT_GE(closed, 0);
            EXPECT_LT(closed, Index("CDialUpServiceImpl::Connect: call OS_DIALUP_Connect"));
        }
        if (!c.bDialled) {
            EXPECT_TRUE(m_traces.Has(2, "CDialUpServiceImpl::Connect(): close modem port failed before dialup"));
            const Delivered delivered = Settle();
            EXPECT_TRUE(delivered.messages.empty());
            EXPECT_TRUE(delivered.statuses.empty());
        }
    }
    m_settings.Clear();
}

TEST_F(ConnectTest, AStaleHandleWhoseProfileIsStillListedIsLeftAlone) {
    // Dialled on the modem with type 2, so that the service does not learn the modem's name
    // and a second profile is not taken for connected.
    ProfileData first = MakeProfile(u"First");
    Put(first.wszDeviceName, u"Simulated Modem");
    Dial(first, 2);
    const uint32_t firstHandle = OSDIALUPSIM_GetLastDialledHandle();
    ASSERT_EQ(ListedCount(), 1);
    OSDIALUPSIM_ClearCallRecord();

    ProfileData second = MakeProfile(u"Second");
    Put(second.wszDeviceName, u"Simulated Modem");
    EXPECT_TRUE(m_pService->Connect(&second, 2));
    // The second dial comes up on its own thread; nothing may hang up the first meanwhile.
    ASSERT_TRUE(WaitForLibraryIdle());
    EXPECT_TRUE(HangUps().empty());
    EXPECT_FALSE(m_traces.Has(4, "CDialUpServiceImpl::Connect: call OS_DIALUP_Disconnect"));
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 2);
    EXPECT_NE(OSDIALUPSIM_GetLastDialledHandle(), firstHandle);
}

// The library's progress callback carries no user data, so each dial is given one of a few
// callbacks of its own. The library may still hold the final reports of many earlier dials (each
// came up and dropped at once, so the next Connect ended it as a failed dial) while a host dials
// on: more such dials than there are callbacks must not make an earlier dial's late report speak
// for a later dial, and the dial under way keeps its own outcome.
TEST_F(ConnectTest, LateReportsOfManyEarlierDialsSpeakOnlyForTheirOwnDials) {
    constexpr int kEarlier = 10;
    auto profileName = [](int i) { return u"P" + std::u16string(1, static_cast<char16_t>(u'A' + i)); };
    OSDIALUPSIM_HoldFinalReports(1);
    for (int i = 0; i < kEarlier; ++i) {
        const ProfileData profile = MakeProfile(profileName(i));
        ASSERT_TRUE(m_pService->Connect(&profile, 0));
        ASSERT_TRUE(dialup_test::WaitUntil([&] { return OSDIALUPSIM_GetFinalReportsHeld() == i + 1; }));
        ASSERT_EQ(OSDIALUPSIM_ScheduleDrop(OSDIALUPSIM_LAST_DIALLED, 0), 0);
        ASSERT_TRUE(dialup_test::WaitUntil(
            [&] { return OSDIALUPSIM_GetLiveConnectionCount() == 0 && ListedCount() == 0; }));
    }
    // The last dial fails at its end, and is held before it while the earlier reports come.
    OSDIALUPSIM_HoldDials(1);
    ASSERT_EQ(OSDIALUPSIM_SetDialFailure(OSDIALUPSIM_MAX_PROGRESS_STEPS, 720, 1), 0);
    const ProfileData last = MakeProfile(u"Last");
    ASSERT_TRUE(m_pService->Connect(&last, 0));
    ASSERT_TRUE(dialup_test::WaitUntil([] { return OSDIALUPSIM_GetDialsHeld() == 1; }));
    OSDIALUPSIM_HoldFinalReports(0);
    ASSERT_TRUE(dialup_test::WaitUntil([] { return OSDIALUPSIM_GetFinalReportsHeld() == 0; }));
    OSDIALUPSIM_HoldDials(0);
    ASSERT_TRUE(WaitForLibraryIdle());
    const Delivered delivered = Settle();

    auto recordsOf = [&](const std::u16string& profile, int32_t state) {
        const std::string prefix = Narrow(profile) + "|";
        const std::string suffix = "|" + std::to_string(state) + "|";
        return std::count_if(delivered.statuses.begin(), delivered.statuses.end(), [&](const std::string& set) {
            return set.rfind(prefix, 0) == 0 && set.find(suffix) != std::string::npos;
        });
    };
    for (int i = 0; i < kEarlier; ++i) {
        SCOPED_TRACE(Narrow(profileName(i)));
        EXPECT_EQ(recordsOf(profileName(i), kConnectStateDialFailed), 1);
        EXPECT_EQ(recordsOf(profileName(i), kConnectStateDialled), 0);
    }
    EXPECT_EQ(recordsOf(u"Last", kConnectStateDialFailed), 1);
    EXPECT_EQ(recordsOf(u"Last", kConnectStateDialled), 0);
    EXPECT_EQ(std::count(delivered.messages.begin(), delivered.messages.end(), u"7523"), 0);
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
}

// A dial's failure report hangs its own connection up. The next Connect may dial meanwhile (the
// failed dial is over for it): the report must hang up the failed dial, never the new one, which
// would then be down with no outcome reported at all.
TEST_F(ConnectTest, AFailureReportHangsUpItsOwnDialNotTheOneDialledMeanwhile) {
    ASSERT_EQ(OSDIALUPSIM_SetDialFailure(2, 720, 1), 0);
    const ProfileData first = MakeProfile(u"First");
    const ProfileData second = MakeProfile(u"Second");
    std::atomic<bool> bSecondDialled{false};
    std::atomic<bool> bSecondResult{false};
    std::atomic<uint32_t> firstHandle{0};
    // Inside the first dial's failure report, before it hangs up: the second Connect dials.
    SetErrorTextHook([&] {
        firstHandle.store(OSDIALUPSIM_GetLastDialledHandle());
        bSecondResult.store(m_pService->Connect(&second, 0));
        bSecondDialled.store(true);
    });
    ASSERT_TRUE(m_pService->Connect(&first, 0));
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return bSecondDialled.load(); }));
    SetErrorTextHook(nullptr);
    ASSERT_TRUE(WaitForLibraryIdle());
    const Delivered delivered = Settle();

    EXPECT_TRUE(bSecondResult.load());
    const uint32_t secondHandle = OSDIALUPSIM_GetLastDialledHandle();
    ASSERT_NE(secondHandle, firstHandle.load());
    EXPECT_TRUE(CallsStartingWith("OS_DIALUP_Disconnect" + Handle(secondHandle)).empty())
        << "the first dial's failure hung up the second dial";
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 1);
    const auto has = [&](const std::string& record) {
        return std::count(delivered.statuses.begin(), delivered.statuses.end(), record);
    };
    EXPECT_EQ(has("First|Simulated Modem|5|0"), 1);
    EXPECT_EQ(has("Second|Simulated Modem|8|0"), 1);
    EXPECT_EQ(has("Second|Simulated Modem|1|0"), 1) << "the second connection is listed";
}

TEST_F(ConnectTest, AStaleHandleWhoseProfileIsGoneIsHungUpWithABoundedWait) {
    const struct {
        const char* name;
        int stateChanging;
        uint32_t disconnectError;
        int queries;
        size_t sleeps;
        bool bHungUp;
    } cases[] = {
        {"hang-up reported at once", 0, 0, 1, 0, true},
        // The state stays "changing": the wait gives up after 200 queries and 20 s.
        {"state never settles", OSDIALUPSIM_ALWAYS, 0, 200, 200, true},
        {"hang-up refused", 0, 633, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        Dial(MakeProfile(u"First"));
        const uint32_t stale = OSDIALUPSIM_GetLastDialledHandle();
        ASSERT_EQ(OSDIALUPSIM_ScheduleDrop(stale, 0), 0);
        ASSERT_TRUE(WaitForLibraryIdle());
        ASSERT_EQ(ListedCount(), 0);
        OSDIALUPSIM_ClearCallRecord();
        m_clock.ResetSleeps();
        m_traces.Clear();
        OSDIALUPSIM_SetStateChanging(c.stateChanging);
        OSDIALUPSIM_SetDisconnectFailure(c.disconnectError, 1);

        const uint64_t start = m_clock.NowMs();
        const ProfileData second = MakeProfile(u"Second");
        EXPECT_TRUE(m_pService->Connect(&second, 0));
        OSDIALUPSIM_SetStateChanging(0);

        const std::vector<std::string> calls = CallsStartingWith("OS_DIALUP_");
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], "OS_DIALUP_Disconnect" + Handle(stale));
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "OS_DIALUP_GetConnectionState" + Handle(stale)), c.queries);
        const auto dial = std::find_if(calls.begin(), calls.end(),
                                       [](const std::string& line) { return line.rfind("OS_DIALUP_Connect", 0) == 0; });
        ASSERT_NE(dial, calls.end());
        EXPECT_EQ(std::count_if(dial, calls.end(),
                                [&](const std::string& line) { return line.find(Handle(stale)) != std::string::npos; }),
                  0);
        EXPECT_EQ(m_clock.Sleeps(), std::vector<uint32_t>(c.sleeps, 100));
        EXPECT_GE(m_clock.NowMs() - start, 100 * c.sleeps);
        EXPECT_EQ(m_traces.Has(4, "CDialUpServiceImpl::Connect: OS_DIALUP_Disconnect success"), c.bHungUp);
        EXPECT_EQ(m_traces.Has(4, "CDialUpServiceImpl::Connect: OS_DIALUP_Disconnected == enStatus.enDialupState"),
                  c.bHungUp);
    }
}

// A failed dial is reported once, by whoever learns of the failure: Connect for a dial the
// library refused at once or one without a progress callback (type 1), which blocks until it
// ends; the progress callback for a dial that fails once under way. Connect's report names no
// profile, the callback's names the dialled one.
TEST_F(ConnectTest, AFailedDialPostsTheErrorTextBeforeItsOneFailureRecord) {
    const std::vector<std::u16string> kSteps{u"7500", u"7501", u"7502", u"7503", u"7504", u"7505", u"7515"};
    const size_t kDefaultSteps = kSteps.size();
    const std::u16string kRefused = u"The link to the remote network could not be set up.";
    const std::u16string kNoAnswer = u"Nobody answered the call.";
    const std::u16string kBadPassword = u"The remote network refused the user name or password.";
    const auto followedBy = [](std::vector<std::u16string> steps, const std::u16string& text) {
        steps.push_back(text);
        return steps;
    };
    const struct {
        const char* name;
        int32_t connectType;
        std::function<void()> fault;
        bool bAccepted;  // Connect's result; the callback reports the failure
        std::vector<std::u16string> messages;
        std::vector<std::string> statuses;
        int hangUps;
    } cases[] = {
        // Refused at once: no handle, nothing to hang up, and no progress whatever the type.
        {"refused", 0, [] { OSDIALUPSIM_SetConnectFailure(619, 1); }, false, {kRefused}, {"|Simulated Modem|5|0"}, 0},
        {"refused with 7538", 0, [] { OSDIALUPSIM_SetConnectFailure(7538, 1); }, false, {u"7538"},
         {"|Simulated Modem|5|0"}, 0},
        {"refused, type 2", 2, [] { OSDIALUPSIM_SetConnectFailure(619, 1); }, false, {kRefused},
         {"|Simulated Modem|5|0"}, 0},
        // Without a progress callback the dial blocks, and Connect hangs up what it left.
        {"failed at a step, type 1", 1, [] { OSDIALUPSIM_SetDialFailure(2, 678, 1); }, false, {kNoAnswer},
         {"|Simulated Modem|5|0"}, 1},
        {"failed instead of the final report, type 1", 1,
         [kDefaultSteps] { OSDIALUPSIM_SetDialFailure(static_cast<int>(kDefaultSteps), 678, 1); }, false,
         {kNoAnswer}, {"|Simulated Modem|5|0"}, 1},
        // With the callback Connect returns as soon as the dial is under way; the callback
        // reports the steps and the failure, and hangs up.
        {"failed at the first step, type 0", 0, [] { OSDIALUPSIM_SetDialFailure(0, 691, 1); }, true, {kBadPassword},
         {"UMTS|Simulated Modem|5|0"}, 1},
        {"failed at a later step, type 0", 0, [] { OSDIALUPSIM_SetDialFailure(2, 691, 1); }, true,
         {u"7500", u"7501", kBadPassword}, {"UMTS|Simulated Modem|5|0"}, 1},
        {"failed instead of the final report, type 0", 0,
         [kDefaultSteps] { OSDIALUPSIM_SetDialFailure(static_cast<int>(kDefaultSteps), 691, 1); }, true,
         followedBy(kSteps, kBadPassword), {"UMTS|Simulated Modem|5|0"}, 1},
        {"failed at the first step, type 2", 2, [] { OSDIALUPSIM_SetDialFailure(0, 678, 1); }, true, {kNoAnswer},
         {"UMTS|Simulated Modem|5|0"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        c.fault();
        ProfileData profile = MakeProfile(u"UMTS");
        Put(profile.wszDeviceName, u"Simulated Modem");
        const size_t noticesBefore = m_host.HostNotice().NoticeCount();
        EXPECT_EQ(m_pService->Connect(&profile, c.connectType), c.bAccepted);
        const Delivered delivered = Settle();

        EXPECT_EQ(m_traces.Has(4, "dialup end ! "), c.bAccepted);
        EXPECT_EQ(m_traces.Has(4, "CDialUpServiceImpl::Connect: OS_DIALUP_Connect failed"), !c.bAccepted);
        EXPECT_EQ(m_traces.Has(2, "dialup failed"), !c.bAccepted);
        EXPECT_EQ(m_traces.Has(4, "DialupCallBack: connect not success"), c.bAccepted);
        // Only the callback tells the host of the error, with its text.
        const auto notices = m_host.HostNotice().Notices();
        ASSERT_EQ(notices.size(), noticesBefore + (c.bAccepted ? 1 : 0));
        if (c.bAccepted) {
            EXPECT_EQ(notices.back().strText, c.messages.back());
        }
        EXPECT_EQ(static_cast<int>(HangUps().size()), c.hangUps);

        if (c.messages.size() == 1) {
            // The message worker is started by the first message, here the error text; that
            // happens before the first record set is queued.
            const int textQueued = Index("CDialUpServiceImpl::PostSendingString() :m_pSendConnectMsgThread->StartThread");
            const int recordQueued = Index("CDialUpServiceImpl::PostSendingStatus() begin!");
            ASSERT_GE(textQueued, 0);
            EXPECT_LT(textQueued, recordQueued);
        }
        EXPECT_EQ(delivered.messages, c.messages);
        // One failure record: the callback's report is not followed by one from Connect.
        EXPECT_EQ(delivered.statuses, c.statuses);
    }
}

// A cancel request pending while a dial fails takes the dial's end: the failure is reported
// neither by Connect nor by the progress callback, only by the cancel, as a connection that is
// down.
TEST_F(ConnectTest, AFailedDialWithACancelPendingEndsWithoutReportingTheFailure) {
    const char* const kNotPassedOn = "DialupCallBack: the dial has already ended, its report is not passed on";
    enum class Heard { kByConnect, kWhileTheCancelWaits, kAfterTheCancelEnded };
    const struct {
        const char* name;
        Heard heard;
    } cases[] = {
        // The library refuses the dial: Connect sees the request and gives up quietly.
        {"refused at once", Heard::kByConnect},
        // The dial fails at its first step; the callback hears of it while the request is raised.
        {"failure reported while the cancel waits", Heard::kWhileTheCancelWaits},
        // ... or only once the cancel has hung up and reported the dial.
        {"failure reported after the cancel ended", Heard::kAfterTheCancelEnded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        const bool bRefused = c.heard == Heard::kByConnect;
        int ignored = 0;
        if (bRefused) {
            OSDIALUPSIM_SetConnectFailure(691, 1);
            SetDialHooks([this] { RaiseCancel(); }, nullptr);
        } else {
            OSDIALUPSIM_SetDialFailure(0, 691, 1);
            OSDIALUPSIM_HoldFinalReports(1);
            // Raised while Connect holds its lock, once the failure waits to be reported, so the
            // cancel's hang-up cannot stop the report from coming at all.
            SetDialHooks(nullptr, [this, &c, &ignored] {
                RaiseCancel();
                EXPECT_TRUE(dialup_test::WaitUntil([] { return OSDIALUPSIM_GetFinalReportsHeld() == 1; }));
                if (c.heard == Heard::kWhileTheCancelWaits) {
                    const int before = m_traces.Count(kInCancel);
                    OSDIALUPSIM_HoldFinalReports(0);
                    EXPECT_EQ(OSDIALUPSIM_WaitIdle(20000), 1);
                    ignored = m_traces.Count(kInCancel) - before;
                }
            });
        }
        const ProfileData profile = MakeProfile(u"UMTS");
        const size_t noticesBefore = m_host.HostNotice().NoticeCount();
        EXPECT_EQ(m_pService->Connect(&profile, 0), !bRefused);
        SetDialHooks(nullptr, nullptr);
        m_cancel.reset();
        OSDIALUPSIM_HoldFinalReports(0);
        const Delivered delivered = Settle();

        EXPECT_EQ(m_traces.Has(4, "CDialUpServiceImpl::Connect: OS_DIALUP_Connect failed"), bRefused);
        EXPECT_EQ(m_traces.Has(4, "CDialUpServiceImpl::Connect, in Cancel proccess"), bRefused);
        EXPECT_FALSE(m_traces.Has(2, "dialup failed"));
        EXPECT_FALSE(m_traces.Has(4, "DialupCallBack: connect not success"));
        EXPECT_EQ(ignored, c.heard == Heard::kWhileTheCancelWaits ? 1 : 0);
        EXPECT_EQ(m_traces.Has(2, kNotPassedOn), c.heard == Heard::kAfterTheCancelEnded);
        // The progress callback kept quiet too: no host notice for the error.
        EXPECT_EQ(m_host.HostNotice().NoticeCount(), noticesBefore);
        EXPECT_TRUE(delivered.messages.empty());
        // Only the cancel's own report, of a connection that is down.
        EXPECT_EQ(delivered.statuses, std::vector<std::string>{"UMTS|Simulated Modem|0|0"});
        EXPECT_FALSE(CancelRequested());
    }
}

// Only a dial without a progress callback leaves Connect a failed dial to hang up and wait for.
TEST_F(ConnectTest, TheWaitAfterAFailedDialEndsAfterTwoHundredPolls) {
    OSDIALUPSIM_SetDialFailure(3, 619, 1);
    OSDIALUPSIM_SetStateChanging(OSDIALUPSIM_ALWAYS);
    ProfileData profile = MakeProfile(u"UMTS");
    Put(profile.wszDeviceName, u"Simulated Modem");
    std::atomic<int> result{-1};
    const uint64_t start = m_clock.NowMs();
    {
        Background connect([&] { result.store(m_pService->Connect(&profile, 1) ? 1 : 0); });
        const bool bEnded = connect.WaitDone();
        EXPECT_TRUE(bEnded) << "Connect kept polling a state that never settles";
        // Lets a wait without a bound end, so the thread can be joined.
        OSDIALUPSIM_SetStateChanging(0);
    }
    EXPECT_EQ(result.load(), 0);
    const uint32_t handle = OSDIALUPSIM_GetLastDialledHandle();
    // 200 polls and the final query of the real state.
    const std::vector<std::string> queries = CallsStartingWith("OS_DIALUP_GetConnectionState" + Handle(handle));
    EXPECT_EQ(queries.size(), 201u);
    EXPECT_EQ(m_clock.Sleeps(), std::vector<uint32_t>(200, 100));
    EXPECT_GE(m_clock.NowMs() - start, 20000u);
    EXPECT_TRUE(m_traces.Has(2, "CDialUpServiceImpl::Connect: hang-up not reported within the wait"));
    // The library no longer says the connection is up: the dial is reported as failed, once.
    const Delivered delivered = Settle();
    EXPECT_EQ(delivered.messages, std::vector<std::u16string>{u"The link to the remote network could not be set up."});
    EXPECT_EQ(delivered.statuses, std::vector<std::string>{"|Simulated Modem|5|0"});
    EXPECT_TRUE(m_traces.Has(2, "dialup failed"));
}

// A device change while a dial is under way ends it as a failed dial, whoever hears of it
// first: hung up, one failure record, never announced as connected. Every row holds the dial
// in the library so that the change comes at a fixed point of it.
TEST_F(ConnectTest, ADeviceChangeDuringTheDialMakesASuccessfulDialFail) {
    // kWhileConnectWaits: a dial without a callback (type 1), which the library answers only
    // when it ends.
    enum class When { kBeforeTheLibraryDials, kAfterTheLibraryAnswered, kAfterConnectReturned, kWhileConnectWaits };
    enum class Hold { kBeforeTheConnectionIsUp, kBeforeTheCallbackHearsItIsUp };
    const struct {
        const char* name;
        When when;
        Hold hold;
    } cases[] = {
        {"before the library dials", When::kBeforeTheLibraryDials, Hold::kBeforeTheConnectionIsUp},
        {"after the library answered, still dialling", When::kAfterTheLibraryAnswered, Hold::kBeforeTheConnectionIsUp},
        {"after the library answered, connection up", When::kAfterTheLibraryAnswered,
         Hold::kBeforeTheCallbackHearsItIsUp},
        {"after Connect returned, still dialling", When::kAfterConnectReturned, Hold::kBeforeTheConnectionIsUp},
        {"after Connect returned, connection up", When::kAfterConnectReturned, Hold::kBeforeTheCallbackHearsItIsUp},
        {"while Connect waits for a dial without a callback", When::kWhileConnectWaits,
         Hold::kBeforeTheConnectionIsUp},
    };
    for (const auto& c : cases) {
        for (const bool bThroughTheDeviceManager : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (bThroughTheDeviceManager ? ", device manager event" : ", direct event"));
            Restart();
            const bool bFinalReportHeld = c.hold == Hold::kBeforeTheCallbackHearsItIsUp;
            const auto hold = [bFinalReportHeld](int on) {
                bFinalReportHeld ? OSDIALUPSIM_HoldFinalReports(on) : OSDIALUPSIM_HoldDials(on);
            };
            const std::function<void()> change = [this, bThroughTheDeviceManager] {
                if (bThroughTheDeviceManager) {
                    EXPECT_EQ(m_host.DeviceMgr().FireInitializeEvent(kEventDeviceChanged), 1);
                } else {
                    EXPECT_EQ(Impl()->OnDeviceInitializeEvent(kEventDeviceChanged, nullptr), 1);
                }
            };
            const std::function<void()> changeOnceHeld = [&] {
                EXPECT_TRUE(dialup_test::WaitUntil([bFinalReportHeld] {
                    return (bFinalReportHeld ? OSDIALUPSIM_GetFinalReportsHeld() : OSDIALUPSIM_GetDialsHeld()) == 1;
                }));
                change();
            };
            const int32_t connectType = c.when == When::kWhileConnectWaits ? 1 : 0;
            // Only a dial given a callback outlives Connect.
            const bool bAccepted = c.when == When::kAfterConnectReturned;
            ProfileData profile = MakeProfile(u"UMTS");
            Put(profile.wszDeviceName, u"Simulated Modem");
            hold(1);
            if (c.when == When::kBeforeTheLibraryDials) {
                SetDialHooks(change, nullptr);
            } else if (c.when == When::kAfterTheLibraryAnswered) {
                SetDialHooks(nullptr, changeOnceHeld);
            }
            if (c.when == When::kWhileConnectWaits) {
                std::atomic<int> result{-1};
                {
                    Background connect([&] { result.store(m_pService->Connect(&profile, connectType) ? 1 : 0); });
                    changeOnceHeld();
                    // The library ends a dial without a callback on its own time: the change
                    // cannot cut it short, Connect learns of it once the dial is released.
                    hold(0);
                    EXPECT_TRUE(connect.WaitDone());
                }
                EXPECT_EQ(result.load(), 0);
            } else {
                EXPECT_EQ(m_pService->Connect(&profile, connectType), bAccepted);
                SetDialHooks(nullptr, nullptr);
                if (c.when == When::kAfterConnectReturned) {
                    changeOnceHeld();
                }
            }
            hold(0);
            const Delivered delivered = Settle();

            const uint32_t handle = OSDIALUPSIM_GetLastDialledHandle();
            ASSERT_NE(handle, 0u);
            EXPECT_TRUE(m_traces.Has(2, "DEVICE_CHANGED || DEVICE_INVALID : the dial under way is ended"));
            EXPECT_EQ(m_traces.Has(2, "CDialUpServiceImpl::Connect: the device changed during the dial"), !bAccepted);
            EXPECT_EQ(m_traces.Has(4, "dialup end ! "), bAccepted);
            // A connection that comes up after the change is hung up again when its report
            // arrives, and the report is dropped; so is any step the dial still reports before
            // the hang-up stops it, which depends on how fast the dial's thread runs.
            if (bFinalReportHeld) {
                EXPECT_TRUE(m_traces.Has(2, "DialupCallBack: the dial has already ended, its report is not passed on"));
            }
            EXPECT_FALSE(m_traces.Has(2, "DialupCallBack: OS_DIALUP_Connected after a device change, not reported"));
            const std::vector<std::string> calls = CallsStartingWith("OS_DIALUP_");
            const auto dial = std::find_if(calls.begin(), calls.end(),
                                           [](const std::string& line) { return line.rfind("OS_DIALUP_Connect", 0) == 0; });
            ASSERT_NE(dial, calls.end());
            EXPECT_NE(std::find(dial, calls.end(), "OS_DIALUP_Disconnect" + Handle(handle)), calls.end());
            EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
            // One failure record, for the dialled profile, and the dial never announced as up.
            EXPECT_EQ(std::count_if(delivered.statuses.begin(), delivered.statuses.end(),
                                    [](const std::string& s) { return s.find("|5|") != std::string::npos; }),
                      1);
            EXPECT_EQ(std::count(delivered.statuses.begin(), delivered.statuses.end(), "UMTS|Simulated Modem|5|0"), 1);
            EXPECT_EQ(std::count_if(delivered.statuses.begin(), delivered.statuses.end(),
                                    [](const std::string& s) { return s.find("|8|") != std::string::npos; }),
                      0);
            EXPECT_EQ(std::count(delivered.messages.begin(), delivered.messages.end(), u"7523"), 0);
        }
    }
}

TEST_F(ConnectTest, ADeviceChangeBeforeConnectDoesNotAffectTheDial) {
    EXPECT_EQ(m_host.DeviceMgr().FireInitializeEvent(kEventDeviceChanged), 1);
    const ProfileData profile = MakeProfile(u"UMTS");
    EXPECT_TRUE(m_pService->Connect(&profile, 0));
    EXPECT_TRUE(m_traces.Has(4, "dialup end ! "));
    ASSERT_TRUE(WaitForLibraryIdle());
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 1);
}

TEST_F(ConnectTest, SetATInitToRegFailingDoesNotStopTheDial) {
    m_host.DataService().SetApnAnswer(false);
    ProfileData profile = MakeProfile(u"UMTS");
    Put(profile.wszApn, u"internet");
    EXPECT_TRUE(m_pService->Connect(&profile, 0));
    EXPECT_TRUE(m_traces.Has(2, "Connect : SetATInitToReg function return false"));
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Connect"), 1);
}
