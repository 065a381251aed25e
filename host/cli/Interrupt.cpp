#include "Interrupt.h"

#include <atomic>
#include <csignal>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>

#include <cstdio>
#else
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#endif

#include "Console.h"

namespace dialup_host {

namespace {

std::atomic<int> g_iSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "raised from a signal handler");

// On a terminal the message first clears the row it lands on: the progress line may be there,
// and the message must stand on a line of its own (the progress line is drawn again below it).
const char kStoppingOnTerminal[] =
    "\r\x1b[Kdialup-host: interrupted: stopping (cancel, hang up, tear down); press Ctrl-C again to end at once\n";
const char* const kStopping = kStoppingOnTerminal + 4;
const size_t kStoppingLength = sizeof(kStoppingOnTerminal) - 1 - 4;
std::atomic<bool> g_bStderrTerminal{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

const char* StoppingText() { return g_bStderrTerminal.load() ? kStoppingOnTerminal : kStopping; }
size_t StoppingLength() { return g_bStderrTerminal.load() ? kStoppingLength + 4 : kStoppingLength; }

#if defined(_WIN32)

// Windows calls this on a thread of its own. Ctrl-C counts as SIGINT and every other console
// event (Ctrl-Break, the window closed, log-off, shut-down) as SIGTERM, so the exit statuses are
// the same as on Linux.
BOOL WINAPI OnConsoleEvent(DWORD dwEvent) {
    const int iSignal = dwEvent == CTRL_C_EVENT ? SIGINT : SIGTERM;
    int expected = 0;
    if (!g_iSignal.compare_exchange_strong(expected, iSignal)) {
        ExitProcess(static_cast<UINT>(128 + iSignal));
    }
    DWORD dwWritten = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), StoppingText(), static_cast<DWORD>(StoppingLength()), &dwWritten,
              nullptr);
    WakeWaiterFromSignal();  // an idle session sleeps until something happens
    return TRUE;  // handled: the main loop sees the flag and stops in order
}

#else

// A second waiter's eventfd (the service's loop polls its own, not the session's waker).
std::atomic<int> g_iEventFd{-1};

extern "C" void OnInterrupt(int iSignal) {
    int expected = 0;
    if (!g_iSignal.compare_exchange_strong(expected, iSignal)) {
        // Only what is async-signal-safe: no buffered output, no teardown.
        _exit(128 + iSignal);
    }
    const ssize_t written = write(STDERR_FILENO, StoppingText(), StoppingLength());
    (void)written;
    WakeWaiterFromSignal();  // an idle session sleeps until something happens
    const int iEventFd = g_iEventFd.load();
    if (iEventFd >= 0) {
        const uint64_t one = 1;
        const ssize_t counted = write(iEventFd, &one, sizeof(one));
        (void)counted;
    }
}

#endif

}  // namespace

void InstallInterruptHandler() {
    PrepareWaker();
#if defined(_WIN32)
    g_bStderrTerminal.store(_isatty(_fileno(stderr)) != 0);
    SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
#else
    g_bStderrTerminal.store(isatty(STDERR_FILENO) != 0);
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking read returns and the flag is seen
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that goes away (dialup-host | head) must not end the program before its
    // teardown: writes then fail instead.
    signal(SIGPIPE, SIG_IGN);
#endif
}

bool Interrupted() { return g_iSignal.load() != 0; }

#if !defined(_WIN32)
void WakeOnInterrupt(int iEventFd) { g_iEventFd.store(iEventFd); }
#endif

int InterruptSignal() { return g_iSignal.load(); }

}  // namespace dialup_host
