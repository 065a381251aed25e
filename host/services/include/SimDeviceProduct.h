// The host's device product service, simulated.
#pragma once

#include <atomic>
#include <cstdint>

#include "Interface/IDeviceMgr.h"
#include "SimCalls.h"

enum class EDeviceProductOp { Release, GetProductType, Count };

class CSimDeviceProduct : public IDeviceProduct, public CSimCallRecorder<EDeviceProductOp> {
public:
    using EOp = EDeviceProductOp;

    void DIALUP_CALL Release() override;
    int32_t DIALUP_CALL GetErrorCode() override;
    int32_t DIALUP_CALL GetProductType() override;

    // Default 0: a UMTS device; kProductTypeCdma (1) makes it a CDMA device.
    void SetProductType(int32_t iType) { m_iProductType.store(iType); }

private:
    std::atomic<int32_t> m_iProductType{0};
};
