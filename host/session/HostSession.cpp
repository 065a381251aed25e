#include "HostSession.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>

#include "Backend.h"
#include "DevDataDef.h"
#include "ErrorAdvice.h"
#include "Interface/IHostNotice.h"
#include "Interface/PluginIds.h"
#include "Interrupt.h"
#include "Meanings.h"
#include "MoxiRuntime.h"
#include "ProfileMapping.h"
#include "Text.h"
#include "ThreadCancel.h"

#if DIALUP_HOST_HAS_MM
#include "ModemDaemonFeed.h"
#endif

namespace dialup_host {

namespace {

using nlohmann::json;

// Bounds for what the host waits for besides a dial: the reports that follow a call, the
// device manager and the simulated library becoming idle, the quiet after the last event.
constexpr uint32_t kReportWaitMs = 3000;
constexpr uint32_t kIdleWaitMs = 5000;
constexpr uint32_t kQuietMs = 250;
constexpr uint32_t kQuietMaxMs = 3000;
// On the virtual clock no report waits for time to pass: one still on its way is only waiting
// for a processor, so a short real quiet is enough and a run spends no real time idling.
constexpr uint32_t kVirtualQuietMs = 40;
// How long a wait for the service's list to change sleeps between two looks at it.
constexpr uint32_t kListSliceMs = 10;

uint32_t QuietMs() { return MOXI_ClockIsVirtual() != 0 ? kVirtualQuietMs : kQuietMs; }
// The longest an idle session sleeps before it looks again, when nothing wakes it.
constexpr uint32_t kFollowIdleMs = 60000;
constexpr uint32_t kDaemonBoundReportMs = 3000;
// Bounds for reading the service's connection list.
constexpr size_t kMaxNameUnits = 4096;
constexpr size_t kMaxListed = 1024;

// A failed result whose failure has no error number of the plug-in or its library (the host's
// own bound ran out, or nothing said why) still says what it means and what to do, with a null
// error_number; the text form prints the same two lines.
struct SHostAdvice {
    const char* pszCause;
    const char* pszNextStep;
};
constexpr SHostAdvice kConnectDidNotReturn = {
    "the plug-in's Connect did not return within [host] dial_timeout_ms",
    "raise [host] dial_timeout_ms; if it happens again, the plug-in or its dial-up library is stuck: "
    "run with --trace FILE and look at the last lines"};
constexpr SHostAdvice kNoOutcome = {"the dial had no outcome within [host] dial_timeout_ms",
                                    "check the modem and its signal, or raise [host] dial_timeout_ms"};
constexpr SHostAdvice kNoReason = {"the dial failed and nothing reported why",
                                   "run with --trace FILE and look at the plug-in's trace for the reason"};

void AddHostAdvice(json* pResult, const SHostAdvice& advice) {
    (*pResult)["error_number"] = nullptr;
    (*pResult)["cause"] = advice.pszCause;
    (*pResult)["next_step"] = advice.pszNextStep;
}

std::string HostAdviceText(const SHostAdvice& advice) {
    return std::string("  cause: ") + advice.pszCause + "\n  next step: " + advice.pszNextStep;
}

// The dial's own end: a record naming the profile it dialled, with state 8 (it came up) or 5
// (it failed). The connection-change reports and the records of other connections do not
// count, nor does an earlier connection of the same profile going down.
bool FindOwnEnd(const StatusStream& statuses, size_t from, const std::string& strProfile,
                SStatusRecord* pRecord) {
    for (size_t i = statuses.Begin(from); i < statuses.size(); ++i) {
        for (const SStatusRecord& record : statuses[i]) {
            if ((record.iState == kConnectStateDialled || record.iState == kConnectStateDialFailed) &&
                record.strProfile == strProfile) {
                *pRecord = record;
                return true;
            }
        }
    }
    return false;
}

// A hang-up (state 0) of the profile from `from` on.
bool FindHangUpOf(const StatusStream& statuses, size_t from, const std::string& strProfile, SStatusRecord* pRecord) {
    for (size_t i = statuses.Begin(from); i < statuses.size(); ++i) {
        for (const SStatusRecord& record : statuses[i]) {
            if (record.iState == kConnectStateDisconnected && record.strProfile == strProfile) {
                *pRecord = record;
                return true;
            }
        }
    }
    return false;
}

// What Connect posts when it refuses a dial: a state-5 record without a profile name, or the
// state-7 record of the connection that is up already.
bool FindRefusal(const StatusStream& statuses, size_t from, SStatusRecord* pRecord) {
    for (size_t i = statuses.Begin(from); i < statuses.size(); ++i) {
        for (const SStatusRecord& record : statuses[i]) {
            if ((record.iState == kConnectStateDialFailed && record.strProfile.empty()) ||
                record.iState == kConnectStateAlreadyConnected) {
                *pRecord = record;
                return true;
            }
        }
    }
    return false;
}

// The connection list may carry a profile name cut shorter than the dial gave it.
bool IsListedAs(const std::string& strListed, const std::string& strDialled) {
    return !strListed.empty() && strDialled.compare(0, strListed.size(), strListed) == 0;
}

bool IsProgressCode(const std::string& strText) {
    static const std::set<std::string> s_progress = {"7500", "7501", "7502", "7503", "7504",
                                                     "7505", "7515", "7522", "7523"};
    return s_progress.count(strText) != 0;
}

// The message since `from` that says what went wrong: the last one that is not progress.
std::string FailureMessage(const MessageStream& messages, size_t from) {
    for (size_t i = messages.size(); i > messages.Begin(from); --i) {
        if (!IsProgressCode(messages[i - 1])) {
            return messages[i - 1];
        }
    }
    return std::string();
}

// The same, as the host shows it: a code with its meaning, an error text as it came.
std::string ReasonSince(const MessageStream& messages, size_t from) {
    const std::string text = FailureMessage(messages, from);
    return !text.empty() && IsMessageCode(text) ? text + " " + MessageMeaning(text) : text;
}

// ReasonSince on the log as it is now.
std::string ReasonInLog(const CEventLog& log, size_t from) {
    std::string reason;
    log.Inspect([&](const MessageStream& messages, const StatusStream&, const NoticeStream&) {
        reason = ReasonSince(messages, from);
        return true;
    });
    return reason;
}

bool HasNoticeSince(const NoticeStream& notices, size_t from, const std::string& strText) {
    for (size_t i = notices.Begin(from); i < notices.size(); ++i) {
        if (notices[i].strText == strText) {
            return true;
        }
    }
    return false;
}

bool HasMessageSince(const MessageStream& messages, size_t from, const std::string& strText) {
    for (size_t i = messages.Begin(from); i < messages.size(); ++i) {
        if (messages[i] == strText) {
            return true;
        }
    }
    return false;
}

bool HasStateOnDeviceSince(const StatusStream& statuses, size_t from, int32_t iState,
                           const std::string& strDevice) {
    for (size_t i = statuses.Begin(from); i < statuses.size(); ++i) {
        for (const SStatusRecord& record : statuses[i]) {
            if (record.iState == iState && record.strDevice == strDevice) {
                return true;
            }
        }
    }
    return false;
}

// Outside text (a name or value from the settings, a text of the plug-in) as a message shows it.
std::string Shown(const std::string& strText) { return ShowText(strText, kMaxShownFieldChars); }

std::string OrNone(const std::string& strText) { return strText.empty() ? "none" : Shown(strText); }

}  // namespace

std::string UnknownProfileText(const CHostSettings& settings, const std::string& strName) {
    // A settings file may hold any number of profiles: the first few name the rest.
    constexpr size_t kMaxNamed = 16;
    const std::vector<SProfile>& profiles = settings.Profiles();
    std::string known;
    for (size_t i = 0; i < profiles.size() && i < kMaxNamed; ++i) {
        known += (known.empty() ? "" : ", ") + ShowText(profiles[i].strName);
    }
    if (profiles.size() > kMaxNamed) {
        known += ", ... (" + std::to_string(profiles.size()) + " in all)";
    }
    return "unknown profile: " + ShowText(strName) +
           (known.empty() ? " (the settings have none)" : " (known: " + known + ")");
}

CHostSession::CHostSession(COutput& output, CHostSettings& settings) : m_output(output), m_settings(settings), m_log(output) {}

CHostSession::~CHostSession() { Teardown(); }

bool CHostSession::Start(const std::string& strPluginPath, bool bNeedEvents) {
    if (!m_module.Load(strPluginPath)) {
        m_output.Error(Shown(m_module.ErrorText()));
        return false;
    }
    m_settings.FillStore(m_store);
    m_store.Install();
    // The host's own notice service: it prints the question and gives the configured answer.
    m_host.Container().Register<IHostNotice>(HOSTNOTICE_PLUGIN_GUID, kHostNoticeInterfaceNo, &m_log);
    m_log.SetNoticeAnswer(m_settings.Host().bNoticeAnswer);
    if (const SSimControls* sim = Libraries().Sim()) {
        sim->pfnReset();
        sim->pfnAdaptReset();
    }
    m_settings.Modem().Attach(&m_host);
    if (!StartFeed() || !FeedFromSystem()) {
        return false;
    }

    m_pPlugin = m_module.CreateFunction()();
    m_bCreated = true;
    if (m_pPlugin == nullptr) {
        m_output.Error("CreatePlugin returned no plug-in");
        return false;
    }
    m_pPlugin->SetContainer(&m_host.Container());
    if (m_pPlugin->Initialize() != 1) {
        m_output.Error("the plug-in's Initialize failed");
        return false;
    }
    void* pInterface = nullptr;
    if (m_pPlugin->QueryInterface(kDialUpServiceInterfaceNo, &pInterface) != 1 || pInterface == nullptr) {
        m_output.Error("the plug-in hands out no dial-up service (interface 0x4003)");
        return false;
    }
    m_pService = static_cast<IDialUpService*>(pInterface);
    const std::string name = m_pPlugin->GetName() != nullptr ? m_pPlugin->GetName() : "";
    const std::string guid = m_pPlugin->GetGUID() != nullptr ? m_pPlugin->GetGUID() : "";
    const json plugin{{"info", "plugin"}, {"name", name},           {"version", m_pPlugin->GetVersion()},
                      {"guid", guid},     {"path", m_module.Path()}};
    m_output.Info("plug-in: " + Shown(name) + " version " + std::to_string(m_pPlugin->GetVersion()) + " (" +
                      Shown(guid) + ")\n  from " + Shown(m_module.Path()),
                  &plugin);
    if (m_pService->RegisterNetConnectEvent(&m_log) != 1) {
        if (bNeedEvents) {
            m_output.Error("the dial-up service refused the event handler");
            return false;
        }
        m_output.Error("warning: the dial-up service refused the event handler");
        return true;
    }
    m_bRegistered = true;

    if (IsOverDaemon()) {
        const bool bAnnounced = AnnounceDaemonModem();
        for (const std::string& profile : ListedConnectedProfiles()) m_setFoundUp.insert(profile);
        return bAnnounced;
    }
    if (IsOverSystem()) {
        return AnnounceSystemModem();
    }
    const SModemConfig& modem = m_settings.Modem().Config();
    const json modemInfo{{"info", "modem"},
                         {"present", modem.bPresent},
                         {"name", modem.strName},
                         {"port", modem.iPort},
                         {"product", modem.bCdma ? "cdma" : "umts"},
                         {"network_status", modem.iNetworkStatus}};
    m_output.Info(modem.bPresent ? "modem: " + Shown(modem.strName) + " on port " + std::to_string(modem.iPort) + " (" +
                                       (modem.bCdma ? "CDMA" : "UMTS") + "), network " +
                                       (modem.iNetworkStatus == kServiceStatusUsable ? "usable" : "not usable")
                                 : "modem: none plugged in",
                  &modemInfo);
    if (modem.bPresent) {
        AnnounceInitialisedModem();
    }
    return true;
}

void CHostSession::AnnounceInitialisedModem() {
    // The device manager announces the modem as initialised, as it does when a host starts
    // with the device plugged in; the service answers with the connections already up.
    const SStreamPosition before = m_log.Position();
    m_host.DeviceMgr().Replug();
    if (!WaitForInitReport(before)) {
        m_output.Error("warning: the service did not report the initialised modem");
    }
}

bool CHostSession::WaitForInitReport(const SStreamPosition& since) {
    return m_log.WaitUntil([&since](const MessageStream&,
                                    const StatusStream& statuses) { return statuses.size() > since.nStatuses; },
                           kIdleWaitMs) == EWaitEnd::Found;
}

void CHostSession::Settle() {
    m_host.DeviceMgr().WaitIdle(kIdleWaitMs);
    if (const SSimControls* sim = Libraries().Sim()) {
        sim->pfnWaitIdle(kIdleWaitMs);
    }
    m_log.WaitQuiet(QuietMs(), kQuietMaxMs);
}

bool CHostSession::WaitForReturn(SDial& dial, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(dial.mutex);
    return dial.cvDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&dial] { return dial.bDone.load(); });
}

void CHostSession::FinishDials() {
    bool bRunning = false;
    for (const auto& pDial : m_listDials) {
        bRunning = bRunning || !pDial->bDone.load();
    }
    if (bRunning && Interrupted() && !m_bCancelSent && m_pService != nullptr) {
        m_output.Info("interrupted: cancelling the dial");
        m_bCancelSent = true;
        m_pService->CancelConnect();
    }
    for (const auto& pDial : m_listDials) {
        if (!WaitForReturn(*pDial, m_settings.Host().nDialTimeoutMs)) {
            // Tearing the plug-in down under a Connect that still runs would pull its code away
            // from under that thread; leaving at once is the only safe way out.
            m_output.Error("the plug-in's Connect did not return within " +
                           std::to_string(m_settings.Host().nDialTimeoutMs) + " ms; leaving without teardown");
            std::fflush(nullptr);
            std::_Exit(1);
        }
        pDial->thread.join();
    }
    m_listDials.clear();
}

void CHostSession::Teardown() {
    if (m_bTornDown) {
        return;
    }
    m_bTornDown = true;
    FinishDials();
    if (m_bCreated) {
        if (m_pService != nullptr) {
            Settle();
            ShowStatistics(true);
        }
        // The daemon's events stop before the plug-in goes: none may reach it half destroyed.
        StopFeed();
        // Unregistered first, so that what the teardown itself reports is not printed half.
        if (m_bRegistered) {
            m_pService->UnRegisterNetConnectEvent(&m_log);
            m_bRegistered = false;
        }
        // Events the device manager still has queued must not reach a plug-in being destroyed.
        m_host.DeviceMgr().WaitIdle(kIdleWaitMs);
        if (m_pPlugin != nullptr) {
            static_cast<IDestroyEvent*>(m_pPlugin)->OnDestroy();
        }
        m_module.ReleaseFunction()();
        m_pPlugin = nullptr;
        m_pService = nullptr;
        const json teardown{{"info", "teardown"}, {"ok", true}};
        m_output.Info("teardown: the plug-in is destroyed and released", &teardown);
    }
    StopFeed();
    m_settings.Modem().Detach();
    m_store.Uninstall();
}

bool CHostSession::Info() {
    const std::string name = m_pPlugin->GetName() != nullptr ? m_pPlugin->GetName() : "";
    const std::string guid = m_pPlugin->GetGUID() != nullptr ? m_pPlugin->GetGUID() : "";
    const int32_t version = m_pPlugin->GetVersion();
    const bool bReady = m_pService->IsReady();
    char versionText[64];
    std::snprintf(versionText, sizeof(versionText), "%d (0x%x)", static_cast<int>(version),
                  static_cast<unsigned>(version));
    m_output.Result(json{{"result", "info"},
                         {"ok", true},
                         {"guid", guid},
                         {"version", version},
                         {"name", name},
                         {"path", m_module.Path()},
                         {"ready", bReady}},
                    "guid: " + Shown(guid) + "\nversion: " + versionText + "\nname: " + Shown(name) +
                        "\nservice 0x4003: obtained\nIsReady: " + (bReady ? "true" : "false"));
    return true;
}

bool CHostSession::Connect(const std::string& strProfile, bool bWait) {
    m_iLastErrorNumber = 0;
    m_bCancelledFromOutside.store(false);
    const SProfile* pProfile = m_settings.FindProfile(strProfile);
    if (pProfile == nullptr) {
        m_output.Error("connect: " + UnknownProfileText(m_settings, strProfile));
        m_output.Result(json{{"result", "connect"}, {"profile", strProfile}, {"ok", false}, {"reason", "unknown profile"}},
                        "");
        return false;
    }
    ReapDials();
    ChooseSystemModemFor(*pProfile);
    auto pData = std::make_unique<ProfileData>();
    std::vector<std::string> listCut;
    FillProfileData(*pProfile, pData.get(), &listCut);
    // What is shown is what the plug-in gets: each text as cut to its field.
    auto asGiven = [](const auto& field) { return Utf16ToUtf8(field, sizeof(field) / sizeof(field[0])); };
    const std::string name = asGiven(pData->wszProfileName);
    const std::string apn = asGiven(pData->wszApn);
    const std::string phone = asGiven(pData->wszPhoneNumber);
    const std::string user = asGiven(pData->wszUserName);
    // The password is never shown: only whether there is one.
    const bool bPassword = pData->wszPassword[0] != 0;
    const json profileInfo{{"info", "profile"},
                           {"profile", name},
                           {"apn", apn},
                           {"phone_number", phone},
                           {"user_name", user},
                           {"password", bPassword ? "(set)" : ""},
                           {"connect_type", pProfile->iConnectType}};
    m_output.Info("connect " + Shown(name) + " (apn " + OrNone(apn) + ", phone " + OrNone(phone) + ", user " + OrNone(user) +
                      ", password " + (bPassword ? "(set)" : "none") + ")",
                  &profileInfo);
    for (const std::string& field : listCut) {
        m_output.Error("warning: profile " + Shown(name) + ": " + field + " is longer than its field and was cut");
    }

    if (IsOverDaemon()) {
        // The plug-in checks the device and the network before it dials: the modem is made
        // ready for it first, as a connection manager does.
        std::string reason;
        const int32_t errorNumber = PrepareDaemonModem(*pProfile, &reason);
        if (errorNumber != 0) {
            m_iLastErrorNumber = errorNumber;
            json result{{"result", "connect"}, {"profile", strProfile}, {"ok", false}, {"outcome", "failed"},
                        {"accepted", false}, {"reason", reason}};
            AddErrorAdvice(&result, errorNumber);
            m_output.Error("connect " + Shown(strProfile) + " failed: " + Shown(reason) + "\n" +
                           ErrorAdviceText(errorNumber));
            m_output.Result(result, "");
            return false;
        }
    }

    // On a terminal, a line that shows the dial's step and time until it ends, on every way out.
    struct SProgressScope {
        COutput& output;
        ~SProgressScope() { output.EndProgress(); }
    } progress{m_output};
    m_output.BeginProgress("dialling " + Shown(name));
    // The name as the plug-in got it, which is how its records of this dial name it.
    const std::string dialled = Utf16ToUtf8(pData->wszProfileName, sizeof(pData->wszProfileName) / sizeof(WideChar));
    const SStreamPosition start = m_log.Position();
    const auto begun = std::chrono::steady_clock::now();
    m_listDials.push_back(std::make_shared<SDial>());
    SDial* pDial = m_listDials.back().get();
    IDialUpService* pService = m_pService;
    CEventLog* pLog = &m_log;
    const int32_t connectType = pProfile->iConnectType;
    // The service dials connection type 1 without a progress callback: its Connect then blocks
    // for the whole dial and answers with the outcome. Any other type returns once the library
    // is dialling, and the outcome comes in the dial's own reports.
    const bool bBlocking = connectType == 1;
    pDial->strDialled = dialled;
    pDial->start = start;
    pDial->bBlocking = bBlocking;
    m_pLastDial = m_listDials.back();
    // On a thread of its own, like a host's dialogue thread: Connect may take its time (network
    // checks, a blocking dial), and this thread stays free to notice Ctrl-C and to cancel.
    std::shared_ptr<ProfileData> data(pData.release(), [](ProfileData* pRecord) {
        WipeProfileData(pRecord);
        delete pRecord;
    });
    try {
        pDial->thread = std::thread([pService, pLog, connectType, pDial, data]() {
            bool bResult = false;
            try {
                bResult = pService->Connect(data.get(), connectType);
            } DIALUP_CATCH_ALL {
                bResult = false;
            }
            {
                std::lock_guard<std::mutex> lock(pDial->mutex);
                pDial->bResult.store(bResult);
                pDial->bDone.store(true);
            }
            pDial->cvDone.notify_all();
            pLog->Wake();
        });
    } catch (const std::system_error& error) {
        m_listDials.pop_back();
        m_pLastDial.reset();
        m_output.Error("connect " + Shown(strProfile) + " failed: no thread for the dial: " + error.what());
        m_output.Result(json{{"result", "connect"}, {"profile", strProfile}, {"ok", false}, {"reason", "no thread"}}, "");
        return false;
    }
    if (!bWait && bBlocking) {
        m_output.Result(json{{"result", "connect"}, {"profile", strProfile}, {"ok", true}, {"outcome", "dialling"}},
                        "dialling " + Shown(strProfile));
        return true;
    }

    const uint32_t dialTimeoutMs = m_settings.Host().nDialTimeoutMs;
    const EWaitEnd returned = m_log.WaitUntil(
        [pDial](const MessageStream&, const StatusStream&) { return pDial->bDone.load(); },
        dialTimeoutMs);
    if (returned == EWaitEnd::Interrupted) {
        return ReportInterruptedDial(*pDial, strProfile);
    }
    if (returned == EWaitEnd::TimedOut) {
        const std::string reason = "the plug-in's Connect did not return within " + std::to_string(dialTimeoutMs) + " ms";
        m_output.Error("connect " + Shown(strProfile) + " failed: " + reason + "\n" + HostAdviceText(kConnectDidNotReturn));
        json result{{"result", "connect"}, {"profile", strProfile}, {"ok", false}, {"outcome", "no outcome"},
                    {"reason", reason}};
        AddHostAdvice(&result, kConnectDidNotReturn);
        m_output.Result(result, "");
        return false;
    }
    const bool bAccepted = pDial->bResult.load();
    if (!bWait && bAccepted) {
        m_output.Result(json{{"result", "connect"},
                             {"profile", strProfile},
                             {"ok", true},
                             {"outcome", "dialling"},
                             {"accepted", true}},
                        "dialling " + Shown(strProfile));
        return true;
    }

    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
    uint32_t leftMs = elapsedMs >= dialTimeoutMs ? 0 : dialTimeoutMs - static_cast<uint32_t>(elapsedMs);
    if (IsOverDaemon()) {
        // The daemon's library gives the dial up at the same bound and says so (2004): that
        // report is waited for a moment longer than the bound itself.
        leftMs += kDaemonBoundReportMs;
    }
    const SDialEnd end = WaitForDialEnd(*pDial, start, dialled, bBlocking, leftMs);
    if (end.enEnd == EDialEnd::Interrupted) {
        return ReportInterruptedDial(*pDial, strProfile);
    }
    const bool bConnected = end.enEnd == EDialEnd::Connected;
    const char* pszOutcome = "no outcome";
    switch (end.enEnd) {
        case EDialEnd::Connected:
            pszOutcome = "connected";
            break;
        case EDialEnd::Failed:
            pszOutcome = "failed";
            break;
        case EDialEnd::AlreadyConnected:
            pszOutcome = "already connected";
            break;
        case EDialEnd::None:
        case EDialEnd::Interrupted:
            break;
    }
    json result{{"result", "connect"}, {"profile", strProfile}, {"ok", bConnected}, {"outcome", pszOutcome},
                {"accepted", bAccepted}};
    if (bConnected) {
        result["device"] = end.record.strDevice;
        NoteUp(strProfile, start.nStatuses);
        m_output.Result(result, "connected: " + StatusRecordText(end.record));
        return true;
    }
    std::string reason = end.strReason;
    if (reason.empty()) {
        if (end.enEnd != EDialEnd::None) {
            reason = pszOutcome;
        } else if (bAccepted) {
            reason = "no outcome within " + std::to_string(dialTimeoutMs) + " ms";
        } else {
            reason = "the service refused the dial without a report";
        }
    }
    result["reason"] = reason;
    const int32_t errorNumber = DialErrorNumber(start);
    m_iLastErrorNumber = errorNumber;
    const SHostAdvice& hostAdvice = end.enEnd == EDialEnd::None && bAccepted ? kNoOutcome : kNoReason;
    if (errorNumber != 0) {
        AddErrorAdvice(&result, errorNumber);
    } else {
        AddHostAdvice(&result, hostAdvice);
    }
    // The reason may be the plug-in's error text.
    m_output.Error("connect " + Shown(strProfile) + " failed: " + Shown(reason) + "\n" +
                   (errorNumber != 0 ? ErrorAdviceText(errorNumber) : HostAdviceText(hostAdvice)));
    m_output.Result(result, "");
    return false;
}

int32_t CHostSession::DialErrorNumber(const SStreamPosition& start) const {
    int32_t number = 0;
    m_log.Inspect([&](const MessageStream& messages, const StatusStream&, const NoticeStream& notices) {
        // The service tells the host of a dial error with its number as the notice's kind; the
        // questions about a missing device or network are not errors.
        for (size_t i = notices.Begin(start.nNotices); i < notices.size(); ++i) {
            if (notices[i].iKind != kHostNoticeNoDevice && notices[i].iKind != kHostNoticeNoNetRegister &&
                notices[i].iKind != 0) {
                number = notices[i].iKind;
            }
        }
        if (number == 0) {
            number = MessageCodeNumber(FailureMessage(messages, start.nMessages));
        }
        return true;
    });
    return number;
}

CHostSession::SDialEnd CHostSession::WaitForDialEnd(const SDial& dial, const SStreamPosition& start,
                                                    const std::string& strProfile, bool bBlocking, uint32_t timeoutMs) {
    SDialEnd end;
    if (!dial.bResult.load()) {
        // Connect refused the dial: what it reported was posted before it returned, the record
        // after the message that says why; a few refusals (a cancel) post nothing at all.
        m_log.WaitUntil(
            [&start](const MessageStream& messages, const StatusStream& statuses) {
                SStatusRecord record;
                return FindRefusal(statuses, start.nStatuses, &record) &&
                       !FailureMessage(messages, start.nMessages).empty();
            },
            kReportWaitMs);
        bool bRefused = false;
        m_log.Inspect([&](const MessageStream&, const StatusStream& statuses, const NoticeStream&) {
            bRefused = FindRefusal(statuses, start.nStatuses, &end.record);
            return true;
        });
        if (bRefused) {
            end.enEnd = end.record.iState == kConnectStateAlreadyConnected ? EDialEnd::AlreadyConnected : EDialEnd::Failed;
        }
        end.strReason = ReasonInLog(m_log, start.nMessages);
        return end;
    }
    if (bBlocking) {
        // Connect's answer was the outcome. The connection-change report names the connection;
        // the result waits for it, so that from now on the service lists it.
        end.enEnd = EDialEnd::Connected;
        end.record.strProfile = strProfile;
        end.record.iState = kConnectStateConnected;
        SStatusRecord* pRecord = &end.record;
        m_log.WaitUntil(
            [&start, &strProfile, pRecord](const MessageStream&, const StatusStream& statuses) {
                for (size_t i = statuses.Begin(start.nStatuses); i < statuses.size(); ++i) {
                    for (const SStatusRecord& record : statuses[i]) {
                        if (record.iState == kConnectStateConnected && IsListedAs(record.strProfile, strProfile)) {
                            *pRecord = record;
                            return true;
                        }
                    }
                }
                return false;
            },
            kReportWaitMs);
        return end;
    }
    const EWaitEnd found = m_log.WaitUntil(
        [this, &start, &strProfile, &end](const MessageStream&, const StatusStream& statuses) {
            return FindOwnEnd(statuses, start.nStatuses, strProfile, &end.record) ||
                   (m_bCancelledFromOutside.load() && FindHangUpOf(statuses, start.nStatuses, strProfile, &end.record));
        },
        timeoutMs);
    if (found == EWaitEnd::Interrupted) {
        end.enEnd = EDialEnd::Interrupted;
        return end;
    }
    if (found == EWaitEnd::TimedOut) {
        return end;
    }
    if (end.record.iState == kConnectStateDisconnected) {
        // A cancel from another thread hung the dial up before it came up: the plug-in reports
        // only the hang-up then, no failure of the dial.
        end.enEnd = EDialEnd::Failed;
        end.strReason = "cancelled";
        return end;
    }
    if (end.record.iState == kConnectStateDialled) {
        // The code travels on the other delivery thread, and the connection-change report
        // (state 1) comes from the library's own: wait for both, so that the result comes after
        // them and the service lists the connection from now on. That report is known by its
        // modem: the connection list may carry the profile name shorter than the dial did.
        const std::string device = end.record.strDevice;
        m_log.WaitUntil(
            [&start, &device](const MessageStream& messages, const StatusStream& statuses) {
                return HasMessageSince(messages, start.nMessages, "7523") &&
                       HasStateOnDeviceSince(statuses, start.nStatuses, kConnectStateConnected, device);
            },
            kReportWaitMs);
        end.enEnd = EDialEnd::Connected;
        return end;
    }
    // Failed. The callback told the host's notice service of a dial error before it posted the
    // error text, and the text travels on the other delivery thread: the result waits for the
    // text and its notice (a failure without an error number posts only a code).
    m_log.WaitUntil(
        [&start](const MessageStream& messages, const StatusStream&,
                 const NoticeStream& notices) {
            const std::string text = FailureMessage(messages, start.nMessages);
            return !text.empty() && (IsMessageCode(text) || HasNoticeSince(notices, start.nNotices, text));
        },
        kReportWaitMs);
    end.enEnd = EDialEnd::Failed;
    end.strReason = ReasonInLog(m_log, start.nMessages);
    return end;
}

bool CHostSession::ReportInterruptedDial(SDial& dial, const std::string& strProfile) {
    m_output.Info("interrupted: cancelling the dial");
    m_bCancelSent = true;
    m_pService->CancelConnect();
    WaitForReturn(dial, m_settings.Host().nDialTimeoutMs);
    Settle();
    m_output.Error("connect " + Shown(strProfile) + " interrupted");
    m_output.Result(json{{"result", "connect"}, {"profile", strProfile}, {"ok", false}, {"outcome", "interrupted"}}, "");
    return false;
}

bool CHostSession::Disconnect(const std::string& strProfile) {
    // A persisted link that dropped and waits for its redial: the link is down already, and
    // what disconnect ends is the redial to come (the service has nothing to hang up).
    ReapDials();
    if (m_persist.bActive && m_persist.bDown && (strProfile.empty() || strProfile == m_persist.strProfile) &&
        (m_pLastDial == nullptr || !IsUnderWay(*m_pLastDial)) && !IsListedConnected(m_persist.strProfile)) {
        const std::string profile = m_persist.strProfile;
        StopRedial("stopped by disconnect");
        NoteHungUp(profile);
        m_output.Result(json{{"result", "disconnect"}, {"profile", profile}, {"ok", true}, {"reported", false},
                             {"redial", "stopped"}},
                        "disconnected: " + Shown(profile) + " was down; its redial is stopped");
        return true;
    }
    std::u16string wide;
    Utf8ToUtf16(strProfile, &wide);
    const SStreamPosition start = m_log.Position();
    const int32_t iResult = m_pService->Disconnect(strProfile.empty() ? nullptr : wide.c_str());
    const std::string label = strProfile.empty() ? "the current connection" : Shown(strProfile);
    if (iResult == 1) {
        NoteHungUp(strProfile);
        // The connection-change report follows the hang-up.
        const EWaitEnd end = m_log.WaitUntil(
            [&](const MessageStream&, const StatusStream& statuses) {
                for (size_t i = statuses.Begin(start.nStatuses); i < statuses.size(); ++i) {
                    for (const SStatusRecord& record : statuses[i]) {
                        if (record.iState == kConnectStateDisconnected &&
                            (strProfile.empty() || record.strProfile == strProfile)) {
                            return true;
                        }
                    }
                }
                return false;
            },
            m_settings.Host().nWaitTimeoutMs);
        m_output.Result(json{{"result", "disconnect"},
                             {"profile", strProfile},
                             {"ok", true},
                             {"reported", end == EWaitEnd::Found}},
                        "disconnected: " + label +
                            (end == EWaitEnd::Found ? "" : " (the service did not report it down)"));
        return true;
    }
    m_log.WaitUntil(
        [&start](const MessageStream& messages, const StatusStream&) {
            return messages.size() > start.nMessages;
        },
        kReportWaitMs);
    m_log.WaitQuiet(QuietMs(), kQuietMaxMs);
    std::string reason = ReasonInLog(m_log, start.nMessages);
    if (reason.empty()) {
        reason = "the service answered 0";
    }
    m_output.Error("disconnect " + label + " failed: " + Shown(reason));
    m_output.Result(json{{"result", "disconnect"}, {"profile", strProfile}, {"ok", false}, {"reason", reason}}, "");
    return false;
}

void CHostSession::ReapDials() {
    for (auto it = m_listDials.begin(); it != m_listDials.end();) {
        if ((*it)->bDone.load()) {
            (*it)->thread.join();
            it = m_listDials.erase(it);
        } else {
            ++it;
        }
    }
}

bool CHostSession::IsUnderWay(const SDial& dial) const {
    if (!dial.bDone.load()) {
        return true;
    }
    if (!dial.bResult.load() || dial.bBlocking) {
        // Refused, or a blocking dial whose answer was its outcome.
        return false;
    }
    SStatusRecord record;
    return !FindOwnEndOf(dial, &record);
}

bool CHostSession::FindOwnEndOf(const SDial& dial, SStatusRecord* pRecord) const {
    bool bEnded = false;
    m_log.Inspect([&](const MessageStream&, const StatusStream& statuses, const NoticeStream&) {
        bEnded = FindOwnEnd(statuses, dial.start.nStatuses, dial.strDialled, pRecord);
        return true;
    });
    return bEnded;
}

bool CHostSession::WaitListed(const SDial& dial) {
    SStatusRecord record;
    const bool bCameUp = FindOwnEndOf(dial, &record) && record.iState == kConnectStateDialled;
    return bCameUp ? WaitListedAs(dial.strDialled, true) : IsListedConnected(dial.strDialled);
}

bool CHostSession::WaitListedAs(const std::string& strProfile, bool bListed) {
    // The list is the service's, read outside the log's lock: a wait on the log's arrivals
    // wakes up for the connection report that usually comes with the change, and a short
    // slice covers a change that comes without one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReportWaitMs);
    for (;;) {
        const bool bNow = IsListedConnected(strProfile);
        if (bNow == bListed || std::chrono::steady_clock::now() >= deadline || Interrupted()) {
            return bNow;
        }
        const SStreamPosition seen = m_log.Position();
        m_log.WaitUntil([&seen](const MessageStream&,
                                const StatusStream& statuses) { return statuses.size() > seen.nStatuses; },
                        kListSliceMs);
    }
}

bool CHostSession::IsListedConnected(const std::string& strProfile) const {
    INetConnectStatus* pStatus = m_pService->GetConnectStatus();
    if (pStatus == nullptr) {
        return false;
    }
    bool bListed = false;
    if (pStatus->MoveFirst()) {
        size_t seen = 0;
        do {
            const std::string profile = Utf16ToUtf8(pStatus->GetProfileName(), kMaxNameUnits);
            bListed = pStatus->GetConnectState() == kConnectStateConnected && IsListedAs(profile, strProfile);
        } while (!bListed && ++seen < kMaxListed && pStatus->MoveNext());
    }
    pStatus->Release();
    return bListed;
}

std::vector<std::string> CHostSession::ListedConnectedProfiles() const {
    std::vector<std::string> listProfiles;
    INetConnectStatus* pStatus = m_pService->GetConnectStatus();
    if (pStatus == nullptr) return listProfiles;
    if (pStatus->MoveFirst()) {
        size_t seen = 0;
        do {
            if (pStatus->GetConnectState() == kConnectStateConnected) {
                listProfiles.push_back(Utf16ToUtf8(pStatus->GetProfileName(), kMaxNameUnits));
            }
        } while (++seen < kMaxListed && pStatus->MoveNext());
    }
    pStatus->Release();
    return listProfiles;
}

bool CHostSession::Cancel() {
    ReapDials();
    const std::shared_ptr<SDial> pDial = m_pLastDial;
    if ((pDial == nullptr || !IsUnderWay(*pDial)) && m_persist.bActive && m_persist.bDown) {
        // A dropped link waiting for its redial: what is abandoned is the redial to come.
        const std::string profile = m_persist.strProfile;
        StopRedial("cancelled");
        m_output.Result(json{{"result", "cancel"}, {"ok", true}, {"reported", false}, {"profile", profile},
                             {"redial", "stopped"}},
                        "cancelled: the redial of " + Shown(profile));
        return true;
    }
    if (pDial == nullptr || !IsUnderWay(*pDial)) {
        // Nothing of ours to abandon; asking the service anyway would hang up a connection
        // that is up.
        std::string reason = "no dial in progress";
        if (pDial != nullptr && pDial->bResult.load() && WaitListed(*pDial)) {
            reason += " (" + pDial->strDialled + " is connected: disconnect hangs it up)";
        }
        m_output.Error("cancel failed: " + Shown(reason));
        m_output.Result(json{{"result", "cancel"}, {"ok", false}, {"reported", false}, {"reason", reason}}, "");
        return false;
    }
    const std::string& profile = pDial->strDialled;
    const SStreamPosition asked = m_log.Position();
    m_pService->CancelConnect();
    // CancelConnect waited for the Connect it cancelled; its thread ends now.
    ReapDials();

    // How the dial ended, from its own reports: failed (5) or hung up (0) by the cancel, or come
    // up (8). The record the service posts for a cancel that found nothing to do has no profile
    // and says nothing about this dial, which then goes on to its own end.
    SStatusRecord record;
    const uint32_t dialTimeoutMs = m_settings.Host().nDialTimeoutMs;
    const EWaitEnd found = m_log.WaitUntil(
        [&](const MessageStream&, const StatusStream& statuses) {
            if (pDial->bBlocking) {
                return pDial->bDone.load();
            }
            for (size_t i = statuses.Begin(pDial->start.nStatuses); i < statuses.size(); ++i) {
                for (const SStatusRecord& seen : statuses[i]) {
                    if (seen.strProfile == profile &&
                        (seen.iState == kConnectStateDialled || seen.iState == kConnectStateDialFailed ||
                         seen.iState == kConnectStateDisconnected)) {
                        record = seen;
                        return true;
                    }
                }
            }
            return false;
        },
        dialTimeoutMs < kReportWaitMs ? kReportWaitMs : dialTimeoutMs);
    std::string reason;
    if (found == EWaitEnd::Interrupted) {
        reason = "interrupted";
    } else if (found == EWaitEnd::TimedOut) {
        reason = "the dial did not end within " + std::to_string(dialTimeoutMs) + " ms";
    } else if (pDial->bBlocking ? pDial->bResult.load() : record.iState == kConnectStateDialled) {
        // It came up. The cancel either hung it up (a state-0 record of the profile follows,
        // since the service posts in order) or found nothing to do (its record has no profile).
        bool bHungUp = false;
        bool bMissed = false;
        const EWaitEnd told = m_log.WaitUntil(
            [&](const MessageStream&, const StatusStream& statuses) {
                for (size_t i = statuses.Begin(pDial->start.nStatuses); i < statuses.size(); ++i) {
                    for (const SStatusRecord& seen : statuses[i]) {
                        if (seen.iState != kConnectStateDisconnected) {
                            continue;
                        }
                        if (seen.strProfile == profile) {
                            record = seen;
                            bHungUp = true;
                            return true;
                        }
                        bMissed = bMissed || (i >= asked.nStatuses && seen.strProfile.empty());
                    }
                }
                return bMissed;
            },
            kReportWaitMs);
        if (told == EWaitEnd::Interrupted) {
            reason = "interrupted";
        } else if (!bHungUp && (bMissed || IsListedConnected(profile))) {
            reason = "the dial went on: " + profile + " is connected";
        }
    }
    if (!reason.empty()) {
        m_output.Error("cancel failed: " + Shown(reason));
        m_output.Result(json{{"result", "cancel"}, {"ok", false}, {"reported", found == EWaitEnd::Found}, {"profile", profile},
                             {"reason", reason}},
                        "");
        return false;
    }
    // Stopped: what status says from now on must agree.
    WaitListedAs(profile, false);
    m_pLastDial.reset();
    StopRedial("cancelled");
    m_output.Result(json{{"result", "cancel"}, {"ok", true}, {"reported", true}, {"profile", profile}, {"state", record.iState}},
                    record.strProfile.empty() ? "cancelled: " + Shown(profile) : "cancelled: " + StatusRecordText(record));
    return true;
}

bool CHostSession::Status() {
    INetConnectStatus* pStatus = m_pService->GetConnectStatus();
    json list = json::array();
    std::string text;
    if (pStatus != nullptr) {
        StatusSet records;
        if (pStatus->MoveFirst()) {
            do {
                SStatusRecord record;
                record.strProfile = Utf16ToUtf8(pStatus->GetProfileName(), 4096);
                record.strDevice = Utf16ToUtf8(pStatus->GetDeviceName(), 4096);
                record.iState = pStatus->GetConnectState();
                record.iDeviceType = pStatus->GetDeviceType();
                list.push_back(StatusRecordJson(record));
                text += "\n  " + StatusRecordText(record);
            } while (list.size() < 1024 && pStatus->MoveNext());
        }
        pStatus->Release();
    }
    json result{{"result", "status"}, {"ok", true}, {"connections", list}};
    text = list.empty() ? "connections: none" : "connections:" + text;
    AddBearers(&result, &text);
    AddStatistics(&result, &text);
    m_output.Result(result, text);
    return true;
}

bool CHostSession::Devices() {
    INetConnectDeviceList* pList = m_pService->GetDeviceList();
    json list = json::array();
    std::string text;
    if (pList != nullptr) {
        if (pList->MoveFirst()) {
            do {
                const std::string name = Utf16ToUtf8(pList->GetDeviceName(), 4096);
                const std::string typeName = Utf16ToUtf8(pList->GetDeviceTypeName(), 4096);
                const int32_t state = pList->GetConnectState();
                const std::string stateName = state == kConnectStateNone ? "no connection" : StateName(state);
                list.push_back(json{{"device", name},
                                    {"type_name", typeName},
                                    {"state", state},
                                    {"state_name", stateName},
                                    {"device_type", DeviceTypeName(pList->GetDeviceType())}});
                const std::string systemName = SystemModemNameOfPort(name);
                if (!systemName.empty()) {
                    list.back()["name"] = systemName;
                }
                text += "\n  " + Shown(name) + (systemName.empty() ? std::string() : " (" + Shown(systemName) + ")") + " [" +
                        Shown(typeName) + "]: " +
                        (state == kConnectStateNone ? stateName : std::to_string(state) + " " + stateName);
            } while (list.size() < 1024 && pList->MoveNext());
        }
        pList->Release();
    }
    json result{{"result", "devices"}, {"ok", true}, {"devices", list}};
    if (IsOverDaemon()) {
        // One entry per modem as the daemon has it (the plug-in's list has one per port).
        std::string modems;
        AddDaemonModems(list, &result, &modems);
        m_output.Result(result, modems);
        return true;
    }
    m_output.Result(result, list.empty() ? "modems: none" : "modems:" + text);
    return true;
}

bool CHostSession::Unplug() {
    const SSimControls* sim = Libraries().Sim();
    if (sim == nullptr) {
        return RefuseOverDaemon("unplug");
    }
    // The link through the modem goes first, and its report reaches the service, before the
    // device manager tells the service that the device has gone. The service tells the host
    // from a thread of its own: the result waits for that report too, so that what comes next
    // (a status, its statistics) already knows the link is down.
    const SStreamPosition before = m_log.Position();
    if (sim->pfnScheduleDrop(OSDIALUPSIM_LAST_DIALLED, 0) == 0) {
        sim->pfnWaitIdle(kIdleWaitMs);
        m_log.WaitUntil(
            [&before](const MessageStream&, const StatusStream& statuses) {
                for (size_t i = statuses.Begin(before.nStatuses); i < statuses.size(); ++i) {
                    for (const SStatusRecord& record : statuses[i]) {
                        if (record.iState == kConnectStateDisconnected) return true;
                    }
                }
                return false;
            },
            kReportWaitMs);
    }
    m_settings.Modem().SetPlugged(false);
    m_host.DeviceMgr().Unplug();
    m_host.DeviceMgr().WaitIdle(kIdleWaitMs);
    m_output.Result(json{{"result", "unplug"}, {"ok", true}}, "unplugged: " + Shown(m_settings.Modem().Config().strName));
    return true;
}

bool CHostSession::Replug() {
    if (Libraries().Sim() == nullptr) {
        return RefuseOverDaemon("replug");
    }
    m_settings.Modem().SetPlugged(true);
    const SStreamPosition before = m_log.Position();
    m_host.DeviceMgr().Replug();
    m_host.DeviceMgr().WaitIdle(kIdleWaitMs);
    const bool bReported = WaitForInitReport(before);
    m_output.Result(json{{"result", "replug"}, {"ok", true}, {"reported", bReported}},
                    "replugged: " + Shown(m_settings.Modem().Config().strName));
    return true;
}

bool CHostSession::Hibernate() {
    const SSimControls* sim = Libraries().Sim();
    if (sim == nullptr) {
        return RefuseOverDaemon("hibernate");
    }
    m_host.DeviceMgr().Hibernate();
    // The service hangs up on the device manager's thread; then the library reports the change.
    m_host.DeviceMgr().WaitIdle(kIdleWaitMs);
    sim->pfnWaitIdle(kIdleWaitMs);
    m_output.Result(json{{"result", "hibernate"}, {"ok", true}}, "hibernating");
    return true;
}

bool CHostSession::Wakeup() {
    if (Libraries().Sim() == nullptr) {
        return RefuseOverDaemon("wakeup");
    }
    m_host.DeviceMgr().Wakeup();
    m_host.DeviceMgr().WaitIdle(kIdleWaitMs);
    m_output.Result(json{{"result", "wakeup"}, {"ok", true}}, "awake");
    return true;
}

bool CHostSession::Drop(uint32_t afterMs) {
    const SSimControls* sim = Libraries().Sim();
    if (sim == nullptr) {
        return RefuseOverDaemon("drop");
    }
    if (sim->pfnScheduleDrop(OSDIALUPSIM_LAST_DIALLED, afterMs) != 0) {
        m_output.Error("drop failed: no dialled connection is up");
        m_output.Result(json{{"result", "drop"}, {"ok", false}, {"reason", "no dialled connection is up"}}, "");
        return false;
    }
    m_output.Result(json{{"result", "drop"}, {"ok", true}, {"after_ms", afterMs}},
                    "the link drops in " + std::to_string(afterMs) + " ms");
    return true;
}

bool CHostSession::FollowEvents(uint32_t forMs) {
    m_output.Info(forMs == 0 ? "following events until Ctrl-C" : "following events for " + std::to_string(forMs) + " ms");
    // The events print themselves as they arrive; this only lets the time pass, on the runtime
    // clock, so that under virtual time it passes at once.
    const uint64_t deadline = MOXI_TickMs() + forMs;
    while (!Interrupted() && (forMs == 0 || MOXI_TickMs() < deadline)) {
        if (MOXI_ClockIsVirtual()) {
            MOXI_Sleep(20);
        } else {
            // Asleep until a report, Ctrl-C or the redial's time: a link held for days costs
            // nothing while it is up.
            const uint64_t now = MOXI_TickMs();
            IdleWait(forMs == 0 ? kFollowIdleMs : static_cast<uint32_t>(deadline > now ? deadline - now : 0), false);
        }
        TendRedial();
    }
    m_output.Result(json{{"result", "events"}, {"ok", true}}, "");
    return true;
}

}  // namespace dialup_host
