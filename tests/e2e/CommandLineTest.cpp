// dialup-host run as a user runs it: exit statuses for bad input and failed operations, the
// one-shot commands, the shell fed from stdin, Ctrl-C during a dial, passwords kept out of
// everything it writes, and every command the README shows.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EventStreams.h"
#include "HostRun.h"

namespace dialup_e2e {
namespace {

using nlohmann::json;

// Text mode prints this once a started plug-in has been taken down, so finding it proves an
// orderly end and its absence is used to show that nothing was started. JSON mode reports the same
// moment as {"info":"teardown","ok":true}; checks with this constant therefore fit text runs.
const char kTeardownLine[] = "teardown: the plug-in is destroyed and released";

// BackendChoiceTest.cpp has a helper of the same name; the unnamed namespace around each keeps
// them apart if both are linked into one program. An empty strPart is found in any text, so an
// expected text left empty checks nothing.
bool Contains(const std::string& strText, const std::string& strPart) {
    return strText.find(strPart) != std::string::npos;
}

// The main stream's results, by their "result" field, in order.
std::vector<json> Results(const SStreams& streams) {
    std::vector<json> results;
    for (const json& object : streams.listMain) {
        // Objects without a "result" field, such as the teardown's "info" object, are passed over.
        // Callers can thus match results to commands by index.
        if (object.contains("result")) {
            results.push_back(object);
        }
    }
    return results;
}

// A settings file with the UMTS profile and the given lines in its [modem] section.
std::string SettingsWith(const std::string& strModemLines) {
    // [modem] is the last section on purpose of its callers: strModemLines may go on with a
    // section of its own, as the blocking dial's rows do with [profile:LAN]. Each line passed in
    // must end with a newline if another follows, and the first one is read as a [modem] key.
    return "[host]\ndefault_profile = UMTS\nnotice_answer = false\n"
           "[profile:UMTS]\nphone_number = *99#\napn = internet\n"
           "[modem]\n" +
           strModemLines;
}

// Declared ahead of its definition, which stands with the tests of a dial's outcome, because tests
// before that point read JSON output too.
std::vector<json> OutputLines(const std::string& strStdout);

// ---- bad input ----------------------------------------------------------------------------

struct SBadInput {
    // A row gives its input through a settings file, a script, the arguments or a mix of them. A
    // row with a script leaves listArgs empty, since the script adds its own "run" command to the
    // command line.
    const char* pszName;
    const char* pszSettings;  // null: the example settings file
    const char* pszScript;    // null: none; otherwise written as scenario.txt and run
    std::vector<std::string> listArgs;
    const char* pszError;           // on stderr; "@" stands for the test's directory
    const char* pszNeverShown;      // null, or a text that must appear nowhere
};

TEST(CommandLineTest, BadInputEndsWithStatus2BeforeAnythingStarts) {
    // The numbers in the expected errors count from 1 within the row's own text: in
    // "[profile:A]\napn = x\nthis is not a setting\n" the bad line is the third, hence
    // settings.ini:3. Rows with a pszNeverShown expect the key or the line number to be named
    // without the value, because a misspelt key or a broken line may hold a password. The byte
    // \xe9 opens a three-byte UTF-8 sequence, and neither the newline nor the ']' after it can
    // continue one.
    const std::vector<SBadInput> rows = {
        {"unknown profile", nullptr, nullptr, {"connect", "Office"},
         "connect: unknown profile: Office (known: UMTS, CDMA, MMS)", nullptr},
        {"unknown command", nullptr, nullptr, {"frobnicate"}, "unknown command: frobnicate", nullptr},
        {"unknown option", nullptr, nullptr, {"--frobnicate"}, "unknown argument: --frobnicate", nullptr},
        {"option without its value", nullptr, nullptr, {"--settings"}, "--settings needs a value", nullptr},
        {"connect without a profile", nullptr, nullptr, {"connect"}, "connect: profile is required", nullptr},
        {"error number out of range", nullptr, nullptr, {"error-text", "99999999999"},
         "error-text: number out of range: 99999999999", nullptr},
        {"events for no time", nullptr, nullptr, {"events", "--for", "0"},
         "events: --for: 0 ms follows nothing; leave --for out to follow until Ctrl-C", nullptr},
        {"scenario waiting for a code that never comes", nullptr, "connect UMTS\nwait-for abc\n", {},
         "scenario.txt:2: wait-for abc: not a message code the plug-in sends", nullptr},
        {"scenario waiting for a state no record has", nullptr, "wait-for status 99 UMTS\n", {},
         "scenario.txt:1: wait-for status 99: no status record has that state", nullptr},
        {"scenario dialling an unknown profile", nullptr, "connect Office\n", {},
         "scenario.txt:1: unknown profile: Office (known: UMTS, CDMA, MMS)", nullptr},
        {"missing plug-in module", nullptr, nullptr, {"--plugin", "@/absent.so", "status"},
         "plug-in module not found: @/absent.so", nullptr},
        {"missing settings file", nullptr, nullptr, {"--settings", "@/absent.ini", "status"},
         "cannot read the settings file @/absent.ini", nullptr},
        {"malformed line", "[profile:A]\napn = x\nthis is not a setting\n", nullptr, {"status"},
         "settings.ini:3: malformed line: expected [SECTION], KEY = VALUE or a comment", "this is not"},
        {"unclosed section", "[profile:A\napn = x\n", nullptr, {"status"},
         "settings.ini:1: malformed line: a section header is [NAME] alone on its line", nullptr},
        {"password without its '='", "[profile:A]\npassword S3CRETPW\n", nullptr, {"status"},
         "settings.ini:2: malformed line", "S3CRETPW"},
        {"misspelt password key", "[profile:P]\nPassword = S3CRETPW\n", nullptr, {"status"},
         "settings.ini:2: [profile:P] Password: unknown key", "S3CRETPW"},
        {"unknown key of a plug-in section", "[NETSPEED]\nsecret = S3CRETPW\n", nullptr, {"status"},
         "settings.ini:2: [NETSPEED] secret: unknown key", "S3CRETPW"},
        {"bad value", "[modem]\npresent = true\nstep_delay_ms = soon\n", nullptr, {"status"},
         "settings.ini:3: [modem] step_delay_ms = soon: expected milliseconds", nullptr},
        {"unknown key", "[profile:A]\napnn = internet\n", nullptr, {"status"},
         "settings.ini:2: [profile:A] apnn: unknown key", "internet"},
        {"unknown section", "[profile:A]\n[modems]\nname = x\n", nullptr, {"status"},
         "settings.ini:2: unknown section [modems]", nullptr},
        {"key outside a section", "apn = x\n", nullptr, {"status"}, "settings.ini:1: apn: a key outside any section",
         nullptr},
        {"password given twice", "[profile:A]\npassword = first-secret-1\npassword = second-secret-2\n", nullptr,
         {"status"}, "settings.ini:3: [profile:A] password: given twice (first on line 2)", "secret"},
        {"value not UTF-8", "[profile:A]\napn = caf\xe9\n", nullptr, {"status"},
         "settings.ini:2: [profile:A] apn: the value is not valid UTF-8", nullptr},
        {"section name not UTF-8", "[profile:caf\xe9]\napn = x\n", nullptr, {"status"},
         "settings.ini:1: the section name is not valid UTF-8", nullptr},
        {"one profile spaced two ways", "[profile:P]\napn = x\n[profile: P ]\napn = y\n", nullptr, {"status"},
         "settings.ini:3: section [profile: P ] given twice (first on line 1)", nullptr},
        {"default profile missing", "[host]\ndefault_profile = B\n[profile:A]\n", nullptr, {},
         "settings.ini:2: [host] default_profile = B: no such profile", nullptr},
        {"no profile for the demo", "[modem]\nname = x\n", nullptr, {}, "has no [profile:NAME] section", nullptr},
        {"scenario with an unknown command", nullptr, "connect UMTS\nfly away\n", {},
         "scenario.txt:2: unknown command: fly", nullptr},
        {"scenario with an unknown profile", nullptr, "# dial\n\nconnect Office\n", {},
         "scenario.txt:3: unknown profile: Office", nullptr},
        {"scenario with a bad wait", nullptr, "wait-for status eight\n", {},
         "scenario.txt:1: expected: wait-for status STATE [PROFILE]", nullptr},
        {"scenario with a bad modem key", nullptr, "modem warp_speed 9\n", {}, "scenario.txt:1: modem warp_speed: unknown key",
         nullptr},
        {"scenario with a bad modem value", nullptr, "modem product gsm\n", {},
         "scenario.txt:1: modem product: expected umts or cdma", nullptr},
        {"missing scenario file", nullptr, nullptr, {"run", "@/absent.scenario"}, "File does not exist", nullptr},
    };
    for (const SBadInput& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTempDir dir;
        // The path is handed to every run but the file is not created here. If it exists
        // afterwards, the program got as far as opening its trace before it refused the input.
        const std::string trace = dir.Path() + "/trace.log";
        std::vector<std::string> args = {HostProgram(), "--trace", trace};
        if (row.pszSettings != nullptr) {
            args.push_back("--settings");
            args.push_back(dir.Write("settings.ini", row.pszSettings));
        }
        // Taken by value, since the '@' is replaced in the copy. One replacement is enough here:
        // no argument or error in this table holds more than one '@'.
        for (std::string arg : row.listArgs) {
            const size_t at = arg.find('@');
            if (at != std::string::npos) {
                arg.replace(at, 1, dir.Path());
            }
            args.push_back(arg);
        }
        if (row.pszScript != nullptr) {
            args.push_back("run");
            args.push_back(dir.Write("scenario.txt", row.pszScript));
        }
        // The expected text gets the same replacement as the arguments, so "@/absent.ini" is
        // compared as the full path that the program was given.
        std::string error = row.pszError;
        const size_t at = error.find('@');
        if (at != std::string::npos) {
            error.replace(at, 1, dir.Path());
        }

        const SRunResult run = RunHost(args);
        // Status 2 means that the input was refused; an operation that was tried and failed ends
        // with 1, as the table of failed operations checks.
        EXPECT_EQ(run.iExit, 2) << run.strStdout << run.strStderr;
        EXPECT_TRUE(Contains(run.strStderr, error)) << run.strStderr;
        // Nothing was started: no plug-in loaded, no trace file, nothing on stdout.
        EXPECT_EQ(run.strStdout, "");
        EXPECT_FALSE(FileExists(trace));
        if (row.pszNeverShown != nullptr) {
            // Both streams are joined for the search, so a secret moved from the error message to
            // the normal output would be caught as well.
            EXPECT_FALSE(Contains(run.strStderr + run.strStdout, row.pszNeverShown)) << run.strStderr;
        }
    }
}

// Replaces each '@' with the test's directory.
std::string InDir(std::string strText, const CTempDir& dir) {
    // The search goes on behind the inserted path, so an '@' inside the directory's own name is
    // not replaced again and the loop ends. With the directory /tmp/d, "@/empty.so" becomes
    // "/tmp/d/empty.so".
    for (size_t at = strText.find('@'); at != std::string::npos; at = strText.find('@', at + dir.Path().size())) {
        strText.replace(at, 1, dir.Path());
    }
    return strText;
}

// The texts are std::string, not const char*, because some are generated and one holds a NUL.
// Absence is therefore marked by an empty string instead of a null pointer.
struct SHostileFile {
    const char* pszName;
    std::string strSettings;  // empty: the example settings file
    std::string strScript;    // empty: none; otherwise written as scenario.txt and run
    std::vector<std::string> listArgs;
    std::string strError;      // on stderr; "@" stands for the test's directory
    std::string strNeverShown;  // empty, or a text that must appear nowhere
};

TEST(CommandLineTest, HostileFilesAreRefusedWithStatus2AShortReasonAndNoRawControlBytes) {
    // 52,428,800 bytes, some fifty times the 1024 KiB bound on a file. It is built once, but the
    // table row holds a copy of its own.
    const std::string fiftyMegabytes(50 * 1024 * 1024, 'x');
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    std::string emojiName;
    // 125 emoji are 125 code points and 500 UTF-8 bytes, but 250 UTF-16 units. Only a count in
    // units gives the 250 that the error names, one more than the 249 allowed.
    for (int i = 0; i < 125; ++i) emojiName += emoji;
    // Lines of 5000 letters pass the 4096-byte bound while their file stays far below 1024 KiB, so
    // they reach the check on lines; the 50 MB line is stopped by the file's size. The script with
    // a NUL gives its length, as the constructor would otherwise stop at the NUL: 14 bytes are
    // "status\n", the NUL and "status". Expected errors write "\\x1b", four visible characters,
    // where the input has one ESC byte. The word of 3000 letters comes back as its first 64 and a
    // byte count.
    const std::vector<SHostileFile> rows = {
        {"settings from /dev/zero", "", "", {"--settings", "/dev/zero", "status"},
         "cannot read the settings file /dev/zero: larger than 1024 KiB", ""},
        {"settings from /dev/urandom", "", "", {"--settings", "/dev/urandom", "status"},
         "cannot read the settings file /dev/urandom: larger than 1024 KiB", ""},
        {"scenario from /dev/zero", "", "", {"run", "/dev/zero"},
         "cannot read the scenario file /dev/zero: larger than 1024 KiB", ""},
        {"a 50 MB line in the settings", "[profile:A]\npassword = " + fiftyMegabytes + "\n", "", {"status"},
         "cannot read the settings file @/settings.ini: larger than 1024 KiB", "xxxxxxxx"},
        {"a settings line past the bound", "[profile:A]\napn = " + std::string(5000, 'a') + "\n", "", {"status"},
         "settings.ini:2: the line is longer than 4096 bytes", "aaaaaaaa"},
        {"a scenario line past the bound", "", "status\nconnect " + std::string(5000, 'z') + "\n", {},
         "scenario.txt:2: the line is longer than 4096 bytes", "zzzzzzzz"},
        {"a NUL in the scenario", "", std::string("status\n\0status\n", 14), {},
         "scenario.txt:2: the line holds a NUL character", ""},
        {"ESC in a section name", "[\x1b[2Jx]\n", "", {"status"}, "settings.ini:1: unknown section [\\x1b[2Jx]", ""},
        {"ESC in a value", "[modem]\nstep_delay_ms = \x1b]0;owned\x07\n", "", {"status"},
         "settings.ini:2: [modem] step_delay_ms = \\x1b]0;owned\\x07: expected milliseconds", ""},
        {"ESC in a scenario", "", "connect \x1b[2J\n", {}, "scenario.txt:1: unknown profile: \\x1b[2J", ""},
        {"a long word is cut", "", "connect " + std::string(3000, 'q') + "\n", {},
         "scenario.txt:1: unknown profile: " + std::string(64, 'q') + "... (3000 bytes)", ""},
        {"a profile name of 250 units", "[profile:" + std::string(250, 'n') + "]\n", "", {"status"},
         "the profile name is 250 UTF-16 units long; the plug-in carries back at most 249", ""},
        {"a profile name of 125 surrogate pairs", "[profile:" + emojiName + "]\n", "", {"status"},
         "the profile name is 250 UTF-16 units long", ""},
    };
    for (const SHostileFile& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTempDir dir;
        const std::string trace = dir.Path() + "/trace.log";
        std::vector<std::string> args = {HostProgram(), "--trace", trace};
        if (!row.strSettings.empty()) {
            args.push_back("--settings");
            args.push_back(dir.Write("settings.ini", row.strSettings));
        }
        for (const std::string& arg : row.listArgs) args.push_back(InDir(arg, dir));
        if (!row.strScript.empty()) {
            args.push_back("run");
            args.push_back(dir.Write("scenario.txt", row.strScript));
        }
        SRunOptions options;
        // /dev/zero and /dev/urandom have no end, so a reader without a bound would not return.
        // The time limit turns that into a failed test instead of a hanging one.
        options.iTimeoutMs = 30000;
        const SRunResult run = RunHost(args, options);
        // Checked first and fatally, as the exit status and the streams of a run that was stopped
        // for its time say nothing about the refusal.
        ASSERT_FALSE(run.bTimedOut);
        // The message is cut to 2000 characters so that a failure which echoes the oversized input
        // does not flood the test log.
        EXPECT_EQ(run.iExit, 2) << run.strStdout << run.strStderr.substr(0, 2000);
        EXPECT_TRUE(Contains(run.strStderr, InDir(row.strError, dir))) << run.strStderr.substr(0, 2000);
        EXPECT_EQ(run.strStdout, "");
        EXPECT_FALSE(FileExists(trace));
        // Short, and nothing that could steer a terminal.
        EXPECT_LT(run.strStderr.size(), 1024u);
        for (const char c : run.strStderr) {
            // Where plain char is signed, a byte from 0x80 up is negative and would compare below
            // 0x20. The conversion lets the bytes of UTF-8 text pass and still catches the control
            // bytes.
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 || byte == '\n') << "raw control byte " << int(byte);
        }
        if (!row.strNeverShown.empty()) {
            // The rows look for eight equal letters, so even a short excerpt of the overlong line
            // fails the check.
            EXPECT_FALSE(Contains(run.strStderr, row.strNeverShown));
        }
    }
}

struct SUnusableFile {
    const char* pszName;
    std::vector<std::string> listArgs;  // "@" stands for the test's directory
    // Each entry is a NAME=value pair for the program's environment, with '@' replaced in it as in
    // the arguments. The DIALUP_TRACE rows mirror the --trace rows and expect the same error
    // texts.
    std::vector<std::string> listEnv;
    const char* pszError;
};

TEST(CommandLineTest, APluginModuleThatIsNoPluginOrATraceThatCannotBeWrittenEndsWithStatus2) {
    const std::string program = HostProgram();
    // A real shared library from the program's directory: it loads, so the run gets past the
    // loader and fails on the two missing exports. That is a different error from the one for the
    // empty and garbage files.
    const std::string otherLibrary = program.substr(0, program.find_last_of('/')) + "/libTraceSrv.so";
    // Root writes a read-only file anyway; without that privilege it is refused as for any user.
    const bool bRoot = geteuid() == 0;
    const std::vector<SUnusableFile> rows = {
        {"empty module", {"--plugin", "@/empty.so", "status"}, {}, "cannot load plug-in module @/empty.so"},
        {"garbage module", {"--plugin", "@/garbage.so", "status"}, {}, "cannot load plug-in module @/garbage.so"},
        {"another library", {"--plugin", otherLibrary, "status"}, {}, "does not export CreatePlugin and ReleasePlugin"},
        {"--trace on a full device", {"--trace", "/dev/full", "status"}, {},
         "cannot write the trace file /dev/full: No space left on device"},
        {"DIALUP_TRACE on a full device", {"status"}, {"DIALUP_TRACE=/dev/full"},
         "cannot write the trace file /dev/full: No space left on device"},
        {"--trace naming a directory", {"--trace", "@", "status"}, {}, "cannot write the trace file @: Is a directory"},
        {"DIALUP_TRACE naming a directory", {"status"}, {"DIALUP_TRACE=@"}, "cannot write the trace file @: Is a directory"},
        {"--trace naming a read-only file", {"--trace", "@/read-only.log", "status"}, {},
         "cannot write the trace file @/read-only.log: Permission denied"},
        {"DIALUP_TRACE naming a read-only file", {"status"}, {"DIALUP_TRACE=@/read-only.log"},
         "cannot write the trace file @/read-only.log: Permission denied"},
    };
    for (const SUnusableFile& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTempDir dir;
        dir.Write("empty.so", "");
        // The literal is split after \x7f because a hex escape takes in every hex digit that
        // follows, and the E of ELF is one. The bytes begin like a 64-bit little-endian ELF header
        // and then turn into plain text, so a look at the first bytes alone would not reject the
        // file.
        dir.Write("garbage.so", "\x7f" "ELF\x02\x01\x01 not a shared object at all");
        const std::string readOnly = dir.Write("read-only.log", "");
        // The file has to exist beforehand with no write permission for anyone; on a missing file
        // the program would be creating one in a writable directory, which succeeds.
        ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
        std::vector<std::string> args;
        if (bRoot) {
            // setpriv takes the two capabilities that override file permissions out of the
            // bounding set and then runs the rest of the line. It therefore has to come first,
            // with the program and its arguments behind it. Without this step the read-only rows
            // would not fail when the tests run as root.
            args = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
        }
        args.push_back(program);
        for (const std::string& arg : row.listArgs) args.push_back(InDir(arg, dir));
        SRunOptions options;
        for (const std::string& entry : row.listEnv) options.listEnv.push_back(InDir(entry, dir));
        const SRunResult run = RunHost(args, options);
        EXPECT_EQ(run.iExit, 2) << run.strStdout << run.strStderr;
        EXPECT_TRUE(Contains(run.strStderr, InDir(row.pszError, dir))) << run.strStderr;
        EXPECT_FALSE(Contains(run.strStdout, kTeardownLine)) << "nothing was started";
        // The file was created empty, so any content would mean that the trace had been written in
        // spite of its mode.
        EXPECT_EQ(ReadFile(readOnly), "");
    }
}

// A file that loads but will not work as meant: warned about at load time, with its line.
TEST(CommandLineTest, AnApnOrAddressThePluginWillRefuseIsWarnedAboutAtLoadTime) {
    struct SRow {
        const char* pszName;
        std::string strProfileLines;
        std::vector<std::string> listWarnings;  // each on stderr; none: stderr is empty
    };
    const std::string tail = ": the plug-in will not set it on the modem and dials without it";
    const std::vector<SRow> rows = {
        {"a quote in the APN", "apn = inter\"net\n", {"settings.ini:2: [profile:P] apn holds a quote or a control character" + tail}},
        {"ESC in the address", "apn = internet\npdp_address = 10.0.0.1\x1b\n",
         {"settings.ini:3: [profile:P] pdp_address holds a quote or a control character" + tail}},
        {"an APN the profile skips", "apn = inter\"net\nskip_apn = true\n", {}},
        {"a ';' is data", "apn = inter;net #1\n", {}},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTempDir dir;
        const std::string settings = dir.Write("settings.ini", "[profile:P]\n" + row.strProfileLines);
        const SRunResult run = RunHost({HostProgram(), "--json", "--virtual-time", "--settings", settings, "connect", "P"});
        EXPECT_EQ(run.iExit, 0) << run.strStderr;
        for (const std::string& warning : row.listWarnings) {
            EXPECT_TRUE(Contains(run.strStderr, warning)) << run.strStderr;
        }
        if (row.listWarnings.empty()) {
            // A row without warnings demands an empty stderr, which also catches a warning worded
            // differently from the ones listed here.
            EXPECT_EQ(run.strStderr, "");
        }
        EXPECT_FALSE(Contains(run.strStderr, "\x1b"));
    }
    // A ';' or '#' inside a value reaches the profile whole.
    CTempDir dir;
    const std::string settings = dir.Write("settings.ini", "[profile:P]\napn = inter;net #1\n");
    const SRunResult run = RunHost({HostProgram(), "--json", "--virtual-time", "--settings", settings, "connect", "P"});
    bool bSeen = false;
    // The APN is read back from the connect echo, the "info":"profile" object. bSeen is needed
    // because a run that printed no such object would pass the loop without a single comparison.
    for (const json& line : OutputLines(run.strStdout)) {
        if (line.value("info", "") == "profile") {
            EXPECT_EQ(line["apn"], "inter;net #1");
            bSeen = true;
        }
    }
    EXPECT_TRUE(bSeen) << run.strStdout;
}

// ---- failed operations --------------------------------------------------------------------

struct SFailure {
    const char* pszName;
    // The text goes to SettingsWith, which puts it behind the [modem] header; several keys fit as
    // long as each line ends with a newline.
    const char* pszModemLines;  // appended to the [modem] section
    const char* pszScript;      // null: none
    std::vector<std::string> listArgs;
    const char* pszError;
};

TEST(CommandLineTest, FailedOperationsEndWithStatus1TheReasonOnStderrAndATeardown) {
    // In each row the input is valid and the plug-in starts, so the status is 1 and a teardown
    // must follow. Error 691 has a text of its own, which is shown; 12345 has none, and the
    // plug-in's general 7536 takes its place. The row with neither arguments nor script runs the
    // demo, which fails on the missing network just as the plain connect does.
    const std::vector<SFailure> rows = {
        {"hang-up with nothing connected", "", nullptr, {"disconnect", "UMTS"},
         "disconnect UMTS failed: 7530 not connected"},
        {"no network", "network_status = 0\n", nullptr, {"connect", "UMTS"},
         "connect UMTS failed: 7539 network not registered"},
        {"no modem", "present = false\n", nullptr, {"connect", "UMTS"}, "connect UMTS failed: 7528 no device"},
        {"authentication refused", "dial_failure_step = 5\ndial_failure_error = 691\n", nullptr, {"connect", "UMTS"},
         "connect UMTS failed: The remote network refused the user name or password."},
        {"error without a text", "connect_failure_error = 12345\n", nullptr, {"connect", "UMTS"},
         "connect UMTS failed: 7536 dial failed"},
        {"the demo cannot dial", "network_status = 0\n", nullptr, {}, "connect UMTS failed: 7539"},
        {"a scenario step fails", "", "status\nwait-for 7530 --timeout 50\nstatus\n", {},
         "scenario.txt:2: step failed: wait-for 7530 --timeout 50"},
        {"a step expected to fail succeeds", "", "expect-fail status\n", {}, "expected to fail: status"},
        {"no connection to drop", "", "drop 10\n", {}, "drop failed: no dialled connection is up"},
        {"nothing to cancel", "", nullptr, {"cancel"}, "cancel failed: no dial in progress"},
        {"a cancel after the dial came up", "", "connect UMTS\ncancel\n", {},
         "cancel failed: no dial in progress (UMTS is connected: disconnect hangs it up)"},
    };
    for (const SFailure& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTempDir dir;
        std::vector<std::string> args = {HostProgram(), "--virtual-time", "--settings",
                                          dir.Write("settings.ini", SettingsWith(row.pszModemLines))};
        args.insert(args.end(), row.listArgs.begin(), row.listArgs.end());
        if (row.pszScript != nullptr) {
            args.push_back("run");
            args.push_back(dir.Write("scenario.txt", row.pszScript));
        }
        const SRunResult run = RunHost(args);
        EXPECT_EQ(run.iExit, 1) << run.strStdout << run.strStderr;
        EXPECT_TRUE(Contains(run.strStderr, row.pszError)) << run.strStderr;
        // A failed operation must still end in order: leaving early with status 1 would satisfy
        // the two checks before this one but skip the teardown.
        EXPECT_TRUE(Contains(run.strStdout, kTeardownLine)) << run.strStdout;
    }
}

// ---- the outcome of a dial ---------------------------------------------------------------

struct SDialOutcome {
    const char* pszName;
    std::string strModemLines;  // appended to the [modem] section
    std::vector<std::string> listArgs;
    int iExit;
    // A subset of the result object: the fields named here are compared and others may be present.
    // A "reason" also decides what stderr must hold.
    json result;  // fields the connect result must carry
    // The dial's end as reported, in order: "8" for a state-8 record, the profile name of a
    // state-5 record.
    std::vector<std::string> listEnd;
    int iErrorTexts;  // error texts delivered, and as many dial-error notices to the host
    // The result comes before the dial's end: run in real time, where the steps take their time
    // (a few hundred ms in all: far more than the result takes to be printed).
    bool bResultFirst = false;
};

// The lines of stdout in the order they were printed, as JSON.
std::vector<json> OutputLines(const std::string& strStdout) {
    // A line that is not JSON makes parse throw, which fails the test, so this suits runs with
    // --json whose every line must be an object. Print order is kept because callers compare
    // positions in the returned list.
    std::vector<json> lines;
    for (const std::string& line : SplitLines(strStdout)) {
        if (!line.empty()) {
            lines.push_back(json::parse(line));
        }
    }
    return lines;
}

TEST(CommandLineTest, ConnectEndsWithTheDialsOwnReportsAndReportsAFailureOnce) {
    // A profile the service dials without a progress callback (connection type 1): Connect blocks
    // and answers with the outcome. Its section follows the [modem] lines.
    const std::string blocking = "[profile:LAN]\nphone_number = *99#\nconnect_type = 1\n";
    const std::string refused = "The remote network refused the user name or password.";
    // listEnd tells the failures apart. A dial that was accepted and then fails ends in a state-5
    // record with the profile's name; one refused at once has a record with an empty name, hence
    // {""}. A blocking dial that comes up sends neither kind, hence {}. The last field counts
    // error texts: 1 where the library reported 691, and 0 where the service itself refused with
    // 7539.
    const std::vector<SDialOutcome> rows = {
        {"comes up", "", {"connect", "UMTS"}, 0,
         {{"ok", true}, {"outcome", "connected"}, {"accepted", true}, {"device", "Simulated Modem"}}, {"8"}, 0},
        {"fails at a step", "dial_failure_step = 5\ndial_failure_error = 691\n", {"connect", "UMTS"}, 1,
         {{"ok", false}, {"outcome", "failed"}, {"accepted", true}, {"reason", refused}}, {"UMTS"}, 1},
        {"fails instead of the final report", "dial_failure_step = 7\ndial_failure_error = 691\n", {"connect", "UMTS"},
         1, {{"ok", false}, {"outcome", "failed"}, {"accepted", true}, {"reason", refused}}, {"UMTS"}, 1},
        {"refused by the library", "connect_failure_error = 691\n", {"connect", "UMTS"}, 1,
         {{"ok", false}, {"outcome", "failed"}, {"accepted", false}, {"reason", refused}}, {""}, 1},
        {"refused by the service", "network_status = 0\n", {"connect", "UMTS"}, 1,
         {{"ok", false}, {"outcome", "failed"}, {"accepted", false}, {"reason", "7539 network not registered"}}, {""}, 0},
        {"--no-wait, under way", "step_delay_ms = 60\n", {"connect", "UMTS", "--no-wait"}, 0,
         {{"ok", true}, {"outcome", "dialling"}, {"accepted", true}}, {"8"}, 0, true},
        {"--no-wait, refused", "network_status = 0\n", {"connect", "UMTS", "--no-wait"}, 1,
         {{"ok", false}, {"outcome", "failed"}, {"accepted", false}, {"reason", "7539 network not registered"}}, {""}, 0},
        {"blocking dial comes up", blocking, {"connect", "LAN"}, 0,
         {{"ok", true}, {"outcome", "connected"}, {"accepted", true}, {"device", "Simulated Modem"}}, {}, 0},
        {"blocking dial fails", "dial_failure_step = 5\ndial_failure_error = 691\n" + blocking, {"connect", "LAN"}, 1,
         {{"ok", false}, {"outcome", "failed"}, {"accepted", false}, {"reason", refused}}, {""}, 1},
    };
    for (const SDialOutcome& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTempDir dir;
        std::vector<std::string> args = {HostProgram(), "--json", "--settings",
                                          dir.Write("settings.ini", SettingsWith(row.strModemLines))};
        // Under virtual time the steps of 60 ms would cost no real time and the dial's end could
        // be printed before the result. The one --no-wait row that checks the opposite order runs
        // on the real clock.
        if (!row.bResultFirst) {
            args.push_back("--virtual-time");
        }
        args.insert(args.end(), row.listArgs.begin(), row.listArgs.end());
        const SRunResult run = RunHost(args);
        ASSERT_FALSE(run.bTimedOut);
        EXPECT_EQ(run.iExit, row.iExit) << run.strStdout << run.strStderr;
        if (row.result.contains("reason")) {
            // listArgs[1] is the profile's name, so each row has to put it straight after
            // "connect". The refused UMTS row expects "connect UMTS failed: 7539 network not
            // registered".
            EXPECT_TRUE(Contains(run.strStderr, "connect " + row.listArgs[1] + " failed: " +
                                                    row.result["reason"].get<std::string>()))
                << run.strStderr;
        } else {
            EXPECT_EQ(run.strStderr, "");
        }

        const std::vector<json> lines = OutputLines(run.strStdout);
        // lines.size() stands for "not found yet" here and in listedAt. It is past every real
        // index, so the checks after the loop fail by themselves when the line never came.
        size_t resultAt = lines.size();
        size_t lastEndAt = 0;
        size_t listedAt = lines.size();  // the connection-change report of the new connection
        std::vector<std::string> ends;
        int errorTexts = 0;
        int errorNotices = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            const json& line = lines[i];
            if (line.value("result", "") == "connect") {
                // The position still has its starting value when the first result is met. A second
                // connect result fails here, before it could overwrite the first.
                ASSERT_EQ(resultAt, lines.size()) << "one connect result";
                resultAt = i;
            } else if (line.value("event", "") == "message" && line["meaning"] == "error text") {
                ++errorTexts;
                // lastEndAt moves on with every sign of the dial's end: error text, notice, and
                // state-5 or state-8 record. After the loop it marks the last of them, and that is
                // what the result's position is compared with.
                lastEndAt = i;
            } else if (line.value("event", "") == "notice" && !line.contains("answer")) {
                // Notices that carry an "answer" field are left out, so the count covers the
                // dial-error notices alone.
                ++errorNotices;
                lastEndAt = i;
            } else if (line.value("event", "") == "status") {
                for (const json& record : line["records"]) {
                    if (record["state"] == 5) {
                        ends.push_back(record["profile"].get<std::string>());
                        lastEndAt = i;
                    } else if (record["state"] == 8) {
                        ends.push_back("8");
                        lastEndAt = i;
                    } else if (record["state"] == 1 && listedAt == lines.size()) {
                        listedAt = i;
                    }
                }
            }
        }
        ASSERT_LT(resultAt, lines.size()) << run.strStdout;
        // The row's fields drive the loop, so a field that the program adds to its result does not
        // break the table.
        for (const auto& field : row.result.items()) {
            EXPECT_EQ(lines[resultAt][field.key()], field.value()) << field.key() << " in " << lines[resultAt].dump();
        }
        // One report of the dial's end, and the result only once it has been heard.
        EXPECT_EQ(ends, row.listEnd) << run.strStdout;
        EXPECT_EQ(errorTexts, row.iErrorTexts) << run.strStdout;
        // Only the progress callback tells the host's notice service of a dial error.
        EXPECT_EQ(errorNotices, lines[resultAt]["accepted"] == true ? row.iErrorTexts : 0) << run.strStdout;
        if (row.bResultFirst) {
            EXPECT_LT(resultAt, lastEndAt) << run.strStdout;
        } else if (!row.listEnd.empty()) {
            EXPECT_GT(resultAt, lastEndAt) << run.strStdout;
        }
        // A connection that came up is listed by the service before the result says so.
        if (lines[resultAt]["outcome"] == "connected") {
            // This also proves that the report exists: without one, listedAt is still
            // lines.size(), which is not below resultAt.
            EXPECT_LT(listedAt, resultAt) << run.strStdout;
        }
    }
}

// A cancel races the dial it cancels: under virtual time the dial may be over first. Whichever
// wins, the cancel and the connect after it speak only for their own dials, and what they say
// agrees with the connection list.
TEST(CommandLineTest, ACancelAndTheConnectAfterItReportOnlyTheirOwnDials) {
    SRunOptions options;
    // With --quiet and --json each of the six commands leaves one result, so the indexes follow
    // the script: 0 connect, 1 cancel, 2 status, 3 sleep, 4 status, 5 connect. The sleep gives a
    // dial that was wrongly left running time to show up in the second status.
    options.strStdin = "connect CDMA --no-wait\ncancel\nstatus\nsleep 3000\nstatus\nconnect MMS\n";
    // One run meets one outcome of the race; the repetitions give both a chance. The checks accept
    // either outcome, and no run is required to show a particular one.
    for (int run = 0; run < 24; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const SRunResult result = RunHost({HostProgram(), "--json", "--quiet", "--virtual-time", "shell"}, options);
        ASSERT_FALSE(result.bTimedOut);
        std::vector<json> results;
        for (const json& line : OutputLines(result.strStdout)) {
            if (line.contains("result")) {
                results.push_back(line);
            }
        }
        ASSERT_EQ(results.size(), 6u) << result.strStdout;
        const json& cancel = results[1];
        const json& later = results[4]["connections"];
        const json& connect = results[5];
        // Nothing the cancel left behind changes afterwards: a dial it says it stopped stays
        // stopped, and one it says went on is up already.
        EXPECT_EQ(results[2]["connections"], later) << result.strStdout;
        // The second status decides who won: a single CDMA connection means that the dial did, an
        // empty list that the cancel did. Anything else fails at the next check.
        const bool bCdmaUp = later.size() == 1 && later[0]["profile"] == "CDMA";
        EXPECT_TRUE(later.empty() || bCdmaUp) << result.strStdout;
        // The cancel may claim success just when CDMA is down. If CDMA is up, the cancel has
        // failed, the MMS connect must be refused with 7529, and those failures make the shell's
        // status 1.
        EXPECT_EQ(cancel["ok"], !bCdmaUp) << result.strStdout;
        if (bCdmaUp) {
            EXPECT_TRUE(Contains(result.strStderr, "cancel failed: ")) << result.strStderr;
            EXPECT_FALSE(Contains(result.strStderr, "cancelled")) << result.strStderr;
            EXPECT_EQ(connect["ok"], false) << connect.dump();
            EXPECT_EQ(connect["reason"], "7529 already connected") << connect.dump();
            EXPECT_EQ(result.iExit, 1);
        } else {
            EXPECT_EQ(cancel["profile"], "CDMA");
            EXPECT_EQ(connect["ok"], true) << connect.dump();
            EXPECT_EQ(connect["device"], "Simulated Modem MMS") << connect.dump();
            EXPECT_EQ(result.iExit, 0) << result.strStderr;
        }
    }
}

// ---- one-shot commands --------------------------------------------------------------------

struct SOneShot {
    // An empty list runs the program without a command, which is the demo.
    std::vector<std::string> listArgs;
    std::vector<std::string> listOutput;  // each on stdout
};

TEST(CommandLineTest, OneShotCommandsRunAgainstAFreshHostAndTearItDown) {
    // Each row gets a process of its own, so no state carries over: unplug and replug both start
    // with the modem present, and status finds no connection. Version 257 is 0x101, the 1.1 that
    // --version prints. The error-text rows cover a number with a text, one that the plug-in
    // passes on as it is, one replaced by 7536, and one that is a message code and no library
    // error.
    const std::vector<SOneShot> rows = {
        {{"connect", "UMTS"}, {"7505  authenticating", "7523  connected", "connected: UMTS on Simulated Modem"}},
        {{"connect", "MMS"}, {"connected: MMS on Simulated Modem MMS"}},
        {{"connect", "UMTS", "--no-wait"}, {"dialling UMTS"}},
        {{"status"}, {"connections: none"}},
        {{"devices"}, {"modems:", "Simulated Modem [DialUp]: no connection", "Simulated Modem MMS [DialUp]"}},
        {{"unplug"}, {"unplugged: Simulated Modem", "status  (no profile) on (no device): 0 disconnected"}},
        {{"replug"}, {"replugged: Simulated Modem"}},
        {{"hibernate"}, {"hibernating"}},
        {{"wakeup"}, {"awake"}},
        {{"events", "--for", "100"}, {"following events for 100 ms"}},
        {{"info"}, {"guid: 0F376115-0CEA-44b9-A608-DBE8919A7301", "version: 257 (0x101)", "name: DialUpPlugin",
                    "service 0x4003: obtained", "IsReady: true"}},
        {{"error-text", "691"}, {"691  The remote network refused the user name or password."}},
        {{"error-text", "7538"}, {"7538  (the plug-in reports the code itself: 7538)"}},
        {{"error-text", "40000"}, {"40000  (no text; the plug-in reports 7536)"}},
        {{"error-text", "7528"},
         {"7528  (a message code of the plug-in, not a dial-up library error: no modem port: the host's device manager has none, or the host gives no "
          "device manager)"}},
        {{}, {"demo: dials UMTS", "connected: UMTS", "connections:", "modems:", "disconnected: UMTS"}},
    };
    for (const SOneShot& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.listArgs));
        std::vector<std::string> args = {HostProgram(), "--virtual-time"};
        args.insert(args.end(), row.listArgs.begin(), row.listArgs.end());
        const SRunResult run = RunHost(args);
        EXPECT_EQ(run.iExit, 0) << run.strStderr;
        EXPECT_EQ(run.strStderr, "");
        for (const std::string& text : row.listOutput) {
            EXPECT_TRUE(Contains(run.strStdout, text)) << "missing: " << text << "\n" << run.strStdout;
        }
        // The test for an empty list must come first, as listArgs[0] does not exist for the demo.
        // The comparison works both ways: error-text has to answer without starting the plug-in,
        // and all the other rows have to show the teardown.
        const bool bNeedsPlugin = row.listArgs.empty() || row.listArgs[0] != "error-text";
        EXPECT_EQ(Contains(run.strStdout, kTeardownLine), bNeedsPlugin) << run.strStdout;
    }
}

// ---- output that cannot be written ----------------------------------------------------------

TEST(CommandLineTest, OutputThatCannotBeWrittenFailsTheRunWithTheReason) {
    struct SRow {
        const char* pszLine;
        const char* pszReason;
    };
    // /dev/full accepts being opened and fails each write with "No space left on device"; ">&-"
    // starts the program with stdout closed, which gives "Bad file descriptor". Buffered output
    // can look written until it is flushed, so the program has to check at its end too. Short
    // outputs such as --version are the ones that would slip through otherwise.
    const SRow rows[] = {
        {"dialup-host --virtual-time status >/dev/full", "cannot write the output: No space left on device"},
        {"dialup-host --json --virtual-time status >/dev/full", "cannot write the output: No space left on device"},
        {"dialup-host --virtual-time status >&-", "cannot write the output: Bad file descriptor"},
        {"dialup-host --version >/dev/full", "cannot write the output: No space left on device"},
        {"dialup-host error-text 691 >&-", "cannot write the output: Bad file descriptor"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszLine);
        const SRunResult run = RunShellLine(row.pszLine);
        ASSERT_FALSE(run.bTimedOut);
        // The input was valid and the work may have been done, so this is a failure with status 1
        // and not the refusal with status 2.
        EXPECT_EQ(run.iExit, 1) << run.strStderr;
        EXPECT_TRUE(Contains(run.strStderr, row.pszReason)) << run.strStderr;
    }
}

// ---- small ones -------------------------------------------------------------------------------

// The product's version first (the manual page takes it from there), then the plug-in's own.
TEST(CommandLineTest, VersionPrintsTheProgramsAndThePluginsVersionsAndStartsNothing) {
    const SRunResult run = RunHost({HostProgram(), "--version"});
    EXPECT_EQ(run.iExit, 0) << run.strStderr;
    const std::vector<std::string> lines = SplitLines(run.strStdout);
    ASSERT_EQ(lines.size(), 2u) << run.strStdout;
    // DIALUP_E2E_VERSION is a string literal from the build; the compiler joins it to the text
    // before it, so the whole line is compared.
    EXPECT_EQ(lines[0], "dialup-host " DIALUP_E2E_VERSION);
    const std::string plugin = "plug-in: DialUpPlugin 1.1 (version number 257) from ";
    // Compared as a prefix, because the line ends with the module's path, which differs from one
    // build directory to the next.
    EXPECT_EQ(lines[1].compare(0, plugin.size(), plugin), 0) << lines[1];
    EXPECT_FALSE(Contains(run.strStdout, kTeardownLine));

    // A plug-in that cannot be read still leaves the program's version, and says why.
    const SRunResult missing = RunHost({HostProgram(), "--plugin", "/nonexistent/libDialUpPlugin.so", "--version"});
    // Status 0 although the module is missing: the program's own version has been answered, and
    // the second line carries the reason in brackets.
    EXPECT_EQ(missing.iExit, 0) << missing.strStderr;
    EXPECT_TRUE(Contains(missing.strStdout, "dialup-host " DIALUP_E2E_VERSION "\nplug-in: not read (")) << missing.strStdout;
}

TEST(CommandLineTest, JsonEventTimesCountFromTheStartInRealTimeToo) {
    for (const bool bVirtual : {false, true}) {
        SCOPED_TRACE(bVirtual ? "virtual time" : "real time");
        std::vector<std::string> args = {HostProgram(), "--json", "status"};
        if (bVirtual) {
            // Inserted behind the program's name, which has to stay the first element because it
            // is what gets run.
            args.insert(args.begin() + 1, "--virtual-time");
        }
        const SRunResult run = RunHost(args);
        ASSERT_EQ(run.iExit, 0) << run.strStderr;
        bool bSeen = false;
        for (const json& line : OutputLines(run.strStdout)) {
            // The first object with an "ms" field settles the matter and the loop stops there. A
            // clock that counted from the machine's start would give a value far above 10,000 on
            // most hosts.
            if (line.contains("ms")) {
                // The modem's initialisation report: within the first seconds, not the machine's uptime.
                EXPECT_LT(line["ms"].get<uint64_t>(), 10000u) << line.dump();
                bSeen = true;
                break;
            }
        }
        EXPECT_TRUE(bSeen) << run.strStdout;
    }
}

TEST(CommandLineTest, TheConnectEchoShowsEachValueAsThePluginGetsIt) {
    // Fields of 128 and 32 units: 127 and 31 characters reach the plug-in.
    const std::string apn(200, 'a');
    // 44 characters for a field of 32 units with its NUL: the plug-in gets the first 31, "*99#"
    // and 27 nines. The 200 letters of the APN are cut to 127 in the same way.
    const std::string phone = "*99#" + std::string(40, '9');
    CTempDir dir;
    const std::string settings =
        dir.Write("settings.ini", "[profile:Long]\napn = " + apn + "\nphone_number = " + phone + "\nuser_name = u\n");
    for (const bool bJson : {false, true}) {
        SCOPED_TRACE(bJson ? "json" : "text");
        std::vector<std::string> args = {HostProgram(), "--virtual-time", "--settings", settings, "connect", "Long"};
        if (bJson) {
            args.insert(args.begin() + 1, "--json");
        }
        const SRunResult run = RunHost(args);
        EXPECT_TRUE(Contains(run.strStderr, "apn is longer than its field and was cut")) << run.strStderr;
        EXPECT_TRUE(Contains(run.strStderr, "phone_number is longer than its field and was cut")) << run.strStderr;
        if (!bJson) {
            // The echo must show the values after the cut, so that it agrees with what is dialled.
            // The profile sets no password, which the echo gives as "none".
            EXPECT_TRUE(Contains(run.strStdout, "connect Long (apn " + apn.substr(0, 127) + ", phone " +
                                                    phone.substr(0, 31) + ", user u, password none)"))
                << run.strStdout;
            continue;
        }
        bool bSeen = false;
        for (const json& line : OutputLines(run.strStdout)) {
            if (line.value("info", "") == "profile") {
                EXPECT_EQ(line["apn"], apn.substr(0, 127));
                EXPECT_EQ(line["phone_number"], phone.substr(0, 31));
                EXPECT_EQ(line["user_name"], "u");
                bSeen = true;
            }
        }
        EXPECT_TRUE(bSeen) << run.strStdout;
    }
}

// Names and values from the settings come back in the connect echo, the warnings, the known
// profiles, the results and the events the plug-in reports: in text mode each is escaped, so
// that none can drive the terminal; in JSON each field carries the text as it is.
TEST(CommandLineTest, OutsideTextIsEscapedInEveryMessageAndWholeInJson) {
    struct SRow {
        const char* pszName;
        std::string strProfile;          // the profile's name, dialled and hung up
        std::string strProfileLines;     // its section's lines
        std::string strModemName;        // [modem] name
        std::vector<std::string> listShown;  // each on stdout or stderr in text mode
        std::string strJsonField;        // "apn", "device" or "profile": must be strJsonValue
        std::string strJsonValue;
    };
    const std::string hostileName = "P\x1b[31mX\x07";
    // "in", the escape sequence and BEL make 8 bytes, so 208 in all with the 200 letters. All are
    // ASCII, one unit per byte, which is why substr(0, 127) gives the cut value that the JSON
    // field must hold.
    const std::string hostileApn = "in\x1b]0;t\x07" + std::string(200, 'a');  // cut to 127 units
    const std::string hostileModem = "Mo\x1b[2Jdem\x01\x7f\xc2\x9b";
    const std::string plainApn = "apn = internet\n";
    // Each row makes one kind of text hostile and keeps the other two harmless, so a failure
    // points at the path that text took. listShown names the places where it comes out: the echo,
    // the results, the lists, the events and the warnings.
    const std::vector<SRow> rows = {
        {"a profile name", hostileName, plainApn, "Simulated Modem",
         {"connect P\\x1b[31mX\\x07 (apn internet", "connected: P\\x1b[31mX\\x07 on Simulated Modem",
          "  P\\x1b[31mX\\x07 on Simulated Modem: 1 connected", "  status  P\\x1b[31mX\\x07 on Simulated Modem: 0",
          "disconnected: P\\x1b[31mX\\x07", "unknown profile: Nope\\x1b[1m (known: P\\x1b[31mX\\x07)"},
         "profile", hostileName},
        {"an APN", "P", "apn = " + hostileApn + "\n", "Simulated Modem",
         {"connect P (apn in\\x1b]0;t\\x07aaa", "[profile:P] apn holds a quote or a control character",
          "warning: profile P: apn is longer than its field and was cut"},
         "apn", hostileApn.substr(0, 127)},
        {"a device name", "P", plainApn, hostileModem,
         {"modem: Mo\\x1b[2Jdem\\x01\\x7f\\u009b on port", "connected: P on Mo\\x1b[2Jdem\\x01\\x7f\\u009b: 8",
          "  Mo\\x1b[2Jdem\\x01\\x7f\\u009b [DialUp]: 1 connected", "unplugged: Mo\\x1b[2Jdem\\x01\\x7f\\u009b"},
         "device", hostileModem},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTempDir dir;
        const std::string settings =
            dir.Write("settings.ini", "[host]\ndefault_profile = " + row.strProfile + "\nnotice_answer = false\n[profile:" +
                                          row.strProfile + "]\nphone_number = *99#\n" + row.strProfileLines +
                                          "[modem]\nname = " + row.strModemName + "\n");
        SRunOptions options;
        // The script visits each command that prints the names. The connect to an unknown profile
        // is wrapped in expect-fail, so its error lists the known profiles without spoiling the
        // status 0 expected below. Unplug and replug come last, after the hang-up, as they report
        // the device's name.
        options.strStdin = "connect " + row.strProfile + "\nstatus\ndevices\ndisconnect " + row.strProfile +
                           "\nexpect-fail connect Nope\x1b[1m\nunplug\nreplug\n";
        for (const bool bJson : {false, true}) {
            SCOPED_TRACE(bJson ? "json" : "text");
            std::vector<std::string> args = {HostProgram(), "--virtual-time", "--settings", settings, "shell"};
            if (bJson) {
                args.insert(args.begin() + 1, "--json");
            }
            const SRunResult run = RunHost(args, options);
            ASSERT_FALSE(run.bTimedOut);
            EXPECT_EQ(run.iExit, 0) << run.strStdout << run.strStderr;
            if (!bJson) {
                for (const std::string& shown : row.listShown) {
                    EXPECT_TRUE(Contains(run.strStdout, shown) || Contains(run.strStderr, shown))
                        << shown << "\n" << run.strStdout << run.strStderr;
                }
                for (const std::string* pStream : {&run.strStdout, &run.strStderr}) {
                    for (const char c : *pStream) {
                        const auto byte = static_cast<unsigned char>(c);
                        // Stricter than the check on the hostile files: DEL is refused too,
                        // because the modem's name contains one.
                        EXPECT_TRUE((byte >= 0x20 && byte != 0x7F) || byte == '\n') << "raw control byte " << int(byte);
                    }
                    // Bytes from 0x80 up are legitimate in UTF-8, so the loop over single bytes
                    // lets them pass. The C1 control has to be looked for as its two-byte
                    // sequence.
                    EXPECT_FALSE(Contains(*pStream, "\xc2\x9b")) << "a raw C1 control";
                }
                continue;
            }
            // Every line still parses, and the field carries the value unescaped.
            bool bSeen = false;
            for (const std::string& line : SplitLines(run.strStdout)) {
                if (line.empty()) continue;
                // accept answers with false where parse would throw, so a broken line fails with
                // its text in the message.
                ASSERT_TRUE(json::accept(line)) << line;
                const json object = json::parse(line);
                if (row.strJsonField == "apn" && object.value("info", "") == "profile") {
                    EXPECT_EQ(object["apn"], row.strJsonValue);
                    bSeen = true;
                }
                // The script also makes a connect that fails, and its result carries ok false; the
                // condition picks the successful one, whose profile or device is compared. The APN
                // is not part of this result and is taken from the profile echo instead.
                if (row.strJsonField != "apn" && object.value("result", "") == "connect" && object["ok"] == true) {
                    EXPECT_EQ(object[row.strJsonField], row.strJsonValue) << line;
                    bSeen = true;
                }
            }
            EXPECT_TRUE(bSeen) << run.strStdout;
        }
    }
}

// Far more reports than the host keeps for its waits: the latest ones are still there to wait
// for, and the session runs to its end.
TEST(CommandLineTest, ALongShellSessionStillWaitsOnWhatCameLast) {
    std::string input;
    for (int i = 0; i < 300; ++i) {
        input += "connect UMTS\ndisconnect UMTS\n";
    }
    // Dialled without waiting, so that the three waits have to find reports of this dial behind
    // those of 600 earlier commands. Those were for UMTS; the two status waits name CDMA and
    // cannot be met by an old record.
    input += "connect CDMA --no-wait\nwait-for status 8 CDMA\nwait-for 7523\nwait-for status 1 CDMA\nstatus\n";
    SRunOptions options;
    options.strStdin = input;
    const SRunResult run = RunHost({HostProgram(), "--json", "--quiet", "--virtual-time", "shell"}, options);
    ASSERT_FALSE(run.bTimedOut);
    EXPECT_EQ(run.iExit, 0) << run.strStderr;
    std::vector<json> results;
    for (const json& line : OutputLines(run.strStdout)) {
        if (line.contains("result")) {
            results.push_back(line);
        }
    }
    // 300 rounds of connect and disconnect give 600 results; the last connect, the three waits and
    // the status add 5.
    ASSERT_EQ(results.size(), 605u);
    for (const json& result : results) {
        EXPECT_EQ(result["ok"], true) << result.dump();
    }
    // Each UMTS connection was hung up again, so CDMA is the single one left.
    EXPECT_EQ(results.back()["connections"].size(), 1u) << results.back().dump();
}

TEST(CommandLineTest, QuietLeavesTheResultsAndOptionsMayFollowTheCommand) {
    const std::string program = HostProgram();
    const std::string plugin = program.substr(0, program.find_last_of('/')) + "/libDialUpPlugin.so";
    const SRunResult run = RunHost({program, "connect", "UMTS", "--quiet", "--virtual-time", "--plugin", plugin});
    EXPECT_EQ(run.iExit, 0) << run.strStderr;
    // The whole of stdout is compared, newline included: any event, echo or teardown line that
    // --quiet let through would fail it. The options stand behind the command here, where the
    // other tests put them in front.
    EXPECT_EQ(run.strStdout, "connected: UMTS on Simulated Modem: 8 connected (dialled here) [DialUp]\n");
}

TEST(CommandLineTest, ProfilesReachThePluginConvertedFromUtf8AndCutToTheirFields) {
    // The longest name the plug-in carries back whole (249 units: the enumeration entry less
    // its NUL), and 200 characters for a field of 128 units.
    const std::string longName = "L" + std::string(248, 'x');
    const std::string longApn(200, 'a');
    CTempDir dir;
    // The first name holds a two-byte and a three-byte character: 8 bytes in UTF-8, 5 units in
    // UTF-16. A conversion that mixed up the two counts would cut it or pad it.
    const std::string settings = dir.Write(
        "settings.ini", "[profile:B\xc3\xbcro\xe2\x98\x95]\napn = internet\n[profile:" + longName + "]\napn = " + longApn + "\n");
    struct SRow {
        std::string strProfile;
        std::string strReported;  // the profile name the plug-in's records carry
        std::vector<std::string> listWarnings;
    };
    const std::vector<SRow> rows = {
        {"B\xc3\xbcro\xe2\x98\x95", "B\xc3\xbcro\xe2\x98\x95", {}},
        {longName, longName, {"apn is longer than its field and was cut"}},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.strReported);
        const SRunResult run = RunHost({HostProgram(), "--json", "--virtual-time", "--settings", settings, "connect", row.strProfile});
        ASSERT_EQ(run.iExit, 0) << run.strStderr;
        for (const std::string& warning : row.listWarnings) {
            EXPECT_TRUE(Contains(run.strStderr, warning)) << run.strStderr;
        }
        if (row.listWarnings.empty()) {
            EXPECT_EQ(run.strStderr, "");
        }
        SStreams streams;
        std::string why;
        ASSERT_TRUE(ParseOutput(run.strStdout, &streams, &why)) << why;
        ASSERT_FALSE(streams.listStatuses.empty());
        std::vector<std::string> dialled;
        for (const json& status : streams.listStatuses) {
            for (const json& record : status["records"]) {
                if (record["state"] == 8) {
                    dialled.push_back(record["profile"].get<std::string>());
                }
            }
        }
        // Compared as a whole list: exactly one state-8 record, carrying the name as it stands in
        // the settings file.
        EXPECT_EQ(dialled, std::vector<std::string>{row.strReported});

        // The enumeration carries the name back whole: status lists it and disconnect finds it.
        SRunOptions options;
        // The shell keeps one plug-in alive over the three commands, which the one-shot connect
        // above cannot do. The status has to list the connection, and the disconnect has to find
        // it under the same name.
        options.strStdin = "connect " + row.strProfile + "\nstatus\ndisconnect " + row.strProfile + "\n";
        const SRunResult shell = RunHost({HostProgram(), "--json", "--virtual-time", "--settings", settings, "shell"}, options);
        EXPECT_EQ(shell.iExit, 0) << shell.strStderr;
        bool bListed = false;
        for (const json& line : OutputLines(shell.strStdout)) {
            if (line.value("result", "") == "status") {
                ASSERT_EQ(line["connections"].size(), 1u) << line.dump();
                EXPECT_EQ(line["connections"][0]["profile"], row.strReported);
                bListed = true;
            }
        }
        EXPECT_TRUE(bListed) << shell.strStdout;
    }
}

TEST(CommandLineTest, ErrorTextInJsonSaysWhatThePluginDelivers) {
    struct SRow {
        const char* pszNumber;
        const char* pszText;
        const char* pszDelivered;
    };
    // An empty text with a non-empty "delivered" means that the library knows no text for the
    // number. 7538 is then delivered as itself, while 40000 turns into the general 7536.
    const SRow rows[] = {
        {"691", "The remote network refused the user name or password.",
         "The remote network refused the user name or password."},
        {"7538", "", "7538"},
        {"40000", "", "7536"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszNumber);
        const SRunResult run = RunHost({HostProgram(), "--json", "error-text", row.pszNumber});
        ASSERT_EQ(run.iExit, 0) << run.strStderr;
        // All of stdout is parsed as one document, so a second object beside the result would make
        // the parse throw. It also shows that error-text prints no teardown object.
        const json result = json::parse(run.strStdout);
        EXPECT_EQ(result["result"], "error-text");
        EXPECT_EQ(result["text"], row.pszText);
        EXPECT_EQ(result["delivered"], row.pszDelivered);
    }
    // A word in place of the number is bad input, with status 2, and not a failed lookup.
    EXPECT_EQ(RunHost({HostProgram(), "error-text", "six"}).iExit, 2);
}

TEST(CommandLineTest, HelpListsEveryCommandAndExits0) {
    const SRunResult run = RunHost({HostProgram(), "--help"});
    EXPECT_EQ(run.iExit, 0);
    for (const char* pszCommand : {"connect", "disconnect", "cancel", "status", "devices", "error-text", "events",
                                   "unplug", "replug", "hibernate", "wakeup", "shell", "run", "--settings", "--plugin",
                                   "--trace", "--json", "--quiet", "--virtual-time"}) {
        EXPECT_TRUE(Contains(run.strStdout, pszCommand)) << pszCommand;
    }
}

// ---- the shell ----------------------------------------------------------------------------

TEST(CommandLineTest, ShellFedFromStdinRunsTheCommandsInOrderAndStopsAtQuit) {
    SRunOptions options;
    options.strStdin =
        "help\nconnect UMTS\nstatus\ndevices\nerror-text 691\nbogus\ndisconnect\n# a comment\n\nquit\nstatus\n";
    const SRunResult run = RunHost({HostProgram(), "--json", "--virtual-time", "shell"}, options);
    EXPECT_EQ(run.iExit, 1) << "a command failed (bogus)";
    EXPECT_TRUE(Contains(run.strStderr, "unknown command: bogus")) << run.strStderr;

    SStreams streams;
    std::string why;
    ASSERT_TRUE(ParseOutput(run.strStdout, &streams, &why)) << why;
    const std::vector<json> results = Results(streams);
    // Eleven input lines give seven results. The unknown "bogus" appears as "error" and is the one
    // with ok false; the comment, the blank line and quit leave nothing, and the status behind
    // quit is not read as a command.
    const std::vector<std::string> expected = {"help", "connect", "status", "devices", "error-text", "error",
                                               "disconnect"};
    ASSERT_EQ(results.size(), expected.size()) << run.strStdout;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(results[i]["result"], expected[i]);
        EXPECT_EQ(results[i]["ok"], expected[i] != "error");
    }
    // The whole list is compared, so the connection must be the only one and must carry exactly
    // these five fields.
    EXPECT_EQ(results[2]["connections"],
              json::parse(R"([{"device":"Simulated Modem","device_type":"DialUp","profile":"UMTS","state":1,)"
                          R"("state_name":"connected"}])"));
    EXPECT_EQ(results[4]["text"], "The remote network refused the user name or password.");
    // Nothing ran after quit; the teardown ends the output.
    EXPECT_EQ(streams.listMain.back(), json::parse(R"({"info":"teardown","ok":true})"));
}

TEST(CommandLineTest, ShellInTextModeEchoesPipedCommandsAndEndsAtEndOfInput) {
    SRunOptions options;
    options.strStdin = "status\nwait-for text nothing --timeout 1";  // the last line has no newline
    const SRunResult run = RunHost({HostProgram(), "--virtual-time", "shell"}, options);
    // The wait that runs out is a failed command, and reaching the end of the input does not hide
    // it. The last line has to run although no newline ends it, or the status would be 0.
    EXPECT_EQ(run.iExit, 1);
    EXPECT_TRUE(Contains(run.strStdout, "dialup> status\nconnections: none\n")) << run.strStdout;
    // Stdin is no terminal: no prompt, only each command echoed on a line of its own.
    for (const std::string& line : SplitLines(run.strStdout)) {
        if (line.compare(0, 7, "dialup>") == 0) {
            EXPECT_TRUE(line == "dialup> status" || line == "dialup> wait-for text nothing --timeout 1") << line;
        }
    }
    EXPECT_TRUE(Contains(run.strStdout, "dialup> wait-for text nothing --timeout 1")) << run.strStdout;
    // --timeout 1 is counted in milliseconds and the message repeats it. The command's echo goes
    // to stdout, its failure to stderr.
    EXPECT_TRUE(Contains(run.strStderr, "wait-for text nothing: not seen within 1 ms")) << run.strStderr;
    EXPECT_TRUE(Contains(run.strStdout, kTeardownLine));
}

// ---- Ctrl-C -------------------------------------------------------------------------------

struct SInterrupt {
    // The fields with defaults come last, so a row may stop after listOutput: it then sends SIGINT
    // once, with dialling steps of 100 ms.
    const char* pszName;
    std::vector<std::string> listArgs;
    const char* pszStdin;
    const char* pszInterruptOn;
    int iExit;
    std::vector<std::string> listOutput;
    int iSignal = SIGINT;
    const char* pszModemLines = "step_delay_ms = 100\n";
    // Sent the signal again once this shows: the orderly stop cannot finish, the program ends at once.
    const char* pszSecondOn = nullptr;
};

// Written to stderr at the first signal. One row also uses it as the cue for the second signal, so
// the text here has to match the program's exactly or that signal is not sent.
const char kStoppingLine[] = "interrupted: stopping (cancel, hang up, tear down); press Ctrl-C again to end at once";

TEST(CommandLineTest, CtrlCCancelsTheDialTearsDownAndExits130) {
    // Real time with slow dialling steps, so that the dial is still running when Ctrl-C comes.
    const std::vector<SInterrupt> rows = {
        {"one-shot connect", {"connect", "UMTS"}, "", "7500  opening port", 130,
         {"interrupted: cancelling the dial", "status  UMTS on Simulated Modem: 0 disconnected"}},
        {"shell", {"shell"}, "connect UMTS\nstatus\n", "7500  opening port", 130,
         {"interrupted: cancelling the dial"}},
        {"events", {"events"}, "", "following events until Ctrl-C", 0, {}},
        {"SIGTERM during a dial", {"connect", "UMTS"}, "", "7500  opening port", 143,
         {"interrupted: cancelling the dial"}, SIGTERM},
        {"SIGTERM ends events too", {"events"}, "", "following events until Ctrl-C", 143, {}, SIGTERM},
        // The plug-in's hang-up waits for a disconnection that never comes: a second Ctrl-C
        // does not wait for it.
        {"twice during a hang-up that never completes", {"shell"}, "connect UMTS\ndisconnect UMTS\n",
         "dialup> disconnect UMTS", 130, {}, SIGINT, "hangup_never_completes = true\n", kStoppingLine},
    };
    for (const SInterrupt& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTempDir dir;
        std::vector<std::string> args = {HostProgram(), "--settings",
                                          dir.Write("settings.ini", SettingsWith(row.pszModemLines))};
        args.insert(args.end(), row.listArgs.begin(), row.listArgs.end());
        SRunOptions options;
        options.strStdin = row.pszStdin;
        options.strInterruptOn = row.pszInterruptOn;
        options.iInterruptSignal = row.iSignal;
        // Most rows have no second cue; the null must be turned into an empty string, because a
        // std::string cannot be made from a null pointer.
        options.strSecondInterruptOn = row.pszSecondOn != nullptr ? row.pszSecondOn : "";
        // The hang-up alone waits far longer than this: only the second Ctrl-C ends the run in time.
        options.iTimeoutMs = 15000;
        const SRunResult run = RunHost(args, options);
        ASSERT_FALSE(run.bTimedOut) << run.strStdout << run.strStderr;
        // If the cue did not appear, no signal was sent and the exit status would belong to an
        // ordinary run, so the row ends here.
        ASSERT_TRUE(run.bInterruptSent) << run.strStdout;
        EXPECT_EQ(run.iExit, row.iExit) << run.strStdout << run.strStderr;
        for (const std::string& text : row.listOutput) {
            EXPECT_TRUE(Contains(run.strStdout, text)) << "missing: " << text << "\n" << run.strStdout;
        }
        // The first one says that the orderly stop has begun.
        EXPECT_TRUE(Contains(run.strStderr, kStoppingLine)) << run.strStderr;
        EXPECT_EQ(run.bSecondInterruptSent, row.pszSecondOn != nullptr);
        // One signal leads to the full teardown. After the second the program ends at once, so the
        // teardown line must be missing: its presence would mean that the hang-up had been waited
        // for.
        EXPECT_EQ(Contains(run.strStdout, kTeardownLine), row.pszSecondOn == nullptr) << run.strStdout;
    }
}

// ---- passwords ----------------------------------------------------------------------------

TEST(CommandLineTest, ThePasswordIsNeverInTheOutputTheJsonOrTheTrace) {
    for (const bool bJson : {false, true}) {
        SCOPED_TRACE(bJson ? "json" : "text");
        CTempDir dir;
        const std::string trace = dir.Path() + "/trace.log";
        std::vector<std::string> args = {HostProgram(), "--virtual-time", "--trace", trace};
        if (bJson) {
            args.push_back("--json");
        }
        args.push_back("run");
        args.push_back(ExamplesDir() + "/cdma.scenario");
        const SRunResult run = RunHost(args);
        ASSERT_EQ(run.iExit, 0) << run.strStderr;
        // This and the next two positive checks give the search for the secret its meaning: the
        // password was set, the user name was printed, and the plug-in did write to the trace.
        // Without them an empty output or trace would pass.
        EXPECT_TRUE(Contains(run.strStdout, "(set)")) << run.strStdout;
        EXPECT_TRUE(Contains(run.strStdout, "cdma-user")) << "the user name is shown";
        const std::string traced = ReadFile(trace);
        EXPECT_TRUE(Contains(traced, "CDialUpServiceImpl")) << "the plug-in traced the dial";
        for (const std::string* pText : {&run.strStdout, &run.strStderr, &traced}) {
            EXPECT_FALSE(Contains(*pText, "cdma-secret-123"));
        }
    }
}

// ---- the README ---------------------------------------------------------------------------

struct SReadmeCommand {
    std::string strLine;
    int iExit;
};

// The lines of the README's console blocks that start with "$ ". A trailing "# exits N" says
// the status the command ends with; otherwise it is 0. The two set-up commands at the top are
// run by tests/e2e/newcomer.sh: they install packages and build.
std::vector<SReadmeCommand> ReadmeCommands(const std::string& strReadme) {
    std::vector<SReadmeCommand> commands;
    bool bInBlock = false;
    for (const std::string& line : SplitLines(strReadme)) {
        // Any line that starts with three backticks switches between text and block, whatever
        // language follows them, so the fences have to come in pairs.
        if (line.compare(0, 3, "```") == 0) {
            bInBlock = !bInBlock;
            continue;
        }
        if (!bInBlock || line.compare(0, 2, "$ ") != 0) {
            continue;
        }
        // The leading "$ " is taken off. A trailing "# exits N" stays in the line, where the shell
        // reads it as a comment.
        SReadmeCommand command{line.substr(2), 0};
        const size_t mark = command.strLine.find("# exits ");
        if (mark != std::string::npos) {
            // The marker "# exits " is 8 characters long and the number begins right behind it: "#
            // exits 2" gives 2. stoi throws when no number follows, which fails the test.
            command.iExit = std::stoi(command.strLine.substr(mark + 8));
        }
        commands.push_back(command);
    }
    return commands;
}

TEST(CommandLineTest, TheReadmeStartsWithTheTwoQuickStartCommands) {
    const std::vector<std::string> lines = SplitLines(ReadFile(RepoDir() + "/README.md"));
    // Ends the test before the indexes 2 to 4, the third to fifth lines, are read from a shorter
    // file.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[2], "```sh");
    EXPECT_EQ(lines[3].compare(0, 14, "./scripts/demo"), 0) << lines[3];
    EXPECT_EQ(lines[4].compare(0, 14, "./scripts/test"), 0) << lines[4];
}

// The line with every run of the program on the runtime's virtual clock: what the README
// shows is tried as written, without waiting out the simulator's delays on the wall clock
// (the real clock's own behaviour has tests of its own).
std::string OnTheVirtualClock(const std::string& strLine) {
    static const std::string kProgram = "dialup-host";
    static const std::string kOption = " --virtual-time";
    std::string out;
    size_t from = 0;
    for (size_t at = strLine.find(kProgram); at != std::string::npos; at = strLine.find(kProgram, from)) {
        const size_t end = at + kProgram.size();
        const size_t next = strLine.find(kProgram, end);
        // The stretch that belongs to one run reaches to the next mention of the program or to the
        // end of the line. An option given to the second of two runs is thus not credited to the
        // first.
        const std::string run = strLine.substr(end, next == std::string::npos ? std::string::npos : next - end);
        out += strLine.substr(from, end - from);
        // A run that already has the option is left as it is, so the option does not appear twice.
        if (run.find(kOption) == std::string::npos) {
            out += kOption;
        }
        // The next search starts behind this name, and the text between is copied in the next
        // round or by the return. Each part of the line therefore goes to the output exactly once.
        from = end;
    }
    return out + strLine.substr(from);
}

// A line that runs an example scenario written for the wall clock (a cancel that must arrive
// while the dial is still under way) keeps it.
bool MeantForRealTime(const std::string& strLine) {
    const size_t at = strLine.find("examples/");
    if (at == std::string::npos) {
        return false;
    }
    const size_t end = strLine.find(".scenario", at);
    // ".scenario" is 9 characters long, so the path runs from "examples/" to the end of the
    // extension. A line already turned to the build tree's copy still contains
    // "examples/NAME.scenario", and the file of that name in the source tree is read for the
    // marker.
    return end != std::string::npos &&
           Contains(ReadFile(RepoDir() + "/" + strLine.substr(at, end + 9 - at)), "Meant for real time");
}

// The line with the installed examples' directory read as the build tree's copy of it, which has
// the same place relative to the program as an install gives it.
std::string WithTheInstalledExamples(std::string strLine) {
    static const std::string kInstalled = "/usr/share/dialup-plugin/examples";
    const std::string program = HostProgram();
    const std::string mirror = program.substr(0, program.find_last_of('/')) + "/../share/dialup-plugin/examples";
    for (size_t at = strLine.find(kInstalled); at != std::string::npos; at = strLine.find(kInstalled, at)) {
        strLine.replace(at, kInstalled.size(), mirror);
        // The search goes on behind the inserted path, so the replacement text is not searched
        // again.
        at += mirror.size();
    }
    return strLine;
}

TEST(CommandLineTest, EveryCommandTheReadmeShowsWorks) {
    // The rewriting is tried on a fixed line first: one run lacks the option and gets it, the
    // other has it and stays unchanged. A mistake in the helper then shows here and not as a
    // puzzling failure of some README command.
    EXPECT_EQ(OnTheVirtualClock("printf 'x' | dialup-host shell && dialup-host --json --virtual-time trace f"),
              "printf 'x' | dialup-host --virtual-time shell && dialup-host --json --virtual-time trace f");
    const std::vector<SReadmeCommand> commands = ReadmeCommands(ReadFile(RepoDir() + "/README.md"));
    ASSERT_FALSE(commands.empty()) << "the README shows no command";
    for (const SReadmeCommand& command : commands) {
        SCOPED_TRACE(command.strLine);
        const std::string line = WithTheInstalledExamples(command.strLine);
        // The examples' directory is replaced first, because the question of real time is put to
        // the line that will be run.
        const SRunResult run = RunShellLine(MeantForRealTime(line) ? line : OnTheVirtualClock(line));
        EXPECT_FALSE(run.bTimedOut);
        EXPECT_EQ(run.iExit, command.iExit) << run.strStdout << run.strStderr;
    }
}

// ---- the manual page ----------------------------------------------------------------------

// The commands and options the README names for dialup-host: the first word of each code span
// in the first column of its command tables, every --option in its section on the program, and
// the command and options of each line of its examples that runs the program.
struct SReadmeNames {
    // Sets drop the repetitions, as the README names the same command in tables and examples, and
    // give MissingFromManual a sorted order to report in.
    std::set<std::string> setCommands;
    std::set<std::string> setOptions;
};

void AddOptions(const std::string& strText, std::set<std::string>* pOptions) {
    // The character in front may not be a letter, digit, '_' or '-', so dashes within a longer
    // word do not start an option. The last character must be a letter, so punctuation after the
    // name stays out. The name is the second group: "[--retry" yields "--retry".
    static const std::regex kOption("(^|[^A-Za-z0-9_-])(--[a-z][a-z-]*[a-z])");
    for (std::sregex_iterator it(strText.begin(), strText.end(), kOption), end; it != end; ++it) {
        pOptions->insert((*it)[2].str());
    }
}

SReadmeNames ReadmeNames(const std::string& strReadme) {
    SReadmeNames names;
    bool bInProgram = false;
    for (const std::string& line : SplitLines(strReadme)) {
        if (line.compare(0, 3, "## ") == 0) {
            // The exact heading opens the section and the next "## " heading closes it. A "### "
            // heading does not begin with "## ", so subsections stay inside.
            bInProgram = line == "## The host program: dialup-host";
        }
        if (line.compare(0, 2, "$ ") == 0 && Contains(line, "dialup-host")) {
            // Skips the 11 characters of the program's name. The words up to "&&", "|" or "#"
            // belong to this first run on the line.
            std::istringstream words(line.substr(line.find("dialup-host") + 11));
            std::string word;
            bool bValueNext = false;
            while (words >> word && word != "&&" && word != "|" && word != "#") {
                if (word.compare(0, 2, "--") == 0) {
                    names.setOptions.insert(word);
                    // These options take a value, and the next word must not be mistaken for the
                    // command. In "dialup-host --settings my.ini connect UMTS", my.ini clears the
                    // flag, connect is stored and the loop stops, so UMTS is not taken for a
                    // command. An option with a value that is missing from this list would have
                    // its value stored as one.
                    bValueNext = word == "--settings" || word == "--plugin" || word == "--trace" || word == "--backend";
                } else if (!bValueNext) {
                    names.setCommands.insert(word);
                    break;
                } else {
                    bValueNext = false;
                }
            }
            // The word loop stops at the command, so options behind it, and those of a second run
            // on the same line, are collected here.
            AddOptions(line.substr(line.find("dialup-host")), &names.setOptions);
        }
        if (!bInProgram) {
            continue;
        }
        AddOptions(line, &names.setOptions);
        if (line.compare(0, 3, "| `") == 0) {
            // The first column runs from behind the opening "| " to the next " |". A cell that
            // holds several code spans names several commands, and from each span the first word
            // is taken: "`connect PROFILE`, `cancel`" gives connect and cancel.
            const std::string cell = line.substr(2, line.find(" |", 2) - 2);
            static const std::regex kSpan("`([a-z][a-z-]*)[^`]*`");
            for (std::sregex_iterator it(cell.begin(), cell.end(), kSpan), end; it != end; ++it) {
                names.setCommands.insert((*it)[1].str());
            }
        }
    }
    return names;
}

// The manual page's text without its markup: font changes gone, escaped hyphens plain.
std::string ManualText(std::string strPage) {
    // roff selects a font as \f(XX, \f[NAME] or \fX. The single-character form has to be tried
    // last: it would match the bracket of the longer ones and leave the rest of the font's name in
    // the text. The second alternative removes the escapes \, \/ and \&, which print no character.
    static const std::regex kFont(R"(\\f(\(..|\[[^\]]*\]|.)|\\[,/&])");
    strPage = std::regex_replace(strPage, kFont, "");
    static const std::regex kHyphen(R"(\\-)");
    return std::regex_replace(strPage, kHyphen, "-");
}

// What the README names that the page lacks: a command must open a line of the page (the tag of
// its entry), an option must stand as a word of its own.
std::vector<std::string> MissingFromManual(const SReadmeNames& names, const std::string& strPage) {
    const std::string text = ManualText(strPage);
    std::vector<std::string> missing;
    for (const std::string& command : names.setCommands) {
        // A command counts when it begins a line and a space or the line's end follows, so
        // "connect" inside a sentence or as part of "disconnect" is not enough.
        const std::regex entry("(^|\n)" + command + "( |\n)");
        if (!std::regex_search(text, entry)) missing.push_back(command);
    }
    for (const std::string& option : names.setOptions) {
        // The character classes on both sides keep an option from being found within a longer one:
        // "--persist" is not satisfied by "--persistent".
        const std::regex word("(^|[^A-Za-z0-9_-])" + option + "($|[^A-Za-z0-9_-])");
        if (!std::regex_search(text, word)) missing.push_back(option);
    }
    return missing;
}

TEST(CommandLineTest, TheManualPageHasEveryCommandAndOptionOfTheReadme) {
    const SReadmeNames names = ReadmeNames(ReadFile(RepoDir() + "/README.md"));
    // What the README's program section certainly names: the reading above finds it.
    for (const char* pszCommand : {"connect", "disconnect", "cancel", "status", "devices", "error-text", "events",
                                   "unplug", "replug", "hibernate", "wakeup", "info", "shell", "run", "trace",
                                   "wait-for", "sleep", "drop", "modem", "expect-fail"}) {
        // Guards the comparison with the page: if the README's headings or tables changed so that
        // ReadmeNames found nothing, nothing could be missing and the test would pass without
        // checking anything.
        EXPECT_EQ(names.setCommands.count(pszCommand), 1u) << pszCommand;
    }
    for (const char* pszOption : {"--no-wait", "--retry", "--persist", "--for", "--settings", "--plugin", "--trace",
                                  "--json", "--quiet", "--virtual-time", "--backend", "--version", "--timeout"}) {
        EXPECT_EQ(names.setOptions.count(pszOption), 1u) << pszOption;
    }
    const std::string page = ReadFile(DIALUP_E2E_MANUAL);
    // An empty page is reported with its path here; otherwise every command and option would be
    // listed as missing.
    ASSERT_FALSE(page.empty()) << DIALUP_E2E_MANUAL;
    EXPECT_EQ(MissingFromManual(names, page), std::vector<std::string>());

    // The page states where the program looks for its plug-in and files, how it ends, and how to
    // run the installed examples.
    const std::string text = ManualText(page);
    // Section headings are looked for in the raw page, where the .SH requests and their quotes
    // stand as written; the sentences below are looked for in the text without markup.
    for (const char* pszSection : {".SH COMMANDS", ".SH \"EXIT STATUS\"", ".SH FILES", ".SH EXAMPLES"}) {
        EXPECT_TRUE(Contains(page, pszSection)) << pszSection;
    }
    EXPECT_FALSE(Contains(text, "built beside")) << "the --plugin default names the install's place too";
    EXPECT_TRUE(Contains(text, "libDialUpPlugin.so beside this program, else in ")) << text;
    EXPECT_TRUE(Contains(text, "/usr/share/dialup-plugin/examples/dial-and-hang-up.scenario")) << text;
    EXPECT_FALSE(Contains(text, RepoDir())) << "the page names the source tree";

    // A page that lacks one entry or one option is caught, whichever it is: each row replaces
    // every spelling of it (escaped in the text, verbatim in the examples).
    struct SCut {
        std::vector<std::pair<std::string, std::string>> listReplace;
        const char* pszMissing;
    };
    // The first row turns --persist into a longer option that contains it, which a plain substring
    // search would not notice. The expect-fail row removes the line that tags the entry, so
    // mentions elsewhere must not count. The last row changes each line that begins with
    // "connect".
    const std::vector<SCut> cuts = {
        {{{R"(\-\-persist)", R"(\-\-persistent)"}, {"--persist", "--persistent"}}, "--persist"},
        {{{R"([\-\-no\-wait] )", ""}, {R"(\fB\-\-no\-wait\fR)", R"(\fB\-\-nowait\fR)"}}, "--no-wait"},
        {{{"\nexpect\\-fail COMMAND\n", "\n"}}, "expect-fail"},
        {{{"\nconnect", "\nkonnect"}}, "connect"},
    };
    for (const SCut& cut : cuts) {
        SCOPED_TRACE(cut.pszMissing);
        std::string cutPage = page;
        for (const auto& replace : cut.listReplace) {
            size_t count = 0;
            // The search resumes behind the replacement. "--persistent" contains "--persist", so
            // starting again at the same place would find it without end.
            for (size_t at = cutPage.find(replace.first); at != std::string::npos;
                 at = cutPage.find(replace.first, at + replace.second.size())) {
                cutPage.replace(at, replace.first.size(), replace.second);
                ++count;
            }
            // Each spelling must occur at least once in the page. If the page changes its wording,
            // the row fails here and names the text it looked for, instead of testing a cut that
            // was not made.
            ASSERT_GT(count, 0u) << replace.first;
        }
        // The result must hold the removed name and nothing else, so a cut that damaged another
        // entry would fail as well.
        EXPECT_EQ(MissingFromManual(names, cutPage), std::vector<std::string>{cut.pszMissing});
    }
}

}  // namespace
}  // namespace dialup_e2e
