// dialup-host's choice of the libraries the plug-in runs over, as far as it shows without the
// modem daemon: the option and the setting, bad names, the simulated modem's controls refused
// over the daemon before anything starts, and a program that links neither library itself.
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

std::string Settings(const std::string& strHostLines) {
    return "[host]\ndefault_profile = UMTS\n" + strHostLines + "\n[profile:UMTS]\nphone_number = *99#\napn = internet\n";
}

TEST(BackendChoiceTest, TheProgramNeedsNeitherPlatformLibraryItself) {
    const SRunResult run = RunShellLine("readelf -d '" + HostProgram() + "'");
    ASSERT_EQ(run.iExit, 0) << run.strStderr;
    // Guards the two negative checks that follow: empty output, or output in another format, would
    // satisfy them without showing anything.
    ASSERT_TRUE(Contains(run.strStdout, "(NEEDED)")) << run.strStdout;
    // The brackets match the way readelf prints a needed library's name. The list holds direct
    // dependencies, so a library opened at run time does not appear in it.
    EXPECT_FALSE(Contains(run.strStdout, "[libOSDialUp.so]")) << run.strStdout;
    EXPECT_FALSE(Contains(run.strStdout, "[libOSAdapt.so]")) << run.strStdout;
}

struct SRefusal {
    const char* pszName;
    std::string strHostLines;  // in [host]
    std::vector<std::string> listArgs;
    int iExit;
    const char* pszStderr;
};

TEST(BackendChoiceTest, BadNamesAndTheSimulatedModemsControlsOverTheDaemonAreRefusedBeforeAnythingStarts) {
    // In the last row the setting picks the simulator and the option picks the daemon. The refusal
    // names modemmanager, which shows that the option was the one obeyed.
    const SRefusal rows[] = {
        {"unknown option value", "", {"--backend", "real", "status"}, 2,
         "--backend real: expected simulated or modemmanager"},
        {"empty option value", "", {"--backend", "", "status"}, 2, "expected simulated or modemmanager"},
        {"unknown setting", "backend = real", {"status"}, 2,
         "[host] backend = real: expected simulated or modemmanager"},
        {"unplug over the daemon", "", {"--backend", "modemmanager", "unplug"}, 2,
         "unplug: not available on the modemmanager backend"},
        {"hibernate over the daemon, chosen by the setting", "backend = modemmanager", {"hibernate"}, 2,
         "hibernate: not available on the modemmanager backend"},
        {"the option wins over the setting", "backend = simulated", {"--backend", "modemmanager", "replug"}, 2,
         "replug: not available on the modemmanager backend"},
    };
    for (const SRefusal& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTempDir dir;
        std::vector<std::string> args = {HostProgram(), "--settings", dir.Write("dialup.ini", Settings(row.strHostLines))};
        args.insert(args.end(), row.listArgs.begin(), row.listArgs.end());
        const SRunResult run = RunHost(args);
        EXPECT_EQ(run.iExit, row.iExit) << run.strStderr;
        EXPECT_TRUE(Contains(run.strStderr, row.pszStderr)) << run.strStderr;
        // The exit status alone would not tell a refusal made up front from one made after the
        // plug-in was loaded, so stdout is searched for the plug-in's line as well.
        EXPECT_FALSE(Contains(run.strStdout, "plug-in:")) << "nothing may start: " << run.strStdout;
    }
}

TEST(BackendChoiceTest, AScenarioThatSteersTheSimulatedModemIsRefusedOverTheDaemonAtItsLine) {
    // The last entry puts expect-fail in front of a steering command: the refusal must stand with
    // status 2 and must not count as the failure the step expects.
    const char* const kSteering[] = {"modem step_delay_ms 500", "drop 1000", "unplug", "replug", "hibernate", "wakeup",
                                     "expect-fail unplug"};
    for (const char* pszLine : kSteering) {
        SCOPED_TRACE(pszLine);
        CTempDir dir;
        const std::string script = dir.Write("s.scenario", std::string("status\n") + pszLine + "\n");
        const SRunResult run = RunHost({HostProgram(), "--backend", "modemmanager", "--settings",
                                        dir.Write("dialup.ini", Settings("")), "run", script});
        EXPECT_EQ(run.iExit, 2) << run.strStderr;
        EXPECT_TRUE(Contains(run.strStderr, "s.scenario:2: ")) << run.strStderr;
        EXPECT_TRUE(Contains(run.strStderr, "not available on the modemmanager backend")) << run.strStderr;
        EXPECT_FALSE(Contains(run.strStdout, "plug-in:")) << run.strStdout;
    }
}

TEST(BackendChoiceTest, ErrorTextsAreTheChosenLibrarysOwn) {
    struct SRow {
        const char* pszName;
        std::string strHostLines;
        std::vector<std::string> listArgs;
        const char* pszText;
    };
    // For the simulator the rows expect just the number, which does not tell the two libraries
    // apart; the comparison of bDaemonText at the end of the loop does that.
    const SRow rows[] = {
        {"default: the simulator", "", {}, "\"number\":2005"},
        {"the daemon's library by option", "", {"--backend", "modemmanager"},
         "The modem service (ModemManager) is not running."},
        {"the daemon's library by setting", "backend = modemmanager", {}, "The modem service (ModemManager) is not running."},
        {"the option wins", "backend = modemmanager", {"--backend", "simulated"}, "\"number\":2005"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTempDir dir;
        std::vector<std::string> args = {HostProgram(), "--json", "--settings", dir.Write("dialup.ini", Settings(row.strHostLines))};
        args.insert(args.end(), row.listArgs.begin(), row.listArgs.end());
        args.push_back("error-text");
        args.push_back("2005");
        const SRunResult run = RunHost(args);
        EXPECT_EQ(run.iExit, 0) << run.strStderr;
        EXPECT_TRUE(Contains(run.strStdout, row.pszText)) << run.strStdout;
        // The library's own text; the advice beside it names the daemon on every backend.
        const bool bDaemonText = Contains(run.strStdout, "\"text\":\"The modem service (ModemManager)");
        // The expected side comes from the row itself: a pszText naming ModemManager demands the
        // daemon's wording in the "text" field, and the "number" rows demand its absence.
        EXPECT_EQ(bDaemonText, Contains(row.pszText, "ModemManager")) << run.strStdout;
    }
}

TEST(BackendChoiceTest, SimulatedByOptionOrSettingRunsTheDemoAsByDefault) {
    struct SRow {
        const char* pszName;
        std::string strHostLines;
        std::vector<std::string> listArgs;
    };
    const SRow rows[] = {
        {"default", "", {}},
        {"option", "", {"--backend", "simulated"}},
        {"setting", "backend = simulated", {}},
        {"option over setting", "backend = modemmanager", {"--backend", "simulated"}},
    };
    // Empty until the first row, the run without option or setting, stores its output here; the
    // later rows must match it exactly.
    std::string firstOutput;
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTempDir dir;
        std::vector<std::string> args = {HostProgram(), "--json", "--virtual-time", "--settings",
                                         dir.Write("dialup.ini", Settings(row.strHostLines))};
        args.insert(args.end(), row.listArgs.begin(), row.listArgs.end());
        const SRunResult run = RunHost(args);
        EXPECT_EQ(run.iExit, 0) << run.strStderr;
        SStreams streams;
        std::string why;
        // ASSERT leaves the whole test, not just this row: without a parsed stream there is
        // nothing to compare or to keep as the baseline.
        ASSERT_TRUE(ParseOutput(run.strStdout, &streams, &why)) << why;
        std::string main;
        // Objects are printed again from their parsed form, with keys in sorted order, so the
        // comparison does not depend on the order in which the program wrote the fields.
        for (const nlohmann::json& object : streams.listMain) main += object.dump() + "\n";
        EXPECT_TRUE(Contains(main, "\"info\":\"modem\"")) << main;
        EXPECT_FALSE(Contains(main, "\"backend\"")) << "the simulator's output is as it always was: " << main;
        if (firstOutput.empty()) {
            firstOutput = main;
        } else {
            EXPECT_EQ(firstOutput, main);
        }
    }
}

}  // namespace
}  // namespace dialup_e2e
