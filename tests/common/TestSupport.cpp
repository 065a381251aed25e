/*
 * Ties the runtime's global trace sink and clock to the lifetime of test objects: a constructor
 * switches the hook on and the destructor puts it back. Trace lines arrive through a static
 * callback, which finds its object from the context pointer and stores the line under the mutex
 * that the readers also take. The wait helper stands apart and polls a condition against real
 * time.
 */
#include "TestSupport.h"

#include <thread>

#include "MoxiRuntime.h"
#include "TraceSrv.h"

namespace dialup_test {

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last check after the deadline, so a condition that came true since the loop's
            // test still counts. A bound of zero therefore tests pred twice before giving up.
            return pred();
        }
        std::this_thread::yield();
    }
    return true;
}

TraceCapture::TraceCapture() { TraceSrv_SetSink(&TraceCapture::Sink, this); }

TraceCapture::~TraceCapture() { TraceSrv_SetSink(nullptr, nullptr); }

void TraceCapture::Sink(void* context, int level, const char* module, const char* text) {
    auto* self = static_cast<TraceCapture*>(context);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_lines.push_back(TraceLine{level, module, text});
}

std::vector<TraceLine> TraceCapture::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::string> TraceCapture::Texts(const std::string& module) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> texts;
    for (const TraceLine& line : m_lines) {
        if (module.empty() || line.module == module) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

int TraceCapture::Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    int count = 0;
    for (const TraceLine& line : m_lines) {
        count += line.text == text ? 1 : 0;
    }
    return count;
}

bool TraceCapture::Has(int level, const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const TraceLine& line : m_lines) {
        if (line.level == level && line.text == text) {
            return true;
        }
    }
    return false;
}

void TraceCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

VirtualClock::VirtualClock() {
    MOXI_ClockSetVirtual(1);
    MOXI_SleepRecordReset();
}

VirtualClock::~VirtualClock() { MOXI_ClockSetVirtual(0); }

void VirtualClock::Advance(uint64_t ms) { MOXI_ClockAdvance(ms); }

uint64_t VirtualClock::NowMs() const { return MOXI_TickMs(); }

std::vector<uint32_t> VirtualClock::Sleeps() const {
    std::vector<uint32_t> sleeps(MOXI_SleepRecordGet(nullptr, 0));
    size_t count = MOXI_SleepRecordGet(sleeps.data(), sleeps.size());
    // The buffer was sized by the first call, and the second may report another count. The smaller
    // one is kept: room for 3 and a count of 5 leave 3.
    sleeps.resize(count < sleeps.size() ? count : sleeps.size());
    return sleeps;
}

void VirtualClock::ResetSleeps() { MOXI_SleepRecordReset(); }

}  // namespace dialup_test
