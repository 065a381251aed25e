// The child link shared by pppd and the DHCP client, with a shell as the child: the report
// pipe's lines reach the link whole and in order, the child gets the pipe through its variable
// (in place of the host's) and the passed descriptor, its exit status is reported, Stop ends it,
// a released child is left running with nothing reported, and a later link adopts the pipe a
// child was released with.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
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

// A child released with its report pipe kept (a link left up) is followed by a later link that
// adopts the pipe and attaches to the process: what the child writes from then on reaches the
// new link, and Stop ends the process, whose status is not the new link's to know.
TEST(ChildLink, AChildReleasedWithItsPipeIsFollowedByTheLinkThatAdoptsIt) {
    pid_t pid = -1;
    std::string pipe;
    {
        SSeen first;
        CChildLink link;
        ASSERT_EQ(0, link.MakeReportPipe("dialup-test", "report"));
        pipe = link.ReportPipe();
        child_link::SSpawn spawn = Shell(
            "trap 'printf \"renew\\n\" > \"$DIALUP_TEST_REPORT\"' USR1; printf 'up\\n' > \"$DIALUP_TEST_REPORT\"; "
            "while :; do sleep 1 & wait $!; done");
        spawn.strEnvValue = pipe;
        ASSERT_EQ(0, link.Spawn(spawn));
        pid = link.Pid();
        link.Follow(10000, 1000, kMaxLine, Handlers(&first));
        {
            std::unique_lock<std::mutex> lock(first.mutex);
            ASSERT_TRUE(first.changed.wait_for(lock, kBound, [&] { return !first.lines.empty(); }));
        }
        link.Release(true);
    }
    struct stat st {};
    ASSERT_EQ(0, ::lstat(pipe.c_str(), &st)) << "the kept pipe was removed";
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // Written while no one reads: the child's write waits for the next reader.
    ASSERT_EQ(0, ::kill(pid, SIGUSR1));

    SSeen seen;
    {
        CChildLink link;
        ASSERT_EQ(0, link.AdoptReportPipe(pipe));
        const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        ASSERT_GE(pidFd, 0);
        ASSERT_EQ(0, link.Attach(pid, pidFd));
        link.Follow(0, 5000, kMaxLine, Handlers(&seen));
        {
            std::unique_lock<std::mutex> lock(seen.mutex);
            EXPECT_TRUE(seen.changed.wait_for(lock, kBound, [&] { return !seen.lines.empty(); }));
            EXPECT_EQ(std::vector<std::string>{"renew"}, seen.lines);
        }
        EXPECT_TRUE(link.Stop());
        ASSERT_TRUE(WaitEnded(&seen));
    }
    int status = 0;
    EXPECT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(child_link::kEndNotOurs, seen.status);
    EXPECT_NE(0, ::access(pipe.c_str(), F_OK)) << "the adopted pipe outlived the link that ended its child";
}

// Only a named pipe of ours, closed to others, in a folder of ours closed to others is adopted.
TEST(ChildLink, AReportPipeThatIsNotOursAndClosedIsNotAdopted) {
    char made[] = "/tmp/dialup-test-adopt-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(made));
    const std::string dir = made;
    const std::string open = dir + "/open";  // a folder others may enter
    ASSERT_EQ(0, ::mkdir(open.c_str(), 0700));
    ASSERT_EQ(0, ::chmod(open.c_str(), 0755));
    ASSERT_EQ(0, ::mkfifo((open + "/lease").c_str(), 0600));
    ASSERT_EQ(0, ::mkfifo((dir + "/readable").c_str(), 0600));
    ASSERT_EQ(0, ::chmod((dir + "/readable").c_str(), 0644));
    ASSERT_EQ(0, ::mkfifo((dir + "/lease").c_str(), 0600));
    ASSERT_EQ(0, ::symlink((dir + "/lease").c_str(), (dir + "/link").c_str()));
    { std::ofstream((dir + "/file").c_str()) << "bound\n"; }
    ASSERT_EQ(0, ::chmod((dir + "/file").c_str(), 0600));
    struct SCase {
        const char* name;
        std::string path;
        int number;
    };
    const SCase kCases[] = {
        {"a pipe of ours, closed", dir + "/lease", 0},
        {"a relative path", "lease", EINVAL},
        {"nothing there", dir + "/none", ENOENT},
        {"a regular file", dir + "/file", EINVAL},
        {"a symbolic link to a pipe", dir + "/link", EINVAL},
        {"a pipe others may read", dir + "/readable", EPERM},
        {"a pipe in a folder others may enter", open + "/lease", EPERM},
    };
    for (const SCase& c : kCases) {
        CChildLink link;
        EXPECT_EQ(c.number, link.AdoptReportPipe(c.path)) << c.name;
        EXPECT_EQ(c.number == 0 ? c.path : std::string(), link.ReportPipe()) << c.name;
        if (c.number == 0) link.Release(true);  // kept: the folder is the test's to remove
    }
    ASSERT_EQ(0, ::system(("rm -rf " + dir).c_str()));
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
