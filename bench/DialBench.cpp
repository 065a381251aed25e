// The service's own cost on a dial that the simulated library completes at once: from the
// Connect call to the "7523" notification at a host handler, and from the Disconnect call to
// the state-0 record that the connection-change callback delivers. Runs on the real clock
// against the simulated host (modem on port kind 0, network usable) and the simulated OS
// dial-up library (no step delays).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "DialUpPlugin.h"
#include "DialUpServiceImpl.h"
#include "OSDialUp/OS_DialUp_Interface.h"
#include "OSDialUpSim.h"
#include "SimHost.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Busy-waits until pred() holds, at most a few seconds; false when it never did.
template <class Pred>
bool SpinUntil(Pred pred) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (uint32_t spins = 1; !pred(); ++spins) {
        if ((spins & 0xFFFu) == 0 && Clock::now() > deadline) {
            return false;
        }
    }
    return true;
}

double Percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) {
        return 0.0;
    }
    std::sort(samples.begin(), samples.end());
    size_t rank = static_cast<size_t>(fraction * static_cast<double>(samples.size()) + 0.999999);
    rank = std::max<size_t>(1, std::min(rank, samples.size()));
    return samples[rank - 1];
}

constexpr char kModemName[] = "Simulated Modem";
constexpr char16_t kProfileName[] = u"Bench Profile";

template <size_t N>
void PutText(WideChar (&field)[N], const char16_t* text) {
    for (size_t i = 0; i + 1 < N && text[i] != 0; ++i) {
        field[i] = text[i];
    }
}

// Counts what a host sees of a dial and stamps the moments that end a measurement.
class DialWatcher : public INetConnectEvent {
public:
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar* pwszMessage) override {
        if (std::u16string(pwszMessage) == u"7523") {
            m_nConnectedMsgNs.store(NowNs(), std::memory_order_relaxed);
            m_nConnectedMsgs.fetch_add(1, std::memory_order_release);
        }
        return 0;
    }
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus* pStatus) override {
        for (bool bMore = pStatus->MoveFirst(); bMore; bMore = pStatus->MoveNext()) {
            const int32_t state = pStatus->GetConnectState();
            if (state == kConnectStateConnected) {
                m_nUpRecords.fetch_add(1, std::memory_order_release);
            } else if (state == kConnectStateDisconnected) {
                m_nDownRecordNs.store(NowNs(), std::memory_order_relaxed);
                m_nDownRecords.fetch_add(1, std::memory_order_release);
            } else if (state == kConnectStateDialFailed || state == kConnectStateAlreadyConnected) {
                m_nFailures.fetch_add(1, std::memory_order_relaxed);
            }
        }
        return 0;
    }

    std::atomic<uint64_t> m_nConnectedMsgs{0};
    std::atomic<int64_t> m_nConnectedMsgNs{0};
    std::atomic<uint64_t> m_nUpRecords{0};  // the connection-change callback listed the connection
    std::atomic<uint64_t> m_nDownRecords{0};
    std::atomic<int64_t> m_nDownRecordNs{0};
    std::atomic<uint64_t> m_nFailures{0};
};

// The plug-in built the way a host builds it, with one watching handler.
class DialRig {
public:
    // progressSteps 0: the library reports Connected at once; any other value keeps its default.
    explicit DialRig(int progressSteps) {
        OSDIALUPSIM_Reset();
        if (progressSteps == 0) {
            const int32_t none[1] = {0};
            OSDIALUPSIM_SetProgressSteps(none, 0);
        }
        m_host.DeviceMgr().SetPort(0, kModemName, 3);
        m_host.NetSrv().SetServiceStatus(kServiceStatusUsable);
        m_pPlugin = CreatePlugin();
        m_pPlugin->SetContainer(&m_host.Container());
        m_pPlugin->Initialize();
        void* service = nullptr;
        m_pPlugin->QueryInterface(kDialUpServiceInterfaceNo, &service);
        m_pService = static_cast<IDialUpService*>(service);
        if (m_pService != nullptr) {
            m_pService->RegisterNetConnectEvent(&m_watcher);
        }
        PutText(m_profile.wszProfileName, kProfileName);
        PutText(m_profile.wszPhoneNumber, u"*99#");
        PutText(m_profile.wszApn, u"internet");
    }
    ~DialRig() {
        if (m_pService != nullptr) {
            m_pService->UnRegisterNetConnectEvent(&m_watcher);
        }
        static_cast<IDestroyEvent*>(m_pPlugin)->OnDestroy();
        ReleasePlugin();
        OSDIALUPSIM_WaitIdle(5000);
        OSDIALUPSIM_Reset();
    }
    DialRig(const DialRig&) = delete;
    DialRig& operator=(const DialRig&) = delete;

    IDialUpService* Service() const { return m_pService; }
    DialWatcher& Watcher() { return m_watcher; }
    const ProfileData& Profile() const { return m_profile; }

    // Connect and wait until the connection-change callback has listed the connection.
    bool ConnectAndWaitListed() {
        const uint64_t up = m_watcher.m_nUpRecords.load();
        if (!m_pService->Connect(&m_profile, 0)) {
            return false;
        }
        return SpinUntil([&] { return m_watcher.m_nUpRecords.load(std::memory_order_acquire) > up; });
    }

private:
    CSimHost m_host;
    IBasePlugin* m_pPlugin = nullptr;
    IDialUpService* m_pService = nullptr;
    DialWatcher m_watcher;
    ProfileData m_profile{};
};

// Connect → "7523" at the handler. Argument: the progress states the library reports before
// Connected (0: none, the dial completes at once; -1: the library's default seven).
void BM_ConnectToConnectedMessage(benchmark::State& state) {
    DialRig rig(static_cast<int>(state.range(0)));
    if (rig.Service() == nullptr) {
        state.SkipWithError("no service");
        return;
    }
    DialWatcher& watcher = rig.Watcher();
    std::vector<double> toMessageUs;
    std::vector<double> toReturnUs;
    for (auto _ : state) {
        const uint64_t messages = watcher.m_nConnectedMsgs.load();
        const uint64_t up = watcher.m_nUpRecords.load();
        const int64_t start = NowNs();
        const bool bAccepted = rig.Service()->Connect(&rig.Profile(), 0);
        const int64_t returned = NowNs();
        if (!bAccepted ||
            !SpinUntil([&] { return watcher.m_nConnectedMsgs.load(std::memory_order_acquire) > messages; })) {
            state.SkipWithError("the dial was not reported as connected");
            break;
        }
        const int64_t ns = watcher.m_nConnectedMsgNs.load(std::memory_order_relaxed) - start;
        state.SetIterationTime(static_cast<double>(ns) * 1e-9);
        toMessageUs.push_back(static_cast<double>(ns) * 1e-3);
        toReturnUs.push_back(static_cast<double>(returned - start) * 1e-3);

        // Untimed: take the connection down the way the network would (no hang-up wait), so
        // that the next Connect does not find the profile connected.
        const uint64_t down = watcher.m_nDownRecords.load();
        if (!SpinUntil([&] { return watcher.m_nUpRecords.load(std::memory_order_acquire) > up; }) ||
            OSDIALUPSIM_ScheduleDrop(OSDIALUPSIM_LAST_DIALLED, 0) != 0 ||
            !SpinUntil([&] { return watcher.m_nDownRecords.load(std::memory_order_acquire) > down; }) ||
            OSDIALUPSIM_WaitIdle(5000) != 1) {
            state.SkipWithError("the connection did not come up and go down again");
            break;
        }
        OSDIALUPSIM_ClearCallRecord();
    }
    state.counters["median_us"] = Percentile(toMessageUs, 0.50);
    state.counters["p99_us"] = Percentile(toMessageUs, 0.99);
    state.counters["connect_return_median_us"] = Percentile(toReturnUs, 0.50);
    state.counters["unexpected_failures"] = static_cast<double>(watcher.m_nFailures.load());
}
BENCHMARK(BM_ConnectToConnectedMessage)
    ->Arg(0)
    ->Arg(-1)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

// Disconnect → the state-0 record, which reaches the handler through the connection-change
// callback while Disconnect still waits for the library to confirm the hang-up.
void BM_DisconnectToDisconnectedRecord(benchmark::State& state) {
    DialRig rig(0);
    if (rig.Service() == nullptr) {
        state.SkipWithError("no service");
        return;
    }
    DialWatcher& watcher = rig.Watcher();
    std::vector<double> toRecordUs;
    std::vector<double> toReturnMs;
    for (auto _ : state) {
        // Untimed (manual time): dial and wait until the connection is listed.
        const bool bUp = rig.ConnectAndWaitListed() && OSDIALUPSIM_WaitIdle(5000) == 1;
        if (!bUp) {
            state.SkipWithError("the dial did not come up");
            break;
        }
        const uint64_t down = watcher.m_nDownRecords.load();
        const int64_t start = NowNs();
        const int32_t result = rig.Service()->Disconnect(kProfileName);
        const int64_t returned = NowNs();
        if (result != 1 ||
            !SpinUntil([&] { return watcher.m_nDownRecords.load(std::memory_order_acquire) > down; })) {
            state.SkipWithError("the hang-up was not reported");
            break;
        }
        const int64_t ns = watcher.m_nDownRecordNs.load(std::memory_order_relaxed) - start;
        state.SetIterationTime(static_cast<double>(ns) * 1e-9);
        toRecordUs.push_back(static_cast<double>(ns) * 1e-3);
        toReturnMs.push_back(static_cast<double>(returned - start) * 1e-6);
        OSDIALUPSIM_WaitIdle(5000);
        OSDIALUPSIM_ClearCallRecord();
    }
    state.counters["median_us"] = Percentile(toRecordUs, 0.50);
    state.counters["p99_us"] = Percentile(toRecordUs, 0.99);
    state.counters["disconnect_return_median_ms"] = Percentile(toReturnMs, 0.50);
    state.counters["disconnect_return_max_ms"] = Percentile(toReturnMs, 1.0);
    state.counters["unexpected_failures"] = static_cast<double>(watcher.m_nFailures.load());
}
// Each iteration dials and hangs up a whole connection, so the count stays small.
BENCHMARK(BM_DisconnectToDisconnectedRecord)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);

// ---- how soon Disconnect and CancelConnect return after the library's hang-up ----
// Arguments: the library's hang-up delay in ms (0: prompt), and whether the library announces
// the change (1) or never does (0: its events are held, so the service's wait can only poll).
// The library's own moment of hang-up is taken from a connection-change callback of the
// benchmark's own, registered beside the service's, so both figures come from the same run.

std::atomic<uint64_t> g_nLibraryDowns{0};
std::atomic<int64_t> g_nLibraryDownNs{0};

void DIALUP_CALL LibraryChange(int32_t event, uint16_t) {
    if (event == OS_DIALUP_Disconnected) {
        g_nLibraryDownNs.store(NowNs(), std::memory_order_relaxed);
        g_nLibraryDowns.fetch_add(1, std::memory_order_release);
    }
}

enum class HangUpBy { kDisconnect, kCancel };

void RunHangUpReturn(benchmark::State& state, HangUpBy by) {
    const uint32_t delayMs = static_cast<uint32_t>(state.range(0));
    const bool bAnnounced = state.range(1) != 0;
    DialRig rig(0);
    if (rig.Service() == nullptr) {
        state.SkipWithError("no service");
        return;
    }
    uint32_t error = 0;
    OS_DIALUP_RegisterEvent(&LibraryChange, &error);
    OSDIALUPSIM_SetHangUpDelay(delayMs);
    std::vector<double> returnMs;
    std::vector<double> libraryMs;
    std::vector<double> gapMs;
    for (auto _ : state) {
        // Untimed: a connection that is up and listed (Disconnect), or a dial held before its
        // final report (CancelConnect, which hangs up what the dial left behind).
        if (by == HangUpBy::kDisconnect) {
            if (!rig.ConnectAndWaitListed() || OSDIALUPSIM_WaitIdle(5000) != 1) {
                state.SkipWithError("the dial did not come up");
                break;
            }
        } else {
            OSDIALUPSIM_HoldDials(1);
            if (!rig.Service()->Connect(&rig.Profile(), 0) ||
                !SpinUntil([] { return OSDIALUPSIM_GetDialsHeld() == 1; })) {
                state.SkipWithError("the dial was not held");
                break;
            }
        }
        if (!bAnnounced) {
            OSDIALUPSIM_HoldEvents(1);
        }
        const uint64_t downs = g_nLibraryDowns.load();
        const int64_t start = NowNs();
        if (by == HangUpBy::kDisconnect) {
            rig.Service()->Disconnect(kProfileName);
        } else {
            rig.Service()->CancelConnect();
        }
        const int64_t returned = NowNs();
        OSDIALUPSIM_HoldDials(0);
        OSDIALUPSIM_HoldEvents(0);
        if (!SpinUntil([&] { return g_nLibraryDowns.load(std::memory_order_acquire) > downs; })) {
            state.SkipWithError("the library never hung up");
            break;
        }
        state.SetIterationTime(static_cast<double>(returned - start) * 1e-9);
        returnMs.push_back(static_cast<double>(returned - start) * 1e-6);
        if (bAnnounced) {
            const int64_t down = g_nLibraryDownNs.load(std::memory_order_relaxed);
            libraryMs.push_back(static_cast<double>(down - start) * 1e-6);
            gapMs.push_back(static_cast<double>(returned - down) * 1e-6);
        }
        OSDIALUPSIM_WaitIdle(5000);
        OSDIALUPSIM_ClearCallRecord();
    }
    OS_DIALUP_UnRegisterEvent(&LibraryChange, &error);
    state.counters["return_median_ms"] = Percentile(returnMs, 0.50);
    state.counters["return_max_ms"] = Percentile(returnMs, 1.0);
    if (bAnnounced) {
        state.counters["library_hangup_median_ms"] = Percentile(libraryMs, 0.50);
        state.counters["return_after_library_median_ms"] = Percentile(gapMs, 0.50);
        state.counters["return_after_library_max_ms"] = Percentile(gapMs, 1.0);
    }
}

void BM_DisconnectReturn(benchmark::State& state) { RunHangUpReturn(state, HangUpBy::kDisconnect); }
void BM_CancelConnectReturn(benchmark::State& state) { RunHangUpReturn(state, HangUpBy::kCancel); }
// {hang-up delay ms, announced}: prompt, slow (250 ms), and a library that never announces.
void HangUpCases(benchmark::internal::Benchmark* bench) {
    bench->Args({0, 1})->Args({250, 1})->Args({250, 0})->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_DisconnectReturn)->Apply(HangUpCases);
BENCHMARK(BM_CancelConnectReturn)->Apply(HangUpCases);

// ---- the simulated library alone, for comparison ----
// The same dial and hang-up with no plug-in loaded: what the library stand-in itself costs
// (it runs each dial on a thread of its own and announces each change on its event thread),
// so that the service's share of the figures above can be told apart.

std::atomic<uint64_t> g_nLibraryConnected{0};
std::atomic<int64_t> g_nLibraryConnectedNs{0};
std::atomic<uint64_t> g_nLibraryDisconnected{0};
std::atomic<int64_t> g_nLibraryDisconnectedNs{0};

void DIALUP_CALL LibraryProgress(int32_t state, uint16_t error) {
    if (state == OS_DIALUP_Connected && error == OS_DIALUP_ERROR_SUCCED) {
        g_nLibraryConnectedNs.store(NowNs(), std::memory_order_relaxed);
        g_nLibraryConnected.fetch_add(1, std::memory_order_release);
    }
}

void DIALUP_CALL LibraryConnectionChange(int32_t event, uint16_t) {
    if (event == OS_DIALUP_Disconnected) {
        g_nLibraryDisconnectedNs.store(NowNs(), std::memory_order_relaxed);
        g_nLibraryDisconnected.fetch_add(1, std::memory_order_release);
    }
}

DialParams LibraryDialParams() {
    DialParams params{};
    PutText(params.wszProfileName, kProfileName);
    PutText(params.wszPhoneNumber, u"*99#");
    PutText(params.wszApn, u"internet");
    return params;
}

// Connect with a callback returns while the dial is still under way, so each sample runs to
// the Connected report, not to the return.
void BM_LibraryOnlyDialReference(benchmark::State& state) {
    OSDIALUPSIM_Reset();
    const int32_t none[1] = {0};
    OSDIALUPSIM_SetProgressSteps(none, 0);
    const DialParams params = LibraryDialParams();
    std::vector<double> samplesUs;
    for (auto _ : state) {
        const uint64_t seen = g_nLibraryConnected.load();
        OS_DIALUP_HCONN handle = 0;
        uint32_t error = 0;
        const int64_t start = NowNs();
        if (OS_DIALUP_Connect(&params, 0, &LibraryProgress, &handle, &error) != 0 ||
            !SpinUntil([&] { return g_nLibraryConnected.load(std::memory_order_acquire) > seen; })) {
            state.SkipWithError("the library did not dial");
            break;
        }
        const int64_t ns = g_nLibraryConnectedNs.load(std::memory_order_relaxed) - start;
        state.SetIterationTime(static_cast<double>(ns) * 1e-9);
        samplesUs.push_back(static_cast<double>(ns) * 1e-3);
        if (OSDIALUPSIM_ScheduleDrop(handle, 0) != 0 || OSDIALUPSIM_WaitIdle(5000) != 1) {
            state.SkipWithError("the connection did not go down");
            break;
        }
        OSDIALUPSIM_ClearCallRecord();
    }
    state.counters["median_us"] = Percentile(samplesUs, 0.50);
    state.counters["p99_us"] = Percentile(samplesUs, 0.99);
    OSDIALUPSIM_Reset();
}
BENCHMARK(BM_LibraryOnlyDialReference)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_LibraryOnlyHangUpReference(benchmark::State& state) {
    OSDIALUPSIM_Reset();
    const int32_t none[1] = {0};
    OSDIALUPSIM_SetProgressSteps(none, 0);
    uint32_t error = 0;
    OS_DIALUP_RegisterEvent(&LibraryConnectionChange, &error);
    const DialParams params = LibraryDialParams();
    std::vector<double> samplesUs;
    for (auto _ : state) {
        OS_DIALUP_HCONN handle = 0;
        if (OS_DIALUP_Connect(&params, 0, nullptr, &handle, &error) != 0 || OSDIALUPSIM_WaitIdle(5000) != 1) {
            state.SkipWithError("the library did not dial");
            break;
        }
        const uint64_t seen = g_nLibraryDisconnected.load();
        const int64_t start = NowNs();
        if (OS_DIALUP_Disconnect(handle, &error) != 0 ||
            !SpinUntil([&] { return g_nLibraryDisconnected.load(std::memory_order_acquire) > seen; })) {
            state.SkipWithError("the library did not hang up");
            break;
        }
        const int64_t ns = g_nLibraryDisconnectedNs.load(std::memory_order_relaxed) - start;
        state.SetIterationTime(static_cast<double>(ns) * 1e-9);
        samplesUs.push_back(static_cast<double>(ns) * 1e-3);
        OSDIALUPSIM_WaitIdle(5000);
        OSDIALUPSIM_ClearCallRecord();
    }
    state.counters["median_us"] = Percentile(samplesUs, 0.50);
    state.counters["p99_us"] = Percentile(samplesUs, 0.99);
    OS_DIALUP_UnRegisterEvent(&LibraryConnectionChange, &error);
    OSDIALUPSIM_Reset();
}
BENCHMARK(BM_LibraryOnlyHangUpReference)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
