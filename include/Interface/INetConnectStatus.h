// Record sets: cursor objects that carry connection status records and device records to the
// host. A record set returned to the host belongs to it and ends with Release(); one delivered
// to an event handler stays the service's and is read only during the call.
#pragma once

#include "Interface/IBasePlugin.h"

// Numeric device types returned by GetDeviceType().
constexpr int32_t kDeviceTypeDialUp = 0;
constexpr int32_t kDeviceTypeAdsl = 4;
constexpr int32_t kDeviceTypeOther = 5;

class IRecordSet : public IBaseInterface {
public:
    // Cursor on the first record; false when the set is empty.
    virtual bool DIALUP_CALL MoveFirst() = 0;
    // Advances the cursor; false at (or once past) the last record, and the cursor stays at the end.
    virtual bool DIALUP_CALL MoveNext() = 0;
};

// Connection status records. Text pointers stay valid until the set is released; every getter
// reads the record under the cursor and returns its end value when there is none.
class INetConnectStatus : public IRecordSet {
public:
    virtual const WideChar* DIALUP_CALL GetProfileName() = 0;  // null at the end
    virtual const WideChar* DIALUP_CALL GetDeviceName() = 0;   // null at the end
    virtual int32_t DIALUP_CALL GetConnectState() = 0;         // -1 at the end
    virtual int32_t DIALUP_CALL GetDeviceType() = 0;           // 0 at the end
    virtual const WideChar* DIALUP_CALL GetReserved() = 0;     // always null
    DIALUP_INTERFACE_DESTRUCTOR(INetConnectStatus)
};

// Device (modem) records.
class INetConnectDeviceList : public IRecordSet {
public:
    virtual const WideChar* DIALUP_CALL GetDeviceName() = 0;      // null at the end
    virtual const WideChar* DIALUP_CALL GetDeviceTypeName() = 0;  // null at the end
    virtual int32_t DIALUP_CALL GetConnectState() = 0;            // 0 at the end
    virtual int32_t DIALUP_CALL GetDeviceType() = 0;              // 0 at the end
    virtual const WideChar* DIALUP_CALL GetReserved() = 0;        // empty text; null at the end
    DIALUP_INTERFACE_DESTRUCTOR(INetConnectDeviceList)
};
