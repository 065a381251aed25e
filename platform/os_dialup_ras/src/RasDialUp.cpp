// The OS dial-up library over the Windows remote-access API (rasapi32). The plug-in sees the same
// functions and records as on the simulator.
//
// | platform call                 | remote-access call                          | reports / reads                                  |
// |-------------------------------|---------------------------------------------|--------------------------------------------------|
// | OS_DIALUP_Init / Free         | RasConnectionNotificationW on two events of | the delivery thread and the notification thread  |
// |                               | our own (RASCN_Connection, RASCN_Disconnec- | start and stop, each bounded; Free hangs up a    |
// |                               | tion), for every connection of the system   | dial still under way, without a report           |
// | OS_DIALUP_IsReady             | -                                           | 0 once Init has run                              |
// | OS_DIALUP_Connect             | RasSetEntryPropertiesW: a phone-book entry  | through the callback, in the order the system    |
// |                               | named after the profile, device type        | reports them, each RASCS_ state as the number of |
// |                               | "modem", the device name (or the current    | the same name: 0 OpeningPort, 1 PortOpened, 2    |
// |                               | modem name), the phone number, PPP over IP; | ConnectDevice, 3 DeviceConnected, 4 AllDevices-  |
// |                               | read back with RasGetEntryPropertiesW; then | Connected, 5 Authenticate, 6 AuthNotify, 7 Auth- |
// |                               | RasDialW with RASDIALPARAMSW (entry, phone, | Retry, 8 AuthCallback, 9 AuthChangePassword, 10  |
// |                               | user, password: the only place credentials  | AuthProject, 11 AuthLinkSpeed, 12 AuthAck, 13    |
// |                               | go; zeroed after the call) and a            | ReAuthenticate, 14 Authenticated, 15..22 (call-  |
// |                               | RasDialFunc2 notifier                       | back, projection, logon, sub-entries), 0x1000..  |
// |                               |                                             | 0x1004 (paused states), 0x2000 Connected. A      |
// |                               |                                             | failure: one (0x2001, the error), then no more.  |
// |                               |                                             | With a callback it returns at once with the      |
// |                               |                                             | handle; without one it returns the outcome,      |
// |                               |                                             | bounded by kDialBound                            |
// | handle                        | the HRASCONN of RasDialW, in a table        | never reused                                     |
// | OS_DIALUP_Disconnect          | RasHangUpW, then RasGetConnectStatusW until | returns once the system has let the handle go,   |
// |                               | it answers ERROR_INVALID_HANDLE (the port   | or 2004 after kHangUpBound; a dial still under   |
// |                               | may not be reused before)                   | way ends with (0x2001, 631); one hung up before  |
// |                               |                                             | RasDialW handed out the handle is hung up when   |
// |                               |                                             | it has                                           |
// | OS_DIALUP_GetConnectionState  | the table, kept by the reports and events   | 0x2000 / 0x2001 or the dial's state, type        |
// |                               |                                             | "Modem", the device name                         |
// | OS_DIALUP_EnumConnections     | RasEnumConnectionsW (sized by a first call, | our connections the system lists, at most 7,     |
// |                               | grown on ERROR_BUFFER_TOO_SMALL)            | with their handle and profile                    |
// | OS_DIALUP_GetErrorString      | RasGetErrorStringW into a bounded buffer    | our own text (kErrorTexts) when it fails         |
//
// The notifier is a RasDialFunc2 callback, not an event handle: it hands over every state with
// its error and our own id (the handle, as dwCallbackId), even before RasDialW has returned the
// HRASCONN, so no state is lost between two polls and no report has to be matched to a
// connection afterwards. The system calls it on a thread of its own where RasHangUpW must not be
// called, so it only queues the report for our delivery thread; the callback of the caller runs
// there and may call back into this library.
//
// The connection-change callback, from RasConnectionNotificationW:
// | change seen                                         | event raised        | the table                         |
// |-----------------------------------------------------|---------------------|-----------------------------------|
// | RASCN_Connection (any connection of the system)     | 0x2000 Connected    | -                                 |
// | RASCN_Disconnection                                 | 0x2001 Disconnected | each of our Connected handles the |
// |                                                     |                     | system no longer knows: 0x2001,   |
// |                                                     |                     | no longer listed                  |
//
// Errors: the system's own numbers (raserror.h, 600..800) are handed on as they are; their text
// comes from the system and, where it has none, from kErrorTexts. Ours: 6 unknown handle, 87
// invalid parameter, 631 hung up while dialling, 2004 the system did not finish within our
// bound, 2007 a system error outside 16 bits. Every system error is traced at level 1 with the
// call that returned it.
#include <windows.h>
// windows.h first: ras.h and raserror.h need its types.
#include <ras.h>
#include <raserror.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OSDialUp/OS_DialUp_Interface.h"
#include "RasRecords.h"
#include "ThreadCancel.h"
#include "TraceSrv.h"

namespace {

constexpr const char* kModule = "OSDialUpRas";
constexpr uint32_t kErrorUnknownHandle = 6;
constexpr uint32_t kErrorNoMemory = 8;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorAborted = 631;
constexpr uint32_t kErrorTimeout = 2004;
constexpr uint32_t kErrorOther = 2007;
// Bounds: a hang-up until the system lets the handle go; a dial without a callback; stopping a
// thread; the pause between two status queries while a hang-up completes.
constexpr auto kHangUpBound = std::chrono::seconds(10);
constexpr auto kDialBound = std::chrono::seconds(120);
constexpr auto kStopBound = std::chrono::seconds(5);
constexpr DWORD kHangUpPollMs = 5;
constexpr size_t kMaxEnumerated = 256;  // connections read from the system at most

// Our text for the errors a modem dial produces, used when the system has none.
struct ErrorText {
    uint32_t number;
    const char* text;
};
const ErrorText kErrorTexts[] = {
    {602, "The port is already open."},
    {603, "The buffer is too small."},
    {604, "Wrong information was specified."},
    {606, "The port is not connected."},
    {608, "The device does not exist."},
    {609, "The device type does not exist."},
    {610, "The buffer is not valid."},
    {615, "The port was not found."},
    {617, "The port or device is already disconnecting."},
    {618, "The port is not open."},
    {619, "The port was disconnected by the remote machine."},
    {621, "The phone book cannot be opened."},
    {622, "The phone book cannot be loaded."},
    {623, "The phone-book entry was not found."},
    {624, "The phone book cannot be written."},
    {625, "The phone book is not valid."},
    {628, "The connection was closed by the remote computer before it could be completed."},
    {629, "The port was disconnected by the remote computer."},
    {631, "The connection was hung up."},
    {632, "The structure size is not valid."},
    {633, "The modem is already in use or is not configured for dialling out."},
    {635, "An unknown error occurred."},
    {638, "The remote server is not responding."},
    {651, "The modem reported an error."},
    {652, "The modem gave a response that was not recognised."},
    {668, "The connection was lost."},
    {676, "The line is busy."},
    {678, "There was no answer."},
    {679, "No carrier was detected."},
    {680, "There was no dial tone."},
    {691, "The user name or password is not valid."},
    {692, "There was a hardware failure in the modem."},
    {711, "The remote access service could not start."},
    {718, "The connection timed out waiting for a valid response from the remote computer."},
    {720, "No PPP control protocols were configured."},
    {734, "The PPP link control protocol was terminated."},
    {756, "The connection is already being dialled."},
    {777, "The modem on the remote computer is out of order."},
    {797, "The modem was not found or was busy."},
    {kErrorUnknownHandle, "The connection handle is not known."},
    {kErrorInvalidParameter, "A parameter is not valid."},
    {kErrorTimeout, "The system did not finish in time."},
    {kErrorOther, "The system reported an error."},
};

void Trace(int level, const std::string& text) { TraceSrv_Trace(level, kModule, text.c_str()); }

std::string Narrow(const wchar_t* text, size_t capacity) {
    std::string out;
    for (size_t i = 0; i < capacity && text[i] != 0; ++i) {
        out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    }
    return out;
}

// Copies NUL-terminated text of at most `from` units into a field of `to` units, cut and
// terminated.
template <typename From, typename To>
void CopyField(const From* source, size_t from, To* dest, size_t to) {
    if (to == 0) return;
    size_t i = 0;
    for (; source != nullptr && i < from && i + 1 < to && source[i] != 0; ++i) dest[i] = static_cast<To>(source[i]);
    dest[i] = 0;
}

// The system's error numbers go on as they are; what does not fit the 16-bit report gets ours.
uint32_t MapError(DWORD number) { return number <= 0xFFFF ? static_cast<uint32_t>(number) : kErrorOther; }

void TraceSystemError(const char* call, DWORD number) {
    Trace(1, std::string(call) + " failed: system error " + std::to_string(number) + ", reported as " +
                 std::to_string(MapError(number)));
}

// The size a record is handed to the system with: the newest documented one, until a call
// answers ERROR_INVALID_SIZE; then the next older one, for this and every later call, as a
// client written for several Windows versions does. Lock-free: a race only tries a size twice.
class RecordSize {
public:
    template <size_t N>
    RecordSize(const char* name, const DWORD (&sizes)[N]) : m_name(name), m_sizes(sizes), m_count(N) {}
    DWORD Get() const { return m_sizes[m_at.load()]; }
    // After the system refused `refused`: true when another size is to be tried.
    bool Older(const char* call, DWORD refused) {
        size_t at = m_at.load();
        if (m_sizes[at] != refused) return true;  // another call has stepped down meanwhile
        if (at + 1 >= m_count) {
            Trace(1, std::string(call) + " refused " + m_name + " of " + std::to_string(refused) +
                         " bytes, the oldest documented size");
            return false;
        }
        m_at.compare_exchange_strong(at, at + 1);
        Trace(1, std::string(call) + " refused " + m_name + " of " + std::to_string(refused) +
                     " bytes; the older documented size " + std::to_string(m_sizes[at + 1]) + " follows");
        return true;
    }
    // Back to the newest size (Init: the system may have been updated).
    void Reset() { m_at.store(0); }

private:
    const char* m_name;
    const DWORD* m_sizes;
    size_t m_count;
    std::atomic<size_t> m_at{0};
};

RecordSize g_connectionSize("RASCONNW", ras_records::kConnectionSizes);
RecordSize g_statusSize("RASCONNSTATUSW", ras_records::kConnectionStatusSizes);
RecordSize g_entrySize("RASENTRYW", ras_records::kEntrySizes);
RecordSize g_dialParamsSize("RASDIALPARAMSW", ras_records::kDialParamsSizes);

// RasGetConnectStatusW with the status record at the size the system takes.
DWORD GetConnectStatus(HRASCONN hRasConn, ras_records::ConnectionStatus* status) {
    for (;;) {
        std::memset(status, 0, sizeof(*status));
        status->dwSize = g_statusSize.Get();
        const DWORD r = RasGetConnectStatusW(hRasConn, reinterpret_cast<RASCONNSTATUSW*>(status));
        if (r != ERROR_INVALID_SIZE || !g_statusSize.Older("RasGetConnectStatusW", status->dwSize)) return r;
    }
}

struct Connection {
    HRASCONN hRasConn = nullptr;
    std::u16string strProfile;
    std::u16string strDeviceName;
    int32_t iState = OS_DIALUP_OpeningPort;
    bool bDialling = true;
    bool bHangUpRequested = false;  // Disconnect or Free came before RasDialW handed out the handle
    // RasHangUpW was called for hRasConn. Once is enough: after the system has let the handle go
    // it may hand the same value to another connection, which a second hang-up would end.
    bool bHungUp = false;
    uint32_t uResult = 0;  // the dial's error, once it ended
    OS_DIALUP_CALLBACK pfnProgress = nullptr;
};

class CBackend {
public:
    static CBackend& Instance() {
        static CBackend* s_backend = new CBackend();  // never destroyed: a late system callback finds it
        return *s_backend;
    }

    int Init();
    int Free();
    bool Ready() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bRunning;
    }
    int Register(OS_DIALUP_CALLBACK cb) {
        if (cb == nullptr) return static_cast<int>(kErrorInvalidParameter);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_setCallbacks.insert(cb);
        return 0;
    }
    int UnRegister(OS_DIALUP_CALLBACK cb) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_setCallbacks.erase(cb);
        return 0;
    }
    int Connect(const DialParams* params, int connectType, OS_DIALUP_CALLBACK progress, OS_DIALUP_HCONN* handle,
                uint32_t* error);
    int Disconnect(OS_DIALUP_HCONN handle, uint32_t* error);
    int GetState(OS_DIALUP_HCONN handle, DialUpStateInfo* info, uint32_t* error);
    int Enum(OS_DIALUP_CONNECTIONS** block, uint32_t* error);
    int Release(OS_DIALUP_CONNECTIONS* block, uint32_t* error);
    void SetModemName(const char* name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strModemName.clear();
        for (size_t i = 0; name != nullptr && i < 255 && name[i] != 0; ++i) m_strModemName += name[i];
    }
    // From the system's dial thread: queues the report and returns.
    void OnDialState(OS_DIALUP_HCONN handle, HRASCONN hRasConn, RASCONNSTATE state, DWORD errorNumber);

private:
    void Deliver(std::function<void()> fn);
    void RaiseEvent(int32_t event);
    void DeliveryThread();
    void NotificationThread();
    void OnDisconnection();
    // Hangs up and waits, bounded, until the system no longer knows the handle.
    static bool HangUpAndWait(HRASCONN hRasConn);
    // Under m_mutex: whether the connection's handle is still to be hung up; marks it hung up.
    static bool TakeHangUp(Connection& c) {
        if (c.hRasConn == nullptr || c.bHungUp) return false;
        c.bHungUp = true;
        return true;
    }
    // The system's error of writing the entry or reading it back; ERROR_SUCCESS when both went.
    DWORD WriteEntry(const std::u16string& entry, const DialParams& params, const std::u16string& device);

    // Whether the calling thread is one of the library's own (a callback runs on it).
    bool OnOwnThread() const {
        const std::thread::id self = std::this_thread::get_id();
        return self == m_deliveryId.load() || self == m_notificationId.load();
    }

    // Serialises Init and Free: a second Free waits for the first instead of joining the same
    // threads, and an Init that comes during a Free starts the library again once it has
    // stopped. Taken before m_mutex. Never taken on the library's own threads, which a Free
    // holding it waits for: Init and Free called back from there answer without it.
    std::mutex m_lifeMutex;
    // The ids of the delivery and notification threads while they run (empty otherwise).
    std::atomic<std::thread::id> m_deliveryId{std::thread::id()};
    std::atomic<std::thread::id> m_notificationId{std::thread::id()};
    // Guards the table, the registrations, the modem name, the blocks handed out and the
    // delivery queue. Never held while a callback or a system call that may wait runs.
    std::mutex m_mutex;
    std::condition_variable m_cvQueue;
    std::condition_variable m_cvDialEnded;
    std::deque<std::function<void()>> m_queue;
    bool m_bRunning = false;
    bool m_bStopping = false;
    std::thread m_deliveryThread;
    std::thread m_notificationThread;
    HANDLE m_hStopEvent = nullptr;
    HANDLE m_hConnectEvent = nullptr;
    HANDLE m_hDisconnectEvent = nullptr;
    std::map<OS_DIALUP_HCONN, Connection> m_connections;
    std::set<OS_DIALUP_CALLBACK> m_setCallbacks;
    std::set<OS_DIALUP_CONNECTIONS*> m_setBlocks;
    std::u16string m_strModemName;
    OS_DIALUP_HCONN m_nextHandle = 1;
};

DWORD WINAPI DialNotifier(ULONG_PTR callbackId, DWORD /*subEntry*/, HRASCONN hRasConn, UINT /*message*/,
                          RASCONNSTATE state, DWORD errorNumber, DWORD /*extendedError*/) {
    try {
        CBackend::Instance().OnDialState(static_cast<OS_DIALUP_HCONN>(callbackId), hRasConn, state, errorNumber);
    } DIALUP_CATCH_ALL {
        Trace(1, "dial report lost: out of memory");
    }
    return 1;  // go on sending reports
}

int CBackend::Init() {
    if (OnOwnThread()) {
        // From inside a callback: the library runs, unless a Free is stopping it.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bStopping) {
            Trace(1, "Init from inside a callback while the library stops: refused");
            return static_cast<int>(kErrorInvalidParameter);
        }
        return 0;
    }
    std::lock_guard<std::mutex> life(m_lifeMutex);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bRunning) return 0;
    m_bStopping = false;
    // The newest record sizes first again: the system may have changed since the last Free.
    for (RecordSize* size : {&g_connectionSize, &g_statusSize, &g_entrySize, &g_dialParamsSize}) size->Reset();
    m_hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hConnectEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hDisconnectEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_hStopEvent == nullptr || m_hConnectEvent == nullptr || m_hDisconnectEvent == nullptr) {
        Trace(1, "Init failed: no events, system error " + std::to_string(GetLastError()));
        for (HANDLE* h : {&m_hStopEvent, &m_hConnectEvent, &m_hDisconnectEvent}) {
            if (*h != nullptr) CloseHandle(*h);
            *h = nullptr;
        }
        return static_cast<int>(kErrorOther);
    }
    // Every connection of the system, not only ours: INVALID_HANDLE_VALUE.
    DWORD r = RasConnectionNotificationW(reinterpret_cast<HRASCONN>(INVALID_HANDLE_VALUE), m_hConnectEvent,
                                         RASCN_Connection);
    if (r == ERROR_SUCCESS) {
        r = RasConnectionNotificationW(reinterpret_cast<HRASCONN>(INVALID_HANDLE_VALUE), m_hDisconnectEvent,
                                       RASCN_Disconnection);
    }
    if (r != ERROR_SUCCESS) {
        // Dialling still works; only the connection-change events are missing.
        TraceSystemError("RasConnectionNotificationW", r);
    }
    m_bRunning = true;
    m_deliveryThread = std::thread([this] { DeliveryThread(); });
    m_notificationThread = std::thread([this] { NotificationThread(); });
    m_deliveryId.store(m_deliveryThread.get_id());
    m_notificationId.store(m_notificationThread.get_id());
    Trace(2, "Init: remote-access backend running");
    return 0;
}

int CBackend::Free() {
    if (OnOwnThread()) {
        Trace(1, "Free from inside a callback refused: the thread cannot wait for its own end");
        return static_cast<int>(kErrorInvalidParameter);
    }
    std::lock_guard<std::mutex> life(m_lifeMutex);
    std::vector<HRASCONN> dials;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bRunning) return 0;
        for (auto& entry : m_connections) {
            if (entry.second.bDialling && TakeHangUp(entry.second)) dials.push_back(entry.second.hRasConn);
            if (entry.second.bDialling) entry.second.bHangUpRequested = true;
            entry.second.bDialling = false;  // no report after Free
            entry.second.pfnProgress = nullptr;
        }
        m_bStopping = true;
        m_setCallbacks.clear();
    }
    m_cvDialEnded.notify_all();
    for (HRASCONN h : dials) HangUpAndWait(h);
    SetEvent(m_hStopEvent);
    m_cvQueue.notify_all();
    // std::thread has no timed join: each thread watches m_bStopping / the stop event and ends
    // within its own bounded wait; a thread still stuck in a callback is joined regardless.
    if (m_notificationThread.joinable()) m_notificationThread.join();
    if (m_deliveryThread.joinable()) m_deliveryThread.join();
    m_deliveryId.store(std::thread::id());
    m_notificationId.store(std::thread::id());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.clear();
    for (HANDLE* h : {&m_hStopEvent, &m_hConnectEvent, &m_hDisconnectEvent}) {
        CloseHandle(*h);
        *h = nullptr;
    }
    m_bRunning = false;
    Trace(2, "Free: remote-access backend stopped");
    return 0;
}

void CBackend::Deliver(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bRunning || m_bStopping) return;
        m_queue.push_back(std::move(fn));
    }
    m_cvQueue.notify_one();
}

void CBackend::DeliveryThread() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cvQueue.wait_for(lock, kStopBound, [this] { return m_bStopping || !m_queue.empty(); });
        if (m_bStopping) return;
        if (m_queue.empty()) continue;
        std::function<void()> fn = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        try {
            fn();
        } DIALUP_CATCH_ALL {
            Trace(1, "a callback threw; ignored");
        }
        lock.lock();
    }
}

void CBackend::RaiseEvent(int32_t event) {
    Deliver([this, event] {
        std::vector<OS_DIALUP_CALLBACK> callbacks;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            callbacks.assign(m_setCallbacks.begin(), m_setCallbacks.end());
        }
        for (OS_DIALUP_CALLBACK cb : callbacks) cb(event, 0);
    });
}

void CBackend::NotificationThread() {
    const HANDLE events[3] = {m_hStopEvent, m_hConnectEvent, m_hDisconnectEvent};
    for (;;) {
        const DWORD which = WaitForMultipleObjects(3, events, FALSE, 1000);
        if (which == WAIT_OBJECT_0) return;
        if (which == WAIT_OBJECT_0 + 1) {
            Trace(2, "system reports a connection");
            RaiseEvent(OS_DIALUP_Connected);
        } else if (which == WAIT_OBJECT_0 + 2) {
            Trace(2, "system reports a disconnection");
            OnDisconnection();
            RaiseEvent(OS_DIALUP_Disconnected);
        } else if (which == WAIT_FAILED) {
            Trace(1, "connection notification wait failed: system error " + std::to_string(GetLastError()));
            return;
        }
    }
}

// Each of our connections the system no longer knows is down and no longer listed.
void CBackend::OnDisconnection() {
    std::vector<std::pair<OS_DIALUP_HCONN, HRASCONN>> up;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_connections) {
            if (entry.second.iState == OS_DIALUP_Connected) up.emplace_back(entry.first, entry.second.hRasConn);
        }
    }
    for (const auto& c : up) {
        ras_records::ConnectionStatus status;
        const DWORD r = GetConnectStatus(c.second, &status);
        if (r == ERROR_SUCCESS && status.rasconnstate != RASCS_Disconnected) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(c.first);
        if (it != m_connections.end()) it->second.iState = OS_DIALUP_Disconnected;
        Trace(2, "connection " + std::to_string(c.first) + " dropped (status answer " + std::to_string(r) + ")");
    }
}

void CBackend::OnDialState(OS_DIALUP_HCONN handle, HRASCONN hRasConn, RASCONNSTATE state, DWORD errorNumber) {
    OS_DIALUP_CALLBACK progress = nullptr;
    int32_t report = static_cast<int32_t>(state);
    uint16_t reportError = 0;
    HRASCONN hangUp = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(handle);
        if (it == m_connections.end() || !it->second.bDialling) return;  // ended (hung up, Free): nothing more
        Connection& c = it->second;
        if (c.hRasConn == nullptr) c.hRasConn = hRasConn;
        progress = c.pfnProgress;
        if (errorNumber != 0) {
            c.bDialling = false;
            c.uResult = MapError(errorNumber);
            c.iState = OS_DIALUP_Disconnected;
            report = OS_DIALUP_Disconnected;
            reportError = static_cast<uint16_t>(c.uResult);
            if (TakeHangUp(c)) hangUp = c.hRasConn;  // a failed dial still holds its port until hung up
            TraceSystemError("RasDialW (dial report)", errorNumber);
        } else if (state == RASCS_Connected) {
            c.bDialling = false;
            c.iState = OS_DIALUP_Connected;
        } else if (state == RASCS_Disconnected) {
            c.bDialling = false;
            c.uResult = kErrorAborted;
            c.iState = OS_DIALUP_Disconnected;
            reportError = static_cast<uint16_t>(kErrorAborted);
        } else {
            c.iState = report;
        }
    }
    if (report == OS_DIALUP_Connected || report == OS_DIALUP_Disconnected) m_cvDialEnded.notify_all();
    Trace(3, "dial " + std::to_string(handle) + ": state " + std::to_string(report) + ", error " +
                 std::to_string(reportError));
    if (progress != nullptr || hangUp != nullptr) {
        Deliver([progress, report, reportError, hangUp] {
            // Not on the system's dial thread, where hanging up is not allowed.
            if (hangUp != nullptr) HangUpAndWait(hangUp);
            if (progress != nullptr) progress(report, reportError);
        });
    }
}

bool CBackend::HangUpAndWait(HRASCONN hRasConn) {
    const DWORD r = RasHangUpW(hRasConn);
    if (r != ERROR_SUCCESS && r != ERROR_INVALID_HANDLE) TraceSystemError("RasHangUpW", r);
    const auto deadline = std::chrono::steady_clock::now() + kHangUpBound;
    for (;;) {
        ras_records::ConnectionStatus status;
        if (GetConnectStatus(hRasConn, &status) == ERROR_INVALID_HANDLE) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            Trace(1, "hang-up not finished by the system within the bound");
            return false;
        }
        // The system signals nothing when the handle goes: asking again is the documented way.
        Sleep(kHangUpPollMs);
    }
}

DWORD CBackend::WriteEntry(const std::u16string& entry, const DialParams& params, const std::u16string& device) {
    using ras_records::Entry;
    std::wstring name(entry.begin(), entry.end());
    auto re = std::make_unique<Entry>();
    std::memset(re.get(), 0, sizeof(Entry));
    // Every field written here lies in the part all documented sizes share.
    re->dwfOptions = RASEO_ModemLights;
    re->dwType = RASET_Phone;
    re->dwFramingProtocol = RASFP_Ppp;
    re->dwfNetProtocols = RASNP_Ip;
    CopyField(params.wszPhoneNumber, 32, re->szLocalPhoneNumber, ras_records::kPhoneNumber);
    CopyField(RASDT_Modem, sizeof(RASDT_Modem) / sizeof(wchar_t), re->szDeviceType, ras_records::kDeviceType);
    CopyField(device.c_str(), device.size() + 1, re->szDeviceName, ras_records::kDeviceName);
    DWORD r = ERROR_SUCCESS;
    for (;;) {
        re->dwSize = g_entrySize.Get();
        r = RasSetEntryPropertiesW(nullptr, name.c_str(), reinterpret_cast<RASENTRYW*>(re.get()), re->dwSize, nullptr, 0);
        if (r != ERROR_INVALID_SIZE || !g_entrySize.Older("RasSetEntryPropertiesW", re->dwSize)) break;
    }
    if (r != ERROR_SUCCESS) {
        TraceSystemError("RasSetEntryPropertiesW", r);
        return r;
    }
    // Read back: the first call sizes the entry, the second fills it.
    DWORD size = 0;
    r = RasGetEntryPropertiesW(nullptr, name.c_str(), nullptr, &size, nullptr, nullptr);
    if (r != ERROR_BUFFER_TOO_SMALL && r != ERROR_SUCCESS) {
        TraceSystemError("RasGetEntryPropertiesW (size)", r);
        return r;
    }
    size = std::max<DWORD>(size, sizeof(Entry));
    if (size > 64 * 1024) {
        Trace(1, "RasGetEntryPropertiesW asks for " + std::to_string(size) + " bytes; refused");
        return kErrorOther;
    }
    std::vector<unsigned char> bytes(size);
    auto* back = reinterpret_cast<Entry*>(bytes.data());
    for (;;) {
        std::memset(bytes.data(), 0, bytes.size());
        back->dwSize = g_entrySize.Get();
        DWORD given = size;
        r = RasGetEntryPropertiesW(nullptr, name.c_str(), reinterpret_cast<RASENTRYW*>(back), &given, nullptr, nullptr);
        if (r != ERROR_INVALID_SIZE || !g_entrySize.Older("RasGetEntryPropertiesW", back->dwSize)) break;
    }
    if (r != ERROR_SUCCESS) {
        TraceSystemError("RasGetEntryPropertiesW", r);
        return r;
    }
    Trace(2, "phone-book entry " + Narrow(name.c_str(), name.size()) + ": device " +
                 Narrow(back->szDeviceType, ras_records::kDeviceType) + " " +
                 Narrow(back->szDeviceName, ras_records::kDeviceName) + ", number " +
                 Narrow(back->szLocalPhoneNumber, ras_records::kPhoneNumber) + " (RASENTRYW of " +
                 std::to_string(g_entrySize.Get()) + " bytes)");
    return ERROR_SUCCESS;
}

int CBackend::Connect(const DialParams* params, int connectType, OS_DIALUP_CALLBACK progress,
                      OS_DIALUP_HCONN* handle, uint32_t* error) {
    if (params == nullptr || handle == nullptr) {
        Trace(1, "Connect: no parameters or no handle");
        if (error) *error = kErrorInvalidParameter;
        return static_cast<int>(kErrorInvalidParameter);
    }
    std::u16string profile;
    for (size_t i = 0; i < 256 && params->wszProfileName[i] != 0; ++i) profile += params->wszProfileName[i];
    // A phone-book entry name may not hold these; an empty one is not valid either. The plug-in
    // still knows the connection by the profile's own name.
    std::u16string entryName = profile;
    for (char16_t& ch : entryName) {
        if (ch == u'\\' || ch == u'/' || ch == u':' || ch == u'*' || ch == u'?' || ch == u'"' || ch == u'<' ||
            ch == u'>' || ch == u'|' || ch < 0x20)
            ch = u'_';
    }
    if (entryName.empty() || entryName.size() + 1 > ras_records::kEntryName) {
        Trace(1, "Connect: profile name empty or longer than an entry name");
        if (error) *error = kErrorInvalidParameter;
        return static_cast<int>(kErrorInvalidParameter);
    }
    std::u16string device;
    for (size_t i = 0; i < 256 && params->wszDeviceName[i] != 0; ++i) device += params->wszDeviceName[i];
    OS_DIALUP_HCONN h = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bRunning || m_bStopping) {
            Trace(1, "Connect before Init");
            if (error) *error = kErrorInvalidParameter;
            return static_cast<int>(kErrorInvalidParameter);
        }
        if (device.empty()) device = m_strModemName;
        h = m_nextHandle++;
        Connection& c = m_connections[h];
        c.strProfile = profile;
        c.strDeviceName = device;
        c.pfnProgress = progress;
    }
    Trace(2, "Connect " + std::to_string(h) + ": entry " +
                 Narrow(std::wstring(entryName.begin(), entryName.end()).c_str(), ras_records::kEntryName) +
                 ", user " + (params->wszUserName[0] != 0 ? "(set)" : "(empty)") + ", password " +
                 (params->wszPassword[0] != 0 ? "(set)" : "(empty)") + ", type " + std::to_string(connectType));
    *handle = h;

    auto failNow = [&](uint32_t number) {
        bool ended = false;  // by a Disconnect or Free meanwhile, which reported what there was to report
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            Connection& c = m_connections[h];
            ended = !c.bDialling;
            c.bDialling = false;
            if (!ended) c.uResult = number;
            c.iState = OS_DIALUP_Disconnected;
        }
        m_cvDialEnded.notify_all();
        if (error) *error = number;
        if (progress != nullptr) {
            if (ended) return 0;
            Deliver([progress, number] { progress(OS_DIALUP_Disconnected, static_cast<uint16_t>(number)); });
            return 0;  // the handle is out; the failure comes through the callback
        }
        return static_cast<int>(number);
    };

    const DWORD written = WriteEntry(entryName, *params, device);
    if (written != ERROR_SUCCESS) return failNow(MapError(written));

    ras_records::DialParams dial;
    std::memset(&dial, 0, sizeof(dial));
    CopyField(entryName.c_str(), entryName.size() + 1, dial.szEntryName, ras_records::kEntryName);
    CopyField(params->wszPhoneNumber, 32, dial.szPhoneNumber, ras_records::kPhoneNumber);
    CopyField(params->wszUserName, 256, dial.szUserName, ras_records::kUserName);
    CopyField(params->wszPassword, 256, dial.szPassword, ras_records::kPassword);
    dial.dwCallbackId = static_cast<ULONG_PTR>(h);
    HRASCONN hRasConn = nullptr;
    DWORD r = ERROR_SUCCESS;
    for (;;) {
        dial.dwSize = g_dialParamsSize.Get();
        r = RasDialW(nullptr, nullptr, reinterpret_cast<RASDIALPARAMSW*>(&dial), 2,
                     reinterpret_cast<LPVOID>(&DialNotifier), &hRasConn);
        // A size refused before the dial began: no handle to give back.
        if (r != ERROR_INVALID_SIZE || hRasConn != nullptr || !g_dialParamsSize.Older("RasDialW", dial.dwSize)) break;
    }
    SecureZeroMemory(dial.szPassword, sizeof(dial.szPassword));
    if (r != ERROR_SUCCESS) {
        TraceSystemError("RasDialW", r);
        if (hRasConn != nullptr) {
            // A refused dial may still hold a handle.
            bool hangUp = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                Connection& c = m_connections[h];
                c.hRasConn = hRasConn;
                hangUp = TakeHangUp(c);
            }
            if (hangUp) HangUpAndWait(hRasConn);
        }
        return failNow(MapError(r));
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_connections[h].hRasConn = hRasConn;
    if (m_connections[h].bHangUpRequested) {
        m_connections[h].bHungUp = true;
        // Hung up while RasDialW ran, before the handle was ours to hang up: done here, or the
        // dial would go on unreported and hold the port.
        lock.unlock();
        Trace(2, "Connect " + std::to_string(h) + ": hung up before the dial had started; hanging up now");
        HangUpAndWait(hRasConn);
        if (error) *error = kErrorAborted;
        return progress != nullptr ? 0 : static_cast<int>(kErrorAborted);
    }
    if (progress != nullptr) return 0;
    // No callback: the caller waits for the outcome.
    const bool ended = m_cvDialEnded.wait_for(lock, kDialBound, [&] { return !m_connections[h].bDialling; });
    Connection& c = m_connections[h];
    if (!ended) {
        c.bDialling = false;
        c.uResult = kErrorTimeout;
        c.iState = OS_DIALUP_Disconnected;
        const bool hangUp = TakeHangUp(c);
        lock.unlock();
        Trace(1, "Connect: no outcome within the bound; hung up");
        if (hangUp) HangUpAndWait(hRasConn);
        if (error) *error = kErrorTimeout;
        return static_cast<int>(kErrorTimeout);
    }
    if (c.iState == OS_DIALUP_Connected) return 0;
    if (error) *error = c.uResult;
    return static_cast<int>(c.uResult);
}

int CBackend::Disconnect(OS_DIALUP_HCONN handle, uint32_t* error) {
    HRASCONN hRasConn = nullptr;
    OS_DIALUP_CALLBACK progress = nullptr;
    bool wasDialling = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(handle);
        if (it == m_connections.end()) {
            if (error) *error = kErrorUnknownHandle;
            return static_cast<int>(kErrorUnknownHandle);
        }
        Connection& c = it->second;
        hRasConn = TakeHangUp(c) ? c.hRasConn : nullptr;  // none: not handed out yet, or hung up already
        wasDialling = c.bDialling;
        c.bHangUpRequested = true;
        if (wasDialling) {
            c.bDialling = false;
            c.uResult = kErrorAborted;
            progress = c.pfnProgress;
        }
        c.iState = OS_DIALUP_Disconnected;
    }
    m_cvDialEnded.notify_all();
    if (wasDialling && progress != nullptr) {
        Deliver([progress] { progress(OS_DIALUP_Disconnected, static_cast<uint16_t>(kErrorAborted)); });
    }
    if (hRasConn == nullptr) return 0;
    if (!HangUpAndWait(hRasConn)) {
        if (error) *error = kErrorTimeout;
        return static_cast<int>(kErrorTimeout);
    }
    Trace(2, "Disconnect " + std::to_string(handle) + ": hung up");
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
    CopyField(u"Modem", 6, info->wszConnDeviceType, 16);
    CopyField(it->second.strDeviceName.c_str(), it->second.strDeviceName.size() + 1, info->wszConnDeviceName, 288);
    return 0;
}

int CBackend::Enum(OS_DIALUP_CONNECTIONS** block, uint32_t* error) {
    if (block == nullptr) {
        if (error) *error = kErrorInvalidParameter;
        return static_cast<int>(kErrorInvalidParameter);
    }
    // The first call with one entry tells the size when more are up; the second reads them all.
    // The entries follow each other at the record size the system takes.
    using ras_records::Connection;
    DWORD stride = 0;
    std::vector<unsigned char> buffer;
    size_t slots = 1;
    DWORD count = 0;
    DWORD r = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 8; ++attempt) {
        stride = g_connectionSize.Get();
        buffer.assign(slots * sizeof(Connection), 0);
        for (size_t i = 0; i < slots; ++i) reinterpret_cast<Connection*>(buffer.data() + i * stride)->dwSize = stride;
        DWORD bytes = static_cast<DWORD>(slots * stride);
        count = 0;
        r = RasEnumConnectionsW(reinterpret_cast<RASCONNW*>(buffer.data()), &bytes, &count);
        if (r == ERROR_INVALID_SIZE && g_connectionSize.Older("RasEnumConnectionsW", stride)) continue;
        if (r != ERROR_BUFFER_TOO_SMALL) break;
        const size_t wanted = (bytes + stride - 1) / stride;
        if (wanted == 0 || wanted > kMaxEnumerated) {
            Trace(1, "RasEnumConnectionsW asks for " + std::to_string(bytes) + " bytes; refused");
            if (error) *error = kErrorOther;
            return static_cast<int>(kErrorOther);
        }
        slots = std::max(wanted, slots + 1);
    }
    if (r != ERROR_SUCCESS) {
        TraceSystemError("RasEnumConnectionsW", r);
        if (error) *error = MapError(r);
        return static_cast<int>(MapError(r));
    }
    count = std::min<DWORD>(count, static_cast<DWORD>(slots));
    auto* b = new (std::nothrow) OS_DIALUP_CONNECTIONS();
    if (b == nullptr) {
        if (error) *error = kErrorNoMemory;
        return static_cast<int>(kErrorNoMemory);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (DWORD i = 0; i < count && b->iCount < OS_DIALUP_MAX_CONNECTIONS; ++i) {
        for (const auto& entry : m_connections) {
            const auto* listed = reinterpret_cast<const Connection*>(buffer.data() + i * stride);
            if (entry.second.hRasConn != static_cast<HRASCONN>(listed->hrasconn) ||
                entry.second.iState != OS_DIALUP_Connected)
                continue;
            b->hConn[b->iCount] = entry.first;
            CopyField(entry.second.strProfile.c_str(), entry.second.strProfile.size() + 1,
                      b->entries[b->iCount].wszProfileName, 250);
            ++b->iCount;
            break;
        }
    }
    m_setBlocks.insert(b);
    *block = b;
    return 0;
}

int CBackend::Release(OS_DIALUP_CONNECTIONS* block, uint32_t* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (block == nullptr || m_setBlocks.erase(block) == 0) {
        if (error) *error = kErrorInvalidParameter;
        return static_cast<int>(kErrorInvalidParameter);
    }
    delete block;
    return 0;
}

int GetErrorString(int errorNumber, WideChar* buffer, int bufferBytes, uint32_t* error) {
    if (buffer == nullptr || bufferBytes < static_cast<int>(sizeof(WideChar))) {
        if (error) *error = kErrorInvalidParameter;
        return static_cast<int>(kErrorInvalidParameter);
    }
    const size_t capacity = static_cast<size_t>(bufferBytes) / sizeof(WideChar);
    buffer[0] = 0;
    if (errorNumber <= 0) return 0;
    wchar_t text[512] = {};
    const DWORD r = RasGetErrorStringW(static_cast<UINT>(errorNumber), text, 512);
    text[511] = 0;
    if (r == ERROR_SUCCESS && text[0] != 0) {
        CopyField(text, 512, buffer, capacity);
        return 0;
    }
    for (const auto& row : kErrorTexts) {
        if (static_cast<int>(row.number) == errorNumber) {
            CopyField(row.text, std::strlen(row.text) + 1, buffer, capacity);
            return 0;
        }
    }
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
    try {
        return CBackend::Instance().Connect(params, connectType, progress, handle, error);
    } DIALUP_CATCH_ALL {
        Trace(1, "Connect: out of memory");
        if (error) *error = kErrorNoMemory;
        return static_cast<int>(kErrorNoMemory);
    }
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_Disconnect(OS_DIALUP_HCONN handle, uint32_t* error) {
    try {
        return CBackend::Instance().Disconnect(handle, error);
    } DIALUP_CATCH_ALL {
        Trace(1, "Disconnect: out of memory");
        if (error) *error = kErrorNoMemory;
        return static_cast<int>(kErrorNoMemory);
    }
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_GetConnectionState(OS_DIALUP_HCONN handle, DialUpStateInfo* info,
                                                           uint32_t* error) {
    return CBackend::Instance().GetState(handle, info, error);
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_EnumConnections(OS_DIALUP_CONNECTIONS** block, uint32_t* error) {
    try {
        return CBackend::Instance().Enum(block, error);
    } DIALUP_CATCH_ALL {
        Trace(1, "EnumConnections: out of memory");
        if (error) *error = kErrorNoMemory;
        return static_cast<int>(kErrorNoMemory);
    }
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_ReleaseConnections(OS_DIALUP_CONNECTIONS* block, uint32_t* error) {
    return CBackend::Instance().Release(block, error);
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_GetErrorString(int errorNumber, WideChar* buffer, int bufferBytes,
                                                       uint32_t* error) {
    return GetErrorString(errorNumber, buffer, bufferBytes, error);
}
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_SetCurrentModemName(const char* modemName) {
    CBackend::Instance().SetModemName(modemName);
    return 0;
}
}
