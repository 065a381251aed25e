// The OS dial-up library: plain C functions and the records they exchange. Unless noted each
// returns 0 for success and takes last the address of a 32-bit error word that the caller
// zeroes first and where the library may leave an error number.
#pragma once

#include "DialUpAbi.h"

#if defined(OS_DIALUP_BUILD)
#define OS_DIALUP_API DIALUP_ABI_EXPORT
#else
#define OS_DIALUP_API DIALUP_ABI_IMPORT
#endif

typedef uint32_t OS_DIALUP_HCONN;  // 0 = no connection

// Dialling and connection states.
constexpr int32_t OS_DIALUP_OpeningPort = 0;
constexpr int32_t OS_DIALUP_PortOpened = 1;
constexpr int32_t OS_DIALUP_ConnectDevice = 2;
constexpr int32_t OS_DIALUP_DeviceConnected = 3;
constexpr int32_t OS_DIALUP_AllDevicesConnected = 4;
constexpr int32_t OS_DIALUP_Authenticate = 5;
constexpr int32_t OS_DIALUP_Authenticated = 14;
constexpr int32_t OS_DIALUP_PasswordExpired = 0x1003;
constexpr int32_t OS_DIALUP_Connected = 0x2000;
constexpr int32_t OS_DIALUP_Disconnected = 0x2001;
constexpr uint16_t OS_DIALUP_ERROR_SUCCED = 0;

// Both callbacks: (event or state, 16-bit error number), called on the library's threads.
typedef void(DIALUP_CALL* OS_DIALUP_CALLBACK)(int32_t value, uint16_t error);

// Parameters of one dial. Text fields mirror ProfileData; each is NUL-terminated in its field.
struct DialParams {
    WideChar wszProfileName[256];
    WideChar wszText1[16];
    WideChar wszDeviceName[256];
    WideChar wszUserName[256];
    WideChar wszPassword[256];
    WideChar wszPhoneNumber[32];
    WideChar wszApn[128];
    WideChar wszPdpAddress[32];
    WideChar wszText2[32];
    WideChar wszText3[32];
    WideChar wszText4[32];
    WideChar wszText5[32];
    WideChar wszText6[32];
    uint8_t bSkipApn;
    int32_t nDialFlags;
    int32_t nReserved;
};
static_assert(sizeof(DialParams) == 2796, "DialParams is read by the OS dial-up library");
static_assert(offsetof(DialParams, wszText1) == 0x200, "");
static_assert(offsetof(DialParams, wszDeviceName) == 0x220, "");
static_assert(offsetof(DialParams, wszUserName) == 0x420, "");
static_assert(offsetof(DialParams, wszPassword) == 0x620, "");
static_assert(offsetof(DialParams, wszPhoneNumber) == 0x820, "");
static_assert(offsetof(DialParams, wszApn) == 0x860, "");
static_assert(offsetof(DialParams, wszPdpAddress) == 0x960, "");
static_assert(offsetof(DialParams, wszText2) == 0x9A0, "");
static_assert(offsetof(DialParams, wszText3) == 0x9E0, "");
static_assert(offsetof(DialParams, wszText4) == 0xA20, "");
static_assert(offsetof(DialParams, wszText5) == 0xA60, "");
static_assert(offsetof(DialParams, wszText6) == 0xAA0, "");
static_assert(offsetof(DialParams, bSkipApn) == 0xAE0, "");
static_assert(offsetof(DialParams, nDialFlags) == 0xAE4, "");
static_assert(offsetof(DialParams, nReserved) == 0xAE8, "");

// State of one connection, zero-filled by the caller before every query.
struct DialUpStateInfo {
    int32_t iReserved1;
    int32_t iReserved2;
    int32_t enDialupState;             // OS_DIALUP_Connected, OS_DIALUP_Disconnected, ...
    WideChar wszConnDeviceType[16];    // "PPPoE", "Modem", ...
    WideChar wszConnDeviceName[288];
};
static_assert(sizeof(DialUpStateInfo) == 620, "DialUpStateInfo is filled by the OS dial-up library");
static_assert(offsetof(DialUpStateInfo, enDialupState) == 0x08, "");
static_assert(offsetof(DialUpStateInfo, wszConnDeviceType) == 0x0C, "");
static_assert(offsetof(DialUpStateInfo, wszConnDeviceName) == 0x2C, "");

// Connection enumeration block, allocated by OS_DIALUP_EnumConnections. The handle array ends
// where the first 512-byte entry begins, so the block can describe at most seven connections;
// readers clamp iCount to that.
constexpr int32_t OS_DIALUP_MAX_CONNECTIONS = 7;

struct OS_DIALUP_CONNENTRY {
    uint8_t reserved[12];
    WideChar wszProfileName[250];  // NUL-terminated when the producer terminated it
};
static_assert(sizeof(OS_DIALUP_CONNENTRY) == 0x200, "");
static_assert(offsetof(OS_DIALUP_CONNENTRY, wszProfileName) == 12, "");

struct OS_DIALUP_CONNECTIONS {
    int32_t iCount;  // N; 0 or less: none
    OS_DIALUP_HCONN hConn[OS_DIALUP_MAX_CONNECTIONS];
    OS_DIALUP_CONNENTRY entries[OS_DIALUP_MAX_CONNECTIONS];
};
static_assert(offsetof(OS_DIALUP_CONNECTIONS, hConn) == 4, "");
static_assert(offsetof(OS_DIALUP_CONNECTIONS, entries) == 0x20, "");
static_assert(offsetof(OS_DIALUP_CONNECTIONS, entries) + offsetof(OS_DIALUP_CONNENTRY, wszProfileName) == 0x2C,
              "profile name of connection 0");
static_assert(sizeof(OS_DIALUP_CONNECTIONS) == 0x20 + 0x200 * OS_DIALUP_MAX_CONNECTIONS, "");

// Size in bytes of the buffer handed to OS_DIALUP_GetErrorString.
constexpr int32_t OS_DIALUP_ERROR_TEXT_BYTES = 512;

extern "C" {
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_Init(void);
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_Free(void);
// 0 = ready to dial.
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_IsReady(void);
// The connection-change callback gets OS_DIALUP_Connected or OS_DIALUP_Disconnected whenever
// any dial-up connection of the system comes up or goes down.
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_RegisterEvent(OS_DIALUP_CALLBACK callback, uint32_t* error);
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_UnRegisterEvent(OS_DIALUP_CALLBACK callback, uint32_t* error);
// Writes the new handle into *handle as soon as the dial starts, before the first progress
// report. 0 = connected; otherwise *error holds the error number.
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_Connect(const DialParams* params, int connectType, OS_DIALUP_CALLBACK progress,
                                                OS_DIALUP_HCONN* handle, uint32_t* error);
// 0 = hung up; otherwise the result is the error number.
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_Disconnect(OS_DIALUP_HCONN handle, uint32_t* error);
// 0 = *info filled; 1 = the state is still changing (callers poll while the answer is 1).
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_GetConnectionState(OS_DIALUP_HCONN handle, DialUpStateInfo* info,
                                                           uint32_t* error);
// 0 = *block set to a block the caller gives back with OS_DIALUP_ReleaseConnections.
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_EnumConnections(OS_DIALUP_CONNECTIONS** block, uint32_t* error);
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_ReleaseConnections(OS_DIALUP_CONNECTIONS* block, uint32_t* error);
// Writes the error's text (empty if the library has none) into buffer, bufferBytes bytes long.
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_GetErrorString(int errorNumber, WideChar* buffer, int bufferBytes,
                                                       uint32_t* error);
// The modem used from now on (narrow, NUL-terminated).
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_SetCurrentModemName(const char* modemName);
}
