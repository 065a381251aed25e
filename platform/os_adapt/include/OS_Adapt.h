// The OS adaptation library: enumeration of the system's devices and their ports.
#pragma once

#include "OSAdapt/OS_Adapt_Interface.h"

#if defined(OS_ADAPT_BUILD)
#define OS_ADAPT_API DIALUP_ABI_EXPORT
#else
#define OS_ADAPT_API DIALUP_ABI_IMPORT
#endif

extern "C" {
// Fills *buffer with the devices of the given kind and returns kOSAdaptEnumSuccess. Only
// kOSAdaptEnumKindModem is known; any other kind, a null buffer or a failure of the system
// returns another value and leaves the buffer untouched.
OS_ADAPT_API int DIALUP_CALL OS_ADAPT_EnumDevicePortInfo(int kind, _OS_ADAPT_DEVICEBUFFER* buffer);
}
