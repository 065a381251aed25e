// The trace reader: trace lines are recognised by their layout, each dial becomes a timeline
// with gaps, outcome, hang-up and redial wait, and a cut or foreign file is read as far as it
// goes with a note where it stops.
#include "TraceTimeline.h"

#include <sstream>

#include <gtest/gtest.h>

namespace dialup_host {
namespace {

const char kDial[] =
    "2026-12-25 07:16:09.133 [95083] 3 dialup-host: trace started\n"
    "2026-12-25 07:16:09.136 [24536] 4 CDialUpServiceImpl: CDialUpServiceImpl::Connect: entry\n"
    "2026-12-25 07:16:09.140 [24536] 4 CDialUpServiceImpl: CDialUpServiceImpl::Connect: call OS_DIALUP_Connect\n"
    "2026-12-25 07:16:09.150 [26132] 4 CDialUpServiceImpl: CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_OpeningPort\n"
    "2026-12-25 07:16:09.950 [26132] 4 CDialUpServiceImpl: CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_Authenticate\n"
    "2026-12-25 07:16:10.000 [26132] 4 CDialUpServiceImpl: CDialUpServiceImpl::DialupCallBack: connect not success\n"
    "2026-12-25 07:16:10.001 [95083] 3 dialup-host: redial: waiting 2500 ms before attempt 2\n"
    "2026-12-25 07:16:12.501 [24536] 4 CDialUpServiceImpl: CDialUpServiceImpl::Connect: entry\n"
    "2026-12-25 07:16:12.600 [26132] 4 CDialUpServiceImpl: CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_OpeningPort\n"
    "2026-12-25 07:16:12.700 [26132] 4 CDialUpServiceImpl: DialupCallBack: OS_DIALUP_Connected\n"
    "2026-12-25 07:16:20.000 [95083] 1 CDialUpServiceImpl: Disconnect: begin\n"
    "2026-12-25 07:16:20.300 [95083] 1 CDialUpServiceImpl: Disconnect: end\n";

STimeline Read(const std::string& strText) {
    std::istringstream input(strText);
    return ReadTimeline(input);
}

TEST(TraceLine, IsRecognisedByItsLayout) {
    STraceLine line;
    ASSERT_TRUE(ParseTraceLine("2026-12-25 07:16:09.136 [24536] 4 CDialUpServiceImpl: text: with colons", &line));
    EXPECT_EQ(line.strThread, "24536");
    EXPECT_EQ(line.iLevel, 4);
    EXPECT_EQ(line.strModule, "CDialUpServiceImpl");
    EXPECT_EQ(line.strText, "text: with colons");
    STraceLine later;
    ASSERT_TRUE(ParseTraceLine("2026-12-25 07:16:10.001 [1] 3 m: x", &later));
    // 10.001 s less 9.136 s is 865 ms. Only the difference is checked, so the test does not depend
    // on what iMs counts from.
    EXPECT_EQ(later.iMs - line.iMs, 865);
    // After the empty and the plain text, each line breaks the layout in one place: no
    // milliseconds, hour 25, month 13, no brackets round the thread, a level that is no number,
    // nothing after the level, and a T between date and time.
    for (const char* pszLine : {"", "hello", "2026-12-25 07:16:09 [1] 3 m: x", "2026-12-25 25:16:09.136 [1] 3 m: x",
                                "2026-13-25 07:16:09.136 [1] 3 m: x", "2026-12-25 07:16:09.136 1 3 m: x",
                                "2026-12-25 07:16:09.136 [1] x m: x", "2026-12-25 07:16:09.136 [1] 3 ",
                                "2026-12-25T07:16:09.136 [1] 3 m: x"}) {
        SCOPED_TRACE(pszLine);
        EXPECT_FALSE(ParseTraceLine(pszLine, &line));
    }
}

TEST(TraceTimeline, EachDialIsATimelineWithItsGapsOutcomeHangUpAndTheCostliestWait) {
    const STimeline timeline = Read(kDial);
    EXPECT_TRUE(timeline.listNotes.empty()) << timeline.listNotes.front();
    ASSERT_EQ(timeline.listDials.size(), 2u);
    const SDialTimeline& first = timeline.listDials[0];
    EXPECT_EQ(first.strOutcome, "failed");
    // From the entry at 09.136 to the failure at 10.000.
    EXPECT_EQ(first.iDurationMs, 864);
    ASSERT_EQ(first.listSteps.size(), 5u);
    EXPECT_EQ(first.listSteps[3].strStep, "Authenticate");
    // The time at a step counts from the dial's entry, the gap from the step before: 09.950 less
    // 09.136 is 814, and less OpeningPort's 09.150 is 800.
    EXPECT_EQ(first.listSteps[3].iAtMs, 814);
    EXPECT_EQ(first.listSteps[3].iGapMs, 800);
    const SDialTimeline& second = timeline.listDials[1];
    EXPECT_EQ(second.strOutcome, "connected");
    // The wait is booked on the dial that follows it and is not part of that dial's duration,
    // which runs from 12.501 to 12.700, 199 ms.
    EXPECT_EQ(second.iRedialWaitMs, 2500);
    EXPECT_EQ(second.iDurationMs, 199);
    ASSERT_EQ(timeline.listHangUps.size(), 1u);
    EXPECT_EQ(timeline.listHangUps[0].iWaitMs, 300);
    // The redial wait outweighs the longest gap (800 ms) and the hang-up (300 ms).
    EXPECT_EQ(timeline.iCostliestMs, 2500);
    EXPECT_NE(timeline.strCostliest.find("redial wait"), std::string::npos) << timeline.strCostliest;
    const std::string text = TimelineText(timeline);
    EXPECT_NE(text.find("dial 1 at 2026-12-25 07:16:09.136 (line 2): failed after 864 ms"), std::string::npos) << text;
    // The padding before the number is part of the search, so a change of column width fails here.
    EXPECT_NE(text.find("+814 ms  (gap    800 ms)  Authenticate"), std::string::npos) << text;
    EXPECT_NE(text.find("hang-up at line 11: waited 300 ms"), std::string::npos) << text;
    const nlohmann::json json = TimelineJson(timeline);
    EXPECT_EQ(json["dials"][0]["steps"][3]["gap_ms"], 800);
    EXPECT_EQ(json["costliest"]["ms"], 2500);
    EXPECT_EQ(json["hang_ups"][0]["wait_ms"], 300);
}

TEST(TraceTimeline, ACutOrForeignFileIsReadAsFarAsItGoesWithANote) {
    const std::string whole = kDial;
    struct SCase {
        const char* pszName;
        std::string strText;
        size_t nDials;
        // Counts the trace lines accepted before reading stops; the line that stops it is not
        // counted.
        int iLinesRead;
        const char* pszNote;  // part of the first note; null: none
    };
    const std::vector<SCase> kCases = {
        {"empty", "", 0, 0, "the file is empty"},
        {"foreign text", "hello\nworld\n", 0, 0, "line 1 is not a trace line (hello)"},
        {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0", 9), 0, 0, "line 1, the last, is cut short"},
        {"cut inside a line", whole.substr(0, whole.find("OS_DIALUP_Authenticate") - 40), 1, 4, "line 5, the last"},
        {"cut after a step", whole.substr(0, whole.find("2026-12-25 07:16:10.000")), 1, 5,
         "dial 1 (line 2) has no outcome"},
        {"cut without the last line end", whole.substr(0, whole.size() - 1), 2, 12, "has no line end"},
        {"foreign line in the middle", whole.substr(0, whole.find("2026-12-25 07:16:12.501")) + "garbage\n" + whole, 1, 7,
         "line 8 is not a trace line (garbage)"},
        {"hang-up without end", whole.substr(0, whole.rfind("2026-12-25")), 2, 11, "the hang-up at line 11 has no end"},
        {"endless line", std::string(kMaxTraceLineBytes + 10, 'x'), 0, 0, "is longer than"},
        {"control characters are escaped", "\x1b[31mred\n", 0, 0, "(\\x1b[31mred)"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.pszName);
        const STimeline timeline = Read(c.strText);
        EXPECT_EQ(timeline.listDials.size(), c.nDials);
        EXPECT_EQ(timeline.iLinesRead, c.iLinesRead);
        if (c.pszNote == nullptr) {
            EXPECT_TRUE(timeline.listNotes.empty());
        } else {
            ASSERT_FALSE(timeline.listNotes.empty());
            // Only the first note is compared, so a case may bring further notes without failing.
            EXPECT_NE(timeline.listNotes.front().find(c.pszNote), std::string::npos) << timeline.listNotes.front();
            EXPECT_NE(TimelineText(timeline).find("note: "), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace dialup_host
