// What the OS dial-up library over ModemManager adds to a dial and a hang-up, measured against
// the real daemon. One private bus, one daemon in its test mode and one emulated AT modem serve
// the whole run. The unchanged plug-in, loaded from bin/ as a host loads it, binds to the daemon
// backend because this program sits beside that backend and links it (both carry the name
// libOSDialUp.so): BM_PluginDialToConnected runs from the service's Connect to the "7523"
// message at a host handler, BM_PluginHangUpToIdle from Disconnect to the state-0 record at the
// handler. BM_DaemonSimpleConnect and BM_DaemonSimpleDisconnect make the daemon's own
// Modem.Simple calls over D-Bus with the same APN and IP family on the same modem, so the
// difference to the first two is the plug-in's and the backend's share. Between samples the
// modem is brought back to registered and idle, untimed. Every wait is bounded; a time-out ends
// that benchmark with an error. The daemon's own hang-up takes about a second (it closes and
// reopens the modem's port before it answers), so the hang-up difference is within its spread.
// Run it from a Release build (cmake -DCMAKE_BUILD_TYPE=Release -B build/release, then
// cmake --build build/release --target mm_bench):
//   build/release/bin/modemmanager/mm_bench [--benchmark_filter=...]
// It needs ModemManager and dbus-daemon installed; DIALUP_TRACE=<file> keeps the traces.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <fcntl.h>
#include <link.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AtModemEmulator.h"
#include "Interface/IDialUpService.h"
#include "ModemManagerSession.h"
#include "OSDialUp/OS_DialUp_Interface.h"
#include "PluginModule.h"
#include "SimHost.h"
#include "SimSettings.h"

// Exported by the backend beside the OS_DIALUP_ functions (no header declares it).
extern "C" int DIALUP_CALL OS_DIALUP_MM_LeaveLinksUp(void);

namespace {

using Clock = std::chrono::steady_clock;
using dialup_test::AtReply;
using dialup_test::CAtModemEmulator;
using dialup_test::CModemManagerSession;
using dialup_test::ErrorPtr;
using dialup_test::VariantPtr;

// A dial on the emulated modem takes tens of milliseconds and a hang-up about a second; the
// bounds only keep a stuck daemon from holding the run.
constexpr int kEventBoundMs = 20000;
constexpr int kDbusCallBoundMs = 20000;
// Every sample ends with a hang-up of about a second: ten samples a benchmark keep the run of
// all four near 45 s.
constexpr int kIterations = 10;
// The emulated modem reports its Model as this; the backend finds the modem by it.
constexpr char kModemName[] = "Emulated Modem";
constexpr char16_t kProfileName[] = u"Bench Profile";
constexpr char kApn[] = "internet";
constexpr uint32_t kIpFamilyIpv4 = 1;  // MM_BEARER_IP_FAMILY_IPV4, as the backend asks for
constexpr int kModemStateDisabled = 3;    // MM_MODEM_STATE_DISABLED: probed, usable
constexpr int kModemStateRegistered = 8;  // MM_MODEM_STATE_REGISTERED
constexpr char kService[] = "org.freedesktop.ModemManager1";
constexpr char kSimpleInterface[] = "org.freedesktop.ModemManager1.Modem.Simple";

double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The samples of one benchmark, in ms, and the counters made of them.
class CSamples {
public:
    void Add(double ms) { m_ms.push_back(ms); }
    bool Empty() const { return m_ms.empty(); }
    double Mean() const {
        double sum = 0.0;
        for (double ms : m_ms) sum += ms;
        return m_ms.empty() ? 0.0 : sum / static_cast<double>(m_ms.size());
    }
    void Report(benchmark::State& state, const std::string& prefix) const {
        if (m_ms.empty()) return;
        state.counters[prefix + "mean_ms"] = Mean();
        state.counters[prefix + "min_ms"] = *std::min_element(m_ms.begin(), m_ms.end());
        state.counters[prefix + "max_ms"] = *std::max_element(m_ms.begin(), m_ms.end());
    }

private:
    std::vector<double> m_ms;
};

// Means of the four measurements, for the difference printed after the run.
std::map<std::string, double> g_means;

// ---- the daemon, its bus and the modem, shared by every benchmark ----------------------------

class CDaemonRig {
public:
    ~CDaemonRig() {
        if (m_pModem) m_pModem->Stop();
        m_session.Stop();
    }

    bool Start(std::string* reason) {
        if (!m_session.Start(reason)) return false;
        // The backend connects to the system bus when the plug-in initialises it: inside this
        // program that is the private bus.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_session.BusAddress().c_str(), 1);
        // The daemon's name for the port and the emulator's socket name are the same text.
        const std::string socket = "abstract:dialup-mm-bench-" + std::to_string(::getpid());
        m_pModem = std::make_unique<CAtModemEmulator>(socket);
        if (!m_pModem->Start(reason) || !m_session.AddModem(socket, &m_strModemPath, reason)) {
            return false;
        }
        // Enabled and registered once here, so that no sample pays for the first enable.
        if (!m_session.WaitModemState(m_strModemPath, kModemStateDisabled, kEventBoundMs) ||
            !m_session.EnableModem(m_strModemPath, reason)) {
            if (reason->empty()) *reason = "the modem never became usable";
            return false;
        }
        if (!WaitIdle()) {
            *reason = "the modem never registered";
            return false;
        }
        return true;
    }

    // A slow modem, as some users own: the dial's answers come 1 to 2.5 s late (below the
    // daemon's 3 s command bound) and CONNECT after 8 s; false: answers at once again.
    void SetSlowModem(bool bSlow) {
        const std::pair<const char*, int> kSlow[] = {
            {"AT+CGDCONT=?", 1000}, {"AT+CGDCONT?", 2500}, {"AT+CGACT?", 2000}, {"ATD*", 8000}};
        std::map<std::string, AtReply> script = CAtModemEmulator::RegisteredModemScript();
        for (const auto& [command, delayMs] : kSlow) {
            AtReply reply = script[command];
            reply.iDelayMs = bSlow ? delayMs : 0;
            m_pModem->SetReply(command, reply);
        }
    }

    // Registered with no data call: what every sample starts from. The daemon closes and
    // reopens the port when it hangs up, so the state is what tells when it is done.
    bool WaitIdle() {
        return m_session.WaitForDaemon([&] { return m_session.ModemState(m_strModemPath) == kModemStateRegistered; },
                                       kEventBoundMs);
    }

    // Modem.Simple.Connect with the backend's properties; the bearer path, or empty.
    std::string SimpleConnect(std::string* reason) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "apn", g_variant_new_string(kApn));
        g_variant_builder_add(&properties, "{sv}", "ip-type", g_variant_new_uint32(kIpFamilyIpv4));
        GError* rawError = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(m_session.Connection(), kService, m_strModemPath.c_str(),
                                                     kSimpleInterface, "Connect", g_variant_new("(a{sv})", &properties),
                                                     G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kDbusCallBoundMs,
                                                     nullptr, &rawError));
        ErrorPtr error(rawError);
        if (!reply) {
            *reason = std::string("Simple.Connect failed: ") + (error ? error->message : "?");
            return std::string();
        }
        const gchar* bearer = nullptr;
        g_variant_get(reply.get(), "(&o)", &bearer);
        return bearer;
    }

    GDBusConnection* Connection() { return m_session.Connection(); }

    bool SimpleDisconnect(const std::string& bearer, std::string* reason) {
        GError* rawError = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(m_session.Connection(), kService, m_strModemPath.c_str(),
                                                     kSimpleInterface, "Disconnect",
                                                     g_variant_new("(o)", bearer.c_str()), nullptr,
                                                     G_DBUS_CALL_FLAGS_NONE, kDbusCallBoundMs, nullptr, &rawError));
        ErrorPtr error(rawError);
        if (!reply) {
            *reason = std::string("Simple.Disconnect failed: ") + (error ? error->message : "?");
            return false;
        }
        return true;
    }

private:
    CModemManagerSession m_session;
    std::unique_ptr<CAtModemEmulator> m_pModem;
    std::string m_strModemPath;
};

CDaemonRig* g_pDaemon = nullptr;
std::string g_strDaemonFailure;

// ---- the plug-in, loaded as a host loads it ---------------------------------------------------

// The files named libOSDialUp.so in this process: the plug-in binds to the first one loaded, and
// only the daemon backend may be among them.
std::vector<std::string> LoadedDialUpLibraries() {
    std::vector<std::string> paths;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            const char* slash = std::strrchr(name, '/');
            if (std::strcmp(slash != nullptr ? slash + 1 : name, "libOSDialUp.so") == 0) {
                static_cast<std::vector<std::string>*>(data)->emplace_back(name);
            }
            return 0;
        },
        &paths);
    return paths;
}

// The plug-in module in bin/, one directory above this program's.
std::string PluginPathAboveThisProgram() {
    std::string path = CPluginModule::DefaultPluginPath();
    const size_t file = path.find_last_of('/');
    if (file == std::string::npos || file == 0) return std::string();
    const size_t directory = path.find_last_of('/', file - 1);
    if (directory == std::string::npos) return std::string();
    return path.substr(0, directory + 1) + CPluginModule::PluginFileName();
}

// What a host sees of the dials: the "7523" messages and the state records, each stamped on
// arrival, so that a measurement ends where the host learns of the event.
class CBenchWatcher : public INetConnectEvent {
public:
    struct Seen {
        uint64_t nConnectedMessages = 0;
        uint64_t nUpRecords = 0;
        uint64_t nDownRecords = 0;
        uint64_t nFailedRecords = 0;
        Clock::time_point connectedMessageAt;
        Clock::time_point downRecordAt;
    };

    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar* pwszMessage) override {
        const Clock::time_point now = Clock::now();
        if (pwszMessage == nullptr || std::u16string(pwszMessage) != u"7523") return 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_seen.nConnectedMessages;
        m_seen.connectedMessageAt = now;
        m_changed.notify_all();
        return 0;
    }
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus* pStatus) override {
        const Clock::time_point now = Clock::now();
        if (pStatus == nullptr) return 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (bool bMore = pStatus->MoveFirst(); bMore; bMore = pStatus->MoveNext()) {
            const int32_t state = pStatus->GetConnectState();
            if (state == kConnectStateConnected) {
                ++m_seen.nUpRecords;
            } else if (state == kConnectStateDisconnected) {
                ++m_seen.nDownRecords;
                m_seen.downRecordAt = now;
            } else if (state == kConnectStateDialFailed || state == kConnectStateAlreadyConnected) {
                ++m_seen.nFailedRecords;
            }
        }
        m_changed.notify_all();
        return 0;
    }

    Seen Now() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    // Waits, bounded, until pred holds for what has arrived; the record then, either way.
    bool WaitFor(const std::function<bool(const Seen&)>& pred, Seen* seen) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool bHeld =
            m_changed.wait_for(lock, std::chrono::milliseconds(kEventBoundMs), [&] { return pred(m_seen); });
        *seen = m_seen;
        return bHeld;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Seen m_seen;
};

template <size_t N>
void PutText(WideChar (&field)[N], const char16_t* text) {
    for (size_t i = 0; i + 1 < N && text[i] != 0; ++i) {
        field[i] = text[i];
    }
}

class CPluginRig {
public:
    CPluginRig() {
        PutText(m_profile.wszProfileName, kProfileName);
        PutText(m_profile.wszPhoneNumber, u"*99#");
        PutText(m_profile.wszApn, u"internet");
    }
    ~CPluginRig() {
        if (m_pService != nullptr) m_pService->UnRegisterNetConnectEvent(&m_watcher);
        if (m_pPlugin != nullptr) static_cast<IDestroyEvent*>(m_pPlugin)->OnDestroy();
        if (m_module.ReleaseFunction() != nullptr) m_module.ReleaseFunction()();
        m_settings.Uninstall();
    }
    CPluginRig(const CPluginRig&) = delete;
    CPluginRig& operator=(const CPluginRig&) = delete;

    bool Start(std::string* reason) {
        // The emulated modem's port carries no real PPP: the stand-in pppd plays the link.
        m_settings.Set("ModemManager", "pppd_path", DIALUP_STAND_IN_PPPD);
        m_settings.Set("ModemManager", "link_record_dir", dialup_test::TestRecordFolder().c_str());
        m_settings.Install();
        if (!m_module.Load(PluginPathAboveThisProgram())) {
            *reason = m_module.ErrorText();
            return false;
        }
        const std::vector<std::string> libraries = LoadedDialUpLibraries();
        if (libraries.size() != 1 || libraries[0].find("/modemmanager/") == std::string::npos) {
            *reason = "the plug-in is not bound to the daemon backend alone:";
            for (const auto& path : libraries) *reason += " " + path;
            return false;
        }
        m_host.DeviceMgr().SetPort(0, kModemName, 3);
        m_host.NetSrv().SetServiceStatus(kServiceStatusUsable);
        m_pPlugin = m_module.CreateFunction()();
        if (m_pPlugin == nullptr) {
            *reason = "the plug-in module made no plug-in";
            return false;
        }
        m_pPlugin->SetContainer(&m_host.Container());
        void* service = nullptr;
        if (m_pPlugin->Initialize() != 1 || m_pPlugin->QueryInterface(kDialUpServiceInterfaceNo, &service) != 1 ||
            service == nullptr) {
            *reason = "the plug-in gave no dial-up service";
            return false;
        }
        m_pService = static_cast<IDialUpService*>(service);
        if (m_pService->RegisterNetConnectEvent(&m_watcher) != 1) {
            *reason = "the handler could not be registered";
            return false;
        }
        // Called here by name, this program needs the backend itself, so that the loader maps it
        // at start-up and the plug-in finds its libOSDialUp.so already loaded.
        if (!m_pService->IsReady() || OS_DIALUP_IsReady() != 0) {
            *reason = "the backend does not see the daemon";
            return false;
        }
        return true;
    }

    IDialUpService& Service() { return *m_pService; }
    CBenchWatcher& Watcher() { return m_watcher; }
    const ProfileData& Profile() const { return m_profile; }

    // Untimed: dials and waits until the connection is listed.
    bool ConnectAndWaitListed() {
        const CBenchWatcher::Seen before = m_watcher.Now();
        CBenchWatcher::Seen seen;
        return m_pService->Connect(&m_profile, 0) &&
               m_watcher.WaitFor([&](const CBenchWatcher::Seen& s) { return s.nUpRecords > before.nUpRecords; },
                                 &seen);
    }
    // Untimed: hangs up and waits for the state-0 record.
    bool DisconnectAndWaitDown() {
        const CBenchWatcher::Seen before = m_watcher.Now();
        CBenchWatcher::Seen seen;
        return m_pService->Disconnect(kProfileName) == 1 &&
               m_watcher.WaitFor([&](const CBenchWatcher::Seen& s) { return s.nDownRecords > before.nDownRecords; },
                                 &seen);
    }

private:
    CSimSettings m_settings;
    CSimHost m_host;
    CPluginModule m_module;
    IBasePlugin* m_pPlugin = nullptr;
    IDialUpService* m_pService = nullptr;
    CBenchWatcher m_watcher;
    ProfileData m_profile{};
};

bool DaemonReady(benchmark::State& state) {
    if (g_pDaemon == nullptr) {
        state.SkipWithError(("no daemon: " + g_strDaemonFailure).c_str());
        return false;
    }
    return true;
}

// ---- the plug-in over the daemon backend ------------------------------------------------------

void PluginDial(benchmark::State& state, const char* meanName);
void BM_PluginDialToConnected(benchmark::State& state) { PluginDial(state, "plug-in dial"); }

// The daemon's modem is made slow for the two slow-modem benchmarks only.
struct CSlowModemScope {
    CSlowModemScope() {
        if (g_pDaemon != nullptr) g_pDaemon->SetSlowModem(true);
    }
    ~CSlowModemScope() {
        if (g_pDaemon != nullptr) g_pDaemon->SetSlowModem(false);
    }
};

void PluginDial(benchmark::State& state, const char* meanName) {
    if (!DaemonReady(state)) return;
    CPluginRig rig;
    std::string reason;
    if (!rig.Start(&reason)) {
        state.SkipWithError(reason.c_str());
        return;
    }
    CBenchWatcher& watcher = rig.Watcher();
    CSamples toMessage;
    CSamples toReturn;
    for (auto _ : state) {
        if (!g_pDaemon->WaitIdle()) {
            state.SkipWithError("the modem did not come back to registered");
            break;
        }
        const CBenchWatcher::Seen before = watcher.Now();
        const Clock::time_point start = Clock::now();
        const bool bAccepted = rig.Service().Connect(&rig.Profile(), 0);
        const Clock::time_point returned = Clock::now();
        CBenchWatcher::Seen seen;
        if (!bAccepted || !watcher.WaitFor(
                              [&](const CBenchWatcher::Seen& s) {
                                  return s.nConnectedMessages > before.nConnectedMessages ||
                                         s.nFailedRecords > before.nFailedRecords;
                              },
                              &seen) ||
            seen.nConnectedMessages == before.nConnectedMessages) {
            state.SkipWithError("the dial was not reported as connected");
            break;
        }
        const double ms = MsBetween(start, seen.connectedMessageAt);
        state.SetIterationTime(ms / 1000.0);
        toMessage.Add(ms);
        toReturn.Add(MsBetween(start, returned));

        // Untimed: the connection listed, then hung up, so that the next dial starts afresh.
        if (!watcher.WaitFor([&](const CBenchWatcher::Seen& s) { return s.nUpRecords > before.nUpRecords; }, &seen) ||
            !rig.DisconnectAndWaitDown()) {
            state.SkipWithError("the connection was not listed and hung up");
            break;
        }
    }
    toMessage.Report(state, "");
    toReturn.Report(state, "connect_return_");
    if (!toMessage.Empty()) g_means[meanName] = toMessage.Mean();
}
BENCHMARK(BM_PluginDialToConnected)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);

void BM_PluginHangUpToIdle(benchmark::State& state) {
    if (!DaemonReady(state)) return;
    CPluginRig rig;
    std::string reason;
    if (!rig.Start(&reason)) {
        state.SkipWithError(reason.c_str());
        return;
    }
    CBenchWatcher& watcher = rig.Watcher();
    CSamples toRecord;
    CSamples toReturn;
    for (auto _ : state) {
        if (!g_pDaemon->WaitIdle() || !rig.ConnectAndWaitListed()) {
            state.SkipWithError("the dial did not come up");
            break;
        }
        const CBenchWatcher::Seen before = watcher.Now();
        const Clock::time_point start = Clock::now();
        const int32_t result = rig.Service().Disconnect(kProfileName);
        const Clock::time_point returned = Clock::now();
        CBenchWatcher::Seen seen;
        if (result != 1 ||
            !watcher.WaitFor([&](const CBenchWatcher::Seen& s) { return s.nDownRecords > before.nDownRecords; },
                             &seen)) {
            state.SkipWithError("the hang-up was not reported");
            break;
        }
        const double ms = MsBetween(start, seen.downRecordAt);
        state.SetIterationTime(ms / 1000.0);
        toRecord.Add(ms);
        toReturn.Add(MsBetween(start, returned));
    }
    toRecord.Report(state, "");
    toReturn.Report(state, "disconnect_return_");
    if (!toRecord.Empty()) g_means["plug-in hang-up"] = toRecord.Mean();
}
BENCHMARK(BM_PluginHangUpToIdle)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);

// ---- the daemon alone, for comparison ---------------------------------------------------------

void DaemonConnect(benchmark::State& state, const char* meanName);
void BM_DaemonSimpleConnect(benchmark::State& state) { DaemonConnect(state, "daemon connect"); }

void DaemonConnect(benchmark::State& state, const char* meanName) {
    if (!DaemonReady(state)) return;
    CSamples samples;
    std::string reason;
    for (auto _ : state) {
        if (!g_pDaemon->WaitIdle()) {
            state.SkipWithError("the modem did not come back to registered");
            break;
        }
        const Clock::time_point start = Clock::now();
        const std::string bearer = g_pDaemon->SimpleConnect(&reason);
        const Clock::time_point end = Clock::now();
        if (bearer.empty()) {
            state.SkipWithError(reason.c_str());
            break;
        }
        state.SetIterationTime(MsBetween(start, end) / 1000.0);
        samples.Add(MsBetween(start, end));
        if (!g_pDaemon->SimpleDisconnect(bearer, &reason)) {
            state.SkipWithError(reason.c_str());
            break;
        }
    }
    samples.Report(state, "");
    if (!samples.Empty()) g_means[meanName] = samples.Mean();
}
BENCHMARK(BM_DaemonSimpleConnect)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);

// The slow modem: the product's dial and the daemon's own, in the same run. Few samples: each
// takes about 14 s of real time.
constexpr int kSlowIterations = 3;
void BM_SlowModemPluginDialToConnected(benchmark::State& state) {
    CSlowModemScope slow;
    PluginDial(state, "plug-in dial, slow modem");
}
BENCHMARK(BM_SlowModemPluginDialToConnected)->UseManualTime()->Iterations(kSlowIterations)->Unit(benchmark::kMillisecond);
void BM_SlowModemDaemonSimpleConnect(benchmark::State& state) {
    CSlowModemScope slow;
    DaemonConnect(state, "daemon connect, slow modem");
}
BENCHMARK(BM_SlowModemDaemonSimpleConnect)->UseManualTime()->Iterations(kSlowIterations)->Unit(benchmark::kMillisecond);

void BM_DaemonSimpleDisconnect(benchmark::State& state) {
    if (!DaemonReady(state)) return;
    CSamples samples;
    std::string reason;
    for (auto _ : state) {
        std::string bearer;
        if (!g_pDaemon->WaitIdle() || (bearer = g_pDaemon->SimpleConnect(&reason)).empty()) {
            state.SkipWithError(reason.empty() ? "the modem did not come back to registered" : reason.c_str());
            break;
        }
        const Clock::time_point start = Clock::now();
        const bool bDone = g_pDaemon->SimpleDisconnect(bearer, &reason);
        const Clock::time_point end = Clock::now();
        if (!bDone) {
            state.SkipWithError(reason.c_str());
            break;
        }
        state.SetIterationTime(MsBetween(start, end) / 1000.0);
        samples.Add(MsBetween(start, end));
    }
    samples.Report(state, "");
    if (!samples.Empty()) g_means["daemon hang-up"] = samples.Mean();
}
BENCHMARK(BM_DaemonSimpleDisconnect)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);

// ---- PPP: from the daemon's bearer connected to the connection reported connected -------------

// The moment each bearer's Connected property turns true, as the daemon signals it on the bus.
class CBearerConnectedWatch {
public:
    explicit CBearerConnectedWatch(GDBusConnection* connection) : m_pConnection(connection) {
        m_pContext = g_main_context_new();
        g_main_context_push_thread_default(m_pContext);
        m_uSubscription = g_dbus_connection_signal_subscribe(
            connection, kService, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
            "org.freedesktop.ModemManager1.Bearer", G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                const Clock::time_point now = Clock::now();
                GVariant* changed = g_variant_get_child_value(parameters, 1);
                gboolean connected = FALSE;
                const bool has = g_variant_lookup(changed, "Connected", "b", &connected);
                g_variant_unref(changed);
                if (!has || !connected) return;
                auto* self = static_cast<CBearerConnectedWatch*>(data);
                std::lock_guard<std::mutex> lock(self->m_mutex);
                self->m_at = now;
                ++self->m_nSeen;
            },
            this, nullptr);
        g_main_context_pop_thread_default(m_pContext);
        m_thread = std::thread([this] {
            while (!m_bStop.load()) g_main_context_iteration(m_pContext, TRUE);
        });
    }
    ~CBearerConnectedWatch() {
        g_dbus_connection_signal_unsubscribe(m_pConnection, m_uSubscription);
        m_bStop = true;
        g_main_context_wakeup(m_pContext);
        m_thread.join();
        g_main_context_unref(m_pContext);
    }
    // How many times it was seen, and when last.
    std::pair<uint64_t, Clock::time_point> Last() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return {m_nSeen, m_at};
    }

private:
    GDBusConnection* m_pConnection;
    GMainContext* m_pContext = nullptr;
    guint m_uSubscription = 0;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::mutex m_mutex;
    uint64_t m_nSeen = 0;
    Clock::time_point m_at;
};

struct CProgressRecord {
    std::mutex mutex;
    std::condition_variable changed;
    bool bEnded = false;
    bool bConnected = false;
    Clock::time_point at;
};
CProgressRecord g_pppProgress;
void DIALUP_CALL OnPppBenchProgress(int32_t state, uint16_t) {
    const Clock::time_point now = Clock::now();
    if (state != OS_DIALUP_Connected && state != OS_DIALUP_Disconnected) return;
    std::lock_guard<std::mutex> lock(g_pppProgress.mutex);
    g_pppProgress.bEnded = true;
    g_pppProgress.bConnected = state == OS_DIALUP_Connected;
    g_pppProgress.at = now;
    g_pppProgress.changed.notify_all();
}

// One dial through the library, up to its final report: whether it came up, whether the
// daemon's bearer turned Connected meanwhile, and when each happened. The caller hangs it up.
struct SReportedDial {
    bool bRefused = false;
    bool bConnected = false;
    bool bBearerSeen = false;
    Clock::time_point bearerAt;
    Clock::time_point reportedAt;
    OS_DIALUP_HCONN handle = 0;
};
SReportedDial DialUntilReported(const DialParams& params, CBearerConnectedWatch& watch) {
    SReportedDial dial;
    {
        std::lock_guard<std::mutex> lock(g_pppProgress.mutex);
        g_pppProgress.bEnded = false;
    }
    const uint64_t seenBefore = watch.Last().first;
    uint32_t error = 0;
    if (OS_DIALUP_Connect(&params, 0, &OnPppBenchProgress, &dial.handle, &error) != 0) {
        dial.bRefused = true;
        return dial;
    }
    {
        std::unique_lock<std::mutex> lock(g_pppProgress.mutex);
        g_pppProgress.changed.wait_for(lock, std::chrono::milliseconds(kEventBoundMs),
                                       [] { return g_pppProgress.bEnded; });
        dial.bConnected = g_pppProgress.bConnected && g_pppProgress.bEnded;
        dial.reportedAt = g_pppProgress.at;
    }
    const auto [seen, bearerAt] = watch.Last();
    dial.bBearerSeen = seen != seenBefore;
    dial.bearerAt = bearerAt;
    return dial;
}

// The last "spent-us" the stand-in pppd wrote: its own time to the hook, in ms.
double StandInSpentMs(const std::string& log) {
    std::FILE* file = std::fopen(log.c_str(), "r");
    if (file == nullptr) return -1.0;
    char line[256];
    double ms = -1.0;
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        if (std::strncmp(line, "spent-us ", 9) == 0) ms = std::atof(line + 9) / 1000.0;
    }
    std::fclose(file);
    return ms;
}

// The backend alone (no plug-in): a PPP dial, from the daemon's bearer turning Connected to the
// library's Connected report, with the stand-in pppd's own time (from its start to running the
// hook) subtracted. What is left is the library's: starting pppd, the hook, the report pipe,
// the loop and the callback thread.
void BM_PppBearerConnectedToReportedConnected(benchmark::State& state) {
    if (!DaemonReady(state)) return;
    char dir[] = "/tmp/dialup-ppp-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string log = std::string(dir) + "/log";
    const std::string scenario = std::string(dir) + "/scenario";
    {
        std::FILE* file = std::fopen(scenario.c_str(), "w");
        if (file == nullptr) {
            state.SkipWithError("the scenario could not be written");
            return;
        }
        std::fprintf(file, "mode=up\nlog=%s\n", log.c_str());
        std::fclose(file);
    }
    ::setenv("DIALUP_STAND_IN_SCENARIO", scenario.c_str(), 1);
    CSimSettings settings;
    settings.Set("ModemManager", "pppd_path", DIALUP_STAND_IN_PPPD);
    settings.Set("ModemManager", "link_record_dir", dialup_test::TestRecordFolder().c_str());
    settings.Install();
    CSamples samples;
    CSamples standIn;
    if (OS_DIALUP_Init() != 0) state.SkipWithError("the backend does not see the daemon");
    {
        CBearerConnectedWatch watch(g_pDaemon->Connection());
        DialParams params{};
        PutText(params.wszProfileName, kProfileName);
        PutText(params.wszDeviceName, u"Emulated Modem");
        PutText(params.wszPhoneNumber, u"*99#");
        PutText(params.wszApn, u"internet");
        for (auto _ : state) {
            if (!g_pDaemon->WaitIdle()) {
                state.SkipWithError("the modem did not come back to registered");
                break;
            }
            const SReportedDial dial = DialUntilReported(params, watch);
            if (dial.bRefused) {
                state.SkipWithError("the dial was refused");
                break;
            }
            const double spent = StandInSpentMs(log);
            uint32_t error = 0;
            OS_DIALUP_Disconnect(dial.handle, &error);
            if (!dial.bConnected || !dial.bBearerSeen || spent < 0) {
                state.SkipWithError("the PPP dial was not reported connected after its bearer");
                break;
            }
            const double ms = MsBetween(dial.bearerAt, dial.reportedAt) - spent;
            state.SetIterationTime(std::max(ms, 0.0) / 1000.0);
            samples.Add(ms);
            standIn.Add(spent);
        }
    }
    OS_DIALUP_Free();
    settings.Uninstall();
    ::unsetenv("DIALUP_STAND_IN_SCENARIO");
    ::unlink(log.c_str());
    ::unlink(scenario.c_str());
    ::rmdir(dir);
    samples.Report(state, "");
    standIn.Report(state, "stand_in_pppd_");
}
BENCHMARK(BM_PppBearerConnectedToReportedConnected)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);

// ---- net port: from the daemon's bearer connected to the connection reported connected --------

// The connections the library lists now.
int ListedCount() {
    OS_DIALUP_CONNECTIONS* block = nullptr;
    uint32_t error = 0;
    if (OS_DIALUP_EnumConnections(&block, &error) != 0 || block == nullptr) return -1;
    const int count = block->iCount;
    OS_DIALUP_ReleaseConnections(block, &error);
    return count;
}

// The take-over rows of RunNetPortBench, with the library initialised on the mock daemon.
void TimeTakeOvers(benchmark::State& state, CSamples* samples) {
    DialParams params{};
    PutText(params.wszProfileName, kProfileName);
    PutText(params.wszApn, u"internet");
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    if (OS_DIALUP_Connect(&params, 0, nullptr, &handle, &error) != 0) {
        state.SkipWithError(("the DHCP dial failed with " + std::to_string(error)).c_str());
        return;
    }
    for (auto _ : state) {
        OS_DIALUP_MM_LeaveLinksUp();
        OS_DIALUP_Free();
        const auto start = std::chrono::steady_clock::now();
        const int init = OS_DIALUP_Init();
        const auto end = std::chrono::steady_clock::now();
        if (init != 0 || ListedCount() != 1) {
            state.SkipWithError("the DHCP link left up was not taken over");
            return;
        }
        const double ms = MsBetween(start, end);
        state.SetIterationTime(ms / 1000.0);
        samples->Add(ms);
    }
    OS_DIALUP_CONNECTIONS* block = nullptr;
    if (OS_DIALUP_EnumConnections(&block, &error) == 0 && block != nullptr) {
        for (int i = 0; i < block->iCount; ++i) OS_DIALUP_Disconnect(block->hConn[i], &error);
        OS_DIALUP_ReleaseConnections(block, &error);
    }
    CSamples plain;
    for (int i = 0; i < kIterations; ++i) {
        OS_DIALUP_Free();
        const auto start = std::chrono::steady_clock::now();
        OS_DIALUP_Init();
        plain.Add(MsBetween(start, std::chrono::steady_clock::now()));
    }
    plain.Report(state, "init_without_link_");
}

int Shell(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The backend alone: a dial of a bearer with IP method static from a mock daemon of ours (the
// real one's test mode makes only PPP bearers), from the bearer turning Connected (its signal) to
// the library's Connected report. What lies between is the library's: the reply, bringing one
// end of a veth pair up with its MTU, address and default route through rtnetlink, finding no
// systemd-resolved for the DNS server, the report. The library runs in a network namespace
// made for the run (its loop thread is started from this thread after it entered it), on a bus
// of its own; both are removed at the end. Needs root.
//
// With dhcp, the bearer's IPv4 method is dhcp and a real DHCP server (dnsmasq) answers on the
// other end: between the two lie also starting the DHCP client (udhcpc) with our hook, its
// discover, the server's offer and acknowledgement (the server's own answer time is part of the
// link, as a modem's would be), the hook's report and the lease applied.
//
// With takeOver (DHCP), the link is dialled once; then each iteration leaves it up and frees the
// library (as a service stopped with its links left up), and times the next OS_DIALUP_Init,
// which takes the link over from its record: the record read and checked, the bearer read from
// the daemon, the client's process checked, its report pipe opened, the interface's addresses
// compared. Beside it (init_without_link_ms), Inits with nothing to take over, once it is hung up.
void RunNetPortBench(benchmark::State& state, bool dhcp, bool takeOver = false) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for a network namespace and a veth pair");
        return;
    }
    const std::string id = std::to_string(::getpid());
    const std::string device = "dialup-bench-dev" + id;
    const std::string network = "dialup-bench-net" + id;
    const std::string ifname = "nbd" + id;
    const std::string peer = "nbn" + id;
    const std::string oldBus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS") != nullptr ? std::getenv("DBUS_SYSTEM_BUS_ADDRESS") : "";
    const int rootNs = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    bool made = Shell("ip netns add " + device) == 0 && Shell("ip netns add " + network) == 0 &&
                Shell("ip link add " + ifname + " type veth peer name " + peer) == 0 &&
                Shell("ip link set " + ifname + " netns " + device) == 0 &&
                Shell("ip link set " + peer + " netns " + network) == 0;
    if (made && dhcp) {
        made = Shell("ip -n " + network + " link set " + peer + " up") == 0 &&
               Shell("ip -n " + network + " addr add 10.77.0.1/24 dev " + peer) == 0;
    }
    char leaseDir[] = "/tmp/dialup-bench-dhcp-XXXXXX";
    if (dhcp && ::mkdtemp(leaseDir) == nullptr) made = false;
    {
        CModemManagerSession bus;
        dialup_test::CChildProcess mock;
        dialup_test::CChildProcess server;
        std::string reason;
        const int deviceNs = ::open(("/run/netns/" + device).c_str(), O_RDONLY | O_CLOEXEC);
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // the mock's log of every call
        if (!made || rootNs < 0 || deviceNs < 0) {
            state.SkipWithError("the network namespaces or the veth pair could not be made");
        } else if (!bus.StartBus(&reason) ||
                   !mock.Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", DIALUP_NETPORT_TEMPLATE,
                                "-p",
                                "{\"interface\": \"" + ifname +
                                    "\", \"address4\": \"10.77.0.2\", \"prefix4\": 24, \"gateway4\": "
                                    "\"10.77.0.1\", \"dns4\": [\"10.77.0.53\"], \"mtu\": 1400" +
                                    std::string(dhcp ? ", \"method\": 3}" : "}")},
                               {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.BusAddress()}, quiet, &reason)) {
            state.SkipWithError(("the mock daemon did not start: " + reason).c_str());
        } else if (dhcp && !server.Spawn({"/usr/bin/ip", "netns", "exec", network, "/usr/sbin/dnsmasq", "--no-daemon",
                                          "--port=0", "--conf-file=/dev/null", "--pid-file=", "--no-ping",
                                          "--interface=" + peer, "--bind-interfaces",
                                          "--dhcp-range=10.77.0.2,10.77.0.2,255.255.255.0,2m",
                                          "--dhcp-option=option:mtu,1400",
                                          "--dhcp-leasefile=" + std::string(leaseDir) + "/leases"},
                                         {}, quiet, &reason)) {
            state.SkipWithError(("the DHCP server (dnsmasq) did not start: " + reason).c_str());
        } else if (::setns(deviceNs, CLONE_NEWNET) != 0) {
            state.SkipWithError("cannot enter the namespace");
        } else {
            CSamples samples;
            // The mock takes its name once python has started (bounded).
            bus.WaitForDaemon(
                [&] {
                    GError* raw = nullptr;
                    VariantPtr reply(g_dbus_connection_call_sync(
                        bus.Connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "NameHasOwner", g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
                        2000, nullptr, &raw));
                    ErrorPtr error(raw);
                    gboolean has = FALSE;
                    if (reply) g_variant_get(reply.get(), "(b)", &has);
                    return has != FALSE;
                },
                10000);
            // Records (and a DHCP client's report pipe) in a folder of the run's own.
            CSimSettings settings;
            settings.Set("ModemManager", "link_record_dir", dialup_test::TestRecordFolder().c_str());
            settings.Install();
            if (OS_DIALUP_Init() != 0) state.SkipWithError("the backend does not see the mock daemon");
            if (takeOver) {
                TimeTakeOvers(state, &samples);
            } else {
                CBearerConnectedWatch watch(bus.Connection());
                DialParams params{};
                PutText(params.wszProfileName, kProfileName);
                PutText(params.wszPhoneNumber, u"*99#");
                PutText(params.wszApn, u"internet");
                for (auto _ : state) {
                    const SReportedDial dial = DialUntilReported(params, watch);
                    if (dial.bRefused) {
                        state.SkipWithError("the dial was refused");
                        break;
                    }
                    uint32_t error = 0;
                    OS_DIALUP_Disconnect(dial.handle, &error);
                    if (!dial.bConnected || !dial.bBearerSeen) {
                        state.SkipWithError("the net-port dial was not reported connected after its bearer");
                        break;
                    }
                    const double ms = MsBetween(dial.bearerAt, dial.reportedAt);
                    state.SetIterationTime(std::max(ms, 0.0) / 1000.0);
                    samples.Add(ms);
                }
            }
            OS_DIALUP_Free();
            if (::setns(rootNs, CLONE_NEWNET) != 0) std::fprintf(stderr, "mm_bench: cannot leave the namespace\n");
            samples.Report(state, "");
        }
        if (deviceNs >= 0) ::close(deviceNs);
        if (quiet >= 0) ::close(quiet);
        server.Stop();
        mock.Stop();
        bus.Stop();
    }
    if (dhcp) {
        ::unlink((std::string(leaseDir) + "/leases").c_str());
        ::rmdir(leaseDir);
    }
    if (rootNs >= 0) ::close(rootNs);
    Shell("ip netns del " + device);
    Shell("ip netns del " + network);
    if (!oldBus.empty()) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", oldBus.c_str(), 1);
}
void BM_NetPortBearerConnectedToReportedConnected(benchmark::State& state) { RunNetPortBench(state, false); }
void BM_InitTakingOverADhcpLink(benchmark::State& state) { RunNetPortBench(state, true, true); }
BENCHMARK(BM_InitTakingOverADhcpLink)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetPortBearerConnectedToReportedConnected)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);

void BM_DhcpBearerConnectedToReportedConnected(benchmark::State& state) { RunNetPortBench(state, true); }
BENCHMARK(BM_DhcpBearerConnectedToReportedConnected)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);

void PrintDifference(const char* what, const char* plugin, const char* daemon) {
    const auto p = g_means.find(plugin);
    const auto d = g_means.find(daemon);
    if (p == g_means.end() || d == g_means.end()) return;
    std::printf("%s, means: plug-in over the backend %.2f ms, the daemon alone %.2f ms, difference %.2f ms\n", what,
                p->second, d->second, p->second - d->second);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    {
        CDaemonRig daemon;
        if (daemon.Start(&g_strDaemonFailure)) {
            g_pDaemon = &daemon;
        } else {
            std::fprintf(stderr, "mm_bench: %s\n", g_strDaemonFailure.c_str());
        }
        benchmark::RunSpecifiedBenchmarks();
        g_pDaemon = nullptr;
    }
    benchmark::Shutdown();
    PrintDifference("dial", "plug-in dial", "daemon connect");
    PrintDifference("hang-up", "plug-in hang-up", "daemon hang-up");
    PrintDifference("dial on the slow modem", "plug-in dial, slow modem", "daemon connect, slow modem");
    return 0;
}
