// Auto-reset event: Set wakes one waiter, or the next one when nobody waits. A Set that comes
// before the Wait is kept, so a producer's wake-up is never lost between a consumer's check of
// its queue and its wait.
#pragma once

#include <cstdint>

#include "RuntimeApi.h"

class RUNTIME_API JSignal {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    JSignal();
    ~JSignal();
    JSignal(const JSignal&) = delete;
    JSignal& operator=(const JSignal&) = delete;

    void Set();
    // True when signalled, false when timeoutMs passed on the runtime clock.
    bool Wait(uint32_t timeoutMs);

private:
    alignas(8) unsigned char m_storage[160];
};
