// DHCP on a net port whose bearer asks for it: the system's DHCP client (busybox's udhcpc) run
// as a child of this library on that interface only. The client touches nothing itself: its
// script is our hook (dialup-dhcp-hook, beside the library), which writes each event with its
// lease to a named pipe in a private directory; the backend applies the lease through netlink.
//
// Threads: every CDhcpLink has one thread of its own (its child link's) that reads the hook's
// reports and waits for the client's end (through a pidfd); the callbacks run on it (onLease for
// each bound or renew, onLost once at most after a lease, onEnded once, last) and must not
// destroy the link. Stop and the destructor run on any other thread.
// Lock: none of its own; the child link's m_mutex (a leaf) guards the state the thread shares.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ChildLink.h"

namespace dhcp_link {

// A lease as the hook reported it (bound, renew), checked: every address is an IPv4 address.
struct SLease {
    std::string strAddress;
    uint32_t uPrefix = 32;
    std::string strRouter;  // the first router; empty: none
    std::vector<std::string> dns;
    uint32_t uMtu = 0;  // 0: none given
    std::string strDomain;
    uint32_t uLeaseSeconds = 0;
    bool operator==(const SLease& other) const {
        return strAddress == other.strAddress && uPrefix == other.uPrefix && strRouter == other.strRouter &&
               dns == other.dns && uMtu == other.uMtu && strDomain == other.strDomain;
    }
    bool operator!=(const SLease& other) const { return !(*this == other); }
};

constexpr int kEndUpTimedOut = child_link::kEndUpTimedOut;  // no lease within the bound: the client was ended
constexpr int kEndKilled = child_link::kEndKilled;          // ended by a signal (our SIGKILL, or someone else's)
constexpr int kEndNotOurs = child_link::kEndNotOurs;        // an adopted client ended: its status is not ours

// The characters of a lease's domain taken from the client (host names, spaces between them).
constexpr const char* kDomainCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.- ";

// The report pipe's name in its folder.
constexpr const char* kReportPipeName = "lease";

struct SDhcpOptions {
    std::string strClientPath;  // the program to run (udhcpc)
    std::string strHookPath;    // its script
    std::string strInterface;
    // Where the report pipe's directory goes: a folder that outlives the host (a service's
    // private /tmp does not) when the link may be left up; empty: the runtime dir.
    std::string strPipeBase;
    uint32_t uUpBoundMs = 25000;   // from the start to the first lease
    uint32_t uStopBoundMs = 5000;  // from SIGTERM to SIGKILL
};

// The client's arguments, in order (the program first).
std::vector<std::string> ClientArguments(const SDhcpOptions& options);

// One line of the hook: "EVENT\tIP\tMASK\tSUBNET\tROUTERS\tDNS\tMTU\tDOMAIN\tLEASE". *event is
// the first field; *lease is filled for bound and renew. False for a line that is not one, or
// a bound/renew whose values are not valid.
bool ParseReport(const std::string& line, std::string* event, SLease* lease);

// The lease as a link record keeps it: "ADDRESS/PREFIX ROUTER MTU [DNS...]" (router "-" and MTU
// 0 for none), the domain apart; and back, false for a text that is not one.
std::string LeaseText(const SLease& lease);
bool ParseLeaseText(const std::string& text, const std::string& domain, SLease* lease);

class CDhcpLink {
public:
    using LeaseFn = std::function<void(const SLease&)>;
    using LostFn = std::function<void(const std::string& event)>;
    using EndedFn = std::function<void(int status)>;  // the client's exit status, or kEnd*

    struct SHandlers {
        LeaseFn onLease;
        LostFn onLost;
        EndedFn onEnded;
    };

    // Starts the client; null with *errnoOut set when it could not be started (ENOENT: no such
    // program or hook).
    static std::unique_ptr<CDhcpLink> Start(const SDhcpOptions& options, SHandlers handlers, int* errnoOut);
    // Follows a client an earlier process started and left running with its lease (a link left
    // up), through its pidfd (which this takes, unless it fails) and the report pipe it left:
    // its renewals and its loss come as for a client of ours; its end, which is not ours to see
    // the status of, as kEndNotOurs. Null with *errnoOut set when the pipe is not one to read.
    static std::unique_ptr<CDhcpLink> Adopt(pid_t pid, int pidFd, const std::string& reportPipe, uint32_t stopBoundMs,
                                            SHandlers handlers, int* errnoOut);
    ~CDhcpLink() = default;  // Stop, then joins the thread
    CDhcpLink(const CDhcpLink&) = delete;
    CDhcpLink& operator=(const CDhcpLink&) = delete;

    // Ends the client: SIGTERM, then SIGKILL after the stop bound, and waits (bounded) until it
    // is reaped. True when it has ended. Any thread but the link's own.
    bool Stop() { return m_child.Stop(); }
    bool StopRequested() const { return m_child.StopRequested(); }
    // Leaves the client running with its lease, no longer followed, and its report pipe in
    // place for a later start to adopt. Any thread but the link's own.
    void Release() { m_child.Release(true); }
    pid_t Pid() const { return m_child.Pid(); }
    const std::string& ReportPipe() const { return m_child.ReportPipe(); }

private:
    CDhcpLink() = default;
    bool OnLine(const std::string& line);  // on the link's thread

    bool m_bLeased = false;  // the link's thread only
    bool m_bLost = false;    // the link's thread only
    SHandlers m_handlers;
    // Last: its thread, which calls the callbacks above, ends before they go.
    child_link::CChildLink m_child;
};

}  // namespace dhcp_link
