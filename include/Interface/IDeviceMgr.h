// The host's device manager, its event sinks and the device product service.
#pragma once

#include "DevDataDef.h"
#include "Interface/IBasePlugin.h"

// Device-initialisation events (IDeviceInitializeEvent).
constexpr int32_t kEventInitDevSuccess = 6008;
constexpr int32_t kEventDeviceChanged = 6016;
// Device-manager events (IDeviceMgrEvent) and the power values of their data.
constexpr int32_t kEventDevicePowerManagement = 6616;
constexpr int32_t kPowerHibernation = 0;
constexpr int32_t kPowerWakeup = 1;

// Sink called by the device manager from its own threads until unregistered. A root interface.
class IDeviceMgrEvent {
public:
    // eventData: for 6616 the first 32-bit integer is the power value; may be null.
    virtual int32_t DIALUP_CALL OnDeviceMgrEvent(int32_t eventNumber, const int32_t* eventData) = 0;
};

class IDeviceInitializeEvent {
public:
    // eventData is not used by the service.
    virtual int32_t DIALUP_CALL OnDeviceInitializeEvent(int32_t eventNumber, const void* eventData) = 0;
};

class IDeviceMgr : public IBaseInterface {
public:
    virtual int32_t DIALUP_CALL RegisterDeviceMgrEvent(IDeviceMgrEvent* sink) = 0;
    virtual int32_t DIALUP_CALL UnRegisterDeviceMgrEvent(IDeviceMgrEvent* sink) = 0;
    virtual int32_t DIALUP_CALL RegisterDeviceInitializeEvent(IDeviceInitializeEvent* sink) = 0;
    virtual int32_t DIALUP_CALL UnRegisterDeviceInitializeEvent(IDeviceInitializeEvent* sink) = 0;
    // True when *out was filled for the port kind asked.
    virtual bool DIALUP_CALL GetPortInfo(int32_t portKind, DevicePort* out) = 0;
};

constexpr int32_t kProductTypeCdma = 1;  // PRODUCT_TYPE_CDMA

class IDeviceProduct : public IBaseInterface {
public:
    virtual int32_t DIALUP_CALL GetProductType() = 0;
};
