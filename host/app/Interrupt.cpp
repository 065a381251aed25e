#include "Interrupt.h"

#include <atomic>
#include <csignal>

#include <signal.h>
#include <unistd.h>

namespace dialup_host {

namespace {

std::atomic<int> g_iSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "raised from a signal handler");

extern "C" void OnInterrupt(int iSignal) {
    int expected = 0;
    if (!g_iSignal.compare_exchange_strong(expected, iSignal)) {
        // Only what is async-signal-safe: no buffered output, no teardown.
        _exit(128 + iSignal);
    }
    static const char kStopping[] =
        "dialup-host: interrupted: stopping (cancel, hang up, tear down); press Ctrl-C again to end at once\n";
    const ssize_t written = write(STDERR_FILENO, kStopping, sizeof(kStopping) - 1);
    (void)written;
}

}  // namespace

void InstallInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking read returns and the flag is seen
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that goes away (dialup-host | head) must not end the program before its
    // teardown: writes then fail instead.
    signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return g_iSignal.load() != 0; }

int InterruptSignal() { return g_iSignal.load(); }

}  // namespace dialup_host
