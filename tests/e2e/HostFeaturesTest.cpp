// dialup-host's help for the people who dial, end to end on the simulator and its virtual
// clock: errors that say what to do, redial with back-off, connection statistics and the trace
// timeline.
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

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
    // The host lines land between the [host] keys and the next section header, so each must end in
    // a newline. Without it, "retry_factor = 2" would run on into "[profile:UMTS]" on the same
    // line.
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
        // With exceptions switched off, a line that starts with '{' but does not parse gives a
        // discarded value. That is no object, so the next check drops the line instead of ending
        // the test.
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
    // The first two rows have advice of their own. The last uses a number the host has no entry
    // for, where the cause must name the number itself and a next step must still be offered.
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
        // Each row runs twice on the same settings: first as text, where the advice belongs on
        // stderr, then as JSON, where it belongs in the result object on stdout.
        const SRunResult text = RunHost({HostProgram(), "--virtual-time", "--settings", settings, "connect", "UMTS"});
        EXPECT_EQ(text.iExit, 1);
        EXPECT_TRUE(Contains(text.strStderr, row.pszText)) << text.strStderr;
        EXPECT_TRUE(Contains(text.strStderr, "  cause: ")) << text.strStderr;
        EXPECT_TRUE(Contains(text.strStderr, "  next step: ")) << text.strStderr;
        EXPECT_TRUE(Contains(text.strStderr, row.pszCause)) << text.strStderr;

        const SRunResult run =
            RunHost({HostProgram(), "--json", "--virtual-time", "--settings", settings, "connect", "UMTS"});
        const std::vector<json> results = With(run.strStdout, "result", "connect");
        // Asserted, not just expected, because results[0] is read next. A failed ASSERT leaves the
        // whole test, so the remaining rows are then not run.
        ASSERT_EQ(results.size(), 1u) << run.strStdout;
        EXPECT_EQ(results[0]["ok"], false);
        EXPECT_EQ(results[0]["error_number"], row.iNumber);
        // The wording was checked in the text run; here it is enough that both fields are strings
        // and not empty.
        EXPECT_TRUE(results[0]["cause"].is_string() && !results[0]["cause"].get<std::string>().empty());
        EXPECT_TRUE(results[0]["next_step"].is_string() && !results[0]["next_step"].get<std::string>().empty());
    }
}

// A failure with no number of its own (here the host's bound on the dial runs out first: real
// time, the steps are slower than the bound) still says what it means and what to do.
TEST(HostFeaturesTest, AFailedDialWithoutANumberStillShowsACauseAndANextStep) {
    CTempDir dir;
    const std::string settings = dir.Write("dialup.ini", Settings("dial_timeout_ms = 60\n", "step_delay_ms = 50\n"));
    const SRunResult text = RunHost({HostProgram(), "--settings", settings, "connect", "UMTS"});
    EXPECT_EQ(text.iExit, 1);
    EXPECT_TRUE(Contains(text.strStderr, "connect UMTS failed: no outcome within 60 ms\n"
                                         "  cause: the dial had no outcome within [host] dial_timeout_ms\n"
                                         "  next step: "))
        << text.strStderr;
    const SRunResult run = RunHost({HostProgram(), "--json", "--settings", settings, "connect", "UMTS"});
    const std::vector<json> results = With(run.strStdout, "result", "connect");
    ASSERT_EQ(results.size(), 1u) << run.strStdout;
    EXPECT_EQ(results[0]["ok"], false);
    EXPECT_EQ(results[0]["outcome"], "no outcome");
    EXPECT_TRUE(results[0].contains("error_number") && results[0]["error_number"].is_null()) << results[0].dump();
    EXPECT_TRUE(results[0]["cause"].is_string() && !results[0]["cause"].get<std::string>().empty());
    EXPECT_TRUE(results[0]["next_step"].is_string() && !results[0]["next_step"].get<std::string>().empty());
}

TEST(HostFeaturesTest, ErrorTextCarriesTheAdviceAndNamesAnUnknownNumber) {
    const SRunResult known = RunHost({HostProgram(), "error-text", "2002"});
    EXPECT_EQ(known.iExit, 0);
    EXPECT_TRUE(Contains(known.strStdout, "  cause: the SIM card is locked")) << known.strStdout;
    const SRunResult unknown = RunHost({HostProgram(), "--json", "error-text", "40000"});
    // An unknown number is still answered with exit code 0. The check comes before the parse
    // because json::parse throws when stdout holds no JSON.
    ASSERT_EQ(unknown.iExit, 0);
    const json result = json::parse(unknown.strStdout);
    EXPECT_EQ(result["cause"], "error 40000 is not one dialup-host knows");
    EXPECT_TRUE(Contains(result["next_step"].get<std::string>(), "40000"));
}

// ---- redial ---------------------------------------------------------------------------------

// Waits of an hour: were they slept in real time, the run would time out.
const char kHourLongBackoff[] = "retry_first_wait_ms = 3600000\nretry_factor = 2\nretry_max_wait_ms = 3600000\n";

// Narrows the redial events to one "what", in the order they were printed. Each redial event is
// expected to carry that field, as it is read without a check for its presence.
std::vector<json> RedialEvents(const std::string& strStdout, const std::string& strWhat) {
    std::vector<json> found;
    for (const json& object : With(strStdout, "event", "redial")) {
        if (object["what"] == strWhat) found.push_back(object);
    }
    return found;
}

TEST(HostFeaturesTest, RetryRedialsAFailedDialWithBackOffOnTheRuntimeClock) {
    struct SRow {
        const char* pszName;
        const char* pszFailure;  // [modem] lines
        const char* pszRetries;
        int iExit;
        size_t nAttempts;
        size_t nWaits;
        const char* pszStopReason;  // part of the stop's reason; null: no stop event
    };
    // --retry counts the dials after the first one. With 3 retries and 2 busy failures, the dials
    // go busy, busy, connected: 3 attempts with 2 waits between them. With 1 retry and 5 failures,
    // 2 attempts and 1 wait use up the allowance. Errors 691 and 2001 stop after the first attempt
    // although 4 retries are allowed, so no wait is seen.
    const SRow rows[] = {
        {"busy twice, then through", "dial_failure_step = 2\ndial_failure_error = 676\ndial_failure_count = 2\n", "3", 0,
         3, 2, nullptr},
        {"busy more often than retried", "dial_failure_step = 2\ndial_failure_error = 676\ndial_failure_count = 5\n", "1",
         1, 2, 1, "no attempt left after 2"},
        {"refused password: stops at once", "dial_failure_step = 5\ndial_failure_error = 691\ndial_failure_count = 5\n",
         "4", 1, 1, 0, "error 691"},
        {"no SIM: stops at once", "dial_failure_step = 1\ndial_failure_error = 2001\ndial_failure_count = 5\n", "4", 1, 1,
         0, "error 2001"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTempDir dir;
        const std::string settings = dir.Write("dialup.ini", Settings(kHourLongBackoff, row.pszFailure));
        const SRunResult run = RunHost({HostProgram(), "--json", "--virtual-time", "--settings", settings, "connect",
                                        "UMTS", "--retry", row.pszRetries});
        ASSERT_FALSE(run.bTimedOut);
        EXPECT_EQ(run.iExit, row.iExit) << run.strStderr;
        EXPECT_EQ(With(run.strStdout, "result", "connect").size(), row.nAttempts) << run.strStdout;
        EXPECT_EQ(RedialEvents(run.strStdout, "attempt").size(), row.nAttempts) << run.strStdout;
        const std::vector<json> waits = RedialEvents(run.strStdout, "wait");
        ASSERT_EQ(waits.size(), row.nWaits) << run.strStdout;
        // One range serves every wait. The factor of 2 would take the second from 3600000 to
        // 7200000 ms, but the ceiling brings it back to 3600000, and the random part takes off at
        // most half.
        for (const json& wait : waits) {
            // The upper half of the hour, never above the ceiling.
            EXPECT_GE(wait["wait_ms"].get<uint32_t>(), 1800000u);
            EXPECT_LE(wait["wait_ms"].get<uint32_t>(), 3600000u);
        }
        const std::vector<json> stops = RedialEvents(run.strStdout, "stopped");
        // A row that gets through must show no stop event at all; the other rows must show exactly
        // one, with its reason.
        if (row.pszStopReason == nullptr) {
            EXPECT_TRUE(stops.empty()) << run.strStdout;
        } else {
            ASSERT_EQ(stops.size(), 1u) << run.strStdout;
            EXPECT_TRUE(Contains(stops[0]["reason"].get<std::string>(), row.pszStopReason)) << stops[0].dump();
        }
    }
}

// The exit codes differ on purpose in these checks: an unknown profile and a retry count that is
// negative or no number end with 2, while the clash of --retry with --no-wait ends with 1.
TEST(HostFeaturesTest, RetryStopsAtOnceOnAnUnknownProfileAndRefusesNoWait) {
    const SRunResult unknown = RunHost({HostProgram(), "--virtual-time", "connect", "NOPE", "--retry", "3"});
    EXPECT_EQ(unknown.iExit, 2);
    EXPECT_TRUE(Contains(unknown.strStderr, "unknown profile: NOPE")) << unknown.strStderr;
    const SRunResult noWait = RunHost({HostProgram(), "--virtual-time", "connect", "UMTS", "--retry", "3", "--no-wait"});
    EXPECT_EQ(noWait.iExit, 1);
    EXPECT_TRUE(Contains(noWait.strStderr, "--no-wait cannot be combined")) << noWait.strStderr;
    EXPECT_EQ(RunHost({HostProgram(), "connect", "UMTS", "--retry", "-1"}).iExit, 2);
    EXPECT_EQ(RunHost({HostProgram(), "connect", "UMTS", "--retry", "lots"}).iExit, 2);
}

TEST(HostFeaturesTest, RetrySettingsAreValidated) {
    struct SRow {
        const char* pszLines;
        const char* pszError;
    };
    // The values 0 and 3600001 lie just outside the range of 1 to 3600000. The factor nan needs
    // its own row because every ordered comparison with it is false, so a test for "below 1 or
    // above 10" alone would let it pass. In the last row each value is valid by itself, and only
    // the pair is wrong, as 4000 is below 5000.
    const SRow rows[] = {
        {"retry_first_wait_ms = 0\n", "expected milliseconds from 1 to 3600000"},
        {"retry_max_wait_ms = 3600001\n", "expected milliseconds from 1 to 3600000"},
        {"retry_factor = 0.5\n", "expected a factor from 1 to 10"},
        {"retry_factor = 1e3\n", "expected a factor from 1 to 10"},
        {"retry_factor = nan\n", "expected a factor from 1 to 10"},
        {"retry_attempts = 0\n", "expected a number of attempts from 1 to 1000"},
        {"retry_first_wait_ms = 5000\nretry_max_wait_ms = 4000\n", "retry_max_wait_ms (4000) is below retry_first_wait_ms"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszLines);
        CTempDir dir;
        // The command is status, not connect, so bad retry settings must be refused even when no
        // dial is asked for.
        const SRunResult run =
            RunHost({HostProgram(), "--settings", dir.Write("dialup.ini", Settings(row.pszLines, "")), "status"});
        EXPECT_EQ(run.iExit, 2);
        EXPECT_TRUE(Contains(run.strStderr, row.pszError)) << run.strStderr;
    }
    // The counterpart to the rows above: a fractional factor within the range is accepted. It also
    // shows that exit code 2 came from the values and not from the rest of the settings text.
    CTempDir dir;
    const SRunResult good = RunHost({HostProgram(), "--virtual-time", "--settings",
                                     dir.Write("dialup.ini", Settings("retry_factor = 1.5\nretry_attempts = 3\n", "")),
                                     "status"});
    EXPECT_EQ(good.iExit, 0) << good.strStderr;
}

// A session that keeps a link up: a drop is redialled after the back-off, a hibernation and an
// unplugged modem pause it until the system wakes or the modem is back, disconnect stops it.
TEST(HostFeaturesTest, PersistRedialsADroppedLinkPausesAndStops) {
    CTempDir dir;
    const std::string settings = dir.Write("dialup.ini", Settings(kHourLongBackoff, ""));
    // A sleep of 3700000 ms covers the longest wait of 3600000 and leaves 100 seconds for the drop
    // and the dial. The sleeps of 7200000 ms are twice the longest wait, so a redial that was not
    // held back by the pause or the stop would fall due within them and show up in the counts
    // below.
    const std::string script = dir.Write("persist.scenario",
                                         "connect UMTS --persist\n"
                                         "drop 1000\n"
                                         "sleep 3700000\n"   // the drop, an hour at most of back-off, the redial
                                         "status\n"
                                         "hibernate\n"
                                         "sleep 7200000\n"   // paused: no redial while hibernating
                                         "wakeup\n"
                                         "sleep 3700000\n"
                                         "unplug\n"
                                         "sleep 7200000\n"   // paused: no modem
                                         "replug\n"
                                         "sleep 3700000\n"
                                         "disconnect UMTS\n"
                                         "sleep 7200000\n"   // stopped: nothing more is dialled
                                         "status\n");
    const SRunResult run = RunHost({HostProgram(), "--json", "--virtual-time", "--settings", settings, "run", script});
    ASSERT_FALSE(run.bTimedOut);
    EXPECT_EQ(run.iExit, 0) << run.strStderr;
    const std::vector<json> connects = With(run.strStdout, "result", "connect");
    // The first dial and one redial each after the drop, the hibernation and the unplugging make 4
    // connects. The same three events make the 3 drops below.
    ASSERT_EQ(connects.size(), 4u) << run.strStdout;
    for (const json& connect : connects) EXPECT_EQ(connect["ok"], true);
    EXPECT_EQ(RedialEvents(run.strStdout, "dropped").size(), 3u) << run.strStdout;
    const std::vector<json> paused = RedialEvents(run.strStdout, "paused");
    // The plain drop only waits for its back-off; just the hibernation and the unplugging pause
    // the redial, in the order of the script.
    ASSERT_EQ(paused.size(), 2u) << run.strStdout;
    EXPECT_EQ(paused[0]["reason"], "the system hibernates");
    EXPECT_EQ(paused[1]["reason"], "the modem is unplugged");
    EXPECT_EQ(RedialEvents(run.strStdout, "resumed").size(), 2u);
    const std::vector<json> stopped = RedialEvents(run.strStdout, "stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["reason"], "hung up by disconnect");

    // The statistics: three drops, three redials, down at the end.
    const std::vector<json> statuses = With(run.strStdout, "result", "status");
    ASSERT_EQ(statuses.size(), 2u);
    // The first status comes after one drop and its redial, so both counters stand at 1. The
    // second follows the disconnect and still shows 3 drops, not 4: hanging up on request is not
    // counted as a drop.
    const json first = statuses[0]["statistics"][0];
    EXPECT_EQ(first["profile"], "UMTS");
    EXPECT_EQ(first["up"], true);
    EXPECT_EQ(first["drops"], 1);
    EXPECT_EQ(first["redials"], 1);
    const json last = statuses[1]["statistics"][0];
    EXPECT_EQ(last["drops"], 3);
    EXPECT_EQ(last["redials"], 3);
    EXPECT_EQ(last["up"], false);
    // Apart from the two status results, the session prints one closing statistics line. It is
    // found by "info" instead of "result" and keeps its entries under "connections".
    const std::vector<json> final = With(run.strStdout, "info", "statistics");
    ASSERT_EQ(final.size(), 1u);
    EXPECT_EQ(final[0]["final"], true);
    EXPECT_EQ(final[0]["connections"][0]["redials"], 3);
}

// A cancel while a dropped link waits for its redial ends the redial there: nothing is dialled
// after it, however long the session goes on.
TEST(HostFeaturesTest, CancelStopsAPersistedRedialThatIsWaiting) {
    CTempDir dir;
    const std::string settings = dir.Write("dialup.ini", Settings(kHourLongBackoff, ""));
    // The link drops after 1 second and the shortest possible wait is 1800000 ms, so the cancel
    // after 60 seconds is sure to meet a redial that is still waiting. The sleep after it runs
    // past the latest moment at which that redial could have been due.
    const std::string script = dir.Write("cancel.scenario",
                                         "connect UMTS --persist\n"
                                         "drop 1000\n"
                                         "sleep 60000\n"    // dropped; the redial waits an hour
                                         "cancel\n"
                                         "sleep 7200000\n"  // stopped: nothing more is dialled
                                         "status\n");
    const SRunResult run = RunHost({HostProgram(), "--json", "--virtual-time", "--settings", settings, "run", script});
    ASSERT_FALSE(run.bTimedOut);
    EXPECT_EQ(run.iExit, 0) << run.strStderr;
    // The one connect result belongs to the first dial. That dial reports no attempt event under
    // --persist, so any attempt found below would be a redial that outlived the cancel.
    EXPECT_EQ(With(run.strStdout, "result", "connect").size(), 1u) << run.strStdout;
    EXPECT_EQ(RedialEvents(run.strStdout, "dropped").size(), 1u) << run.strStdout;
    EXPECT_TRUE(RedialEvents(run.strStdout, "attempt").empty()) << run.strStdout;
    const std::vector<json> stopped = RedialEvents(run.strStdout, "stopped");
    ASSERT_EQ(stopped.size(), 1u) << run.strStdout;
    EXPECT_EQ(stopped[0]["reason"], "cancelled");
    const std::vector<json> statuses = With(run.strStdout, "result", "status");
    ASSERT_EQ(statuses.size(), 1u);
    // The drop stays counted although its redial was cancelled, and a redial that only waited is
    // not counted.
    EXPECT_EQ(statuses[0]["statistics"][0]["drops"], 1);
    EXPECT_EQ(statuses[0]["statistics"][0]["redials"], 0);
    EXPECT_EQ(statuses[0]["statistics"][0]["up"], false);
}

// A disconnect while a dropped link waits for its redial succeeds and ends the redial, with or
// without the profile named: the link is down already, and nothing is dialled after it.
TEST(HostFeaturesTest, DisconnectStopsAPersistedRedialThatIsWaiting) {
    for (const char* pszDisconnect : {"disconnect UMTS", "disconnect"}) {
        SCOPED_TRACE(pszDisconnect);
        CTempDir dir;
        const std::string settings = dir.Write("dialup.ini", Settings(kHourLongBackoff, ""));
        const std::string script = dir.Write("disconnect.scenario", std::string("connect UMTS --persist\n"
                                                                                "drop 1000\n"
                                                                                "sleep 60000\n") +
                                                                        pszDisconnect +
                                                                        "\n"
                                                                        "sleep 7200000\n"
                                                                        "status\n");
        const SRunResult run = RunHost({HostProgram(), "--json", "--virtual-time", "--settings", settings, "run", script});
        ASSERT_FALSE(run.bTimedOut);
        EXPECT_EQ(run.iExit, 0) << run.strStderr;
        EXPECT_EQ(With(run.strStdout, "result", "connect").size(), 1u) << run.strStdout;
        EXPECT_TRUE(RedialEvents(run.strStdout, "attempt").empty()) << run.strStdout;
        const std::vector<json> disconnects = With(run.strStdout, "result", "disconnect");
        ASSERT_EQ(disconnects.size(), 1u) << run.strStdout;
        EXPECT_EQ(disconnects[0]["ok"], true);
        EXPECT_EQ(disconnects[0]["redial"], "stopped");
        const std::vector<json> stopped = RedialEvents(run.strStdout, "stopped");
        ASSERT_EQ(stopped.size(), 1u) << run.strStdout;
        EXPECT_EQ(stopped[0]["reason"], "stopped by disconnect");
        const std::vector<json> statuses = With(run.strStdout, "result", "status");
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0]["statistics"][0]["redials"], 0);
        EXPECT_EQ(statuses[0]["statistics"][0]["up"], false);
    }
}

// In the shell a dropped persisted link is noticed and redialled while the prompt waits for a
// line that does not come: stdin stays open until the link is up again.
TEST(HostFeaturesTest, TheShellRedialsAPersistedLinkWhileThePromptWaits) {
    CTempDir dir;
    const std::string settings =
        dir.Write("dialup.ini", Settings("retry_first_wait_ms = 60000\nretry_max_wait_ms = 60000\n", ""));
    SRunOptions options;
    options.strStdin = "connect UMTS --persist\ndrop 50\n";
    options.strCloseStdinOn = "\"what\":\"up\"";
    options.iTimeoutMs = 30000;
    const SRunResult run = RunHost({HostProgram(), "--json", "--virtual-time", "--settings", settings, "shell"}, options);
    ASSERT_FALSE(run.bTimedOut) << run.strStdout;
    EXPECT_EQ(run.iExit, 0) << run.strStderr;
    const std::vector<json> dropped = RedialEvents(run.strStdout, "dropped");
    ASSERT_EQ(dropped.size(), 1u) << run.strStdout;
    EXPECT_GT(dropped[0]["wait_ms"].get<int>(), 0);  // the back-off's jitter keeps it at most the first wait
    EXPECT_LE(dropped[0]["wait_ms"].get<int>(), 60000);
    EXPECT_EQ(RedialEvents(run.strStdout, "attempt").size(), 1u) << run.strStdout;
    EXPECT_EQ(RedialEvents(run.strStdout, "up").size(), 1u) << run.strStdout;
}

// Ctrl-C at the shell's prompt wakes the sleeping session at once, and the persisted link's
// redial says that it stopped.
TEST(HostFeaturesTest, CtrlCAtTheShellsPromptStopsAPersistedLink) {
    CTempDir dir;
    const std::string settings = dir.Write("dialup.ini", Settings(kHourLongBackoff, ""));
    SRunOptions options;
    options.strStdin = "connect UMTS --persist\n";
    options.strCloseStdinOn = "teardown:";
    options.strInterruptOn = "  redial  keeping UMTS up";
    options.iTimeoutMs = 30000;
    const SRunResult run = RunHost({HostProgram(), "--virtual-time", "--settings", settings, "shell"}, options);
    ASSERT_FALSE(run.bTimedOut) << run.strStdout;
    EXPECT_TRUE(run.bInterruptSent);
    EXPECT_EQ(run.iExit, 130) << run.strStderr;
    EXPECT_TRUE(Contains(run.strStdout, "  redial  stopped: interrupted")) << run.strStdout;
    EXPECT_TRUE(Contains(run.strStdout, "teardown: the plug-in is destroyed and released")) << run.strStdout;
}

// A retried dial that finds no modem waits for one, but not for ever: nothing in a session
// can plug the simulated modem back in while its commands wait for this one.
TEST(HostFeaturesTest, ARetryWithoutAModemPausesWithinItsBoundAndStopsWithItsReason) {
    CTempDir dir;
    const std::string settings = dir.Write("dialup.ini", Settings(kHourLongBackoff, ""));
    // The connect is meant to fail, and expect-fail turns that failure into a passed step. This is
    // why the run as a whole must still exit with 0.
    const std::string script = dir.Write("unplugged.scenario",
                                         "unplug\n"
                                         "expect-fail connect UMTS --retry 3\n"
                                         "status\n");
    const SRunResult run = RunHost({HostProgram(), "--json", "--virtual-time", "--settings", settings, "run", script});
    ASSERT_FALSE(run.bTimedOut);
    EXPECT_EQ(run.iExit, 0) << run.strStderr << run.strStdout;
    // Three retries are allowed, but without a modem they are not spent: one attempt finds none,
    // the redial pauses, and the bound on the pause ends it.
    EXPECT_EQ(RedialEvents(run.strStdout, "attempt").size(), 1u) << run.strStdout;
    const std::vector<json> paused = RedialEvents(run.strStdout, "paused");
    ASSERT_EQ(paused.size(), 1u) << run.strStdout;
    EXPECT_EQ(paused[0]["reason"], "the modem is unplugged");
    const std::vector<json> stopped = RedialEvents(run.strStdout, "stopped");
    ASSERT_EQ(stopped.size(), 1u) << run.strStdout;
    // The settings of this test do not set wait_timeout_ms, so the 20000 in the text is the host's
    // default. A change of that default must be made here too.
    EXPECT_EQ(stopped[0]["reason"], "the modem is unplugged for 20000 ms (wait_timeout_ms)");
    EXPECT_TRUE(RedialEvents(run.strStdout, "resumed").empty()) << run.strStdout;
}

// ---- statistics -----------------------------------------------------------------------------

TEST(HostFeaturesTest, StatusShowsWhenTheLinkCameUpAndHowLongItHasBeenUp) {
    CTempDir dir;
    const std::string script = dir.Write("stats.scenario", "connect UMTS\nsleep 90000\nstatus\n");
    // Round rates make the totals easy to foresee: 90 seconds at 1000 and 100 bytes a second give
    // about 90000 bytes received, 9000 sent and 180 packets of 500 received.
    const std::string settings =
        dir.Write("dialup.ini", Settings("", "rx_bytes_per_second = 1000\ntx_bytes_per_second = 100\nbytes_per_packet = 500\n"));
    const SRunResult json_run =
        RunHost({HostProgram(), "--json", "--virtual-time", "--settings", settings, "run", script});
    ASSERT_EQ(json_run.iExit, 0) << json_run.strStderr;
    const std::vector<json> statuses = With(json_run.strStdout, "result", "status");
    ASSERT_EQ(statuses.size(), 1u);
    const json stats = statuses[0]["statistics"][0];
    // The sleep alone gives 90000 ms; the 10 seconds above it leave room for the time that the
    // commands around it take on the virtual clock.
    EXPECT_GE(stats["uptime_ms"].get<uint64_t>(), 90000u);
    EXPECT_LT(stats["uptime_ms"].get<uint64_t>(), 100000u);
    const std::string upSince = stats["up_since"];
    EXPECT_EQ(upSince.size(), 20u) << upSince;  // 2026-12-25T07:10:16Z
    EXPECT_EQ(upSince.back(), 'Z');
    // What the simulator pretends to carry: its rates for the time the link has been up.
    // The simulator counts from its own moment of coming up, which the host hears of a little
    // later: the two may differ by the time the report takes on the clock.
    const uint64_t rx = stats["rx_bytes"];
    EXPECT_GE(rx, 90000u) << stats.dump();
    EXPECT_LT(rx, 100000u) << stats.dump();
    // Both figures are derived from the rx value that was reported, so they hold wherever it falls
    // in its range. Division rounds the sent bytes down and the added 499 rounds the packets up:
    // 90123 bytes received give 9012 sent and 181 packets.
    EXPECT_EQ(stats["tx_bytes"].get<uint64_t>(), rx / 10) << stats.dump();
    EXPECT_EQ(stats["rx_packets"].get<uint64_t>(), (rx + 499) / 500) << stats.dump();
    EXPECT_EQ(stats["drops"], 0);
    EXPECT_EQ(stats["redials"], 0);
    const SRunResult text = RunHost({HostProgram(), "--virtual-time", "--settings", settings, "run", script});
    EXPECT_TRUE(Contains(text.strStdout, " bytes / ")) << text.strStdout;
    EXPECT_TRUE(Contains(text.strStdout, "statistics:\n  UMTS: up since ")) << text.strStdout;
    // The text stops after the first digit of the seconds, so it fits 1m 30s up to 1m 39s, the
    // same span that the JSON check allows.
    EXPECT_TRUE(Contains(text.strStdout, "(for 1m 3")) << text.strStdout;
    EXPECT_TRUE(Contains(text.strStdout, "0 drops, 0 redials")) << text.strStdout;
}

// ---- the trace timeline -----------------------------------------------------------------------

TEST(HostFeaturesTest, TraceShowsEachDialOfARealTraceAsATimeline) {
    CTempDir dir;
    // One busy failure and a retry put two dials with one wait between them into the trace. As
    // first wait and ceiling are both 3000 ms, the wait lies between 1500 and 3000.
    const std::string settings = dir.Write(
        "dialup.ini", Settings("retry_first_wait_ms = 3000\nretry_max_wait_ms = 3000\n",
                               "dial_failure_step = 2\ndial_failure_error = 676\ndial_failure_count = 1\n"));
    // The dialling run writes this file and the trace commands below read it, so the dial must
    // have succeeded before anything else is checked.
    const std::string trace = dir.Path() + "/dial.trace";
    const SRunResult dial = RunHost({HostProgram(), "--virtual-time", "--settings", settings, "--trace", trace, "connect",
                                     "UMTS", "--retry", "2"});
    ASSERT_EQ(dial.iExit, 0) << dial.strStderr;

    const SRunResult text = RunHost({HostProgram(), "trace", trace});
    EXPECT_EQ(text.iExit, 0) << text.strStderr;
    EXPECT_TRUE(Contains(text.strStdout, "dial 1 at ")) << text.strStdout;
    EXPECT_TRUE(Contains(text.strStdout, "): failed after ")) << text.strStdout;
    EXPECT_TRUE(Contains(text.strStdout, "): connected after ")) << text.strStdout;
    EXPECT_TRUE(Contains(text.strStdout, "(redial, after a wait of ")) << text.strStdout;
    EXPECT_TRUE(Contains(text.strStdout, "OpeningPort")) << text.strStdout;
    EXPECT_TRUE(Contains(text.strStdout, "hang-up at line ")) << text.strStdout;
    // This holds as long as no single dial step takes longer than the redial wait, which may be as
    // short as 1500 ms. Slower steps in these settings could make another entry the most costly
    // one.
    EXPECT_TRUE(Contains(text.strStdout, "most costly: the redial wait before dial 2")) << text.strStdout;
    EXPECT_FALSE(Contains(text.strStdout, "note: ")) << text.strStdout;

    const SRunResult data = RunHost({HostProgram(), "--json", "trace", trace});
    ASSERT_EQ(data.iExit, 0) << data.strStderr;
    const json result = json::parse(data.strStdout);
    ASSERT_EQ(result["dials"].size(), 2u);
    EXPECT_EQ(result["dials"][0]["outcome"], "failed");
    EXPECT_EQ(result["dials"][1]["outcome"], "connected");
    // The wait is stored with the dial it came before, so it is read from the second dial. The
    // costliest entry must then give the very same figure.
    const int64_t wait = result["dials"][1]["redial_wait_ms"];
    EXPECT_GE(wait, 1500);
    EXPECT_LE(wait, 3000);
    EXPECT_EQ(result["costliest"]["ms"], wait);
    EXPECT_TRUE(result["notes"].empty());

    // The same file cut in the middle of the second dial, and things that are no trace.
    const std::string whole = ReadFile(trace);
    // The inner search finds the first entry and the outer one starts a character after it. If
    // there is no entry at all, npos + 1 wraps to 0 and the outer search also finds nothing, so
    // the check below catches both no entry and a single one. It must come before second is used
    // to cut the text.
    const size_t second = whole.find("Connect: entry", whole.find("Connect: entry") + 1);
    ASSERT_NE(second, std::string::npos);
    struct SRow {
        const char* pszName;
        std::string strContent;
        int iExit;
        const char* pszOut;
    };
    // The first two rows read the same cut, 40 characters from the start of the second entry, and
    // look for two parts of its note. With one whole dial before the cut the exit code stays 0; a
    // file with no trace lines gives 1.
    const SRow rows[] = {
        {"cut in the second dial", whole.substr(0, second + 40), 0, "note: dial 2 (line "},
        {"cut mid-line", whole.substr(0, second + 40), 0, ", the last, is cut short"},
        {"foreign", "[host]\ndefault_profile = UMTS\n", 1, "note: line 1 is not a trace line ([host])"},
        {"empty", "", 1, "note: the file is empty"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        const SRunResult run = RunHost({HostProgram(), "trace", dir.Write("input.trace", row.strContent)});
        EXPECT_EQ(run.iExit, row.iExit) << run.strStderr;
        EXPECT_TRUE(Contains(run.strStdout, row.pszOut)) << run.strStdout;
    }
    // A path that cannot be read as a file gives 2, which sets it apart from a file that was read
    // but holds no trace.
    const SRunResult missing = RunHost({HostProgram(), "trace", dir.Path() + "/absent.trace"});
    EXPECT_EQ(missing.iExit, 2);
    EXPECT_TRUE(Contains(missing.strStderr, "trace: cannot read")) << missing.strStderr;
    EXPECT_EQ(RunHost({HostProgram(), "trace", dir.Path()}).iExit, 2) << "a directory is no trace file";
}

// ---- the progress line ------------------------------------------------------------------------

// ---- on a terminal -------------------------------------------------------------------------

struct STerminalRun {
    std::string strOutput;  // every byte the program wrote to its terminal (stdout and stderr)
    int iStatus = -1;
    bool bInterruptSent = false;
};

// Runs the program on a pseudo-terminal of the given width; sends SIGINT once the output holds
// pszInterruptOn (when given). Bounded: a run that does not end is killed.
STerminalRun RunOnTerminal(const std::vector<std::string>& listArgs, unsigned short nColumns,
                           const char* pszInterruptOn = nullptr) {
    STerminalRun run;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
    const std::string slave = ptsname(master);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = nColumns;
    ioctl(master, TIOCSWINSZ, &size);
    std::vector<char*> argv;
    for (const std::string& arg : listArgs) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int fd = open(slave.c_str(), O_RDWR);
        if (fd < 0) _exit(126);
        ioctl(fd, TIOCSCTTY, 0);
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        close(master);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof(buffer));
        if (n <= 0) break;  // EIO: the program and its terminal are gone
        run.strOutput.append(buffer, static_cast<size_t>(n));
        if (pszInterruptOn != nullptr && !run.bInterruptSent && Contains(run.strOutput, pszInterruptOn)) {
            run.bInterruptSent = kill(pid, SIGINT) == 0;
        }
    }
    waitpid(pid, &run.iStatus, 0);
    close(master);
    return run;
}

// The progress line's draws: what follows a clear of the row and is itself cleared again
// without a line end in between.
std::vector<std::string> ProgressDraws(const std::string& strOutput) {
    static const std::string kClear = "\r\x1b[K";
    std::vector<std::string> draws;
    for (size_t at = strOutput.find(kClear); at != std::string::npos;) {
        const size_t from = at + kClear.size();
        const size_t next = strOutput.find(kClear, from);
        const std::string segment = strOutput.substr(from, next == std::string::npos ? std::string::npos : next - from);
        if (!segment.empty() && segment.find('\n') == std::string::npos) draws.push_back(segment);
        at = next;
    }
    return draws;
}

size_t Characters(const std::string& strText) {
    size_t n = 0;
    for (const char ch : strText) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// A redraw clears one row, so a progress line wider than the terminal would leave a copy of
// itself on every row it wrapped onto; and the Ctrl-C message must not land on its end.
TEST(HostFeaturesTest, OnANarrowTerminalTheProgressLineFitsAndCtrlCHasALineOfItsOwn) {
    CTempDir dir;
    const std::string settings = dir.Write("dialup.ini", Settings("", "step_delay_ms = 150\n"));
    for (const unsigned short columns : {10, 24}) {
        SCOPED_TRACE(columns);
        const STerminalRun run =
            RunOnTerminal({HostProgram(), "--virtual-time", "--settings", settings, "connect", "UMTS"}, columns);
        EXPECT_EQ(run.iStatus, 0) << run.strOutput;
        const std::vector<std::string> draws = ProgressDraws(run.strOutput);
        ASSERT_FALSE(draws.empty()) << "no progress line was drawn:\n" << run.strOutput;
        for (const std::string& draw : draws) {
            EXPECT_LT(Characters(draw), columns) << "wider than the terminal: " << draw;
        }
    }
    // Real time, so that the dial is still under way when Ctrl-C comes.
    const STerminalRun run =
        RunOnTerminal({HostProgram(), "--settings", settings, "connect", "UMTS"}, 80, "dialling UMTS: port opened");
    ASSERT_TRUE(run.bInterruptSent) << run.strOutput;
    EXPECT_TRUE(WIFEXITED(run.iStatus) && WEXITSTATUS(run.iStatus) == 130) << run.strOutput;
    const size_t message = run.strOutput.find("dialup-host: interrupted: stopping");
    ASSERT_NE(message, std::string::npos) << run.strOutput;
    const std::string before = run.strOutput.substr(0, message);
    const bool bOwnLine = before.empty() || before.back() == '\n' ||
                          (before.size() >= 4 && before.compare(before.size() - 4, 4, "\r\x1b[K") == 0);
    EXPECT_TRUE(bOwnLine) << "the message follows: " << before.substr(before.rfind('\n') + 1);
}

TEST(HostFeaturesTest, OffATerminalTheProgressIsPlainLinesWithoutTerminalControls) {
    CTempDir dir;
    const std::string settings = dir.Write(
        "dialup.ini", Settings("retry_first_wait_ms = 3000\n", "dial_failure_step = 2\ndial_failure_error = 676\n"
                                                               "dial_failure_count = 1\nstep_delay_ms = 200\n"));
    const SRunResult run =
        RunHost({HostProgram(), "--virtual-time", "--settings", settings, "connect", "UMTS", "--retry", "1"});
    ASSERT_EQ(run.iExit, 0) << run.strStderr;
    // The run's stdout is captured, not shown on a terminal. A carriage return or an escape
    // character in it would mean that the host had redrawn its progress line in place.
    EXPECT_EQ(run.strStdout.find('\r'), std::string::npos);
    EXPECT_EQ(run.strStdout.find('\x1b'), std::string::npos);
    // The total in "attempt 2 of 2" is the first dial plus the single retry. The texts cover the
    // stages in turn: a dial step, the wait, the second attempt, the link and the final result.
    for (const char* pszLine : {"  7500  opening port", "  redial  waiting ", "  redial  attempt 2 of 2: UMTS",
                                "  7523  connected", "connected: UMTS"}) {
        EXPECT_TRUE(Contains(run.strStdout, pszLine)) << pszLine << "\n" << run.strStdout;
    }
    // With --quiet the step lines must go, but the result line must stay, or a quiet run would not
    // say how it ended.
    const SRunResult quiet =
        RunHost({HostProgram(), "--quiet", "--virtual-time", "--settings", settings, "connect", "UMTS", "--retry", "1"});
    ASSERT_EQ(quiet.iExit, 0) << quiet.strStderr;
    EXPECT_EQ(quiet.strStdout.find('\x1b'), std::string::npos);
    EXPECT_FALSE(Contains(quiet.strStdout, "  7500")) << quiet.strStdout;
    EXPECT_TRUE(Contains(quiet.strStdout, "connected: UMTS")) << quiet.strStdout;
}

TEST(HostFeaturesTest, CtrlCStopsABackOffWaitAtOnce) {
    CTempDir dir;
    // Real time, and a wait of an hour: only Ctrl-C can end it within the run's bound.
    const std::string settings = dir.Write(
        "dialup.ini", Settings(kHourLongBackoff, "dial_failure_step = 1\ndial_failure_error = 676\ndial_failure_count = 5\n"));
    // The interrupt is tied to the text that announces the first wait, so it arrives during the
    // back-off and not during a dial. The wait lasts at least 1800 seconds against a bound of 60,
    // so the run cannot end by itself in time.
    SRunOptions options;
    options.strInterruptOn = "  redial  waiting ";
    options.iTimeoutMs = 60000;
    const SRunResult run =
        RunHost({HostProgram(), "--settings", settings, "connect", "UMTS", "--retry", "3"}, options);
    ASSERT_FALSE(run.bTimedOut) << run.strStdout;
    // Checked apart from the exit code, so that a run which ended before the waiting text appeared
    // is not taken for an interrupted one.
    EXPECT_TRUE(run.bInterruptSent);
    EXPECT_EQ(run.iExit, 130) << run.strStderr;
    EXPECT_TRUE(Contains(run.strStdout, "  redial  stopped: interrupted")) << run.strStdout;
    // Three retries make 4 attempts in all. The second must never start, as the interrupt ends the
    // whole redial and not just the current wait.
    EXPECT_FALSE(Contains(run.strStdout, "attempt 2 of 4")) << run.strStdout;
}

TEST(HostFeaturesTest, AOneShotPersistKeepsTheLinkUntilCtrlC) {
    CTempDir dir;
    // The link drops a minute after it came up; the redial waits an hour, on the virtual clock.
    const std::string settings = dir.Write("dialup.ini", Settings(kHourLongBackoff, "drop_after_ms = 60000\n"));
    SRunOptions options;
    // The drop, the redial after its wait, and the redialled link up: then Ctrl-C.
    options.strInterruptOn = "  redial  attempt 1 of 5: UMTS";
    options.iTimeoutMs = 60000;
    const SRunResult run =
        RunHost({HostProgram(), "--virtual-time", "--settings", settings, "connect", "UMTS", "--persist"}, options);
    ASSERT_FALSE(run.bTimedOut) << run.strStdout;
    EXPECT_EQ(run.iExit, 130) << run.strStderr;
    EXPECT_TRUE(Contains(run.strStdout, "  redial  UMTS dropped: redialling in ")) << run.strStdout;
    EXPECT_TRUE(Contains(run.strStdout, "  redial  stopped: interrupted")) << run.strStdout;
    EXPECT_TRUE(Contains(run.strStdout, "teardown: the plug-in is destroyed and released")) << run.strStdout;
}

}  // namespace
}  // namespace dialup_e2e
