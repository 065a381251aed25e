// Port information that the host's device manager fills.
#pragma once

#include "DialUpAbi.h"

struct DevicePort {
    char szDeviceName[261];  // NUL-terminated when the producer terminated it; read bounded
    int32_t iPortNo;         // AT/modem port number of the device
};
static_assert(sizeof(DevicePort) == 268, "DevicePort is filled by the device manager");
static_assert(offsetof(DevicePort, szDeviceName) == 0, "");
static_assert(offsetof(DevicePort, iPortNo) == 264, "");

// Port kinds asked of IDeviceMgr::GetPortInfo.
constexpr int32_t kPortKindModem = 0;
constexpr int32_t kPortKindSecondPdp = 4;
