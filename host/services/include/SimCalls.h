// Call counting and throw-on-request shared by the simulated sibling services.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>

// TOp is an enum class whose last enumerator is Count. Counters and switches are atomics so a
// test may read them while the plug-in calls the service from its own threads.
template <class TOp>
class CSimCallRecorder {
public:
    static constexpr size_t kOpCount = static_cast<size_t>(TOp::Count);

    CSimCallRecorder() {
        for (size_t i = 0; i < kOpCount; ++i) {
            m_arrCounts[i].store(0);
            m_arrThrow[i].store(false);
        }
    }

    // How often the operation was entered, including the calls that threw on request.
    int CallCount(TOp op) const { return m_arrCounts[Index(op)].load(); }
    // From now on the operation throws std::runtime_error (after counting the call).
    void SetThrow(TOp op, bool bThrow) { m_arrThrow[Index(op)].store(bThrow); }
    void ResetCallCounts() {
        for (size_t i = 0; i < kOpCount; ++i) {
            m_arrCounts[i].store(0);
        }
    }

protected:
    // First statement of every recorded operation.
    void EnterCall(TOp op, const char* pszOperation) {
        const size_t index = Index(op);
        m_arrCounts[index].fetch_add(1);
        if (m_arrThrow[index].load()) {
            throw std::runtime_error(std::string(pszOperation) + " failed on request");
        }
    }

private:
    static size_t Index(TOp op) {
        const size_t index = static_cast<size_t>(op);
        // Count is not an operation: an out-of-range value is a test bug, reported loudly.
        if (index >= kOpCount) {
            throw std::out_of_range("not an operation of this service");
        }
        return index;
    }

    std::array<std::atomic<int>, kOpCount> m_arrCounts;
    std::array<std::atomic<bool>, kOpCount> m_arrThrow;
};
