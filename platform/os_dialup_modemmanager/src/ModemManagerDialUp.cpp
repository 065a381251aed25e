// The OS dial-up library over the system's modem daemon (D-Bus org.freedesktop.ModemManager1,
// through libmm-glib). The plug-in sees the same functions and records as on the simulator.
//
// | platform call                 | daemon call                              | reports / reads                                    |
// |-------------------------------|------------------------------------------|----------------------------------------------------|
// | OS_DIALUP_Init / Free         | private connection to the system bus,    | the loop thread and the callback thread start and  |
// |                               | Manager object (no auto-start)           | stop, each bounded; a daemon absent is not a fault |
// | OS_DIALUP_IsReady             | Manager's bus name owner                 | 0 while the daemon owns its name                   |
// | OS_DIALUP_Connect             | Modem.Simple.Connect on the modem the    | returns at once with the handle; through the       |
// |                               | device name names (its object path, its  | callback: 0 OpeningPort (implied: the dial is      |
// |                               | primary port, its Device, its Model, or  | queued), 1 PortOpened (implied: the modem found),  |
// |                               | the first modem when the name is empty): | 2 ConnectDevice (observed: modem state Connecting, |
// |                               | apn, user, password, allowed-auth        | else implied at the reply), 3 DeviceConnected      |
// |                               | (PAP|CHAP when a user is given), ip-type | (observed: modem state Connected, else implied),   |
// |                               | IPv4. The phone number is traced, not    | 4, 5, 14 (implied at the reply), 0x2000 Connected  |
// |                               | sent: the daemon dials its data call.    | (the reply's bearer is Connected). A failure:      |
// |                               |                                          | (0x2001, the mapped error)                         |
// | handle                        | the bearer of the reply, in a table      | never reused                                       |
// | OS_DIALUP_Disconnect          | Modem.Simple.Disconnect of that bearer   | a dial still under way is hung up when it replies  |
// | OS_DIALUP_GetConnectionState  | the bearer's Connected property          | 0x2000 / 0x2001, type "Modem", the device name     |
// | OS_DIALUP_EnumConnections     | the table: bearers that are Connected    | handle and the profile that dialled each           |
// | connection-change callback    | bearer Connected changes, our hang-ups   | 0x2000 / 0x2001                                    |
//
// | daemon error (org.freedesktop.ModemManager1.Error.*) | number |
// |------------------------------------------------------|--------|
// | Connection.NoCarrier                                 | 679    |
// | Connection.NoDialtone                                | 680    |
// | Connection.Busy                                      | 676    |
// | Connection.NoAnswer                                  | 678    |
// | MobileEquipment.IncorrectPassword, GprsUserAuthenticationFailed, GprsPdpAuthFailure, Core.Unauthorized | 691 |
// | MobileEquipment.SimNotInserted, SimFailure           | 2001   |
// | MobileEquipment.SimPin, SimPuk, SimPin2, SimPuk2, SimBusy, SimWrong | 2002 |
// | MobileEquipment.GprsIllegalMs, GprsIllegalMe, GprsPlmnNotAllowed, GprsServiceNotAllowed, NetworkNotAllowed | 2003 |
// | Core.Timeout, MobileEquipment.NetworkTimeout, org.freedesktop.DBus.Error.NoReply | 2004 |
// | the daemon absent (ServiceUnknown, NameHasNoOwner, no bus) | 2005 |
// | no modem of that name                                | 2006   |
// | Core.Cancelled, hung up while dialling               | 631    |
// | any other daemon error                               | 2007   |
// Ours: 6 unknown handle, 87 invalid parameter. Every foreign error is traced at level 1 with its
// D-Bus name beside our number.
#include <gio/gio.h>
#include <libmm-glib.h>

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

#include "MMSupport.h"
#include "OSDialUp/OS_DialUp_Interface.h"
#include "TraceSrv.h"

namespace {

constexpr const char* kModule = "OSDialUpModemManager";
constexpr uint32_t kErrorUnknownHandle = 6;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorAborted = 631;
constexpr uint32_t kErrorDaemonAbsent = 2005;
constexpr uint32_t kErrorNoModem = 2006;
constexpr uint32_t kErrorOther = 2007;
constexpr uint32_t kErrorTimeout = 2004;
// Bounds: connecting to the bus and reading the daemon's objects; a hang-up; stopping a thread.
constexpr auto kInitBound = std::chrono::seconds(5);
constexpr auto kCallBound = std::chrono::seconds(30);
constexpr auto kStopBound = std::chrono::seconds(5);
constexpr int kDbusCallTimeoutMs = 25000;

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
    {".MobileEquipment.GprsUserAuthenticationFailed", 691},
    {".MobileEquipment.GprsPdpAuthFailure", 691},
    {".Core.Unauthorized", 691},
    {".MobileEquipment.SimNotInserted", 2001},
    {".MobileEquipment.SimFailure", 2001},
    {".MobileEquipment.SimPin", 2002},
    {".MobileEquipment.SimPuk", 2002},
    {".MobileEquipment.SimPin2", 2002},
    {".MobileEquipment.SimPuk2", 2002},
    {".MobileEquipment.SimBusy", 2002},
    {".MobileEquipment.SimWrong", 2002},
    {".MobileEquipment.GprsIllegalMs", 2003},
    {".MobileEquipment.GprsIllegalMe", 2003},
    {".MobileEquipment.GprsPlmnNotAllowed", 2003},
    {".MobileEquipment.GprsServiceNotAllowed", 2003},
    {".MobileEquipment.NetworkNotAllowed", 2003},
    {".Core.Timeout", kErrorTimeout},
    {".MobileEquipment.NetworkTimeout", kErrorTimeout},
    {"org.freedesktop.DBus.Error.NoReply", kErrorTimeout},
    {"org.freedesktop.DBus.Error.ServiceUnknown", kErrorDaemonAbsent},
    {"org.freedesktop.DBus.Error.NameHasNoOwner", kErrorDaemonAbsent},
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
    {2001, "No SIM card is inserted in the modem."},
    {2002, "The SIM card is locked: it needs its PIN or PUK."},
    {2003, "The network denied the registration."},
    {kErrorTimeout, "The modem or the network did not answer in time."},
    {kErrorDaemonAbsent, "The modem service (ModemManager) is not running."},
    {kErrorNoModem, "No modem of that name is present."},
    {kErrorOther, "The modem service reported an error."},
};

constexpr const char* kErrorPrefix = "org.freedesktop.ModemManager1.Error";

// Our number for a foreign error; the D-Bus name and message go to the trace with it.
uint32_t TranslateError(const GError* error, const char* during) {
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
    Trace(1, std::string(during) + " failed: " + name + " (" + error->message + ") -> error " +
                 std::to_string(number));
    return number;
}

// ---- the connections this library dialled ----------------------------------------------------
struct CConnection {
    std::u16string strProfileName;
    std::u16string strDeviceName;
    std::string strBearerPath;
    std::string strModemPath;
    int32_t iState = OS_DIALUP_OpeningPort;  // last reported progress, then 0x2000 / 0x2001
    bool bDialling = true;
    bool bHangUpRequested = false;
    uint32_t uError = 0;  // why the dial failed, for a caller that waited without a callback
    OS_DIALUP_CALLBACK pfnProgress = nullptr;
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
    void SetModemName(const char* name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strModemName = name != nullptr ? name : "";
    }

private:
    // Runs fn on the loop thread; false when the loop is not running.
    bool Post(std::function<void()> fn);
    // Runs fn on the callback thread, never the loop thread, so a callback may call back in.
    void Deliver(std::function<void()> fn);
    void RaiseEvent(int32_t event);
    void Report(OS_DIALUP_HCONN handle, int32_t state, uint16_t error);
    void ReportUpTo(OS_DIALUP_HCONN handle, int32_t state);
    void FailDial(OS_DIALUP_HCONN handle, uint32_t number);
    // Loop thread only.
    void StartDial(OS_DIALUP_HCONN handle, std::string device, std::string apn, std::string user,
                   std::string password);
    MMObject* FindModem(const std::string& device);
    void OnDialDone(OS_DIALUP_HCONN handle, MMBearer* bearer, GError* error);
    void WatchBearer(OS_DIALUP_HCONN handle, MMBearer* bearer);
    void SetUpLoop();
    void TearDownLoop();
    void CallbackThread();

    // Guards the handle table, the registrations, the modem name and the blocks handed out.
    // Never held while a callback runs or while waiting for the loop.
    mutable std::mutex m_mutex;
    std::map<OS_DIALUP_HCONN, CConnection> m_connections;
    OS_DIALUP_HCONN m_nextHandle = 1;
    std::vector<OS_DIALUP_CALLBACK> m_callbacks;
    std::set<OS_DIALUP_CONNECTIONS*> m_blocks;
    std::string m_strModemName;

    // The loop and what crosses to it.
    std::mutex m_lifeMutex;  // serialises Init and Free; taken before m_mutex
    mm_support::CLoopThread m_loop;
    std::atomic<bool> m_bDaemonPresent{false};
    // Loop-thread state.
    GPtr<GDBusConnection> m_pConnection;
    GPtr<MMManager> m_pManager;
    GPtr<GCancellable> m_pCancellable;  // made before the loop starts, cancelled from any thread
    std::map<OS_DIALUP_HCONN, GPtr<MMBearer>> m_bearers;

    // The callback thread.
    std::thread m_callbackThread;
    std::mutex m_deliverMutex;
    std::condition_variable m_deliverWake;
    std::deque<std::function<void()>> m_deliveries;
    bool m_bStopCallbacks = false;
    std::thread::id m_callbackThreadId;
};

bool CBackend::Post(std::function<void()> fn) { return m_loop.Post(std::move(fn)); }

void CBackend::Deliver(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(m_deliverMutex);
    if (m_bStopCallbacks) return;
    m_deliveries.push_back(std::move(fn));
    m_deliverWake.notify_one();
}

void CBackend::CallbackThread() {
    std::unique_lock<std::mutex> lock(m_deliverMutex);
    for (;;) {
        m_deliverWake.wait(lock, [&] { return m_bStopCallbacks || !m_deliveries.empty(); });
        if (m_deliveries.empty()) return;
        auto fn = std::move(m_deliveries.front());
        m_deliveries.pop_front();
        lock.unlock();
        fn();
        lock.lock();
    }
}

void CBackend::RaiseEvent(int32_t event) {
    Deliver([this, event] {
        std::vector<OS_DIALUP_CALLBACK> callbacks;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            callbacks = m_callbacks;
        }
        for (auto cb : callbacks) cb(event, 0);
    });
}

void CBackend::Report(OS_DIALUP_HCONN handle, int32_t state, uint16_t error) {
    OS_DIALUP_CALLBACK progress = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(handle);
        if (it == m_connections.end() || it->second.bHangUpRequested) return;  // no report after a hang-up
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
        last = it->second.bDialling ? it->second.iState : -1;
        if (last == OS_DIALUP_OpeningPort && it->second.pfnProgress != nullptr && !it->second.bDialling) last = -1;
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

void CBackend::FailDial(OS_DIALUP_HCONN handle, uint32_t number) {
    Report(handle, OS_DIALUP_Disconnected, static_cast<uint16_t>(number));
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(handle);
    if (it != m_connections.end()) {
        it->second.bDialling = false;
        it->second.iState = OS_DIALUP_Disconnected;
        it->second.uError = number;
    }
}

int CBackend::Init() {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (m_loop.Running()) return 0;
    {
        std::lock_guard<std::mutex> lock(m_deliverMutex);
        m_bStopCallbacks = false;
    }
    m_callbackThread = std::thread([this] { CallbackThread(); });
    m_callbackThreadId = m_callbackThread.get_id();
    m_pCancellable.reset(g_cancellable_new());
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
    if (m_pManager) {
        auto update = +[](GObject* object, GParamSpec*, gpointer self) {
            CharPtr owner(g_dbus_object_manager_client_get_name_owner(G_DBUS_OBJECT_MANAGER_CLIENT(object)));
            static_cast<CBackend*>(self)->m_bDaemonPresent = owner != nullptr;
            Trace(owner ? 3 : 1, owner ? "modem service present" : "modem service absent");
        };
        update(G_OBJECT(m_pManager.get()), nullptr, this);
        g_signal_connect(m_pManager.get(), "notify::name-owner", G_CALLBACK(update), this);
    } else {
        TranslateError(error.get(), "connecting to the system bus");
    }
}

// Every foreign object is dropped on the thread whose context it belongs to.
void CBackend::TearDownLoop() {
    if (m_pCancellable) g_cancellable_cancel(m_pCancellable.get());
    m_bearers.clear();
    if (m_pManager) g_signal_handlers_disconnect_by_data(m_pManager.get(), this);
    m_pManager.reset();
    if (m_pConnection) g_dbus_connection_close_sync(m_pConnection.get(), nullptr, nullptr);
    m_pConnection.reset();
}

int CBackend::Free() {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (std::this_thread::get_id() == m_callbackThreadId) {
        return 1;  // from inside a callback: it would wait for itself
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
        {
            std::lock_guard<std::mutex> lock(m_deliverMutex);
            m_bStopCallbacks = true;
            m_deliveries.clear();
        }
        m_deliverWake.notify_one();
        m_callbackThread.join();
        m_callbackThreadId = std::thread::id();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callbacks.clear();
    for (auto& [handle, connection] : m_connections) {
        connection.bDialling = false;
        connection.iState = OS_DIALUP_Disconnected;
    }
    return 0;
}

int CBackend::Register(OS_DIALUP_CALLBACK cb) {
    if (cb == nullptr) return static_cast<int>(kErrorInvalidParameter);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::find(m_callbacks.begin(), m_callbacks.end(), cb) == m_callbacks.end()) m_callbacks.push_back(cb);
    return 0;
}

int CBackend::UnRegister(OS_DIALUP_CALLBACK cb) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find(m_callbacks.begin(), m_callbacks.end(), cb);
    if (it == m_callbacks.end()) return static_cast<int>(kErrorInvalidParameter);
    m_callbacks.erase(it);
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

int CBackend::Connect(const DialParams* params, int connectType, OS_DIALUP_CALLBACK progress,
                      OS_DIALUP_HCONN* handle, uint32_t* error) {
    if (params == nullptr || handle == nullptr) {
        if (error) *error = kErrorInvalidParameter;
        return static_cast<int>(kErrorInvalidParameter);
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
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections[h].bDialling = false;
        m_connections[h].iState = OS_DIALUP_Disconnected;
        if (error) *error = kErrorDaemonAbsent;
        Trace(1, "OS_DIALUP_Connect: the modem service is not running");
        return static_cast<int>(kErrorDaemonAbsent);
    }
    std::fill(password.begin(), password.end(), '\0');
    if (progress != nullptr) return 0;
    // Without a callback the caller waits for the outcome, bounded by the daemon's own time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDbusCallTimeoutMs) + kCallBound;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const CConnection& c = m_connections[h];
            if (!c.bDialling) {
                if (c.iState == OS_DIALUP_Connected) return 0;
                const uint32_t failure = c.uError != 0 ? c.uError : kErrorAborted;
                if (error) *error = failure;
                return static_cast<int>(failure);
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            if (error) *error = kErrorTimeout;
            return static_cast<int>(kErrorTimeout);
        }
        std::unique_lock<std::mutex> lock(m_deliverMutex);
        m_deliverWake.wait_for(lock, std::chrono::milliseconds(50));
    }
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
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections[handle].strModemPath = mm_object_get_path(object.get());
    }
    Report(handle, OS_DIALUP_PortOpened, 0);
    GPtr<MMModem> modem(mm_object_get_modem(object.get()));
    GPtr<MMModemSimple> simple(mm_object_get_modem_simple(object.get()));
    if (!simple) {
        FailDial(handle, kErrorNoModem);
        return;
    }
    // The modem's state tells what the daemon is doing while Simple.Connect runs.
    struct Watch {
        CBackend* self;
        OS_DIALUP_HCONN handle;
    };
    g_signal_connect_data(
        modem.get(), "state-changed",
        G_CALLBACK(+[](MMModem*, gint, gint newState, guint, gpointer data) {
            auto* w = static_cast<Watch*>(data);
            if (newState == MM_MODEM_STATE_CONNECTING) w->self->ReportUpTo(w->handle, OS_DIALUP_ConnectDevice);
            if (newState == MM_MODEM_STATE_CONNECTED) w->self->ReportUpTo(w->handle, OS_DIALUP_DeviceConnected);
        }),
        new Watch{this, handle}, [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); },
        static_cast<GConnectFlags>(0));
    GPtr<MMSimpleConnectProperties> properties(mm_simple_connect_properties_new());
    if (!apn.empty()) mm_simple_connect_properties_set_apn(properties.get(), apn.c_str());
    if (!user.empty()) {
        mm_simple_connect_properties_set_user(properties.get(), user.c_str());
        mm_simple_connect_properties_set_allowed_auth(
            properties.get(), static_cast<MMBearerAllowedAuth>(MM_BEARER_ALLOWED_AUTH_PAP | MM_BEARER_ALLOWED_AUTH_CHAP));
    }
    if (!password.empty()) mm_simple_connect_properties_set_password(properties.get(), password.c_str());
    std::fill(password.begin(), password.end(), '\0');
    mm_simple_connect_properties_set_ip_type(properties.get(), MM_BEARER_IP_FAMILY_IPV4);
    struct Dial {
        CBackend* self;
        OS_DIALUP_HCONN handle;
        GPtr<MMModem> modem;
    };
    auto* dial = new Dial{this, handle, std::move(modem)};
    mm_modem_simple_connect(
        simple.get(), properties.get(), m_pCancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Dial> d(static_cast<Dial*>(data));
            g_signal_handlers_disconnect_matched(d->modem.get(), G_SIGNAL_MATCH_ID,
                                                 g_signal_lookup("state-changed", MM_TYPE_MODEM), 0, nullptr, nullptr,
                                                 nullptr);
            GError* rawError = nullptr;
            MMBearer* bearer = mm_modem_simple_connect_finish(MM_MODEM_SIMPLE(source), result, &rawError);
            ErrorPtr error(rawError);
            d->self->OnDialDone(d->handle, bearer, error.get());
        },
        dial);
}

void CBackend::OnDialDone(OS_DIALUP_HCONN handle, MMBearer* rawBearer, GError* error) {
    GPtr<MMBearer> bearer(rawBearer);
    if (!bearer) {
        FailDial(handle, TranslateError(error, "Modem.Simple.Connect"));
        return;
    }
    const std::string path = mm_bearer_get_path(bearer.get());
    bool hangUp = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& c = m_connections[handle];
        c.strBearerPath = path;
        hangUp = c.bHangUpRequested;
    }
    if (hangUp) {
        // Hung up while it dialled: the dial ends here, silently, and the bearer goes down.
        std::string modemPath;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            modemPath = m_connections[handle].strModemPath;
        }
        GPtr<MMObject> object(m_pManager ? MM_OBJECT(g_dbus_object_manager_get_object(
                                               G_DBUS_OBJECT_MANAGER(m_pManager.get()), modemPath.c_str()))
                                         : nullptr);
        Trace(3, "OS_DIALUP_Connect: hung up while dialling, disconnecting " + path);
        if (object) {
            mm_modem_simple_disconnect(mm_object_peek_modem_simple(object.get()), path.c_str(), nullptr, nullptr,
                                       nullptr);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections[handle].bDialling = false;
        m_connections[handle].iState = OS_DIALUP_Disconnected;
        return;
    }
    ReportUpTo(handle, OS_DIALUP_Authenticated);
    Report(handle, OS_DIALUP_Connected, 0);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections[handle].bDialling = false;
    }
    Trace(3, "OS_DIALUP_Connect: handle " + std::to_string(handle) + " connected on bearer " + path);
    WatchBearer(handle, bearer.get());
    m_bearers[handle] = std::move(bearer);
    RaiseEvent(OS_DIALUP_Connected);
}

void CBackend::WatchBearer(OS_DIALUP_HCONN handle, MMBearer* bearer) {
    struct Watch {
        CBackend* self;
        OS_DIALUP_HCONN handle;
    };
    g_signal_connect_data(
        bearer, "notify::connected",
        G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
            auto* w = static_cast<Watch*>(data);
            if (mm_bearer_get_connected(MM_BEARER(object))) return;
            bool wasUp = false;
            {
                std::lock_guard<std::mutex> lock(w->self->m_mutex);
                auto it = w->self->m_connections.find(w->handle);
                if (it != w->self->m_connections.end() && it->second.iState == OS_DIALUP_Connected) {
                    it->second.iState = OS_DIALUP_Disconnected;
                    wasUp = true;
                }
            }
            if (wasUp) {
                Trace(3, "bearer of handle " + std::to_string(w->handle) + " went down");
                w->self->RaiseEvent(OS_DIALUP_Disconnected);
            }
        }),
        new Watch{this, handle}, [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); },
        static_cast<GConnectFlags>(0));
}

int CBackend::Disconnect(OS_DIALUP_HCONN handle, uint32_t* error) {
    std::string bearerPath;
    std::string modemPath;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(handle);
        if (it == m_connections.end()) {
            if (error) *error = kErrorUnknownHandle;
            return static_cast<int>(kErrorUnknownHandle);
        }
        CConnection& c = it->second;
        if (c.bDialling) {
            c.bHangUpRequested = true;  // the dial is hung up when the daemon answers it
            return 0;
        }
        if (c.iState != OS_DIALUP_Connected) return 0;  // already down
        bearerPath = c.strBearerPath;
        modemPath = c.strModemPath;
    }
    auto done = std::make_shared<std::promise<uint32_t>>();
    auto doneFuture = done->get_future();
    const bool posted = Post([this, bearerPath, modemPath, done] {
        GPtr<MMObject> object;
        if (m_pManager) {
            object.reset(MM_OBJECT(
                g_dbus_object_manager_get_object(G_DBUS_OBJECT_MANAGER(m_pManager.get()), modemPath.c_str())));
        }
        if (!object) {
            done->set_value(0);  // the modem is gone, and the bearer with it
            return;
        }
        struct Hang {
            std::shared_ptr<std::promise<uint32_t>> done;
        };
        mm_modem_simple_disconnect(
            mm_object_peek_modem_simple(object.get()), bearerPath.c_str(), m_pCancellable.get(),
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
        result = doneFuture.wait_for(kCallBound + std::chrono::milliseconds(kDbusCallTimeoutMs)) ==
                         std::future_status::ready
                     ? doneFuture.get()
                     : kErrorTimeout;
    }
    if (result != 0) {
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
    if (wasUp) RaiseEvent(OS_DIALUP_Disconnected);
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

}  // namespace

extern "C" {

OS_DIALUP_API int DIALUP_CALL OS_DIALUP_Init(void) { return CBackend::Instance().Init(); }
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_Free(void) { return CBackend::Instance().Free(); }
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_IsReady(void) { return CBackend::Instance().Ready() ? 0 : 1; }
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_RegisterEvent(OS_DIALUP_CALLBACK callback, uint32_t* error) {
    const int r = CBackend::Instance().Register(callback);
    if (r != 0 && error) *error = static_cast<uint32_t>(r);
    return r;
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_UnRegisterEvent(OS_DIALUP_CALLBACK callback, uint32_t* error) {
    const int r = CBackend::Instance().UnRegister(callback);
    if (r != 0 && error) *error = static_cast<uint32_t>(r);
    return r;
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_Connect(const DialParams* params, int connectType,
                                                OS_DIALUP_CALLBACK progress, OS_DIALUP_HCONN* handle,
                                                uint32_t* error) {
    return CBackend::Instance().Connect(params, connectType, progress, handle, error);
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_Disconnect(OS_DIALUP_HCONN handle, uint32_t* error) {
    return CBackend::Instance().Disconnect(handle, error);
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_GetConnectionState(OS_DIALUP_HCONN handle, DialUpStateInfo* info,
                                                           uint32_t* error) {
    return CBackend::Instance().GetState(handle, info, error);
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_EnumConnections(OS_DIALUP_CONNECTIONS** block, uint32_t* error) {
    return CBackend::Instance().Enum(block, error);
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_ReleaseConnections(OS_DIALUP_CONNECTIONS* block, uint32_t* error) {
    return CBackend::Instance().Release(block, error);
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_GetErrorString(int errorNumber, WideChar* buffer, int bufferBytes,
                                                       uint32_t* error) {
    if (buffer == nullptr || bufferBytes < static_cast<int>(sizeof(WideChar))) {
        if (error) *error = kErrorInvalidParameter;
        return static_cast<int>(kErrorInvalidParameter);
    }
    buffer[0] = 0;
    for (const auto& row : kErrorTexts) {
        if (static_cast<int>(row.number) == errorNumber) {
            CopyToField(Utf8ToUtf16(row.text), buffer, static_cast<size_t>(bufferBytes) / sizeof(WideChar));
        }
    }
    return 0;
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_SetCurrentModemName(const char* modemName) {
    CBackend::Instance().SetModemName(modemName);
    return 0;
}
}
