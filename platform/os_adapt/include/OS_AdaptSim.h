// Control of the simulated device list behind OS_ADAPT_EnumDevicePortInfo. Every function
// may be called from any thread. The state starts as after OSADAPTSIM_Reset.
#pragma once

#include "OS_Adapt.h"

// Result of the enumeration when nothing else is configured to fail it.
constexpr int32_t kOSAdaptEnumFailure = 30001;

extern "C" {
// Back to one device with one port named "Simulated Modem", no injected failure, no raw
// values, call count and last kind cleared.
OS_ADAPT_API void DIALUP_CALL OSADAPTSIM_Reset(void);
// No devices and no raw values; the failure setting and the call record stay.
OS_ADAPT_API void DIALUP_CALL OSADAPTSIM_ClearDevices(void);
// Appends a device without ports; its index, or -1 when kOSAdaptMaxDevices are listed.
OS_ADAPT_API int DIALUP_CALL OSADAPTSIM_AddDevice(void);
// Appends a port to a listed device; the port's index, or -1 for an unknown device, a device
// with kOSAdaptMaxPorts ports, a null name or a name that does not fit its field with its NUL.
OS_ADAPT_API int DIALUP_CALL OSADAPTSIM_AddPort(int device, const char* name);
// Every later enumeration returns result without touching the buffer; kOSAdaptEnumSuccess
// turns the failure off again.
OS_ADAPT_API void DIALUP_CALL OSADAPTSIM_SetFailure(int result);

// Raw values, for readers that must bound what they read. Each is written into the buffer as
// given, over what the device list would have written, until the next reset or clear.
// The device count field.
OS_ADAPT_API void DIALUP_CALL OSADAPTSIM_SetRawDeviceCount(int32_t count);
// The port count field of device slot device (0 .. kOSAdaptMaxDevices - 1, listed or not);
// 0, or -1 for a slot outside the buffer.
OS_ADAPT_API int DIALUP_CALL OSADAPTSIM_SetRawPortCount(int device, int32_t count);
// All 256 bytes of the name field of port slot port of device slot device, copied as given
// (no NUL needed); 0, or -1 for a slot outside the buffer or a null name.
OS_ADAPT_API int DIALUP_CALL OSADAPTSIM_SetRawPortName(int device, int port, const char* name256);

// Calls of OS_ADAPT_EnumDevicePortInfo since the last reset, failed ones included.
OS_ADAPT_API int DIALUP_CALL OSADAPTSIM_GetCallCount(void);
// The kind passed to the last call, or 0 when there was none.
OS_ADAPT_API int DIALUP_CALL OSADAPTSIM_GetLastKind(void);
}
