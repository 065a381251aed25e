// Records of the OS adaptation library's device and port enumeration (little-endian, 4-byte
// aligned, laid out by that library).
#pragma once

#include "DialUpAbi.h"

struct _OS_ADAPT_PORTINFO {
    char szPortName[256];  // NUL-terminated when the producer terminated it; read bounded
    int32_t iReserved1;
    int32_t iReserved2;
};
static_assert(sizeof(_OS_ADAPT_PORTINFO) == 264, "filled by the OS adaptation library");
static_assert(offsetof(_OS_ADAPT_PORTINFO, iReserved1) == 256, "");
static_assert(offsetof(_OS_ADAPT_PORTINFO, iReserved2) == 260, "");

constexpr int32_t kOSAdaptMaxPorts = 16;
constexpr int32_t kOSAdaptMaxDevices = 64;

struct _OS_ADAPT_DEVICEINFO {
    char szReserved1[128];
    int32_t iPortCount;  // valid entries of ports; clamp to [0, 16] on read
    _OS_ADAPT_PORTINFO ports[kOSAdaptMaxPorts];
    char szReserved2[128];
};
static_assert(sizeof(_OS_ADAPT_DEVICEINFO) == 4484, "filled by the OS adaptation library");
static_assert(offsetof(_OS_ADAPT_DEVICEINFO, iPortCount) == 128, "");
static_assert(offsetof(_OS_ADAPT_DEVICEINFO, ports) == 132, "");
static_assert(offsetof(_OS_ADAPT_DEVICEINFO, szReserved2) == 4356, "");

struct _OS_ADAPT_DEVICEBUFFER {
    int32_t iDeviceCount;  // clamp to [0, 64] on read
    _OS_ADAPT_DEVICEINFO devices[kOSAdaptMaxDevices];
};
static_assert(sizeof(_OS_ADAPT_DEVICEBUFFER) == 286980, "enumeration buffer");
static_assert(offsetof(_OS_ADAPT_DEVICEBUFFER, devices) == 4, "");

constexpr int32_t kOSAdaptEnumKindModem = 1;
constexpr int32_t kOSAdaptEnumSuccess = 30000;
