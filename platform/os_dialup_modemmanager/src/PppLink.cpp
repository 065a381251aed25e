#include "PppLink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace ppp_link {

namespace {

constexpr int kPasswordFdInChild = 3;
constexpr size_t kMaxReportBytes = 1024;

// Through the system calls: glibc's declarations of these are not usable from C++ everywhere.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidFd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, sig, nullptr, 0)); }

void Wipe(std::string& text) { std::fill(text.begin(), text.end(), '\0'); }

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// "up IFNAME LOCAL PEER DNS1 DNS2" as the hook writes it; false for anything else.
bool ParseReport(const std::string& line, SPppConfig* config) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word != "up") return false;
    if (!(in >> config->strInterface >> config->strLocal >> config->strPeer)) return false;
    while (in >> word) config->dns.push_back(word);
    return !config->strInterface.empty() && !config->strLocal.empty();
}

}  // namespace

std::vector<std::string> PppdArguments(const SPppOptions& options, int passwordFd, const std::string& reportPipe) {
    std::vector<std::string> args = {options.strPppdPath, options.strPort,
                                     // in the foreground, as our child: its end is the link's end
                                     "nodetach",
                                     // the network does not authenticate to us
                                     "noauth",
                                     // the network assigns our address and names its DNS servers
                                     "noipdefault", "ipcp-accept-local", "ipcp-accept-remote", "usepeerdns",
                                     // a default route through the link only when there is none
                                     "defaultroute",
                                     // the link's MTU; no compression mobile networks refuse anyway
                                     "mtu", std::to_string(options.uMtu), "mru", std::to_string(options.uMtu),
                                     "novj", "nobsdcomp", "nodeflate", "noccp",
                                     // a dead link is found within a minute
                                     "lcp-echo-interval", "10", "lcp-echo-failure", "6",
                                     // the hook that tells us the configuration, over our pipe
                                     "ip-up-script", options.strHookPath, "ipparam", reportPipe};
    if (!options.strUser.empty()) {
        args.insert(args.end(), {"user", options.strUser, "plugin", "passwordfd.so", "passwordfd",
                                 std::to_string(passwordFd)});
    }
    return args;
}

std::unique_ptr<CPppLink> CPppLink::Start(const SPppOptions& options, std::string password, UpFn onUp,
                                          EndedFn onEnded, int* errnoOut) {
    std::unique_ptr<CPppLink> link(new CPppLink());
    link->m_options = options;
    link->m_onUp = std::move(onUp);
    link->m_onEnded = std::move(onEnded);
    const auto fail = [&](int number) {
        Wipe(password);
        if (errnoOut) *errnoOut = number;
        return nullptr;
    };
    // The program is looked at first: a missing pppd is the common mistake, and says so.
    if (::access(options.strPppdPath.c_str(), X_OK) != 0) return fail(errno);
    // The report pipe lives in a directory only we (root, as pppd runs) can enter.
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/dialup-ppp-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return fail(errno);
    link->m_strDir = dir;
    link->m_strPipe = dir + "/ip-up";
    if (::mkfifo(link->m_strPipe.c_str(), 0600) != 0) return fail(errno);
    // Read and write: the pipe never reads as ended between two writers.
    link->m_reportFd = ::open(link->m_strPipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (link->m_reportFd < 0) return fail(errno);

    int passwordPipe[2] = {-1, -1};
    if (::pipe2(passwordPipe, O_CLOEXEC) != 0) return fail(errno);
    // Far below the pipe's capacity: written whole before pppd starts, then the end closed.
    const bool written = WriteAll(passwordPipe[1], password.data(), password.size());
    Wipe(password);
    ::close(passwordPipe[1]);
    if (!written) {
        ::close(passwordPipe[0]);
        return fail(EIO);
    }
    const std::vector<std::string> args = PppdArguments(options, kPasswordFdInChild, link->m_strPipe);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, passwordPipe[0], kPasswordFdInChild);
    // Nothing else of the host's crosses to pppd, whatever it left without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, kPasswordFdInChild + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, options.strPppdPath.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(passwordPipe[0]);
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
    link->m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (link->m_wakeFd < 0) {
        const int number = errno;
        PidfdSignal(link->m_pidFd, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        link->m_pid = -1;
        return fail(number);
    }
    link->m_thread = std::thread([l = link.get()] { l->Run(); });
    return link;
}

std::unique_ptr<CPppLink> CPppLink::Adopt(pid_t pid, int pidFd, uint32_t stopBoundMs, EndedFn onEnded) {
    std::unique_ptr<CPppLink> link(new CPppLink());
    link->m_options.uStopBoundMs = stopBoundMs;
    link->m_onEnded = std::move(onEnded);
    link->m_pid = pid;
    link->m_pidFd = pidFd;
    link->m_bAdopted = true;
    link->m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (link->m_wakeFd < 0) {
        link->m_pid = -1;  // nothing of ours to end: the destructor only closes the pidfd
        return nullptr;
    }
    link->m_thread = std::thread([l = link.get()] { l->Run(); });
    return link;
}

void CPppLink::Run() {
    using Clock = std::chrono::steady_clock;
    std::string buffer;
    bool up = m_bAdopted;  // an adopted link is up: no report comes
    bool timedOut = false;
    bool killed = false;
    auto deadline = Clock::now() + std::chrono::milliseconds(m_options.uUpBoundMs);
    for (;;) {
        pollfd fds[3] = {{m_pidFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}, {m_reportFd, POLLIN, 0}};
        int timeoutMs = -1;
        if ((!up && !timedOut) || (timedOut && !killed)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        const int n = ::poll(fds, up || timedOut ? 2 : 3, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0 && (fds[1].revents & POLLIN) != 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bReleased) return;  // pppd goes on without us; nothing is reported
        }
        if (n == 0 && timedOut && !killed) {
            killed = true;
            Signal(SIGKILL);
            continue;
        }
        if (n == 0 && !up && !timedOut) {
            // No report in time: the link failed; pppd is ended as at a hang-up.
            timedOut = true;
            Signal(SIGTERM);
            deadline = Clock::now() + std::chrono::milliseconds(m_options.uStopBoundMs);
            continue;
        }
        if (n > 0 && !up && !timedOut && (fds[2].revents & POLLIN) != 0) {
            char chunk[256];
            const ssize_t got = ::read(m_reportFd, chunk, sizeof(chunk));
            if (got > 0 && buffer.size() < kMaxReportBytes) buffer.append(chunk, static_cast<size_t>(got));
            const size_t end = buffer.find('\n');
            if (end != std::string::npos) {
                SPppConfig config;
                if (ParseReport(buffer.substr(0, end), &config) && !StopRequested()) {
                    up = true;
                    if (m_onUp) m_onUp(config);
                }
                buffer.erase(0, end + 1);
            }
        }
        if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0) break;
    }
    int status = 0;
    pid_t got = -1;
    // Not our child: its parent (or init) reaps it, and its status is not ours to know.
    while (!m_bAdopted && (got = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) {
    }
    int result = m_bAdopted ? kEndNotOurs : kEndKilled;
    if (got == m_pid && WIFEXITED(status)) result = WEXITSTATUS(status);
    if (timedOut && !up) result = kEndUpTimedOut;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bReaped = true;
    }
    m_reaped.notify_all();
    if (m_onEnded) m_onEnded(result);
}

void CPppLink::Signal(int sig) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Through the pidfd: never a process that took the number after pppd ended.
    if (!m_bReaped && m_pidFd >= 0) PidfdSignal(m_pidFd, sig);
}

bool CPppLink::StopRequested() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStopRequested;
}

bool CPppLink::Stop() {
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

void CPppLink::Release() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bReaped || m_bReleased) return;
        m_bReleased = true;
    }
    const uint64_t one = 1;
    (void)!::write(m_wakeFd, &one, sizeof(one));
    if (m_thread.joinable()) m_thread.join();
}

CPppLink::~CPppLink() {
    bool released = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        released = m_bReleased;
    }
    if (m_pid > 0 && !released) Stop();
    if (m_thread.joinable()) {
        bool reaped = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            reaped = m_bReaped;
        }
        // After SIGKILL only a process stuck in the kernel is not reaped; its thread uses this
        // object, so it is waited for rather than left behind.
        if (!reaped) PidfdSignal(m_pidFd, SIGKILL);
        m_thread.join();
    }
    if (m_pidFd >= 0) ::close(m_pidFd);
    if (m_wakeFd >= 0) ::close(m_wakeFd);
    if (m_reportFd >= 0) ::close(m_reportFd);
    if (!m_strPipe.empty()) ::unlink(m_strPipe.c_str());
    if (!m_strDir.empty()) ::rmdir(m_strDir.c_str());
}

}  // namespace ppp_link
