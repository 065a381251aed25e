// Every scenario file of examples/ run with `dialup-host --json run`, its event streams compared
// with the expected file of the same name in tests/e2e/expected/.
#include <dirent.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EventStreams.h"
#include "HostRun.h"

namespace dialup_e2e {
namespace {

struct SScenario {
    const char* pszName;
    // Under virtual time the simulated delays cost nothing. A scenario that acts while the
    // modem is still dialling needs those delays to be real.
    bool bVirtualTime;
};

const SScenario kScenarios[] = {
    {"dial-and-hang-up", true}, {"failed-authentication", true}, {"no-network", true},
    {"dropped-link", true},     {"cancel-during-dial", false},   {"hibernation", true},
    {"unplug-replug", true},    {"cdma", true},
};

TEST(ScenarioTest, EventStreamsMatchTheExpectedFiles) {
    for (const SScenario& scenario : kScenarios) {
        SCOPED_TRACE(scenario.pszName);
        std::vector<std::string> args = {HostProgram(), "--json"};
        if (scenario.bVirtualTime) {
            args.push_back("--virtual-time");
        }
        args.push_back("run");
        args.push_back(ExamplesDir() + "/" + scenario.pszName + ".scenario");
        const SRunResult run = RunHost(args);
        ASSERT_FALSE(run.bTimedOut);
        EXPECT_EQ(run.iExit, 0) << run.strStderr;

        SStreams actual;
        std::string why;
        ASSERT_TRUE(ParseOutput(run.strStdout, &actual, &why)) << why;
        SStreams expected;
        ASSERT_TRUE(LoadExpected(ExpectedDir() + "/" + scenario.pszName + ".jsonl", &expected, &why)) << why;
        EXPECT_EQ(Compare(expected, actual), "") << "the run gave:\n" << Dump(actual) << "stderr:\n" << run.strStderr;
    }
}

TEST(ScenarioTest, EveryScenarioOfTheExamplesHasARow) {
    std::set<std::string> listed;
    for (const SScenario& scenario : kScenarios) {
        listed.insert(std::string(scenario.pszName) + ".scenario");
    }
    DIR* pDir = opendir(ExamplesDir().c_str());
    ASSERT_NE(pDir, nullptr);
    std::vector<std::string> missing;
    while (const dirent* pEntry = readdir(pDir)) {
        const std::string name = pEntry->d_name;
        const std::string suffix = ".scenario";
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            listed.count(name) == 0) {
            missing.push_back(name);
        }
    }
    closedir(pDir);
    EXPECT_TRUE(missing.empty()) << "scenario files without an expected stream: " << ::testing::PrintToString(missing);
}

}  // namespace
}  // namespace dialup_e2e
