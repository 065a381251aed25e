#include "Interrupt.h"

#include <atomic>
#include <csignal>

#include <signal.h>

namespace dialup_host {

namespace {

std::atomic<bool> g_bInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "raised from a signal handler");

extern "C" void OnInterrupt(int) { g_bInterrupted.store(true); }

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

bool Interrupted() { return g_bInterrupted.load(); }

}  // namespace dialup_host
