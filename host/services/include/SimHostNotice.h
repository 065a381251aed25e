// The host's notice service, simulated: a configurable answer and a copy of every notice.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Interface/IHostNotice.h"
#include "SimCalls.h"

enum class EHostNoticeOp { Release, Notify, Count };

class CSimHostNotice : public IHostNotice, public CSimCallRecorder<EHostNoticeOp> {
public:
    using EOp = EHostNoticeOp;

    // Texts longer than this are cut when copied: a missing terminator must not run the copy
    // through the caller's memory without end.
    static constexpr size_t kMaxTextLength = 65536;

    struct SNotice {
        int32_t iReserved;
        int32_t iKind;
        bool bHasText;  // false for a null record or a null text
        std::u16string strText;
    };

    void DIALUP_CALL Release() override;
    int32_t DIALUP_CALL GetErrorCode() override;
    // Copies the record (it is valid only during the call) and returns the configured answer.
    bool DIALUP_CALL Notify(int32_t reserved, const HostNotice* notice) override;

    // Default true.
    void SetAnswer(bool bAnswer) { m_bAnswer.store(bAnswer); }
    std::vector<SNotice> Notices() const;
    size_t NoticeCount() const;

private:
    std::atomic<bool> m_bAnswer{true};
    mutable std::mutex m_mutex;
    std::vector<SNotice> m_listNotices;
};
