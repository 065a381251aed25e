// The OS dial-up library over the system's modem daemon (D-Bus org.freedesktop.ModemManager1,
// through libmm-glib). The plug-in sees the same functions and records as on the simulator.
//
// | platform call                 | daemon call                              | reports / reads                                    |
// |-------------------------------|------------------------------------------|----------------------------------------------------|
// | OS_DIALUP_Init / Free         | private connection to the system bus,    | the loop thread and the callback thread start and  |
// |                               | Manager object (no auto-start)           | stop, each bounded; a daemon absent is not a fault |
// | OS_DIALUP_IsReady             | Manager's bus name owner, followed while | 0 while the daemon owns its name; a daemon that    |
// |                               | the library runs                         | stops and starts again is met without a new Init   |
// | OS_DIALUP_Connect             | Modem.Simple.Connect on the modem the    | through the callback: 0 OpeningPort (implied: the  |
// |                               | device name names (its object path, its  | dial is queued), 1 PortOpened (implied: the modem  |
// |                               | primary port, its Device, its Model, or  | found), 2 ConnectDevice (observed: modem state     |
// |                               | the first modem when the name is empty): | Connecting, else implied at the reply), 3          |
// |                               | apn, user, password, allowed-auth        | DeviceConnected (observed: modem state Connected,  |
// |                               | (PAP|CHAP when a user is given), ip-type | else implied), 4, 5, 14 (implied at the reply),    |
// |                               | IPv4. The phone number is traced, not    | 0x2000 Connected (the reply's bearer). A failure:  |
// |                               | sent: the daemon dials its data call.    | one (0x2001, the mapped error), then no more       |
// |                               |                                          | reports. With a callback it returns at once with   |
// |                               |                                          | the handle; without one it returns the outcome.    |
// |                               |                                          | Bounded by [ModemManager] dial_timeout_ms of the   |
// |                               |                                          | settings (else 25 s): then 2004                    |
// | handle                        | the bearer of the reply, in a table      | never reused                                       |
// | OS_DIALUP_Disconnect          | Modem.Simple.Disconnect of that bearer   | a dial still under way ends silently              |
// | a dial given up on, hung up   | Modem.DeleteBearer of every bearer its   | nothing stays connected: the daemon's dial goes on |
// | while dialling, or under way  | dial makes, as each appears, until the   | after ours, and what it brings up is taken down    |
// | at Free                       | daemon answers the dial                  | (at Free: those there now, each call bounded)      |
// | OS_DIALUP_GetConnectionState  | the table, kept by the events below      | 0x2000 / 0x2001, type "Modem", the device name     |
// | OS_DIALUP_EnumConnections     | the table: bearers that are Connected    | handle and the profile that dialled each           |
// | OS_DIALUP_Init, the records   | each link record (LinkRecord.h) whose    | listed as connected with the record's entry name;  |
// | of PPP and net-port links     | bearer is Connected and whose pppd is    | hung up and dropped as our own links; the other    |
// | left up                       | the same process (a net port: on the     | records are removed, traced                        |
// |                               | record's interface, its addresses there; |                                                    |
// |                               | DHCP: its client the same process, its   |                                                    |
// |                               | report pipe ours)                        |                                                    |
// | OS_DIALUP_MM_LeaveLinksUp     | none: the host goes and leaves its links | Disconnect answers 0 and leaves the link up; Free  |
// | (outside the table)           | up                                       | leaves pppd and DHCP clients running, the records  |
// |                               |                                          | kept                                               |
//
// The connection-change callback, from what the daemon reports (every modem's bearer list and
// every bearer's Connected property are followed, not only those this library dialled):
// | change seen                                         | event raised             | the table                   |
// |-----------------------------------------------------|--------------------------|-----------------------------|
// | a bearer's Connected becomes true                   | 0x2000 Connected         | -                           |
// | our dial's reply carries its Connected bearer       | 0x2000 Connected         | the handle is Connected     |
// | a bearer's Connected becomes false (the network,    | 0x2001 Disconnected      | a handle on it: 0x2001, no  |
// | another client or our own hang-up)                  |                          | longer listed               |
// | a bearer added to a modem's Bearers                 | 0x2000 Connected         | -                           |
// | a bearer removed from a modem's Bearers             | 0x2001 Disconnected      | a handle on it: 0x2001      |
// | a modem added (Manager object-added; also each      | 0x2000 Connected         | -                           |
// | modem of a daemon that starts again)                |                          |                             |
// | a modem removed (Manager object-removed; also each  | 0x2001 Disconnected      | its handles 0x2001; a dial  |
// | modem of a daemon that stops)                       |                          | under way on it fails       |
// A bearer added or connected while one of our dials on that modem is under way raises nothing:
// the dial's own end reports it, once the table lists it.
//
// | daemon error (org.freedesktop.ModemManager1.Error.*) or report  | number |
// |-----------------------------------------------------------------|--------|
// | Connection.NoCarrier                                            | 679    |
// | Connection.NoDialtone                                           | 680    |
// | Connection.Busy                                                 | 676    |
// | Connection.NoAnswer                                             | 678    |
// | MobileEquipment.IncorrectPassword, UserAuthenticationFailed, PdpAuthFailure, Core.Unauthorized (older daemons: GprsUserAuthenticationFailed, GprsPdpAuthFailure) | 691 |
// | MobileEquipment.SimNotInserted, SimFailure; a modem in the Failed state for sim-missing or sim-error | 2001 |
// | MobileEquipment.SimPin, SimPin2, SimBusy, SimWrong; Core.Unauthorized (or 691's errors) while the modem is locked for its SIM's PIN | 2002 |
// | MobileEquipment.SimPuk, SimPuk2; the same while the modem is locked for its PUK | 2010 |
// | MobileEquipment.NetworkNotAllowed, IllegalUe, IllegalMe, PlmnNotAllowed, AreaNotAllowed, RoamingNotAllowedInArea, PsServicesNotAllowed, PsServicesNotAllowedInPlmn (older daemons: GprsIllegalMs, GprsIllegalMe, GprsPlmnNotAllowed, GprsServiceNotAllowed); MobileEquipment.NetworkTimeout while the modem's 3GPP registration state seen during the dial was denied (the daemon reports a denied registration so) | 2003 |
// | Core.Timeout, MobileEquipment.NetworkTimeout, org.freedesktop.DBus.Error.NoReply, our own wait bound | 2004 |
// | the daemon absent (ServiceUnknown, NameHasNoOwner, no bus, the daemon stopped during a dial) | 2005 |
// | no modem of that name                                           | 2006   |
// | Serial.SendFailed, Serial.OpenFailedNoDevice (the modem's port went away under the dial); the modem removed during a dial | 2008 |
// | a net-port bearer (IP method static, dhcp) without CAP_NET_ADMIN | 2013  |
// | its IP configuration could not be applied (what was, is removed)| 2014   |
// | an IPv4 dhcp bearer's DHCP client or its hook missing           | 2016   |
// | an IPv4 dhcp bearer without a lease within the dial's bound     | 2004   |
// | a bearer whose only IP method is IPv6 dhcp                      | 2015   |
// | Core.Cancelled, hung up while dialling                          | 631    |
// | any other daemon error; a modem in the Failed state for another reason | 2007 |
// Ours: 6 unknown handle, 87 invalid parameter. Every foreign error is traced at level 1 with its
// D-Bus name beside our number.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <gio/gio.h>
#include <libmm-glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GlobalFunction.h"
#include "LinkRecord.h"
#include "MMSupport.h"
#include "OSDialUp/OS_DialUp_Interface.h"
#include "DhcpLink.h"
#include "NetPortLink.h"
#include "PppLink.h"
#include "ResolvedLink.h"
#include "ThreadCancel.h"
#include "TraceSrv.h"

namespace {

constexpr const char* kModule = "OSDialUpModemManager";
constexpr uint32_t kErrorUnknownHandle = 6;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorAborted = 631;
constexpr uint32_t kErrorSimMissing = 2001;
constexpr uint32_t kErrorRegistrationDenied = 2003;
constexpr uint32_t kErrorTimeout = 2004;
constexpr uint32_t kErrorDaemonAbsent = 2005;
constexpr uint32_t kErrorNoModem = 2006;
constexpr uint32_t kErrorOther = 2007;
constexpr uint32_t kErrorModemRemoved = 2008;
constexpr uint32_t kErrorSimLocked = 2002;
constexpr uint32_t kErrorSimPuk = 2010;
constexpr uint32_t kErrorPppMissing = 2011;
constexpr uint32_t kErrorPppFailed = 2012;
constexpr uint32_t kErrorNoNetAdmin = 2013;
constexpr uint32_t kErrorNetPortFailed = 2014;
constexpr uint32_t kErrorDhcpUnsupported = 2015;
constexpr uint32_t kErrorDhcpMissing = 2016;
constexpr uint32_t kPppMtu = 1500;  // what pppd is asked for (mtu, mru)
constexpr uint32_t kErrorCarrierLost = 629;
constexpr uint32_t kErrorNoResponse = 638;
constexpr uint32_t kErrorNoProtocol = 720;
// Bounds: connecting to the bus and reading the daemon's objects; a hang-up; stopping a thread.
constexpr auto kInitBound = std::chrono::seconds(5);
constexpr auto kCallBound = std::chrono::seconds(30);
constexpr auto kStopBound = std::chrono::seconds(5);
constexpr int kDbusCallTimeoutMs = 25000;
// The dial's bound: [ModemManager] dial_timeout_ms of the host's settings, else this. The
// daemon's own dial goes on after we give up; its late answer is still awaited this much
// longer, so that the bearer it brings is taken down rather than left connected.
constexpr uint32_t kDefaultDialBoundMs = 25000;
constexpr uint32_t kMaxDialBoundMs = 3600000;
constexpr int kLateReplyMs = 120000;
// Each call that takes a bearer down at teardown, on the loop thread that is being stopped.
constexpr int kTeardownCallMs = 2000;
// At teardown, how long a dial the daemon has not answered yet is waited for: its bearer may
// not exist yet, and the daemon would connect it later for no one. Within kStopBound, with
// room for the deletions after it.
constexpr guint kUnansweredDialWaitMs = 3000;

// [ModemManager] dial_timeout_ms from the settings store the host gives the runtime.
uint32_t DialBoundMs() {
    WideChar buffer[16] = {};
    const int length = CGlobalFunction::GetSetting(u"ModemManager", u"dial_timeout_ms", buffer, 15);
    if (length <= 0 || length > 10) return kDefaultDialBoundMs;
    uint64_t value = 0;
    for (int i = 0; i < length; ++i) {
        if (buffer[i] < u'0' || buffer[i] > u'9') return kDefaultDialBoundMs;
        value = value * 10 + static_cast<uint64_t>(buffer[i] - u'0');
    }
    if (value == 0 || value > kMaxDialBoundMs) return kDefaultDialBoundMs;
    return static_cast<uint32_t>(value);
}

// A text setting of [ModemManager] as UTF-8; empty when it is not set or not valid.
std::string ModemManagerSetting(const WideChar* key) {
    const int needed = CGlobalFunction::GetSetting(u"ModemManager", key, nullptr, 0);
    if (needed <= 0 || needed > 4096) return std::string();
    std::u16string buffer(static_cast<size_t>(needed) + 1, u'\0');
    CGlobalFunction::GetSetting(u"ModemManager", key, buffer.data(), needed + 1);
    return mm_support::FieldToUtf8(buffer.data(), buffer.size());
}

// A program's path from its setting, else Debian's.
std::string ProgramPath(const char16_t* key, const char* debians) {
    const std::string path = ModemManagerSetting(key);
    return path.empty() ? std::string(debians) : path;
}

// How long a child of ours has after SIGTERM before SIGKILL, from its setting; 5000 ms when the
// setting is absent, zero or not a number.
uint32_t StopBoundMs(const char16_t* key) {
    const std::string text = ModemManagerSetting(key);
    if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) return 5000;
    const uint32_t value = static_cast<uint32_t>(std::stoul(text));
    return value == 0 ? 5000 : value;
}

// [ModemManager] pppd_path, else Debian's pppd.
std::string PppdPath() { return ProgramPath(u"pppd_path", "/usr/sbin/pppd"); }

// [ModemManager] ppp_stop_timeout_ms: how long pppd has after SIGTERM before SIGKILL.
uint32_t PppStopBoundMs() { return StopBoundMs(u"ppp_stop_timeout_ms"); }

// [ModemManager] link_record_dir (absolute), else the default: where the records of the PPP
// links that are up are kept, for a later start to take them over.
std::string RecordFolder() {
    const std::string folder = ModemManagerSetting(u"link_record_dir");
    if (!folder.empty() && folder[0] == '/') return folder;
    return link_record::DefaultFolder();
}

// A hook installed beside this library.
std::string HookPath(const char* name) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&HookPath), &info) == 0 || info.dli_fname == nullptr) return std::string();
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    return path + "/" + name;
}

// pppd's ip-up hook.
std::string PppHookPath() { return HookPath("dialup-ppp-ip-up"); }

// [ModemManager] dhcp_client_path, else Debian's udhcpc.
std::string DhcpClientPath() { return ProgramPath(u"dhcp_client_path", "/usr/sbin/udhcpc"); }

// [ModemManager] dhcp_stop_timeout_ms: how long the DHCP client has after SIGTERM before SIGKILL.
uint32_t DhcpStopBoundMs() { return StopBoundMs(u"dhcp_stop_timeout_ms"); }

// Our number for the way pppd ended before its link was up.
uint32_t PppFailure(int status) {
    switch (status) {
        case ppp_link::kExitAuthPeer: return 691;
        case ppp_link::kExitHangup: return kErrorCarrierLost;
        case ppp_link::kExitPeerDead: return kErrorNoResponse;
        case ppp_link::kExitNegotiation: return kErrorNoProtocol;
        case ppp_link::kEndUpTimedOut: return kErrorTimeout;
        default: return kErrorPppFailed;
    }
}

// The user name and password a PPP link needs once the daemon hands its port over; wiped.
struct CPppCredentials {
    std::string strUser;
    std::string strPassword;
    CPppCredentials() = default;
    CPppCredentials(const CPppCredentials&) = delete;
    CPppCredentials& operator=(const CPppCredentials&) = delete;
    CPppCredentials(CPppCredentials&& other) noexcept { *this = std::move(other); }
    CPppCredentials& operator=(CPppCredentials&& other) noexcept {
        Wipe();
        strUser = std::move(other.strUser);
        strPassword.swap(other.strPassword);
        other.Wipe();
        return *this;
    }
    ~CPppCredentials() { Wipe(); }
    void Wipe() {
        std::fill(strPassword.begin(), strPassword.end(), '\0');
        strPassword.clear();
    }
};

using mm_support::CharPtr;
using mm_support::CopyToField;
using mm_support::ErrorPtr;
using mm_support::FieldToUtf8;
using mm_support::GPtr;
using mm_support::Utf8ToUtf16;

void Trace(int level, const std::string& text) { TraceSrv_Trace(level, kModule, text.c_str()); }

// ---- the one translation of foreign errors ---------------------------------------------------
struct ErrorRow {
    const char* name;  // D-Bus error name, without the common prefix when it starts with '.'
    uint32_t number;
};
const ErrorRow kErrorRows[] = {
    {".Connection.NoCarrier", 679},
    {".Connection.NoDialtone", 680},
    {".Connection.Busy", 676},
    {".Connection.NoAnswer", 678},
    {".MobileEquipment.IncorrectPassword", 691},
    {".MobileEquipment.UserAuthenticationFailed", 691},
    {".MobileEquipment.PdpAuthFailure", 691},
    {".MobileEquipment.GprsUserAuthenticationFailed", 691},
    {".MobileEquipment.GprsPdpAuthFailure", 691},
    {".Core.Unauthorized", 691},  // unless the modem is locked: see LockedSimError
    {".MobileEquipment.SimNotInserted", kErrorSimMissing},
    {".MobileEquipment.SimFailure", kErrorSimMissing},
    {".MobileEquipment.SimPin", 2002},
    {".MobileEquipment.SimPuk", kErrorSimPuk},
    {".MobileEquipment.SimPin2", 2002},
    {".MobileEquipment.SimPuk2", kErrorSimPuk},
    {".MobileEquipment.SimBusy", 2002},
    {".MobileEquipment.SimWrong", 2002},
    {".MobileEquipment.NetworkNotAllowed", kErrorRegistrationDenied},
    {".MobileEquipment.IllegalUe", kErrorRegistrationDenied},
    {".MobileEquipment.IllegalMe", kErrorRegistrationDenied},
    {".MobileEquipment.PlmnNotAllowed", kErrorRegistrationDenied},
    {".MobileEquipment.AreaNotAllowed", kErrorRegistrationDenied},
    {".MobileEquipment.RoamingNotAllowedInArea", kErrorRegistrationDenied},
    {".MobileEquipment.PsServicesNotAllowed", kErrorRegistrationDenied},
    {".MobileEquipment.PsServicesNotAllowedInPlmn", kErrorRegistrationDenied},
    {".MobileEquipment.GprsIllegalMs", kErrorRegistrationDenied},
    {".MobileEquipment.GprsIllegalMe", kErrorRegistrationDenied},
    {".MobileEquipment.GprsPlmnNotAllowed", kErrorRegistrationDenied},
    {".MobileEquipment.GprsServiceNotAllowed", kErrorRegistrationDenied},
    {".Core.Timeout", kErrorTimeout},
    {".MobileEquipment.NetworkTimeout", kErrorTimeout},
    {"org.freedesktop.DBus.Error.NoReply", kErrorTimeout},
    {"org.freedesktop.DBus.Error.ServiceUnknown", kErrorDaemonAbsent},
    {"org.freedesktop.DBus.Error.NameHasNoOwner", kErrorDaemonAbsent},
    {".Serial.SendFailed", kErrorModemRemoved},
    {".Serial.OpenFailedNoDevice", kErrorModemRemoved},
    {".Core.Cancelled", kErrorAborted},
};

struct ErrorText {
    uint32_t number;
    const char* text;
};
const ErrorText kErrorTexts[] = {
    {kErrorUnknownHandle, "The connection handle is not known."},
    {kErrorInvalidParameter, "A dial parameter is missing or invalid."},
    {kErrorAborted, "The dial was hung up before it completed."},
    {676, "The line is busy."},
    {678, "There was no answer."},
    {679, "The modem found no carrier."},
    {680, "The modem found no dial tone."},
    {691, "The network refused the user name or password."},
    {kErrorSimMissing, "No SIM card is inserted in the modem."},
    {2002, "The SIM card is locked: it needs its PIN."},
    {2009, "The SIM card refused the PIN."},
    {kErrorSimPuk, "The SIM card is blocked: it needs its PUK."},
    {kErrorRegistrationDenied, "The network denied the registration."},
    {kErrorTimeout, "The modem or the network did not answer in time."},
    {kErrorDaemonAbsent, "The modem service (ModemManager) is not running."},
    {kErrorNoModem, "No modem of that name is present."},
    {kErrorOther, "The modem service reported an error."},
    {kErrorModemRemoved, "The modem was removed."},
    {kErrorCarrierLost, "The modem lost the carrier."},
    {kErrorNoResponse, "The network did not answer on the link."},
    {kErrorNoProtocol, "The link found no network protocol to agree on."},
    {kErrorPppMissing, "The PPP program (pppd) could not be started."},
    {kErrorPppFailed, "The PPP program (pppd) ended the link."},
    {kErrorNoNetAdmin, "Setting up the connection's network interface needs the right to administer the network (CAP_NET_ADMIN)."},
    {kErrorNetPortFailed, "The connection's IP configuration could not be applied to its network interface."},
    {kErrorDhcpUnsupported, "The connection asks for IPv6 by DHCP alone, which this library does not run."},
    {kErrorDhcpMissing, "The DHCP client (udhcpc) could not be started."},
};

constexpr const char* kErrorPrefix = "org.freedesktop.ModemManager1.Error";

// Our number for a foreign error; the D-Bus name and message go to the trace with it. A network
// time-out while the dial saw the registration denied is the daemon's way of saying "denied".
uint32_t TranslateError(const GError* error, const char* during, bool registrationDenied = false) {
    if (error == nullptr) return kErrorOther;
    const std::string name = mm_support::ErrorName(error);
    uint32_t number = kErrorOther;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) number = kErrorAborted;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) number = kErrorTimeout;
    for (const auto& row : kErrorRows) {
        const std::string full = row.name[0] == '.' ? std::string(kErrorPrefix) + row.name : row.name;
        if (name == full) {
            number = row.number;
            break;
        }
    }
    std::string note;
    if (registrationDenied && g_error_matches(error, MM_MOBILE_EQUIPMENT_ERROR, MM_MOBILE_EQUIPMENT_ERROR_NETWORK_TIMEOUT)) {
        number = kErrorRegistrationDenied;
        note = " with the registration state denied";
    }
    Trace(1, std::string(during) + " failed: " + name + " (" + error->message + ")" + note + " -> error " +
                 std::to_string(number));
    return number;
}

// What a net-port connection applied: the interface's configuration, and its DNS servers in
// systemd-resolved; on a DHCP bearer also the client that keeps the lease. Taken away in the
// opposite order, the client first, so that nothing it reports is applied after the removal.
// Lock: mutex (taken with no other lock held; only a bounded wait for the client's end, and the
// write of the link's record under the leaf m_recordMutex, happen under it) guards all of it:
// the loop thread applies a new lease under it while the taker of a hang-up or a drop may
// remove it from another thread.
struct CNetPortConnection {
    std::mutex mutex;
    bool bRemoved = false;
    std::shared_ptr<dhcp_link::CDhcpLink> client;  // DHCP only
    net_port::CNetPortLink link;                   // static: the configuration; DHCP: the link up
    net_port::CNetPortLink lease;                  // DHCP: the lease's configuration
    std::vector<net_port::SIpConfig> extra;        // DHCP: a static IPv6 configuration beside it
    dhcp_link::SLease current;                     // DHCP: the lease applied, when bLeased
    bool bLeased = false;
    resolved_link::CResolvedLink dns;
    void Remove() {
        std::lock_guard<std::mutex> lock(mutex);
        bRemoved = true;
        if (client) client->Stop();  // bounded: SIGTERM, then SIGKILL
        dns.Revert();
        lease.Remove();
        link.Remove();
        bLeased = false;
    }
};

// ---- the connections this library dialled ----------------------------------------------------
struct CConnection {
    std::u16string strProfileName;
    std::u16string strDeviceName;
    std::string strBearerPath;
    std::string strModemPath;
    int32_t iState = OS_DIALUP_OpeningPort;  // last reported progress, then 0x2000 / 0x2001
    bool bDialling = true;
    bool bHangUpRequested = false;
    bool bHangingUp = false;  // our Disconnect of the bearer is under way; it raises the event
    uint32_t uError = 0;  // why the dial failed, for a caller that waited without a callback
    OS_DIALUP_CALLBACK pfnProgress = nullptr;
    uint32_t uBoundMs = kDefaultDialBoundMs;  // the dial's bound, read when it started
    std::string strApn;  // what the dial asked for, to know its bearer among others'
    bool bPppUp = false;  // pppd runs on the bearer's port and its hook reported the link up
    bool bDhcpUp = false;  // the DHCP client on the bearer's interface got a lease, applied
    // "IFNAME LOCAL PEER MTU DNS..." as pppd's hook reported it, or "IFNAME ADDRESS/PREFIX
    // ROUTER MTU DNS..." of the lease applied; "-" for a peer or router there is none of.
    std::string strOwnLink;
    bool bAdopted = false;  // taken over from its record at Init: an earlier run dialled it
};

// A dial this library gave up on, hung up or was torn down during, while the daemon's own dial
// may still go on: every bearer that appears on its modem for it is taken down and deleted,
// until the daemon has answered the dial. Loop thread only.
struct CAbandonedDial {
    std::string strModemPath;
    std::set<std::string> bearersBefore;  // the modem's bearers when the dial began: not ours
    std::string strApn;
    bool bBearerTaken = false;  // a bearer of its was deleted: the daemon's dial makes no other
};

// What the loop thread follows of one modem and one bearer. Loop thread only.
struct CModemWatch {
    GPtr<MMObject> pObject;
    GPtr<MMModem> pModem;
    gulong uBearersHandler = 0;
    std::set<std::string> bearerPaths;
};
struct CBearerWatch {
    GPtr<MMBearer> pBearer;
    gulong uConnectedHandler = 0;
    std::string strModemPath;
    bool bConnected = false;
};

class CBackend {
public:
    static CBackend& Instance() {
        static CBackend backend;
        return backend;
    }
    ~CBackend() { Free(); }

    int Init();
    int Free();
    bool Ready() const { return m_bDaemonPresent.load(); }
    int Register(OS_DIALUP_CALLBACK cb);
    int UnRegister(OS_DIALUP_CALLBACK cb);
    int Connect(const DialParams* params, int connectType, OS_DIALUP_CALLBACK progress, OS_DIALUP_HCONN* handle,
                uint32_t* error);
    int Disconnect(OS_DIALUP_HCONN handle, uint32_t* error);
    int GetState(OS_DIALUP_HCONN handle, DialUpStateInfo* info, uint32_t* error);
    int Enum(OS_DIALUP_CONNECTIONS** block, uint32_t* error);
    int Release(OS_DIALUP_CONNECTIONS* block, uint32_t* error);
    // The link of our own on that bearer (pppd's, or the DHCP lease applied), as
    // OS_DIALUP_MM_GetPppLink gives it.
    bool PppLinkOf(const std::string& bearerPath, std::string* link) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [handle, c] : m_connections) {
            if (c.strBearerPath != bearerPath || c.iState != OS_DIALUP_Connected || c.strOwnLink.empty()) continue;
            *link = c.strOwnLink;
            return true;
        }
        return false;
    }
    void SetModemName(const char* name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strModemName = name != nullptr ? name : "";
    }
    // The host goes and leaves its links up: from now until Free ends, a hang-up of a link
    // that is up answers success and leaves it, and Free leaves pppd running.
    void LeaveLinksUp() {
        m_bLeaveUp = true;
        Trace(3, "the host leaves the links up: hang-ups leave them, and Free does not end pppd");
    }

private:
    // Runs fn on the loop thread; false when the loop is not running.
    bool Post(std::function<void()> fn);
    // Runs fn on the callback thread, never the loop thread, so a callback may call back in.
    void Deliver(std::function<void()> fn);
    void RaiseEvent(int32_t event, const std::string& why);
    void Report(OS_DIALUP_HCONN handle, int32_t state, uint16_t error);
    void ReportUpTo(OS_DIALUP_HCONN handle, int32_t state);
    // Ends a dial still under way with one failure report; false when it had already ended.
    bool FailDial(OS_DIALUP_HCONN handle, uint32_t number);
    // Ends a dial that was hung up while under way: down, and no report (the hang-up asked for
    // silence). Wakes whoever waits for the dial's end.
    void EndHungUpDial(OS_DIALUP_HCONN handle);
    // Loop thread only.
    void StartDial(OS_DIALUP_HCONN handle, std::string device, std::string apn, std::string user,
                   std::string password);
    MMObject* FindModem(const std::string& device);
    uint32_t UnusableModemError(MMObject* object);
    // 2002 when the modem waits for its SIM's PIN, 2010 for its PUK, else 0. Loop thread.
    uint32_t LockedSimError(const std::string& modemPath);
    void OnDialDone(OS_DIALUP_HCONN handle, MMBearer* bearer, GError* error, bool registrationDenied);
    // The daemon's dial goes on without us: its bearers are taken down from now on. Loop thread.
    void AbandonDial(OS_DIALUP_HCONN handle);
    // The dial's bound has passed: it fails with 2004 and is abandoned. Loop thread.
    void OnDialBound(OS_DIALUP_HCONN handle);
    // Takes down and deletes the bearers of abandoned dials on this modem. Loop thread.
    void RemoveAbandonedBearers(const std::string& modemPath);
    // The same at teardown, each call waited for (bounded), since the loop ends after it.
    void RemoveAbandonedBearersNow();
    // At Free: deletes the bearer of each dial whose PPP link or lease was still coming up.
    void RemovePendingBearersNow();
    // Deletes a bearer and waits (bounded) for the daemon's answer; whose says it in the trace.
    void DeleteBearerNow(MMModem* modem, const std::string& path, const char* whose);
    // At teardown: waits (bounded) for the daemon's answer to the dials it has not answered,
    // taking down the bearers they make meanwhile. Loop thread.
    void AwaitUnansweredDials();
    void SetUpLoop();
    void TearDownLoop();
    void OnNameOwner();
    void WatchModem(MMObject* object, bool announce);
    void OnModemRemoved(const std::string& modemPath);
    // announce: raise an event for the bearers added (not for those a modem brings when first seen).
    void OnBearersChanged(const std::string& modemPath, bool announce);
    void WatchBearer(MMBearer* bearer, const std::string& modemPath, bool announce);
    void OnBearerConnected(const std::string& bearerPath, bool connected);
    void DropBearer(const std::string& bearerPath);
    // Marks our connections on the bearer (or every one of the modem) down; true when one was up.
    bool MarkDown(const std::string& bearerPath, const std::string& modemPath);
    bool DialUnderWayOn(const std::string& modemPath) const;
    void CallbackThread(uint64_t generation);
    // PPP on a bearer whose IP method is ppp: the dial is connected once pppd's hook reports
    // the link up. StartPpp is false for any other bearer. Loop thread.
    bool StartPpp(OS_DIALUP_HCONN handle, MMBearer* bearer, const std::string& modemPath,
                  CPppCredentials credentials);
    void OnPppUp(OS_DIALUP_HCONN handle, const ppp_link::SPppConfig& config);
    void OnPppEnded(OS_DIALUP_HCONN handle, int status);
    void DeleteBearer(const std::string& modemPath, const std::string& bearerPath);
    // A net-port bearer (IP method static): its configuration applied to its interface. 0 when
    // applied or not a net-port bearer, else the dial's failure (nothing left applied). Loop thread.
    uint32_t ApplyNetPort(OS_DIALUP_HCONN handle, MMBearer* bearer);
    std::shared_ptr<CNetPortConnection> TakeNetPortLocked(OS_DIALUP_HCONN handle);  // m_mutex held
    // DHCP on a bearer whose IPv4 method is dhcp: the interface up, the client started, and the
    // dial connected once its first lease is applied. False for any other bearer. Loop thread.
    bool StartDhcp(OS_DIALUP_HCONN handle, MMBearer* bearer, const std::string& modemPath);
    // The DHCP client's reports for handle, each posted to the loop thread.
    dhcp_link::CDhcpLink::SHandlers DhcpHandlers(OS_DIALUP_HCONN handle);
    void OnDhcpLease(OS_DIALUP_HCONN handle, const dhcp_link::SLease& lease);
    // The lease lost (the client's event, or its end): the dial's failure, or a drop.
    void OnDhcpGone(OS_DIALUP_HCONN handle, const std::string& why, int status);
    // A connection whose own link ended (pppd, the lease): down now, one drop raised, and its
    // bearer disconnected in the daemon, which does not see such an end. Loop thread.
    void DropOwnLink(OS_DIALUP_HCONN handle, const std::string& modemPath, const std::string& bearerPath,
                     const std::string& why);
    // The DNS servers of an applied configuration to systemd-resolved, traced. Loop thread.
    void SetNetPortDns(const std::string& prefix, CNetPortConnection* port, const net_port::CNetPortLink& link,
                       const std::vector<net_port::SIpConfig>& configs);
    // Takes the handle's link out of the table, to be ended by the caller. Any thread.
    std::shared_ptr<ppp_link::CPppLink> TakePppLinkLocked(OS_DIALUP_HCONN handle);  // m_mutex held
    // The record of a PPP or static net-port connection just reported connected (none for a
    // DHCP link or a bearer with nothing of ours on it). Loop thread.
    void WriteRecord(OS_DIALUP_HCONN handle, MMBearer* bearer);
    // Writes the record and keeps its lock, or traces why not (why: a reason found already,
    // which writes nothing). what: "its link", "its net port", for the traces.
    void StoreRecord(OS_DIALUP_HCONN handle, const link_record::SLinkRecord& record, const char* what,
                     std::string why);
    // The record of a link that went down (any thread; none for others' bearers).
    void ForgetRecord(const std::string& bearerPath);
    // At Init: each record whose bearer is still connected and whose pppd still runs (or whose
    // interface still has what the record says was applied) becomes a connection; the others
    // are dropped. Loop thread.
    void AdoptRecords();
    // Closes the records' locks that are left (at Free): the links are no longer held here.
    void ReleaseRecordLocks();
    // Empty when the record's link was taken over, else why not.
    std::string AdoptRecord(const link_record::SLinkRecord& record, const std::string& bootId);
    // The net-port half of AdoptRecord, once the bearer is known connected.
    std::string AdoptNetPortRecord(const link_record::SLinkRecord& record, MMBearer* bearer);
    // The DHCP half: the lease still applied and its client still running, followed from here.
    std::string AdoptDhcpRecord(const link_record::SLinkRecord& record, MMBearer* bearer);
    // Lists a link taken over under handle: the record's entry, modem and bearer, connected;
    // fill adds what its kind holds (under m_mutex, like the rest). Then its bearer is followed.
    void ListAdopted(OS_DIALUP_HCONN handle, const link_record::SLinkRecord& record, MMBearer* bearer,
                     const std::function<void(CConnection&)>& fill);
    // What a net-port record says was applied.
    static net_port::SApplied AppliedOf(const link_record::SLinkRecord& record);
    // "IFNAME ADDRESS/PREFIX ROUTER MTU DNS..." of a DHCP connection, as status shows it.
    static std::string DhcpOwnLink(const std::string& interfaceName, const dhcp_link::SLease& lease, uint32_t mtu);
    // A pidfd of the recorded process pid (start time and what it runs checked after the
    // pidfd is open), or -1 with *why; name and what say it in the trace.
    // With gone, whether the recorded process is known to have ended (another has its pid now).
    static int OpenRecordedProcess(pid_t pid, uint64_t start, const std::string& name, const std::string& what,
                                   const std::function<bool()>& runsAsRecorded, std::string* why,
                                   bool* gone = nullptr);

    // Guards the handle table, the registrations, the modem name and the blocks handed out.
    // Never held while a callback runs or while waiting for the loop.
    mutable std::mutex m_mutex;
    std::condition_variable m_dialEnded;  // with m_mutex: a dial's bDialling became false
    std::map<OS_DIALUP_HCONN, CConnection> m_connections;
    OS_DIALUP_HCONN m_nextHandle = 1;
    std::vector<OS_DIALUP_CALLBACK> m_callbacks;
    OS_DIALUP_CALLBACK m_pfnRunning = nullptr;  // the connection-change callback being called now
    std::condition_variable m_callbackReturned;  // with m_mutex: m_pfnRunning was cleared
    std::set<OS_DIALUP_CONNECTIONS*> m_blocks;
    std::string m_strModemName;
    // The pppd of each PPP connection (under m_mutex); ended by the taker, never under a lock.
    std::map<OS_DIALUP_HCONN, std::shared_ptr<ppp_link::CPppLink>> m_pppLinks;
    // What was applied to the interface of each net-port connection (under m_mutex); removed by
    // the taker, never under a lock.
    std::map<OS_DIALUP_HCONN, std::shared_ptr<CNetPortConnection>> m_netPorts;
    // The folder of the link records (set by Init before the loop starts; empty: none kept).
    std::string m_strRecordFolder;
    std::mutex m_recordMutex;  // serialises the record files' writes and removals; a leaf lock
    // The lock (flock) of the record of each link this process holds, by bearer path (under
    // m_recordMutex): a host in another process leaves those links alone.
    std::map<std::string, int> m_recordLocks;
    std::atomic<bool> m_bLeaveUp{false};

    // The loop and what crosses to it.
    std::mutex m_lifeMutex;  // serialises Init and Free; taken before m_mutex
    mm_support::CLoopThread m_loop;
    std::atomic<bool> m_bDaemonPresent{false};
    // Loop-thread state.
    GPtr<GDBusConnection> m_pConnection;
    GPtr<MMManager> m_pManager;
    GPtr<GCancellable> m_pCancellable;  // made before the loop starts, cancelled from any thread
    std::map<std::string, CModemWatch> m_modems;         // by object path
    std::map<std::string, CBearerWatch> m_bearerWatches;  // by object path
    std::map<OS_DIALUP_HCONN, CAbandonedDial> m_abandoned;
    std::map<OS_DIALUP_HCONN, std::set<std::string>> m_bearersBefore;  // of each dial under way
    std::set<std::string> m_removing;  // bearers whose deletion is under way
    std::map<OS_DIALUP_HCONN, CPppCredentials> m_pppCredentials;  // of each dial under way
    std::map<OS_DIALUP_HCONN, GPtr<MMBearer>> m_pendingBearers;  // whose PPP link or lease is coming up

    // The callback thread.
    std::thread m_callbackThread;
    std::mutex m_deliverMutex;
    std::condition_variable m_deliverWake;
    std::deque<std::function<void()>> m_deliveries;
    bool m_bStopCallbacks = false;
    uint64_t m_uCallbackGeneration = 0;  // which callback thread is the current one
    bool m_bCallbackThreadEnded = false;  // the current one has left its loop
    std::condition_variable m_deliverEnded;  // with m_deliverMutex
    // Read without a lock by Free, which must know it is on this thread before it takes any.
    std::atomic<std::thread::id> m_callbackThreadId{};
};

bool CBackend::Post(std::function<void()> fn) { return m_loop.Post(std::move(fn)); }

void CBackend::Deliver(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(m_deliverMutex);
    if (m_bStopCallbacks) return;
    m_deliveries.push_back(std::move(fn));
    m_deliverWake.notify_all();  // a thread left behind may wait on it too
}

void CBackend::CallbackThread(uint64_t generation) {
    std::unique_lock<std::mutex> lock(m_deliverMutex);
    for (;;) {
        // A thread left behind by a Free that could not wait for it ends at its next look,
        // whatever a later Init started.
        m_deliverWake.wait(lock, [&] {
            return generation != m_uCallbackGeneration || m_bStopCallbacks || !m_deliveries.empty();
        });
        if (generation != m_uCallbackGeneration || m_deliveries.empty()) break;
        auto fn = std::move(m_deliveries.front());
        m_deliveries.pop_front();
        lock.unlock();
        fn();
        lock.lock();
    }
    if (generation == m_uCallbackGeneration) m_bCallbackThreadEnded = true;
    m_deliverEnded.notify_all();
}

void CBackend::RaiseEvent(int32_t event, const std::string& why) {
    Trace(3, "connection change (" + why + "): event " + std::to_string(event));
    Deliver([this, event] {
        std::vector<OS_DIALUP_CALLBACK> callbacks;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            callbacks = m_callbacks;
        }
        for (auto cb : callbacks) {
            {
                // Still registered now, and marked running, so that UnRegister can wait for it.
                std::lock_guard<std::mutex> lock(m_mutex);
                if (std::find(m_callbacks.begin(), m_callbacks.end(), cb) == m_callbacks.end()) continue;
                m_pfnRunning = cb;
            }
            cb(event, 0);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_pfnRunning = nullptr;
            }
            m_callbackReturned.notify_all();
        }
    });
}

void CBackend::Report(OS_DIALUP_HCONN handle, int32_t state, uint16_t error) {
    OS_DIALUP_CALLBACK progress = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(handle);
        // No report after a hang-up, nor once the dial has ended.
        if (it == m_connections.end() || it->second.bHangUpRequested || !it->second.bDialling) return;
        it->second.iState = state;
        progress = it->second.pfnProgress;
    }
    if (progress != nullptr) {
        Deliver([progress, state, error] { progress(state, error); });
    }
}

// Reports, in their order, the progress states between the last one reported and state.
void CBackend::ReportUpTo(OS_DIALUP_HCONN handle, int32_t state) {
    static const int32_t kOrder[] = {OS_DIALUP_OpeningPort,       OS_DIALUP_PortOpened,   OS_DIALUP_ConnectDevice,
                                     OS_DIALUP_DeviceConnected,   OS_DIALUP_AllDevicesConnected,
                                     OS_DIALUP_Authenticate,      OS_DIALUP_Authenticated};
    int32_t last = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(handle);
        if (it == m_connections.end()) return;
        last = it->second.iState;
    }
    size_t from = 0;
    for (size_t i = 0; i < sizeof(kOrder) / sizeof(kOrder[0]); ++i) {
        if (kOrder[i] == last) from = i + 1;
    }
    for (size_t i = from; i < sizeof(kOrder) / sizeof(kOrder[0]); ++i) {
        Report(handle, kOrder[i], 0);
        if (kOrder[i] == state) break;
    }
}

void CBackend::EndHungUpDial(OS_DIALUP_HCONN handle) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections[handle].bDialling = false;
        m_connections[handle].iState = OS_DIALUP_Disconnected;
    }
    m_dialEnded.notify_all();
}

bool CBackend::FailDial(OS_DIALUP_HCONN handle, uint32_t number) {
    OS_DIALUP_CALLBACK progress = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(handle);
        if (it == m_connections.end() || !it->second.bDialling) return false;
        CConnection& c = it->second;
        c.bDialling = false;
        c.iState = OS_DIALUP_Disconnected;
        c.uError = number;
        if (!c.bHangUpRequested) progress = c.pfnProgress;
    }
    m_dialEnded.notify_all();
    if (progress != nullptr) {
        const auto error = static_cast<uint16_t>(number);
        Deliver([progress, error] { progress(OS_DIALUP_Disconnected, error); });
    }
    return true;
}

int CBackend::Init() {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (m_loop.Running()) return 0;
    if (m_loop.LeftBehind()) {
        // Its tear-down may still run on these members: a second loop would race it.
        Trace(1, "OS_DIALUP_Init: the loop thread an earlier Free left behind has not ended -> error " +
                     std::to_string(kErrorTimeout));
        return static_cast<int>(kErrorTimeout);
    }
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_deliverMutex);
        m_bStopCallbacks = false;
        m_bCallbackThreadEnded = false;
        generation = ++m_uCallbackGeneration;
    }
    m_callbackThread = std::thread([this, generation] { CallbackThread(generation); });
    m_callbackThreadId = m_callbackThread.get_id();
    m_pCancellable.reset(g_cancellable_new());
    m_bLeaveUp = false;
    m_strRecordFolder = RecordFolder();
    std::string why;
    if (m_strRecordFolder.empty()) {
        Trace(2, "OS_DIALUP_Init: no folder for the link records (no XDG_RUNTIME_DIR): a link left up is not "
                 "taken over by a later start");
    } else if (::access(m_strRecordFolder.c_str(), F_OK) == 0 && !link_record::PrepareFolder(m_strRecordFolder, &why)) {
        // Checked here when it is there; made at the first record otherwise, so that a host
        // that never brings a PPP link up leaves nothing behind.
        Trace(1, "OS_DIALUP_Init: the link record folder " + m_strRecordFolder + " is not usable (" + why +
                     "): no records are kept or read");
        m_strRecordFolder.clear();
    }
    if (!m_loop.Start([this] { SetUpLoop(); }, kInitBound)) {
        // The bus or the daemon hangs: stop waiting for it, the dials will say so.
        g_cancellable_cancel(m_pCancellable.get());
        Trace(1, "OS_DIALUP_Init: the system bus or the modem service did not answer in time");
        return static_cast<int>(kErrorTimeout);
    }
    return m_bDaemonPresent ? 0 : static_cast<int>(kErrorDaemonAbsent);
}

void CBackend::SetUpLoop() {
    GError* rawError = nullptr;
    m_pConnection.reset(mm_support::OpenSystemBus(m_pCancellable.get(), &rawError));
    if (m_pConnection) {
        m_pManager.reset(mm_manager_new_sync(m_pConnection.get(), G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_DO_NOT_AUTO_START,
                                             m_pCancellable.get(), &rawError));
    }
    ErrorPtr error(rawError);
    if (!m_pManager) {
        TranslateError(error.get(), "connecting to the system bus");
        return;
    }
    OnNameOwner();
    // The manager follows the daemon's name: when the daemon stops it removes every object (after
    // telling the name owner is gone), when it starts again it adds the new ones.
    g_signal_connect(m_pManager.get(), "notify::name-owner",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) { static_cast<CBackend*>(self)->OnNameOwner(); }),
                     this);
    g_signal_connect(m_pManager.get(), "object-added",
                     G_CALLBACK(+[](GDBusObjectManager*, GDBusObject* object, gpointer self) {
                         static_cast<CBackend*>(self)->WatchModem(MM_OBJECT(object), true);
                     }),
                     this);
    g_signal_connect(m_pManager.get(), "object-removed",
                     G_CALLBACK(+[](GDBusObjectManager*, GDBusObject* object, gpointer self) {
                         static_cast<CBackend*>(self)->OnModemRemoved(g_dbus_object_get_object_path(object));
                     }),
                     this);
    GList* objects = g_dbus_object_manager_get_objects(G_DBUS_OBJECT_MANAGER(m_pManager.get()));
    for (GList* l = objects; l != nullptr; l = l->next) WatchModem(MM_OBJECT(l->data), false);
    g_list_free_full(objects, g_object_unref);
    AdoptRecords();
}

void CBackend::OnNameOwner() {
    CharPtr owner(g_dbus_object_manager_client_get_name_owner(G_DBUS_OBJECT_MANAGER_CLIENT(m_pManager.get())));
    const bool present = owner != nullptr;
    m_bDaemonPresent = present;
    Trace(present ? 3 : 1, present ? "modem service present" : "modem service absent");
}

void CBackend::WatchModem(MMObject* object, bool announce) {
    const std::string path = mm_object_get_path(object);
    GPtr<MMModem> modem(mm_object_get_modem(object));
    if (!modem || m_modems.count(path) != 0) return;
    CModemWatch& watch = m_modems[path];
    watch.pObject.reset(MM_OBJECT(g_object_ref(object)));
    watch.pModem = std::move(modem);
    struct Data {
        CBackend* self;
        std::string path;
    };
    watch.uBearersHandler = g_signal_connect_data(
        watch.pModem.get(), "notify::bearers",
        G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
            auto* d = static_cast<Data*>(data);
            d->self->OnBearersChanged(d->path, true);
        }),
        new Data{this, path}, [](gpointer data, GClosure*) { delete static_cast<Data*>(data); },
        static_cast<GConnectFlags>(0));
    Trace(3, "modem " + path + " present");
    if (announce) RaiseEvent(OS_DIALUP_Connected, "modem " + path + " added");
    OnBearersChanged(path, announce);
}

void CBackend::OnModemRemoved(const std::string& modemPath) {
    auto it = m_modems.find(modemPath);
    if (it == m_modems.end()) return;
    g_signal_handler_disconnect(it->second.pModem.get(), it->second.uBearersHandler);
    for (const auto& bearerPath : it->second.bearerPaths) DropBearer(bearerPath);
    m_modems.erase(it);
    // A dial under way on it ends here: its call may never be answered.
    const uint32_t number = m_bDaemonPresent ? kErrorModemRemoved : kErrorDaemonAbsent;
    std::vector<OS_DIALUP_HCONN> dials;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [handle, c] : m_connections) {
            if (c.bDialling && c.strModemPath == modemPath) dials.push_back(handle);
        }
    }
    for (auto handle : dials) {
        Trace(1, "OS_DIALUP_Connect: handle " + std::to_string(handle) + ": the modem " + modemPath +
                     (number == kErrorDaemonAbsent ? " went with the modem service" : " was removed") +
                     " during the dial -> error " + std::to_string(number));
        FailDial(handle, number);
    }
    MarkDown(std::string(), modemPath);
    {
        // The daemon reuses object paths (a new modem, a restarted daemon): these are done with.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [handle, c] : m_connections) {
            if (c.strModemPath != modemPath) continue;
            c.strModemPath.clear();
            c.strBearerPath.clear();
        }
    }
    Trace(3, "modem " + modemPath + " gone");
    RaiseEvent(OS_DIALUP_Disconnected, "modem " + modemPath + " removed");
}

void CBackend::OnBearersChanged(const std::string& modemPath, bool announceAdded) {
    auto it = m_modems.find(modemPath);
    if (it == m_modems.end()) return;
    std::set<std::string> now;
    gchar** paths = mm_modem_dup_bearer_paths(it->second.pModem.get());
    for (gchar** p = paths; p != nullptr && *p != nullptr; ++p) now.insert(*p);
    g_strfreev(paths);
    const std::set<std::string> before = it->second.bearerPaths;
    it->second.bearerPaths = now;
    if (!m_abandoned.empty()) RemoveAbandonedBearers(modemPath);
    for (const auto& path : before) {
        if (now.count(path) != 0) continue;
        DropBearer(path);
        MarkDown(path, std::string());
        RaiseEvent(OS_DIALUP_Disconnected, "bearer " + path + " removed");
    }
    bool added = false;
    for (const auto& path : now) added = added || m_bearerWatches.count(path) == 0;
    if (!added) return;
    // Decided now, not when the list arrives: by then the dial that made the bearer may be over.
    const bool announce = announceAdded && !DialUnderWayOn(modemPath);
    // The new bearers' proxies, made with their properties read; a bearer removed meanwhile is
    // skipped by WatchBearer.
    struct Data {
        CBackend* self;
        std::string path;
        bool bAnnounce;
        GPtr<GCancellable> pCancellable;
    };
    mm_modem_list_bearers(
        it->second.pModem.get(), m_pCancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Data> d(static_cast<Data*>(data));
            GError* rawError = nullptr;
            GList* bearers = mm_modem_list_bearers_finish(MM_MODEM(source), result, &rawError);
            ErrorPtr error(rawError);
            if (g_cancellable_is_cancelled(d->pCancellable.get())) {
                g_list_free_full(bearers, g_object_unref);
                return;  // torn down: the watches are gone
            }
            if (error) Trace(2, "listing the bearers of " + d->path + " failed: " + error->message);
            for (GList* l = bearers; l != nullptr; l = l->next) {
                d->self->WatchBearer(MM_BEARER(l->data), d->path, d->bAnnounce);
            }
            g_list_free_full(bearers, g_object_unref);
        },
        new Data{this, modemPath, announce, GPtr<GCancellable>(G_CANCELLABLE(g_object_ref(m_pCancellable.get())))});
}

void CBackend::WatchBearer(MMBearer* bearer, const std::string& modemPath, bool announce) {
    const std::string path = mm_bearer_get_path(bearer);
    auto modem = m_modems.find(modemPath);
    if (m_bearerWatches.count(path) != 0 || modem == m_modems.end() || modem->second.bearerPaths.count(path) == 0) {
        return;
    }
    CBearerWatch& watch = m_bearerWatches[path];
    watch.pBearer.reset(MM_BEARER(g_object_ref(bearer)));
    watch.strModemPath = modemPath;
    watch.bConnected = mm_bearer_get_connected(bearer);
    struct Data {
        CBackend* self;
        std::string path;
    };
    watch.uConnectedHandler = g_signal_connect_data(
        bearer, "notify::connected",
        G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
            auto* d = static_cast<Data*>(data);
            d->self->OnBearerConnected(d->path, mm_bearer_get_connected(MM_BEARER(object)));
        }),
        new Data{this, path}, [](gpointer data, GClosure*) { delete static_cast<Data*>(data); },
        static_cast<GConnectFlags>(0));
    if (!announce) return;
    RaiseEvent(OS_DIALUP_Connected, "bearer " + path + " added");
}

void CBackend::OnBearerConnected(const std::string& bearerPath, bool connected) {
    auto it = m_bearerWatches.find(bearerPath);
    if (it == m_bearerWatches.end() || it->second.bConnected == connected) return;
    it->second.bConnected = connected;
    if (connected) {
        if (DialUnderWayOn(it->second.strModemPath)) return;  // the dial's end tells it
        RaiseEvent(OS_DIALUP_Connected, "bearer " + bearerPath + " connected");
        return;
    }
    bool ownHangUp = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [handle, c] : m_connections) {
            if (c.strBearerPath != bearerPath || !c.bHangingUp) continue;
            ownHangUp = true;
            c.bHangingUp = false;
        }
    }
    // Our own hang-up raises its event itself when it gets there first; one event either way.
    if (MarkDown(bearerPath, std::string()) || !ownHangUp) {
        RaiseEvent(OS_DIALUP_Disconnected, "bearer " + bearerPath + " disconnected");
    }
}

void CBackend::DropBearer(const std::string& bearerPath) {
    auto it = m_bearerWatches.find(bearerPath);
    if (it == m_bearerWatches.end()) return;
    g_signal_handler_disconnect(it->second.pBearer.get(), it->second.uConnectedHandler);
    m_bearerWatches.erase(it);
}

bool CBackend::MarkDown(const std::string& bearerPath, const std::string& modemPath) {
    bool wasUp = false;
    std::vector<std::shared_ptr<ppp_link::CPppLink>> links;  // of the connections gone down
    std::vector<std::shared_ptr<CNetPortConnection>> ports;
    std::vector<std::string> down;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [handle, c] : m_connections) {
            const bool match = bearerPath.empty() ? c.strModemPath == modemPath : c.strBearerPath == bearerPath;
            if (!match || c.iState != OS_DIALUP_Connected) continue;
            c.iState = OS_DIALUP_Disconnected;
            wasUp = true;
            down.push_back(c.strBearerPath);
            Trace(3, "handle " + std::to_string(handle) + " went down");
            if (auto link = TakePppLinkLocked(handle)) links.push_back(std::move(link));
            if (auto port = TakeNetPortLocked(handle)) ports.push_back(std::move(port));
        }
    }
    for (const auto& path : down) ForgetRecord(path);
    // The bearer went down (the daemon disconnected or removed it): what we applied goes too.
    for (auto& port : ports) port->Remove();
    // The bearer went down under a PPP link (another client, the modem gone): its pppd ends
    // too, off the loop thread, which its bounded stop must not hold.
    for (auto& link : links) std::thread([link] { link->Stop(); }).detach();
    return wasUp;
}

bool CBackend::DialUnderWayOn(const std::string& modemPath) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [handle, c] : m_connections) {
        if (c.bDialling && c.strModemPath == modemPath) return true;
    }
    return false;
}

// Every foreign object is dropped on the thread whose context it belongs to.
void CBackend::TearDownLoop() {
    // A dial under way or given up on leaves nothing connected behind the library.
    AwaitUnansweredDials();
    if (m_pCancellable) g_cancellable_cancel(m_pCancellable.get());
    RemoveAbandonedBearersNow();
    RemovePendingBearersNow();
    m_pppCredentials.clear();
    while (!m_bearerWatches.empty()) DropBearer(m_bearerWatches.begin()->first);
    for (auto& [path, watch] : m_modems) g_signal_handler_disconnect(watch.pModem.get(), watch.uBearersHandler);
    m_modems.clear();
    if (m_pManager) g_signal_handlers_disconnect_by_data(m_pManager.get(), this);
    m_pManager.reset();
    if (m_pConnection) g_dbus_connection_close_sync(m_pConnection.get(), nullptr, nullptr);
    m_pConnection.reset();
    Trace(3, "OS_DIALUP_Free: the loop stops");
}

int CBackend::Free() {
    // From inside a callback it would wait for itself; checked before the lifetime lock, which
    // another thread's Free may hold while it waits for this very callback to return.
    if (std::this_thread::get_id() == m_callbackThreadId.load()) {
        Trace(2, "OS_DIALUP_Free: called from a callback, refused");
        return 1;
    }
    std::lock_guard<std::mutex> life(m_lifeMutex);
    std::set<OS_DIALUP_HCONN> dialling;
    {
        // A dial under way ends with the library, silently: the cancelled call's answer that
        // comes during the stop reports nothing.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [handle, connection] : m_connections) {
            if (!connection.bDialling) continue;
            connection.bHangUpRequested = true;
            dialling.insert(handle);
        }
    }
    const bool leaveUp = m_bLeaveUp.load();
    if (leaveUp) {
        // The host leaves its links up: pppd runs on, and so does what was applied to a net
        // port (and the DHCP client keeping a lease); their records let a later start take
        // them over.
        std::map<OS_DIALUP_HCONN, std::shared_ptr<ppp_link::CPppLink>> links;
        std::map<OS_DIALUP_HCONN, std::shared_ptr<CNetPortConnection>> ports;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            links.swap(m_pppLinks);
            ports.swap(m_netPorts);
        }
        // A dial still under way is not a link to leave (nothing would take it over): its pppd
        // or its DHCP client waiting for a lease is ended, what it applied removed.
        for (auto& [handle, link] : links) {
            if (dialling.count(handle) != 0) {
                link->Stop();
                continue;
            }
            Trace(3, "OS_DIALUP_Free: handle " + std::to_string(handle) + ": pppd " + std::to_string(link->Pid()) +
                         " is left running, its link up");
            link->Release();
        }
        for (auto& [handle, port] : ports) {
            if (dialling.count(handle) != 0) {
                port->Remove();
                continue;
            }
            {
                // The DHCP client runs on with its lease; its hook's next report waits for the
                // report pipe to be read again, by the next start that takes the link over.
                std::lock_guard<std::mutex> lock(port->mutex);
                if (port->client) {
                    Trace(3, "OS_DIALUP_Free: handle " + std::to_string(handle) + ": the DHCP client " +
                                 std::to_string(port->client->Pid()) + " is left running, its lease applied");
                    port->client->Release();
                }
            }
            Trace(2, "OS_DIALUP_Free: handle " + std::to_string(handle) + ": the net port " + port->link.Interface() +
                         " is left configured");
            // Kept to the end of the process: its destructor would take the configuration away.
            new std::shared_ptr<CNetPortConnection>(std::move(port));
        }
    } else {
        // No pppd outlives the library; each one's end is bounded.
        std::map<OS_DIALUP_HCONN, std::shared_ptr<ppp_link::CPppLink>> links;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            links.swap(m_pppLinks);
        }
        for (auto& [handle, link] : links) link->Stop();
        // Nor does a net-port configuration: no one could take it away after.
        std::map<OS_DIALUP_HCONN, std::shared_ptr<CNetPortConnection>> ports;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ports.swap(m_netPorts);
        }
        for (auto& [handle, port] : ports) port->Remove();
    }
    if (m_loop.Running()) {
        if (!m_loop.Stop([this] { TearDownLoop(); }, kStopBound)) {
            Trace(1, "OS_DIALUP_Free: the loop thread did not stop in time and is left behind");
        } else {
            m_pCancellable.reset();
        }
        m_bDaemonPresent = false;
    }
    if (m_callbackThread.joinable()) {
        bool ended = false;
        {
            std::unique_lock<std::mutex> lock(m_deliverMutex);
            m_bStopCallbacks = true;
            m_deliveries.clear();
            m_deliverWake.notify_all();
            // Bounded: a callback that does not return is the host's fault, reported, not waited
            // for without end.
            ended = m_deliverEnded.wait_for(lock, kStopBound, [this] { return m_bCallbackThreadEnded; });
            if (!ended) ++m_uCallbackGeneration;  // it ends at its next look
        }
        if (ended) {
            m_callbackThread.join();
        } else {
            Trace(1, "OS_DIALUP_Free: a callback did not return in time; its thread is left behind");
            m_callbackThread.detach();
        }
        m_callbackThreadId = std::thread::id();
    }
    std::vector<std::string> ended;  // the links Free took down: their records go
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_callbacks.clear();
        for (auto& [handle, connection] : m_connections) {
            if (connection.iState == OS_DIALUP_Connected && !leaveUp) ended.push_back(connection.strBearerPath);
            connection.bDialling = false;
            connection.iState = OS_DIALUP_Disconnected;
            // A later Init meets a daemon that may reuse these object paths for others' objects.
            connection.strModemPath.clear();
            connection.strBearerPath.clear();
        }
    }
    for (const auto& path : ended) ForgetRecord(path);
    // Those left up go with their records kept: the next host to start takes them over.
    ReleaseRecordLocks();
    m_bLeaveUp = false;
    m_dialEnded.notify_all();
    return 0;
}

int CBackend::Register(OS_DIALUP_CALLBACK cb) {
    if (cb == nullptr) return static_cast<int>(kErrorInvalidParameter);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::find(m_callbacks.begin(), m_callbacks.end(), cb) == m_callbacks.end()) m_callbacks.push_back(cb);
    return 0;
}

int CBackend::UnRegister(OS_DIALUP_CALLBACK cb) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = std::find(m_callbacks.begin(), m_callbacks.end(), cb);
    if (it == m_callbacks.end()) return static_cast<int>(kErrorInvalidParameter);
    m_callbacks.erase(it);
    // Once this returns the callback is not running and is not called again; from inside a
    // callback it cannot wait for itself, and the caller knows it returns after.
    if (std::this_thread::get_id() != m_callbackThreadId.load() &&
        !m_callbackReturned.wait_for(lock, kStopBound, [&] { return m_pfnRunning != cb; })) {
        Trace(1, "OS_DIALUP_UnRegisterEvent: the callback did not return in time");
    }
    return 0;
}

MMObject* CBackend::FindModem(const std::string& device) {
    if (!m_pManager) return nullptr;
    GList* objects = g_dbus_object_manager_get_objects(G_DBUS_OBJECT_MANAGER(m_pManager.get()));
    MMObject* found = nullptr;
    for (GList* l = objects; l != nullptr; l = l->next) {
        MMObject* object = MM_OBJECT(l->data);
        GPtr<MMModem> modem(mm_object_get_modem(object));
        if (!modem) continue;
        auto same = [&](const gchar* text) { return text != nullptr && device == text; };
        auto text = [](const gchar* t) { return std::string(t != nullptr ? t : ""); };
        const std::string manufacturerModel =
            text(mm_modem_get_manufacturer(modem.get())) + " " + text(mm_modem_get_model(modem.get()));
        if (device.empty() || same(mm_object_get_path(object)) || same(mm_modem_get_primary_port(modem.get())) ||
            same(mm_modem_get_device(modem.get())) || same(mm_modem_get_model(modem.get())) ||
            device == manufacturerModel) {
            found = MM_OBJECT(g_object_ref(object));
            break;
        }
    }
    g_list_free_full(objects, g_object_unref);
    return found;
}

uint32_t CBackend::LockedSimError(const std::string& modemPath) {
    auto modem = m_modems.find(modemPath);
    if (modem == m_modems.end() || mm_modem_get_state(modem->second.pModem.get()) != MM_MODEM_STATE_LOCKED) return 0;
    switch (mm_modem_get_unlock_required(modem->second.pModem.get())) {
        case MM_MODEM_LOCK_NONE:
        case MM_MODEM_LOCK_UNKNOWN:
            return 0;
        case MM_MODEM_LOCK_SIM_PUK:
        case MM_MODEM_LOCK_SIM_PUK2:
            return kErrorSimPuk;
        default:
            return kErrorSimLocked;
    }
}

// Why a modem offers no dialling: the daemon puts a modem it cannot use in the Failed state and
// says why there, not in an error.
uint32_t CBackend::UnusableModemError(MMObject* object) {
    GPtr<MMModem> modem(mm_object_get_modem(object));
    if (!modem || mm_modem_get_state(modem.get()) != MM_MODEM_STATE_FAILED) {
        Trace(1, std::string("OS_DIALUP_Connect: the modem ") + mm_object_get_path(object) + " offers no dialling");
        return kErrorNoModem;
    }
    const MMModemStateFailedReason reason = mm_modem_get_state_failed_reason(modem.get());
    const uint32_t number = reason == MM_MODEM_STATE_FAILED_REASON_SIM_MISSING ||
                                    reason == MM_MODEM_STATE_FAILED_REASON_SIM_ERROR
                                ? kErrorSimMissing
                                : kErrorOther;
    const char* nick = mm_modem_state_failed_reason_get_string(reason);
    Trace(1, std::string("OS_DIALUP_Connect: the modem ") + mm_object_get_path(object) +
                 " is in the Failed state, StateFailedReason " + (nick != nullptr ? nick : "?") + " -> error " +
                 std::to_string(number));
    return number;
}

int CBackend::Connect(const DialParams* params, int connectType, OS_DIALUP_CALLBACK progress,
                      OS_DIALUP_HCONN* handle, uint32_t* error) {
    if (params == nullptr || handle == nullptr) {
        if (error) *error = kErrorInvalidParameter;
        return static_cast<int>(kErrorInvalidParameter);
    }
    // A text that is not valid UTF-16 is refused: read as empty, a device name would dial the
    // first modem and a password would dial without one.
    struct FieldCheck {
        const char* name;
        const WideChar* field;
        size_t units;
    };
    const FieldCheck fields[] = {{"profile name", params->wszProfileName, 256},
                                 {"device name", params->wszDeviceName, 256},
                                 {"user name", params->wszUserName, 256},
                                 {"password", params->wszPassword, 256},
                                 {"phone number", params->wszPhoneNumber, 32},
                                 {"APN", params->wszApn, 128}};
    for (const FieldCheck& f : fields) {
        std::string text;
        const bool valid = mm_support::FieldToUtf8Checked(f.field, f.units, &text);
        std::fill(text.begin(), text.end(), '\0');
        if (!valid) {
            Trace(1, std::string("OS_DIALUP_Connect: the ") + f.name + " is not valid UTF-16 -> error " +
                         std::to_string(kErrorInvalidParameter));
            if (error) *error = kErrorInvalidParameter;
            return static_cast<int>(kErrorInvalidParameter);
        }
    }
    std::string device = FieldToUtf8(params->wszDeviceName, 256);
    OS_DIALUP_HCONN h = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (device.empty()) device = m_strModemName;
        h = m_nextHandle++;
        CConnection c;
        c.strProfileName = Utf8ToUtf16(FieldToUtf8(params->wszProfileName, 256));
        c.strDeviceName = Utf8ToUtf16(device);
        c.pfnProgress = progress;
        c.uBoundMs = DialBoundMs();
        c.strApn = params->bSkipApn ? std::string() : FieldToUtf8(params->wszApn, 128);
        m_connections[h] = c;
    }
    *handle = h;
    Trace(3, "OS_DIALUP_Connect: handle " + std::to_string(h) + ", device \"" + device + "\", number \"" +
                 FieldToUtf8(params->wszPhoneNumber, 32) + "\" (not sent), password (" +
                 (params->wszPassword[0] != 0 ? "set" : "empty") + "), type " + std::to_string(connectType));
    std::string apn = params->bSkipApn ? std::string() : FieldToUtf8(params->wszApn, 128);
    std::string user = FieldToUtf8(params->wszUserName, 256);
    std::string password = FieldToUtf8(params->wszPassword, 256);
    if (!m_bDaemonPresent ||
        !Post([this, h, device, apn, user, password] { StartDial(h, device, apn, user, password); })) {
        std::fill(password.begin(), password.end(), '\0');
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections[h].bDialling = false;
            m_connections[h].iState = OS_DIALUP_Disconnected;
            m_connections[h].uError = kErrorDaemonAbsent;
        }
        if (error) *error = kErrorDaemonAbsent;
        Trace(1, "OS_DIALUP_Connect: the modem service is not running");
        return static_cast<int>(kErrorDaemonAbsent);
    }
    std::fill(password.begin(), password.end(), '\0');
    if (progress != nullptr) return 0;
    // Without a callback the caller waits for the outcome: the loop gives the dial up at its
    // bound; this wait is only the backstop for a loop that does not answer.
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_connections[h].uBoundMs) + kStopBound;
    const bool ended = m_dialEnded.wait_until(lock, deadline, [&] { return !m_connections[h].bDialling; });
    CConnection& c = m_connections[h];
    if (!ended) {
        // Nothing reports for this dial any more; a late reply finds it ended and hangs it up.
        c.bDialling = false;
        c.bHangUpRequested = true;
        c.iState = OS_DIALUP_Disconnected;
        c.uError = kErrorTimeout;
        Trace(1, "OS_DIALUP_Connect: handle " + std::to_string(h) + " had no outcome in time -> error " +
                     std::to_string(kErrorTimeout));
    }
    if (c.iState == OS_DIALUP_Connected) return 0;
    const uint32_t failure = c.uError != 0 ? c.uError : kErrorAborted;
    if (error) *error = failure;
    return static_cast<int>(failure);
}

void CBackend::StartDial(OS_DIALUP_HCONN handle, std::string device, std::string apn, std::string user,
                         std::string password) {
    Report(handle, OS_DIALUP_OpeningPort, 0);
    GPtr<MMObject> object(FindModem(device));
    if (!object) {
        Trace(1, "OS_DIALUP_Connect: no modem named \"" + device + "\"");
        FailDial(handle, kErrorNoModem);
        return;
    }
    uint32_t boundMs = kDefaultDialBoundMs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections[handle].strModemPath = mm_object_get_path(object.get());
        boundMs = m_connections[handle].uBoundMs;
    }
    {
        // The bearers there before the dial are not the dial's, whatever becomes of it.
        std::set<std::string>& before = m_bearersBefore[handle];
        GPtr<MMModem> modem(mm_object_get_modem(object.get()));
        gchar** paths = modem ? mm_modem_dup_bearer_paths(modem.get()) : nullptr;
        for (gchar** p = paths; p != nullptr && *p != nullptr; ++p) before.insert(*p);
        g_strfreev(paths);
    }
    GPtr<MMModemSimple> simple(mm_object_get_modem_simple(object.get()));
    if (!simple) {
        FailDial(handle, UnusableModemError(object.get()));
        return;
    }
    Report(handle, OS_DIALUP_PortOpened, 0);
    // What the daemon says while Simple.Connect runs: the modem's state for the progress, the
    // registration state for why it may fail.
    struct Dial {
        CBackend* self;
        OS_DIALUP_HCONN handle;
        GPtr<MMModem> modem;
        GPtr<MMModem3gpp> modem3gpp;
        gulong uStateHandler = 0;
        gulong uRegistrationHandler = 0;
        bool bRegistrationDenied = false;
        GSource* pBound = nullptr;  // ours (a reference); gives the dial up when it fires
    };
    auto dial = std::make_unique<Dial>();
    dial->self = this;
    dial->handle = handle;
    dial->modem.reset(mm_object_get_modem(object.get()));
    dial->modem3gpp.reset(mm_object_get_modem_3gpp(object.get()));
    if (dial->modem) {
        dial->uStateHandler = g_signal_connect(
            dial->modem.get(), "state-changed", G_CALLBACK(+[](MMModem*, gint, gint newState, guint, gpointer data) {
                auto* d = static_cast<Dial*>(data);
                if (newState == MM_MODEM_STATE_CONNECTING) d->self->ReportUpTo(d->handle, OS_DIALUP_ConnectDevice);
                if (newState == MM_MODEM_STATE_CONNECTED) d->self->ReportUpTo(d->handle, OS_DIALUP_DeviceConnected);
            }),
            dial.get());
    }
    if (dial->modem3gpp) {
        // The daemon gives up on a denied registration with a plain network time-out; the state it
        // showed on the way (before it settles to idle) tells the two apart.
        auto note = +[](MMModem3gpp* modem3gpp, GParamSpec*, gpointer data) {
            const MMModem3gppRegistrationState state = mm_modem_3gpp_get_registration_state(modem3gpp);
            auto* d = static_cast<Dial*>(data);
            if (state == MM_MODEM_3GPP_REGISTRATION_STATE_IDLE || state == MM_MODEM_3GPP_REGISTRATION_STATE_UNKNOWN) {
                return;
            }
            d->bRegistrationDenied = state == MM_MODEM_3GPP_REGISTRATION_STATE_DENIED;
        };
        note(dial->modem3gpp.get(), nullptr, dial.get());
        dial->uRegistrationHandler =
            g_signal_connect(dial->modem3gpp.get(), "notify::registration-state", G_CALLBACK(note), dial.get());
    }
    GPtr<MMSimpleConnectProperties> properties(mm_simple_connect_properties_new());
    if (!apn.empty()) mm_simple_connect_properties_set_apn(properties.get(), apn.c_str());
    if (!user.empty()) {
        mm_simple_connect_properties_set_user(properties.get(), user.c_str());
        mm_simple_connect_properties_set_allowed_auth(
            properties.get(), static_cast<MMBearerAllowedAuth>(MM_BEARER_ALLOWED_AUTH_PAP | MM_BEARER_ALLOWED_AUTH_CHAP));
    }
    if (!password.empty()) mm_simple_connect_properties_set_password(properties.get(), password.c_str());
    {
        // Kept for pppd, should the daemon hand over a port for PPP.
        CPppCredentials& credentials = m_pppCredentials[handle];
        credentials.strUser = user;
        credentials.strPassword = password;
    }
    std::fill(password.begin(), password.end(), '\0');
    mm_simple_connect_properties_set_ip_type(properties.get(), MM_BEARER_IP_FAMILY_IPV4);
    // Our own bound gives the dial up; the call itself waits longer for the daemon's answer.
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(simple.get()), static_cast<gint>(boundMs) + kLateReplyMs);
    dial->pBound = g_timeout_source_new(boundMs);
    g_source_set_callback(
        dial->pBound,
        [](gpointer data) -> gboolean {
            auto* d = static_cast<Dial*>(data);
            d->self->OnDialBound(d->handle);
            return G_SOURCE_REMOVE;
        },
        dial.get(), nullptr);
    g_source_attach(dial->pBound, g_main_context_get_thread_default());
    mm_modem_simple_connect(
        simple.get(), properties.get(), m_pCancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Dial> d(static_cast<Dial*>(data));
            if (d->pBound != nullptr) {
                g_source_destroy(d->pBound);
                g_source_unref(d->pBound);
            }
            if (d->uStateHandler != 0) g_signal_handler_disconnect(d->modem.get(), d->uStateHandler);
            if (d->uRegistrationHandler != 0) g_signal_handler_disconnect(d->modem3gpp.get(), d->uRegistrationHandler);
            GError* rawError = nullptr;
            MMBearer* bearer = mm_modem_simple_connect_finish(MM_MODEM_SIMPLE(source), result, &rawError);
            ErrorPtr error(rawError);
            d->self->OnDialDone(d->handle, bearer, error.get(), d->bRegistrationDenied);
        },
        dial.release());
}

void CBackend::OnDialDone(OS_DIALUP_HCONN handle, MMBearer* rawBearer, GError* error, bool registrationDenied) {
    GPtr<MMBearer> bearer(rawBearer);
    bool ended = false;
    bool hangUp = false;
    bool pppUp = false;
    std::string modemPath;
    CPppCredentials credentials;
    auto kept = m_pppCredentials.find(handle);
    if (kept != m_pppCredentials.end()) {
        credentials = std::move(kept->second);
        m_pppCredentials.erase(kept);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& c = m_connections[handle];
        ended = !c.bDialling;
        hangUp = c.bHangUpRequested;
        pppUp = c.bPppUp || c.bDhcpUp;  // our own link is up: the dial ends now
        modemPath = c.strModemPath;
        if (bearer) c.strBearerPath = mm_bearer_get_path(bearer.get());
    }
    // The daemon's dial is over: what it made is known now, no later bearer is its.
    m_bearersBefore.erase(handle);
    const bool abandoned = m_abandoned.count(handle) != 0;
    if (abandoned) RemoveAbandonedBearers(modemPath);
    m_abandoned.erase(handle);
    if (!bearer) {
        if (ended) {
            Trace(3, "OS_DIALUP_Connect: handle " + std::to_string(handle) + " had already ended; its late reply: " +
                         (error != nullptr ? mm_support::ErrorName(error) : std::string("none")));
            return;
        }
        uint32_t number = TranslateError(error, "Modem.Simple.Connect", registrationDenied);
        const uint32_t locked = LockedSimError(modemPath);
        if (locked != 0 && (number == 691 || number == kErrorSimLocked || number == kErrorSimPuk)) {
            // The daemon refuses a locked modem as "unauthorized": the SIM's lock is the cause.
            Trace(1, "Modem.Simple.Connect: the modem " + modemPath + " is locked by its SIM -> error " +
                         std::to_string(locked));
            number = locked;
        }
        FailDial(handle, number);
        return;
    }
    const std::string path = mm_bearer_get_path(bearer.get());
    // The dial ends here, silently, and its bearer is taken down and deleted (deleting a bearer
    // disconnects it first).
    const auto endSilently = [&](const char* why) {
        Trace(3, std::string("OS_DIALUP_Connect: ") + why + ", deleting its bearer " + path);
        auto modem = m_modems.find(modemPath);
        if (modem != m_modems.end()) {
            mm_modem_delete_bearer(modem->second.pModem.get(), path.c_str(), nullptr, nullptr, nullptr);
        }
        std::shared_ptr<CNetPortConnection> port;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections[handle].bDialling = false;
            m_connections[handle].iState = OS_DIALUP_Disconnected;
            port = TakeNetPortLocked(handle);
        }
        if (port) port->Remove();
        m_dialEnded.notify_all();
    };
    if (hangUp || ended) {
        endSilently("hung up or given up while dialling");
        return;
    }
    // A port handed over for PPP: connected once pppd's link is up (this runs again then).
    if (!pppUp && StartPpp(handle, bearer.get(), modemPath, std::move(credentials))) return;
    // A net port asking for DHCP: connected once the client's lease is applied (this runs again then).
    if (!pppUp && StartDhcp(handle, bearer.get(), modemPath)) return;
    // A net port: connected once its configuration is applied.
    if (!pppUp) {
        const uint32_t number = ApplyNetPort(handle, bearer.get());
        if (number != 0) {
            FailDial(handle, number);
            DeleteBearer(modemPath, path);
            return;
        }
    }
    ReportUpTo(handle, OS_DIALUP_Authenticated);
    // The dial is over and the connection up before anyone hears of it: a hang-up made from
    // the Connected report (or from any thread as it arrives) meets a connection to hang up,
    // not a dial under way that has already gone past its last look at the hang-up request.
    OS_DIALUP_CALLBACK progress = nullptr;
    bool hungUpMeanwhile = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        CConnection& c = m_connections[handle];
        hungUpMeanwhile = c.bHangUpRequested || !c.bDialling;
        if (!hungUpMeanwhile) {
            c.bDialling = false;
            c.iState = OS_DIALUP_Connected;
            progress = c.pfnProgress;
        }
    }
    if (hungUpMeanwhile) {
        endSilently("hung up as it connected");
        return;
    }
    // Written before a caller waiting for the dial's end wakes: a host that leaves its links up
    // as soon as the dial returns (and frees the library) leaves it recorded.
    WriteRecord(handle, bearer.get());  // a PPP link or a static net port; nothing for others
    m_dialEnded.notify_all();
    Trace(3, "OS_DIALUP_Connect: handle " + std::to_string(handle) + " connected on bearer " + path);
    auto modem = m_modems.find(modemPath);
    if (modem != m_modems.end()) modem->second.bearerPaths.insert(path);
    WatchBearer(bearer.get(), modemPath, false);
    auto watch = m_bearerWatches.find(path);
    if (watch != m_bearerWatches.end()) watch->second.bConnected = true;
    if (progress != nullptr) Deliver([progress] { progress(OS_DIALUP_Connected, 0); });
    RaiseEvent(OS_DIALUP_Connected, "handle " + std::to_string(handle) + " connected");
}

void CBackend::OnDialBound(OS_DIALUP_HCONN handle) {
    uint32_t boundMs = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(handle);
        if (it == m_connections.end() || !it->second.bDialling) return;
        boundMs = it->second.uBoundMs;
    }
    Trace(1, "OS_DIALUP_Connect: handle " + std::to_string(handle) + " had no outcome within " +
                 std::to_string(boundMs) + " ms (dial_timeout_ms) -> error " + std::to_string(kErrorTimeout));
    FailDial(handle, kErrorTimeout);
    AbandonDial(handle);
}

void CBackend::AbandonDial(OS_DIALUP_HCONN handle) {
    auto before = m_bearersBefore.find(handle);
    if (before == m_bearersBefore.end()) return;  // the daemon has answered: nothing goes on
    CAbandonedDial dial;
    dial.bearersBefore = before->second;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(handle);
        if (it == m_connections.end()) return;
        dial.strModemPath = it->second.strModemPath;
        dial.strApn = it->second.strApn;
    }
    const std::string modemPath = dial.strModemPath;
    m_abandoned[handle] = std::move(dial);
    RemoveAbandonedBearers(modemPath);
}

// A bearer is an abandoned dial's when it appeared on its modem after the dial began and asks
// for the dial's APN (a bearer not yet read is taken as the dial's: another client's dial on
// the same modem at that moment is the rare case, a bearer left connected the common one).
void CBackend::RemoveAbandonedBearers(const std::string& modemPath) {
    auto modem = m_modems.find(modemPath);
    if (modem == m_modems.end()) return;
    std::set<std::string> now;
    gchar** paths = mm_modem_dup_bearer_paths(modem->second.pModem.get());
    for (gchar** p = paths; p != nullptr && *p != nullptr; ++p) now.insert(*p);
    g_strfreev(paths);
    for (auto& [handle, dial] : m_abandoned) {
        if (dial.strModemPath != modemPath) continue;
        for (const std::string& path : now) {
            if (dial.bearersBefore.count(path) != 0 || m_removing.count(path) != 0) continue;
            auto watch = m_bearerWatches.find(path);
            if (watch != m_bearerWatches.end() && !dial.strApn.empty()) {
                GPtr<MMBearerProperties> properties(mm_bearer_get_properties(watch->second.pBearer.get()));
                const gchar* apn = properties ? mm_bearer_properties_get_apn(properties.get()) : nullptr;
                if (apn != nullptr && dial.strApn != apn) continue;
            }
            Trace(3, "OS_DIALUP_Connect: handle " + std::to_string(handle) +
                         " was given up or hung up; deleting the bearer its dial made: " + path);
            m_removing.insert(path);
            dial.bBearerTaken = true;
            struct Data {
                CBackend* self;
                std::string path;
                GPtr<GCancellable> pCancellable;
            };
            mm_modem_delete_bearer(
                modem->second.pModem.get(), path.c_str(), nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Data> d(static_cast<Data*>(data));
                    GError* rawError = nullptr;
                    const gboolean ok = mm_modem_delete_bearer_finish(MM_MODEM(source), result, &rawError);
                    ErrorPtr e(rawError);
                    if (g_cancellable_is_cancelled(d->pCancellable.get())) return;  // torn down
                    d->self->m_removing.erase(d->path);
                    if (!ok) Trace(2, "deleting the bearer " + d->path + " failed: " + mm_support::ErrorName(e.get()));
                },
                new Data{this, path, GPtr<GCancellable>(G_CANCELLABLE(g_object_ref(m_pCancellable.get())))});
        }
    }
}

void CBackend::RemoveAbandonedBearersNow() {
    std::map<std::string, std::set<std::string>> keep;  // by modem: the bearers not ours
    for (const auto& [handle, before] : m_bearersBefore) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(handle);
        if (it == m_connections.end() || it->second.strModemPath.empty()) continue;
        keep.emplace(it->second.strModemPath, before);
    }
    for (const auto& [handle, dial] : m_abandoned) keep.emplace(dial.strModemPath, dial.bearersBefore);
    for (const auto& [modemPath, before] : keep) {
        auto modem = m_modems.find(modemPath);
        if (modem == m_modems.end()) continue;
        gchar** paths = mm_modem_dup_bearer_paths(modem->second.pModem.get());
        for (gchar** p = paths; p != nullptr && *p != nullptr; ++p) {
            if (before.count(*p) == 0) DeleteBearerNow(modem->second.pModem.get(), *p, "a dial under way");
        }
        g_strfreev(paths);
    }
    m_abandoned.clear();
    m_bearersBefore.clear();
    m_removing.clear();
}

void CBackend::RemovePendingBearersNow() {
    // A dial whose bearer is up while its own link (pppd, the DHCP client) was still coming up
    // ends with the library, its bearer with it: the link's end, which deletes the bearer when
    // the loop runs on, may come only after the loop has stopped.
    for (const auto& [handle, bearer] : m_pendingBearers) {
        std::string modemPath;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_connections.find(handle);
            if (it != m_connections.end()) modemPath = it->second.strModemPath;
        }
        auto modem = m_modems.find(modemPath);
        if (!bearer || modem == m_modems.end()) continue;
        DeleteBearerNow(modem->second.pModem.get(), mm_bearer_get_path(bearer.get()), "a dial whose link was coming up");
    }
    m_pendingBearers.clear();
}

void CBackend::DeleteBearerNow(MMModem* modem, const std::string& path, const char* whose) {
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(modem), kTeardownCallMs);
    GError* rawError = nullptr;
    const gboolean ok = mm_modem_delete_bearer_sync(modem, path.c_str(), nullptr, &rawError);
    ErrorPtr e(rawError);
    Trace(ok ? 3 : 2, std::string("OS_DIALUP_Free: the bearer of ") + whose + ", " + path +
                          (ok ? ", deleted" : ", not deleted: " + mm_support::ErrorName(e.get())));
}

void CBackend::AwaitUnansweredDials() {
    if (m_bearersBefore.empty() || !m_pCancellable) return;
    std::vector<OS_DIALUP_HCONN> unanswered;
    for (const auto& [handle, before] : m_bearersBefore) unanswered.push_back(handle);
    {
        // They end here, silently: the daemon's answer that comes during the wait reports
        // nothing, and a bearer it brings is deleted.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (OS_DIALUP_HCONN handle : unanswered) {
            auto it = m_connections.find(handle);
            if (it == m_connections.end()) continue;
            it->second.bDialling = false;
            it->second.iState = OS_DIALUP_Disconnected;
        }
    }
    m_dialEnded.notify_all();
    for (OS_DIALUP_HCONN handle : unanswered) {
        if (m_abandoned.count(handle) == 0) AbandonDial(handle);
    }
    Trace(3, "OS_DIALUP_Free: waiting up to " + std::to_string(kUnansweredDialWaitMs) + " ms for the daemon to answer " +
                 std::to_string(unanswered.size()) + " dial(s) under way");
    GMainContext* context = g_main_context_get_thread_default();
    bool expired = false;
    GSource* timer = g_timeout_source_new(kUnansweredDialWaitMs);
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer, context);
    // A dial is done with once the daemon has answered it (OnDialDone removes it from
    // m_bearersBefore) or once a deletion of the bearer it made was sent (the flush below puts
    // it on the wire; its answer may wait on a modem that hangs).
    const auto waiting = [this] {
        size_t open = 0;
        for (const auto& [handle, before] : m_bearersBefore) {
            auto dial = m_abandoned.find(handle);
            if (dial == m_abandoned.end() || !dial->second.bBearerTaken) ++open;
        }
        return open;
    };
    while (waiting() != 0 && !expired) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (waiting() != 0) {
        Trace(2, "OS_DIALUP_Free: the daemon neither answered nor made a bearer for " + std::to_string(waiting()) +
                     " dial(s) in time; a bearer it makes for them later stays behind");
    } else {
        Trace(3, "OS_DIALUP_Free: every dial under way was answered or had its bearer deleted");
    }
    // The deletions sent meanwhile go out before the connection closes.
    if (m_pConnection) g_dbus_connection_flush_sync(m_pConnection.get(), nullptr, nullptr);
}

// ---- PPP on the port the daemon hands over ----------------------------------------------------
// The daemon dials (ATD, CONNECT) and hands the port over; pppd negotiates the link on it, and
// its ip-up hook says when the link carries traffic: only then is the dial connected. pppd's end
// is the link's end: before that, the dial's failure (its number from pppd's exit status); after
// it, a drop, and the bearer is disconnected, since the daemon does not see a PPP line drop.

bool CBackend::StartPpp(OS_DIALUP_HCONN handle, MMBearer* bearer, const std::string& modemPath,
                        CPppCredentials credentials) {
    GPtr<MMBearerIpConfig> ip(mm_bearer_get_ipv4_config(bearer));
    if (!ip || mm_bearer_ip_config_get_method(ip.get()) != MM_BEARER_IP_METHOD_PPP) return false;
    const std::string path = mm_bearer_get_path(bearer);
    ppp_link::SPppOptions options;
    options.strPppdPath = PppdPath();
    options.strHookPath = PppHookPath();
    const gchar* port = mm_bearer_get_interface(bearer);
    options.strPort = port != nullptr ? port : "";
    const bool hookThere = ::access(options.strHookPath.c_str(), X_OK) == 0;
    options.strUser = credentials.strUser;
    options.uStopBoundMs = PppStopBoundMs();
    options.uMtu = kPppMtu;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        options.uUpBoundMs = m_connections[handle].uBoundMs;
    }
    ReportUpTo(handle, OS_DIALUP_AllDevicesConnected);
    int number = 0;
    std::unique_ptr<ppp_link::CPppLink> link;
    if (!options.strPort.empty() && hookThere) {
        link = ppp_link::CPppLink::Start(
            options, std::move(credentials.strPassword),
            [this, handle](const ppp_link::SPppConfig& config) { Post([this, handle, config] { OnPppUp(handle, config); }); },
            [this, handle](int status) { Post([this, handle, status] { OnPppEnded(handle, status); }); }, &number);
    }
    credentials.Wipe();
    if (!link) {
        Trace(1, "OS_DIALUP_Connect: handle " + std::to_string(handle) + ": pppd (" + options.strPppdPath +
                     ") could not be started on the port \"" + options.strPort + "\" of " + path + ": " +
                     (number != 0 ? std::strerror(number)
                      : !hookThere ? "its ip-up hook " + options.strHookPath + " is missing"
                                   : std::string("the bearer names no port")) +
                     " -> error " +
                     std::to_string(kErrorPppMissing));
        FailDial(handle, kErrorPppMissing);
        DeleteBearer(modemPath, path);
        return true;
    }
    Trace(3, "OS_DIALUP_Connect: handle " + std::to_string(handle) + ": pppd " + std::to_string(link->Pid()) +
                 " runs on the port \"" + options.strPort + "\" of " + path +
                 (options.strUser.empty() ? ", no user name" : ", user name and password (through its pipe)"));
    // A hang-up that came while pppd was being started found no link to end: it is ended here,
    // and its end (OnPppEnded) ends the dial silently and deletes the bearer, as for a hang-up
    // that found it.
    std::shared_ptr<ppp_link::CPppLink> orphan;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(handle);
        if (it == m_connections.end() || !it->second.bDialling || it->second.bHangUpRequested) {
            orphan = std::shared_ptr<ppp_link::CPppLink>(link.release());
        } else {
            m_pppLinks[handle] = std::shared_ptr<ppp_link::CPppLink>(link.release());
        }
    }
    m_pendingBearers[handle].reset(MM_BEARER(g_object_ref(bearer)));
    if (orphan) {
        Trace(3, "OS_DIALUP_Connect: handle " + std::to_string(handle) + " was hung up while pppd " +
                     std::to_string(orphan->Pid()) + " started: it is ended");
        std::thread([orphan] { orphan->Stop(); }).detach();  // bounded; the loop does not wait
        return true;
    }
    ReportUpTo(handle, OS_DIALUP_Authenticate);
    return true;
}

void CBackend::OnPppUp(OS_DIALUP_HCONN handle, const ppp_link::SPppConfig& config) {
    std::string dns;
    for (const std::string& d : config.dns) dns += " " + d;
    Trace(3, "OS_DIALUP_Connect: handle " + std::to_string(handle) + ": the PPP link is up: interface " +
                 config.strInterface + ", address " + config.strLocal + ", peer " + config.strPeer + ", dns" +
                 (dns.empty() ? std::string(" none") : dns));
    auto kept = m_pendingBearers.find(handle);
    if (kept == m_pendingBearers.end()) return;
    GPtr<MMBearer> bearer(std::move(kept->second));
    m_pendingBearers.erase(kept);
    std::shared_ptr<ppp_link::CPppLink> orphan;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        CConnection& c = m_connections[handle];
        if (!c.bDialling || c.bHangUpRequested) {
            // Hung up or failed meanwhile: whoever did so ends pppd, unless it started after.
            orphan = TakePppLinkLocked(handle);
        } else {
            c.bPppUp = true;
            c.strOwnLink = config.strInterface + " " + config.strLocal + " " +
                           (config.strPeer.empty() ? std::string("-") : config.strPeer) + " " + std::to_string(kPppMtu) +
                           dns;
        }
    }
    if (orphan) {
        std::thread([orphan] { orphan->Stop(); }).detach();  // bounded; the loop does not wait
        return;
    }
    if (!bearer) return;
    OnDialDone(handle, bearer.release(), nullptr, false);
}

void CBackend::OnPppEnded(OS_DIALUP_HCONN handle, int status) {
    std::shared_ptr<ppp_link::CPppLink> link;
    bool dialling = false;
    bool hangUp = false;
    bool connected = false;
    std::string bearerPath;
    std::string modemPath;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        link = TakePppLinkLocked(handle);
        auto it = m_connections.find(handle);
        if (it == m_connections.end()) return;
        CConnection& c = it->second;
        dialling = c.bDialling;
        // A link someone took out of the table was ended on purpose (a hang-up, Free).
        hangUp = c.bHangUpRequested || !link || link->StopRequested();
        connected = c.iState == OS_DIALUP_Connected;
        modemPath = c.strModemPath;
        bearerPath = c.strBearerPath;
        c.bPppUp = false;
        c.strOwnLink.clear();
        // Ours from here: the bearer going down raises nothing more than the drop below.
        if (connected && !hangUp) c.bHangingUp = true;
    }
    GPtr<MMBearer> pending;
    auto kept = m_pendingBearers.find(handle);
    if (kept != m_pendingBearers.end()) {
        pending = std::move(kept->second);
        m_pendingBearers.erase(kept);
    }
    if (pending && bearerPath.empty()) bearerPath = mm_bearer_get_path(pending.get());
    // pppd's exit statuses that say most about a link that never came up.
    const char* meaning = status == 4    ? ": the kernel has no PPP support (/dev/ppp)"
                          : status == 2  ? ": an option was refused"
                          : status == 3  ? ": it is not run as root"
                          : status == 7  ? ": the port could not be opened"
                          : status == 19 ? ": the network refused the user name or password"
                          : status == 16 ? ": the modem hung up"
                                         : "";
    Trace(hangUp ? 3 : 1, "handle " + std::to_string(handle) + ": pppd ended (" +
                              (status >= 0 ? "exit status " + std::to_string(status) + meaning
                               : status == ppp_link::kEndUpTimedOut ? std::string("no link within the bound")
                               : status == ppp_link::kEndNotOurs
                                   ? std::string("taken over, not our child: its exit status is not known")
                                   : std::string("killed")) +
                              ")" + (hangUp ? ", hung up" : ""));
    if (dialling) {
        if (hangUp) {
            EndHungUpDial(handle);
        } else {
            const uint32_t number = PppFailure(status);
            Trace(1, "OS_DIALUP_Connect: handle " + std::to_string(handle) + ": the PPP link failed -> error " +
                         std::to_string(number));
            FailDial(handle, number);
        }
        if (!bearerPath.empty()) DeleteBearer(modemPath, bearerPath);
        return;
    }
    if (!connected || hangUp) return;  // our hang-up goes on with the bearer
    // The line dropped: the connection is down now, and the daemon's bearer with it.
    DropOwnLink(handle, modemPath, bearerPath, "the PPP link ended");
}

void CBackend::DropOwnLink(OS_DIALUP_HCONN handle, const std::string& modemPath, const std::string& bearerPath,
                           const std::string& why) {
    MarkDown(bearerPath, std::string());
    RaiseEvent(OS_DIALUP_Disconnected, "handle " + std::to_string(handle) + ": " + why);
    auto modem = m_modems.find(modemPath);
    GPtr<MMModemSimple> simple(modem != m_modems.end() ? mm_object_get_modem_simple(modem->second.pObject.get())
                                                       : nullptr);
    if (!simple) return;
    struct Data {
        CBackend* self;
        OS_DIALUP_HCONN handle;
        std::string path;
        GPtr<GCancellable> pCancellable;
    };
    mm_modem_simple_disconnect(
        simple.get(), bearerPath.c_str(), m_pCancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Data> d(static_cast<Data*>(data));
            GError* rawError = nullptr;
            const gboolean ok = mm_modem_simple_disconnect_finish(MM_MODEM_SIMPLE(source), result, &rawError);
            ErrorPtr e(rawError);
            if (g_cancellable_is_cancelled(d->pCancellable.get())) return;  // torn down
            if (ok) return;  // the bearer's own change clears bHangingUp
            Trace(2, "disconnecting the bearer " + d->path + " after its own link ended failed: " +
                         mm_support::ErrorName(e.get()));
            std::lock_guard<std::mutex> lock(d->self->m_mutex);
            d->self->m_connections[d->handle].bHangingUp = false;
        },
        new Data{this, handle, bearerPath, GPtr<GCancellable>(G_CANCELLABLE(g_object_ref(m_pCancellable.get())))});
}

void CBackend::DeleteBearer(const std::string& modemPath, const std::string& bearerPath) {
    auto modem = m_modems.find(modemPath);
    if (modem == m_modems.end()) return;
    mm_modem_delete_bearer(modem->second.pModem.get(), bearerPath.c_str(), nullptr, nullptr, nullptr);
}

std::shared_ptr<ppp_link::CPppLink> CBackend::TakePppLinkLocked(OS_DIALUP_HCONN handle) {
    auto it = m_pppLinks.find(handle);
    if (it == m_pppLinks.end()) return nullptr;
    std::shared_ptr<ppp_link::CPppLink> link = std::move(it->second);
    m_pppLinks.erase(it);
    return link;
}

std::shared_ptr<CNetPortConnection> CBackend::TakeNetPortLocked(OS_DIALUP_HCONN handle) {
    auto it = m_netPorts.find(handle);
    if (it == m_netPorts.end()) return nullptr;
    std::shared_ptr<CNetPortConnection> port = std::move(it->second);
    m_netPorts.erase(it);
    return port;
}

// ---- the IP configuration of a net port ---------------------------------------------------------
// The daemon brings the bearer up on a network interface of the modem (wwan0) and says which
// configuration the network gave; applying it is whoever dialled's job.
namespace {
bool ReadIpConfig(MMBearerIpConfig* ip, int family, net_port::SIpConfig* out) {
    if (ip == nullptr || mm_bearer_ip_config_get_method(ip) != MM_BEARER_IP_METHOD_STATIC) return false;
    const gchar* address = mm_bearer_ip_config_get_address(ip);
    if (address == nullptr || *address == '\0') return false;
    out->iFamily = family;
    out->strAddress = address;
    out->uPrefix = mm_bearer_ip_config_get_prefix(ip);
    if (out->uPrefix == 0) out->uPrefix = family == AF_INET ? 32 : 128;
    const gchar* gateway = mm_bearer_ip_config_get_gateway(ip);
    if (gateway != nullptr) out->strGateway = gateway;
    const gchar** dns = mm_bearer_ip_config_get_dns(ip);
    for (const gchar** d = dns; d != nullptr && *d != nullptr; ++d) out->dns.push_back(*d);
    out->uMtu = mm_bearer_ip_config_get_mtu(ip);
    return true;
}
}  // namespace

uint32_t CBackend::ApplyNetPort(OS_DIALUP_HCONN handle, MMBearer* bearer) {
    GPtr<MMBearerIpConfig> ip4(mm_bearer_get_ipv4_config(bearer));
    GPtr<MMBearerIpConfig> ip6(mm_bearer_get_ipv6_config(bearer));
    const MMBearerIpMethod method4 = ip4 ? mm_bearer_ip_config_get_method(ip4.get()) : MM_BEARER_IP_METHOD_UNKNOWN;
    const MMBearerIpMethod method6 = ip6 ? mm_bearer_ip_config_get_method(ip6.get()) : MM_BEARER_IP_METHOD_UNKNOWN;
    const std::string prefix = "OS_DIALUP_Connect: handle " + std::to_string(handle) + ": ";
    // IPv4 by DHCP went to StartDhcp. IPv6 by DHCP is the kernel's: the router advertisements
    // it takes on the interface configure it. Alone, it would leave nothing of ours to know the
    // link by before it is reported connected: refused.
    if (method6 == MM_BEARER_IP_METHOD_DHCP) {
        if (method4 != MM_BEARER_IP_METHOD_STATIC) {
            Trace(1, prefix + "the bearer asks for IPv6 by dhcp alone, which this library does not run -> error " +
                         std::to_string(kErrorDhcpUnsupported));
            return kErrorDhcpUnsupported;
        }
        Trace(3, prefix + "IPv6 by dhcp is left to the router advertisements the kernel takes on the interface");
    }
    std::vector<net_port::SIpConfig> configs;
    net_port::SIpConfig config;
    if (ReadIpConfig(ip4.get(), AF_INET, &config)) configs.push_back(config);
    config = net_port::SIpConfig();
    if (ReadIpConfig(ip6.get(), AF_INET6, &config)) configs.push_back(config);
    if (configs.empty()) return 0;  // nothing of ours to apply (the test mode's bearers)
    const gchar* name = mm_bearer_get_interface(bearer);
    const std::string interfaceName = name != nullptr ? name : "";
    // Checked before anything is touched: without the right, nothing is half-applied.
    if (!net_port::HasNetAdmin()) {
        Trace(1, prefix + "applying the configuration to " + interfaceName +
                     " needs CAP_NET_ADMIN, which this process lacks -> error " + std::to_string(kErrorNoNetAdmin));
        return kErrorNoNetAdmin;
    }
    if (interfaceName.empty()) {
        Trace(1, prefix + "the bearer names no interface -> error " + std::to_string(kErrorNetPortFailed));
        return kErrorNetPortFailed;
    }
    auto port = std::make_shared<CNetPortConnection>();
    std::string why;
    if (!port->link.Apply(interfaceName, configs, &why)) {
        Trace(1, prefix + "applying the configuration to " + interfaceName + " failed (" + why +
                     "); what was applied is removed -> error " + std::to_string(kErrorNetPortFailed));
        return kErrorNetPortFailed;
    }
    std::string text = interfaceName + " up, MTU " + std::to_string(port->link.Mtu());
    for (const auto& a : port->link.Addresses()) text += ", address " + a;
    for (const auto& g : port->link.Gateways()) text += ", gateway " + g;
    for (const auto& c : configs) {
        for (const auto& d : c.dns) text += ", DNS " + d;
    }
    Trace(3, prefix + text);
    SetNetPortDns(prefix, port.get(), port->link, configs);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_netPorts[handle] = std::move(port);
    return 0;
}

// ---- the records of the links that are up ----------------------------------------------------
void CBackend::WriteRecord(OS_DIALUP_HCONN handle, MMBearer* bearer) {
    if (m_strRecordFolder.empty()) return;
    link_record::SLinkRecord record;
    std::shared_ptr<CNetPortConnection> netPort;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(handle);
        auto link = m_pppLinks.find(handle);
        auto port = m_netPorts.find(handle);
        if (it == m_connections.end() || it->second.iState != OS_DIALUP_Connected) return;
        if (link == m_pppLinks.end() && port == m_netPorts.end()) return;
        const CConnection& c = it->second;
        record.strEntry = FieldToUtf8(c.strProfileName.c_str(), c.strProfileName.size() + 1);
        record.strDevice = FieldToUtf8(c.strDeviceName.c_str(), c.strDeviceName.size() + 1);
        record.strModemPath = c.strModemPath;
        record.strBearerPath = c.strBearerPath;
        if (link != m_pppLinks.end()) {
            record.strLink = c.strOwnLink;
            record.iPppPid = link->second->Pid();
        } else {
            netPort = port->second;
        }
    }
    if (netPort) {
        // Exactly what was applied; on a DHCP bearer also the lease and the client keeping it.
        // Stored under the port's lock: a hang-up that removes the configuration meanwhile
        // waits, and its ForgetRecord comes after, not before, this write.
        std::lock_guard<std::mutex> lock(netPort->mutex);
        if (netPort->bRemoved || (netPort->client && !netPort->bLeased)) return;
        const net_port::SApplied applied = netPort->client ? netPort->lease.Applied() : netPort->link.Applied();
        if (applied.iIndex == 0 || applied.addresses.size() > link_record::kMaxNetPortAddresses ||
            applied.routes.size() > link_record::kMaxNetPortAddresses) {
            return;
        }
        record.strKind = netPort->client ? "dhcp" : "netport";
        record.bDns = netPort->dns.IsSet();
        record.strInterface = applied.strInterface;
        record.iIfIndex = applied.iIndex;
        // For DHCP: the interface brought up for the client; the lease changed only the rest.
        record.bBroughtUp = netPort->client ? netPort->link.Applied().bBroughtUp : applied.bBroughtUp;
        record.uMtuBefore = applied.uMtuBefore;
        record.uMtu = applied.uMtu;
        record.bPrimaryRoute = applied.bPrimaryRoute;
        record.addresses = applied.addresses;
        record.routes = applied.routes;
        record.strBootId = link_record::BootId();
        std::string why;
        if (netPort->client) {
            record.iClientPid = netPort->client->Pid();
            record.strReportPipe = netPort->client->ReportPipe();
            record.strLease = dhcp_link::LeaseText(netPort->current);
            record.strDomain = netPort->current.strDomain;
            if (!link_record::ProcessStartTime(static_cast<pid_t>(record.iClientPid), &record.uClientStart)) {
                why = "the DHCP client's start time cannot be read";
            }
        }
        StoreRecord(handle, record, "its net port", why);
        return;
    }
    const gchar* port = mm_bearer_get_interface(bearer);
    record.strPort = port != nullptr ? port : "";
    record.strBootId = link_record::BootId();
    const bool started = link_record::ProcessStartTime(static_cast<pid_t>(record.iPppPid), &record.uPppStart);
    StoreRecord(handle, record, "its link", started ? std::string() : "pppd's start time cannot be read");
}

void CBackend::StoreRecord(OS_DIALUP_HCONN handle, const link_record::SLinkRecord& record, const char* what,
                           std::string why) {
    if (why.empty()) {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        int held = -1;
        if (link_record::PrepareFolder(m_strRecordFolder, &why) &&
            link_record::Write(m_strRecordFolder, record, &held, &why)) {
            why.clear();
            auto earlier = m_recordLocks.find(record.strBearerPath);
            if (earlier != m_recordLocks.end()) ::close(earlier->second);
            m_recordLocks[record.strBearerPath] = held;
        }
    }
    if (why.empty()) {
        Trace(3, "handle " + std::to_string(handle) + ": " + what + "'s record is " + m_strRecordFolder + "/" +
                     link_record::FileName(record.strBearerPath));
    } else {
        Trace(1, "handle " + std::to_string(handle) + ": no record of " + what + " (" + why +
                     "): a later start will not take it over");
    }
}

void CBackend::ForgetRecord(const std::string& bearerPath) {
    if (m_strRecordFolder.empty() || bearerPath.empty()) return;
    std::lock_guard<std::mutex> lock(m_recordMutex);
    auto held = m_recordLocks.find(bearerPath);
    if (held == m_recordLocks.end()) return;  // not ours (another process holds it, or none)
    if (!link_record::Remove(m_strRecordFolder, bearerPath)) {
        Trace(1, "the record of the link on " + bearerPath + " could not be removed: " + std::strerror(errno));
    }
    ::close(held->second);
    m_recordLocks.erase(held);
}

void CBackend::ReleaseRecordLocks() {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    for (const auto& [bearerPath, fd] : m_recordLocks) ::close(fd);
    m_recordLocks.clear();
}

void CBackend::AdoptRecords() {
    if (m_strRecordFolder.empty()) return;
    const std::string bootId = link_record::BootId();
    for (const link_record::SReadRecord& read : link_record::ReadAll(m_strRecordFolder)) {
        const std::string path = m_strRecordFolder + "/" + read.strFile;
        if (!read.bValid && read.strWhy == "not a record's name") {
            Trace(2, "OS_DIALUP_Init: " + path + " in the link record folder is not a record; left alone");
            continue;
        }
        // A record another running process holds (a service, while this is a one-shot host):
        // its link is that host's, left alone.
        bool busy = false;
        const int held = link_record::Lock(path, &busy);
        if (held < 0) {
            if (busy) Trace(3, "OS_DIALUP_Init: the link of " + path + " is held by another running host; left alone");
            continue;
        }
        const std::string why = read.bValid ? AdoptRecord(read.record, bootId) : read.strWhy;
        std::lock_guard<std::mutex> lock(m_recordMutex);
        if (why.empty()) {
            m_recordLocks[read.record.strBearerPath] = held;
            continue;
        }
        Trace(2, "OS_DIALUP_Init: the link record " + path + " is dropped: " + why);
        ::unlink(path.c_str());
        ::close(held);
    }
}

std::string CBackend::AdoptRecord(const link_record::SLinkRecord& record, const std::string& bootId) {
    if (bootId.empty() || record.strBootId != bootId) return "it was written before the system last started";
    auto modem = m_modems.find(record.strModemPath);
    if (modem == m_modems.end()) return "its modem " + record.strModemPath + " is gone";
    if (modem->second.bearerPaths.count(record.strBearerPath) == 0) {
        return "its bearer " + record.strBearerPath + " is gone";
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [handle, c] : m_connections) {
            if (c.strBearerPath == record.strBearerPath) return "a connection of this run is on its bearer";
        }
    }
    GError* rawError = nullptr;
    GList* bearers = mm_modem_list_bearers_sync(modem->second.pModem.get(), m_pCancellable.get(), &rawError);
    ErrorPtr error(rawError);
    GPtr<MMBearer> bearer;
    for (GList* l = bearers; l != nullptr; l = l->next) {
        if (record.strBearerPath == mm_bearer_get_path(MM_BEARER(l->data))) {
            bearer.reset(MM_BEARER(g_object_ref(l->data)));
        }
    }
    g_list_free_full(bearers, g_object_unref);
    if (!bearer) return "its bearer could not be read" + (error ? ": " + mm_support::ErrorName(error.get()) : std::string());
    if (!mm_bearer_get_connected(bearer.get())) return "its bearer is not connected";
    if (record.strKind == "netport") return AdoptNetPortRecord(record, bearer.get());
    if (record.strKind == "dhcp") return AdoptDhcpRecord(record, bearer.get());
    const gchar* port = mm_bearer_get_interface(bearer.get());
    if (port == nullptr || record.strPort != port) return "its bearer's port is not the record's";
    const pid_t pid = static_cast<pid_t>(record.iPppPid);
    std::string why;
    const int pidFd = OpenRecordedProcess(pid, record.uPppStart, "pppd", "pppd on " + record.strPort,
                                          [&] { return link_record::RunsOnPort(pid, record.strPort); }, &why);
    if (pidFd < 0) return why;
    std::unique_ptr<ppp_link::CPppLink> link;
    OS_DIALUP_HCONN handle = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handle = m_nextHandle++;
    }
    link = ppp_link::CPppLink::Adopt(
        pid, pidFd, PppStopBoundMs(),
        [this, handle](int status) { Post([this, handle, status] { OnPppEnded(handle, status); }); });
    if (!link) {
        ::close(pidFd);
        return "its pppd cannot be followed";
    }
    ListAdopted(handle, record, bearer.get(), [&](CConnection& c) {
        c.bPppUp = true;
        c.strOwnLink = record.strLink;
        m_pppLinks[handle] = std::shared_ptr<ppp_link::CPppLink>(link.release());
    });
    Trace(3, "OS_DIALUP_Init: handle " + std::to_string(handle) + ": took over the link of \"" + record.strEntry +
                 "\" on " + record.strBearerPath + " (pppd " + std::to_string(pid) + ", not our child; " +
                 record.strLink + ")");
    return std::string();
}

std::string CBackend::AdoptNetPortRecord(const link_record::SLinkRecord& record, MMBearer* bearer) {
    const gchar* name = mm_bearer_get_interface(bearer);
    if (name == nullptr || record.strInterface != name) return "its bearer's interface is not the record's";
    GPtr<MMBearerIpConfig> ip4(mm_bearer_get_ipv4_config(bearer));
    if (ip4 && mm_bearer_ip_config_get_method(ip4.get()) == MM_BEARER_IP_METHOD_DHCP) {
        return "its bearer asks for DHCP now, not a static configuration";
    }
    const net_port::SApplied applied = AppliedOf(record);
    auto port = std::make_shared<CNetPortConnection>();
    std::string why;
    // Only what the record says was applied is taken over, and only while the interface still
    // shows it: a record that no longer matches leaves the interface as it is.
    if (!port->link.Adopt(applied, &why)) return why;
    // The DNS servers resolved took from the earlier run are reverted with the rest.
    std::string dnsWhy;
    if (record.bDns && !port->dns.Adopt(record.iIfIndex, &dnsWhy)) {
        Trace(2, "OS_DIALUP_Init: the DNS servers of " + record.strInterface + " in systemd-resolved are not taken over (" +
                     dnsWhy + ")");
    }
    OS_DIALUP_HCONN handle = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handle = m_nextHandle++;
    }
    ListAdopted(handle, record, bearer, [&](CConnection&) { m_netPorts[handle] = std::move(port); });
    std::string text;
    for (const auto& a : record.addresses) text += ", address " + a;
    for (const auto& r : record.routes) text += ", gateway " + r.first;
    Trace(3, "OS_DIALUP_Init: handle " + std::to_string(handle) + ": took over the net port " + record.strInterface +
                 " of \"" + record.strEntry + "\" on " + record.strBearerPath + " (MTU " + std::to_string(record.uMtu) +
                 text + (record.bDns ? ", DNS servers in systemd-resolved)" : ")"));
    return std::string();
}

net_port::SApplied CBackend::AppliedOf(const link_record::SLinkRecord& record) {
    net_port::SApplied applied;
    applied.strInterface = record.strInterface;
    applied.iIndex = record.iIfIndex;
    applied.bBroughtUp = record.bBroughtUp;
    applied.uMtuBefore = record.uMtuBefore;
    applied.uMtu = record.uMtu;
    applied.bPrimaryRoute = record.bPrimaryRoute;
    applied.addresses = record.addresses;
    applied.routes = record.routes;
    return applied;
}

void CBackend::ListAdopted(OS_DIALUP_HCONN handle, const link_record::SLinkRecord& record, MMBearer* bearer,
                           const std::function<void(CConnection&)>& fill) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        CConnection& c = m_connections[handle];
        c.strProfileName = Utf8ToUtf16(record.strEntry);
        c.strDeviceName = Utf8ToUtf16(record.strDevice);
        c.strModemPath = record.strModemPath;
        c.strBearerPath = record.strBearerPath;
        c.iState = OS_DIALUP_Connected;
        c.bDialling = false;
        c.bAdopted = true;
        fill(c);
    }
    WatchBearer(bearer, record.strModemPath, false);
    auto watch = m_bearerWatches.find(record.strBearerPath);
    if (watch != m_bearerWatches.end()) watch->second.bConnected = true;
}

std::string CBackend::DhcpOwnLink(const std::string& interfaceName, const dhcp_link::SLease& lease, uint32_t mtu) {
    std::string text = interfaceName + " " + lease.strAddress + "/" + std::to_string(lease.uPrefix) + " " +
                       (lease.strRouter.empty() ? std::string("-") : lease.strRouter) + " " + std::to_string(mtu);
    for (const std::string& d : lease.dns) text += " " + d;
    return text;
}

int CBackend::OpenRecordedProcess(pid_t pid, uint64_t start, const std::string& name, const std::string& what,
                                  const std::function<bool()>& runsAsRecorded, std::string* why, bool* gone) {
    const std::string pidText = "pid " + std::to_string(pid);
    if (gone != nullptr) *gone = false;
    // The pidfd first, then the process's identity: what the pidfd follows is the process checked.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0) {
        const int number = errno;
        *why = number == ESRCH ? "its " + name + " (" + pidText + ") has ended"
                               : "its " + name + " (" + pidText + ") cannot be followed: " + std::strerror(number);
        if (gone != nullptr) *gone = number == ESRCH;
        return -1;
    }
    uint64_t now = 0;
    if (!link_record::ProcessStartTime(pid, &now)) {
        *why = "its " + name + " (" + pidText + ") has ended";
    } else if (now != start) {
        *why = pidText + " is another process now, not its " + name + " (another start time)";
        if (gone != nullptr) *gone = true;
    } else if (link_record::HasEnded(pid)) {
        // Ended, and not reaped by the parent it was left to: nothing of it runs.
        *why = "its " + name + " (" + pidText + ") has ended";
        if (gone != nullptr) *gone = true;
    } else if (!runsAsRecorded()) {
        *why = pidText + " is not " + what;
    } else {
        return pidFd;
    }
    ::close(pidFd);
    return -1;
}

std::string CBackend::AdoptDhcpRecord(const link_record::SLinkRecord& record, MMBearer* bearer) {
    const gchar* name = mm_bearer_get_interface(bearer);
    if (name == nullptr || record.strInterface != name) return "its bearer's interface is not the record's";
    GPtr<MMBearerIpConfig> ip4(mm_bearer_get_ipv4_config(bearer));
    if (!ip4 || mm_bearer_ip_config_get_method(ip4.get()) != MM_BEARER_IP_METHOD_DHCP) {
        return "its bearer does not ask for DHCP now";
    }
    dhcp_link::SLease lease;
    if (!dhcp_link::ParseLeaseText(record.strLease, record.strDomain, &lease)) return "its lease cannot be read";
    // Only a pipe this library made beside the records: <folder>/dialup-dhcp-XXXXXX/lease.
    const std::string pipeFolder = m_strRecordFolder + "/" + link_record::kReportFolderPrefix + "-";
    const std::string suffix = std::string("/") + dhcp_link::kReportPipeName;
    const std::string& pipe = record.strReportPipe;
    const bool besideRecords = pipe.size() > pipeFolder.size() + suffix.size() &&
                               pipe.compare(0, pipeFolder.size(), pipeFolder) == 0 &&
                               pipe.find('/', pipeFolder.size()) == pipe.size() - suffix.size() &&
                               pipe.compare(pipe.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (!besideRecords) {
        return "its DHCP client's report pipe " + record.strReportPipe + " is not one beside the records";
    }
    const pid_t pid = static_cast<pid_t>(record.iClientPid);
    std::string why;
    bool gone = false;
    const int pidFd = OpenRecordedProcess(
        pid, record.uClientStart, "DHCP client", "a DHCP client of ours on " + record.strInterface,
        [&] { return link_record::RunsDhcpOn(pid, record.strInterface); }, &why, &gone);
    if (pidFd < 0) {
        // A client that is gone takes its pipe (its own folder, made for it alone) with it.
        if (gone) {
            ::unlink(pipe.c_str());
            ::rmdir(pipe.substr(0, pipe.size() - suffix.size()).c_str());
        }
        return why;
    }
    OS_DIALUP_HCONN handle = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handle = m_nextHandle++;
    }
    // The client first: one that cannot be followed is left as it is, and so is its lease.
    // Its reports are handled on this thread, after this, once the connection is in the table.
    int number = 0;
    std::unique_ptr<dhcp_link::CDhcpLink> client = dhcp_link::CDhcpLink::Adopt(
        pid, pidFd, record.strReportPipe, DhcpStopBoundMs(), DhcpHandlers(handle), &number);
    if (!client) {
        ::close(pidFd);
        return "its DHCP client's report pipe " + record.strReportPipe + " cannot be read (" + std::strerror(number) + ")";
    }
    net_port::SApplied applied = AppliedOf(record);
    applied.bBroughtUp = false;  // the lease found the interface up: the flag is the link's, below
    // The interface brought up for the client: its state only, the lease changed the rest.
    net_port::SApplied up;
    up.strInterface = record.strInterface;
    up.iIndex = record.iIfIndex;
    up.bBroughtUp = record.bBroughtUp;
    up.uMtuBefore = up.uMtu = record.uMtu;
    auto port = std::make_shared<CNetPortConnection>();
    // Only while the interface still shows the lease; else the client and the interface are
    // left as they are (nothing of them is known to be ours).
    if (!port->lease.Adopt(applied, &why) || !port->link.Adopt(up, &why)) {
        client->Release();
        port->lease.Forget();
        port->link.Forget();
        return why;
    }
    std::string dnsWhy;
    if (record.bDns && !port->dns.Adopt(record.iIfIndex, &dnsWhy)) {
        Trace(2, "OS_DIALUP_Init: the DNS servers of " + record.strInterface + " in systemd-resolved are not taken over (" +
                     dnsWhy + ")");
    }
    GPtr<MMBearerIpConfig> ip6(mm_bearer_get_ipv6_config(bearer));
    net_port::SIpConfig config;
    if (ip6 && ReadIpConfig(ip6.get(), AF_INET6, &config)) port->extra.push_back(config);
    port->current = lease;
    port->bLeased = true;
    port->client = std::move(client);
    ListAdopted(handle, record, bearer, [&](CConnection& c) {
        c.bDhcpUp = true;
        c.strOwnLink = DhcpOwnLink(record.strInterface, lease, record.uMtu);
        m_netPorts[handle] = std::move(port);
    });
    Trace(3, "OS_DIALUP_Init: handle " + std::to_string(handle) + ": took over the DHCP link on " + record.strInterface +
                 " of \"" + record.strEntry + "\" on " + record.strBearerPath + " (the client " + std::to_string(pid) +
                 ", not our child; lease " + record.strLease + ")");
    return std::string();
}

void CBackend::SetNetPortDns(const std::string& prefix, CNetPortConnection* port, const net_port::CNetPortLink& link,
                             const std::vector<net_port::SIpConfig>& configs) {
    std::vector<std::pair<int, std::string>> servers;
    for (const auto& c : configs) {
        for (const auto& d : c.dns) servers.emplace_back(c.iFamily, d);
    }
    if (servers.empty()) return;
    // The DNS servers go to systemd-resolved when it runs; without it they are the system's to
    // set (resolv.conf), and the connection still carries traffic: the dial goes on either way.
    std::string why;
    const resolved_link::EOutcome outcome = port->dns.Set(link.Index(), servers, link.HasPrimaryDefaultRoute(), &why);
    if (outcome == resolved_link::EOutcome::kApplied) {
        Trace(3, prefix + "DNS servers set for " + link.Interface() + " in systemd-resolved");
    } else if (outcome == resolved_link::EOutcome::kNotRunning) {
        Trace(2, prefix + "systemd-resolved is not running: the DNS servers of " + link.Interface() +
                     " are not set; set them in the system's resolver configuration");
    } else {
        Trace(1, prefix + "systemd-resolved refused the DNS servers of " + link.Interface() + ": " + why);
    }
}

// ---- DHCP on a net port --------------------------------------------------------------------------
// The daemon brings the bearer up and says the network's DHCP server configures it. The system's
// client runs on that interface as our child, with our hook as its script: it applies nothing,
// the lease comes back over the hook's pipe and is applied here like a static configuration, so
// that a renewal with another address replaces exactly what was applied and the end takes it away.

bool CBackend::StartDhcp(OS_DIALUP_HCONN handle, MMBearer* bearer, const std::string& modemPath) {
    GPtr<MMBearerIpConfig> ip4(mm_bearer_get_ipv4_config(bearer));
    if (!ip4 || mm_bearer_ip_config_get_method(ip4.get()) != MM_BEARER_IP_METHOD_DHCP) return false;
    GPtr<MMBearerIpConfig> ip6(mm_bearer_get_ipv6_config(bearer));
    const std::string path = mm_bearer_get_path(bearer);
    const std::string prefix = "OS_DIALUP_Connect: handle " + std::to_string(handle) + ": ";
    const gchar* name = mm_bearer_get_interface(bearer);
    dhcp_link::SDhcpOptions options;
    options.strInterface = name != nullptr ? name : "";
    options.strClientPath = DhcpClientPath();
    options.strHookPath = HookPath("dialup-dhcp-hook");
    options.uStopBoundMs = DhcpStopBoundMs();
    {
        // The report pipe beside the records, so that a later start finds it when the link is
        // left up (the runtime dir of a service may be its own private /tmp, gone at its stop).
        std::string why;
        std::lock_guard<std::mutex> lock(m_recordMutex);
        if (!m_strRecordFolder.empty() && link_record::PrepareFolder(m_strRecordFolder, &why)) {
            options.strPipeBase = m_strRecordFolder;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        options.uUpBoundMs = m_connections[handle].uBoundMs;
    }
    const auto fail = [&](uint32_t number, const std::string& why) {
        Trace(1, prefix + why + " -> error " + std::to_string(number));
        FailDial(handle, number);
        DeleteBearer(modemPath, path);
        return true;
    };
    // Checked before anything is touched: without the right, or without the client, nothing is
    // half-applied.
    if (!net_port::HasNetAdmin()) {
        return fail(kErrorNoNetAdmin, "DHCP on " + options.strInterface + " needs CAP_NET_ADMIN, which this process lacks");
    }
    if (options.strInterface.empty()) return fail(kErrorNetPortFailed, "the bearer names no interface");
    for (const std::string* program : {&options.strClientPath, &options.strHookPath}) {
        if (::access(program->c_str(), X_OK) != 0) {
            const int number = errno;
            return fail(kErrorDhcpMissing, "the DHCP client's " +
                                               std::string(program == &options.strHookPath ? "hook " : "program ") +
                                               *program + " cannot be run: " + std::strerror(number));
        }
    }
    auto port = std::make_shared<CNetPortConnection>();
    net_port::SIpConfig config;
    if (ip6 && ReadIpConfig(ip6.get(), AF_INET6, &config)) port->extra.push_back(config);
    if (ip6 && mm_bearer_ip_config_get_method(ip6.get()) == MM_BEARER_IP_METHOD_DHCP) {
        Trace(3, prefix + "IPv6 by dhcp is left to the router advertisements the kernel takes on the interface");
    }
    ReportUpTo(handle, OS_DIALUP_AllDevicesConnected);
    std::string why;
    // The client sends and listens on the interface: it must be up first.
    if (!port->link.Apply(options.strInterface, {}, &why)) {
        return fail(kErrorNetPortFailed, "bringing " + options.strInterface + " up for DHCP failed (" + why + ")");
    }
    int number = 0;
    std::unique_ptr<dhcp_link::CDhcpLink> client = dhcp_link::CDhcpLink::Start(
        options, DhcpHandlers(handle), &number);
    if (!client) {
        port->link.Remove();
        return fail(kErrorDhcpMissing, "the DHCP client " + options.strClientPath + " could not be started on " +
                                           options.strInterface + ": " + std::strerror(number));
    }
    Trace(3, prefix + "the DHCP client " + options.strClientPath + " (" + std::to_string(client->Pid()) +
                 ") runs on " + options.strInterface + " of " + path);
    port->client = std::move(client);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_netPorts[handle] = std::move(port);
    }
    m_pendingBearers[handle].reset(MM_BEARER(g_object_ref(bearer)));
    ReportUpTo(handle, OS_DIALUP_Authenticate);
    return true;
}

dhcp_link::CDhcpLink::SHandlers CBackend::DhcpHandlers(OS_DIALUP_HCONN handle) {
    return {[this, handle](const dhcp_link::SLease& lease) { Post([this, handle, lease] { OnDhcpLease(handle, lease); }); },
            [this, handle](const std::string& event) {
                Post([this, handle, event] { OnDhcpGone(handle, "the client reported " + event, 0); });
            },
            [this, handle](int status) { Post([this, handle, status] { OnDhcpGone(handle, std::string(), status); }); }};
}

void CBackend::OnDhcpLease(OS_DIALUP_HCONN handle, const dhcp_link::SLease& lease) {
    const std::string prefix = "handle " + std::to_string(handle) + ": ";
    std::shared_ptr<CNetPortConnection> port;
    bool dialling = false;
    bool connected = false;
    std::string modemPath;
    std::string bearerPath;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_netPorts.find(handle);
        auto c = m_connections.find(handle);
        if (it == m_netPorts.end() || c == m_connections.end()) return;  // hung up or dropped meanwhile
        port = it->second;
        dialling = c->second.bDialling && !c->second.bHangUpRequested;
        connected = c->second.iState == OS_DIALUP_Connected;
        modemPath = c->second.strModemPath;
        bearerPath = c->second.strBearerPath;
    }
    if (!dialling && !connected) return;
    std::string dns;
    for (const std::string& d : lease.dns) dns += " " + d;
    const std::string text = "address " + lease.strAddress + "/" + std::to_string(lease.uPrefix) + ", router " +
                             (lease.strRouter.empty() ? std::string("none") : lease.strRouter) + ", MTU " +
                             (lease.uMtu != 0 ? std::to_string(lease.uMtu) : std::string("the interface's")) +
                             ", DNS" + (dns.empty() ? std::string(" none") : dns) + ", lease " +
                             std::to_string(lease.uLeaseSeconds) + " s";
    std::string why;
    bool applied = false;
    std::string ownLink;
    {
        std::lock_guard<std::mutex> lock(port->mutex);
        if (port->bRemoved) return;
        if (port->bLeased && port->current == lease) {
            Trace(3, prefix + "the DHCP lease was renewed unchanged (" + text + ")");
            return;
        }
        // A new lease, or one renewed with other values: what the old one applied goes first.
        if (port->bLeased) {
            Trace(3, prefix + "the DHCP lease changed: the old one's configuration is replaced");
            port->dns.Revert();
            port->lease.Remove();
            port->bLeased = false;
        }
        net_port::SIpConfig config;
        config.iFamily = AF_INET;
        config.strAddress = lease.strAddress;
        config.uPrefix = lease.uPrefix;
        config.strGateway = lease.strRouter;
        config.dns = lease.dns;
        config.uMtu = lease.uMtu;
        std::vector<net_port::SIpConfig> configs{config};
        configs.insert(configs.end(), port->extra.begin(), port->extra.end());
        applied = port->lease.Apply(port->link.Interface(), configs, &why);
        if (applied) {
            port->current = lease;
            port->bLeased = true;
            Trace(3, prefix + "DHCP lease on " + port->link.Interface() + " applied: " + text);
            SetNetPortDns(prefix, port.get(), port->lease, configs);
            ownLink = DhcpOwnLink(port->link.Interface(), lease, port->lease.Mtu());
        }
    }
    if (!applied) {
        Trace(1, prefix + "applying the DHCP lease to " + port->link.Interface() + " failed (" + why +
                     "); what was applied is removed");
        if (dialling) {
            std::shared_ptr<CNetPortConnection> taken;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                taken = TakeNetPortLocked(handle);
            }
            if (taken) taken->Remove();
            m_pendingBearers.erase(handle);
            Trace(1, "OS_DIALUP_Connect: " + prefix + "-> error " + std::to_string(kErrorNetPortFailed));
            FailDial(handle, kErrorNetPortFailed);
            DeleteBearer(modemPath, bearerPath);
        } else {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_connections[handle].bHangingUp = true;
            }
            DropOwnLink(handle, modemPath, bearerPath, "the renewed DHCP lease could not be applied");
        }
        return;
    }
    GPtr<MMBearer> bearer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        CConnection& c = m_connections[handle];
        c.strOwnLink = ownLink;
        if (dialling) c.bDhcpUp = true;
    }
    if (!dialling) {
        // A renewal with other values: the connection stays up, its record follows the lease.
        WriteRecord(handle, nullptr);
        return;
    }
    auto kept = m_pendingBearers.find(handle);
    if (kept == m_pendingBearers.end()) return;
    bearer = std::move(kept->second);
    m_pendingBearers.erase(kept);
    if (bearer) OnDialDone(handle, bearer.release(), nullptr, false);
}

void CBackend::OnDhcpGone(OS_DIALUP_HCONN handle, const std::string& why, int status) {
    const std::string prefix = "handle " + std::to_string(handle) + ": ";
    const std::string what =
        !why.empty() ? why
        : status == dhcp_link::kEndUpTimedOut ? std::string("no DHCP lease within the dial's bound: the client was ended")
        : status == dhcp_link::kEndKilled     ? std::string("the DHCP client was killed")
        : status == dhcp_link::kEndNotOurs    ? std::string("the DHCP client taken over at Init ended")
                                              : "the DHCP client ended (exit status " + std::to_string(status) + ")";
    bool ours = false;  // the port is still in the table: no hang-up, drop or Free took it
    bool dialling = false;
    bool hangUp = false;
    bool connected = false;
    std::string modemPath;
    std::string bearerPath;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto c = m_connections.find(handle);
        if (c == m_connections.end()) return;
        ours = m_netPorts.count(handle) != 0;
        dialling = c->second.bDialling;
        hangUp = c->second.bHangUpRequested || !ours;
        connected = c->second.iState == OS_DIALUP_Connected;
        modemPath = c->second.strModemPath;
        bearerPath = c->second.strBearerPath;
        if (connected && !hangUp) {
            c->second.bDhcpUp = false;
            c->second.strOwnLink.clear();
            c->second.bHangingUp = true;  // ours from here: the bearer going down raises nothing more
        }
    }
    GPtr<MMBearer> pending;
    auto kept = m_pendingBearers.find(handle);
    if (dialling && kept != m_pendingBearers.end()) {
        pending = std::move(kept->second);
        m_pendingBearers.erase(kept);
    }
    if (pending && bearerPath.empty()) bearerPath = mm_bearer_get_path(pending.get());
    Trace(hangUp ? 3 : 1, prefix + what + (hangUp ? ", hung up" : ""));
    if (dialling) {
        // Still waiting for the first lease: a hang-up has ended the client, or the dial fails.
        if (!why.empty() && !hangUp) return;  // a report before a lease is no loss: it goes on
        if (!pending) return;  // a lease got there first: the dial ended with it
        std::shared_ptr<CNetPortConnection> port;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            port = TakeNetPortLocked(handle);
        }
        if (port) port->Remove();
        if (hangUp) {
            EndHungUpDial(handle);
        } else {
            const uint32_t number = status == dhcp_link::kEndUpTimedOut ? kErrorTimeout : kErrorNetPortFailed;
            Trace(1, "OS_DIALUP_Connect: " + prefix + "no DHCP lease; what was applied is removed -> error " +
                         std::to_string(number));
            FailDial(handle, number);
        }
        if (!bearerPath.empty()) DeleteBearer(modemPath, bearerPath);
        return;
    }
    if (!connected || hangUp) return;  // our hang-up, or a drop already, goes on with the bearer
    // The lease is gone while up: a drop; what it applied goes (MarkDown), the bearer too.
    DropOwnLink(handle, modemPath, bearerPath, "the DHCP lease was lost (" + what + ")");
}

int CBackend::Disconnect(OS_DIALUP_HCONN handle, uint32_t* error) {
    std::string bearerPath;
    std::string modemPath;
    std::shared_ptr<ppp_link::CPppLink> link;
    std::shared_ptr<CNetPortConnection> port;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(handle);
        if (it == m_connections.end()) {
            if (error) *error = kErrorUnknownHandle;
            return static_cast<int>(kErrorUnknownHandle);
        }
        CConnection& c = it->second;
        if (m_bLeaveUp && !c.bDialling && c.iState == OS_DIALUP_Connected) {
            // Gone from this library's table (the caller sees it hung up), up everywhere else:
            // the bearer stays connected, pppd or the DHCP client and the record stay for Free
            // to leave.
            Trace(3, "OS_DIALUP_Disconnect: handle " + std::to_string(handle) + " on " + c.strBearerPath +
                         " is left up: the host leaves its links up as it goes");
            c.iState = OS_DIALUP_Disconnected;
            return 0;
        }
        if (c.bDialling) {
            // The dial ends silently; what the daemon's dial brings up is taken down as it comes.
            c.bHangUpRequested = true;
            Post([this, handle] { AbandonDial(handle); });
            link = TakePppLinkLocked(handle);
            port = TakeNetPortLocked(handle);  // a DHCP client waiting for its lease
        } else {
            if (c.iState != OS_DIALUP_Connected) return 0;  // already down
            if (c.bAdopted && m_pppLinks.count(handle) != 0) {
                Trace(3, "OS_DIALUP_Disconnect: handle " + std::to_string(handle) +
                             " was taken over at Init: its pppd, not our child, is ended through its pidfd");
            }
            bearerPath = c.strBearerPath;
            modemPath = c.strModemPath;
            c.bHangingUp = true;
            link = TakePppLinkLocked(handle);
            port = TakeNetPortLocked(handle);
        }
    }
    // What we applied to a net port goes first, while the bearer still owns the interface.
    if (port) port->Remove();
    // pppd first (bounded), then the bearer: the port is the daemon's again only once it ended.
    if (link && !link->Stop()) {
        Trace(1, "OS_DIALUP_Disconnect: handle " + std::to_string(handle) + ": pppd " + std::to_string(link->Pid()) +
                     " did not end after SIGKILL");
    }
    if (bearerPath.empty()) return 0;  // the dial's end deletes its bearer
    auto done = std::make_shared<std::promise<uint32_t>>();
    auto doneFuture = done->get_future();
    const bool posted = Post([this, bearerPath, modemPath, done] {
        auto modem = m_modems.find(modemPath);
        GPtr<MMModemSimple> simple(modem != m_modems.end() ? mm_object_get_modem_simple(modem->second.pObject.get())
                                                           : nullptr);
        if (!simple) {
            done->set_value(0);  // the modem is gone, and the bearer with it
            return;
        }
        struct Hang {
            std::shared_ptr<std::promise<uint32_t>> done;
        };
        mm_modem_simple_disconnect(
            simple.get(), bearerPath.c_str(), m_pCancellable.get(),
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Hang> h(static_cast<Hang*>(data));
                GError* rawError = nullptr;
                const gboolean ok = mm_modem_simple_disconnect_finish(MM_MODEM_SIMPLE(source), result, &rawError);
                ErrorPtr e(rawError);
                h->done->set_value(ok ? 0 : TranslateError(e.get(), "Modem.Simple.Disconnect"));
            },
            new Hang{done});
    });
    uint32_t result = kErrorDaemonAbsent;
    if (posted) {
        if (doneFuture.wait_for(kCallBound + std::chrono::milliseconds(kDbusCallTimeoutMs)) !=
            std::future_status::ready) {
            result = kErrorTimeout;
        } else {
            try {
                result = doneFuture.get();
            } catch (const std::future_error&) {
                result = kErrorDaemonAbsent;  // the loop stopped before it ran the hang-up
            }
        }
    } else {
        Trace(1, "OS_DIALUP_Disconnect: handle " + std::to_string(handle) +
                     ": the library is stopping or the modem service is gone -> error " + std::to_string(result));
    }
    if (result != 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections[handle].bHangingUp = false;
        if (error) *error = result;
        return static_cast<int>(result);
    }
    bool wasUp = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& c = m_connections[handle];
        wasUp = c.iState == OS_DIALUP_Connected;
        c.iState = OS_DIALUP_Disconnected;
    }
    ForgetRecord(bearerPath);
    if (wasUp) RaiseEvent(OS_DIALUP_Disconnected, "handle " + std::to_string(handle) + " hung up");
    return 0;
}

int CBackend::GetState(OS_DIALUP_HCONN handle, DialUpStateInfo* info, uint32_t* error) {
    if (info == nullptr) {
        if (error) *error = kErrorInvalidParameter;
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(handle);
    if (it == m_connections.end()) {
        if (error) *error = kErrorUnknownHandle;
        return -1;  // never 1, which would read as "still changing"
    }
    info->enDialupState = it->second.iState;
    CopyToField(u"Modem", info->wszConnDeviceType, 16);
    CopyToField(it->second.strDeviceName, info->wszConnDeviceName, 288);
    return 0;
}

int CBackend::Enum(OS_DIALUP_CONNECTIONS** block, uint32_t* error) {
    if (block == nullptr) {
        if (error) *error = kErrorInvalidParameter;
        return static_cast<int>(kErrorInvalidParameter);
    }
    auto* b = new (std::nothrow) OS_DIALUP_CONNECTIONS();
    if (b == nullptr) {
        if (error) *error = 8;
        return 8;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [handle, c] : m_connections) {
        if (c.iState != OS_DIALUP_Connected || b->iCount >= OS_DIALUP_MAX_CONNECTIONS) continue;
        b->hConn[b->iCount] = handle;
        CopyToField(c.strProfileName, b->entries[b->iCount].wszProfileName, 250);
        ++b->iCount;
    }
    m_blocks.insert(b);
    *block = b;
    return 0;
}

int CBackend::Release(OS_DIALUP_CONNECTIONS* block, uint32_t* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_blocks.erase(block) == 0) {
        if (error) *error = kErrorInvalidParameter;
        return static_cast<int>(kErrorInvalidParameter);
    }
    delete block;
    return 0;
}

// Nothing may be thrown back to a C caller: every entry point ends a throw (an allocation that
// failed) with its failure value and a trace.
template <typename Fn>
DIALUP_CATCHES_THREAD_CANCEL int Guarded(const char* name, int failure, uint32_t* error, Fn fn) {
    try {
        return fn();
    } DIALUP_CATCH_ALL {
        Trace(1, std::string(name) + ": failed (out of memory) -> error " + std::to_string(failure));
        if (error) *error = static_cast<uint32_t>(failure);
        return failure;
    }
}
constexpr int kErrorOutOfMemory = 8;

}  // namespace

extern "C" {

OS_DIALUP_API int DIALUP_CALL OS_DIALUP_Init(void) {
    return Guarded("OS_DIALUP_Init", kErrorOutOfMemory, nullptr, [] { return CBackend::Instance().Init(); });
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_Free(void) {
    return Guarded("OS_DIALUP_Free", kErrorOutOfMemory, nullptr, [] { return CBackend::Instance().Free(); });
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_IsReady(void) { return CBackend::Instance().Ready() ? 0 : 1; }
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_RegisterEvent(OS_DIALUP_CALLBACK callback, uint32_t* error) {
    return Guarded("OS_DIALUP_RegisterEvent", kErrorOutOfMemory, error, [&] {
        const int r = CBackend::Instance().Register(callback);
        if (r != 0 && error) *error = static_cast<uint32_t>(r);
        return r;
    });
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_UnRegisterEvent(OS_DIALUP_CALLBACK callback, uint32_t* error) {
    return Guarded("OS_DIALUP_UnRegisterEvent", kErrorOutOfMemory, error, [&] {
        const int r = CBackend::Instance().UnRegister(callback);
        if (r != 0 && error) *error = static_cast<uint32_t>(r);
        return r;
    });
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_Connect(const DialParams* params, int connectType,
                                                OS_DIALUP_CALLBACK progress, OS_DIALUP_HCONN* handle,
                                                uint32_t* error) {
    return Guarded("OS_DIALUP_Connect", kErrorOutOfMemory, error,
                   [&] { return CBackend::Instance().Connect(params, connectType, progress, handle, error); });
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_Disconnect(OS_DIALUP_HCONN handle, uint32_t* error) {
    return Guarded("OS_DIALUP_Disconnect", kErrorOutOfMemory, error,
                   [&] { return CBackend::Instance().Disconnect(handle, error); });
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_GetConnectionState(OS_DIALUP_HCONN handle, DialUpStateInfo* info,
                                                           uint32_t* error) {
    // -1, never 1, which would read as "still changing".
    return Guarded("OS_DIALUP_GetConnectionState", -1, nullptr,
                   [&] { return CBackend::Instance().GetState(handle, info, error); });
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_EnumConnections(OS_DIALUP_CONNECTIONS** block, uint32_t* error) {
    return Guarded("OS_DIALUP_EnumConnections", kErrorOutOfMemory, error,
                   [&] { return CBackend::Instance().Enum(block, error); });
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_ReleaseConnections(OS_DIALUP_CONNECTIONS* block, uint32_t* error) {
    return Guarded("OS_DIALUP_ReleaseConnections", kErrorOutOfMemory, error,
                   [&] { return CBackend::Instance().Release(block, error); });
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_GetErrorString(int errorNumber, WideChar* buffer, int bufferBytes,
                                                       uint32_t* error) {
    if (buffer == nullptr || bufferBytes < static_cast<int>(sizeof(WideChar))) {
        if (error) *error = kErrorInvalidParameter;
        return static_cast<int>(kErrorInvalidParameter);
    }
    buffer[0] = 0;
    return Guarded("OS_DIALUP_GetErrorString", kErrorOutOfMemory, error, [&] {
        for (const auto& row : kErrorTexts) {
            if (static_cast<int>(row.number) == errorNumber) {
                CopyToField(Utf8ToUtf16(row.text), buffer, static_cast<size_t>(bufferBytes) / sizeof(WideChar));
            }
        }
        return 0;
    });
}
// Beyond the OS dial-up table, for a host that shows the link (dialup-host's status): the PPP
// link this library runs for a connected bearer, as "IFNAME LOCAL PEER MTU [DNS...]" (PEER "-"
// when the network gave none), terminated. 0 when written; 6 when no link of ours is up on that
// bearer; 87 for a null argument or a buffer too short (nothing written).
extern "C" OS_DIALUP_API int DIALUP_CALL OS_DIALUP_MM_GetPppLink(const char* bearerPath, char* buffer,
                                                                 int bufferBytes) {
    if (bearerPath == nullptr || buffer == nullptr || bufferBytes <= 0) return static_cast<int>(kErrorInvalidParameter);
    uint32_t error = 0;
    return Guarded("OS_DIALUP_MM_GetPppLink", static_cast<int>(kErrorInvalidParameter), &error, [&] {
        std::string link;
        if (!CBackend::Instance().PppLinkOf(bearerPath, &link)) return static_cast<int>(kErrorUnknownHandle);
        if (link.size() + 1 > static_cast<size_t>(bufferBytes)) return static_cast<int>(kErrorInvalidParameter);
        std::memcpy(buffer, link.c_str(), link.size() + 1);
        return 0;
    });
}

// Beyond the table too, for a host that goes and leaves its connections up (dialup-host serve
// with hang_up_on_stop = false), called just before the plug-in's teardown: from then until
// Free has ended, a hang-up of a connection that is up answers success and leaves it up (bearer
// connected, pppd running, a net port's configuration kept), and Free ends no pppd. The PPP
// links' records stay, for a later start to take them over. 0.
extern "C" OS_DIALUP_API int DIALUP_CALL OS_DIALUP_MM_LeaveLinksUp(void) {
    return Guarded("OS_DIALUP_MM_LeaveLinksUp", kErrorOutOfMemory, nullptr, [] {
        CBackend::Instance().LeaveLinksUp();
        return 0;
    });
}

OS_DIALUP_API int DIALUP_CALL OS_DIALUP_SetCurrentModemName(const char* modemName) {
    return Guarded("OS_DIALUP_SetCurrentModemName", kErrorOutOfMemory, nullptr, [&] {
        CBackend::Instance().SetModemName(modemName);
        return 0;
    });
}
}
