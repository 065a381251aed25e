/*
 * Stops a thread in two stages, short repeated waits and then a kill.
 */
#include "JThreadT.h"

#include "MoxiRuntime.h"

namespace {
constexpr int64_t kStopWaitSeconds = 4;
constexpr uint32_t kStopPollMs = 80;
}  // namespace

bool StopThread(JThread& thread) {
    if (!thread.IsRunning()) {
        thread.WaitForExit(0);  // reaps a thread that has just ended
        return false;
    }
    const int64_t start = MOXI_Time();
    while (thread.IsRunning() && MOXI_Time() - start <= kStopWaitSeconds) {
        thread.WaitForExit(kStopPollMs);
    }
    // Checked again because the loop also ends on time: a thread that finished during the last
    // wait must not be killed.
    if (!thread.IsRunning()) {
        return false;
    }
    thread.Kill();
    return true;
}
