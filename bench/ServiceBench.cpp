// dialup-host serve, run as the program itself: what a request costs through the service beside
// a bare round trip over a Unix socket in the same run, how long an event takes to reach every
// follower (1, 10 and 100 of them), and how often the service wakes up while it holds an idle
// connection.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ProcessStats.h"

#ifndef DIALUP_BENCH_HOST
#error "DIALUP_BENCH_HOST names the dialup-host program"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// A line-reading socket; every read is bounded.
class CLineSocket {
public:
    explicit CLineSocket(int iFd) : m_iFd(iFd) {}
    ~CLineSocket() {
        if (m_iFd >= 0) close(m_iFd);
    }
    CLineSocket(const CLineSocket&) = delete;
    CLineSocket& operator=(const CLineSocket&) = delete;
    int Fd() const { return m_iFd; }
    bool Send(const std::string& strLine) {
        return send(m_iFd, strLine.data(), strLine.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(strLine.size());
    }
    // Reads what has come; false at the end of the connection.
    bool Fill() {
        char buffer[65536];
        const ssize_t count = recv(m_iFd, buffer, sizeof(buffer), 0);
        if (count <= 0) return false;
        m_strBuffer.append(buffer, static_cast<size_t>(count));
        return true;
    }
    // The next line holding strPart, skipping the others; false after 10 s or at the end.
    bool WaitFor(const std::string& strPart) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            if (TakeLineWith(strPart)) return true;
            pollfd entry{m_iFd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0 || !Fill()) return false;
        }
    }
    bool TakeLineWith(const std::string& strPart) {
        for (size_t newline = m_strBuffer.find('\n'); newline != std::string::npos; newline = m_strBuffer.find('\n')) {
            const bool bMatch = m_strBuffer.compare(0, newline, strPart) == 0 ||
                                m_strBuffer.substr(0, newline).find(strPart) != std::string::npos;
            m_strBuffer.erase(0, newline + 1);
            if (bMatch) return true;
        }
        return false;
    }

private:
    int m_iFd;
    std::string m_strBuffer;
};

int ConnectTo(const std::string& strPath) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, strPath.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One `dialup-host serve` in a directory of its own, ended with SIGTERM.
class CService {
public:
    explicit CService(bool bVirtualTime) {
        char pattern[] = "/tmp/dialup-service-bench-XXXXXX";
        m_strDir = mkdtemp(pattern) != nullptr ? pattern : "";
        m_strSocket = m_strDir + "/socket";
        m_strSettings = m_strDir + "/dialup.ini";
        std::ofstream(m_strSettings) << "[service]\nsocket = " << m_strSocket
                                     << "\nmax_clients = 128\n[host]\n[profile:UMTS]\nphone_number = *99#\n"
                                        "apn = internet\n[modem]\nstep_delay_ms = 1\n";
        m_pid = fork();
        if (m_pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            const char* argv[] = {DIALUP_BENCH_HOST, "--settings", m_strSettings.c_str(), "--quiet",
                                  bVirtualTime ? "--virtual-time" : "--quiet", "serve", nullptr};
            execv(DIALUP_BENCH_HOST, const_cast<char* const*>(argv));
            _exit(127);
        }
        // Up once the socket answers a status request (bounded).
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            const int fd = ConnectTo(m_strSocket);
            if (fd >= 0) {
                CLineSocket probe(fd);
                m_bUp = probe.Send("{\"id\":0,\"command\":\"status\"}\n") && probe.WaitFor("\"kind\":\"end\"");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~CService() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        unlink(m_strSettings.c_str());
        unlink((m_strSocket + ".lock").c_str());
        rmdir(m_strDir.c_str());
    }
    bool Up() const { return m_bUp; }
    pid_t Pid() const { return m_pid; }
    std::unique_ptr<CLineSocket> Client() const {
        const int fd = ConnectTo(m_strSocket);
        return fd >= 0 ? std::make_unique<CLineSocket>(fd) : nullptr;
    }

private:
    std::string m_strDir;
    std::string m_strSocket;
    std::string m_strSettings;
    pid_t m_pid = -1;
    bool m_bUp = false;
};

// A line written to an echo on the other end of a Unix socket and read back: the floor under
// any request through the service.
void BM_BareUnixSocketRoundTrip(benchmark::State& state) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread echo([fd = pair[1]] {
        char buffer[4096];
        for (;;) {
            const ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
            if (count <= 0 || send(fd, buffer, static_cast<size_t>(count), MSG_NOSIGNAL) != count) return;
        }
    });
    CLineSocket client(pair[0]);
    const std::string line = "{\"id\":1,\"command\":\"status\"}\n";
    for (auto _ : state) {
        if (!client.Send(line) || !client.WaitFor("status")) {
            state.SkipWithError("the echo did not answer");
            break;
        }
    }
    shutdown(pair[0], SHUT_RDWR);
    echo.join();
    close(pair[1]);
}

// `status` on an idle service, from the request line to its end line.
void BM_ServiceStatusRoundTrip(benchmark::State& state) {
    CService service(true);
    auto client = service.Up() ? service.Client() : nullptr;
    if (client == nullptr) {
        state.SkipWithError("the service did not come up");
        return;
    }
    const std::string line = "{\"id\":1,\"command\":\"status\"}\n";
    for (auto _ : state) {
        if (!client->Send(line) || !client->WaitFor("\"kind\":\"end\"")) {
            state.SkipWithError("the service did not answer");
            break;
        }
    }
}

// An event fanned out to N followers: from the dial's last report reaching the first follower
// to the last follower having it ("spread"), and from the request that causes it to the last
// follower ("total"). The event is the dial's 7523, so each round dials and hangs up.
void BM_ServiceEventFanOut(benchmark::State& state) {
    const size_t followers = static_cast<size_t>(state.range(0));
    CService service(true);
    auto control = service.Up() ? service.Client() : nullptr;
    if (control == nullptr) {
        state.SkipWithError("the service did not come up");
        return;
    }
    std::vector<std::unique_ptr<CLineSocket>> listFollowers;
    for (size_t i = 0; i < followers; ++i) {
        listFollowers.push_back(service.Client());
        if (listFollowers.back() == nullptr || !listFollowers.back()->Send("{\"id\":\"f\",\"command\":\"events\"}\n") ||
            !listFollowers.back()->WaitFor("\"kind\":\"info\"")) {
            state.SkipWithError("a follower was not taken");
            return;
        }
    }
    double spreadTotal = 0;
    double fullTotal = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        control->Send("{\"id\":1,\"command\":\"connect\",\"profile\":\"UMTS\"}\n");
        std::vector<pollfd> listPoll;
        for (const auto& follower : listFollowers) listPoll.push_back(pollfd{follower->Fd(), POLLIN, 0});
        std::vector<bool> listSeen(followers, false);
        size_t seen = 0;
        Clock::time_point first;
        Clock::time_point last;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (seen < followers && Clock::now() < deadline) {
            if (poll(listPoll.data(), listPoll.size(), 1000) <= 0) continue;
            for (size_t i = 0; i < followers; ++i) {
                if (listSeen[i] || (listPoll[i].revents & POLLIN) == 0) continue;
                listFollowers[i]->Fill();
                if (listFollowers[i]->TakeLineWith("\"text\":\"7523\"")) {
                    listSeen[i] = true;
                    listPoll[i].events = 0;
                    last = Clock::now();
                    if (seen++ == 0) first = last;
                }
            }
        }
        if (seen < followers) {
            state.SkipWithError("a follower did not get the event");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(last - first).count());
        spreadTotal += std::chrono::duration<double>(last - first).count();
        fullTotal += std::chrono::duration<double>(last - start).count();
        state.PauseTiming();
        control->WaitFor("\"kind\":\"end\"");
        control->Send("{\"id\":2,\"command\":\"disconnect\",\"profile\":\"UMTS\"}\n");
        control->WaitFor("\"kind\":\"end\"");
        state.ResumeTiming();
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["spread_us"] = rounds > 0 ? spreadTotal / rounds * 1e6 : 0;
    state.counters["request_to_last_us"] = rounds > 0 ? fullTotal / rounds * 1e6 : 0;
}

// The service holding a persisted link in real time with nothing happening: its context
// switches per second (all threads).
void BM_ServiceIdleWithAConnection(benchmark::State& state) {
    CService service(false);
    auto client = service.Up() ? service.Client() : nullptr;
    if (client == nullptr || !client->Send("{\"id\":1,\"command\":\"connect\",\"profile\":\"UMTS\",\"persist\":true}\n") ||
        !client->WaitFor("\"kind\":\"end\"")) {
        state.SkipWithError("the service did not come up with a connection");
        return;
    }
    constexpr double kWindowSeconds = 3.0;
    double wakeUps = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long before = ContextSwitches(service.Pid());
        std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
        const long after = ContextSwitches(service.Pid());
        wakeUps = static_cast<double>(after - before) / kWindowSeconds;
        state.SetIterationTime(kWindowSeconds);
    }
    state.counters["wake_ups_per_second"] = wakeUps;
}

BENCHMARK(BM_BareUnixSocketRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceStatusRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceEventFanOut)->Arg(1)->Arg(10)->Arg(100)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceIdleWithAConnection)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
