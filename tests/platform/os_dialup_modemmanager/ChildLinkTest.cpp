// The child link shared by pppd and the DHCP client, with a shell as the child: the report
// pipe's lines reach the link whole and in order, the child gets the pipe through its variable
// (in place of the host's) and the passed descriptor, its exit status is reported, Stop ends it,
// and a released child is left running with nothing reported.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildLink.h"

namespace {

using child_link::CChildLink;

constexpr auto kBound = std::chrono::seconds(10);  // a bound on the waits, never reached when all is well
constexpr size_t kMaxLine = 64;

// What the link's thread reported.
struct SSeen {
    std::mutex mutex;  // leaf; guards the fields below
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool bEnded = false;
    int status = 0;
};

child_link::SHandlers Handlers(SSeen* seen) {
    return {[seen](const std::string& line) {
                {
                    std::lock_guard<std::mutex> lock(seen->mutex);
                    seen->lines.push_back(line);
                }
                seen->changed.notify_all();
                return line == "up";
            },
            [seen](int status) {
                {
                    std::lock_guard<std::mutex> lock(seen->mutex);
                    seen->bEnded = true;
                    seen->status = status;
                }
                seen->changed.notify_all();
            }};
}

bool WaitEnded(SSeen* seen) {
    std::unique_lock<std::mutex> lock(seen->mutex);
    return seen->changed.wait_for(lock, kBound, [&] { return seen->bEnded; });
}

child_link::SSpawn Shell(const std::string& script) {
    child_link::SSpawn spawn;
    spawn.args = {"/bin/sh", "-c", script};
    spawn.strEnvName = "DIALUP_TEST_REPORT";
    return spawn;
}

struct SLinesCase {
    const char* name;
    std::string script;  // writes to "$DIALUP_TEST_REPORT", then exits
    std::vector<std::string> lines;
    int status;
};

class ChildLinkLines : public ::testing::TestWithParam<SLinesCase> {};

TEST_P(ChildLinkLines, ReachTheLinkWholeAndInOrderWithTheExitStatus) {
    const SLinesCase& c = GetParam();
    // The host's variable of that name is not what the child sees.
    ::setenv("DIALUP_TEST_REPORT", "/nonexistent/of-the-host", 1);
    SSeen seen;  // before the link: its thread uses it until the link is gone
    CChildLink link;
    ASSERT_EQ(0, link.MakeReportPipe("dialup-test", "report"));
    child_link::SSpawn spawn = Shell(c.script);
    spawn.strEnvValue = link.ReportPipe();
    ASSERT_EQ(0, link.Spawn(spawn));
    EXPECT_GT(link.Pid(), 0);
    link.Follow(10000, 1000, kMaxLine, Handlers(&seen));
    ASSERT_TRUE(WaitEnded(&seen));
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(c.lines, seen.lines);
    EXPECT_EQ(c.status, seen.status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildLinkLines,
    ::testing::Values(
        SLinesCase{"oneLine", "printf 'up\\n' > \"$DIALUP_TEST_REPORT\"; exit 0", {"up"}, 0},
        SLinesCase{"twoLinesInOneWrite", "printf 'bad\\nup\\n' > \"$DIALUP_TEST_REPORT\"; exit 3", {"bad", "up"}, 3},
        SLinesCase{"theHostsVariableIsReplaced",
                   "[ \"$(tr '\\0' '\\n' < /proc/$$/environ | grep -c '^DIALUP_TEST_REPORT=')\" = 1 ] && "
                   "[ \"$DIALUP_TEST_REPORT\" != /nonexistent/of-the-host ] && printf 'up\\n' > \"$DIALUP_TEST_REPORT\"",
                   {"up"},
                   0},
        SLinesCase{"noLineAndAFailure", "exit 7", {}, 7}),
    [](const ::testing::TestParamInfo<SLinesCase>& info) { return std::string(info.param.name); });

// The passed descriptor is the child's 3, and nothing above it crosses.
TEST(ChildLink, PassedDescriptorIsTheChildsThreeAndNothingElseCrosses) {
    int pipeFds[2] = {-1, -1};
    ASSERT_EQ(0, ::pipe2(pipeFds, O_CLOEXEC));
    ASSERT_EQ(4, ::write(pipeFds[1], "up\n\n", 4));
    ::close(pipeFds[1]);
    const int stray = ::dup(0);  // without close-on-exec
    ASSERT_GE(stray, 0);
    SSeen seen;  // before the link: its thread uses it until the link is gone
    CChildLink link;
    ASSERT_EQ(0, link.MakeReportPipe("dialup-test", "report"));
    child_link::SSpawn spawn = Shell("[ -e /proc/self/fd/" + std::to_string(stray) +
                                     " ] && exit 9; read line <&3; printf '%s\\n' \"$line\" > \"$DIALUP_TEST_REPORT\"");
    spawn.strEnvValue = link.ReportPipe();
    spawn.passFd = pipeFds[0];
    ASSERT_EQ(0, link.Spawn(spawn));
    ::close(pipeFds[0]);
    ::close(stray);
    link.Follow(10000, 1000, kMaxLine, Handlers(&seen));
    ASSERT_TRUE(WaitEnded(&seen));
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(std::vector<std::string>{"up"}, seen.lines);
    EXPECT_EQ(0, seen.status);
}

// A released child goes on, and nothing is reported of its end.
TEST(ChildLink, ReleasedChildRunsOnAndItsEndIsNotReported) {
    SSeen seen;
    pid_t pid = -1;
    {
        CChildLink link;
        ASSERT_EQ(0, link.MakeReportPipe("dialup-test", "report"));
        child_link::SSpawn spawn = Shell("printf 'up\\n' > \"$DIALUP_TEST_REPORT\"; exec sleep 60");
        spawn.strEnvValue = link.ReportPipe();
        ASSERT_EQ(0, link.Spawn(spawn));
        pid = link.Pid();
        link.Follow(10000, 1000, kMaxLine, Handlers(&seen));
        {
            std::unique_lock<std::mutex> lock(seen.mutex);
            ASSERT_TRUE(seen.changed.wait_for(lock, kBound, [&] { return !seen.lines.empty(); }));
        }
        link.Release();
    }
    EXPECT_EQ(0, ::kill(pid, 0)) << "the released child was ended";
    ASSERT_EQ(0, ::kill(pid, SIGKILL));
    int status = 0;
    EXPECT_EQ(pid, ::waitpid(pid, &status, 0));
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_FALSE(seen.bEnded);
}

// Stop ends the child and reports its end; a program that is not there fails the spawn.
TEST(ChildLink, StopEndsTheChildAndAMissingProgramFailsTheSpawn) {
    SSeen seen;  // before the link: its thread uses it until the link is gone
    CChildLink link;
    ASSERT_EQ(0, link.MakeReportPipe("dialup-test", "report"));
    ASSERT_EQ(0, link.Spawn(Shell("exec sleep 60")));
    link.Follow(10000, 5000, kMaxLine, Handlers(&seen));
    EXPECT_TRUE(link.Stop());
    EXPECT_TRUE(link.StopRequested());
    ASSERT_TRUE(WaitEnded(&seen));
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(child_link::kEndKilled, seen.status);  // SIGTERM's end
    }
    CChildLink missing;
    child_link::SSpawn spawn;
    spawn.args = {"/nonexistent/program"};
    EXPECT_EQ(ENOENT, missing.Spawn(spawn));
    EXPECT_EQ(-1, missing.Pid());
}

}  // namespace
