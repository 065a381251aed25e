// The host's AT command sender, simulated: records what it is told.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "Interface/IATSender.h"
#include "SimCalls.h"

enum class EATSenderOp { Release, StopAtSend, SetPortNO, Count };

class CSimATSender : public IATSender, public CSimCallRecorder<EATSenderOp> {
public:
    using EOp = EATSenderOp;

    void DIALUP_CALL Release() override;
    int32_t DIALUP_CALL GetErrorCode() override;
    void DIALUP_CALL StopAtSend() override;
    void DIALUP_CALL SetPortNO(int32_t port) override;

    // Every SetPortNO value in the order received.
    std::vector<int32_t> PortNumbers() const;

private:
    mutable std::mutex m_mutex;
    std::vector<int32_t> m_listPortNumbers;
};
