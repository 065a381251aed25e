// The host's data service, simulated: configurable answers and copies of what it was sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>

#include "Interface/IDataService.h"
#include "SimCalls.h"

enum class EDataServiceOp { Release, DSSetAPN, SetCdmaAuthInfo, SetQosInfo, Count };

class CSimDataService : public IDataService, public CSimCallRecorder<EDataServiceOp> {
public:
    using EOp = EDataServiceOp;

    CSimDataService() = default;
    // Wipes the credentials copy.
    ~CSimDataService();
    CSimDataService(const CSimDataService&) = delete;
    CSimDataService& operator=(const CSimDataService&) = delete;

    void DIALUP_CALL Release() override;
    int32_t DIALUP_CALL GetErrorCode() override;
    // Each copies the record (a null record is counted, not copied, and answers false), writes
    // the configured out value (default 0) when out is not null and returns the configured answer.
    bool DIALUP_CALL DSSetAPN(const DefinePDPContext* context, int32_t* out) override;
    bool DIALUP_CALL SetCdmaAuthInfo(const CdmaAuthInfo* info, int32_t* out) override;
    bool DIALUP_CALL SetQosInfo(const QosInfo* qos, int32_t* out) override;

    // Answers default to true.
    void SetApnAnswer(bool bAnswer) { m_bApnAnswer.store(bAnswer); }
    void SetCdmaAuthAnswer(bool bAnswer) { m_bCdmaAuthAnswer.store(bAnswer); }
    void SetQosAnswer(bool bAnswer) { m_bQosAnswer.store(bAnswer); }
    void SetOutValue(int32_t iValue) { m_iOutValue.store(iValue); }

    // Copies of the last record received; empty before the first one.
    std::optional<DefinePDPContext> LastPdpContext() const;
    std::optional<CdmaAuthInfo> LastCdmaAuthInfo() const;
    std::optional<QosInfo> LastQosInfo() const;
    // Forgets the records (the credentials copy is wiped).
    void ClearRecords();

private:
    mutable std::mutex m_mutex;
    std::optional<DefinePDPContext> m_optPdpContext;
    std::optional<CdmaAuthInfo> m_optCdmaAuthInfo;
    std::optional<QosInfo> m_optQosInfo;
    std::atomic<bool> m_bApnAnswer{true};
    std::atomic<bool> m_bCdmaAuthAnswer{true};
    std::atomic<bool> m_bQosAnswer{true};
    std::atomic<int32_t> m_iOutValue{0};
};

// Keeps the password out of every printed form of the record (test failure messages included).
void PrintTo(const CdmaAuthInfo& info, std::ostream* pStream);
