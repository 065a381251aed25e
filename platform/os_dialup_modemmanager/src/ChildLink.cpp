#include "ChildLink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace child_link {

namespace {

// Through the system calls: glibc's declarations of these are not usable from C++ everywhere.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidFd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, sig, nullptr, 0)); }

}  // namespace

int CChildLink::MakeReportPipe(const std::string& prefix, const std::string& name, const std::string& base) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = (!base.empty() ? base : std::string(runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp")) +
                      "/" + prefix + "-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return errno;
    m_strDir = dir;
    m_strPipe = dir + "/" + name;
    if (::mkfifo(m_strPipe.c_str(), 0600) != 0) {
        const int number = errno;
        m_strPipe.clear();
        return number;
    }
    // Read and write: the pipe never reads as ended between two writers, and a writer's open
    // never blocks while the child lives (the pipe is closed only after its end).
    m_reportFd = ::open(m_strPipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return m_reportFd < 0 ? errno : 0;
}

int CChildLink::AdoptReportPipe(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == 0 || slash + 1 == path.size()) return EINVAL;
    const std::string dir = path.substr(0, slash);
    // Ours and closed to others: the directory (not a symbolic link), then the pipe in it.
    const auto closedAndOurs = [](const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; };
    struct stat dirStat {};
    if (::lstat(dir.c_str(), &dirStat) != 0) return errno;
    if (!S_ISDIR(dirStat.st_mode)) return ENOTDIR;
    if (!closedAndOurs(dirStat)) return EPERM;
    // Looked at before it is opened: opening something else (a device) could itself act.
    struct stat pipeStat {};
    if (::lstat(path.c_str(), &pipeStat) != 0) return errno;
    if (!S_ISFIFO(pipeStat.st_mode)) return EINVAL;
    if (!closedAndOurs(pipeStat)) return EPERM;
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != pipeStat.st_dev || opened.st_ino != pipeStat.st_ino) {
        ::close(fd);
        return EAGAIN;  // replaced between the look and the open
    }
    m_strDir = dir;
    m_strPipe = path;
    m_reportFd = fd;
    return 0;
}

int CChildLink::MakeWake() {
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_wakeFd < 0 ? errno : 0;
}

int CChildLink::Spawn(const SSpawn& spawn) {
    if (spawn.args.empty()) return EINVAL;
    std::vector<char*> argv;
    for (const std::string& a : spawn.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The host's environment, with the one variable in place of any of that name.
    const std::string variable = spawn.strEnvName + "=" + spawn.strEnvValue;
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (!spawn.strEnvName.empty() && std::strncmp(*e, variable.c_str(), spawn.strEnvName.size() + 1) == 0) {
            continue;
        }
        envp.push_back(*e);
    }
    if (!spawn.strEnvName.empty()) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (spawn.passFd >= 0) posix_spawn_file_actions_adddup2(&actions, spawn.passFd, kPassedFdInChild);
    // Nothing else of the host's crosses to the child, whatever it left without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, spawn.passFd >= 0 ? kPassedFdInChild + 1 : kPassedFdInChild);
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
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return spawned;
    m_pid = pid;
    m_pidFd = PidfdOpen(pid);
    if (m_pidFd < 0) {
        const int number = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        m_pid = -1;
        return number;
    }
    if (const int number = MakeWake(); number != 0) {
        PidfdSignal(m_pidFd, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        m_pid = -1;
        return number;
    }
    return 0;
}

int CChildLink::Attach(pid_t pid, int pidFd) {
    m_pid = pid;
    m_pidFd = pidFd;
    m_bNotOurs = true;
    if (const int number = MakeWake(); number != 0) {
        // Nothing of ours to end, and the pidfd stays the caller's, as when it is not taken.
        m_pid = -1;
        m_pidFd = -1;
        return number;
    }
    return 0;
}

void CChildLink::Follow(uint32_t upBoundMs, uint32_t stopBoundMs, size_t maxLineBytes, SHandlers handlers) {
    m_uUpBoundMs = upBoundMs;
    m_uStopBoundMs = stopBoundMs;
    m_maxLineBytes = maxLineBytes;
    m_handlers = std::move(handlers);
    m_thread = std::thread([this] { Run(); });
}

void CChildLink::Run() {
    using Clock = std::chrono::steady_clock;
    std::string buffer;
    bool up = m_bNotOurs;  // a process that is not our child is followed once up: no report comes
    bool timedOut = false;
    bool killed = false;
    auto deadline = Clock::now() + std::chrono::milliseconds(m_uUpBoundMs);
    for (;;) {
        // A negative descriptor (no report pipe) is left out by poll.
        pollfd fds[3] = {{m_pidFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}, {m_reportFd, POLLIN, 0}};
        int timeoutMs = -1;
        if ((!up && !timedOut) || (timedOut && !killed)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        const int n = ::poll(fds, 3, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0 && (fds[1].revents & POLLIN) != 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bReleased) return;  // the child goes on without us; nothing is reported
        }
        if (n == 0 && timedOut && !killed) {
            killed = true;
            Signal(SIGKILL);
            continue;
        }
        if (n == 0 && !up && !timedOut) {
            // Not up in time: the link failed; the child is ended as at a hang-up.
            timedOut = true;
            Signal(SIGTERM);
            deadline = Clock::now() + std::chrono::milliseconds(m_uStopBoundMs);
            continue;
        }
        if (n > 0 && (fds[2].revents & POLLIN) != 0) {
            char chunk[512];
            const ssize_t got = ::read(m_reportFd, chunk, sizeof(chunk));
            if (got > 0) buffer.append(chunk, static_cast<size_t>(got));
            for (size_t end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                // Lines after the bound are not the link's any more: read, and dropped.
                if (!timedOut && m_handlers.onLine && m_handlers.onLine(line)) up = true;
            }
            // A line longer than any report is no report: dropped, not kept without end.
            if (buffer.size() > m_maxLineBytes) buffer.clear();
        }
        if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0) break;
    }
    int status = 0;
    pid_t got = -1;
    // Not our child: its parent (or init) reaps it, and its status is not ours to know.
    while (!m_bNotOurs && (got = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) {
    }
    int result = m_bNotOurs ? kEndNotOurs : kEndKilled;
    if (got == m_pid && WIFEXITED(status)) result = WEXITSTATUS(status);
    if (timedOut && !up) result = kEndUpTimedOut;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bReaped = true;
    }
    m_reaped.notify_all();
    if (m_handlers.onEnded) m_handlers.onEnded(result);
}

void CChildLink::Signal(int sig) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Through the pidfd: never a process that took the number after the child ended.
    if (!m_bReaped && m_pidFd >= 0) PidfdSignal(m_pidFd, sig);
}

bool CChildLink::StopRequested() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStopRequested;
}

bool CChildLink::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopRequested = true;
    }
    Signal(SIGTERM);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_reaped.wait_for(lock, std::chrono::milliseconds(m_uStopBoundMs), [&] { return m_bReaped; })) {
        return true;
    }
    lock.unlock();
    Signal(SIGKILL);
    lock.lock();
    // SIGKILL cannot be refused: this wait only covers a process stuck in the kernel.
    return m_reaped.wait_for(lock, std::chrono::seconds(2), [&] { return m_bReaped; });
}

void CChildLink::Release(bool keepPipe) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bReaped || m_bReleased) return;
        m_bReleased = true;
        m_bKeepPipe = keepPipe;
    }
    const uint64_t one = 1;
    (void)!::write(m_wakeFd, &one, sizeof(one));
    if (m_thread.joinable()) m_thread.join();
}

CChildLink::~CChildLink() {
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
    if (m_bKeepPipe) return;
    if (!m_strPipe.empty()) ::unlink(m_strPipe.c_str());
    if (!m_strDir.empty()) ::rmdir(m_strDir.c_str());
}

}  // namespace child_link
