// A scripted stand-in for the system's rasapi32.dll, built only for the tests: the functions the
// remote-access backend calls, with the same names and calling convention, answering from a
// script the test sets through the RasStandIn_ exports and recording what it was given.
#include "RasStandIn.h"

#include <raserror.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t NowUs() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return static_cast<int64_t>(now.QuadPart * 1000000 / frequency.QuadPart);
}

// One dialled connection. It stays in g_conns after a hang-up, and only RasStandIn_Reset removes
// it; whether the handle still counts as known is worked out in Find from hungUp and releaseAtUs.
// The fields are guarded by g_mutex, apart from those fixed before the script thread starts.
struct Conn {
    ULONG_PTR callbackId = 0;
    RASDIALFUNC2 notifier = nullptr;
    RASCONNSTATE state = RASCS_OpenPort;
    DWORD error = 0;
    bool connected = false;
    bool hungUp = false;
    int64_t releaseAtUs = 0;
    std::wstring entry;
    HANDLE cancel = nullptr;
};

// The record sizes the system documents (Unicode, packed to 4), by the Windows version that
// introduced each: written down here from the documentation, apart from the backend's own
// definitions, so that a record the backend gets wrong is refused.
struct DocumentedSize {
    DWORD winver;
    DWORD size;
};
#if defined(_WIN64)
const DocumentedSize kConnSizes[] = {{0x0601, 1388}, {0x0501, 1372}};
const DocumentedSize kDialParamsSizes[] = {{0x0601, 2112}, {0x0401, 2108}};
#else
const DocumentedSize kConnSizes[] = {{0x0601, 1384}, {0x0501, 1368}, {0x0500, 1356}};
const DocumentedSize kDialParamsSizes[] = {{0x0601, 2108}, {0x0401, 2104}};
#endif
const DocumentedSize kStatusSizes[] = {{0x0601, 608}, {0x0401, 564}};
const DocumentedSize kEntrySizes[] = {{0x0601, 5680}, {0x0600, 5656}, {0x0501, 5616}};

// The event is a duplicate owned by this list and closed in RasStandIn_Reset.
struct Notification {
    HANDLE event;
    DWORD flags;
};

std::mutex g_mutex;
std::vector<RasStandInStep> g_script;
DWORD g_refusal = 0;
DWORD g_lingerMs = 0;
int g_foreign = 0;
DWORD g_entryExtra = 0;
DWORD g_dialCallMs = 0;
bool g_errorStringFails = false;
DWORD g_winver = 0x0601;
std::map<HRASCONN, std::shared_ptr<Conn>> g_conns;
std::vector<Notification> g_notifications;
std::map<std::wstring, std::vector<unsigned char>> g_entries;
// Never destroyed: a program that ends without a reset (dialup-host) leaves dial threads behind,
// which a destroyed std::thread would take for a fault.
std::vector<std::thread>& g_threads = *new std::vector<std::thread>();
RasStandInRecord g_record;
uintptr_t g_nextHandle = 0x1000;

// Under g_mutex: whether a record of this size is one the system of g_winver takes; counts a
// refusal.
template <size_t N>
bool SizeTaken(const DocumentedSize (&sizes)[N], DWORD size, DWORD* recorded) {
    *recorded = size;
    for (const DocumentedSize& documented : sizes) {
        if (documented.size == size && documented.winver <= g_winver) return true;
    }
    ++g_record.lSizeRefusals;
    return false;
}

// The caller must hold g_mutex. An event is set when its registration shares at least one bit with
// the flag, so one registration can serve both connecting and disconnecting.
void Signal(DWORD flag) {
    for (const auto& n : g_notifications) {
        if (n.flags & flag) SetEvent(n.event);
    }
}

// Body of one script thread. It has its own copy of the steps, so a new script affects later dials
// only, and its shared pointer keeps the connection alive. The script ends at a hang-up, after the
// first step with an error, or after Connected: with steps 0, 1 (error 691), 2, the notifier gets
// 0 and 1, and step 2 is never reported.
void RunDial(HRASCONN h, std::shared_ptr<Conn> c, std::vector<RasStandInStep> steps) {
    for (const auto& step : steps) {
        // The event serves as an interruptible sleep: a timeout means the delay has passed, a
        // signal means the connection was hung up. A delay of 0 just tests the event.
        if (WaitForSingleObject(c->cancel, step.dwDelayMs) == WAIT_OBJECT_0) return;  // hung up
        RASDIALFUNC2 notifier = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            // Checked again under the lock, as a hang-up can come between the end of the wait and
            // this point.
            if (c->hungUp) return;
            c->state = static_cast<RASCONNSTATE>(step.dwState);
            c->error = step.dwError;
            notifier = c->notifier;
            if (step.dwState == RASCS_Connected && step.dwError == 0) {
                c->connected = true;
                g_record.llConnectedReportedUs = NowUs();
            }
        }
        const int64_t before = NowUs();
        // Called without the lock, because the notifier may itself call RasHangUpW or
        // RasGetConnectStatusW, which take it. The state was stored first, so such a status call
        // sees the step being reported.
        notifier(c->callbackId, 0, h, 0, static_cast<RASCONNSTATE>(step.dwState), step.dwError, 0);
        const int64_t after = NowUs();
        std::lock_guard<std::mutex> lock(g_mutex);
        g_record.llInNotifierUs += after - before;
        if (step.dwError != 0) return;
        if (step.dwState == RASCS_Connected) {
            g_record.llConnectedReturnedUs = NowUs();
            // Registered events are set only after the notifier has returned from the Connected
            // report.
            Signal(RASCN_Connection);
            return;
        }
    }
}

// The connection behind a handle, or null when the system no longer knows it.
std::shared_ptr<Conn> Find(HRASCONN h, bool afterHangUpCounts) {
    auto it = g_conns.find(h);
    if (it == g_conns.end()) return nullptr;
    // A connection that was hung up stays known until its release time. Hung up at 1000000 us with
    // a linger of 20 ms, it is still found at 1015000 and gone from 1020000 on; with a linger of 0
    // it is gone at once. The caller must hold g_mutex.
    if (it->second->hungUp) {
        if (afterHangUpCounts) ++g_record.lStatusCallsAfterHangUp;
        if (NowUs() >= it->second->releaseAtUs) {
            // Keeps the time at which a caller first found the handle gone, not the time at which
            // it was due to go.
            if (g_record.llHandleReleasedUs == 0) g_record.llHandleReleasedUs = NowUs();
            return nullptr;
        }
    }
    return it->second;
}

// A program the test starts (dialup-host) cannot be steered through the exports: its script
// comes from the environment, RASSTANDIN_SCRIPT="state[:error],..." (decimal), when no script
// was set.
std::vector<RasStandInStep> ScriptFromEnvironment() {
    std::vector<RasStandInStep> steps;
    wchar_t text[1024] = {};
    const DWORD n = GetEnvironmentVariableW(L"RASSTANDIN_SCRIPT", text, 1024);
    if (n == 0 || n >= 1024) return steps;
    const wchar_t* p = text;
    while (*p != 0 && steps.size() < 32) {
        wchar_t* end = nullptr;
        RasStandInStep step{static_cast<DWORD>(wcstoul(p, &end, 10)), 0, 0};
        if (end == p) break;
        p = end;
        if (*p == L':') {
            step.dwError = static_cast<DWORD>(wcstoul(p + 1, &end, 10));
            p = end;
        }
        steps.push_back(step);
        if (*p == L',') ++p;
    }
    return steps;
}

}  // namespace

extern "C" {

__declspec(dllexport) void WINAPI RasStandIn_Reset(void) {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto& entry : g_conns) SetEvent(entry.second->cancel);
        threads.swap(g_threads);
    }
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& entry : g_conns) CloseHandle(entry.second->cancel);
    g_conns.clear();
    g_script.clear();
    g_refusal = 0;
    g_lingerMs = 0;
    g_foreign = 0;
    g_entryExtra = 0;
    g_dialCallMs = 0;
    g_errorStringFails = false;
    g_winver = 0x0601;
    g_entries.clear();
    for (const auto& n : g_notifications) CloseHandle(n.event);
    g_notifications.clear();
    std::memset(&g_record, 0, sizeof(g_record));
}

__declspec(dllexport) void WINAPI RasStandIn_SetScript(const RasStandInStep* steps, int count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script.assign(steps, steps + std::max(0, std::min(count, 32)));
}
__declspec(dllexport) void WINAPI RasStandIn_SetRefusal(DWORD error) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_refusal = error;
}
__declspec(dllexport) void WINAPI RasStandIn_SetHangUpLinger(DWORD ms) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lingerMs = ms;
}
__declspec(dllexport) void WINAPI RasStandIn_SetForeignConnections(int count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_foreign = std::max(0, count);
}
__declspec(dllexport) void WINAPI RasStandIn_SetEntryExtra(DWORD bytes) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_entryExtra = bytes;
}
__declspec(dllexport) void WINAPI RasStandIn_SetDialCallTime(DWORD ms) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dialCallMs = ms;
}
__declspec(dllexport) void WINAPI RasStandIn_SetErrorStringFails(int fails) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_errorStringFails = fails != 0;
}
__declspec(dllexport) void WINAPI RasStandIn_SetSystemVersion(DWORD winver) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_winver = winver;
}
__declspec(dllexport) void WINAPI RasStandIn_Drop(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& entry : g_conns) {
        if (!entry.second->connected) continue;
        entry.second->connected = false;
        entry.second->state = RASCS_Disconnected;
    }
    Signal(RASCN_Disconnection);
}
__declspec(dllexport) void WINAPI RasStandIn_GetRecord(RasStandInRecord* record) {
    std::lock_guard<std::mutex> lock(g_mutex);
    *record = g_record;
}

// ---- the remote-access functions ----

__declspec(dllexport) DWORD WINAPI RasDialW(LPRASDIALEXTENSIONS, LPCWSTR, LPRASDIALPARAMSW params, DWORD notifierType,
                                            LPVOID notifier, LPHRASCONN handle) {
    DWORD callMs = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        callMs = g_dialCallMs;
    }
    if (callMs != 0) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            ++g_record.lDialCallsEntered;
        }
        Sleep(callMs);  // a system call that takes its time before it hands out the handle
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_record.lDialCalls;
    g_record.llDialCalledUs = NowUs();
    if (params == nullptr || handle == nullptr) return ERROR_INVALID_PARAMETER;
    if (!SizeTaken(kDialParamsSizes, params->dwSize, &g_record.dwDialParamsSize)) return ERROR_INVALID_SIZE;
    g_record.dwNotifierType = notifierType;
    std::memcpy(g_record.wszDialEntry, params->szEntryName, sizeof(g_record.wszDialEntry));
    std::memcpy(g_record.wszDialPhone, params->szPhoneNumber, sizeof(g_record.wszDialPhone));
    std::memcpy(g_record.wszDialUser, params->szUserName, sizeof(g_record.wszDialUser));
    std::memcpy(g_record.wszDialPassword, params->szPassword, sizeof(g_record.wszDialPassword));
    if (notifierType != 2 || notifier == nullptr) return ERROR_INVALID_PARAMETER;
    if (g_entries.find(params->szEntryName) == g_entries.end()) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    auto c = std::make_shared<Conn>();
    c->callbackId = params->dwCallbackId;
    c->notifier = reinterpret_cast<RASDIALFUNC2>(notifier);
    c->entry = params->szEntryName;
    c->cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HRASCONN h = reinterpret_cast<HRASCONN>(g_nextHandle++);
    g_conns[h] = c;
    *handle = h;  // also on a refusal: the caller must hang it up
    if (g_refusal != 0) return g_refusal;
    if (g_script.empty()) g_script = ScriptFromEnvironment();
    g_threads.emplace_back(RunDial, h, c, g_script);
    return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI RasHangUpW(HRASCONN h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_record.lHangUpCalls;
    g_record.llHangUpCalledUs = NowUs();
    g_record.llHandleReleasedUs = 0;
    auto c = Find(h, false);
    if (c == nullptr) return ERROR_INVALID_HANDLE;
    // A second hang-up during the linger succeeds and leaves the release time as it was.
    if (c->hungUp) return ERROR_SUCCESS;
    const bool wasConnected = c->connected;
    c->hungUp = true;
    c->connected = false;
    c->state = RASCS_Disconnected;
    c->releaseAtUs = NowUs() + static_cast<int64_t>(g_lingerMs) * 1000;
    g_record.llHandleReleaseDueUs = c->releaseAtUs;
    SetEvent(c->cancel);
    // Giving up a dial that never reached Connected, or a line already dropped, sets no
    // disconnection event.
    if (wasConnected) Signal(RASCN_Disconnection);
    return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI RasGetConnectStatusW(HRASCONN h, LPRASCONNSTATUSW status) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_record.lStatusCalls;
    if (status == nullptr) return ERROR_INVALID_PARAMETER;
    if (!SizeTaken(kStatusSizes, status->dwSize, &g_record.dwStatusSize)) return ERROR_INVALID_SIZE;
    auto c = Find(h, true);
    if (c == nullptr) return ERROR_INVALID_HANDLE;
    status->rasconnstate = c->state;
    status->dwError = c->error;
    wcscpy(status->szDeviceType, RASDT_Modem);
    wcscpy(status->szDeviceName, L"Stand-in Modem");
    return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI RasEnumConnectionsW(LPRASCONNW conns, LPDWORD bytes, LPDWORD count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_record.lEnumCalls;
    if (conns == nullptr || bytes == nullptr || count == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD stride = conns->dwSize;
    if (!SizeTaken(kConnSizes, stride, &g_record.dwConnSize)) return ERROR_INVALID_SIZE;
    std::vector<std::pair<HRASCONN, std::wstring>> up;
    for (int i = 0; i < g_foreign; ++i) {
        up.emplace_back(reinterpret_cast<HRASCONN>(static_cast<uintptr_t>(0x9000 + i)), L"Other program");
    }
    for (const auto& entry : g_conns) {
        if (entry.second->connected && !entry.second->hungUp) up.emplace_back(entry.first, entry.second->entry);
    }
    const DWORD needed = static_cast<DWORD>(up.size() * stride);
    if (*bytes < needed) {
        ++g_record.lEnumTooSmall;
        *bytes = needed;
        *count = static_cast<DWORD>(up.size());
        return ERROR_BUFFER_TOO_SMALL;
    }
    // The entries follow each other at the caller's size; the fields written here lie in the
    // part every documented size shares (the compiler's RASCONNW holds no more than that).
    for (size_t i = 0; i < up.size(); ++i) {
        unsigned char* slot = reinterpret_cast<unsigned char*>(conns) + i * stride;
        std::memset(slot, 0, stride);
        RASCONNW& out = *reinterpret_cast<RASCONNW*>(slot);
        out.dwSize = stride;
        out.hrasconn = up[i].first;
        wcsncpy(out.szEntryName, up[i].second.c_str(), RAS_MaxEntryName);
        wcscpy(out.szDeviceType, RASDT_Modem);
    }
    *bytes = needed;
    *count = static_cast<DWORD>(up.size());
    return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI RasSetEntryPropertiesW(LPCWSTR, LPCWSTR name, LPRASENTRYW entry, DWORD bytes,
                                                          LPBYTE deviceInfo, DWORD deviceInfoBytes) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_record.lEntrySetCalls;
    if (name == nullptr || entry == nullptr) return ERROR_INVALID_PARAMETER;
    if (!SizeTaken(kEntrySizes, entry->dwSize, &g_record.dwEntrySize) || bytes < entry->dwSize) return ERROR_INVALID_SIZE;
    if (deviceInfo != nullptr || deviceInfoBytes != 0) return ERROR_INVALID_PARAMETER;
    const DWORD kept = std::min<DWORD>(bytes, sizeof(g_record.entryBytes));
    g_record.dwEntryBytes = kept;
    std::memcpy(g_record.entryBytes, entry, kept);
    g_entries[name].assign(reinterpret_cast<unsigned char*>(entry), reinterpret_cast<unsigned char*>(entry) + bytes);
    return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI RasGetEntryPropertiesW(LPCWSTR, LPCWSTR name, LPRASENTRYW entry, LPDWORD bytes,
                                                          LPBYTE, LPDWORD deviceInfoBytes) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_record.lEntryGetCalls;
    if (name == nullptr || bytes == nullptr) return ERROR_INVALID_PARAMETER;
    auto it = g_entries.find(name);
    if (it == g_entries.end()) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    const DWORD needed = static_cast<DWORD>(it->second.size()) + g_entryExtra;
    if (deviceInfoBytes != nullptr) *deviceInfoBytes = 0;
    if (entry == nullptr || *bytes < needed) {
        ++g_record.lEntryGetTooSmall;
        *bytes = needed;
        return ERROR_BUFFER_TOO_SMALL;
    }
    if (!SizeTaken(kEntrySizes, entry->dwSize, &g_record.dwEntrySize)) return ERROR_INVALID_SIZE;
    std::memset(entry, 0, needed);
    std::memcpy(entry, it->second.data(), it->second.size());
    *bytes = needed;
    return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI RasGetErrorStringW(UINT number, LPWSTR text, DWORD units) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_record.lErrorStringCalls;
    if (g_errorStringFails) return ERROR_INVALID_PARAMETER;
    if (text == nullptr || units == 0) return ERROR_INVALID_PARAMETER;
    const std::wstring answer = L"stand-in text " + std::to_wstring(number);
    // The size is in characters and must leave room for the ending zero: the text for 691 has 17
    // characters, so 18 units are needed and 17 are refused.
    if (answer.size() + 1 > units) return ERROR_INSUFFICIENT_BUFFER;
    wcscpy(text, answer.c_str());
    return ERROR_SUCCESS;
}

// The connection handle is ignored, so each registration hears of every connection and is told
// apart only by its flags.
__declspec(dllexport) DWORD WINAPI RasConnectionNotificationW(HRASCONN, HANDLE event, DWORD flags) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_record.lNotificationRegistrations;
    if (event == nullptr) return ERROR_INVALID_PARAMETER;
    // The system keeps a handle of its own to the event, as here: the caller may close its own.
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return GetLastError();
    g_notifications.push_back({own, flags});
    return ERROR_SUCCESS;
}
}
