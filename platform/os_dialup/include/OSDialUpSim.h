// Control surface of the simulated OS dial-up library. Tests and the host program use it to
// shape how the simulated modem behaves and to read back what the plug-in asked of it.
//
// Conventions:
// - Every function is safe to call from any thread.
// - Text going in and coming out is narrow UTF-8, NUL-terminated; outputs are always bounded by
//   the size the caller gives and always NUL-terminated when that size is at least 1.
// - Fault settings take a count: 0 switches the fault off, n > 0 applies it to the next n calls,
//   OSDIALUPSIM_ALWAYS applies it to every call until it is switched off or Reset is called.
//   An error number of 0 also switches an error fault off.
// - Functions returning int return 0 for success unless documented otherwise.
//
// How the simulated library answers, where its header leaves room:
// - Failures return the error number also written to the error word, except
//   OS_DIALUP_GetConnectionState, which returns -1 so that a failure never reads as 1.
// - Every call works without OS_DIALUP_Init. OS_DIALUP_Free stops the library's threads (bounded),
//   aborts dials in flight, completes hang-ups in flight without telling anyone and forgets
//   registrations and queued events; connections stay. Free returns non-zero when called from
//   inside one of the library's callbacks, where it would wait for itself.
// - Connection-change events reach the callbacks registered when the event is delivered, on the
//   library's event thread: a connection coming up or going down, including a dial hung up
//   while it ran (Disconnected).
// - OS_DIALUP_Connect with a progress callback returns 0 as soon as the dial is under way, with
//   the handle written; every step, the final Connected and a failure then arrive through the
//   callback, on the dial's own thread. Without a callback it blocks until the dial ends and
//   returns its outcome.
// - Hanging up a connection that is still dialling aborts the dial before its next step, with no
//   further report; a blocking Connect then returns OSDIALUPSIM_ERROR_DIAL_ABORTED. As with a real
//   library, a report the dial had already decided on may still arrive on its thread after a
//   hang-up from another thread returned. Hanging up a closed handle answers 0.
// - Every configured delay is slept with MOXI_Sleep, so under the virtual clock it moves the clock
//   forward instead of taking real time.
#pragma once

#include <cstdint>

#include "DialUpAbi.h"

#if defined(OS_DIALUP_BUILD)
#define OSDIALUPSIM_API DIALUP_ABI_EXPORT
#else
#define OSDIALUPSIM_API DIALUP_ABI_IMPORT
#endif

// Fault count: every call until switched off.
#define OSDIALUPSIM_ALWAYS (-1)

// Reserved handles for OSDIALUPSIM_ScheduleDrop.
#define OSDIALUPSIM_LAST_DIALLED 0u           // the connection dialled most recently
#define OSDIALUPSIM_NEXT_DIALLED 0xFFFFFFFFu  // the next dialled connection, once it is up

// Error numbers the simulator produces on its own.
#define OSDIALUPSIM_ERROR_UNKNOWN_HANDLE 6u
#define OSDIALUPSIM_ERROR_NO_MEMORY 8u
#define OSDIALUPSIM_ERROR_INVALID_PARAMETER 87u
#define OSDIALUPSIM_ERROR_DIAL_ABORTED 631u  // hung up while dialling, or the library was stopped

// Longest modem name kept by OS_DIALUP_SetCurrentModemName, in bytes without the NUL.
#define OSDIALUPSIM_MAX_MODEM_NAME 255
// Longest device type of a connection, in UTF-16 units without the NUL (its field holds 16).
#define OSDIALUPSIM_MAX_DEVICE_TYPE 15
// The call record keeps the most recent lines; the per-function counts are never trimmed.
#define OSDIALUPSIM_CALL_RECORD_CAPACITY 4096
// Closed connections remembered for state queries; older ones become unknown handles.
#define OSDIALUPSIM_CLOSED_CAPACITY 256
// Progress states a dial can be given before its final Connected report.
#define OSDIALUPSIM_MAX_PROGRESS_STEPS 32

// What the last OS_DIALUP_Connect asked for. The password itself is never kept.
typedef struct OSDIALUPSIM_DIALSUMMARY {
    char szProfileName[1024];
    char szDeviceName[1024];  // as given in the parameters, before the modem-name fallback
    char szPhoneNumber[128];
    char szApn[512];
    char szUserName[1024];
    int32_t iPasswordLength;  // UTF-16 units
    int32_t iConnectType;
    int32_t iDialFlags;
    int32_t bSkipApn;
} OSDIALUPSIM_DIALSUMMARY;

// What a connection carried while up, as the simulator pretends: its rates times its time up.
typedef struct OSDIALUPSIM_TRAFFIC {
    uint64_t nRxBytes;
    uint64_t nTxBytes;
    uint64_t nRxPackets;
    uint64_t nTxPackets;
    uint64_t nUpMs;  // runtime clock since it came up
} OSDIALUPSIM_TRAFFIC;

extern "C" {
// Back to defaults: stops dials, hang-ups and drops in flight (bounded), forgets connections,
// registrations, queued events, faults, settings, the modem name, the call record and the last
// dial summary. Enumeration blocks still held by callers stay tracked, so a leak stays
// visible. Handles are never reused, even across resets. Non-zero when called from inside one
// of the library's callbacks (it would wait for itself) or when a callback did not return in time.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_Reset(void);

// Non-zero (default): OS_DIALUP_IsReady answers ready. It does not stop dials.
OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetReady(int ready);

// States reported before the final Connected (default 0,1,2,3,4,5,14). count 0: only Connected.
// Non-zero when count is negative, above OSDIALUPSIM_MAX_PROGRESS_STEPS or states is null.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_SetProgressSteps(const int32_t* states, int count);
// Runtime-clock delay before each progress report (default 0).
OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetStepDelay(uint32_t ms);

// The dial fails at progress step stepIndex (0 = first configured state): the progress callback
// gets (that state, error) and the connection never comes up; a blocking Connect returns
// error. A stepIndex at or past the number of configured states fails instead of the final
// report, reported as (OS_DIALUP_Disconnected, error). Non-zero for a negative stepIndex.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_SetDialFailure(int stepIndex, uint32_t error, int count);
// OS_DIALUP_Connect fails at once with error: no progress, handle 0.
OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetConnectFailure(uint32_t error, int count);
// OS_DIALUP_Disconnect of a known handle fails with error; the connection is left as it was.
OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetDisconnectFailure(uint32_t error, int count);

// Runtime-clock delay between OS_DIALUP_Disconnect and the connection going down (default 0).
OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetHangUpDelay(uint32_t ms);
// Non-zero: hang-ups accepted from now on never complete; those connections stay Connected
// until Reset. They do not count as in flight for OSDIALUPSIM_WaitIdle.
OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetHangUpNeverCompletes(int enabled);

// Non-zero: dials run their progress steps, then wait before the final Connected report until
// released with 0 (or hung up, or Reset; at most a few seconds of real time). Lets a test act
// while a dial is under way.
OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_HoldDials(int hold);
// Dials waiting at that hold now.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetDialsHeld(void);
// Non-zero: a dial that has ended (its connection already up, or failed) waits before it tells
// its progress callback, until released with 0 (or Reset; at most a few seconds of real time).
// Lets a test act between the library's change and the caller hearing of it.
OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_HoldFinalReports(int hold);
// Dials waiting at that hold now.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetFinalReportsHeld(void);
// Runtime-clock delay between a connection change and its event reaching the callbacks (default
// 0), as with a real library that announces changes a moment after they happen.
OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetEventDelay(uint32_t ms);
// Non-zero: connection-change events are queued but not delivered until released with 0 (or
// Reset). OSDIALUPSIM_WaitIdle is not idle while events wait.
OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_HoldEvents(int hold);

// OS_DIALUP_GetConnectionState of a known handle answers 1 (state changing) without filling.
OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetStateChanging(int count);
// OS_DIALUP_GetConnectionState of a known handle fails with error.
OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetStateQueryFailure(uint32_t error, int count);
// Non-zero: handles that were hung up, dropped or failed are answered as unknown.
OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetForgetClosedHandles(int enabled);
// OS_DIALUP_EnumConnections fails with error and hands out no block.
OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetEnumFailure(uint32_t error, int count);
// Device type of connections dialled from now on (default "Modem"); cut to
// OSDIALUPSIM_MAX_DEVICE_TYPE. Non-zero for null.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_SetDeviceType(const char* deviceType);

// A connection of the system that was not dialled through the library; it is up at once and
// raises the Connected event. Null texts count as empty; a null or empty device type means
// "Modem". Returns its handle (never 0).
OSDIALUPSIM_API uint32_t DIALUP_CALL OSDIALUPSIM_AddExternalConnection(const char* profileName, const char* deviceName,
                                                                       const char* deviceType);
// Takes an external connection down (Disconnected event). Non-zero when handle is not an
// external connection that is up.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_RemoveExternalConnection(uint32_t handle);

// The connection goes down by itself afterMs of runtime clock from now (Disconnected event).
// handle: a connection that is up, OSDIALUPSIM_LAST_DIALLED, or OSDIALUPSIM_NEXT_DIALLED (the
// delay starts when that dial comes up). Non-zero when there is no such connection up.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_ScheduleDrop(uint32_t handle, uint32_t afterMs);

// Bytes each way a connection pretends to carry per second of runtime clock while it is up
// (default 0), and the bytes of one packet (default 1500; 0 counts as 1).
OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetTraffic(uint32_t rxBytesPerSecond, uint32_t txBytesPerSecond,
                                                        uint32_t bytesPerPacket);
// What a connection that is up (a handle or OSDIALUPSIM_LAST_DIALLED) has carried so far.
// Non-zero when there is no such connection up or traffic is null.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetTraffic(uint32_t handle, OSDIALUPSIM_TRAFFIC* traffic);

// The name last given to OS_DIALUP_SetCurrentModemName; returns its length in bytes.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetCurrentModemName(char* buffer, int bufferBytes);
// Connections that are up (Connected), dialled or external.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetLiveConnectionCount(void);
// Handle written by the last OS_DIALUP_Connect that started a dial (0: none yet).
OSDIALUPSIM_API uint32_t DIALUP_CALL OSDIALUPSIM_GetLastDialledHandle(void);
// Blocks from OS_DIALUP_EnumConnections not yet given back.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetOutstandingEnumBlocks(void);
// Callbacks registered with OS_DIALUP_RegisterEvent.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetRegisteredCallbackCount(void);
// 1 and *summary filled when a Connect with parameters was seen since Reset; 0 otherwise.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetLastDialParams(OSDIALUPSIM_DIALSUMMARY* summary);

// Calls of one OS_DIALUP_ function, by its full name ("OS_DIALUP_Connect"); null: all calls.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetCallCount(const char* functionName);
// Lines in the call record, oldest first, like "OS_DIALUP_Disconnect(handle=3)".
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetCallRecordSize(void);
// 1 and the line copied (cut to bufferBytes) when index is in range; 0 otherwise.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetCallRecord(int index, char* buffer, int bufferBytes);
// Forgets the lines and the counts, nothing else.
OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_ClearCallRecord(void);

// Waits at most timeoutMs of real time until no dial, hang-up or drop is in flight and every
// queued connection-change event has been delivered. 1 = idle, 0 = not idle in time (always 0
// from inside one of the library's callbacks, which would wait for itself).
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_WaitIdle(uint32_t timeoutMs);
}
