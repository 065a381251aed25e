// `dialup-host trace FILE` on a large trace, run as the program itself, in text and in JSON:
// its throughput and its peak memory against the file's size. Two traces of about the same
// size: an ordinary one (many dials of a dozen steps, each hung up) and one dial with a million
// steps, where a reader that keeps a tree of every step would grow far beyond the file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#ifndef DIALUP_BENCH_HOST
#error "DIALUP_BENCH_HOST names the dialup-host program"
#endif

namespace {

// Just under the reader's bound of 64 MiB, so that all of it is read.
constexpr size_t kTraceBytes = 63u * 1024u * 1024u;

std::string Stamp(long ms) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "2026-12-25 %02ld:%02ld:%02ld.%03ld", (ms / 3600000) % 24, (ms / 60000) % 60,
                  (ms / 1000) % 60, ms % 1000);
    return buffer;
}

// bOneDial: one dial whose steps never end; else dials of a dozen steps, each hung up.
std::string WriteTrace(bool bOneDial) {
    char path[] = "/tmp/dialup-trace-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return std::string();
    std::FILE* file = fdopen(fd, "w");
    size_t bytes = 0;
    long ms = 0;
    auto put = [&](const char* pszThread, const std::string& strText) {
        const std::string line = Stamp(ms) + " [" + pszThread + "] 4 CDialUpServiceImpl: " + strText + "\n";
        std::fwrite(line.data(), 1, line.size(), file);
        bytes += line.size();
        ++ms;
    };
    const char* const steps[] = {"OpeningPort", "PortOpened", "ConnectDevice", "DeviceConnected", "Authenticate",
                                 "Authenticated"};
    while (bytes < kTraceBytes) {
        put("24536", "CDialUpServiceImpl::Connect: entry");
        put("24536", "CDialUpServiceImpl::Connect: call OS_DIALUP_Connect");
        for (size_t i = 0; bytes < kTraceBytes && (bOneDial || i < 2 * (sizeof(steps) / sizeof(steps[0]))); ++i) {
            put("26132", std::string("CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_") + steps[i % 6]);
        }
        if (bOneDial) break;
        put("26132", "DialupCallBack: OS_DIALUP_Connected");
        put("95083", "Disconnect: begin");
        put("95083", "Disconnect: end");
    }
    std::fclose(file);
    return path;
}

struct SRun {
    bool bOk = false;
    double seconds = 0;
    long maxRssKb = 0;
};

SRun RunTrace(const std::string& strPath, bool bJson) {
    SRun run;
    const auto begun = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (bJson) {
            execl(DIALUP_BENCH_HOST, DIALUP_BENCH_HOST, "--json", "trace", strPath.c_str(), static_cast<char*>(nullptr));
        } else {
            execl(DIALUP_BENCH_HOST, DIALUP_BENCH_HOST, "trace", strPath.c_str(), static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    run.maxRssKb = usage.ru_maxrss;
    run.bOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// Arguments: whether the trace is one dial of a million steps, and whether the output is JSON.
void BM_TraceTimeline(benchmark::State& state) {
    const bool bOneDial = state.range(0) != 0;
    const bool bJson = state.range(1) != 0;
    const std::string path = WriteTrace(bOneDial);
    if (path.empty()) {
        state.SkipWithError("cannot write the trace");
        return;
    }
    SRun run;
    for (auto _ : state) {
        run = RunTrace(path, bJson);
        if (!run.bOk) {
            state.SkipWithError("dialup-host trace failed");
            break;
        }
        state.SetIterationTime(run.seconds);
    }
    unlink(path.c_str());
    if (!run.bOk) return;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTraceBytes));
    state.counters["max_rss_mb"] = static_cast<double>(run.maxRssKb) / 1024.0;
    state.counters["rss_per_file_byte"] = static_cast<double>(run.maxRssKb) * 1024.0 / static_cast<double>(kTraceBytes);
}

BENCHMARK(BM_TraceTimeline)
    ->ArgNames({"one_dial", "json"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
