// The host's event handler and notice service: prints every message, status record set and
// notice as it arrives, and keeps them so that commands and scenarios can wait for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Interface/IDialUpService.h"
#include "Interface/IHostNotice.h"
#include "Output.h"

namespace dialup_host {

struct SStatusRecord {
    std::string strProfile;
    std::string strDevice;
    int32_t iState = -1;
    int32_t iDeviceType = 0;
};
using StatusSet = std::vector<SStatusRecord>;

// A notice the service gave the host: a question (no device, no network) or a dial error.
struct SNotice {
    int32_t iKind = 0;
    std::string strText;
};

enum class EWaitEnd { Found, TimedOut, Interrupted };

// Positions in the streams: how many messages, status sets and notices had arrived.
struct SStreamPosition {
    size_t nMessages = 0;
    size_t nStatuses = 0;
    size_t nNotices = 0;
};

std::string DeviceTypeName(int32_t iDeviceType);
nlohmann::json StatusRecordJson(const SStatusRecord& record);
std::string StatusRecordText(const SStatusRecord& record);

class CEventLog : public INetConnectEvent, public IHostNotice {
public:
    using Predicate = std::function<bool(const std::vector<std::string>& messages, const std::vector<StatusSet>& statuses)>;
    using ReportPredicate = std::function<bool(const std::vector<std::string>& messages,
                                               const std::vector<StatusSet>& statuses,
                                               const std::vector<SNotice>& notices)>;

    explicit CEventLog(COutput& output) : m_output(output) {}

    // INetConnectEvent: called on the service's two delivery threads.
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus* pStatus) override;
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar* pwszMessage) override;

    // IHostNotice, registered in the container in place of the simulated one: the service asks
    // it whether a dial goes on without a device or without the network.
    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    bool DIALUP_CALL Notify(int32_t reserved, const HostNotice* notice) override;
    void SetNoticeAnswer(bool bAnswer) { m_bNoticeAnswer.store(bAnswer); }

    SStreamPosition Position() const;
    std::vector<std::string> Messages() const;
    std::vector<StatusSet> Statuses() const;

    // Waits at most timeoutMs of real time until pred holds (checked at once, after every
    // arrival and after every Wake); Ctrl-C ends the wait early. It never sleeps: under the
    // virtual clock it costs only the time the reports take to arrive.
    EWaitEnd WaitUntil(const Predicate& pred, uint32_t timeoutMs) const;
    EWaitEnd WaitUntil(const ReportPredicate& pred, uint32_t timeoutMs) const;
    // Lets the waits look again at what they watch besides the streams (a Connect returning).
    void Wake() const;
    // Waits until nothing has arrived for quietMs, at most maxMs in all (Ctrl-C or not).
    void WaitQuiet(uint32_t quietMs, uint32_t maxMs) const;

    // Where a scenario's `wait-for` goes on looking: everything before was matched already.
    SStreamPosition m_cursor;

private:
    void Arrived();

    COutput& m_output;
    std::atomic<bool> m_bNoticeAnswer{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cvArrived;
    std::vector<std::string> m_listMessages;
    std::vector<StatusSet> m_listStatuses;
    std::vector<SNotice> m_listNotices;
    uint64_t m_nArrivals = 0;
};

}  // namespace dialup_host
