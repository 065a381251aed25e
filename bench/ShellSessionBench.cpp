// A long dialup-host shell session: N connect/disconnect pairs fed to `dialup-host shell` under
// virtual time. What it shows is whether the session stays flat: the time per command over the
// first tenth of the results against the last tenth, and the program's peak memory, for short
// and long sessions alike.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#ifndef DIALUP_BENCH_HOST
#error "DIALUP_BENCH_HOST names the dialup-host program"
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct SSession {
    bool bOk = false;
    double secondsTotal = 0;
    double secondsFirstTenth = 0;  // from the first result to the tenth of them
    double secondsLastTenth = 0;   // the last tenth of the results
    long maxRssKb = 0;
    size_t nResults = 0;
};

// The commands, in a file: the shell reads it at its own pace and nothing here can block on it.
std::string WriteCommands(long pairs) {
    char path[] = "/tmp/dialup-shell-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return std::string();
    }
    std::string text;
    for (long i = 0; i < pairs; ++i) {
        text += "connect UMTS\ndisconnect UMTS\n";
    }
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = write(fd, text.data() + written, text.size() - written);
        if (count <= 0) {
            break;
        }
        written += static_cast<size_t>(count);
    }
    close(fd);
    return written == text.size() ? std::string(path) : std::string();
}

SSession RunSession(long pairs) {
    SSession session;
    const std::string input = WriteCommands(pairs);
    if (input.empty()) {
        return session;
    }
    int out[2];
    if (pipe(out) != 0) {
        unlink(input.c_str());
        return session;
    }
    const Clock::time_point begun = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(input.c_str(), O_RDONLY);
        dup2(in, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        execl(DIALUP_BENCH_HOST, DIALUP_BENCH_HOST, "--virtual-time", "--quiet", "shell", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // With --quiet every command prints one result line; each one's arrival is timed.
    const size_t expected = static_cast<size_t>(pairs) * 2;
    std::vector<Clock::time_point> arrivals;
    arrivals.reserve(expected);
    char buffer[65536];
    for (;;) {
        const ssize_t count = read(out[0], buffer, sizeof(buffer));
        if (count <= 0) {
            break;
        }
        const Clock::time_point now = Clock::now();
        for (ssize_t i = 0; i < count; ++i) {
            if (buffer[i] == '\n') {
                arrivals.push_back(now);
            }
        }
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    unlink(input.c_str());
    session.secondsTotal = std::chrono::duration<double>(Clock::now() - begun).count();
    session.maxRssKb = usage.ru_maxrss;
    session.nResults = arrivals.size();
    // The teardown line follows the results.
    session.bOk = WIFEXITED(status) && WEXITSTATUS(status) == 0 && arrivals.size() >= expected;
    if (session.bOk) {
        const size_t tenth = expected / 10;
        session.secondsFirstTenth = std::chrono::duration<double>(arrivals[tenth] - arrivals[0]).count();
        session.secondsLastTenth = std::chrono::duration<double>(arrivals[expected - 1] - arrivals[expected - 1 - tenth]).count();
    }
    return session;
}

void BM_LongShellSession(benchmark::State& state) {
    const long pairs = state.range(0);
    const double commands = static_cast<double>(pairs) * 2;
    SSession last;
    for (auto _ : state) {
        last = RunSession(pairs);
        if (!last.bOk) {
            state.SkipWithError("the session did not run every command");
            return;
        }
        state.SetIterationTime(last.secondsTotal);
    }
    const double tenth = commands / 10;
    state.counters["us_per_command"] = last.secondsTotal * 1e6 / commands;
    state.counters["first_tenth_us_per_command"] = last.secondsFirstTenth * 1e6 / tenth;
    state.counters["last_tenth_us_per_command"] = last.secondsLastTenth * 1e6 / tenth;
    state.counters["max_rss_kb"] = static_cast<double>(last.maxRssKb);
}

BENCHMARK(BM_LongShellSession)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
