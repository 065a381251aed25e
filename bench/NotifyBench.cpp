// Notification path: how long a posted message or status record set takes to reach a host
// handler, measured against a bare condition-variable hand-off between two threads of this
// binary; throughput of many posters into two handlers; and how often the two idle workers
// wake up when nothing is queued.
//
// Runs on the real clock. Latencies are collected per iteration and reported as counters
// (median_us, p99_us, and ratio_to_baseline: the median over the median of a bare hand-off
// sampled alternately in the same run, so both see the same machine state).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "DialUpPlugin.h"
#include "DialUpServiceImpl.h"
#include "OSDialUpSim.h"
#include "SimHost.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Busy-waits (no sleep, no yield: the figure is a wake-up latency) until pred() holds, at most
// a few seconds; false when it never did.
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

// Nearest-rank percentile of a sample, in the sample's unit.
double Percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) {
        return 0.0;
    }
    std::sort(samples.begin(), samples.end());
    size_t rank = static_cast<size_t>(fraction * static_cast<double>(samples.size()) + 0.999999);
    rank = std::max<size_t>(1, std::min(rank, samples.size()));
    return samples[rank - 1];
}

// ---- service under measurement ----

CDialUpServiceImpl* BuildService(CSimHost& host, IBasePlugin*& plugin) {
    plugin = CreatePlugin();
    plugin->SetContainer(&host.Container());
    plugin->Initialize();
    void* service = nullptr;
    plugin->QueryInterface(kDialUpServiceInterfaceNo, &service);
    return static_cast<CDialUpServiceImpl*>(static_cast<IDialUpService*>(service));
}

void TearDown(IBasePlugin* plugin) {
    static_cast<IDestroyEvent*>(plugin)->OnDestroy();
    ReleasePlugin();
}

// One service against the simulated host for the length of one benchmark.
class ServiceUnderTest {
public:
    ServiceUnderTest() {
        OSDIALUPSIM_Reset();
        m_host.DeviceMgr().SetPort(0, "Simulated Modem", 3);
        m_pService = BuildService(m_host, m_pPlugin);
    }
    ~ServiceUnderTest() {
        TearDown(m_pPlugin);
        OSDIALUPSIM_WaitIdle(5000);
        OSDIALUPSIM_Reset();
    }
    ServiceUnderTest(const ServiceUnderTest&) = delete;
    ServiceUnderTest& operator=(const ServiceUnderTest&) = delete;

    CDialUpServiceImpl* operator->() const { return m_pService; }
    bool Valid() const { return m_pService != nullptr; }

private:
    CSimHost m_host;
    IBasePlugin* m_pPlugin = nullptr;
    CDialUpServiceImpl* m_pService = nullptr;
};

#if defined(__linux__)
int64_t CurrentTid() { return static_cast<int64_t>(::syscall(SYS_gettid)); }
#else
int64_t CurrentTid() { return 0; }
#endif

// Stamps the arrival time of every delivery and counts deliveries of each kind; remembers the
// thread that delivered last.
class StampingHandler : public INetConnectEvent {
public:
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar*) override {
        m_nMessageNs.store(NowNs(), std::memory_order_relaxed);
        m_nMessageTid.store(CurrentTid(), std::memory_order_relaxed);
        m_nMessages.fetch_add(1, std::memory_order_release);
        return 0;
    }
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus* pStatus) override {
        m_nStatusNs.store(NowNs(), std::memory_order_relaxed);
        m_nStatusTid.store(CurrentTid(), std::memory_order_relaxed);
        m_nLastState.store(pStatus->GetConnectState(), std::memory_order_relaxed);
        m_nStatuses.fetch_add(1, std::memory_order_release);
        return 0;
    }

    std::atomic<uint64_t> m_nMessages{0};
    std::atomic<uint64_t> m_nStatuses{0};
    std::atomic<int64_t> m_nMessageNs{0};
    std::atomic<int64_t> m_nStatusNs{0};
    std::atomic<int64_t> m_nMessageTid{0};
    std::atomic<int64_t> m_nStatusTid{0};
    std::atomic<int32_t> m_nLastState{-1};
};

// ---- baseline: a bare condition-variable hand-off ----

// A thread asleep on a condition variable; Sample() wakes it and returns, in nanoseconds, how
// long it took from the notifying side's clock reading to the woken thread's clock reading.
class CondVarHandoff {
public:
    CondVarHandoff() : m_thread([this] { Run(); }) {}
    ~CondVarHandoff() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
        }
        m_cv.notify_one();
        m_thread.join();
    }
    CondVarHandoff(const CondVarHandoff&) = delete;
    CondVarHandoff& operator=(const CondVarHandoff&) = delete;

    // Negative when the woken side never answered.
    int64_t Sample() {
        const int64_t start = NowNs();
        uint64_t request = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            request = ++m_nRequested;
        }
        m_cv.notify_one();
        if (!SpinUntil([&] { return m_nAnswered.load(std::memory_order_acquire) == request; })) {
            return -1;
        }
        return m_nWokenNs.load(std::memory_order_relaxed) - start;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        uint64_t seen = 0;
        for (;;) {
            m_cv.wait(lock, [&] { return m_bStop || m_nRequested != seen; });
            if (m_bStop) {
                return;
            }
            seen = m_nRequested;
            m_nWokenNs.store(NowNs(), std::memory_order_relaxed);
            m_nAnswered.store(seen, std::memory_order_release);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_nRequested = 0;
    bool m_bStop = false;
    std::atomic<uint64_t> m_nAnswered{0};
    std::atomic<int64_t> m_nWokenNs{0};
    std::thread m_thread;
};

void ReportLatencies(benchmark::State& state, const std::vector<double>& samplesUs,
                     const std::vector<double>& baselineUs) {
    const double median = Percentile(samplesUs, 0.50);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = Percentile(samplesUs, 0.99);
    if (!baselineUs.empty()) {
        const double baselineMedian = Percentile(baselineUs, 0.50);
        state.counters["baseline_median_us"] = baselineMedian;
        state.counters["baseline_p99_us"] = Percentile(baselineUs, 0.99);
        state.counters["ratio_to_baseline"] = baselineMedian > 0.0 ? median / baselineMedian : 0.0;
    }
}

constexpr int kLatencyIterations = 20000;

// Lets the woken thread go back to sleep before the next sample, so that every sample
// measures the wake-up of a sleeping thread rather than a thread still on its way down.
void LetSettle() {
    const int64_t until = NowNs() + 20000;
    SpinUntil([&] { return NowNs() >= until; });
}

void BM_BaselineCondVarHandoff(benchmark::State& state) {
    CondVarHandoff handoff;
    std::vector<double> samplesUs;
    samplesUs.reserve(kLatencyIterations);
    for (auto _ : state) {
        const int64_t ns = handoff.Sample();
        if (ns < 0) {
            state.SkipWithError("the woken thread did not answer");
            break;
        }
        state.SetIterationTime(static_cast<double>(ns) * 1e-9);
        samplesUs.push_back(static_cast<double>(ns) * 1e-3);
        LetSettle();
    }
    ReportLatencies(state, samplesUs, {});
}
BENCHMARK(BM_BaselineCondVarHandoff)->UseManualTime()->Iterations(kLatencyIterations)->Unit(benchmark::kMicrosecond);

// One post, one delivery to one handler; every iteration also takes one baseline sample.
template <class Post, class Delivered, class ArrivalNs>
void MeasurePostToHandler(benchmark::State& state, Post post, Delivered delivered, ArrivalNs arrivalNs) {
    CondVarHandoff handoff;
    std::vector<double> samplesUs;
    std::vector<double> baselineUs;
    samplesUs.reserve(kLatencyIterations);
    baselineUs.reserve(kLatencyIterations);
    uint64_t expected = delivered();
    for (auto _ : state) {
        ++expected;
        const int64_t start = NowNs();
        post();
        if (!SpinUntil([&] { return delivered() >= expected; })) {
            state.SkipWithError("the handler was not called");
            break;
        }
        const int64_t ns = arrivalNs() - start;
        state.SetIterationTime(static_cast<double>(ns) * 1e-9);
        samplesUs.push_back(static_cast<double>(ns) * 1e-3);

        LetSettle();
        const int64_t baselineNs = handoff.Sample();
        if (baselineNs < 0) {
            state.SkipWithError("the baseline thread did not answer");
            break;
        }
        baselineUs.push_back(static_cast<double>(baselineNs) * 1e-3);
        LetSettle();
    }
    ReportLatencies(state, samplesUs, baselineUs);
}

void BM_MessagePostToHandler(benchmark::State& state) {
    ServiceUnderTest service;
    if (!service.Valid()) {
        state.SkipWithError("no service");
        return;
    }
    StampingHandler handler;
    service->RegisterNetConnectEvent(&handler);
    const WideString text(u"7502");
    MeasurePostToHandler(
        state, [&] { service->PostSendingString(text); },
        [&] { return handler.m_nMessages.load(std::memory_order_acquire); },
        [&] { return handler.m_nMessageNs.load(std::memory_order_relaxed); });
    service->UnRegisterNetConnectEvent(&handler);
}
BENCHMARK(BM_MessagePostToHandler)->UseManualTime()->Iterations(kLatencyIterations)->Unit(benchmark::kMicrosecond);

void BM_StatusPostToHandler(benchmark::State& state) {
    ServiceUnderTest service;
    if (!service.Valid()) {
        state.SkipWithError("no service");
        return;
    }
    StampingHandler handler;
    service->RegisterNetConnectEvent(&handler);
    const WideString profile(u"Bench Profile");
    const WideString device(u"Simulated Modem");
    MeasurePostToHandler(
        state, [&] { service->PostDialUpStatus(profile, device, kConnectStateConnected); },
        [&] { return handler.m_nStatuses.load(std::memory_order_acquire); },
        [&] { return handler.m_nStatusNs.load(std::memory_order_relaxed); });
    service->UnRegisterNetConnectEvent(&handler);
}
BENCHMARK(BM_StatusPostToHandler)->UseManualTime()->Iterations(kLatencyIterations)->Unit(benchmark::kMicrosecond);

// ---- throughput ----

constexpr int kThroughputMessages = 100000;
constexpr int kThroughputPosters = 4;

// Counts deliveries and stamps the one that completes the round.
class CountingHandler : public INetConnectEvent {
public:
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus*) override { return 0; }
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar*) override {
        // Handler calls never overlap (one delivery at a time in the whole service), but the
        // counter is read by the measuring thread.
        if (m_nCalls.fetch_add(1, std::memory_order_relaxed) + 1 == m_nTarget.load(std::memory_order_relaxed)) {
            m_nDoneNs.store(NowNs(), std::memory_order_release);
        }
        return 0;
    }
    void Arm(uint64_t target) {
        m_nDoneNs.store(0, std::memory_order_relaxed);
        m_nTarget.store(target, std::memory_order_relaxed);
    }

    std::atomic<uint64_t> m_nCalls{0};
    std::atomic<uint64_t> m_nTarget{0};
    std::atomic<int64_t> m_nDoneNs{0};
};

void BM_Throughput4Posters2Handlers(benchmark::State& state) {
    ServiceUnderTest service;
    if (!service.Valid()) {
        state.SkipWithError("no service");
        return;
    }
    CountingHandler first;
    CountingHandler second;
    service->RegisterNetConnectEvent(&first);
    service->RegisterNetConnectEvent(&second);
    const WideString text(u"7502");
    std::vector<double> postingMs;
    uint64_t target = 0;
    for (auto _ : state) {
        target += kThroughputMessages;
        first.Arm(target);
        second.Arm(target);
        std::atomic<bool> bGo{false};
        std::atomic<int> nPostersDone{0};
        std::atomic<int64_t> postersDoneNs{0};
        std::vector<std::thread> posters;
        for (int t = 0; t < kThroughputPosters; ++t) {
            posters.emplace_back([&] {
                while (!bGo.load(std::memory_order_acquire)) {
                }
                for (int i = 0; i < kThroughputMessages / kThroughputPosters; ++i) {
                    service->PostSendingString(text);
                }
                if (nPostersDone.fetch_add(1) + 1 == kThroughputPosters) {
                    postersDoneNs.store(NowNs());
                }
            });
        }
        const int64_t start = NowNs();
        bGo.store(true, std::memory_order_release);
        for (std::thread& poster : posters) {
            poster.join();
        }
        // The handlers stamp the last delivery themselves: this wait costs nothing measured.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while ((first.m_nDoneNs.load(std::memory_order_acquire) == 0 ||
                second.m_nDoneNs.load(std::memory_order_acquire) == 0) &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const int64_t done = std::max(first.m_nDoneNs.load(), second.m_nDoneNs.load());
        if (first.m_nDoneNs.load() == 0 || second.m_nDoneNs.load() == 0) {
            state.SkipWithError("not every message was delivered to both handlers");
            break;
        }
        state.SetIterationTime(static_cast<double>(done - start) * 1e-9);
        postingMs.push_back(static_cast<double>(postersDoneNs.load() - start) * 1e-6);
    }
    state.SetItemsProcessed(state.iterations() * kThroughputMessages);
    state.counters["posting_done_ms"] = Percentile(postingMs, 0.50);
    service->UnRegisterNetConnectEvent(&first);
    service->UnRegisterNetConnectEvent(&second);
}
BENCHMARK(BM_Throughput4Posters2Handlers)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// ---- idle wake-ups ----

#if defined(__linux__)

std::set<int64_t> ThreadsOfThisProcess() {
    std::set<int64_t> tids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                tids.insert(std::stoll(entry->d_name));
            }
        }
        ::closedir(dir);
    }
    return tids;
}

// Voluntary plus involuntary context switches of one thread of this process; -1 when unknown.
int64_t ContextSwitches(int64_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    int64_t total = -1;
    while (std::getline(status, line)) {
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            if (line.rfind(key, 0) == 0) {
                total = (total < 0 ? 0 : total) + std::stoll(line.substr(std::string(key).size()));
            }
        }
    }
    return total;
}

// A reference thread that polls every 100 ms, the way a worker that re-checks an empty queue
// on a timer would: it shows what the counter reads for a polling thread on this machine.
class PollingThread {
public:
    PollingThread() : m_thread([this] { Run(); }) {}
    ~PollingThread() {
        m_bStop.store(true);
        m_thread.join();
    }
    PollingThread(const PollingThread&) = delete;
    PollingThread& operator=(const PollingThread&) = delete;
    int64_t Tid() {
        SpinUntil([&] { return m_nTid.load() != 0; });
        return m_nTid.load();
    }

private:
    void Run() {
        m_nTid.store(CurrentTid());
        while (!m_bStop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::atomic<bool> m_bStop{false};
    std::atomic<int64_t> m_nTid{0};
    std::thread m_thread;
};

void BM_IdleWorkerWakeups(benchmark::State& state) {
    ServiceUnderTest service;
    if (!service.Valid()) {
        state.SkipWithError("no service");
        return;
    }
    StampingHandler handler;
    service->RegisterNetConnectEvent(&handler);

    // The workers start on the first post of their kind: they are the threads that appear now.
    const std::set<int64_t> before = ThreadsOfThisProcess();
    service->PostSendingString(u"7500");
    service->PostDialUpStatus(u"Bench Profile", u"Simulated Modem", kConnectStateConnected);
    if (!SpinUntil([&] { return handler.m_nMessages.load() >= 1 && handler.m_nStatuses.load() >= 1; })) {
        state.SkipWithError("the workers did not deliver");
        return;
    }
    const std::set<int64_t> after = ThreadsOfThisProcess();
    std::vector<int64_t> appeared;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(appeared));
    const int64_t messageTid = handler.m_nMessageTid.load();
    const int64_t statusTid = handler.m_nStatusTid.load();
    const auto isNew = [&](int64_t tid) { return std::find(appeared.begin(), appeared.end(), tid) != appeared.end(); };
    if (!isNew(messageTid) || !isNew(statusTid) || messageTid == statusTid) {
        state.SkipWithError("the delivering threads are not the threads that appeared on the first posts");
        return;
    }

    PollingThread poller;
    const int64_t pollerTid = poller.Tid();
    // Let the workers reach their wait after the delivery.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    constexpr double kIntervalS = 2.0;
    std::map<int64_t, double> perSecond;
    for (auto _ : state) {
        std::map<int64_t, int64_t> start;
        for (int64_t tid : {messageTid, statusTid, pollerTid}) {
            start[tid] = ContextSwitches(tid);
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(kIntervalS));
        for (int64_t tid : {messageTid, statusTid, pollerTid}) {
            perSecond[tid] += static_cast<double>(ContextSwitches(tid) - start[tid]) / kIntervalS;
        }
        state.SetIterationTime(kIntervalS);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["worker_threads_started"] = static_cast<double>(appeared.size());
    state.counters["msg_worker_wakeups_per_s"] = perSecond[messageTid] / rounds;
    state.counters["status_worker_wakeups_per_s"] = perSecond[statusTid] / rounds;
    state.counters["reference_100ms_poller_wakeups_per_s"] = perSecond[pollerTid] / rounds;
    service->UnRegisterNetConnectEvent(&handler);
}
BENCHMARK(BM_IdleWorkerWakeups)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

#endif  // __linux__

}  // namespace

BENCHMARK_MAIN();
