// The trace library: one line per call (time, thread, level, module, text).
#pragma once

#include "DialUpAbi.h"

#if defined(TRACESRV_BUILD)
#define TRACESRV_API DIALUP_ABI_EXPORT
#else
#define TRACESRV_API DIALUP_ABI_IMPORT
#endif

// Receives every line as it is written; used by tests to assert on traces.
typedef void (*TraceSrvSink)(void* context, int level, const char* module, const char* text);

extern "C" {
// Writes one line. Never waits for the disk unless the line is level 1 or the buffer is full.
TRACESRV_API void DIALUP_CALL TraceSrv_Trace(int level, const char* module, const char* text);

// Host control. Without Open, the file named by the environment variable DIALUP_TRACE is used
// when it is set; otherwise nothing is written to a file. 0 = opened.
TRACESRV_API int TraceSrv_Open(const char* path);
TRACESRV_API void TraceSrv_Close(void);
TRACESRV_API void TraceSrv_Flush(void);
// The system error number (errno) of the first failure to open or to write the trace file since
// the last Open, or 0. A file that failed a write is closed: a trace with a hole in it would
// read as complete.
TRACESRV_API int TraceSrv_LastError(void);
// Non-zero: write every line at once (slower; for hosts that must not lose a line on a crash).
TRACESRV_API void TraceSrv_SetFlushEveryLine(int enabled);
// One sink at a time; null removes it. Called on the tracing thread, one line at a time.
TRACESRV_API void TraceSrv_SetSink(TraceSrvSink sink, void* context);
}
