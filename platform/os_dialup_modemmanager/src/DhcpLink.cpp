#include "DhcpLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace dhcp_link {

namespace {

constexpr size_t kMaxReportBytes = 4096;
constexpr const char* kPipeVariable = "DIALUP_DHCP_REPORT";

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidFd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, sig, nullptr, 0)); }

bool IsIpv4(const std::string& text) {
    in_addr a{};
    return !text.empty() && ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// A number of at most 9 digits; false for anything else.
bool Number(const std::string& text, uint32_t* value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = static_cast<uint32_t>(std::stoul(text));
    return true;
}

// The prefix of a dotted mask with contiguous ones; false for anything else.
bool MaskPrefix(const std::string& mask, uint32_t* prefix) {
    in_addr a{};
    if (::inet_pton(AF_INET, mask.c_str(), &a) != 1) return false;
    const uint32_t bits = ntohl(a.s_addr);
    const uint32_t ones = static_cast<uint32_t>(__builtin_popcount(bits));
    if (ones != 0 && bits != ~((1u << (32 - ones)) - 1u) && ones != 32) return false;
    *prefix = ones;
    return true;
}

}  // namespace

std::vector<std::string> ClientArguments(const SDhcpOptions& options) {
    return {options.strClientPath,
            // in the foreground, as our child: its end is the lease's end
            "-f",
            // this interface only, and our hook instead of the system's script
            "-i", options.strInterface, "-s", options.strHookPath,
            // a modem's DHCP server answers at once: three discovers a second apart, then a
            // second's pause before the next round (the dial's bound ends the waiting)
            "-t", "3", "-T", "1", "-A", "1",
            // the link's MTU too, beside the default options (subnet, router, DNS, domain)
            "-O", "mtu",
            // replies broadcast: the interface has no address a unicast reply could reach
            // before the lease is applied (a unicast offer is lost until the kernel learns
            // the client's hardware address some other way)
            "-B",
            // the lease goes back to the network when the link is hung up
            "-R"};
}

bool ParseReport(const std::string& line, std::string* event, SLease* lease) {
    const std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() != 9) return false;
    *event = fields[0];
    if (*event != "bound" && *event != "renew") {
        return *event == "deconfig" || *event == "leasefail" || *event == "nak";
    }
    SLease l;
    if (!IsIpv4(fields[1])) return false;
    l.strAddress = fields[1];
    // mask is the prefix length (newer clients); subnet the dotted mask.
    uint32_t prefix = 0;
    if (Number(fields[2], &prefix) && prefix >= 1 && prefix <= 32) {
        l.uPrefix = prefix;
    } else if (MaskPrefix(fields[3], &prefix) && prefix >= 1) {
        l.uPrefix = prefix;
    } else {
        l.uPrefix = 32;
    }
    for (const std::string& r : Words(fields[4])) {
        if (!IsIpv4(r)) return false;
        if (l.strRouter.empty()) l.strRouter = r;
    }
    for (const std::string& d : Words(fields[5])) {
        if (!IsIpv4(d)) return false;
        l.dns.push_back(d);
    }
    if (!fields[6].empty() && (!Number(fields[6], &l.uMtu) || l.uMtu < 68 || l.uMtu > 65535)) return false;
    // A domain of host-name characters only; anything else is left out, not trusted.
    if (fields[7].find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.- ") ==
        std::string::npos) {
        l.strDomain = fields[7];
    }
    if (!fields[8].empty()) Number(fields[8], &l.uLeaseSeconds);
    *lease = l;
    return true;
}

std::unique_ptr<CDhcpLink> CDhcpLink::Start(const SDhcpOptions& options, LeaseFn onLease, LostFn onLost,
                                            EndedFn onEnded, int* errnoOut) {
    std::unique_ptr<CDhcpLink> link(new CDhcpLink());
    link->m_options = options;
    link->m_onLease = std::move(onLease);
    link->m_onLost = std::move(onLost);
    link->m_onEnded = std::move(onEnded);
    const auto fail = [&](int number) {
        if (errnoOut) *errnoOut = number;
        return nullptr;
    };
    // The program and its hook are looked at first: a missing client is the common mistake.
    if (::access(options.strClientPath.c_str(), X_OK) != 0) return fail(errno);
    if (::access(options.strHookPath.c_str(), X_OK) != 0) return fail(errno);
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/dialup-dhcp-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return fail(errno);
    link->m_strDir = dir;
    link->m_strPipe = dir + "/lease";
    if (::mkfifo(link->m_strPipe.c_str(), 0600) != 0) return fail(errno);
    // Read and write: the pipe never reads as ended between two of the hook's runs, and the
    // hook's open never blocks while the client lives (the pipe is closed only after its end).
    link->m_reportFd = ::open(link->m_strPipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (link->m_reportFd < 0) return fail(errno);

    const std::vector<std::string> args = ClientArguments(options);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The host's environment, and the pipe for the hook in place of any variable of that name.
    const std::string pipeVariable = std::string(kPipeVariable) + "=" + link->m_strPipe;
    std::vector<char*> envp;
    const size_t nameLength = std::strlen(kPipeVariable);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, kPipeVariable, nameLength) == 0 && (*e)[nameLength] == '=') continue;
        envp.push_back(*e);
    }
    envp.push_back(const_cast<char*>(pipeVariable.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of the host's crosses to the client, whatever it left without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, options.strClientPath.c_str(), &actions, &attributes, argv.data(),
                                      envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return fail(spawned);
    link->m_pid = pid;
    link->m_pidFd = PidfdOpen(pid);
    if (link->m_pidFd < 0) {
        const int number = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        link->m_pid = -1;
        return fail(number);
    }
    link->m_thread = std::thread([l = link.get()] { l->Run(); });
    return link;
}

void CDhcpLink::Run() {
    using Clock = std::chrono::steady_clock;
    std::string buffer;
    bool leased = false;
    bool lost = false;
    bool timedOut = false;
    bool killed = false;
    auto deadline = Clock::now() + std::chrono::milliseconds(m_options.uUpBoundMs);
    for (;;) {
        pollfd fds[2] = {{m_pidFd, POLLIN, 0}, {m_reportFd, POLLIN, 0}};
        int timeoutMs = -1;
        if ((!leased && !timedOut) || (timedOut && !killed)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        const int n = ::poll(fds, 2, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && timedOut && !killed) {
            killed = true;
            Signal(SIGKILL);
            continue;
        }
        if (n == 0 && !leased && !timedOut) {
            // No lease in time: the dial fails; the client is ended as at a hang-up.
            timedOut = true;
            Signal(SIGTERM);
            deadline = Clock::now() + std::chrono::milliseconds(m_options.uStopBoundMs);
            continue;
        }
        if (n > 0 && (fds[1].revents & POLLIN) != 0) {
            char chunk[512];
            const ssize_t got = ::read(m_reportFd, chunk, sizeof(chunk));
            if (got > 0) buffer.append(chunk, static_cast<size_t>(got));
            for (size_t end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                std::string event;
                SLease lease;
                // Reports after a stop (the release's deconfig), after the bound or after the
                // loss are not the link's any more.
                if (!ParseReport(line, &event, &lease) || StopRequested() || timedOut || lost) continue;
                if (event == "bound" || event == "renew") {
                    leased = true;
                    if (m_onLease) m_onLease(lease);
                } else if (leased) {
                    // deconfig, leasefail, nak after a lease: it is gone. Before one, the
                    // client's own start (deconfig) or a round without an answer: it goes on.
                    lost = true;
                    if (m_onLost) m_onLost(event);
                }
            }
            // A line longer than any report is no report: dropped, not kept without end.
            if (buffer.size() > kMaxReportBytes) buffer.clear();
        }
        if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0) break;
    }
    int status = 0;
    pid_t got = -1;
    do {
        got = ::waitpid(m_pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    int result = kEndKilled;
    if (got == m_pid && WIFEXITED(status)) result = WEXITSTATUS(status);
    if (timedOut && !leased) result = kEndUpTimedOut;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bReaped = true;
    }
    m_reaped.notify_all();
    if (m_onEnded) m_onEnded(result);
}

void CDhcpLink::Signal(int sig) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Through the pidfd: never a process that took the number after the client ended.
    if (!m_bReaped && m_pidFd >= 0) PidfdSignal(m_pidFd, sig);
}

bool CDhcpLink::StopRequested() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStopRequested;
}

bool CDhcpLink::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopRequested = true;
    }
    Signal(SIGTERM);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_reaped.wait_for(lock, std::chrono::milliseconds(m_options.uStopBoundMs), [&] { return m_bReaped; })) {
        return true;
    }
    lock.unlock();
    Signal(SIGKILL);
    lock.lock();
    // SIGKILL cannot be refused: this wait only covers a process stuck in the kernel.
    return m_reaped.wait_for(lock, std::chrono::seconds(2), [&] { return m_bReaped; });
}

CDhcpLink::~CDhcpLink() {
    if (m_pid > 0) Stop();
    if (m_thread.joinable()) {
        bool reaped = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            reaped = m_bReaped;
        }
        if (!reaped) PidfdSignal(m_pidFd, SIGKILL);
        m_thread.join();
    }
    if (m_pidFd >= 0) ::close(m_pidFd);
    if (m_reportFd >= 0) ::close(m_reportFd);
    if (!m_strPipe.empty()) ::unlink(m_strPipe.c_str());
    if (!m_strDir.empty()) ::rmdir(m_strDir.c_str());
}

}  // namespace dhcp_link
