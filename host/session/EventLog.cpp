/*
 * Takes the service's callbacks, keeps what they report and lets other threads wait for it. A
 * handler copies the data out of its argument, hands the event to COutput, pushes it onto its
 * stream under m_mutex and then calls Arrived, which counts it and wakes the waiters. Callers take
 * Position before they start an action and search from there, so that older reports do not match.
 * Predicates run with m_mutex held and must not call a method of this log that locks it, since the
 * mutex is not recursive.
 */
#include "EventLog.h"

#include <chrono>

#include "Console.h"
#include "Interrupt.h"
#include "Meanings.h"
#include "Text.h"

namespace dialup_host {

namespace {

// Bounds for what a handler reads: a text without its NUL, a cursor that never reaches the end.
constexpr size_t kMaxTextUnits = 4096;
constexpr size_t kMaxRecords = 1024;
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

}  // namespace

std::string DeviceTypeName(int32_t iDeviceType) {
    switch (iDeviceType) {
        case kDeviceTypeDialUp:
            return "DialUp";
        case kDeviceTypeAdsl:
            return "ADSL";
        default:
            return "other";
    }
}

nlohmann::json StatusRecordJson(const SStatusRecord& record) {
    return nlohmann::json{{"profile", record.strProfile},
                          {"device", record.strDevice},
                          {"state", record.iState},
                          {"state_name", StateName(record.iState)},
                          {"device_type", DeviceTypeName(record.iDeviceType)}};
}

std::string StatusRecordText(const SStatusRecord& record) {
    // The names come from the plug-in's records, which carry whatever the settings gave them.
    const std::string profile = record.strProfile.empty() ? "(no profile)" : ShowText(record.strProfile, kMaxShownFieldChars);
    const std::string device = record.strDevice.empty() ? "(no device)" : ShowText(record.strDevice, kMaxShownFieldChars);
    return profile + " on " + device + ": " + std::to_string(record.iState) + " " + StateName(record.iState) + " [" +
           DeviceTypeName(record.iDeviceType) + "]";
}

// A null pStatus, or a list without a first profile name, still prints "no connections" and stores
// an empty set. That set counts as an arrival, which matters to waits that only look for the
// status stream to grow, such as WaitForInitReport.
int32_t DIALUP_CALL CEventLog::OnNetConnectStatus(INetConnectStatus* pStatus) {
    StatusSet records;
    if (pStatus != nullptr) {
        // The service leaves the cursor on the first record; walk from there to the end.
        while (records.size() < kMaxRecords && pStatus->GetProfileName() != nullptr) {
            SStatusRecord record;
            record.strProfile = Utf16ToUtf8(pStatus->GetProfileName(), kMaxTextUnits);
            record.strDevice = Utf16ToUtf8(pStatus->GetDeviceName(), kMaxTextUnits);
            record.iState = pStatus->GetConnectState();
            record.iDeviceType = pStatus->GetDeviceType();
            records.push_back(record);
            if (!pStatus->MoveNext()) {
                break;
            }
        }
    }
    nlohmann::json list = nlohmann::json::array();
    std::string text;
    for (const SStatusRecord& record : records) {
        list.push_back(StatusRecordJson(record));
        text += (text.empty() ? "" : "; ") + StatusRecordText(record);
    }
    // Printed before the set is pushed, so a waiter that finds the report and prints its own
    // result does so after the event's line. The move below empties records, so every use of it
    // has to come first.
    m_output.Event(nlohmann::json{{"event", "status"}, {"records", list}},
                   "  status  " + (records.empty() ? std::string("no connections") : text));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listStatuses.Push(std::move(records));
    }
    Arrived();
    return 0;
}

int32_t DIALUP_CALL CEventLog::OnNetConnectMessage(const WideChar* pwszMessage) {
    const std::string text = Utf16ToUtf8(pwszMessage, kMaxTextUnits);
    const std::string meaning = MessageMeaning(text);
    m_output.StepProgress(IsMessageCode(text) ? meaning : "error");
    m_output.Event(nlohmann::json{{"event", "message"}, {"text", text}, {"meaning", meaning}},
                   IsMessageCode(text) ? "  " + text + "  " + meaning
                                       : "  error text  " + ShowText(text, kMaxShownFieldChars));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listMessages.Push(text);
    }
    Arrived();
    return 0;
}

bool DIALUP_CALL CEventLog::Notify(int32_t /*reserved*/, const HostNotice* notice) {
    // Read once, so that the answer printed, the one in the JSON and the one returned agree even
    // if SetNoticeAnswer runs meanwhile.
    const bool bAnswer = m_bNoticeAnswer.load();
    if (notice == nullptr) {
        return bAnswer;
    }
    const std::string text = Utf16ToUtf8(notice->pwszText, kMaxTextUnits);
    // Only the questions about a missing device or network take an answer; a dial error is
    // told to the host for its information.
    const bool bQuestion = notice->iKind == kHostNoticeNoDevice || notice->iKind == kHostNoticeNoNetRegister;
    nlohmann::json object{{"event", "notice"}, {"kind", notice->iKind}, {"text", text}};
    if (bQuestion) {
        object["answer"] = bAnswer;
    }
    m_output.Event(object, "  notice  " + std::to_string(notice->iKind) + "  " + ShowText(text, kMaxShownFieldChars) +
                               (bQuestion ? std::string(" (the host answers ") + (bAnswer ? "go on)" : "stop)") : ""));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listNotices.Push(SNotice{notice->iKind, text});
    }
    Arrived();
    return bAnswer;
}

void CEventLog::Arrived() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nArrivals;
    }
    m_cvArrived.notify_all();
    // The program's main loop may be asleep until something happens.
    WakeWaiter();
}

// These are absolute counts and do not shrink when old reports are let go. After 1030 messages
// 1024 are kept, from index 6 on, and the position is still 1030; a search from 3 has to start at
// Begin(3), which is 6.
SStreamPosition CEventLog::Position() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return SStreamPosition{m_listMessages.size(), m_listStatuses.size(), m_listNotices.size()};
}

void CEventLog::Inspect(const ReportPredicate& look) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    look(m_listMessages, m_listStatuses, m_listNotices);
}

EWaitEnd CEventLog::WaitUntil(const Predicate& pred, uint32_t timeoutMs) const {
    return WaitUntil(
        [&pred](const MessageStream& messages, const StatusStream& statuses, const NoticeStream&) {
            return pred(messages, statuses);
        },
        timeoutMs);
}

// The predicate is tested before Ctrl-C and the deadline, so a report that is already there wins
// over both, and a timeout of 0 still gets one look.
EWaitEnd CEventLog::WaitUntil(const ReportPredicate& pred, uint32_t timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (pred(m_listMessages, m_listStatuses, m_listNotices)) {
            return EWaitEnd::Found;
        }
        if (Interrupted()) {
            return EWaitEnd::Interrupted;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return EWaitEnd::TimedOut;
        }
        // Waits for 20 ms or for what is left, whichever is shorter: with 5 ms to go it waits 5.
        // The short slices let the loop notice Ctrl-C and move the progress line when nothing
        // arrives. The wait releases m_mutex, without which no handler could push.
        const auto slice = deadline - now < kWaitSlice ? deadline - now : kWaitSlice;
        m_output.TickProgress();
        m_cvArrived.wait_for(lock, slice);
    }
}

void CEventLog::Wake() const {
    // Taken once so that a waiter between its check and its wait cannot miss the wake-up.
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cvArrived.notify_all();
}

// The quiet period starts at the call and starts again whenever the arrival count has changed.
// With 250 and 3000, a single report after 200 ms ends the wait at about 450 ms, while a steady
// stream of reports ends it at about 3000.
void CEventLog::WaitQuiet(uint32_t quietMs, uint32_t maxMs) const {
    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + std::chrono::milliseconds(maxMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    uint64_t seen = m_nArrivals;
    auto quietSince = start;
    // Not cut short by Ctrl-C: it runs while the program winds down, and it is bounded.
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= limit || now - quietSince >= std::chrono::milliseconds(quietMs)) {
            return;
        }
        m_cvArrived.wait_for(lock, kWaitSlice);
        if (m_nArrivals != seen) {
            seen = m_nArrivals;
            quietSince = std::chrono::steady_clock::now();
        }
    }
}

}  // namespace dialup_host
