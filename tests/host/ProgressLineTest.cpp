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

}  // namespace
}  // namespace dialup_host
