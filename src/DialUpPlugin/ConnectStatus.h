// Records the service keeps and hands out in record sets. Copies are independent values.
#pragma once

#include <list>

#include "OSDialUp/OS_DialUp_Interface.h"
#include "WideString.h"

// One dial-up connection as the service knows it.
struct ConnectStatus {
    WideString wstrProfileName;
    WideString wstrDeviceName;
    WideString wstrDeviceType;  // "ADSL", "DialUp" or "Unknown"
    OS_DIALUP_HCONN hRasConn = 0;
    int32_t enConnectState = -1;
};
using ConnectStatusList = std::list<ConnectStatus>;

// One modem as the modem enumeration reports it.
struct DeviceRecord {
    WideString wstrDeviceName;
    WideString wstrDeviceType;
    WideString wstrReserved1;
    WideString wstrReserved2;
    int32_t enConnectState = -1;
};
using DeviceRecordList = std::list<DeviceRecord>;
