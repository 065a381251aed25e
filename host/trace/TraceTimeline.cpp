#include "TraceTimeline.h"

#include <cstdio>
#include <cstring>

#include "Text.h"

namespace dialup_host {

namespace {

// Fixed texts the plug-in and dialup-host trace, as they write them.
const char kDialEntry[] = "Connect: entry";
const char kStepPrefix[] = "DialupCallBack(): OS_DIALUP_";
const char kConnected[] = "DialupCallBack: OS_DIALUP_Connected";
const char kNotConnected[] = "DialupCallBack: connect not success";
const char kCallPrefix[] = "Connect: call OS_DIALUP_";
const char kStatusFailed[] = "DoSendConnectStatusThread() : 5";
const char kStatusDialled[] = "DoSendConnectStatusThread() : 8";
const char kHangUpBegin[] = "Disconnect: begin";
const char kHangUpEnd[] = "Disconnect: end";
const char kRedial[] = "redial: ";
const char kWaiting[] = "waiting ";
const char kResumed[] = "resumed: redialling ";
const char kDropped[] = " dropped: redialling in ";

bool Digits(const std::string& s, size_t at, size_t count, int* pValue) {
    if (at + count > s.size()) return false;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    *pValue = value;
    return true;
}

bool Has(const std::string& strText, const char* pszPart) { return strText.find(pszPart) != std::string::npos; }

// Outside text: control characters and bytes that are not UTF-8 are shown escaped, and a long
// line is cut.
std::string Shown(const std::string& strText) { return ShowText(strText, 120); }

// The costliest wait so far gives way to a longer one; its description is made only then.
template <typename Describe>
void Consider(STimeline* pTimeline, int64_t iMs, const Describe& describe) {
    if (iMs > pTimeline->iCostliestMs || pTimeline->strCostliest.empty()) {
        pTimeline->iCostliestMs = iMs;
        pTimeline->strCostliest = describe();
    }
}

// The digits of "... N ms" at the end of strText after position at; false when there are none.
bool WaitAtEnd(const std::string& strText, size_t at, int64_t* piMs) {
    const std::string suffix = " ms";
    if (strText.size() < at + suffix.size() + 1 ||
        strText.compare(strText.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    const size_t end = strText.size() - suffix.size();
    size_t i = end;
    while (i > at && strText[i - 1] >= '0' && strText[i - 1] <= '9') --i;
    if (i == end || end - i > 10 || i == 0 || strText[i - 1] != ' ') return false;
    int64_t value = 0;
    for (size_t k = i; k < end; ++k) value = value * 10 + (strText[k] - '0');
    *piMs = value;
    return true;
}

// The wait before the next dial that a redial line announces: "waiting N ms before attempt K",
// "PROFILE dropped: redialling in N ms", "resumed: redialling PROFILE in N ms".
bool RedialWait(const std::string& strText, int64_t* piMs) {
    const size_t at = strText.find(kRedial);
    if (at == std::string::npos) return false;
    const size_t what = at + sizeof(kRedial) - 1;
    if (strText.compare(what, sizeof(kWaiting) - 1, kWaiting) == 0) {
        const size_t digits = what + sizeof(kWaiting) - 1;
        int64_t value = 0;
        size_t i = digits;
        for (; i < strText.size() && i < digits + 10 && strText[i] >= '0' && strText[i] <= '9'; ++i) {
            value = value * 10 + (strText[i] - '0');
        }
        if (i == digits) return false;
        *piMs = value;
        return true;
    }
    const bool bResumed = strText.compare(what, sizeof(kResumed) - 1, kResumed) == 0;
    const size_t dropped = strText.find(kDropped, what);
    if (!bResumed && dropped == std::string::npos) return false;
    // The profile's name comes before the number: the number is read from the end.
    const size_t in = strText.rfind(" in ");
    return in != std::string::npos && in >= what && WaitAtEnd(strText, in + 3, piMs);
}

// Reads a stream line by line through a buffer of its own, each line bounded.
class CLineSource {
public:
    enum class ERead { Line, LastLine, TooLong, End };

    explicit CLineSource(std::istream& input) : m_input(input), m_buffer(64 * 1024) {}

    // The next line without its end; LastLine: it had no line end. *pnBytes counts what was read.
    ERead Next(std::string* pLine, size_t* pnBytes) {
        pLine->clear();
        for (;;) {
            if (m_at == m_end && !Fill()) return pLine->empty() ? ERead::End : ERead::LastLine;
            const char* pStart = m_buffer.data() + m_at;
            const size_t available = m_end - m_at;
            const char* pNewline = static_cast<const char*>(std::memchr(pStart, '\n', available));
            const size_t take = pNewline != nullptr ? static_cast<size_t>(pNewline - pStart) : available;
            if (pLine->size() + take > kMaxTraceLineBytes) {
                *pnBytes += kMaxTraceLineBytes - pLine->size() + 1;
                return ERead::TooLong;
            }
            pLine->append(pStart, take);
            m_at += take;
            *pnBytes += take;
            if (pNewline != nullptr) {
                ++m_at;
                ++*pnBytes;
                return ERead::Line;
            }
        }
    }

private:
    bool Fill() {
        if (m_bEnd) return false;
        m_input.read(m_buffer.data(), static_cast<std::streamsize>(m_buffer.size()));
        m_at = 0;
        m_end = static_cast<size_t>(m_input.gcount());
        m_bEnd = m_end == 0;
        return !m_bEnd;
    }

    std::istream& m_input;
    std::vector<char> m_buffer;
    size_t m_at = 0;
    size_t m_end = 0;
    bool m_bEnd = false;
};

// How many notes of one kind a file gets before the rest are only counted.
constexpr int kMaxNotesOfAKind = 5;

}  // namespace

bool ParseTraceLine(const std::string& strLine, STraceLine* pLine) {
    // 2026-12-25 07:15:54.927 [58041] 3 dialup-host: trace started
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
    if (strLine.size() < 24 || !Digits(strLine, 0, 4, &year) || strLine[4] != '-' || !Digits(strLine, 5, 2, &month) ||
        strLine[7] != '-' || !Digits(strLine, 8, 2, &day) || strLine[10] != ' ' || !Digits(strLine, 11, 2, &hour) ||
        strLine[13] != ':' || !Digits(strLine, 14, 2, &minute) || strLine[16] != ':' ||
        !Digits(strLine, 17, 2, &second) || strLine[19] != '.' || !Digits(strLine, 20, 3, &milli) ||
        strLine[23] != ' ' || hour > 23 || minute > 59 || second > 60 || month < 1 || month > 12 || day < 1 ||
        day > 31) {
        return false;
    }
    if (strLine.size() < 26 || strLine[24] != '[') return false;
    const size_t close = strLine.find("] ", 25);
    if (close == std::string::npos) return false;
    const size_t levelAt = close + 2;
    int level = 0;
    if (!Digits(strLine, levelAt, 1, &level) || levelAt + 1 >= strLine.size() || strLine[levelAt + 1] != ' ') {
        return false;
    }
    const size_t colon = strLine.find(": ", levelAt + 2);
    const size_t moduleEnd = colon != std::string::npos ? colon : strLine.find(':', levelAt + 2);
    if (moduleEnd == std::string::npos) return false;
    // Days counted roughly (31 to a month): enough to order the lines of one trace across midnight.
    const int64_t days = (static_cast<int64_t>(year) * 12 + month) * 31 + day;
    pLine->iMs = ((days * 24 + hour) * 60 + minute) * 60000LL + second * 1000LL + milli;
    pLine->strThread = strLine.substr(25, close - 25);
    pLine->iLevel = level;
    pLine->strModule = strLine.substr(levelAt + 2, moduleEnd - (levelAt + 2));
    pLine->strText = colon != std::string::npos ? strLine.substr(colon + 2) : std::string();
    return true;
}

STimeline ReadTimeline(std::istream& input) {
    STimeline timeline;
    // A dial without its outcome yet: the thread that called Connect, and the thread its steps
    // come from (the library's), so that dials from different threads are kept apart.
    struct SOpenDial {
        size_t nDial = 0;
        std::string strCaller;
        std::string strSteps;
        bool bCalled = false;  // its Connect has called the library
        int64_t iStart = 0;
        int64_t iLastStep = 0;
    };
    std::vector<SOpenDial> listOpen;
    // A hang-up without its end yet, by the thread that began it.
    struct SOpenHangUp {
        size_t nHangUp = 0;
        std::string strThread;
        int64_t iStart = 0;
    };
    std::vector<SOpenHangUp> listOpenHangUps;
    int64_t iPendingWait = 0;
    // The latest time stamp so far: a line stamped before it (a clock set back, a stamp from the
    // past) counts as this time, so that no gap is negative and none is made up.
    bool bAnyTime = false;
    int64_t iLatestMs = 0;
    int nClockNotes = 0;
    size_t nBytes = 0;
    std::string line;
    int number = 0;
    CLineSource source(input);
    auto findOpen = [&](const std::string& strThread) -> SOpenDial* {
        for (SOpenDial& open : listOpen) {
            if (open.strCaller == strThread || open.strSteps == strThread) return &open;
        }
        return nullptr;
    };
    // The dial a step of this thread belongs to: the one of its thread, else the oldest whose
    // steps have not begun, first among those that have called the library (the thread then
    // belongs to it).
    auto dialOfStep = [&](const std::string& strThread) -> SOpenDial* {
        SOpenDial* pOpen = findOpen(strThread);
        if (pOpen != nullptr) return pOpen;
        for (const bool bCalledOnly : {true, false}) {
            for (SOpenDial& open : listOpen) {
                if (open.strSteps.empty() && (open.bCalled || !bCalledOnly)) {
                    open.strSteps = strThread;
                    return &open;
                }
            }
        }
        return nullptr;
    };
    auto addStep = [&](SOpenDial* pOpen, int iLine, const std::string& strStep, int64_t iMs) {
        SDialTimeline& dial = timeline.listDials[pOpen->nDial];
        const int64_t gap = iMs - pOpen->iLastStep;
        dial.listSteps.push_back(STimelineStep{iLine, strStep, iMs - pOpen->iStart, gap});
        pOpen->iLastStep = iMs;
        dial.iDurationMs = iMs - pOpen->iStart;
        const size_t nDial = pOpen->nDial + 1;
        Consider(&timeline, gap, [&] {
            return "the gap before " + Shown(strStep) + " in dial " + std::to_string(nDial) + " (line " + std::to_string(iLine) +
                   ")";
        });
    };
    auto endDial = [&](SOpenDial* pOpen, int iLine, const char* pszOutcome, int64_t iMs) {
        addStep(pOpen, iLine, pszOutcome, iMs);
        timeline.listDials[pOpen->nDial].strOutcome = pszOutcome;
        listOpen.erase(listOpen.begin() + (pOpen - listOpen.data()));
    };
    for (;;) {
        const CLineSource::ERead read = source.Next(&line, &nBytes);
        if (read == CLineSource::ERead::End) break;
        ++number;
        if (read == CLineSource::ERead::TooLong) {
            timeline.listNotes.push_back("line " + std::to_string(number) + " is longer than " +
                                         std::to_string(kMaxTraceLineBytes) + " bytes: reading stops there");
            break;
        }
        const bool bNewline = read == CLineSource::ERead::Line;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        STraceLine entry;
        if (!ParseTraceLine(line, &entry)) {
            timeline.listNotes.push_back("line " + std::to_string(number) +
                                         (bNewline ? " is not a trace line (" : ", the last, is cut short or not a trace line (") +
                                         Shown(line) + "): reading stops there");
            break;
        }
        timeline.iLinesRead = number;
        if (bAnyTime && entry.iMs < iLatestMs) {
            if (++nClockNotes <= kMaxNotesOfAKind) {
                timeline.listNotes.push_back("line " + std::to_string(number) + " is stamped " +
                                             std::to_string(iLatestMs - entry.iMs) +
                                             " ms before a line above it (the clock went back): it counts as no later "
                                             "than that line");
            }
            entry.iMs = iLatestMs;
        }
        bAnyTime = true;
        iLatestMs = entry.iMs;
        const std::string& text = entry.strText;
        int64_t wait = 0;
        if (Has(text, kDialEntry)) {
            // A thread that calls Connect again has given up on its dial before.
            for (auto it = listOpen.begin(); it != listOpen.end(); ++it) {
                if (it->strCaller == entry.strThread) {
                    listOpen.erase(it);
                    break;
                }
            }
            timeline.listDials.push_back(SDialTimeline());
            SDialTimeline& dial = timeline.listDials.back();
            dial.iLine = number;
            dial.strStartedAt = line.substr(0, 23);
            dial.iRedialWaitMs = iPendingWait;
            iPendingWait = 0;
            dial.listSteps.push_back(STimelineStep{number, "entry", 0, 0});
            SOpenDial open;
            open.nDial = timeline.listDials.size() - 1;
            open.strCaller = entry.strThread;
            open.iStart = entry.iMs;
            open.iLastStep = entry.iMs;
            listOpen.push_back(open);
        } else if (RedialWait(text, &wait)) {
            iPendingWait = wait;
            const size_t nNext = timeline.listDials.size() + 1;
            Consider(&timeline, wait, [&] {
                return "the redial wait before dial " + std::to_string(nNext) + " (line " + std::to_string(number) + ")";
            });
        } else if (Has(text, kHangUpBegin)) {
            timeline.listHangUps.push_back(SHangUp{number, -1});
            listOpenHangUps.push_back(SOpenHangUp{timeline.listHangUps.size() - 1, entry.strThread, entry.iMs});
        } else if (Has(text, kHangUpEnd)) {
            // The end of this thread's hang-up; else of the only one open.
            auto it = listOpenHangUps.begin();
            while (it != listOpenHangUps.end() && it->strThread != entry.strThread) ++it;
            if (it == listOpenHangUps.end() && listOpenHangUps.size() == 1) it = listOpenHangUps.begin();
            if (it != listOpenHangUps.end()) {
                SHangUp& hangUp = timeline.listHangUps[it->nHangUp];
                hangUp.iWaitMs = entry.iMs - it->iStart;
                const int iBegin = hangUp.iLine;
                Consider(&timeline, hangUp.iWaitMs, [&] { return "the hang-up at line " + std::to_string(iBegin); });
                listOpenHangUps.erase(it);
            }
        } else if (Has(text, kStepPrefix)) {
            SOpenDial* pOpen = dialOfStep(entry.strThread);
            if (pOpen != nullptr) {
                addStep(pOpen, number, text.substr(text.find(kStepPrefix) + sizeof(kStepPrefix) - 1), entry.iMs);
            }
        } else if (Has(text, kCallPrefix)) {
            SOpenDial* pOpen = findOpen(entry.strThread);
            if (pOpen != nullptr) {
                pOpen->bCalled = true;
                addStep(pOpen, number, "call " + text.substr(text.find(kCallPrefix) + sizeof(kCallPrefix) - 1), entry.iMs);
            }
        } else if (Has(text, kConnected) || Has(text, kNotConnected)) {
            SOpenDial* pOpen = dialOfStep(entry.strThread);
            if (pOpen != nullptr) endDial(pOpen, number, Has(text, kConnected) ? "connected" : "failed", entry.iMs);
        } else if (Has(text, kStatusDialled) || Has(text, kStatusFailed)) {
            // The status thread serves every dial: its report ends the oldest dial whose steps
            // have not begun (one its library never called back, such as a refused one), or the
            // only one open.
            SOpenDial* pOpen = nullptr;
            for (SOpenDial& open : listOpen) {
                if (open.strSteps.empty()) {
                    pOpen = &open;
                    break;
                }
            }
            if (pOpen == nullptr && listOpen.size() == 1) pOpen = &listOpen.front();
            if (pOpen != nullptr) endDial(pOpen, number, Has(text, kStatusDialled) ? "connected" : "failed", entry.iMs);
        }
        if (nBytes >= kMaxTraceBytes) {
            timeline.listNotes.push_back("the file is larger than " + std::to_string(kMaxTraceBytes) +
                                         " bytes: reading stops after line " + std::to_string(number));
            break;
        }
        if (!bNewline) {
            timeline.listNotes.push_back("the last line, line " + std::to_string(number) + ", has no line end: the file may be cut short");
            break;
        }
    }
    if (nClockNotes > kMaxNotesOfAKind) {
        timeline.listNotes.push_back(std::to_string(nClockNotes - kMaxNotesOfAKind) +
                                     " more lines are stamped before a line above them");
    }
    for (const SOpenDial& open : listOpen) {
        timeline.listNotes.push_back("dial " + std::to_string(open.nDial + 1) + " (line " +
                                     std::to_string(timeline.listDials[open.nDial].iLine) +
                                     ") has no outcome: the trace stops before it ends");
    }
    for (const SOpenHangUp& open : listOpenHangUps) {
        timeline.listNotes.push_back("the hang-up at line " + std::to_string(timeline.listHangUps[open.nHangUp].iLine) +
                                     " has no end in the trace");
    }
    if (timeline.iLinesRead == 0 && timeline.listNotes.empty()) {
        timeline.listNotes.push_back("the file is empty");
    }
    return timeline;
}

std::string TimelineText(const STimeline& timeline) {
    std::string text;
    int index = 0;
    for (const SDialTimeline& dial : timeline.listDials) {
        ++index;
        text += (text.empty() ? "" : "\n") + std::string("dial ") + std::to_string(index) + " at " + dial.strStartedAt +
                " (line " + std::to_string(dial.iLine) + "): " + dial.strOutcome + " after " +
                std::to_string(dial.iDurationMs) + " ms";
        if (dial.iRedialWaitMs > 0) {
            text += " (redial, after a wait of " + std::to_string(dial.iRedialWaitMs) + " ms)";
        }
        for (const STimelineStep& step : dial.listSteps) {
            char buffer[96];
            std::snprintf(buffer, sizeof(buffer), "\n  %+8lld ms  (gap %6lld ms)  ", static_cast<long long>(step.iAtMs),
                          static_cast<long long>(step.iGapMs));
            text += buffer + Shown(step.strStep);
        }
    }
    for (const SHangUp& hangUp : timeline.listHangUps) {
        text += (text.empty() ? "" : "\n") + std::string("hang-up at line ") + std::to_string(hangUp.iLine) + ": " +
                (hangUp.iWaitMs < 0 ? std::string("no end in the trace")
                                    : "waited " + std::to_string(hangUp.iWaitMs) + " ms");
    }
    if (timeline.listDials.empty()) {
        text += (text.empty() ? "" : "\n") + std::string("no dial in the trace");
    }
    if (!timeline.strCostliest.empty()) {
        text += "\nmost costly: " + timeline.strCostliest + ", " + std::to_string(timeline.iCostliestMs) + " ms";
    }
    for (const std::string& note : timeline.listNotes) {
        text += "\nnote: " + note;
    }
    return text;
}

namespace {

std::string Dumped(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json StepJson(const STimelineStep& step) {
    return {{"line", step.iLine}, {"step", step.strStep}, {"at_ms", step.iAtMs}, {"gap_ms", step.iGapMs}};
}

nlohmann::json DialJson(const SDialTimeline& dial, nlohmann::json steps) {
    return {{"line", dial.iLine},
            {"started", dial.strStartedAt},
            {"outcome", dial.strOutcome},
            {"duration_ms", dial.iDurationMs},
            {"redial_wait_ms", dial.iRedialWaitMs},
            {"steps", std::move(steps)}};
}

nlohmann::json HangUpJson(const SHangUp& hangUp) {
    return {{"line", hangUp.iLine},
            {"wait_ms", hangUp.iWaitMs < 0 ? nlohmann::json(nullptr) : nlohmann::json(hangUp.iWaitMs)}};
}

// StepJson(step) as text, written straight (keys in the order a dump gives them): a long dial
// has a million of these.
void AppendStepJson(const STimelineStep& step, std::string* pOut) {
    *pOut += "{\"at_ms\":" + std::to_string(step.iAtMs) + ",\"gap_ms\":" + std::to_string(step.iGapMs) +
             ",\"line\":" + std::to_string(step.iLine) + ",\"step\":";
    bool bPlain = true;
    for (const char c : step.strStep) {
        bPlain = bPlain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    }
    if (bPlain) {
        *pOut += '"';
        *pOut += step.strStep;
        *pOut += '"';
    } else {
        *pOut += Dumped(nlohmann::json(step.strStep));
    }
    *pOut += '}';
}

// The result without its dials and hang-ups, which the callers add in their own way.
nlohmann::json TimelineHead(const STimeline& timeline) {
    nlohmann::json result{{"result", "trace"},
                          {"ok", true},
                          {"dials", nlohmann::json::array()},
                          {"hang_ups", nlohmann::json::array()},
                          {"lines_read", timeline.iLinesRead},
                          {"notes", timeline.listNotes}};
    if (!timeline.strCostliest.empty()) {
        result["costliest"] = {{"what", timeline.strCostliest}, {"ms", timeline.iCostliestMs}};
    }
    return result;
}

}  // namespace

nlohmann::json TimelineJson(const STimeline& timeline) {
    nlohmann::json result = TimelineHead(timeline);
    for (const SDialTimeline& dial : timeline.listDials) {
        nlohmann::json steps = nlohmann::json::array();
        for (const STimelineStep& step : dial.listSteps) steps.push_back(StepJson(step));
        result["dials"].push_back(DialJson(dial, std::move(steps)));
    }
    for (const SHangUp& hangUp : timeline.listHangUps) result["hang_ups"].push_back(HangUpJson(hangUp));
    return result;
}

std::string TimelineJsonLine(const STimeline& timeline, const nlohmann::json& extra) {
    nlohmann::json head = TimelineHead(timeline);
    for (auto it = extra.begin(); it != extra.end(); ++it) head[it.key()] = it.value();
    // The empty arrays of the head are where the dials and hang-ups go. Their keys cannot occur
    // earlier in the text: a quote inside a string is written escaped.
    std::string dials = "[";
    for (const SDialTimeline& dial : timeline.listDials) {
        if (dials.size() > 1) dials += ',';
        std::string object = Dumped(DialJson(dial, nlohmann::json::array()));
        std::string steps = "[";
        for (const STimelineStep& step : dial.listSteps) {
            if (steps.size() > 1) steps += ',';
            AppendStepJson(step, &steps);
        }
        steps += ']';
        const std::string empty = "\"steps\":[]";
        object.replace(object.find(empty), empty.size(), "\"steps\":" + steps);
        dials += object;
    }
    dials += ']';
    std::string hangUps = "[";
    for (const SHangUp& hangUp : timeline.listHangUps) {
        if (hangUps.size() > 1) hangUps += ',';
        hangUps += Dumped(HangUpJson(hangUp));
    }
    hangUps += ']';
    std::string line = Dumped(head);
    const std::string emptyDials = "\"dials\":[]";
    line.replace(line.find(emptyDials), emptyDials.size(), "\"dials\":" + dials);
    const std::string emptyHangUps = "\"hang_ups\":[]";
    line.replace(line.find(emptyHangUps), emptyHangUps.size(), "\"hang_ups\":" + hangUps);
    return line;
}

}  // namespace dialup_host
