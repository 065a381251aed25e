#include "Interrupt.h"

#include <atomic>
#include <csignal>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "Console.h"

namespace dialup_host {

namespace {

std::atomic<int> g_iSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "raised from a signal handler");

const char kStopping[] =
    "dialup-host: interrupted: stopping (cancel, hang up, tear down); press Ctrl-C again to end at once\n";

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
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), kStopping, sizeof(kStopping) - 1, &dwWritten, nullptr);
    WakeWaiterFromSignal();  // an idle session sleeps until something happens
    return TRUE;  // handled: the main loop sees the flag and stops in order
}

#else

extern "C" void OnInterrupt(int iSignal) {
    int expected = 0;
    if (!g_iSignal.compare_exchange_strong(expected, iSignal)) {
        // Only what is async-signal-safe: no buffered output, no teardown.
        _exit(128 + iSignal);
    }
    const ssize_t written = write(STDERR_FILENO, kStopping, sizeof(kStopping) - 1);
    (void)written;
    WakeWaiterFromSignal();  // an idle session sleeps until something happens
}

#endif

}  // namespace

void InstallInterruptHandler() {
    PrepareWaker();
#if defined(_WIN32)
    SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
#else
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

int InterruptSignal() { return g_iSignal.load(); }

}  // namespace dialup_host
