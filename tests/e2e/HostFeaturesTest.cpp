// dialup-host's help for the people who dial, end to end on the simulator and its virtual
// clock: errors that say what to do, redial with back-off, connection statistics and the trace
// timeline.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EventStreams.h"
#include "HostRun.h"

namespace dialup_e2e {
namespace {

using nlohmann::json;

bool Contains(const std::string& strText, const std::string& strPart) {
    return strText.find(strPart) != std::string::npos;
}

// A settings file with the UMTS profile, the given [host] lines and [modem] lines.
std::string Settings(const std::string& strHostLines, const std::string& strModemLines) {
    return "[host]\ndefault_profile = UMTS\nnotice_answer = false\n" + strHostLines +
           "[profile:UMTS]\nphone_number = *99#\napn = internet\n"
           "[modem]\n" +
           strModemLines;
}

// The JSON objects of stdout with this field, in order.
std::vector<json> With(const std::string& strStdout, const std::string& strField, const std::string& strValue) {
    std::vector<json> found;
    for (const std::string& line : SplitLines(strStdout)) {
        if (line.empty() || line[0] != '{') continue;
        const json object = json::parse(line, nullptr, false);
        if (object.is_object() && object.contains(strField) && object[strField] == strValue) {
            found.push_back(object);
        }
    }
    return found;
}

// ---- errors that say what to do -----------------------------------------------------------

TEST(HostFeaturesTest, AFailedDialShowsTheCauseAndTheNextStepBesideThePluginsText) {
    struct SRow {
        const char* pszModem;
        int iNumber;
        const char* pszText;   // the plug-in's own text
        const char* pszCause;  // part of the advice
    };
    const SRow rows[] = {
        {"dial_failure_step = 5\ndial_failure_error = 691\n", 691, "refused the user name or password",
         "check user_name and password in [profile:NAME]"},
        {"dial_failure_step = 2\ndial_failure_error = 676\n", 676, "The number you dialled is busy.", "busy"},
        {"dial_failure_step = 2\ndial_failure_error = 40000\n", 40000, "7536", "error 40000 is not one dialup-host knows"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.iNumber);
        CTempDir dir;
        const std::string settings = dir.Write("dialup.ini", Settings("", row.pszModem));
        const SRunResult text = RunHost({HostProgram(), "--virtual-time", "--settings", settings, "connect", "UMTS"});
        EXPECT_EQ(text.iExit, 1);
        EXPECT_TRUE(Contains(text.strStderr, row.pszText)) << text.strStderr;
        EXPECT_TRUE(Contains(text.strStderr, "  cause: ")) << text.strStderr;
        EXPECT_TRUE(Contains(text.strStderr, "  next step: ")) << text.strStderr;
        EXPECT_TRUE(Contains(text.strStderr, row.pszCause)) << text.strStderr;

        const SRunResult run =
            RunHost({HostProgram(), "--json", "--virtual-time", "--settings", settings, "connect", "UMTS"});
        const std::vector<json> results = With(run.strStdout, "result", "connect");
        ASSERT_EQ(results.size(), 1u) << run.strStdout;
        EXPECT_EQ(results[0]["ok"], false);
        EXPECT_EQ(results[0]["error_number"], row.iNumber);
        EXPECT_TRUE(results[0]["cause"].is_string() && !results[0]["cause"].get<std::string>().empty());
        EXPECT_TRUE(results[0]["next_step"].is_string() && !results[0]["next_step"].get<std::string>().empty());
    }
}

TEST(HostFeaturesTest, ErrorTextCarriesTheAdviceAndNamesAnUnknownNumber) {
    const SRunResult known = RunHost({HostProgram(), "error-text", "2002"});
    EXPECT_EQ(known.iExit, 0);
    EXPECT_TRUE(Contains(known.strStdout, "  cause: the SIM card is locked")) << known.strStdout;
    const SRunResult unknown = RunHost({HostProgram(), "--json", "error-text", "40000"});
    ASSERT_EQ(unknown.iExit, 0);
    const json result = json::parse(unknown.strStdout);
    EXPECT_EQ(result["cause"], "error 40000 is not one dialup-host knows");
    EXPECT_TRUE(Contains(result["next_step"].get<std::string>(), "40000"));
}

}  // namespace
}  // namespace dialup_e2e
