// PPP on the data port the modem daemon hands over: pppd run as a child of this library, its
// password through a pipe (pppd's passwordfd plug-in), its ip-up hook reporting the link's
// configuration back over a named pipe in a private directory, and its end followed.
//
// Threads: every CPppLink has one thread of its own (its child link's) that waits for the
// hook's report and for pppd's end (through a pidfd); the two callbacks run on it, once each at
// most (onUp before onEnded), and must not destroy the link. Stop and the destructor run on
// any other thread.
// Lock: none of its own; the child link's m_mutex (a leaf) guards the state the thread shares.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ChildLink.h"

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
constexpr int kEndUpTimedOut = child_link::kEndUpTimedOut;  // no ip-up report within the bound: pppd was ended
constexpr int kEndKilled = child_link::kEndKilled;          // ended by a signal (our SIGKILL, or someone else's)
constexpr int kEndNotOurs = child_link::kEndNotOurs;        // an adopted pppd ended: not our child, its status unknown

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
    ~CPppLink() = default;  // Stop (unless released), then joins the thread
    CPppLink(const CPppLink&) = delete;
    CPppLink& operator=(const CPppLink&) = delete;

    // Ends pppd: SIGTERM, then SIGKILL after the stop bound, and waits (bounded) until it is
    // reaped. True when it has ended. Any thread but the link's own.
    bool Stop() { return m_child.Stop(); }
    bool StopRequested() const { return m_child.StopRequested(); }
    // Leaves pppd running, no longer followed: the host goes and leaves the link up. No
    // callback runs after it. Any thread but the link's own.
    void Release() { m_child.Release(); }
    pid_t Pid() const { return m_child.Pid(); }
    bool Adopted() const { return m_bAdopted; }

private:
    CPppLink() = default;
    void Follow(uint32_t upBoundMs, uint32_t stopBoundMs);
    bool OnLine(const std::string& line);  // on the link's thread

    bool m_bAdopted = false;
    bool m_bUp = false;  // the link's thread only
    UpFn m_onUp;
    EndedFn m_onEnded;
    // Last: its thread, which calls the callbacks above, ends before they go.
    child_link::CChildLink m_child;
};

}  // namespace ppp_link
