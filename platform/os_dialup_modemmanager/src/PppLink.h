// PPP on the data port the modem daemon hands over: pppd run as a child of this library, its
// password through a pipe (pppd's passwordfd plug-in), its ip-up hook reporting the link's
// configuration back over a named pipe in a private directory, and its end followed.
//
// Threads: every CPppLink has one thread of its own that waits for the hook's report and for
// pppd's end (through a pidfd); the two callbacks run on it, once each at most (onUp before
// onEnded), and must not destroy the link. Stop and the destructor run on any other thread.
// Lock: m_mutex (leaf: nothing is called while it is held) guards the state the thread shares.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ppp_link {

// What the ip-up hook reported once IPCP was up.
struct SPppConfig {
    std::string strInterface;  // the PPP interface (ppp0)
    std::string strLocal;      // our IPv4 address
    std::string strPeer;       // the peer's IPv4 address, the link's gateway
    std::vector<std::string> dns;
};

// pppd's exit statuses this library reads; kEndUpTimedOut, kEndKilled are ours.
constexpr int kExitPeerDead = 15;     // LCP echoes unanswered
constexpr int kExitHangup = 16;       // the modem hung up (carrier lost)
constexpr int kExitNegotiation = 10;  // LCP/IPCP negotiation failed
constexpr int kExitAuthPeer = 19;     // the network refused our user name or password
constexpr int kEndUpTimedOut = -2;    // no ip-up report within the bound: pppd was ended
constexpr int kEndKilled = -1;        // ended by a signal (our SIGKILL, or someone else's)
constexpr int kEndNotOurs = -3;       // an adopted pppd ended: not our child, its status unknown

struct SPppOptions {
    std::string strPppdPath;  // the program to run
    std::string strHookPath;  // the ip-up hook
    std::string strPort;      // the data port, passed on as the daemon names it
    std::string strUser;      // empty: no user name option, no password
    uint32_t uUpBoundMs = 25000;   // from the start to the hook's report
    uint32_t uStopBoundMs = 5000;  // from SIGTERM to SIGKILL
    uint32_t uMtu = 1500;
};

// The options pppd gets, in order (the port first); the password is never among them.
std::vector<std::string> PppdArguments(const SPppOptions& options, int passwordFd, const std::string& reportPipe);

class CPppLink {
public:
    using UpFn = std::function<void(const SPppConfig&)>;
    using EndedFn = std::function<void(int status)>;  // pppd's exit status, or kEnd*

    // Starts pppd; null with *errnoOut set when it could not be started (ENOENT: no such
    // program). The password is written to the pipe and gone from here before this returns.
    static std::unique_ptr<CPppLink> Start(const SPppOptions& options, std::string password, UpFn onUp,
                                           EndedFn onEnded, int* errnoOut);
    // Follows a pppd that is not our child (started by an earlier run of the library, whose
    // record names it): its end is seen through the pidfd, which this takes; the link is up.
    static std::unique_ptr<CPppLink> Adopt(pid_t pid, int pidFd, uint32_t stopBoundMs, EndedFn onEnded);
    ~CPppLink();  // Stop (unless released), then joins the thread
    CPppLink(const CPppLink&) = delete;
    CPppLink& operator=(const CPppLink&) = delete;

    // Ends pppd: SIGTERM, then SIGKILL after the stop bound, and waits (bounded) until it is
    // reaped. True when it has ended. Any thread but the link's own.
    bool Stop();
    bool StopRequested() const;
    // Leaves pppd running, no longer followed: the host goes and leaves the link up. No
    // callback runs after it. Any thread but the link's own.
    void Release();
    pid_t Pid() const { return m_pid; }
    bool Adopted() const { return m_bAdopted; }

private:
    CPppLink() = default;
    void Run();
    void Signal(int sig);

    SPppOptions m_options;
    pid_t m_pid = -1;
    int m_pidFd = -1;
    int m_reportFd = -1;
    int m_wakeFd = -1;  // an eventfd: Release ends the thread's wait through it
    bool m_bAdopted = false;
    std::string m_strDir;   // the private directory of the report pipe
    std::string m_strPipe;  // the report pipe's path
    UpFn m_onUp;
    EndedFn m_onEnded;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_reaped;  // with m_mutex: m_bReaped became true
    bool m_bReaped = false;
    bool m_bStopRequested = false;
    bool m_bReleased = false;
};

}  // namespace ppp_link
