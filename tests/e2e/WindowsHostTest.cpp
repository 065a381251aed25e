// dialup-host.exe as a Windows user runs it: the one-shot commands, the demo, the choice of
// backend on Windows, and paths outside the ANSI code page.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EventStreams.h"
#include "HostRun.h"

namespace dialup_e2e {
namespace {

bool Contains(const std::string& strText, const std::string& strPart) {
    return strText.find(strPart) != std::string::npos;
}

// Accepts both separators, since a Windows path can hold either: C:/b/dialup-host.exe gives C:/b.
std::string BinDir() {
    const std::string program = HostProgram();
    return program.substr(0, program.find_last_of("/\\"));
}

// One run of the program. listArgs leaves out the program itself, which the test puts in front. A
// null text means that the stream is not checked.
struct SCommandCase {
    const char* pszName;
    std::vector<std::string> listArgs;
    int iExit;
    const char* pszStdout;  // must be in stdout, when given
    const char* pszStderr;  // must be in stderr, when given
};

// The texts are parts of the output, not all of it. The rows that expect status 2 are command
// lines the program refuses, and for those the reason must be on stderr.
const SCommandCase kCommands[] = {
    {"version", {"--version"}, 0, "dialup-host " DIALUP_E2E_VERSION, nullptr},
    {"error text", {"error-text", "691"}, 0, "691  The remote network refused the user name or password.", nullptr},
    {"demo under virtual time", {"--virtual-time"}, 0, "teardown: the plug-in is destroyed and released", nullptr},
    {"the daemon is Linux's", {"--backend", "modemmanager", "status"}, 2, nullptr,
     "--backend modemmanager: a Linux backend (the ModemManager daemon); on Windows: simulated or ras"},
    {"unknown backend", {"--backend", "real", "status"}, 2, nullptr, "expected simulated, ras or modemmanager"},
    {"the simulated backend named", {"--backend", "simulated", "--virtual-time", "status"}, 0, "no connections",
     nullptr},
    {"unknown command", {"bogus"}, 2, nullptr, "unknown command: bogus"},
};

TEST(WindowsHost, CommandsGiveTheirOutputAndExitStatus) {
    for (const SCommandCase& c : kCommands) {
        SCOPED_TRACE(c.pszName);
        std::vector<std::string> args = {HostProgram()};
        args.insert(args.end(), c.listArgs.begin(), c.listArgs.end());
        const SRunResult run = RunHost(args, SRunOptions{});
        // A timeout ends the whole test, as the later rows would likely wait just as long. The
        // other checks let the loop go on, and the trace names the row that failed.
        ASSERT_FALSE(run.bTimedOut);
        EXPECT_EQ(run.iExit, c.iExit) << run.strStdout << run.strStderr;
        if (c.pszStdout != nullptr) {
            EXPECT_TRUE(Contains(run.strStdout, c.pszStdout)) << run.strStdout;
        }
        if (c.pszStderr != nullptr) {
            EXPECT_TRUE(Contains(run.strStderr, c.pszStderr)) << run.strStderr;
        }
    }
}

TEST(WindowsHost, DemoDialsAndHangsUpInJson) {
    const SRunResult run = RunHost({HostProgram(), "--virtual-time", "--json"}, SRunOptions{});
    ASSERT_FALSE(run.bTimedOut);
    EXPECT_EQ(run.iExit, 0) << run.strStderr;
    SStreams streams;
    std::string why;
    ASSERT_TRUE(ParseOutput(run.strStdout, &streams, &why)) << why;
    std::vector<std::string> results;
    for (const nlohmann::json& object : streams.listMain) {
        // Only results that report success count: an object without "ok" is taken as failed. The
        // name of the command is what gets collected.
        if (object.contains("result") && object.value("ok", false)) results.push_back(object["result"]);
    }
    // Each name must occur somewhere; neither their order nor further results are checked.
    const std::vector<std::string> expected = {"connect", "status", "devices", "disconnect"};
    for (const std::string& name : expected) {
        EXPECT_NE(std::find(results.begin(), results.end(), name), results.end()) << name << " in " << run.strStdout;
    }
    // The dial's messages arrive in their own stream, the connected one among them.
    EXPECT_NE(Dump(streams).find("7523"), std::string::npos) << Dump(streams);
}

// The outcome depends on whether the library lies in the ras directory beside the program, so the
// test looks first and expects accordingly. Without it the run must end with status 2 and name the
// path. With it only the message about the missing library is ruled out, and the exit status is
// left open.
TEST(WindowsHost, RasBackendNeedsItsLibraries) {
    const std::string dialUp = BinDir() + "/ras/OSDialUp.dll";
    const SRunResult run = RunHost({HostProgram(), "--backend", "ras", "--virtual-time", "devices"}, SRunOptions{});
    ASSERT_FALSE(run.bTimedOut);
    if (!FileExists(dialUp)) {
        EXPECT_EQ(run.iExit, 2);
        EXPECT_TRUE(Contains(run.strStderr, "the OS dial-up library of the ras backend is not there: "))
            << run.strStderr;
        EXPECT_TRUE(Contains(run.strStderr, "/ras/OSDialUp.dll")) << run.strStderr;
    } else {
        EXPECT_FALSE(Contains(run.strStderr, "is not there")) << run.strStderr;
    }
    // The controls of the simulated modem are refused before anything loads, whatever is there.
    const SRunResult unplug = RunHost({HostProgram(), "--backend", "ras", "unplug"}, SRunOptions{});
    EXPECT_EQ(unplug.iExit, 2);
}

TEST(WindowsHost, PathsOutsideTheAnsiCodePageWork) {
    CTempDir dir;
    // With an empty path, Write would aim at the root of the drive instead of a directory of the
    // test.
    ASSERT_FALSE(dir.Path().empty());
    // The content is that of the example file, so only the unusual name is new to the program. The
    // name has to survive the way into the file system, through the command line and back out in
    // the program's text.
    const std::string settings = dir.Write("Grüße – 設定.ini", ReadFile(ExamplesDir() + "/dialup.ini"));
    const SRunResult run = RunHost({HostProgram(), "--virtual-time", "--settings", settings, "status"}, SRunOptions{});
    ASSERT_FALSE(run.bTimedOut);
    EXPECT_EQ(run.iExit, 0) << run.strStderr;
    EXPECT_TRUE(Contains(run.strStdout, "設定.ini")) << run.strStdout;
    // The same for a scenario file. Reaching the teardown line shows that the script was opened
    // and played to its end.
    const std::string scenario =
        dir.Write("Szenario – ü.scenario", ReadFile(ExamplesDir() + "/dial-and-hang-up.scenario"));
    const SRunResult script = RunHost({HostProgram(), "--virtual-time", "run", scenario}, SRunOptions{});
    EXPECT_EQ(script.iExit, 0) << script.strStderr;
    EXPECT_TRUE(Contains(script.strStdout, "teardown: the plug-in is destroyed and released")) << script.strStdout;
    // A file that does not exist must be refused with status 2, and the message must still show
    // the name unharmed.
    const SRunResult missing =
        RunHost({HostProgram(), "--settings", dir.Path() + "/fehlt-ü.ini", "status"}, SRunOptions{});
    EXPECT_EQ(missing.iExit, 2);
    EXPECT_TRUE(Contains(missing.strStderr, "fehlt-ü.ini")) << missing.strStderr;
}

TEST(WindowsHost, ShellReadsCommandsFromAPipe) {
    SRunOptions options;
    // Three commands in one go; RunHost closes the pipe after them. The bad one stands in the
    // middle, so that the teardown line checked below can only come from a shell that got past it.
    // Here it gives status 1, while an unknown command on the command line gives 2.
    options.strStdin = "status\nbogus-command\nquit\n";
    const SRunResult run = RunHost({HostProgram(), "--virtual-time", "shell"}, options);
    ASSERT_FALSE(run.bTimedOut);
    // The unknown command fails the session, and the shell still goes on to quit.
    EXPECT_EQ(run.iExit, 1) << run.strStdout << run.strStderr;
    // The prompt is followed by the command, so the shell echoes what it reads even from a pipe.
    EXPECT_TRUE(Contains(run.strStdout, "dialup> status")) << run.strStdout;
    EXPECT_TRUE(Contains(run.strStdout, "no connections")) << run.strStdout;
    EXPECT_TRUE(Contains(run.strStdout, "teardown: the plug-in is destroyed and released")) << run.strStdout;
}

// The end of the input has to work like quit, and a last line without its newline must still be
// run. Status 0 tells that neither counts as an error.
TEST(WindowsHost, ShellEndsAtTheEndOfItsInput) {
    SRunOptions options;
    options.strStdin = "status";  // no newline, no quit
    const SRunResult run = RunHost({HostProgram(), "--virtual-time", "shell"}, options);
    ASSERT_FALSE(run.bTimedOut);
    EXPECT_EQ(run.iExit, 0) << run.strStderr;
    EXPECT_TRUE(Contains(run.strStdout, "dialup> status")) << run.strStdout;
}

}  // namespace
}  // namespace dialup_e2e
