// Teardown time of the service with idle workers and with workers busy delivering: both end
// on their exit request at once, so teardown is a matter of microseconds, not of poll periods.
#include <benchmark/benchmark.h>

#include <atomic>

#include "DialUpPlugin.h"
#include "DialUpServiceImpl.h"
#include "OSDialUpSim.h"
#include "SimHost.h"

namespace {

// The count is atomic because the service's workers call the handler while the benchmark thread
// polls it.
class CountingHandler : public INetConnectEvent {
public:
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus*) override { return 0; }
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar*) override {
        m_nCalls.fetch_add(1);
        return 0;
    }
    std::atomic<int> m_nCalls{0};
};

// The void pointer is first cast back to IDialUpService, the interface asked for, and only then
// down to the implementation. A direct cast could give a wrong address if the class has several
// bases.
CDialUpServiceImpl* BuildService(CSimHost& host, IBasePlugin*& plugin) {
    plugin = CreatePlugin();
    plugin->SetContainer(&host.Container());
    plugin->Initialize();
    void* service = nullptr;
    plugin->QueryInterface(kDialUpServiceInterfaceNo, &service);
    return static_cast<CDialUpServiceImpl*>(static_cast<IDialUpService*>(service));
}

// OnDestroy runs while the plug-in still exists, so it has to come before ReleasePlugin.
void TearDown(IBasePlugin* plugin) {
    static_cast<IDestroyEvent*>(plugin)->OnDestroy();
    ReleasePlugin();
}

void BM_TeardownIdleWorkers(benchmark::State& state) {
    CSimHost host;
    host.DeviceMgr().SetPort(0, "Simulated Modem", 3);
    for (auto _ : state) {
        // Building the plug-in and queueing the work are left out of the measurement; only
        // TearDown is timed.
        state.PauseTiming();
        OSDIALUPSIM_Reset();
        IBasePlugin* plugin = nullptr;
        CDialUpServiceImpl* service = BuildService(host, plugin);
        // Still registered when TearDown runs, so it has to live until the end of the loop body.
        CountingHandler handler;
        service->RegisterNetConnectEvent(&handler);
        // Start both workers, then let them go idle.
        service->PostSendingString(u"7500");
        service->PostDialUpStatus(u"P", u"D", 0);
        // One counted message shows that delivery has begun before the clock resumes.
        while (handler.m_nCalls.load() < 1) {
        }
        state.ResumeTiming();
        TearDown(plugin);
    }
}
BENCHMARK(BM_TeardownIdleWorkers)->Unit(benchmark::kMicrosecond);

void BM_TeardownBusyWorkers(benchmark::State& state) {
    CSimHost host;
    host.DeviceMgr().SetPort(0, "Simulated Modem", 3);
    for (auto _ : state) {
        state.PauseTiming();
        OSDIALUPSIM_Reset();
        IBasePlugin* plugin = nullptr;
        CDialUpServiceImpl* service = BuildService(host, plugin);
        CountingHandler handler;
        service->RegisterNetConnectEvent(&handler);
        // 10000 rounds make 20000 posts, enough that a backlog is likely to remain when the timing
        // starts.
        for (int i = 0; i < 10000; ++i) {
            service->PostSendingString(u"7502");
            service->PostDialUpStatus(u"P", u"D", 1);
        }
        state.ResumeTiming();
        TearDown(plugin);
    }
}
BENCHMARK(BM_TeardownBusyWorkers)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
