// The host's event handler and notice service: prints every message, status record set and
// notice as it arrives, and keeps them so that commands and scenarios can wait for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// One stream of reports, numbered from the start of the session. Only the latest kMaxKept are
// kept, so that a session of any length costs the same memory and every look through a stream
// the same time; index from Begin(), never below it.
template <typename T>
class CReportStream {
public:
    static constexpr size_t kMaxKept = 1024;

    // One past the last report ever arrived (the stream's absolute end).
    size_t size() const { return m_nFirst + m_items.size(); }
    // The first index still kept: from, unless the reports there have been let go.
    size_t Begin(size_t from) const { return from < m_nFirst ? m_nFirst : from; }
    const T& operator[](size_t index) const { return m_items[index - m_nFirst]; }
    void Push(T item) {
        m_items.push_back(std::move(item));
        if (m_items.size() > kMaxKept) {
            m_items.pop_front();
            ++m_nFirst;
        }
    }

private:
    std::deque<T> m_items;
    size_t m_nFirst = 0;
};

// Positions in the streams: how many messages, status sets and notices had arrived.
struct SStreamPosition {
    size_t nMessages = 0;
    size_t nStatuses = 0;
    size_t nNotices = 0;
};

std::string DeviceTypeName(int32_t iDeviceType);
nlohmann::json StatusRecordJson(const SStatusRecord& record);
std::string StatusRecordText(const SStatusRecord& record);

using MessageStream = CReportStream<std::string>;
using StatusStream = CReportStream<StatusSet>;
using NoticeStream = CReportStream<SNotice>;

class CEventLog : public INetConnectEvent, public IHostNotice {
public:
    using Predicate = std::function<bool(const MessageStream& messages, const StatusStream& statuses)>;
    using ReportPredicate =
        std::function<bool(const MessageStream& messages, const StatusStream& statuses, const NoticeStream& notices)>;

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
    // Runs look on the streams as they are now, under the log's lock.
    void Inspect(const ReportPredicate& look) const;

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
    MessageStream m_listMessages;
    StatusStream m_listStatuses;
    NoticeStream m_listNotices;
    uint64_t m_nArrivals = 0;
};

}  // namespace dialup_host
