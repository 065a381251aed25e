// An idle dialup-host that holds a link: `connect UMTS --persist` on the simulator, and a shell
// with a persisted link whose prompt waits, both in real time. What it shows is how often the
// program wakes up while nothing happens: the context switches of all its threads over a few
// seconds, per second. A program that holds a connection for days should sleep until a report,
// Ctrl-C, a typed line or its redial's time comes.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "ProcessStats.h"

#ifndef DIALUP_BENCH_HOST
#error "DIALUP_BENCH_HOST names the dialup-host program"
#endif

namespace {

struct SIdle {
    bool bOk = false;
    double wakeUpsPerSecond = 0;
};

// Starts the program, waits until its output shows strReady, counts the switches over
// windowSeconds, then ends it with Ctrl-C. strInput goes to its stdin, which stays open.
SIdle RunIdle(const char* const* argv, const std::string& strInput, const std::string& strReady, double windowSeconds) {
    SIdle idle;
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return idle;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execv(DIALUP_BENCH_HOST, const_cast<char* const*>(argv));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (!strInput.empty() && write(in[1], strInput.data(), strInput.size()) != static_cast<ssize_t>(strInput.size())) {
        kill(pid, SIGKILL);
    }
    std::string output;
    char buffer[4096];
    bool bReady = false;
    while (!bReady) {
        const ssize_t count = read(out[0], buffer, sizeof(buffer));
        if (count <= 0) break;
        output.append(buffer, static_cast<size_t>(count));
        bReady = output.find(strReady) != std::string::npos;
    }
    if (bReady) {
        // The output pipe is left unread while the program idles: it prints nothing then.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long before = ContextSwitches(pid);
        std::this_thread::sleep_for(std::chrono::duration<double>(windowSeconds));
        const long after = ContextSwitches(pid);
        idle.bOk = before >= 0 && after >= before;
        idle.wakeUpsPerSecond = static_cast<double>(after - before) / windowSeconds;
    }
    kill(pid, SIGINT);
    while (read(out[0], buffer, sizeof(buffer)) > 0) {
    }
    close(out[0]);
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return idle;
}

void Report(benchmark::State& state, const SIdle& idle) {
    if (!idle.bOk) {
        state.SkipWithError("the program did not come up and idle");
        return;
    }
    state.counters["wake_ups_per_second"] = idle.wakeUpsPerSecond;
}

constexpr double kWindowSeconds = 3.0;

void BM_IdlePersistedConnect(benchmark::State& state) {
    static const char* const argv[] = {DIALUP_BENCH_HOST, "connect", "UMTS", "--persist", nullptr};
    SIdle idle;
    for (auto _ : state) {
        idle = RunIdle(argv, "", "following events until Ctrl-C", kWindowSeconds);
        state.SetIterationTime(kWindowSeconds);
    }
    Report(state, idle);
}

void BM_IdleShellWithAPersistedLink(benchmark::State& state) {
    static const char* const argv[] = {DIALUP_BENCH_HOST, "shell", nullptr};
    SIdle idle;
    for (auto _ : state) {
        idle = RunIdle(argv, "connect UMTS --persist\n", "keeping UMTS up", kWindowSeconds);
        state.SetIterationTime(kWindowSeconds);
    }
    Report(state, idle);
}

BENCHMARK(BM_IdlePersistedConnect)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleShellWithAPersistedLink)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
