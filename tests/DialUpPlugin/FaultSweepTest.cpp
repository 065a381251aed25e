// One external call made to fail at a time, through a whole dial and hang-up: every host
// service lookup, the OS dial-up calls the cycle makes, the AT port manager, the adaptation
// library, a host handler that throws and allocation failures where the service catches them.
//
// Every row checks what the host sees of the faulty cycle (Connect's and Disconnect's results,
// the texts and records its handler receives), then that the service is still usable (a host
// that hangs up what is left and dials again succeeds) and that it tears down cleanly.
//
// A dial the library accepts goes on after Connect has returned: its steps and its outcome
// arrive through the progress callback on the library's own thread, so what a row expects of a
// dial is read once the library is idle and everything queued has been delivered.
//
// A hang-up in the simulated library completes on a thread of its own, while the service's wait
// for it runs on the virtual clock; so that a wait never gives up merely because that thread
// was slow to run, this program puts its own OS_DIALUP_Disconnect in front of the library's and
// returns once the connection it took down is gone.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "DialPathTestSupport.h"
#include "Interface/IDataService.h"
#include "Interface/IHostNotice.h"
#include "Interface/INetSrv.h"
#include "Interface/PluginIds.h"
#include "OS_AdaptSim.h"
#include "SelvatMgrControl.h"
#include "ServiceFixture.h"

namespace {
using DisconnectFunction = int(DIALUP_CALL*)(OS_DIALUP_HCONN, uint32_t*);
}  // namespace

extern "C" int DIALUP_CALL OS_DIALUP_Disconnect(OS_DIALUP_HCONN handle, uint32_t* error) {
    static const auto library = reinterpret_cast<DisconnectFunction>(dlsym(RTLD_NEXT, "OS_DIALUP_Disconnect"));
    const int live = OSDIALUPSIM_GetLiveConnectionCount();
    const int result = library == nullptr ? -1 : library(handle, error);
    if (result == 0 && live > 0) {
        dialup_test::WaitUntil([live] { return OSDIALUPSIM_GetLiveConnectionCount() < live; },
                               std::chrono::seconds(5));
    }
    return result;
}

namespace {

using dial_path_test::kSync;
constexpr uint32_t kDialError = 720;
constexpr int32_t kDialErrorKind = 720;  // the notice of a failed dial carries its error number
constexpr int kSelvatFailure = 1;
// The default progress of a dial that comes up.
const std::vector<std::u16string> kProgress{u"7500", u"7501", u"7502", u"7503",
                                            u"7504", u"7505", u"7515", u"7523"};
// Placeholder in the expected texts for the library's text of kDialError.
const std::u16string kErrorText = u"<error text>";

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) {
        out += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return out;
}

ProfileData MakeProfile(const std::u16string& name) {
    ProfileData data;
    std::memset(&data, 0, sizeof(data));
    std::memcpy(data.wszProfileName, name.data(), std::min<size_t>(name.size(), 255) * sizeof(WideChar));
    return data;
}

// A status record set as "profile|device|state|type", records joined by " + ".
std::string Show(const std::vector<SeenStatus>& set) {
    std::string text;
    for (const SeenStatus& seen : set) {
        if (!text.empty()) {
            text += " + ";
        }
        text += Narrow(seen.profileName) + "|" + Narrow(seen.deviceName) + "|" + std::to_string(seen.state) + "|" +
                std::to_string(seen.deviceType);
    }
    return text;
}

std::vector<std::u16string> Concat(std::vector<std::u16string> first, const std::vector<std::u16string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A handler that throws out of every call, ahead of the one that records.
template <class Exception>
class ThrowingHandler : public INetConnectEvent {
public:
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus*) override { throw Exception(); }
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar*) override { throw Exception(); }
};

class RuntimeError : public std::runtime_error {
public:
    RuntimeError() : std::runtime_error("handler failed") {}
};

// Host services that run out of memory in the call the service makes of them.
class OutOfMemoryDataService : public IDataService {
public:
    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    bool DIALUP_CALL DSSetAPN(const DefinePDPContext*, int32_t*) override { throw std::bad_alloc(); }
    bool DIALUP_CALL SetCdmaAuthInfo(const CdmaAuthInfo*, int32_t*) override { throw std::bad_alloc(); }
    bool DIALUP_CALL SetQosInfo(const QosInfo*, int32_t*) override { throw std::bad_alloc(); }
};

class OutOfMemoryNetSrv : public INetSrv {
public:
    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    int32_t DIALUP_CALL GetServiceStatus(int32_t*, int32_t*) override { throw std::bad_alloc(); }
    int32_t DIALUP_CALL GetNetworkMode(int32_t* mode, int32_t*) override {
        if (mode != nullptr) {
            *mode = 0;
        }
        return 0;
    }
};

class OutOfMemoryNotice : public IHostNotice {
public:
    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    bool DIALUP_CALL Notify(int32_t, const HostNotice*) override { throw std::bad_alloc(); }
};

struct Delivered {
    std::vector<std::u16string> messages;
    std::vector<std::string> statuses;  // sorted: the dial's own record and the connection
                                        // change record travel on different library threads
};

class FaultSweepTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        SELVATMGRSIM_Reset();
        OSADAPTSIM_Reset();
        // The setting under which a dial releases the modem's AT port and takes it back after.
        m_settings.Set("PhoneDialUp", "active", "1");
    }

    void TearDown() override {
        ServiceTest::TearDown();
        SELVATMGRSIM_Reset();
        OSADAPTSIM_Reset();
    }

    // A fresh service on a library, port manager and host at their defaults.
    void Start() {
        DestroyService();
        ASSERT_TRUE(WaitForLibraryIdle());
        ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
        SELVATMGRSIM_Reset();
        OSADAPTSIM_Reset();
        CreateService();
        m_handler = std::make_unique<RecordingHandler>();
        ASSERT_EQ(m_pService->RegisterNetConnectEvent(m_handler.get()), 1);
        m_nSyncs = 0;
        m_nMessagesSeen = 0;
        m_nStatusesSeen = 0;
        m_traces.Clear();
    }

    // What the handler received since the last call, once everything queued so far is delivered.
    Delivered Settle() {
        EXPECT_TRUE(WaitForLibraryIdle());
        EXPECT_TRUE(dial_path_test::DeliverAllPosted(*Impl(), *m_handler, m_nSyncs));
        Delivered delivered;
        const auto messages = m_handler->Messages();
        for (size_t i = m_nMessagesSeen; i < messages.size(); ++i) {
            if (messages[i] != kSync) {
                delivered.messages.push_back(messages[i]);
            }
        }
        const auto statuses = m_handler->Statuses();
        for (size_t i = m_nStatusesSeen; i < statuses.size(); ++i) {
            if (statuses[i].empty() || statuses[i][0].profileName != kSync) {
                delivered.statuses.push_back(Show(statuses[i]));
            }
        }
        m_nMessagesSeen = messages.size();
        m_nStatusesSeen = statuses.size();
        std::sort(delivered.statuses.begin(), delivered.statuses.end());
        return delivered;
    }

    // Connections the service lists now.
    std::vector<std::string> Listed() {
        std::vector<std::string> profiles;
        INetConnectStatus* status = m_pService->GetConnectStatus();
        if (status == nullptr) {
            return profiles;
        }
        for (bool bMore = status->MoveFirst(); bMore; bMore = status->MoveNext()) {
            profiles.push_back(Narrow(status->GetProfileName()));
        }
        status->Release();
        return profiles;
    }

    // Whether the device list is handed out now (released again at once).
    bool DeviceListAvailable() {
        INetConnectDeviceList* list = m_pService->GetDeviceList();
        if (list == nullptr) {
            return false;
        }
        list->Release();
        return true;
    }

    // After the fault: what a host does next. It hangs up whatever the service still lists,
    // dials again and hangs up again; every step of that succeeds.
    void ExpectUsableAgain() {
        for (int attempt = 0; attempt < 3 && !Listed().empty(); ++attempt) {
            EXPECT_EQ(m_pService->Disconnect(nullptr), 1);
            ASSERT_TRUE(WaitForLibraryIdle());
        }
        EXPECT_TRUE(Listed().empty());
        Settle();

        const ProfileData clean = MakeProfile(u"Clean");
        EXPECT_TRUE(m_pService->Connect(&clean, 0));
        const Delivered dialled = Settle();
        EXPECT_EQ(dialled.messages, kProgress);
        EXPECT_NE(std::find(dialled.statuses.begin(), dialled.statuses.end(), "Clean|Simulated Modem|8|0"),
                  dialled.statuses.end());
        EXPECT_EQ(Listed(), std::vector<std::string>{"Clean"});
        EXPECT_TRUE(DeviceListAvailable());

        EXPECT_EQ(m_pService->Disconnect(u"Clean"), 1);
        const Delivered hungUp = Settle();
        EXPECT_EQ(hungUp.statuses, std::vector<std::string>{"Clean|Simulated Modem|0|0"});
        EXPECT_TRUE(Listed().empty());
        EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
    }

    void ExpectCleanTeardown() {
        DestroyService();
        EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::OnDestroy() succed!"));
        EXPECT_FALSE(m_traces.Has(1, "CDialUpServiceImpl::OnDestroy() : a notification thread was killed"));
        EXPECT_EQ(CDialUpServiceImpl::PeekInstance(), nullptr);
        EXPECT_EQ(OSDIALUPSIM_GetRegisteredCallbackCount(), 0);
        EXPECT_EQ(m_host.DeviceMgr().DeviceMgrSinkCount(), 0u);
        EXPECT_EQ(m_host.DeviceMgr().InitializeSinkCount(), 0u);
        EXPECT_TRUE(WaitForLibraryIdle());
        EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 0);
    }

    void SetLookup(ESimService service, CSimContainer::EBehaviour behaviour) {
        m_host.Container().SetBehaviour(CSimHost::GuidOf(service), CSimHost::NumberOf(service), behaviour);
    }

    // The library's text for kDialError, as the service posts it.
    std::u16string ErrorText() { return Impl()->GetRasErrorString(static_cast<int32_t>(kDialError)); }

    std::unique_ptr<RecordingHandler> m_handler;
    long m_nSyncs = 0;
    size_t m_nMessagesSeen = 0;
    size_t m_nStatusesSeen = 0;
};

// What the host sees of one dial and hang-up.
struct Cycle {
    bool bConnected;  // Connect's result: the library accepted the dial (not that it came up)
    std::vector<std::u16string> dialMessages;
    std::vector<std::string> dialStatuses;  // sorted
    int32_t disconnectResult;
    std::vector<std::u16string> hangUpMessages;
    std::vector<std::string> hangUpStatuses;  // sorted
    bool bDeviceList;                         // GetDeviceList hands out a list
};

// One row: a fault, switched on before the cycle and off after it, and what the host sees.
struct FaultRow {
    const char* name;
    std::function<void()> inject;
    std::function<void()> restore;  // null: the fault is switched off by the next Start
    Cycle cycle;
    std::vector<std::pair<int, std::string>> traces;    // written during the faulty cycle
    std::vector<int32_t> notices;                       // kinds the host notice service was given
    std::vector<std::pair<int, std::string>> absent{};  // never written during the faulty cycle
};

}  // namespace

TEST_F(FaultSweepTest, EachExternalCallFailingInTurnIsReportedAsItsFailureAndLeavesTheServiceUsable) {
    using B = CSimContainer::EBehaviour;
    const std::vector<std::string> kUp{"Sweep|Simulated Modem|1|0", "Sweep|Simulated Modem|8|0"};
    const std::vector<std::string> kDown{"Sweep|Simulated Modem|0|0"};
    const std::vector<std::string> kNotListed{"Sweep||0|0"};
    // Disconnect of a profile the service does not list: "7530" and a disconnected record.
    const std::vector<std::u16string> kNothingToHangUp{u"7530"};
    // The dial comes up and goes down as without a fault.
    const Cycle kDialsAsUsual{true, kProgress, kUp, 1, {}, kDown, true};
    const Cycle kDialsAfter7539{true, Concat({u"7539"}, kProgress), kUp, 1, {}, kDown, true};
    // Connect gives up before the library is asked; nothing is up to hang up.
    const Cycle kNoDial{false, {}, {}, 0, kNothingToHangUp, kNotListed, true};
    // The library accepts the dial and fails it at its third step, after Connect returned: the
    // progress callback alone reports it, with the error text and one state-5 record named
    // after the profile. Connect's own failure report (a second error text, a state-5 record
    // without a profile name) belongs to a dial the library refused, not to this one.
    const Cycle kDialFailsAtStep2{true, {u"7500", u"7501", kErrorText}, {"Sweep|Simulated Modem|5|0"}, 0,
                                  kNothingToHangUp, kNotListed, true};
    // The connection comes up, but its state cannot be read: the enumeration leaves it out, so
    // the service does not list it (the next dial hangs it up as a stale one).
    const Cycle kUpButNotListed{true, kProgress, {"Sweep|Simulated Modem|8|0"}, 0, kNothingToHangUp, kNotListed, true};

    const std::pair<int, std::string> kPortNotClosed{
        2, "CDialUpServiceImpl::Connect(): close modem port failed before dialup"};
    const std::pair<int, std::string> kPrepFailed{2, "Connect : SetATInitToReg function return false"};
    const std::pair<int, std::string> kNoReopen{
        2, "CDialUpServiceImpl::DoSendConnectStatusThread(): reopen modem port failed after connection disconnected"};
    const std::pair<int, std::string> kNoticeThrew{1, "CDialUpServiceImpl::SendHostNotice() exception"};
    const std::pair<int, std::string> kDialErrorSeen{4, "DialupCallBack: connect not success"};
    // Connect's own failure report, which a dial that the library accepted never gets.
    const std::vector<std::pair<int, std::string>> kNoConnectFailure{
        {4, "CDialUpServiceImpl::Connect: OS_DIALUP_Connect failed"}, {2, "dialup failed"}};
    const std::vector<std::pair<int, std::string>> kHandlerThrew{
        {1, "CDialUpServiceImpl::DoSendConnectMsgThread() : event handler exception"},
        {1, "CDialUpServiceImpl::DoSendConnectStatusThread() : event handler exception"}};

    OutOfMemoryDataService oomDataService;
    OutOfMemoryNetSrv oomNetSrv;
    OutOfMemoryNotice oomNotice;
    ThrowingHandler<RuntimeError> throwing;
    ThrowingHandler<std::bad_alloc> exhausted;
    auto registerFirst = [this](INetConnectEvent* handler) {
        // Ahead of the recording handler, which must still receive everything.
        ASSERT_EQ(m_pService->UnRegisterNetConnectEvent(m_handler.get()), 1);
        ASSERT_EQ(m_pService->RegisterNetConnectEvent(handler), 1);
        ASSERT_EQ(m_pService->RegisterNetConnectEvent(m_handler.get()), 1);
    };
    auto failDial = [] { ASSERT_EQ(OSDIALUPSIM_SetDialFailure(2, kDialError, 1), 0); };
    auto lookup = [this](ESimService service, B behaviour) {
        return [this, service, behaviour] { SetLookup(service, behaviour); };
    };

    const FaultRow rows[] = {
        // ---- host service lookups ----
        // No modem name: "7528" and the notice (the host says go on), then the port cannot be
        // found to be released, and Connect gives up without a report of its own.
        {"device manager lookup yields null", lookup(ESimService::DeviceMgr, B::Null), nullptr,
         {false, {u"7528"}, {}, 0, kNothingToHangUp, kNotListed, true},
         {kPortNotClosed, {2, "GetDeviceFromAT: get IDeviceMgr interface failed"}},
         {kHostNoticeNoDevice}},
        {"device manager lookup throws", lookup(ESimService::DeviceMgr, B::Throw), nullptr,
         {false, {u"7528"}, {}, 0, kNothingToHangUp, kNotListed, true},
         {kPortNotClosed, {2, "CDialUpServiceImpl::FindModemPort(): Find modem port: Get DeviceMgrInterface Failed"}},
         {kHostNoticeNoDevice}},
        {"device product lookup yields null", lookup(ESimService::DeviceProduct, B::Null), nullptr, kDialsAsUsual, {},
         {}},
        {"device product lookup throws", lookup(ESimService::DeviceProduct, B::Throw), nullptr, kDialsAsUsual, {}, {}},
        // The network counts as unusable three times: "7539" and the notice (the host says go on).
        {"network service lookup yields null", lookup(ESimService::NetSrv, B::Null), nullptr, kDialsAfter7539,
         {{2, "GetSysSrvStatus: Get INetSrv interface error"}, {2, "GetNetSpeed: get pINetSrv interface failed"}},
         {kHostNoticeNoNetRegister}},
        {"network service lookup throws", lookup(ESimService::NetSrv, B::Throw), nullptr, kDialsAfter7539,
         {{2, "GetSysSrvStatus: Get INetSrv interface error"}}, {kHostNoticeNoNetRegister}},
        {"data service lookup yields null", lookup(ESimService::DataService, B::Null), nullptr, kDialsAsUsual,
         {kPrepFailed}, {}},
        {"data service lookup throws", lookup(ESimService::DataService, B::Throw), nullptr, kDialsAsUsual,
         {kPrepFailed}, {}},
        {"AT sender lookup yields null", lookup(ESimService::ATSender, B::Null), nullptr, kDialsAsUsual,
         {{4, "CDialUpServiceImpl::OpenModemPort(): Modem Port reopened successfully"}}, {}},
        // StopSendAT lets the exception through; Connect catches it and reports nothing.
        {"AT sender lookup throws", lookup(ESimService::ATSender, B::Throw), nullptr, kNoDial,
         {{1, "CDialUpServiceImpl::DoSendConnectStatusThread() : reopen modem port exception"}}, {}},
        // The notice service is only asked when something goes wrong: here a failed dial.
        {"host notice lookup yields null during a failed dial",
         [&] {
             SetLookup(ESimService::HostNotice, B::Null);
             failDial();
         },
         nullptr, kDialFailsAtStep2, {kDialErrorSeen}, {}, kNoConnectFailure},
        {"host notice lookup throws during a failed dial",
         [&] {
             SetLookup(ESimService::HostNotice, B::Throw);
             failDial();
         },
         nullptr, kDialFailsAtStep2, {kNoticeThrew, kDialErrorSeen}, {}, kNoConnectFailure},
        // ---- the OS dial-up library ----
        {"OS_DIALUP_Connect fails", [] { OSDIALUPSIM_SetConnectFailure(kDialError, OSDIALUPSIM_ALWAYS); },
         [] { OSDIALUPSIM_SetConnectFailure(0, 0); },
         {false, {kErrorText}, {"|Simulated Modem|5|0"}, 0, kNothingToHangUp, kNotListed, true},
         {{4, "CDialUpServiceImpl::Connect: OS_DIALUP_Connect failed"}, {2, "dialup failed"}}, {},
         {kDialErrorSeen}},
        {"the dial fails at a progress step", failDial, nullptr, kDialFailsAtStep2, {kDialErrorSeen},
         {kDialErrorKind}, kNoConnectFailure},
        {"the dial fails instead of coming up", [] { ASSERT_EQ(OSDIALUPSIM_SetDialFailure(7, kDialError, 1), 0); },
         nullptr,
         {true, {u"7500", u"7501", u"7502", u"7503", u"7504", u"7505", u"7515", kErrorText},
          kDialFailsAtStep2.dialStatuses, 0, kNothingToHangUp, kNotListed, true},
         {kDialErrorSeen}, {kDialErrorKind}, kNoConnectFailure},
        // The hang-up is refused: its error text, and the connection reported as still up.
        {"OS_DIALUP_Disconnect fails", [] { OSDIALUPSIM_SetDisconnectFailure(kDialError, OSDIALUPSIM_ALWAYS); },
         [] { OSDIALUPSIM_SetDisconnectFailure(0, 0); },
         {true, kProgress, kUp, 0, {kErrorText}, {"Sweep|Simulated Modem|1|0"}, true},
         {{1, "CDialUpServiceImpl::Disconnect: OS_DIALUP_Disconnect failed"},
          {4, "DISCONNECTFAILED, but report CONNECTED"}},
         {}},
        {"OS_DIALUP_GetConnectionState answers 'changing'", [] { OSDIALUPSIM_SetStateChanging(OSDIALUPSIM_ALWAYS); },
         [] { OSDIALUPSIM_SetStateChanging(0); }, kUpButNotListed, {{1, "Disconnect: connect not success"}}, {}},
        {"OS_DIALUP_GetConnectionState fails", [] { OSDIALUPSIM_SetStateQueryFailure(kDialError, OSDIALUPSIM_ALWAYS); },
         [] { OSDIALUPSIM_SetStateQueryFailure(0, 0); }, kUpButNotListed, {{1, "Disconnect: connect not success"}}, {}},
        {"OS_DIALUP_EnumConnections fails", [] { OSDIALUPSIM_SetEnumFailure(kDialError, OSDIALUPSIM_ALWAYS); },
         [] { OSDIALUPSIM_SetEnumFailure(0, 0); }, kUpButNotListed,
         {{4, "EnumConnections: get total connections is zero"}}, {}},
        // ---- the AT port manager and the adaptation library ----
        {"SELVATMGR_Close fails", [] { SELVATMGRSIM_SetCloseResult(kSelvatFailure); }, nullptr, kNoDial,
         {kPortNotClosed, {2, "CDialUpServiceImpl::CloseModemPort(): Close Modem Port faild!"}}, {}},
        // The port is not taken back after the hang-up; the handler still gets the record.
        {"SELVATMGR_Open fails", [] { SELVATMGRSIM_SetOpenResult(kSelvatFailure); }, nullptr, kDialsAsUsual,
         {kNoReopen, {2, "CDialUpServiceImpl::OpenModemPort(): Reopen Modem Port faild!"}}, {}},
        {"OS_ADAPT_EnumDevicePortInfo fails", [] { OSADAPTSIM_SetFailure(kOSAdaptEnumFailure); }, nullptr,
         {true, kProgress, kUp, 1, {}, kDown, false}, {{2, "CDialUpServiceImpl::EnumModemList fail"}}, {}},
        // ---- host code that throws ----
        {"a handler throws", [&] { registerFirst(&throwing); }, nullptr, kDialsAsUsual, kHandlerThrew, {}},
        {"a handler runs out of memory", [&] { registerFirst(&exhausted); }, nullptr, kDialsAsUsual, kHandlerThrew, {}},
        {"the data service runs out of memory",
         [&] {
             m_host.Container().Register<IDataService>(DATASERVICE_PLUGIN_GUID, kDataServiceInterfaceNo,
                                                       &oomDataService);
         },
         [&] { m_host.Register(ESimService::DataService); }, kDialsAsUsual, {kPrepFailed}, {}},
        {"the network service runs out of memory",
         [&] { m_host.Container().Register<INetSrv>(NETSRV_PLUGIN_GUID, kNetSrvInterfaceNo, &oomNetSrv); },
         [&] { m_host.Register(ESimService::NetSrv); }, kDialsAfter7539, {{1, "GetSysSrvStatus: assert"}},
         {kHostNoticeNoNetRegister}},
        {"the host notice service runs out of memory during a failed dial",
         [&] {
             m_host.Container().Register<IHostNotice>(HOSTNOTICE_PLUGIN_GUID, kHostNoticeInterfaceNo, &oomNotice);
             failDial();
         },
         [&] { m_host.Register(ESimService::HostNotice); }, kDialFailsAtStep2, {kNoticeThrew, kDialErrorSeen}, {},
         kNoConnectFailure},
    };

    for (const FaultRow& row : rows) {
        SCOPED_TRACE(row.name);
        Start();
        const size_t noticesBefore = m_host.HostNotice().NoticeCount();
        const std::u16string errorText = ErrorText();
        auto withText = [&errorText](std::vector<std::u16string> texts) {
            std::replace(texts.begin(), texts.end(), kErrorText, errorText);
            return texts;
        };
        row.inject();

        const ProfileData profile = MakeProfile(u"Sweep");
        EXPECT_EQ(m_pService->Connect(&profile, 0), row.cycle.bConnected);
        const Delivered dial = Settle();
        EXPECT_EQ(dial.messages, withText(row.cycle.dialMessages));
        EXPECT_EQ(dial.statuses, row.cycle.dialStatuses);
        EXPECT_EQ(DeviceListAvailable(), row.cycle.bDeviceList);

        EXPECT_EQ(m_pService->Disconnect(u"Sweep"), row.cycle.disconnectResult);
        const Delivered hangUp = Settle();
        EXPECT_EQ(hangUp.messages, withText(row.cycle.hangUpMessages));
        EXPECT_EQ(hangUp.statuses, row.cycle.hangUpStatuses);
        for (const auto& trace : row.traces) {
            EXPECT_TRUE(m_traces.Has(trace.first, trace.second)) << trace.second;
        }
        for (const auto& trace : row.absent) {
            EXPECT_FALSE(m_traces.Has(trace.first, trace.second)) << trace.second;
        }
        std::vector<int32_t> notices;
        const auto allNotices = m_host.HostNotice().Notices();
        for (size_t i = noticesBefore; i < allNotices.size(); ++i) {
            notices.push_back(allNotices[i].iKind);
        }
        EXPECT_EQ(notices, row.notices);

        for (ESimService service : {ESimService::DeviceMgr, ESimService::DeviceProduct, ESimService::NetSrv,
                                    ESimService::DataService, ESimService::ATSender, ESimService::HostNotice}) {
            SetLookup(service, B::Normal);
        }
        if (row.restore) {
            row.restore();
        }
        SELVATMGRSIM_SetCloseResult(20000);
        SELVATMGRSIM_SetOpenResult(20000);
        OSADAPTSIM_SetFailure(kOSAdaptEnumSuccess);
        ExpectUsableAgain();
        ExpectCleanTeardown();
    }
}
