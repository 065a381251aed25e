/*
 * Keeps the clock behind sleeping, ticks and calendar time, which is either the system's or a
 * virtual counter moved only by explicit advances. One atomic flag picks the mode, and the tick
 * and calendar functions consult it on each call. Requested sleeps go into a bounded list under
 * its own mutex, whichever mode is on.
 */
#include "Clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <thread>

#include "MoxiRuntime.h"

namespace {

std::atomic<bool> g_bVirtual{false};
std::atomic<uint64_t> g_virtualMs{0};
std::atomic<int64_t> g_virtualEpochSeconds{0};

constexpr size_t kSleepRecordCapacity = 4096;
std::mutex g_recordMutex;
std::deque<uint32_t> g_sleepRecord;

// Uses the steady clock, so a change of the system's calendar time does not move the ticks.
uint64_t RealTickMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

namespace runtime_clock {

bool IsVirtual() { return g_bVirtual.load(std::memory_order_acquire); }

uint64_t VirtualNowMs() { return g_virtualMs.load(std::memory_order_acquire); }

void AdvanceVirtual(uint64_t ms) { g_virtualMs.fetch_add(ms, std::memory_order_acq_rel); }

void RecordSleep(uint32_t ms) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    // When full, the oldest entry makes room, so the record stays in order of request.
    if (g_sleepRecord.size() == kSleepRecordCapacity) {
        g_sleepRecord.pop_front();
    }
    g_sleepRecord.push_back(ms);
}

}  // namespace runtime_clock

extern "C" {

void MOXI_Sleep(uint32_t ms) {
    runtime_clock::RecordSleep(ms);
    if (runtime_clock::IsVirtual()) {
        runtime_clock::AdvanceVirtual(ms);
        // A virtual sleep takes no real time, so a polling loop yields here to let other threads
        // run.
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t MOXI_Time(void) {
    if (runtime_clock::IsVirtual()) {
        // Whole seconds only: 2500 virtual milliseconds add 2 to the starting time.
        return g_virtualEpochSeconds.load() + static_cast<int64_t>(runtime_clock::VirtualNowMs() / 1000);
    }
    return static_cast<int64_t>(std::time(nullptr));
}

uint64_t MOXI_TickMs(void) {
    return runtime_clock::IsVirtual() ? runtime_clock::VirtualNowMs() : RealTickMs();
}

void MOXI_ClockSetVirtual(int enabled) {
    if (enabled) {
        // Start time and counter are set before the flag's release store, so a thread that sees
        // virtual mode on also sees them. Enabling again restarts the ticks at 0.
        g_virtualEpochSeconds.store(static_cast<int64_t>(std::time(nullptr)));
        g_virtualMs.store(0);
    }
    g_bVirtual.store(enabled != 0, std::memory_order_release);
}

int MOXI_ClockIsVirtual(void) { return runtime_clock::IsVirtual() ? 1 : 0; }

void MOXI_ClockAdvance(uint64_t ms) { runtime_clock::AdvanceVirtual(ms); }

void MOXI_SleepRecordReset(void) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    g_sleepRecord.clear();
}

size_t MOXI_SleepRecordGet(uint32_t* out, size_t capacity) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    for (size_t i = 0; out != nullptr && i < capacity && i < g_sleepRecord.size(); ++i) {
        out[i] = g_sleepRecord[i];
    }
    return g_sleepRecord.size();
}

}  // extern "C"
