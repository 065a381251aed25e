// The progress line: drawn in place on a terminal with the step and the time spent, taken away
// around other lines and at the end; nothing at all when it is not active (a pipe, --quiet,
// --json).
#include "ProgressLine.h"

#include <gtest/gtest.h>

namespace dialup_host {
namespace {

struct SCapture {
    std::string strWritten;
    CProgressLine Line(bool bActive) {
        return CProgressLine(bActive, [this](const std::string& strBytes) { strWritten += strBytes; });
    }
};

TEST(ProgressLine, ShowsTheStepAndTheTimeSpentInPlace) {
    SCapture capture;
    CProgressLine line = capture.Line(true);
    line.Begin("dialling UMTS", 1000);
    EXPECT_EQ(capture.strWritten, "\r\x1b[Kdialling UMTS (0.0s)");
    line.Step("authenticating", 2250);
    EXPECT_EQ(line.Text(2250), "dialling UMTS: authenticating (1.2s)");
    capture.strWritten.clear();
    line.Tick(2260);  // the same tenth: nothing new to show
    EXPECT_EQ(capture.strWritten, "");
    line.Tick(2300);
    EXPECT_EQ(capture.strWritten, "\r\x1b[Kdialling UMTS: authenticating (1.3s)");
    capture.strWritten.clear();
    line.Hide();
    EXPECT_EQ(capture.strWritten, "\r\x1b[K");
    line.Hide();
    EXPECT_EQ(capture.strWritten, "\r\x1b[K") << "hidden once";
    line.Show();
    EXPECT_EQ(capture.strWritten, "\r\x1b[K\r\x1b[Kdialling UMTS: authenticating (1.3s)");
    capture.strWritten.clear();
    line.End();
    EXPECT_EQ(capture.strWritten, "\r\x1b[K");
    capture.strWritten.clear();
    line.Tick(9000);
    line.Show();
    line.Step("late", 9000);
    EXPECT_EQ(capture.strWritten, "") << "nothing after the end";
    EXPECT_EQ(line.Text(9000), "");
}

TEST(ProgressLine, WritesNothingWhenNotActive) {
    SCapture capture;
    CProgressLine line = capture.Line(false);
    line.Begin("dialling UMTS", 0);
    line.Step("opening port", 10);
    line.Tick(5000);
    line.Hide();
    line.Show();
    line.End();
    EXPECT_EQ(capture.strWritten, "");
}

TEST(ProgressLine, AClockThatStandsStillOrGoesBackShowsNoNegativeTime) {
    SCapture capture;
    CProgressLine line = capture.Line(true);
    line.Begin("waiting 2000 ms before attempt 2", 5000);
    EXPECT_EQ(line.Text(4000), "waiting 2000 ms before attempt 2 (0.0s)");
    capture.strWritten.clear();
    line.Tick(4000);
    EXPECT_EQ(capture.strWritten, "") << "still the first tenth";
    EXPECT_EQ(line.Text(65432), "waiting 2000 ms before attempt 2 (60.4s)");
}

// A redraw clears one row: a line wider than the terminal would wrap and leave a copy on every
// row above. It is cut to the width less one column, at each redraw, so a resize is followed.
TEST(ProgressLine, IsCutToTheTerminalsWidthAndFollowsAResize) {
    std::string written;
    size_t columns = 20;
    CProgressLine line(true, [&written](const std::string& strBytes) { written = strBytes; }, [&columns] { return columns; });
    const struct {
        size_t columns;
        const char* step;
        const char* shown;
    } cases[] = {
        {20, "opening port", "dialling ü: (0.0s)"},  // the step is cut, the time stays
        {80, "opening port", "dialling ü: opening port (0.0s)"},  // wide enough: whole
        {12, "opening port", "dial (0.0s)"},
        {8, "authenticating", "diallin"},  // no room for the time beside anything
        {0, "authenticating", "dialling ü: authenticating (0.0s)"},  // width unknown: whole
        {23, "opening port", "dialling ü: ope (0.0s)"},  // characters, not bytes
    };
    line.Begin("dialling \xc3\xbc", 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        columns = c.columns;
        line.Step(c.step, 0);
        EXPECT_EQ(written, std::string("\r\x1b[K") + c.shown);
    }
    EXPECT_EQ(line.Text(0), "dialling \xc3\xbc: opening port (0.0s)") << "the text itself is whole";
}

}  // namespace
}  // namespace dialup_host
