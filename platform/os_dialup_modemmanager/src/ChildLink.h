// A program run as a child of this library that reports over a named pipe: the pipe in a
// private directory, the child spawned with a clean set of descriptors and signals, followed
// through a pidfd (never signalled by number), ended on request (SIGTERM, then SIGKILL, each
// bounded) and reaped. pppd and the DHCP client each run through one; what the child reports
// and what a line means stay with the link that uses it.
//
// Threads: every CChildLink has one thread of its own (from Follow) that reads the pipe's lines
// and waits for the child's end; the handlers run on it (onLine for each line until the up bound
// ran out, onEnded once, last) and must not destroy the link. Stop, Release and the destructor
// run on any other thread.
// Lock: m_mutex (leaf: nothing is called while it is held) guards the state the thread shares.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace child_link {

constexpr int kEndKilled = -1;      // ended by a signal (our SIGKILL, or someone else's)
constexpr int kEndUpTimedOut = -2;  // not up within the bound: the child was ended
constexpr int kEndNotOurs = -3;     // a followed process that is not our child ended: status unknown

// The descriptor a child gets the passed descriptor on.
constexpr int kPassedFdInChild = 3;

struct SSpawn {
    std::vector<std::string> args;  // the program first: args[0] is what runs
    int passFd = -1;                // given to the child as kPassedFdInChild; -1: none
    std::string strEnvName;         // set to strEnvValue in the child's environment, in place of
    std::string strEnvValue;        //   any variable of that name; empty: the host's environment
};

struct SHandlers {
    // One line of the pipe, without its newline; true when it brought the link up, which ends
    // the up bound. Not called once the bound ran out.
    std::function<bool(const std::string& line)> onLine;
    std::function<void(int status)> onEnded;  // the child's exit status, or kEnd*
};

class CChildLink {
public:
    CChildLink() = default;
    ~CChildLink();  // Stop (unless released), then joins the thread; removes the pipe
    CChildLink(const CChildLink&) = delete;
    CChildLink& operator=(const CChildLink&) = delete;

    // The report pipe, <base>/<prefix>-XXXXXX/<name>, in a directory only we can enter; the
    // base is the runtime dir when none is given. 0, or the errno of what failed.
    int MakeReportPipe(const std::string& prefix, const std::string& name, const std::string& base = std::string());
    const std::string& ReportPipe() const { return m_strPipe; }
    // Reads the report pipe an earlier process made for a child it left running (a link left
    // up): only a named pipe of ours, closed to others, in a directory of ours closed to others.
    // 0, or the errno of what failed (EPERM: not ours or open to others).
    int AdoptReportPipe(const std::string& path);
    // Starts the child. 0, or the errno of what failed (nothing is left running then).
    int Spawn(const SSpawn& spawn);
    // Follows a process that is not our child through its pidfd, which this takes; it is up
    // from the start. 0, or the errno of what failed (the pidfd is then still the caller's).
    int Attach(pid_t pid, int pidFd);
    // Starts the thread: upBoundMs from now to a line that brings the link up (not for an
    // attached process), stopBoundMs from SIGTERM to SIGKILL; lines of at most maxLineBytes.
    void Follow(uint32_t upBoundMs, uint32_t stopBoundMs, size_t maxLineBytes, SHandlers handlers);

    // Ends the child: SIGTERM, then SIGKILL after the stop bound, and waits (bounded) until it
    // is reaped. True when it has ended. Any thread but the link's own.
    bool Stop();
    bool StopRequested() const;
    // Leaves the child running, no longer followed. No handler runs after it. With keepPipe the
    // report pipe stays for a later process to adopt (a writer's open waits for it meanwhile),
    // else it is removed with this object. Any thread but the link's own.
    void Release(bool keepPipe = false);
    pid_t Pid() const { return m_pid; }

private:
    void Run();
    void Signal(int sig);
    int MakeWake();

    pid_t m_pid = -1;
    int m_pidFd = -1;
    int m_reportFd = -1;
    int m_wakeFd = -1;  // an eventfd: Release ends the thread's wait through it
    bool m_bNotOurs = false;
    std::string m_strDir;   // the private directory of the report pipe
    std::string m_strPipe;  // the report pipe's path
    uint32_t m_uUpBoundMs = 0;
    uint32_t m_uStopBoundMs = 5000;
    size_t m_maxLineBytes = 1024;
    SHandlers m_handlers;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_reaped;  // with m_mutex: m_bReaped became true
    bool m_bReaped = false;
    bool m_bStopRequested = false;
    bool m_bReleased = false;
    bool m_bKeepPipe = false;
};

}  // namespace child_link
