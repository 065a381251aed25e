// Shared test helpers: bounded waits, trace capture and the virtual clock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace dialup_test {

// Waits until pred() holds, at most `bound` of real time; true when it held. Yields between
// checks: for waiting on other threads, never a sleep standing in for a condition.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(20));

struct TraceLine {
    int level;
    std::string module;
    std::string text;
};

// Captures every trace line written while it lives (one capture at a time).
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<TraceLine> Lines() const;
    // Texts only, in order, optionally of one module.
    std::vector<std::string> Texts(const std::string& module = std::string()) const;
    int Count(const std::string& text) const;
    bool Has(int level, const std::string& text) const;
    void Clear();

private:
    static void Sink(void* context, int level, const char* module, const char* text);
    mutable std::mutex m_mutex;
    std::vector<TraceLine> m_lines;
};

// Switches the runtime clock to virtual time for a scope and resets the sleep record.
class VirtualClock {
public:
    VirtualClock();
    ~VirtualClock();
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    void Advance(uint64_t ms);
    uint64_t NowMs() const;
    // The sleeps requested since this scope began (or since ResetSleeps), oldest first.
    std::vector<uint32_t> Sleeps() const;
    void ResetSleeps();
};

}  // namespace dialup_test
