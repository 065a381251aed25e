// Reads a trace file the plug-in wrote (--trace) and lays each dial out as a timeline: its
// steps with the time from its start and the gap before each, its outcome, the hang-up and its
// wait, and the redial waits between dials; then which wait or retry cost the most. A file that
// is cut short or is no trace is read as far as it goes, with a note where it stops.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dialup_host {

// One line of a trace: "YYYY-MM-DD HH:MM:SS.mmm [THREAD] LEVEL MODULE: TEXT".
struct STraceLine {
    int64_t iMs = 0;  // milliseconds since midnight of its day, plus whole days
    std::string strThread;
    int iLevel = 0;
    std::string strModule;
    std::string strText;
};

// False when the line is not a trace line.
bool ParseTraceLine(const std::string& strLine, STraceLine* pLine);

struct STimelineStep {
    int iLine = 0;          // in the file, from 1
    std::string strStep;    // "entry", "OpeningPort", "connected", "failed", ...
    int64_t iAtMs = 0;      // from the dial's start
    int64_t iGapMs = 0;     // since the step before
};

struct SDialTimeline {
    int iLine = 0;
    std::string strStartedAt;  // the trace's own time stamp of the start
    std::vector<STimelineStep> listSteps;
    std::string strOutcome = "no outcome";  // connected, failed, no outcome
    int64_t iDurationMs = 0;
    // The wait the back-off said before this dial (0: not a redial).
    int64_t iRedialWaitMs = 0;
};

struct SHangUp {
    int iLine = 0;
    int64_t iWaitMs = -1;  // begin to end; -1: the end is not in the file
};

struct STimeline {
    std::vector<SDialTimeline> listDials;
    std::vector<SHangUp> listHangUps;
    int iLinesRead = 0;
    // Where and why reading stopped before the end, or what is left unfinished; "" when whole.
    std::vector<std::string> listNotes;
    // The most costly wait: a gap inside a dial, a hang-up or a redial wait; "" when none.
    std::string strCostliest;
    int64_t iCostliestMs = 0;
};

// Bounds: a file larger than this or a line longer than this stops the reading there.
constexpr size_t kMaxTraceBytes = 64u * 1024u * 1024u;
constexpr size_t kMaxTraceLineBytes = 64u * 1024u;

STimeline ReadTimeline(std::istream& input);
std::string TimelineText(const STimeline& timeline);
nlohmann::json TimelineJson(const STimeline& timeline);
// The same as one line of JSON text, with the fields of extra added at the top; made a dial and
// a step at a time, so that a long trace costs the text it prints, not a tree of every step.
std::string TimelineJsonLine(const STimeline& timeline, const nlohmann::json& extra);

}  // namespace dialup_host
