// The host's network service.
#pragma once

#include "Interface/IBasePlugin.h"

constexpr int32_t kServiceStatusUsable = 2;  // packet service can be used

class INetSrv : public IBaseInterface {
public:
    // *status 2 = packet service usable; *second is not used by the service.
    virtual int32_t DIALUP_CALL GetServiceStatus(int32_t* status, int32_t* second) = 0;
    // *mode is the radio mode; *second is not used by the service.
    virtual int32_t DIALUP_CALL GetNetworkMode(int32_t* mode, int32_t* second) = 0;
};
