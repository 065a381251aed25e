// The parts of a host session that differ over the modem daemon: its feed of the host
// services, what the start shows, the refusal of the simulated modem's controls and the bearers
// in the status result.
#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <cstring>

#include "Backend.h"
#include "DevDataDef.h"
#include "HostSession.h"
#include "Text.h"
#include "TraceSrv.h"

#if DIALUP_HOST_HAS_MM
#include "ModemDaemonFeed.h"
#endif

namespace dialup_host {

namespace {

using nlohmann::json;

// Handed back by PrepareDaemonModem when there is no feed or the feed sees no daemon. It must stay
// non-zero, since 0 from that method lets the dial go ahead.
constexpr int32_t kErrorDaemonAbsent = 2005;

// Outside text (a name from the daemon) as a message shows it.
[[maybe_unused]] std::string Shown(const std::string& strText) { return ShowText(strText, kMaxShownFieldChars); }

}  // namespace

namespace {

// The daemon library's call that leaves its links up as the host goes, where that library is
// the one loaded (the plug-in holds it); null otherwise.
using LeaveLinksUpFn = int (*)();
// Looked up afresh on each call and not cached: the pointer is good only while the plug-in keeps
// the library loaded, so it has to be used before the plug-in is released.
LeaveLinksUpFn FindLeaveLinksUp() {
#if defined(_WIN32)
    return nullptr;  // no daemon library on Windows
#else
    // RTLD_NOLOAD gives a handle only when the library is already in the process. Without it,
    // merely asking would load the daemon's library into a run that uses another backend.
    void* pLibrary = dlopen("libOSDialUp.so", RTLD_NOW | RTLD_NOLOAD);
    if (pLibrary == nullptr) return nullptr;
    // A loaded library that lacks this symbol gives null here, which the callers treat the same as
    // no library at all.
    auto pfn = reinterpret_cast<LeaveLinksUpFn>(dlsym(pLibrary, "OS_DIALUP_MM_LeaveLinksUp"));
    dlclose(pLibrary);  // still loaded: the plug-in holds it
    return pfn;
#endif
}

}  // namespace

// Tests for the call without making it, so asking changes nothing about the links.
bool CHostSession::CanLeaveLinksUp() const { return FindLeaveLinksUp() != nullptr; }

bool CHostSession::LeaveLinksUp() {
    const LeaveLinksUpFn pfn = FindLeaveLinksUp();
    // The library answers 0 for success; a null pointer stops the test before the call is made.
    return pfn != nullptr && pfn() == 0;
}

// The library's call is not told which links to keep, so the links this run dialled have to be
// hung up before it is made. With A found up at the start and A and B listed now, B is
// disconnected, A is collected and announced, and then the library is told to leave its links up.
void CHostSession::LeaveFoundLinksUp() {
    if (m_setFoundUp.empty() || m_pService == nullptr || !CanLeaveLinksUp()) return;
    std::vector<std::string> listLeft;
    // The list is a copy taken before the loop, so the Disconnect below can change the service's
    // own list without upsetting the iteration.
    for (const std::string& profile : ListedConnectedProfiles()) {
        if (m_setFoundUp.count(profile) == 0) {
            // Brought up by this run: it goes down, as the teardown would take it.
            Disconnect(profile);
        } else {
            listLeft.push_back(profile);
        }
    }
    // The links found at the start may all have gone down since; the library is then not told
    // anything and the teardown runs as usual.
    if (listLeft.empty()) return;
    for (const std::string& profile : listLeft) {
        const json info{{"info", "leave_up"}, {"profile", profile}, {"why", "found up at the start"}};
        m_output.Info("leaving " + Shown(profile) + " up, as it was found at the start", &info);
    }
    LeaveLinksUp();
}

// Before the libraries are loaded the answer is false, and the backend is not asked for.
bool CHostSession::IsOverDaemon() const {
    return Libraries().IsLoaded() && Libraries().Backend() == EBackend::ModemManager;
}

// The answer is false in every case, so a command can return it directly as its own outcome. The
// longer reason goes to the error text and the short one to the result.
bool CHostSession::RefuseOverDaemon(const std::string& strCommand) {
    const std::string reason = std::string(kNotOnModemManager) +
                               " (it steers the simulated modem; the real one is steered by the daemon)";
    m_output.Error(strCommand + ": " + reason);
    m_output.Result(json{{"result", strCommand}, {"ok", false}, {"reason", std::string(kNotOnModemManager)}}, "");
    return false;
}

#if DIALUP_HOST_HAS_MM

// A non-null m_pFeed stands for a feed that has started; the other methods here test that pointer
// to choose their no-feed branch. On another backend it stays null and the answer is still true,
// as there is nothing to start.
bool CHostSession::StartFeed() {
    if (!IsOverDaemon()) {
        return true;
    }
    // The feed works on m_host. As the last member declared it is destroyed first, so m_host
    // outlives it even when StopFeed was not called.
    m_pFeed = std::make_unique<CModemDaemonFeed>(m_host);
    // Before any dial, the host services show the modem a plain `connect` would dial.
    if (const SProfile* pDefault = m_settings.FindProfile(m_settings.Host().strDefaultProfile)) {
        // Set before Start, so that the preference is in place when the feed begins to follow the
        // daemon.
        m_pFeed->PreferModem(pDefault->strDeviceName);
    }
    std::string reason;
    if (!m_pFeed->Start(&reason)) {
        m_output.Error("the host services could not follow the modem daemon: " + Shown(reason));
        // Dropped at once, so that later calls do not take a feed that failed to start for a
        // running one.
        m_pFeed.reset();
        return false;
    }
    return true;
}

// Can be called again: the second call finds a null pointer and does nothing. Afterwards traffic,
// bearers and dial preparation behave as if there were no daemon.
void CHostSession::StopFeed() {
    if (m_pFeed != nullptr) {
        m_pFeed->Stop();
        m_pFeed.reset();
    }
}

// The modem is read from the host's device manager and not from the feed, so the line shows what
// the host services answer with. A missing daemon or modem is reported but is no failure: the
// answer is true either way.
bool CHostSession::AnnounceDaemonModem() {
    const bool bDaemon = m_pFeed != nullptr && m_pFeed->DaemonPresent();
    const bool bPower = m_pFeed != nullptr && m_pFeed->PowerEventsFollowed();
    DevicePort port{};
    const bool bModem = m_host.DeviceMgr().GetPortInfo(kPortKindModem, &port);
    // strnlen bounds the copy by the size of the array, so a name that fills the field without a
    // terminating zero is not read past its end.
    const std::string name = bModem ? std::string(port.szDeviceName, strnlen(port.szDeviceName, sizeof(port.szDeviceName))) : std::string();
    json info{{"info", "backend"}, {"backend", "modemmanager"}, {"daemon", bDaemon}, {"modem", bModem},
              {"power_events", bPower}};
    if (bModem) {
        info["name"] = name;
    }
    m_output.Info(std::string("backend: modemmanager, daemon ") + (bDaemon ? "running" : "not running") + ", modem " +
                      (bModem ? Shown(name) : std::string("none")) + ", system sleep " +
                      (bPower ? "followed" : "not followed"),
                  &info);
    if (bModem) {
        AnnounceInitialisedModem();
    }
    return true;
}

// The feed does the unlocking, enabling and waiting; this method supplies the bound and the memory
// of refused PINs. The modem's identity is known only once the feed has picked one, hence the
// callback that is given the equipment id.
int32_t CHostSession::PrepareDaemonModem(const SProfile& profile, std::string* pReason) {
    if (m_pFeed == nullptr || !m_pFeed->DaemonPresent()) {
        *pReason = "the modem daemon is not running";
        return kErrorDaemonAbsent;
    }
    SModemRequest request;
    request.strDeviceName = profile.strDeviceName;
    request.strPin = profile.strPin;
    request.uBoundMs = m_settings.Host().nDialTimeoutMs;
    const std::string& pin = profile.strPin;
    // A SIM blocks after a few wrong PINs, so a refused one must not cost another try. The newline
    // keeps pairs apart: id 12 with PIN 34 and id 123 with PIN 4 would otherwise both hash 1234.
    // The lambda refers to the caller's profile, so it must not be used after this call.
    request.pinRefusedBefore = [this, &pin](const std::string& strEquipmentId) {
        return m_setRefusedPins.count(std::hash<std::string>()(strEquipmentId + '\n' + pin)) != 0;
    };
    const SModemPreparation prepared = m_pFeed->PrepareModem(request);
    if (prepared.bPinRefused) {
        // The key must be built exactly as in the callback above, or the refusal would not be
        // found again. It goes by equipment id, so another profile with the same PIN for the same
        // modem is held back too, while a changed PIN makes a new key.
        m_setRefusedPins.insert(std::hash<std::string>()(prepared.strEquipmentId + '\n' + profile.strPin));
    }
    *pReason = prepared.strReason;
    return prepared.iErrorNumber;
}

namespace {

// The state is itself the index into the table, so the order of the names matters: 8 gives
// registered, 11 connected. The bound of 12 must follow the table's length; -1 cannot be an index
// and is handled apart.
const char* ModemStateName(int32_t iState) {
    static const char* const kNames[] = {"unknown",  "initializing", "locked",     "disabled",
                                         "disabling", "enabling",    "enabled",    "searching",
                                         "registered", "disconnecting", "connecting", "connected"};
    if (iState == -1) return "failed";
    return iState >= 0 && iState < 12 ? kNames[iState] : "unknown";
}

// The most capable technology the modem uses now.
const char* AccessTechnologyName(uint32_t uMask) {
    // MMModemAccessTechnology bits, most capable first.
    static const std::pair<uint32_t, const char*> kNames[] = {
        {1u << 15, "5gnr"},  {1u << 14, "lte"},   {1u << 9, "hspa+"}, {1u << 8, "hspa"},
        {1u << 7, "hsupa"},  {1u << 6, "hsdpa"},  {1u << 5, "umts"},  {1u << 13, "evdob"},
        {1u << 12, "evdoa"}, {1u << 11, "evdo0"}, {1u << 10, "1xrtt"}, {1u << 4, "edge"},
        {1u << 3, "gprs"},   {1u << 2, "gsm-compact"}, {1u << 1, "gsm"}, {1u << 0, "pots"}};
    // The first row that matches wins, and the rows are not in bit order. A mask of 0x4020 has
    // bits 14 and 5 set and gives lte, not umts. A mask with no listed bit gives none, as 0 does.
    for (const auto& row : kNames) {
        if ((uMask & row.first) != 0) return row.second;
    }
    return "none";
}

}  // namespace

// Replaces *pText, whereas AddBearers appends to it. Without a feed the list is simply empty.
void CHostSession::AddDaemonModems(const json& devices, json* pResult, std::string* pText) const {
    json list = json::array();
    std::string text;
    const std::vector<SModemInfo> modems = m_pFeed != nullptr ? m_pFeed->Modems() : std::vector<SModemInfo>();
    for (const SModemInfo& modem : modems) {
        json ports = json::array();
        for (const std::string& port : modem.listPorts) ports.push_back(port);
        int32_t connectState = kConnectStateNone;
        // No break: if several devices carry the primary port, the last one decides. With no match
        // the state stays kConnectStateNone, which the result still carries but the text leaves
        // out.
        for (const json& device : devices) {
            if (device.value("device", "") == modem.strPrimaryPort) connectState = device.value("state", kConnectStateNone);
        }
        // Two different states go in: state_name is the daemon's view of the modem, state the
        // plug-in's view of the connection.
        list.push_back(json{{"index", modem.uIndex},
                            {"modem", modem.strPath},
                            {"manufacturer", modem.strManufacturer},
                            {"model", modem.strModel},
                            {"identifier", modem.strEquipmentId},
                            {"primary_port", modem.strPrimaryPort},
                            {"state_name", ModemStateName(modem.iState)},
                            {"operator", modem.strOperator},
                            {"access_technology", AccessTechnologyName(modem.uAccessTechnologies)},
                            {"signal_quality", modem.uSignalQuality},
                            {"ports", ports},
                            {"state", connectState}});
        std::string portText;
        for (const std::string& port : modem.listPorts) portText += (portText.empty() ? "" : ", ") + Shown(port);
        // The text passes the daemon's names through Shown, while the JSON above carries them as
        // they came.
        text += "\n  " + std::to_string(modem.uIndex) + ": " + Shown(modem.strManufacturer) + " " +
                Shown(modem.strModel) + " (" + (modem.strEquipmentId.empty() ? "no identifier" : Shown(modem.strEquipmentId)) +
                "), " + ModemStateName(modem.iState) + ", operator " +
                (modem.strOperator.empty() ? "none" : Shown(modem.strOperator)) + ", " +
                AccessTechnologyName(modem.uAccessTechnologies) + ", signal " + std::to_string(modem.uSignalQuality) +
                "%, ports " + (portText.empty() ? "none" : portText) +
                (connectState == kConnectStateNone ? "" : ", connection " + std::to_string(connectState));
    }
    (*pResult)["modems"] = list;
    *pText = list.empty() ? "modems: none" : "modems:" + text;
}

// Takes the first connected bearer with at least one known counter. The other may still be
// negative, meaning unknown: 5000 received and -1 sent answers true with both values as they are.
// On false the outputs are left untouched.
bool CHostSession::DaemonTraffic(int64_t* piRxBytes, int64_t* piTxBytes) const {
    if (m_pFeed == nullptr) {
        return false;
    }
    for (const SBearerInfo& bearer : m_pFeed->Bearers()) {
        if (bearer.bConnected && (bearer.iRxBytes >= 0 || bearer.iTxBytes >= 0)) {
            *piRxBytes = bearer.iRxBytes;
            *piTxBytes = bearer.iTxBytes;
            return true;
        }
    }
    return false;
}

// Without a feed neither output is touched, so the result has no bearers key; with a feed and
// nothing connected it has an empty array.
void CHostSession::AddBearers(json* pResult, std::string* pText) const {
    if (m_pFeed == nullptr) {
        return;
    }
    json list = json::array();
    for (const SBearerInfo& bearer : m_pFeed->Bearers()) {
        if (!bearer.bConnected) {
            continue;
        }
        json dns = json::array();
        std::string dnsText;
        for (const std::string& server : bearer.listDns) {
            dns.push_back(server);
            dnsText += (dnsText.empty() ? "" : " ") + Shown(server);
        }
        // Negative counters mean unknown and become null, so that a reader can tell them from a
        // real 0. The duration is turned from seconds into milliseconds: 90 becomes 90000.
        list.push_back(json{{"bearer", bearer.strBearerPath},
                            {"modem", bearer.strModemPath},
                            {"interface", bearer.strInterface},
                            {"ip_method", bearer.strIpMethod},
                            {"ipv4",
                             {{"address", bearer.strAddress},
                              {"prefix", bearer.uPrefix},
                              {"gateway", bearer.strGateway},
                              {"dns", dns}}},
                            {"ipv6",
                             {{"address", bearer.strAddress6},
                              {"prefix", bearer.uPrefix6},
                              {"gateway", bearer.strGateway6}}},
                            {"mtu", bearer.uMtu},
                            {"duration_ms", bearer.iDurationSeconds < 0 ? json(nullptr) : json(bearer.iDurationSeconds * 1000)},
                            {"rx_bytes", bearer.iRxBytes < 0 ? json(nullptr) : json(bearer.iRxBytes)},
                            {"tx_bytes", bearer.iTxBytes < 0 ? json(nullptr) : json(bearer.iTxBytes)}});
        *pText += "\n  bearer " + Shown(bearer.strBearerPath) + ": interface " +
                  (bearer.strInterface.empty() ? std::string("none") : Shown(bearer.strInterface)) + ", ip " +
                  (bearer.strIpMethod.empty() ? std::string("unknown") : Shown(bearer.strIpMethod));
        if (!bearer.strAddress.empty()) {
            *pText += " " + Shown(bearer.strAddress) + "/" + std::to_string(bearer.uPrefix);
        }
        if (!bearer.strGateway.empty()) {
            *pText += ", gateway " + Shown(bearer.strGateway);
        }
        if (!bearer.strAddress6.empty()) {
            *pText += ", ipv6 " + Shown(bearer.strAddress6) + "/" + std::to_string(bearer.uPrefix6);
            if (!bearer.strGateway6.empty()) *pText += " gateway " + Shown(bearer.strGateway6);
        }
        if (!dnsText.empty()) {
            *pText += ", dns " + dnsText;
        }
        // An MTU of 0 is left out of the text but stays in the JSON as 0.
        if (bearer.uMtu != 0) {
            *pText += ", mtu " + std::to_string(bearer.uMtu);
        }
    }
    (*pResult)["bearers"] = list;
    if (list.empty()) {
        *pText += "\n  bearers: none connected";
    }
}

#else

// A build without the daemon's host feed: the plug-in runs over the daemon's OS dial-up
// library, but no modem reaches the host's device manager from it.
bool CHostSession::StartFeed() {
    // Only a warning: the answer is true, so the start goes on without a feed.
    if (IsOverDaemon()) {
        m_output.Error("warning: this build has no host feed from the modem daemon: the plug-in sees no modem");
        TraceSrv_Trace(1, "dialup-host", "modemmanager backend without the host feed from the daemon");
    }
    return true;
}

void CHostSession::StopFeed() {}

// Gives the same fields as the build with the feed, apart from the name. The false values are
// fixed and not measured: this build does not ask whether a daemon runs.
bool CHostSession::AnnounceDaemonModem() {
    const json info{{"info", "backend"}, {"backend", "modemmanager"}, {"daemon", false}, {"modem", false},
                    {"power_events", false}};
    m_output.Info("backend: modemmanager, without the host feed from the daemon", &info);
    return true;
}

void CHostSession::AddBearers(json*, std::string*) const {}

bool CHostSession::DaemonTraffic(int64_t*, int64_t*) const { return false; }

// 0 lets the dial go ahead with no unlocking, enabling or waiting done; the profile's PIN is not
// used here.
int32_t CHostSession::PrepareDaemonModem(const SProfile&, std::string*) { return 0; }

// Still sets modems, as an empty array, so a reader of the result finds the same key in both
// builds.
void CHostSession::AddDaemonModems(const json&, json* pResult, std::string* pText) const {
    (*pResult)["modems"] = json::array();
    *pText = "modems: none (this build has no host feed from the modem daemon)";
}

#endif

}  // namespace dialup_host
