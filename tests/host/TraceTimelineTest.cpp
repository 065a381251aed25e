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

// Feeds a string to the reader as a stream, so a test can hold a whole trace file in its source.
STimeline Read(const std::string& strText) {
    std::istringstream input(strText);
    return ReadTimeline(input);
}

TEST(TraceLine, IsRecognisedByItsLayout) {
    STraceLine line;
    // The text has a colon of its own: the module ends at the first ": " after the level, and the
    // rest stays whole.
    ASSERT_TRUE(ParseTraceLine("2026-12-25 07:16:09.136 [24536] 4 CDialUpServiceImpl: text: with colons", &line));
    EXPECT_EQ(line.strThread, "24536");
    EXPECT_EQ(line.iLevel, 4);
    EXPECT_EQ(line.strModule, "CDialUpServiceImpl");
    EXPECT_EQ(line.strText, "text: with colons");
    STraceLine later;
    ASSERT_TRUE(ParseTraceLine("2026-12-25 07:16:10.001 [1] 3 m: x", &later));
    // From 09.136 to 10.001 is 865 ms; the difference carries over the change of second.
    EXPECT_EQ(later.iMs - line.iMs, 865);
    // Apart from the first two, these lines each break the layout in one place: no milliseconds,
    // hour 25, month 13, a thread without brackets, a level that is not a digit, nothing after the
    // level, and a T between date and time.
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
    // The streamed front() is evaluated only when the check fails, which is when the list has an
    // entry; on an empty list it is never reached.
    EXPECT_TRUE(timeline.listNotes.empty()) << timeline.listNotes.front();
    ASSERT_EQ(timeline.listDials.size(), 2u);
    const SDialTimeline& first = timeline.listDials[0];
    EXPECT_EQ(first.strOutcome, "failed");
    // From the Connect entry at 09.136 to the failure at 10.000.
    EXPECT_EQ(first.iDurationMs, 864);
    // The five steps are the entry, the call, OpeningPort, Authenticate and the failure itself, so
    // the outcome line counts as a step.
    ASSERT_EQ(first.listSteps.size(), 5u);
    EXPECT_EQ(first.listSteps[3].strStep, "Authenticate");
    // iAtMs counts from the start of the dial (09.950 less 09.136 is 814) and iGapMs from the step
    // before it (09.950 less 09.150 is 800).
    EXPECT_EQ(first.listSteps[3].iAtMs, 814);
    EXPECT_EQ(first.listSteps[3].iGapMs, 800);
    const SDialTimeline& second = timeline.listDials[1];
    EXPECT_EQ(second.strOutcome, "connected");
    // The wait belongs to the dial that follows it and is not part of that dial's duration, which
    // runs from 12.501 to 12.700, or 199 ms.
    EXPECT_EQ(second.iRedialWaitMs, 2500);
    EXPECT_EQ(second.iDurationMs, 199);
    ASSERT_EQ(timeline.listHangUps.size(), 1u);
    EXPECT_EQ(timeline.listHangUps[0].iWaitMs, 300);
    // The redial wait of 2500 ms outweighs the longest gap, 800 ms, and the hang-up, 300 ms.
    EXPECT_EQ(timeline.iCostliestMs, 2500);
    EXPECT_NE(timeline.strCostliest.find("redial wait"), std::string::npos) << timeline.strCostliest;
    const std::string text = TimelineText(timeline);
    EXPECT_NE(text.find("dial 1 at 2026-12-25 07:16:09.136 (line 2): failed after 864 ms"), std::string::npos) << text;
    EXPECT_NE(text.find("+814 ms  (gap    800 ms)  Authenticate"), std::string::npos) << text;
    EXPECT_NE(text.find("hang-up at line 11: waited 300 ms"), std::string::npos) << text;
    const nlohmann::json json = TimelineJson(timeline);
    EXPECT_EQ(json["dials"][0]["steps"][3]["gap_ms"], 800);
    EXPECT_EQ(json["costliest"]["ms"], 2500);
    EXPECT_EQ(json["hang_ups"][0]["wait_ms"], 300);
}

// The JSON line is made a step at a time; it says what the tree says, odd step names too.
TEST(TraceTimeline, TheJsonLineIsTheTimelinesJson) {
    // A step name with a quote, a backslash, a control byte and a byte that is not UTF-8, which
    // are the characters a hand-made JSON line could get wrong.
    const std::string odd =
        "2026-12-25 07:16:09.151 [26132] 4 CDialUpServiceImpl: CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_"
        "Q\"uo\\te\x01\xff\n";
    // The four inputs are the plain trace, the same trace with the odd step put in before
    // Authenticate, an empty file and a foreign one, so empty lists and notes are covered as well.
    for (const std::string& text : {std::string(kDial), std::string(kDial).insert(std::string(kDial).find("2026-12-25 07:16:09.950"), odd),
                                    std::string(), std::string("garbage\n")}) {
        const STimeline timeline = Read(text);
        const nlohmann::json extra{{"ok", true}, {"path", "a \"path\""}};
        nlohmann::json expected = TimelineJson(timeline);
        // The extra keys sit at the top level beside the timeline's own, and one of the same name
        // would replace the timeline's value.
        for (auto it = extra.begin(); it != extra.end(); ++it) expected[it.key()] = it.value();
        // Bytes that are not UTF-8 become U+FFFD in both.
        expected = nlohmann::json::parse(expected.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        // Both sides are compared as parsed values, so the order of keys and the spacing of the
        // line do not matter; that it has no line break is checked on its own.
        const std::string line = TimelineJsonLine(timeline, extra);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(nlohmann::json::parse(line), expected) << line;
    }
}

// The waits a persisted redial writes when a link drops or a redial resumes count as the wait
// before the next dial, as the back-off's own waits do; a profile named with " in " is no trouble.
TEST(TraceTimeline, PersistedRedialWaitsAreTheWaitBeforeTheNextDial) {
    struct SCase {
        const char* pszName;
        const char* pszWaitLine;  // the text after "dialup-host: "
        int64_t iWaitMs;
    };
    // The figure is the last "in N ms" of the line. The profile name in the fourth case holds " in
    // 5 ms" itself, and the answer must still be 1234, not 5.
    const SCase kCases[] = {
        {"back-off", "redial: waiting 2500 ms before attempt 2", 2500},
        {"dropped", "redial: UMTS dropped: redialling in 40412 ms", 40412},
        {"resumed", "redial: resumed: redialling UMTS in 3000 ms", 3000},
        {"resumed, a name with digits and in", "redial: resumed: redialling net in 5 ms x in 1234 ms", 1234},
        {"not a wait", "redial: keeping UMTS up: a drop is redialled", 0},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.pszName);
        // The stamps leave 40000 ms between the wait line and the next Connect in each case, while
        // the expected waits differ (40412, 3000, 1234). The figure therefore has to come from the
        // text of the line and not from the clock.
        const std::string text = std::string("2026-12-25 07:16:09.136 [24536] 4 CDialUpServiceImpl: CDialUpServiceImpl::Connect: entry\n"
                                             "2026-12-25 07:16:09.150 [26132] 4 CDialUpServiceImpl: DialupCallBack: OS_DIALUP_Connected\n"
                                             "2026-12-25 07:16:20.000 [95083] 3 dialup-host: ") +
                                 c.pszWaitLine +
                                 "\n"
                                 "2026-12-25 07:17:00.000 [24536] 4 CDialUpServiceImpl: CDialUpServiceImpl::Connect: entry\n"
                                 "2026-12-25 07:17:00.100 [26132] 4 CDialUpServiceImpl: DialupCallBack: OS_DIALUP_Connected\n";
        const STimeline timeline = Read(text);
        ASSERT_EQ(timeline.listDials.size(), 2u);
        EXPECT_EQ(timeline.listDials[1].iRedialWaitMs, c.iWaitMs);
        // Without a wait there is no redial remark to look for. With one, even the shortest, 1234
        // ms, is longer than the gaps inside the two dials, 14 and 100 ms.
        if (c.iWaitMs > 0) {
            EXPECT_EQ(timeline.iCostliestMs, c.iWaitMs);
            EXPECT_NE(timeline.strCostliest.find("the redial wait before dial 2"), std::string::npos) << timeline.strCostliest;
            EXPECT_NE(TimelineText(timeline).find("(redial, after a wait of " + std::to_string(c.iWaitMs) + " ms)"),
                      std::string::npos);
        }
    }
}

// Two dials from different threads whose lines interleave stay apart: each has its own steps,
// outcome and duration, from the thread that called Connect and the thread its steps come from.
TEST(TraceTimeline, InterleavedDialsFromDifferentThreadsAreKeptApart) {
    // Threads 1 and 2 call Connect, and threads 11 and 22 bring the steps. Thread 11's first step
    // comes when thread 1 alone has reached the call to OS_DIALUP_Connect, and thread 22's first
    // step comes after thread 2 has reached it too. The order of these lines is what ties each
    // callback thread to its dial.
    const STimeline timeline = Read(
        "2026-12-25 07:16:09.000 [1] 4 CDialUpServiceImpl: CDialUpServiceImpl::Connect: entry\n"
        "2026-12-25 07:16:09.010 [2] 4 CDialUpServiceImpl: CDialUpServiceImpl::Connect: entry\n"
        "2026-12-25 07:16:09.020 [1] 4 CDialUpServiceImpl: CDialUpServiceImpl::Connect: call OS_DIALUP_Connect\n"
        "2026-12-25 07:16:09.030 [11] 4 CDialUpServiceImpl: CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_OpeningPort\n"
        "2026-12-25 07:16:09.040 [2] 4 CDialUpServiceImpl: CDialUpServiceImpl::Connect: call OS_DIALUP_Connect\n"
        "2026-12-25 07:16:09.050 [22] 4 CDialUpServiceImpl: CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_OpeningPort\n"
        "2026-12-25 07:16:09.060 [11] 4 CDialUpServiceImpl: CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_PortOpened\n"
        "2026-12-25 07:16:09.070 [22] 4 CDialUpServiceImpl: CDialUpServiceImpl::DialupCallBack: connect not success\n"
        "2026-12-25 07:16:09.500 [11] 4 CDialUpServiceImpl: DialupCallBack: OS_DIALUP_Connected\n");
    EXPECT_TRUE(timeline.listNotes.empty()) << timeline.listNotes.front();
    ASSERT_EQ(timeline.listDials.size(), 2u);
    const SDialTimeline& first = timeline.listDials[0];
    const SDialTimeline& second = timeline.listDials[1];
    EXPECT_EQ(first.strOutcome, "connected");
    EXPECT_EQ(first.iDurationMs, 500);
    ASSERT_EQ(first.listSteps.size(), 5u);  // entry, call, OpeningPort, PortOpened, connected
    EXPECT_EQ(first.listSteps[3].strStep, "PortOpened");
    // PortOpened at 09.060 is measured from the same dial's OpeningPort at 09.030, giving 30 ms.
    // Measured from the line above it, which is the other dial's at 09.050, it would be 10.
    EXPECT_EQ(first.listSteps[3].iGapMs, 30);
    EXPECT_EQ(second.strOutcome, "failed");
    EXPECT_EQ(second.iDurationMs, 60);
    ASSERT_EQ(second.listSteps.size(), 4u);  // entry, call, OpeningPort, failed
    // iLine is the line's number in the file, counted from 1, not its place within the dial.
    EXPECT_EQ(second.listSteps[2].iLine, 6);
}

// A clock that goes back: a line stamped before one above it counts as no later than that line,
// and a note says so; no gap or wait is negative and none is made up by the jump back.
TEST(TraceTimeline, AClockThatGoesBackKeepsTheFiguresSaneWithANote) {
    const STimeline timeline = Read(
        "2026-12-25 07:16:09.000 [1] 4 CDialUpServiceImpl: CDialUpServiceImpl::Connect: entry\n"
        "2026-12-25 07:16:09.100 [11] 4 CDialUpServiceImpl: CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_OpeningPort\n"
        "2026-12-23 19:16:09.200 [11] 4 CDialUpServiceImpl: CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_PortOpened\n"
        "2026-12-25 07:16:09.300 [11] 4 CDialUpServiceImpl: DialupCallBack: OS_DIALUP_Connected\n"
        "2026-12-25 07:16:20.000 [3] 1 CDialUpServiceImpl: Disconnect: begin\n"
        "2026-12-25 07:16:19.000 [3] 1 CDialUpServiceImpl: Disconnect: end\n");
    ASSERT_EQ(timeline.listDials.size(), 1u);
    const SDialTimeline& dial = timeline.listDials[0];
    EXPECT_EQ(dial.strOutcome, "connected");
    EXPECT_EQ(dial.iDurationMs, 300);
    for (const STimelineStep& step : dial.listSteps) {
        EXPECT_GE(step.iGapMs, 0) << step.strStep;
        EXPECT_LE(step.iGapMs, 200) << step.strStep;
    }
    ASSERT_EQ(timeline.listHangUps.size(), 1u);
    // The end is stamped 19.000 and the begin 20.000; the wait is held at 0 instead of becoming
    // -1000.
    EXPECT_EQ(timeline.listHangUps[0].iWaitMs, 0);
    EXPECT_LE(timeline.iCostliestMs, 200) << timeline.strCostliest;
    ASSERT_EQ(timeline.listNotes.size(), 2u);
    // From 23 December 19:16:09.200 to 25 December 07:16:09.100 is 36 hours less 100 ms, or
    // 129599900 ms.
    EXPECT_NE(timeline.listNotes[0].find("line 3 is stamped 129599900 ms before a line above it (the clock went back)"),
              std::string::npos)
        << timeline.listNotes[0];
    EXPECT_NE(timeline.listNotes[1].find("line 6 is stamped 1000 ms before"), std::string::npos) << timeline.listNotes[1];
    const std::string text = TimelineText(timeline);
    EXPECT_NE(text.find("hang-up at line 5: waited 0 ms"), std::string::npos) << text;
    // A wait of 0 ms is a finished hang-up and must not be shown as one whose end is missing.
    EXPECT_EQ(text.find("no end in the trace"), std::string::npos) << text;
}

// A clock that keeps going back is noted a few times, then counted, not noted a line at a time.
TEST(TraceTimeline, ManyStampsFromThePastAreCountedInOneNote) {
    std::string text;
    for (int i = 0; i < 100; ++i) {
        // Odd turns are stamped a second before the line above them, so 50 of the 100 lines go
        // back. Five get a note of their own and the sixth note counts the other 45.
        text += std::string(i % 2 == 0 ? "2026-12-25 07:16:10.000" : "2026-12-25 07:16:09.000") + " [1] 3 m: x\n";
    }
    const STimeline timeline = Read(text);
    ASSERT_EQ(timeline.listNotes.size(), 6u);
    EXPECT_EQ(timeline.listNotes.back(), "45 more lines are stamped before a line above them");
}

// Whatever a trace holds, the text shows no raw control byte and no byte that is not UTF-8:
// not in a step, nor in the costliest wait that names one.
TEST(TraceTimeline, TheTextEscapesOutsideBytesEverywhere) {
    // The ten seconds before the odd step make it the costliest wait, so its name is printed
    // twice: in the list of steps and in the summary.
    const STimeline timeline = Read(
        "2026-12-25 07:16:09.000 [1] 4 CDialUpServiceImpl: CDialUpServiceImpl::Connect: entry\n"
        "2026-12-25 07:16:19.000 [11] 4 CDialUpServiceImpl: CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_\x89PNG\x1b[2J\n");
    const std::string text = TimelineText(timeline);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x89'), std::string::npos) << text;
    // The escapes are expected as visible text, a backslash followed by x89 or x1b, with the
    // printable letters between them left alone.
    EXPECT_NE(text.find("most costly: the gap before \\x89PNG\\x1b[2J in dial 1"), std::string::npos) << text;
}

TEST(TraceTimeline, ACutOrForeignFileIsReadAsFarAsItGoesWithANote) {
    const std::string whole = kDial;
    struct SCase {
        const char* pszName;
        std::string strText;
        size_t nDials;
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
        {"bytes that are not UTF-8 are escaped", "\x89PNG\r\n\x1a\n", 0, 0, "(\\x89PNG)"},
        {"UTF-8 is shown as it is", "gr\xc3\xbc\xc3\x9f" "e\n", 0, 0, "(gr\xc3\xbc\xc3\x9f" "e)"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.pszName);
        const STimeline timeline = Read(c.strText);
        EXPECT_EQ(timeline.listDials.size(), c.nDials);
        // iLinesRead counts accepted trace lines: a last line without its line end still counts
        // (12), a foreign or cut one does not.
        EXPECT_EQ(timeline.iLinesRead, c.iLinesRead);
        if (c.pszNote == nullptr) {
            EXPECT_TRUE(timeline.listNotes.empty());
        } else {
            ASSERT_FALSE(timeline.listNotes.empty());
            // The note looked for has to be the first one, so the reason that matters comes before
            // others that may follow from it.
            EXPECT_NE(timeline.listNotes.front().find(c.pszNote), std::string::npos) << timeline.listNotes.front();
            EXPECT_NE(TimelineText(timeline).find("note: "), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace dialup_host
