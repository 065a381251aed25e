// The host services fed from the modem daemon (D-Bus org.freedesktop.ModemManager1, through
// libmm-glib's object manager) and from logind (org.freedesktop.login1), all followed on one loop
// thread of our own.
//
// | host service call                       | from the daemon                                            |
// |-----------------------------------------|------------------------------------------------------------|
// | DeviceMgr SetPort(kPortKindModem, ...)  | the modem the last dial chose, else the one PreferModem    |
// |                                         | names, else the first (lowest Modem/N): its PrimaryPort,   |
// |                                         | the name the daemon's OS dial-up library finds it by; port |
// |                                         | number: the digits that end that name, else its position   |
// |                                         | in Ports. No modem: ClearPort                              |
// | DeviceMgr ClearPort(kPortKindSecondPdp) | always: the daemon dials a second context on the same      |
// |                                         | modem, and finds no modem by a secondary port's name       |
// | DeviceMgr Replug() (6008)               | a modem object added (a daemon that appears adds each)     |
// | DeviceMgr Unplug() (6016)               | a modem object removed (a daemon that stops removes each)  |
// | DeviceMgr Hibernate() (6616, power 0)   | logind Manager PrepareForSleep(true)                       |
// | DeviceMgr Wakeup() (6616, power 1)      | logind Manager PrepareForSleep(false)                      |
// | NetSrv SetServiceStatus                 | Modem3gpp RegistrationState home or roaming (either one    |
// |                                         | with "CSFB not preferred" too) -> kServiceStatusUsable (2);|
// |                                         | anything else, no 3GPP interface, no modem -> 0            |
// | NetSrv SetNetworkMode                   | Modem AccessTechnologies, by kRadioModes below; none -> 0  |
// | DeviceProduct SetProductType            | Modem CurrentCapabilities: CDMA/EVDO without any 3GPP      |
// |                                         | capability -> kProductTypeCdma (1), else UMTS (0)          |
//
// Ports, status, mode and product are set again on every change the daemon announces, before the
// device event of that change, so a sink that reads the port on 6008 reads the new one.
#include "ModemDaemonFeed.h"

#include <libmm-glib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "BearerSnapshot.h"
#include "ModemPreparation.h"
#include "DevDataDef.h"
#include "Interface/IDeviceMgr.h"
#include "Interface/INetSrv.h"
#include "MMSupport.h"
#include "SimHost.h"
#include "ThreadCancel.h"
#include "TraceSrv.h"

namespace {

constexpr const char* kModule = "MMHostFeed";
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr int32_t kServiceStatusNotUsable = 0;
constexpr int32_t kProductTypeUmts = 0;
constexpr int32_t kRadioModeNone = 0;
constexpr auto kStartBound = std::chrono::seconds(5);
constexpr auto kStopBound = std::chrono::seconds(5);
constexpr auto kBearersBound = std::chrono::seconds(3);
constexpr int kNameOwnerTimeoutMs = 2000;

using mm_support::CharPtr;
using mm_support::ErrorPtr;
using mm_support::GPtr;

void Trace(int level, const std::string& text) { TraceSrv_Trace(level, kModule, text.c_str()); }

// GLib calls the feed from C: nothing may be thrown back into it.
template <typename Fn>
DIALUP_CATCHES_THREAD_CANCEL void Guarded(const char* where, Fn fn) {
    try {
        fn();
    } DIALUP_CATCH_ALL {
        TraceSrv_Trace(1, kModule, where);
    }
}

// The network service's radio modes, most capable technology first: the first one the modem
// uses now gives the mode. 2, 3, 9, 10, 11 are the host's 2G modes and 5, 12 to 15 its 3G modes
// (those two groups have rates of their own); 4 and 6 carry neither.
struct SRadioMode {
    uint32_t uTechnology;  // MMModemAccessTechnology bit
    int32_t iMode;
};
const SRadioMode kRadioModes[] = {
    {MM_MODEM_ACCESS_TECHNOLOGY_5GNR, 6},
    {MM_MODEM_ACCESS_TECHNOLOGY_LTE, 4},
    {MM_MODEM_ACCESS_TECHNOLOGY_LTE_CAT_M, 4},
    {MM_MODEM_ACCESS_TECHNOLOGY_LTE_NB_IOT, 4},
    {MM_MODEM_ACCESS_TECHNOLOGY_HSPA_PLUS, 15},
    {MM_MODEM_ACCESS_TECHNOLOGY_HSPA, 14},
    {MM_MODEM_ACCESS_TECHNOLOGY_HSUPA, 13},
    {MM_MODEM_ACCESS_TECHNOLOGY_HSDPA, 12},
    {MM_MODEM_ACCESS_TECHNOLOGY_UMTS, 5},
    {MM_MODEM_ACCESS_TECHNOLOGY_EVDOB, 5},
    {MM_MODEM_ACCESS_TECHNOLOGY_EVDOA, 5},
    {MM_MODEM_ACCESS_TECHNOLOGY_EVDO0, 5},
    {MM_MODEM_ACCESS_TECHNOLOGY_1XRTT, 11},
    {MM_MODEM_ACCESS_TECHNOLOGY_EDGE, 10},
    {MM_MODEM_ACCESS_TECHNOLOGY_GPRS, 9},
    {MM_MODEM_ACCESS_TECHNOLOGY_GSM_COMPACT, 3},
    {MM_MODEM_ACCESS_TECHNOLOGY_GSM, 2},
};

int32_t RadioModeOf(uint32_t technologies) {
    for (const SRadioMode& row : kRadioModes) {
        if ((technologies & row.uTechnology) != 0) return row.iMode;
    }
    return kRadioModeNone;
}

bool PacketServiceUsable(MMModem3gppRegistrationState state) {
    switch (state) {
        case MM_MODEM_3GPP_REGISTRATION_STATE_HOME:
        case MM_MODEM_3GPP_REGISTRATION_STATE_ROAMING:
        case MM_MODEM_3GPP_REGISTRATION_STATE_HOME_CSFB_NOT_PREFERRED:
        case MM_MODEM_3GPP_REGISTRATION_STATE_ROAMING_CSFB_NOT_PREFERRED:
            return true;
        default:
            return false;
    }
}

int32_t ProductTypeOf(uint32_t capabilities) {
    const uint32_t k3gpp = MM_MODEM_CAPABILITY_GSM_UMTS | MM_MODEM_CAPABILITY_LTE | MM_MODEM_CAPABILITY_5GNR |
                           MM_MODEM_CAPABILITY_TDS;
    const bool cdmaOnly = (capabilities & MM_MODEM_CAPABILITY_CDMA_EVDO) != 0 && (capabilities & k3gpp) == 0;
    return cdmaOnly ? kProductTypeCdma : kProductTypeUmts;
}

// The number at the end of a modem's object path, so Modem/10 comes after Modem/9.
unsigned long ModemIndex(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return std::strtoul(slash != nullptr ? slash + 1 : path, nullptr, 10);
}

// A port's number as a host counts ports: the digits that end its name (ttyUSB2 is 2), else
// its position among the modem's ports.
int32_t PortNumberOf(const std::string& name, int32_t position) {
    size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])) != 0) --digits;
    if (digits == name.size() || name.size() - digits > 9) return position;
    return static_cast<int32_t>(std::strtol(name.c_str() + digits, nullptr, 10));
}

}  // namespace

class CModemDaemonFeedImpl {
public:
    explicit CModemDaemonFeedImpl(CSimHost& host) : m_host(host) {}
    ~CModemDaemonFeedImpl() { Stop(); }

    bool Start(std::string* reason);
    void Stop();
    bool DaemonPresent() const { return m_bDaemonPresent.load(); }
    std::vector<SBearerInfo> Bearers() const;
    bool PowerEventsFollowed() const { return m_bLogindFound.load(); }
    bool LoopLeftBehind() const { return m_loop.LeftBehind(); }
    SModemPreparation PrepareModem(const SModemRequest& request);
    std::vector<SModemInfo> Modems() const;
    void PreferModem(const std::string& deviceName) {
        std::lock_guard<std::mutex> lock(m_publishedMutex);
        m_strPreferredName = deviceName;
    }

private:
    enum class EEvent { None, ModemAdded, ModemRemoved, Sleep, Wake };
    struct SHostState {
        bool bModem = false;
        std::string strModemPath;
        std::string strPort;
        int32_t iPortNo = 0;
        int32_t iServiceStatus = kServiceStatusNotUsable;
        int32_t iRadioMode = kRadioModeNone;
        int32_t iProductType = kProductTypeUmts;
    };

    // Loop thread.
    void SetUpLoop();
    void TearDownLoop();
    SHostState ReadFirstModem() const;
    void Publish(EEvent event);
    void PublishToHost(EEvent event, const SHostState& state);
    void TraceChanges(const SHostState& state);
    static void OnNameOwner(GObject* manager, GParamSpec*, gpointer self);
    static void OnObjectAdded(GDBusObjectManager*, GDBusObject* object, gpointer self);
    static void OnObjectRemoved(GDBusObjectManager*, GDBusObject* object, gpointer self);
    static void OnPropertiesChanged(GDBusObjectManagerClient*, GDBusObjectProxy*, GDBusProxy*, GVariant*,
                                    const gchar* const*, gpointer self);
    static void OnPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GVariant* parameters, gpointer self);
    static void OnLogindAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
    static void OnLogindVanished(GDBusConnection*, const gchar*, gpointer self);

    // The gate: every call into the host passes it, none while any lock of ours is held, and
    // Stop closes it before it stops the loop, so a loop left behind never reaches the host.
    bool EnterHost();
    void LeaveHost();

    CSimHost& m_host;
    std::mutex m_lifeMutex;  // serialises Start and Stop; taken before m_gateMutex and m_mutex
    mm_support::CLoopThread m_loop;
    std::mutex m_gateMutex;  // guards m_bHostOpen and m_iHostCalls; a leaf lock
    std::condition_variable m_gateIdle;
    bool m_bHostOpen = false;
    int m_iHostCalls = 0;
    mutable std::mutex m_mutex;  // guards m_pBearerConnection; a leaf lock
    GPtr<GDBusConnection> m_pBearerConnection;
    std::atomic<bool> m_bDaemonPresent{false};
    std::atomic<bool> m_bLogindFound{false};
    // What the host was last told, for a preparation that waits for the modem to register.
    // Guards the three below; a leaf lock.
    mutable std::mutex m_publishedMutex;
    std::condition_variable m_published;
    uint64_t m_uPublished = 0;
    std::string m_strPublishedModem;
    bool m_bPublishedUsable = false;
    // The modem the latest dial chose by its device_name: the host services follow it instead
    // of the first modem, so that the plug-in dials the port of that one.
    std::string m_strPreferredModem;
    // Until a dial chooses one: the modem the default profile names, when it is there.
    std::string m_strPreferredName;

    // Written by SetUpLoop before Start reads them (the loop's start orders the two).
    GPtr<GCancellable> m_pCancellable;  // made before the loop starts, cancelled from any thread
    std::string m_strSetUpFailure;
    // Loop-thread state.
    GPtr<GDBusConnection> m_pConnection;
    GPtr<MMManager> m_pManager;
    guint m_uSleepSubscription = 0;
    guint m_uLogindWatch = 0;
    SHostState m_traced;
    bool m_bTraced = false;
};

bool CModemDaemonFeedImpl::Start(std::string* reason) {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (m_loop.Running()) return true;
    {
        std::lock_guard<std::mutex> gate(m_gateMutex);
        m_bHostOpen = true;
    }
    m_strSetUpFailure.clear();
    m_pCancellable.reset(g_cancellable_new());
    const bool answered = m_loop.Start([this] { SetUpLoop(); }, kStartBound);
    std::string failure;
    if (!answered) {
        g_cancellable_cancel(m_pCancellable.get());
        failure = "the system bus did not answer within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStartBound).count()) + " s";
    } else if (!m_strSetUpFailure.empty()) {
        failure = m_strSetUpFailure;
    }
    if (failure.empty()) return true;
    Trace(1, "Start: " + failure);
    if (reason != nullptr) *reason = failure;
    {
        std::lock_guard<std::mutex> gate(m_gateMutex);
        m_bHostOpen = false;
    }
    if (!m_loop.Stop([this] { TearDownLoop(); }, kStopBound)) {
        Trace(1, "Start: the loop thread did not stop in time and is left behind");
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pBearerConnection.reset();
    }
    m_bDaemonPresent = false;
    m_bLogindFound = false;
    return false;
}

void CModemDaemonFeedImpl::Stop() {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (m_loop.OnLoopThread()) {
        Trace(1, "Stop: called on the feed's own loop thread, refused");
        return;
    }
    {
        std::unique_lock<std::mutex> gate(m_gateMutex);
        m_bHostOpen = false;
        if (!m_gateIdle.wait_for(gate, kStopBound, [this] { return m_iHostCalls == 0; })) {
            Trace(1, "Stop: a call into the host did not return in time");
        }
    }
    if (m_loop.Running() && !m_loop.Stop([this] { TearDownLoop(); }, kStopBound)) {
        g_cancellable_cancel(m_pCancellable.get());
        Trace(1, "Stop: the loop thread did not stop in time and is left behind");
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pBearerConnection.reset();
    }
    m_bDaemonPresent = false;
    m_bLogindFound = false;
}

std::vector<SBearerInfo> CModemDaemonFeedImpl::Bearers() const {
    GPtr<GDBusConnection> connection;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pBearerConnection) connection.reset(G_DBUS_CONNECTION(g_object_ref(m_pBearerConnection.get())));
    }
    if (!connection || !m_bDaemonPresent) return {};
    return mm_host::ReadBearers(connection.get(), kBearersBound);
}

bool CModemDaemonFeedImpl::EnterHost() {
    std::lock_guard<std::mutex> gate(m_gateMutex);
    if (!m_bHostOpen) return false;
    ++m_iHostCalls;
    return true;
}

void CModemDaemonFeedImpl::LeaveHost() {
    std::lock_guard<std::mutex> gate(m_gateMutex);
    if (--m_iHostCalls == 0) m_gateIdle.notify_all();
}

void CModemDaemonFeedImpl::SetUpLoop() {
    m_bTraced = false;
    GError* rawError = nullptr;
    m_pConnection.reset(mm_support::OpenSystemBus(m_pCancellable.get(), &rawError));
    ErrorPtr error(rawError);
    if (!m_pConnection) {
        m_strSetUpFailure = "no system bus (" + mm_support::ErrorName(error.get()) + ": " +
                            (error ? error->message : "") + ")";
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pBearerConnection.reset(G_DBUS_CONNECTION(g_object_ref(m_pConnection.get())));
    }

    // logind: whether it is there now, then its comings and goings and its sleep signal.
    rawError = nullptr;
    mm_support::VariantPtr owner(g_dbus_connection_call_sync(
        m_pConnection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", kLogindName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kNameOwnerTimeoutMs,
        m_pCancellable.get(), &rawError));
    ErrorPtr ownerError(rawError);
    m_bLogindFound = owner != nullptr;
    Trace(owner ? 3 : 2, owner ? "logind found: power events followed"
                               : "logind not found (" + mm_support::ErrorName(ownerError.get()) +
                                     "): no power events until it appears");
    m_uSleepSubscription = g_dbus_connection_signal_subscribe(
        m_pConnection.get(), kLogindName, "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &CModemDaemonFeedImpl::OnPrepareForSleep, this, nullptr);
    m_uLogindWatch = g_bus_watch_name_on_connection(m_pConnection.get(), kLogindName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    &CModemDaemonFeedImpl::OnLogindAppeared,
                                                    &CModemDaemonFeedImpl::OnLogindVanished, this, nullptr);

    rawError = nullptr;
    m_pManager.reset(mm_manager_new_sync(m_pConnection.get(), G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_DO_NOT_AUTO_START,
                                         m_pCancellable.get(), &rawError));
    ErrorPtr managerError(rawError);
    if (!m_pManager) {
        // The bus answers but the object manager could not be made: followed as a daemon absent.
        Trace(1, "the modem service cannot be followed (" + mm_support::ErrorName(managerError.get()) + ")");
        Publish(EEvent::None);
        return;
    }
    g_signal_connect(m_pManager.get(), "notify::name-owner", G_CALLBACK(&CModemDaemonFeedImpl::OnNameOwner), this);
    g_signal_connect(m_pManager.get(), "object-added", G_CALLBACK(&CModemDaemonFeedImpl::OnObjectAdded), this);
    g_signal_connect(m_pManager.get(), "object-removed", G_CALLBACK(&CModemDaemonFeedImpl::OnObjectRemoved), this);
    g_signal_connect(m_pManager.get(), "interface-proxy-properties-changed",
                     G_CALLBACK(&CModemDaemonFeedImpl::OnPropertiesChanged), this);
    OnNameOwner(G_OBJECT(m_pManager.get()), nullptr, this);
    Publish(EEvent::None);
}

// Every foreign object is dropped on the thread whose context it belongs to.
void CModemDaemonFeedImpl::TearDownLoop() {
    if (m_pCancellable) g_cancellable_cancel(m_pCancellable.get());
    if (m_uLogindWatch != 0) g_bus_unwatch_name(m_uLogindWatch);
    m_uLogindWatch = 0;
    if (m_uSleepSubscription != 0) g_dbus_connection_signal_unsubscribe(m_pConnection.get(), m_uSleepSubscription);
    m_uSleepSubscription = 0;
    if (m_pManager) g_signal_handlers_disconnect_by_data(m_pManager.get(), this);
    m_pManager.reset();
    if (m_pConnection) g_dbus_connection_close_sync(m_pConnection.get(), nullptr, nullptr);
    m_pConnection.reset();
}

namespace {

// Whether a profile's device_name names this modem, by the same names a dial chooses it by.
bool NamedBy(MMObject* object, const std::string& name) {
    MMModem* modem = mm_object_peek_modem(object);
    if (modem == nullptr) return false;
    const auto text = [](const gchar* value) { return value != nullptr ? std::string(value) : std::string(); };
    SModemInfo info;
    info.strPath = mm_object_get_path(object);
    info.uIndex = ModemIndex(info.strPath.c_str());
    info.strManufacturer = text(mm_modem_get_manufacturer(modem));
    info.strModel = text(mm_modem_get_model(modem));
    info.strEquipmentId = text(mm_modem_get_equipment_identifier(modem));
    info.strPrimaryPort = text(mm_modem_get_primary_port(modem));
    info.strDevice = text(mm_modem_get_device(modem));
    const MMModemPortInfo* ports = nullptr;
    guint portCount = 0;
    if (mm_modem_peek_ports(modem, &ports, &portCount)) {
        for (guint i = 0; i < portCount; ++i) {
            if (ports[i].name != nullptr) info.listPorts.emplace_back(ports[i].name);
        }
    }
    return mm_host::ModemMatches(info, name);
}

}  // namespace

CModemDaemonFeedImpl::SHostState CModemDaemonFeedImpl::ReadFirstModem() const {
    SHostState state;
    if (!m_pManager) return state;
    GList* objects = g_dbus_object_manager_get_objects(G_DBUS_OBJECT_MANAGER(m_pManager.get()));
    MMObject* first = nullptr;
    unsigned long firstIndex = 0;
    MMObject* chosen = nullptr;  // by the latest dial
    MMObject* named = nullptr;   // by the default profile's device_name
    std::string preferred;
    std::string preferredName;
    {
        std::lock_guard<std::mutex> lock(m_publishedMutex);
        preferred = m_strPreferredModem;
        preferredName = m_strPreferredName;
    }
    for (GList* l = objects; l != nullptr; l = l->next) {
        MMObject* object = MM_OBJECT(l->data);
        if (mm_object_peek_modem(object) == nullptr) continue;
        if (!preferred.empty() && preferred == mm_object_get_path(object)) chosen = object;
        if (!preferredName.empty() && named == nullptr && NamedBy(object, preferredName)) named = object;
        const unsigned long index = ModemIndex(mm_object_get_path(object));
        if (first == nullptr || index < firstIndex) {
            first = object;
            firstIndex = index;
        }
    }
    // The modem the latest dial chose while it is there, else the one the default profile
    // names, else the first.
    if (chosen != nullptr) {
        first = chosen;
    } else if (named != nullptr) {
        first = named;
    }
    if (first != nullptr) {
        MMModem* modem = mm_object_peek_modem(first);
        state.bModem = true;
        state.strModemPath = mm_object_get_path(first);
        const gchar* primary = mm_modem_get_primary_port(modem);
        state.strPort = primary != nullptr ? primary : "";
        const MMModemPortInfo* ports = nullptr;
        guint portCount = 0;
        int32_t position = 0;
        if (mm_modem_peek_ports(modem, &ports, &portCount)) {
            for (guint i = 0; i < portCount; ++i) {
                if (ports[i].name != nullptr && state.strPort == ports[i].name) position = static_cast<int32_t>(i);
            }
        }
        state.iPortNo = PortNumberOf(state.strPort, position);
        MMModem3gpp* modem3gpp = mm_object_peek_modem_3gpp(first);
        if (modem3gpp != nullptr && PacketServiceUsable(mm_modem_3gpp_get_registration_state(modem3gpp))) {
            state.iServiceStatus = kServiceStatusUsable;
        }
        state.iRadioMode = RadioModeOf(mm_modem_get_access_technologies(modem));
        state.iProductType = ProductTypeOf(mm_modem_get_current_capabilities(modem));
    }
    g_list_free_full(objects, g_object_unref);
    return state;
}

void CModemDaemonFeedImpl::Publish(EEvent event) {
    const SHostState state = ReadFirstModem();
    TraceChanges(state);
    PublishToHost(event, state);
    {
        std::lock_guard<std::mutex> lock(m_publishedMutex);
        ++m_uPublished;
        m_strPublishedModem = state.strModemPath;
        m_bPublishedUsable = state.iServiceStatus == kServiceStatusUsable;
    }
    m_published.notify_all();
}

void CModemDaemonFeedImpl::PublishToHost(EEvent event, const SHostState& state) {
    if (!EnterHost()) return;
    // Left however the calls below end, or Stop would wait out its bound for a call long over.
    struct SLeave {
        CModemDaemonFeedImpl* pFeed;
        ~SLeave() { pFeed->LeaveHost(); }
    } leave{this};
    CSimDeviceMgr& deviceMgr = m_host.DeviceMgr();
    if (event == EEvent::Sleep || event == EEvent::Wake) {
        Trace(3, event == EEvent::Sleep ? "logind: going to sleep -> 6616, power 0" : "logind: woken -> 6616, power 1");
        if (event == EEvent::Sleep) {
            deviceMgr.Hibernate();
        } else {
            deviceMgr.Wakeup();
        }
        return;
    }
    if (state.bModem && !state.strPort.empty()) {
        deviceMgr.SetPort(kPortKindModem, state.strPort, state.iPortNo);
    } else {
        deviceMgr.ClearPort(kPortKindModem);
    }
    deviceMgr.ClearPort(kPortKindSecondPdp);
    m_host.NetSrv().SetServiceStatus(state.iServiceStatus);
    m_host.NetSrv().SetNetworkMode(state.iRadioMode);
    m_host.DeviceProduct().SetProductType(state.iProductType);
    if (event == EEvent::ModemAdded) {
        deviceMgr.Replug();
    } else if (event == EEvent::ModemRemoved) {
        deviceMgr.Unplug();
    }
}

// What the host is told, traced when it changes rather than on every property the daemon moves.
void CModemDaemonFeedImpl::TraceChanges(const SHostState& state) {
    if (m_bTraced && state.strModemPath == m_traced.strModemPath && state.strPort == m_traced.strPort &&
        state.iPortNo == m_traced.iPortNo && state.iServiceStatus == m_traced.iServiceStatus &&
        state.iRadioMode == m_traced.iRadioMode && state.iProductType == m_traced.iProductType) {
        return;
    }
    Trace(3, state.bModem ? "host services: modem " + state.strModemPath + ", port \"" + state.strPort + "\" (" +
                                std::to_string(state.iPortNo) + "), service status " +
                                std::to_string(state.iServiceStatus) + ", radio mode " +
                                std::to_string(state.iRadioMode) + ", product type " +
                                std::to_string(state.iProductType)
                          : std::string("host services: no device"));
    m_traced = state;
    m_bTraced = true;
}

void CModemDaemonFeedImpl::OnNameOwner(GObject* manager, GParamSpec*, gpointer self) {
    Guarded("daemon name owner: failed (out of memory)", [&] {
        CharPtr owner(g_dbus_object_manager_client_get_name_owner(G_DBUS_OBJECT_MANAGER_CLIENT(manager)));
        static_cast<CModemDaemonFeedImpl*>(self)->m_bDaemonPresent = owner != nullptr;
        Trace(owner ? 3 : 2, owner ? "modem service present" : "modem service absent: no device");
    });
}

void CModemDaemonFeedImpl::OnObjectAdded(GDBusObjectManager*, GDBusObject* object, gpointer self) {
    Guarded("modem added: failed (out of memory)", [&] {
        if (mm_object_peek_modem(MM_OBJECT(object)) == nullptr) return;
        Trace(3, std::string("modem added: ") + g_dbus_object_get_object_path(object) + " -> 6008");
        static_cast<CModemDaemonFeedImpl*>(self)->Publish(EEvent::ModemAdded);
    });
}

void CModemDaemonFeedImpl::OnObjectRemoved(GDBusObjectManager*, GDBusObject* object, gpointer self) {
    Guarded("modem removed: failed (out of memory)", [&] {
        if (mm_object_peek_modem(MM_OBJECT(object)) == nullptr) return;
        Trace(3, std::string("modem removed: ") + g_dbus_object_get_object_path(object) + " -> 6016");
        static_cast<CModemDaemonFeedImpl*>(self)->Publish(EEvent::ModemRemoved);
    });
}

void CModemDaemonFeedImpl::OnPropertiesChanged(GDBusObjectManagerClient*, GDBusObjectProxy*, GDBusProxy*, GVariant*,
                                               const gchar* const*, gpointer self) {
    Guarded("modem changed: failed (out of memory)", [&] {
        static_cast<CModemDaemonFeedImpl*>(self)->Publish(EEvent::None);
    });
}

void CModemDaemonFeedImpl::OnPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                             const gchar*, GVariant* parameters, gpointer self) {
    Guarded("logind PrepareForSleep: failed (out of memory)", [&] {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
            Trace(1, std::string("logind PrepareForSleep of an unknown shape ") + g_variant_get_type_string(parameters) +
                         ", ignored");
            return;
        }
        gboolean start = FALSE;
        g_variant_get(parameters, "(b)", &start);
        static_cast<CModemDaemonFeedImpl*>(self)->Publish(start ? EEvent::Sleep : EEvent::Wake);
    });
}

void CModemDaemonFeedImpl::OnLogindAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<CModemDaemonFeedImpl*>(self)->m_bLogindFound = true;
}

void CModemDaemonFeedImpl::OnLogindVanished(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<CModemDaemonFeedImpl*>(self)->m_bLogindFound = false;
}

std::vector<SModemInfo> CModemDaemonFeedImpl::Modems() const {
    GPtr<GDBusConnection> connection;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pBearerConnection) connection.reset(G_DBUS_CONNECTION(g_object_ref(m_pBearerConnection.get())));
    }
    if (!connection || !m_bDaemonPresent) return {};
    return mm_host::ReadModems(connection.get(), kBearersBound);
}

SModemPreparation CModemDaemonFeedImpl::PrepareModem(const SModemRequest& request) {
    GPtr<GDBusConnection> connection;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pBearerConnection) connection.reset(G_DBUS_CONNECTION(g_object_ref(m_pBearerConnection.get())));
    }
    SModemPreparation out;
    if (!connection || !m_bDaemonPresent) {
        out.iErrorNumber = 2005;
        out.strReason = "the modem daemon is not running";
        return out;
    }
    // The modem the profile names becomes the one the host services show, before anything
    // waits on them.
    const auto chooseBound = std::chrono::milliseconds(std::min<uint32_t>(request.uBoundMs, 5000));
    const auto chooseDeadline = std::chrono::steady_clock::now() + chooseBound;
    std::string chosen;
    for (const SModemInfo& modem : mm_host::ReadModems(connection.get(), chooseBound)) {
        if (request.strDeviceName.empty() || mm_host::ModemMatches(modem, request.strDeviceName)) {
            chosen = modem.strPath;
            break;
        }
    }
    {
        std::unique_lock<std::mutex> lock(m_publishedMutex);
        m_strPreferredModem = request.strDeviceName.empty() ? std::string() : chosen;
    }
    if (!chosen.empty() && m_loop.Post([this] { Publish(EEvent::None); })) {
        std::unique_lock<std::mutex> lock(m_publishedMutex);
        if (!m_published.wait_until(lock, chooseDeadline, [&] { return m_strPublishedModem == chosen; })) {
            Trace(2, "PrepareModem: the host services did not follow " + chosen + " in time");
        }
    }
    uint64_t seen = 0;
    {
        std::lock_guard<std::mutex> lock(m_publishedMutex);
        seen = m_uPublished;
    }
    auto waitChange = [&](std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(m_publishedMutex);
        const bool changed = m_published.wait_until(lock, deadline, [&] { return m_uPublished != seen; });
        seen = m_uPublished;
        return changed || std::chrono::steady_clock::now() < deadline;
    };
    // The host's services follow one modem: for another one the daemon's state is all.
    auto registered = [&](const std::string& path) {
        std::lock_guard<std::mutex> lock(m_publishedMutex);
        return m_strPublishedModem != path || m_bPublishedUsable;
    };
    return mm_host::PrepareModem(connection.get(), request, waitChange, registered);
}

CModemDaemonFeed::CModemDaemonFeed(CSimHost& host) : m_pImpl(new CModemDaemonFeedImpl(host)) {}
CModemDaemonFeed::~CModemDaemonFeed() {
    Stop();
    if (m_pImpl->LoopLeftBehind()) {
        // Its thread still uses the feed's members: they are left to it rather than freed
        // under it.
        Trace(1, "the feed's loop thread was left behind: the feed is not freed");
        (void)m_pImpl.release();
    }
}
bool CModemDaemonFeed::Start(std::string* reason) { return m_pImpl->Start(reason); }
void CModemDaemonFeed::Stop() { m_pImpl->Stop(); }
bool CModemDaemonFeed::DaemonPresent() const { return m_pImpl->DaemonPresent(); }
std::vector<SBearerInfo> CModemDaemonFeed::Bearers() const { return m_pImpl->Bearers(); }
bool CModemDaemonFeed::PowerEventsFollowed() const { return m_pImpl->PowerEventsFollowed(); }
SModemPreparation CModemDaemonFeed::PrepareModem(const SModemRequest& request) { return m_pImpl->PrepareModem(request); }
void CModemDaemonFeed::PreferModem(const std::string& deviceName) { m_pImpl->PreferModem(deviceName); }
std::vector<SModemInfo> CModemDaemonFeed::Modems() const { return m_pImpl->Modems(); }
