// Internal: the runtime clock shared by sleep, timed waits and the calendar clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace runtime_clock {

bool IsVirtual();
// Virtual time in milliseconds since it was switched on.
uint64_t VirtualNowMs();
void AdvanceVirtual(uint64_t ms);
void RecordSleep(uint32_t ms);

// How long a timed wait under virtual time waits for real before it counts as timed out.
// Long enough for a thread that is about to finish to do so, short enough that no test
// notices; it is a bounded wait for a condition, not a sleep.
constexpr uint32_t kVirtualWaitSliceMs = 2;

// Waits on cv until pred() or timeoutMs on the runtime clock. lock is held on entry and exit.
template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t timeoutMs, Pred pred) {
    constexpr uint32_t kInfinite = 0xFFFFFFFFu;
    if (timeoutMs == kInfinite) {
        cv.wait(lock, pred);
        return true;
    }
    if (!IsVirtual()) {
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
    }
    if (cv.wait_for(lock, std::chrono::milliseconds(kVirtualWaitSliceMs), pred)) {
        return true;
    }
    lock.unlock();
    AdvanceVirtual(timeoutMs);
    lock.lock();
    return pred();
}

}  // namespace runtime_clock
