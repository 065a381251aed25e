// Cursor objects over a snapshot of records. Not locked: one thread walks a set at a time.
#pragma once

#include <vector>

#include "ConnectStatus.h"
#include "Interface/IDialUpService.h"

// Numeric device type of a device type text: "ADSL" 4, "DialUp" 0, anything else 5.
int32_t DeviceTypeCode(const WideString& deviceType);

class CNetConnectStatusImpl : public INetConnectStatus {
public:
    CNetConnectStatusImpl();
    DIALUP_DESTRUCTOR_SLOT(CNetConnectStatusImpl)

    void DIALUP_CALL Release() override;
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    bool DIALUP_CALL MoveFirst() override;
    bool DIALUP_CALL MoveNext() override;
    const WideChar* DIALUP_CALL GetProfileName() override;
    const WideChar* DIALUP_CALL GetDeviceName() override;
    int32_t DIALUP_CALL GetConnectState() override;
    int32_t DIALUP_CALL GetDeviceType() override;
    const WideChar* DIALUP_CALL GetReserved() override { return nullptr; }
    DIALUP_IMPLEMENTATION_DESTRUCTOR(CNetConnectStatusImpl);

    // Append copies, then put the cursor on the first record. A fill that runs out of memory
    // keeps what it copied.
    void AddStatus(const ConnectStatus& record);
    void SetStatusList(const ConnectStatusList& list);

private:
    const ConnectStatus* Current() const;

    std::vector<ConnectStatus> m_vecRecords;
    std::vector<ConnectStatus>::iterator m_itCurrent;
};

class CNetConnectDeviceListImpl : public INetConnectDeviceList {
public:
    CNetConnectDeviceListImpl();
    DIALUP_DESTRUCTOR_SLOT(CNetConnectDeviceListImpl)

    void DIALUP_CALL Release() override;
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    bool DIALUP_CALL MoveFirst() override;
    bool DIALUP_CALL MoveNext() override;
    const WideChar* DIALUP_CALL GetDeviceName() override;
    const WideChar* DIALUP_CALL GetDeviceTypeName() override;
    int32_t DIALUP_CALL GetConnectState() override;
    int32_t DIALUP_CALL GetDeviceType() override;
    const WideChar* DIALUP_CALL GetReserved() override;
    DIALUP_IMPLEMENTATION_DESTRUCTOR(CNetConnectDeviceListImpl);

    void SetDeviceList(const DeviceRecordList& list);

private:
    const DeviceRecord* Current() const;

    std::vector<DeviceRecord> m_vecRecords;
    std::vector<DeviceRecord>::iterator m_itCurrent;
};
