// The test's control of the scripted stand-in rasapi32.dll. The tests find these functions with
// GetProcAddress in the rasapi32.dll the process loaded, so that they steer the very module the
// backend calls.
#pragma once

#include <windows.h>

#include <ras.h>

#include <cstdint>

// One step of a dial: after delayMs the notifier gets this state and error (error != 0 ends it).
struct RasStandInStep {
    DWORD dwState;
    DWORD dwError;
    DWORD dwDelayMs;
};

// What the stand-in was given and when (microseconds of QueryPerformanceCounter).
struct RasStandInRecord {
    LONG lDialCalls;
    LONG lDialCallsEntered;              // RasDialW calls under way while SetDialCallTime holds them
    LONG lHangUpCalls;
    LONG lStatusCalls;
    LONG lStatusCallsAfterHangUp;
    LONG lEnumCalls;
    LONG lEnumTooSmall;
    LONG lEntrySetCalls;
    LONG lEntryGetCalls;
    LONG lEntryGetTooSmall;
    LONG lNotificationRegistrations;
    LONG lErrorStringCalls;
    DWORD dwNotifierType;
    DWORD dwEntryBytes;                  // bytes of the last entry written
    unsigned char entryBytes[8192];      // the last entry written, as given
    wchar_t wszDialEntry[RAS_MaxEntryName + 1];
    wchar_t wszDialPhone[RAS_MaxPhoneNumber + 1];
    wchar_t wszDialUser[UNLEN + 1];
    wchar_t wszDialPassword[PWLEN + 1];  // the test checks that it arrived; kept in memory only
    int64_t llDialCalledUs;
    int64_t llConnectedReportedUs;       // just before the notifier got RASCS_Connected
    int64_t llConnectedReturnedUs;       // the notifier returned from it
    int64_t llHangUpCalledUs;
    int64_t llHandleReleasedUs;          // the first status answer ERROR_INVALID_HANDLE after it
    int64_t llHandleReleaseDueUs;        // when the script lets the handle go (hang-up + linger)
    int64_t llInNotifierUs;              // time spent inside the caller's notifier, all calls of the dial
    // The dwSize of the last record of each kind the stand-in was given, and how many it refused
    // for their size (ERROR_INVALID_SIZE).
    DWORD dwConnSize;                    // RASCONNW, RasEnumConnectionsW
    DWORD dwStatusSize;                  // RASCONNSTATUSW, RasGetConnectStatusW
    DWORD dwEntrySize;                   // RASENTRYW, RasSetEntryPropertiesW / RasGetEntryPropertiesW
    DWORD dwDialParamsSize;              // RASDIALPARAMSW, RasDialW
    LONG lSizeRefusals;
};

extern "C" {
typedef void(WINAPI* RasStandInResetCall)(void);
// The steps of every following dial (at most 32).
typedef void(WINAPI* RasStandInSetScriptCall)(const RasStandInStep* steps, int count);
// RasDialW itself returns this error (0: it starts the dial).
typedef void(WINAPI* RasStandInSetRefusalCall)(DWORD error);
// RasGetConnectStatusW goes on answering for this long after RasHangUpW.
typedef void(WINAPI* RasStandInSetHangUpLingerCall)(DWORD ms);
// Connections of other programs listed by RasEnumConnectionsW beside ours.
typedef void(WINAPI* RasStandInSetForeignConnectionsCall)(int count);
// RasGetEntryPropertiesW asks for this many bytes beyond the entry.
typedef void(WINAPI* RasStandInSetEntryExtraCall)(DWORD bytes);
// RasDialW takes this long before it hands out the handle and starts the dial.
typedef void(WINAPI* RasStandInSetDialCallTimeCall)(DWORD ms);
// RasGetErrorStringW fails (nonzero) or answers "stand-in text <n>".
typedef void(WINAPI* RasStandInSetErrorStringFailsCall)(int fails);
// The line drops every connected connection: its status turns RASCS_Disconnected and the
// disconnection notification is signalled.
typedef void(WINAPI* RasStandInDropCall)(void);
typedef void(WINAPI* RasStandInGetRecordCall)(RasStandInRecord* record);
// The Windows version whose record sizes the stand-in takes, as a WINVER number: 0x0601 (the
// default) Windows 7 and what came before it, 0x0600 Vista and before, 0x0501 XP and before.
// A newer record is refused with ERROR_INVALID_SIZE, as such a system does.
typedef void(WINAPI* RasStandInSetSystemVersionCall)(DWORD winver);
}
