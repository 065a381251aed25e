// The host's network service, simulated: configurable or scripted status answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "Interface/INetSrv.h"
#include "SimCalls.h"

enum class ENetSrvOp { Release, GetServiceStatus, GetNetworkMode, Count };

class CSimNetSrv : public INetSrv, public CSimCallRecorder<ENetSrvOp> {
public:
    using EOp = ENetSrvOp;

    void DIALUP_CALL Release() override;
    int32_t DIALUP_CALL GetErrorCode() override;
    // Write the answer into *status / *mode and 0 into *second (null pointers are skipped);
    // return the configured result (default 0).
    int32_t DIALUP_CALL GetServiceStatus(int32_t* status, int32_t* second) override;
    int32_t DIALUP_CALL GetNetworkMode(int32_t* mode, int32_t* second) override;

    // A fixed status (default kServiceStatusUsable); drops any script.
    void SetServiceStatus(int32_t iStatus);
    // Answers these statuses in order, one per call; the last one then repeats.
    void ScriptServiceStatus(const std::vector<int32_t>& listStatuses);
    void SetNetworkMode(int32_t iMode) { m_iNetworkMode.store(iMode); }
    void SetServiceStatusResult(int32_t iResult) { m_iServiceStatusResult.store(iResult); }
    void SetNetworkModeResult(int32_t iResult) { m_iNetworkModeResult.store(iResult); }

private:
    std::mutex m_mutex;
    int32_t m_iServiceStatus = kServiceStatusUsable;
    std::deque<int32_t> m_queScriptedStatuses;
    std::atomic<int32_t> m_iNetworkMode{0};
    std::atomic<int32_t> m_iServiceStatusResult{0};
    std::atomic<int32_t> m_iNetworkModeResult{0};
};
