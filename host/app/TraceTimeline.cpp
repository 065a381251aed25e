/*
 * Reads a trace line by line and turns it into a list of dials, hang-ups and notes, then prints
 * that as text or JSON. ReadTimeline drives everything: ParseTraceLine splits each line, fixed
 * phrases in its text decide what it means, and Consider keeps the longest wait met so far. The
 * first line that does not parse ends the reading, but what was gathered before it stays in the
 * result. TimelineText and TimelineJson only format a finished STimeline and can be called in
 * either order.
 */
#include "TraceTimeline.h"

#include <cstdio>

namespace dialup_host {

namespace {

// Fixed texts the plug-in and dialup-host trace, as they write them.
const char kDialEntry[] = "Connect: entry";
const char kStepPrefix[] = "DialupCallBack(): OS_DIALUP_";
// Has no parentheses after the callback's name, unlike the step prefix above, so a line with this
// text does not match as a step and can reach the test for the outcome.
const char kConnected[] = "DialupCallBack: OS_DIALUP_Connected";
const char kNotConnected[] = "DialupCallBack: connect not success";
const char kCallPrefix[] = "Connect: call OS_DIALUP_";
const char kStatusFailed[] = "DoSendConnectStatusThread() : 5";
const char kStatusDialled[] = "DoSendConnectStatusThread() : 8";
const char kHangUpBegin[] = "Disconnect: begin";
const char kHangUpEnd[] = "Disconnect: end";
const char kRedialWait[] = "redial: waiting ";

// Accepts plain digits only, with no sign or space, and leaves *pValue alone on failure. Callers
// ask for at most four digits, so the int cannot overflow.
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

std::string Shown(const std::string& strText) {
    // Outside text: control characters are shown escaped, and a long line is cut.
    std::string out;
    // The loop variable has to be unsigned: with a signed char, bytes from 0x80 up would be
    // negative and fall under the test for control characters.
    for (unsigned char c : strText) {
        // The bound is on the output and is tested before each character, so an escape begun at
        // 119 bytes may still carry it to 123 before the dots.
        if (out.size() >= 120) {
            out += "...";
            break;
        }
        if (c < 0x20 || c == 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof(buffer), "\\x%02x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void Consider(STimeline* pTimeline, int64_t iMs, const std::string& strWhat) {
    // Strictly greater, so of two equal waits the earlier one stays. The test for an empty text
    // lets the first candidate in even when it took 0 ms.
    if (iMs > pTimeline->iCostliestMs || pTimeline->strCostliest.empty()) {
        pTimeline->iCostliestMs = iMs;
        pTimeline->strCostliest = strWhat;
    }
}

}  // namespace

bool ParseTraceLine(const std::string& strLine, STraceLine* pLine) {
    // 2026-12-25 07:15:54.927 [58041] 3 dialup-host: trace started
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
    // The size test comes first and lets the fixed positions up to 23 be indexed. Second 60 is
    // allowed for a leap second.
    if (strLine.size() < 24 || !Digits(strLine, 0, 4, &year) || strLine[4] != '-' || !Digits(strLine, 5, 2, &month) ||
        strLine[7] != '-' || !Digits(strLine, 8, 2, &day) || strLine[10] != ' ' || !Digits(strLine, 11, 2, &hour) ||
        strLine[13] != ':' || !Digits(strLine, 14, 2, &minute) || strLine[16] != ':' ||
        !Digits(strLine, 17, 2, &second) || strLine[19] != '.' || !Digits(strLine, 20, 3, &milli) ||
        strLine[23] != ' ' || hour > 23 || minute > 59 || second > 60 || month < 1 || month > 12 || day < 1 ||
        day > 31) {
        return false;
    }
    if (strLine.size() < 26 || strLine[24] != '[') return false;
    // The thread is whatever stands before the first "] ", of any length. In the sample line above
    // the bracket closes at 30, so the level is at 32 and the module starts at 34.
    const size_t close = strLine.find("] ", 25);
    if (close == std::string::npos) return false;
    const size_t levelAt = close + 2;
    int level = 0;
    if (!Digits(strLine, levelAt, 1, &level) || levelAt + 1 >= strLine.size() || strLine[levelAt + 1] != ' ') {
        return false;
    }
    // A colon with a space is tried first, so that a bare colon inside the module does not split
    // it. When there is none, the first bare colon ends the module and the text stays empty.
    const size_t colon = strLine.find(": ", levelAt + 2);
    const size_t moduleEnd = colon != std::string::npos ? colon : strLine.find(':', levelAt + 2);
    if (moduleEnd == std::string::npos) return false;
    // Days counted roughly (31 to a month): enough to order the lines of one trace across midnight.
    const int64_t days = (static_cast<int64_t>(year) * 12 + month) * 31 + day;
    // The value has no calendar meaning; ReadTimeline uses only differences between two of them.
    pLine->iMs = ((days * 24 + hour) * 60 + minute) * 60000LL + second * 1000LL + milli;
    pLine->strThread = strLine.substr(25, close - 25);
    pLine->iLevel = level;
    pLine->strModule = strLine.substr(levelAt + 2, moduleEnd - (levelAt + 2));
    pLine->strText = colon != std::string::npos ? strLine.substr(colon + 2) : std::string();
    return true;
}

STimeline ReadTimeline(std::istream& input) {
    STimeline timeline;
    // Points at the newest element of listDials and is null until the first dial. Growing the
    // vector may move its elements, so the pointer must be taken again after each push_back.
    SDialTimeline* pDial = nullptr;
    int64_t iDialStart = 0;
    int64_t iLastStep = 0;
    // Carries the wait of a redial line to the next dial, which takes it and sets it back to 0, so
    // that a later dial without its own redial line does not inherit it.
    int64_t iPendingWait = 0;
    int64_t iHangUpStart = 0;
    bool bHangUpOpen = false;
    size_t nBytes = 0;
    std::string line;
    int number = 0;
    // Needs pDial to be set. For a dial started at 1000 with steps at 1200 and 1500, the second is
    // stored as 500 from the start with a gap of 300. The duration grows with each step, so it
    // ends at the last one recognised.
    auto addStep = [&](int iLine, const std::string& strStep, int64_t iMs) {
        const int64_t gap = iMs - iLastStep;
        pDial->listSteps.push_back(STimelineStep{iLine, strStep, iMs - iDialStart, gap});
        iLastStep = iMs;
        pDial->iDurationMs = iMs - iDialStart;
        Consider(&timeline, gap,
                 "the gap before " + strStep + " in dial " + std::to_string(timeline.listDials.size()) + " (line " +
                     std::to_string(iLine) + ")");
    };
    for (;;) {
        line.clear();
        // Read by hand so that an endless line stops at the bound instead of filling memory.
        bool bNewline = false;
        bool bTooLong = false;
        for (int c = input.get(); c != EOF; c = input.get()) {
            ++nBytes;
            if (c == '\n') {
                bNewline = true;
                break;
            }
            // Tested before the byte is added, so a line of exactly the bound passes if its
            // newline comes next.
            if (line.size() >= kMaxTraceLineBytes) {
                bTooLong = true;
                break;
            }
            line.push_back(static_cast<char>(c));
        }
        // Only nothing at all means the end. An empty line that has its newline goes on, fails to
        // parse and is noted.
        if (line.empty() && !bNewline && !bTooLong) break;  // the end
        ++number;
        if (bTooLong) {
            timeline.listNotes.push_back("line " + std::to_string(number) + " is longer than " +
                                         std::to_string(kMaxTraceLineBytes) + " bytes: reading stops there");
            break;
        }
        // Lets a trace with CR LF line ends parse the same way.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        STraceLine entry;
        if (!ParseTraceLine(line, &entry)) {
            timeline.listNotes.push_back("line " + std::to_string(number) +
                                         (bNewline ? " is not a trace line (" : ", the last, is cut short or not a trace line (") +
                                         Shown(line) + "): reading stops there");
            break;
        }
        // Set only once the line has parsed, so a line that stops the reading is not counted.
        timeline.iLinesRead = number;
        const std::string& text = entry.strText;
        // The order matters: dial starts, redial waits and hang-ups are recognised whatever state
        // the dial is in, while steps are looked for last and only in a dial without an outcome.
        if (Has(text, kDialEntry)) {
            timeline.listDials.push_back(SDialTimeline());
            pDial = &timeline.listDials.back();
            pDial->iLine = number;
            pDial->strStartedAt = line.substr(0, 23);
            pDial->iRedialWaitMs = iPendingWait;
            iPendingWait = 0;
            iDialStart = entry.iMs;
            iLastStep = entry.iMs;
            pDial->listSteps.push_back(STimelineStep{number, "entry", 0, 0});
        } else if (Has(text, kRedialWait)) {
            // sizeof counts the closing NUL of the phrase, hence the minus one to land right
            // behind it.
            const size_t at = text.find(kRedialWait) + sizeof(kRedialWait) - 1;
            int64_t wait = 0;
            size_t i = at;
            // At most ten digits are taken, which an int64_t always holds. With no digit i stays
            // at the start and the line has no effect.
            for (; i < text.size() && i < at + 10 && text[i] >= '0' && text[i] <= '9'; ++i) wait = wait * 10 + (text[i] - '0');
            if (i > at) {
                iPendingWait = wait;
                // The dial this wait belongs to is not in the list yet, hence the plus one.
                Consider(&timeline, wait,
                         "the redial wait before dial " + std::to_string(timeline.listDials.size() + 1) + " (line " +
                             std::to_string(number) + ")");
            }
        } else if (Has(text, kHangUpBegin)) {
            iHangUpStart = entry.iMs;
            bHangUpOpen = true;
            // The -1 stays if no end follows. A second begin adds a new entry and restarts the
            // clock, and an end without an open begin is ignored.
            timeline.listHangUps.push_back(SHangUp{number, -1});
        } else if (Has(text, kHangUpEnd) && bHangUpOpen) {
            bHangUpOpen = false;
            timeline.listHangUps.back().iWaitMs = entry.iMs - iHangUpStart;
            Consider(&timeline, entry.iMs - iHangUpStart,
                     "the hang-up at line " + std::to_string(timeline.listHangUps.back().iLine));
        } else if (pDial != nullptr && pDial->strOutcome == "no outcome") {
            if (Has(text, kStepPrefix)) {
                addStep(number, text.substr(text.find(kStepPrefix) + sizeof(kStepPrefix) - 1), entry.iMs);
            } else if (Has(text, kCallPrefix)) {
                // The word "call" keeps the request apart from the callback step of the same name.
                addStep(number, "call " + text.substr(text.find(kCallPrefix) + sizeof(kCallPrefix) - 1), entry.iMs);
            } else if (Has(text, kConnected) || Has(text, kStatusDialled)) {
                // Either phrase settles the outcome. When both occur, the first does it and the
                // second adds no step, since this branch is closed once the outcome is set.
                addStep(number, "connected", entry.iMs);
                pDial->strOutcome = "connected";
            } else if (Has(text, kNotConnected) || Has(text, kStatusFailed)) {
                addStep(number, "failed", entry.iMs);
                pDial->strOutcome = "failed";
            }
        }
        // Tested between lines, so the line that crosses the bound is still laid out in full.
        if (nBytes >= kMaxTraceBytes) {
            timeline.listNotes.push_back("the file is larger than " + std::to_string(kMaxTraceBytes) +
                                         " bytes: reading stops after line " + std::to_string(number));
            break;
        }
        // The unfinished line did parse and is already in the result; the note warns that its text
        // may be incomplete.
        if (!bNewline) {
            timeline.listNotes.push_back("the last line, line " + std::to_string(number) + ", has no line end: the file may be cut short");
            break;
        }
    }
    // Only the last dial is checked here; an earlier one without an outcome keeps that word in its
    // own entry.
    if (pDial != nullptr && pDial->strOutcome == "no outcome") {
        timeline.listNotes.push_back("dial " + std::to_string(timeline.listDials.size()) + " (line " +
                                     std::to_string(pDial->iLine) + ") has no outcome: the trace stops before it ends");
    }
    if (bHangUpOpen) {
        timeline.listNotes.push_back("the hang-up at line " + std::to_string(timeline.listHangUps.back().iLine) +
                                     " has no end in the trace");
    }
    // A file whose first line is bad has a note already, so this is left for one with no bytes.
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
            // The plus flag shows the time as an offset from the start of the dial. Two 64-bit
            // numbers at full width and the fixed text still fit the 96 bytes.
            std::snprintf(buffer, sizeof(buffer), "\n  %+8lld ms  (gap %6lld ms)  ", static_cast<long long>(step.iAtMs),
                          static_cast<long long>(step.iGapMs));
            // Step names are cut out of the trace, so they are escaped and bounded before they are
            // shown.
            text += buffer + Shown(step.strStep);
        }
    }
    for (const SHangUp& hangUp : timeline.listHangUps) {
        text += (text.empty() ? "" : "\n") + std::string("hang-up at line ") + std::to_string(hangUp.iLine) + ": " +
                (hangUp.iWaitMs < 0 ? std::string("no end in the trace")
                                    : "waited " + std::to_string(hangUp.iWaitMs) + " ms");
    }
    // Also said when hang-ups were found, because the test is on dials alone.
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

nlohmann::json TimelineJson(const STimeline& timeline) {
    nlohmann::json dials = nlohmann::json::array();
    for (const SDialTimeline& dial : timeline.listDials) {
        nlohmann::json steps = nlohmann::json::array();
        for (const STimelineStep& step : dial.listSteps) {
            steps.push_back({{"line", step.iLine}, {"step", step.strStep}, {"at_ms", step.iAtMs}, {"gap_ms", step.iGapMs}});
        }
        dials.push_back({{"line", dial.iLine},
                         {"started", dial.strStartedAt},
                         {"outcome", dial.strOutcome},
                         {"duration_ms", dial.iDurationMs},
                         {"redial_wait_ms", dial.iRedialWaitMs},
                         {"steps", steps}});
    }
    nlohmann::json hangUps = nlohmann::json::array();
    for (const SHangUp& hangUp : timeline.listHangUps) {
        // null tells a hang-up with no end from one that took 0 ms.
        hangUps.push_back({{"line", hangUp.iLine},
                           {"wait_ms", hangUp.iWaitMs < 0 ? nlohmann::json(nullptr) : nlohmann::json(hangUp.iWaitMs)}});
    }
    nlohmann::json result{{"result", "trace"},     {"ok", true},          {"dials", dials},
                          {"hang_ups", hangUps},   {"lines_read", timeline.iLinesRead},
                          {"notes", timeline.listNotes}};
    // The key is left out when no wait was measured, so a reader must test for it.
    if (!timeline.strCostliest.empty()) {
        result["costliest"] = {{"what", timeline.strCostliest}, {"ms", timeline.iCostliestMs}};
    }
    return result;
}

}  // namespace dialup_host
