// Configuration and call record of the simulated AT port manager. They live in this library
// rather than in the module because the module is unloaded after every call; the tests link
// this library and see the same state the module writes. Every function may be called from any
// thread. The state starts as after SELVATMGRSIM_Reset.
#pragma once

#include "DialUpAbi.h"

#if defined(SELVATMGR_CONTROL_BUILD)
#define SELVATMGR_CONTROL_API DIALUP_ABI_EXPORT
#else
#define SELVATMGR_CONTROL_API DIALUP_ABI_IMPORT
#endif

extern "C" {
// Both results back to success (20000), counts to 0, last ports to -1.
SELVATMGR_CONTROL_API void DIALUP_CALL SELVATMGRSIM_Reset(void);
// What every later SELVATMGR_Open / SELVATMGR_Close returns.
SELVATMGR_CONTROL_API void DIALUP_CALL SELVATMGRSIM_SetOpenResult(int result);
SELVATMGR_CONTROL_API void DIALUP_CALL SELVATMGRSIM_SetCloseResult(int result);
// Calls since the last reset, and the port of the latest one (-1 while there was none).
SELVATMGR_CONTROL_API int DIALUP_CALL SELVATMGRSIM_GetOpenCount(void);
SELVATMGR_CONTROL_API int DIALUP_CALL SELVATMGRSIM_GetCloseCount(void);
SELVATMGR_CONTROL_API int DIALUP_CALL SELVATMGRSIM_GetLastOpenPort(void);
SELVATMGR_CONTROL_API int DIALUP_CALL SELVATMGRSIM_GetLastClosePort(void);

// Called by the module: record one call and return the configured result.
SELVATMGR_CONTROL_API int DIALUP_CALL SELVATMGRSIM_RecordOpen(int port);
SELVATMGR_CONTROL_API int DIALUP_CALL SELVATMGRSIM_RecordClose(int port);
}
