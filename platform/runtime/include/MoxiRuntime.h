// Small C functions of the common runtime library: wide text helpers, sleep and clocks.
// Sleep and the clocks are real by default; a test switches them to virtual time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "RuntimeApi.h"

extern "C" {
// Length in code units; 0 for null or empty.
RUNTIME_API int MOXI_wcslen(const WideChar* text);
// Leading decimal value (optional blanks and sign); 0 when there is none; saturates.
RUNTIME_API int MOXI_wtoi(const WideChar* text);

// Sleeps ms milliseconds on the runtime clock.
RUNTIME_API void MOXI_Sleep(uint32_t ms);
// Calendar time in whole seconds.
RUNTIME_API int64_t MOXI_Time(void);
// Monotonic milliseconds.
RUNTIME_API uint64_t MOXI_TickMs(void);

// Virtual time: sleeps return at once and move the clock forward by what they asked for;
// a timed wait that is not satisfied moves it to its deadline. Tests advance it by hand too.
RUNTIME_API void MOXI_ClockSetVirtual(int enabled);
RUNTIME_API int MOXI_ClockIsVirtual(void);
RUNTIME_API void MOXI_ClockAdvance(uint64_t ms);
// Record of requested sleeps (kept in both modes, the last 4096).
RUNTIME_API void MOXI_SleepRecordReset(void);
// Copies up to capacity recorded durations (oldest first); returns how many there are.
RUNTIME_API size_t MOXI_SleepRecordGet(uint32_t* out, size_t capacity);
}
