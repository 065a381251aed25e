#include "Commands.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <cstdint>
#include <fstream>
#include <functional>

#include <CLI/CLI.hpp>

#include "Backend.h"
#include "Console.h"
#include "DialUpMessages.h"
#include "ErrorAdvice.h"
#include "HostSession.h"
#include "HostSettings.h"
#include "Interrupt.h"
#include "Meanings.h"
#include "MoxiRuntime.h"
#include "OSDialUp/OS_DialUp_Interface.h"
#include "Output.h"
#include "Redial.h"
#include "PluginModule.h"
#include "SystemCalls.h"
#include "Text.h"
#include "TraceTimeline.h"
#include "TraceSrv.h"
#include "ValueParse.h"

#if !defined(_WIN32)
#include "Service.h"
#include "ServiceClient.h"
#include "ServiceSocket.h"
#endif

#ifndef DIALUP_HOST_VERSION
#define DIALUP_HOST_VERSION "unknown"
#endif

#ifndef DIALUP_HOST_MM_BACKEND
#define DIALUP_HOST_MM_BACKEND 0
#endif


namespace dialup_host {

namespace {

using nlohmann::json;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;
constexpr size_t kMaxSkippedStatuses = 64;

// Commands every mode knows, then those only sessions (shell, scenario files) know.
const std::vector<std::string> kCommands = {"connect", "disconnect", "cancel",  "status", "devices",
                                            "error-text", "events", "unplug", "replug", "hibernate",
                                            "wakeup", "info", "trace"};
const std::vector<std::string> kSessionCommands = {"wait-for", "sleep", "drop", "modem", "help", "quit", "exit"};

const char kCommandHelp[] =
    "  connect PROFILE [--no-wait]   dial a profile of the settings file and wait for the outcome\n"
    "          [--retry N] [--persist]  redial a failed dial up to N times; redial the link when it drops\n"
    "  disconnect [PROFILE]          hang up (no name: the connection the plug-in dialled)\n"
    "  cancel                        abandon a dial in progress\n"
    "  status                        list the active connections\n"
    "  devices                       list the modems\n"
    "  error-text N                  the text of a dial-up error number\n"
    "  events [--for MS]             follow notifications until Ctrl-C or for MS\n"
    "  unplug | replug               the modem goes away or comes back\n"
    "  hibernate | wakeup            the system goes into hibernation or wakes up\n"
    "  info                          the plug-in's identity\n"
    "  trace FILE                    each dial of a trace file (--trace) as a timeline\n";
const char kSessionHelp[] =
    "  wait-for CODE | status N [PROFILE] | text WORDS  [--timeout MS]\n"
    "                                wait for a message code, a status record or an error text\n"
    "  sleep MS                      sleep on the runtime clock\n"
    "  drop [MS]                     the dialled connection goes down by itself after MS\n"
    "  modem KEY VALUE               change the simulated modem (keys of [modem])\n"
    "  expect-fail COMMAND           the command must fail\n"
    "  help | quit";

// The commands that steer the simulated modem, its library or the simulated host's events:
// over the modem daemon the modem and the system are real, and these cannot act on them.
bool SteersSimulation(const std::string& strName) {
    static const std::set<std::string> s_steering = {"unplug", "replug", "hibernate", "wakeup", "drop", "modem"};
    return s_steering.count(strName) != 0;
}

// kNotOnModemManager, or its like for the backend that is loaded.
std::string NotOnBackend() {
    if (!Libraries().IsLoaded() || Libraries().Backend() == EBackend::ModemManager) return kNotOnModemManager;
    return std::string("not available on the ") + BackendName(Libraries().Backend()) + " backend";
}

std::string NotOverDaemon(const std::string& strName) {
    return strName + ": " + NotOnBackend() + " (it steers the simulated modem)";
}

bool IsOverDaemon() { return Libraries().IsLoaded() && Libraries().Sim() == nullptr; }

bool IsKnown(const std::string& strName, bool bSession) {
    for (const std::string& name : kCommands) {
        if (name == strName) return true;
    }
    if (bSession) {
        for (const std::string& name : kSessionCommands) {
            if (name == strName) return true;
        }
    }
    return false;
}

// The arguments of one command, whichever it is.
struct SArgs {
    std::string strProfile;
    bool bNoWait = false;
    uint32_t nRetries = 0;
    bool bPersist = false;
    std::string strNumber;
    uint32_t nForMs = 0;
    std::vector<std::string> listWhat;
    uint32_t nTimeoutMs = 0;
    uint32_t nMs = 0;
    bool bHaveMs = false;
    std::string strKey;
    std::vector<std::string> listValue;
    std::string strScript;
    std::string strTraceFile;
};

void AddCommands(CLI::App& app, SArgs& args, bool bSession) {
    CLI::App* connect = app.add_subcommand("connect", "dial a profile of the settings file");
    connect->add_option("profile", args.strProfile, "profile name ([profile:NAME] in the settings)")->required();
    connect->add_flag("--no-wait", args.bNoWait, "return once the dial is under way");
    connect->add_option("--retry", args.nRetries, "redial a failed dial up to N times, with back-off")
        ->type_name("N")
        ->check(CLI::Range(0u, kMaxRetryAttempts));
    connect->add_flag("--persist", args.bPersist, "redial the link when it drops (until disconnect, cancel or Ctrl-C)");
    app.add_subcommand("disconnect", "hang up a connection")
        ->add_option("profile", args.strProfile, "profile name (none: the connection the plug-in dialled)");
    app.add_subcommand("cancel", "abandon a dial in progress");
    app.add_subcommand("status", "list the active connections");
    app.add_subcommand("devices", "list the modems");
    app.add_subcommand("error-text", "show the text of a dial-up error number")
        ->add_option("number", args.strNumber, "error number")
        ->required();
    app.add_subcommand("events", "follow notifications until Ctrl-C")
        ->add_option("--for", args.nForMs, "stop after MS milliseconds of runtime clock (at least 1)")
        ->check(CLI::Validator(
            [](std::string& strValue) {
                return Trim(strValue) == "0" ? std::string("0 ms follows nothing; leave --for out to follow until Ctrl-C")
                                             : std::string();
            },
            ""));
    app.add_subcommand("unplug", "the modem goes away");
    app.add_subcommand("replug", "the modem comes back");
    app.add_subcommand("hibernate", "the system goes into hibernation");
    app.add_subcommand("wakeup", "the system wakes up");
    app.add_subcommand("info", "show the plug-in's identity");
    app.add_subcommand("trace", "show each dial of a trace file written with --trace as a timeline")
        ->add_option("file", args.strTraceFile, "trace file")
        ->type_name("FILE")
        ->required();
    if (!bSession) {
        return;
    }
    CLI::App* waitFor = app.add_subcommand("wait-for", "wait for a notification");
    waitFor->add_option("what", args.listWhat, "CODE | status N [PROFILE] | text WORDS")->required();
    waitFor->add_option("--timeout", args.nTimeoutMs, "bound in milliseconds of real time");
    app.add_subcommand("sleep", "sleep on the runtime clock")->add_option("ms", args.nMs)->required();
    app.add_subcommand("drop", "the dialled connection goes down by itself")->add_option("ms", args.nMs);
    CLI::App* modem = app.add_subcommand("modem", "change the simulated modem");
    modem->add_option("key", args.strKey)->required();
    modem->add_option("value", args.listValue)->required();
    app.add_subcommand("help", "list the commands");
    app.add_subcommand("quit", "leave the shell");
    app.add_subcommand("exit", "leave the shell");
}

std::string Join(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& item : list) {
        out += (out.empty() ? "" : " ") + item;
    }
    return out;
}

// A parsed `wait-for`.
struct SWaitTarget {
    enum class EKind { Code, Status, Text } kind = EKind::Code;
    std::string strText;
    int32_t iState = 0;
    std::string strProfile;
};

// The states a status record can carry: the only ones a wait can see.
bool IsReportedState(int32_t iState) {
    return iState == kConnectStateDisconnected || iState == kConnectStateConnected ||
           iState == kConnectStateDialFailed || iState == kConnectStateAlreadyConnected ||
           iState == kConnectStateDialled;
}

bool ParseWaitTarget(const std::vector<std::string>& listWhat, SWaitTarget* pTarget, std::string* pWhy) {
    if (listWhat.empty()) {
        *pWhy = "wait-for needs what to wait for";
        return false;
    }
    if (listWhat[0] == "status") {
        if (listWhat.size() < 2 || listWhat.size() > 3 || !ParseInt(listWhat[1], &pTarget->iState)) {
            *pWhy = "expected: wait-for status STATE [PROFILE]";
            return false;
        }
        if (!IsReportedState(pTarget->iState)) {
            *pWhy = "wait-for status " + listWhat[1] + ": no status record has that state (0, 1, 5, 7 or 8)";
            return false;
        }
        pTarget->kind = SWaitTarget::EKind::Status;
        pTarget->strProfile = listWhat.size() == 3 ? listWhat[2] : "";
        return true;
    }
    if (listWhat[0] == "text") {
        if (listWhat.size() < 2) {
            *pWhy = "expected: wait-for text WORDS";
            return false;
        }
        pTarget->kind = SWaitTarget::EKind::Text;
        pTarget->strText = Join(std::vector<std::string>(listWhat.begin() + 1, listWhat.end()));
        return true;
    }
    if (listWhat.size() != 1) {
        *pWhy = "expected: wait-for CODE, wait-for status STATE [PROFILE] or wait-for text WORDS";
        return false;
    }
    if (!IsMessageCode(listWhat[0])) {
        *pWhy = "wait-for " + listWhat[0] +
                ": not a message code the plug-in sends (7500 to 7539; wait-for text WORDS waits for an error text)";
        return false;
    }
    pTarget->kind = SWaitTarget::EKind::Code;
    pTarget->strText = listWhat[0];
    return true;
}

bool ParseErrorNumber(const std::string& strText, int32_t* pNumber) { return ParseInt(strText, pNumber); }

// Why an error number is refused: digits that do not fit are out of range, anything else is
// not a number.
std::string ErrorNumberProblem(const std::string& strText) {
    const std::string text = Trim(strText);
    const size_t digits = text.compare(0, 1, "-") == 0 || text.compare(0, 1, "+") == 0 ? 1 : 0;
    const bool bDigits = text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
    return bDigits ? "error-text: number out of range: " + ShowText(text) : "error-text: not a number: " + ShowText(text);
}

// The text the plug-in delivers for a dial-up error number: the OS dial-up library's own text,
// "7536" when it has none, and the code itself for 7538.
int ErrorText(COutput& output, const std::string& strNumber) {
    int32_t number = 0;
    if (!ParseErrorNumber(strNumber, &number)) {
        output.Error(ErrorNumberProblem(strNumber));
        return kExitUsage;
    }
    std::string text;
    if (number != 7538) {
        WideChar buffer[OS_DIALUP_ERROR_TEXT_BYTES / sizeof(WideChar)] = {0};
        Libraries().GetErrorString(number, buffer, OS_DIALUP_ERROR_TEXT_BYTES);
        text = Utf16ToUtf8(buffer, sizeof(buffer) / sizeof(buffer[0]));
    }
    const std::string delivered = number == 7538 ? "7538" : (text.empty() ? "7536" : text);
    std::string shown = text;
    if (number == 7538) {
        shown = "(the plug-in reports the code itself: 7538)";
    } else if (text.empty() && DialUpMessageMeaning(number) != nullptr) {
        // One of the plug-in's own message codes, which reach the handler as they are: it has no
        // text of the dial-up library, and is no failure the library could report.
        shown = std::string("(a message code of the plug-in, not a dial-up library error: ") +
                DialUpMessageMeaning(number) + ")";
    } else if (text.empty()) {
        shown = "(no text; the plug-in reports 7536)";
    }
    json result{{"result", "error-text"}, {"ok", true}, {"number", number}, {"text", text}, {"delivered", delivered}};
    result["cause"] = ErrorCause(number);
    result["next_step"] = ErrorNextStep(number);
    output.Result(result, std::to_string(number) + "  " + ShowText(shown, kMaxShownFieldChars) + "\n" +
                              ErrorAdviceText(number));
    return kExitOk;
}

// The dials of a trace file as timelines. 0 when anything of it could be read as a trace, 1
// when none of it, 2 when the file cannot be opened.
int ShowTraceTimeline(COutput& output, const std::string& strPath) {
    std::ifstream file(strPath, std::ios::binary);
    if (!file || sim_system::IsRegularFile(strPath) == false) {
        output.Error("trace: cannot read " + ShowText(strPath, 256));
        return kExitUsage;
    }
    const STimeline timeline = ReadTimeline(file);
    const bool bRead = timeline.iLinesRead > 0;
    // Only the form that is printed is made: a long trace costs its text, not a tree of it too.
    if (output.Json()) {
        output.ResultLine(TimelineJsonLine(timeline, json{{"ok", bRead}, {"path", strPath}}), "");
    } else {
        output.ResultLine("", TimelineText(timeline));
    }
    if (!bRead) {
        output.Error("trace: " + ShowText(strPath, 256) + " holds no trace line");
        return kExitFailed;
    }
    return kExitOk;
}

// Reads stdin line by line, giving up when Ctrl-C is pressed.
class CLineReader {
public:
    // False at the end of input or on Ctrl-C. While no line is there, idle() runs: it sleeps
    // until input may have come (or something else happened) and does what is due meanwhile.
    bool Next(std::string* pLine, const std::function<void()>& idle) {
        for (;;) {
            const size_t newline = m_strBuffer.find('\n');
            if (newline != std::string::npos) {
                *pLine = m_strBuffer.substr(0, newline);
                m_strBuffer.erase(0, newline + 1);
                return true;
            }
            if (m_bEnd) {
                if (m_strBuffer.empty()) return false;
                *pLine = m_strBuffer;
                m_strBuffer.clear();
                return true;
            }
            if (Interrupted()) return false;
            char buffer[4096];
            size_t count = 0;
            const EInput input = ReadInput(buffer, sizeof(buffer), 0, &count);
            if (input == EInput::Data) {
                m_strBuffer.append(buffer, count);
            } else if (input == EInput::End) {
                m_bEnd = true;
            } else {
                idle();
            }
        }
    }

private:
    std::string m_strBuffer;
    bool m_bEnd = false;
};

enum class EStep { Ok, Failed, Quit };

// The longest the shell sleeps at its prompt before it looks again, when nothing wakes it.
constexpr uint32_t kShellIdleMs = 60000;

// Runs commands against one session: the shell, scenario files and the one-shot commands.
class CRunner {
public:
    CRunner(COutput& output, CHostSession& session) : m_output(output), m_session(session) {}

    // Checks a line without running it: "" when it is fine, else why not.
    static std::string Check(const std::string& strLine, CHostSettings& settings);
    EStep RunLine(const std::string& strLine);
    EStep RunCommand(const std::string& strName, const SArgs& args);
    CHostSession& Session() { return m_session; }

private:
    bool WaitFor(const SWaitTarget& target, uint32_t timeoutMs);
    void Help();

    COutput& m_output;
    CHostSession& m_session;
    // Status sets a status wait passed over while it looked for its own: the two delivery
    // orders of a dial's records (state 8 from the dial, state 1 from the connection change)
    // are not fixed, so a later wait may still find its record among them.
    std::vector<size_t> m_listSkippedStatuses;
};

// Splits "expect-fail COMMAND..." into its flag and the command.
std::string StripExpectFail(const std::string& strLine, bool* pbExpectFail) {
    const std::string line = Trim(strLine);
    const std::string prefix = "expect-fail";
    *pbExpectFail = line.compare(0, prefix.size(), prefix) == 0 &&
                    (line.size() == prefix.size() || line[prefix.size()] == ' ' || line[prefix.size()] == '\t');
    return *pbExpectFail ? Trim(line.substr(prefix.size())) : line;
}

std::string FirstWord(const std::string& strLine) {
    const std::string line = Trim(strLine);
    const size_t space = line.find_first_of(" \t");
    return line.substr(0, space);
}

// Parses one session line with the command set; "" or the reason it is not a command.
std::string ParseLine(const std::string& strLine, SArgs* pArgs, std::string* pName) {
    const std::string word = FirstWord(strLine);
    if (!IsKnown(word, true)) {
        return "unknown command: " + ShowText(word);
    }
    CLI::App app{"dialup-host session"};
    app.require_subcommand(1, 1);
    *pArgs = SArgs();
    AddCommands(app, *pArgs, true);
    try {
        app.parse(strLine, false);
    } catch (const CLI::ParseError& error) {
        return ShowText(word) + ": " + ShowText(error.what(), 200);
    }
    *pName = app.get_subcommands().front()->get_name();
    return std::string();
}

std::string CRunner::Check(const std::string& strLine, CHostSettings& settings) {
    bool bExpectFail = false;
    const std::string line = StripExpectFail(strLine, &bExpectFail);
    if (line.empty()) {
        return "expect-fail needs a command";
    }
    SArgs args;
    std::string name;
    const std::string why = ParseLine(line, &args, &name);
    if (!why.empty()) {
        return why;
    }
    if (IsOverDaemon() && SteersSimulation(name)) {
        return NotOverDaemon(name);
    }
    if (name == "connect" && settings.FindProfile(args.strProfile) == nullptr) {
        return UnknownProfileText(settings, args.strProfile);
    }
    if (name == "error-text") {
        int32_t number = 0;
        if (!ParseErrorNumber(args.strNumber, &number)) return ErrorNumberProblem(args.strNumber);
    }
    if (name == "wait-for") {
        SWaitTarget target;
        std::string reason;
        if (!ParseWaitTarget(args.listWhat, &target, &reason)) return reason;
    }
    if (name == "modem") {
        CModemControl scratch;
        std::string reason;
        if (!scratch.Set(args.strKey, Join(args.listValue), &reason)) return "modem " + ShowText(args.strKey) + ": " + reason;
    }
    return std::string();
}

EStep CRunner::RunLine(const std::string& strLine) {
    bool bExpectFail = false;
    const std::string line = StripExpectFail(strLine, &bExpectFail);
    SArgs args;
    std::string name;
    const std::string why = line.empty() ? "expect-fail needs a command" : ParseLine(line, &args, &name);
    if (!why.empty()) {
        m_output.Error(why);
        m_output.Result(json{{"result", "error"}, {"ok", false}, {"reason", why}}, "");
        return EStep::Failed;
    }
    const EStep step = RunCommand(name, args);
    if (!bExpectFail || step == EStep::Quit) {
        return step;
    }
    const bool bFailedAsExpected = step == EStep::Failed && !Interrupted();
    m_output.Result(json{{"result", "expect-fail"}, {"ok", bFailedAsExpected}},
                    bFailedAsExpected ? "(failed as expected)" : "");
    if (!bFailedAsExpected && !Interrupted()) {
        m_output.Error("expected to fail: " + ShowText(line, 200));
    }
    return bFailedAsExpected ? EStep::Ok : EStep::Failed;
}

bool CRunner::WaitFor(const SWaitTarget& target, uint32_t timeoutMs) {
    CEventLog& log = m_session.Log();
    SStreamPosition found = log.m_cursor;
    size_t skippedMatch = SIZE_MAX;
    const EWaitEnd end = log.WaitUntil(
        [&](const MessageStream& messages, const StatusStream& statuses) {
            if (target.kind == SWaitTarget::EKind::Status) {
                auto matches = [&](size_t i) {
                    for (const SStatusRecord& record : statuses[i]) {
                        if (record.iState == target.iState &&
                            (target.strProfile.empty() || record.strProfile == target.strProfile)) {
                            return true;
                        }
                    }
                    return false;
                };
                for (size_t k = 0; k < m_listSkippedStatuses.size(); ++k) {
                    if (m_listSkippedStatuses[k] >= statuses.Begin(0) && matches(m_listSkippedStatuses[k])) {
                        skippedMatch = k;
                        return true;
                    }
                }
                for (size_t i = statuses.Begin(log.m_cursor.nStatuses); i < statuses.size(); ++i) {
                    if (matches(i)) {
                        found.nStatuses = i + 1;
                        return true;
                    }
                }
                return false;
            }
            for (size_t i = messages.Begin(log.m_cursor.nMessages); i < messages.size(); ++i) {
                const bool bMatch = target.kind == SWaitTarget::EKind::Code
                                        ? messages[i] == target.strText
                                        : messages[i].find(target.strText) != std::string::npos;
                if (bMatch) {
                    found.nMessages = i + 1;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    const std::string what = target.kind == SWaitTarget::EKind::Status
                                 ? "status " + std::to_string(target.iState) +
                                       (target.strProfile.empty() ? "" : " " + target.strProfile)
                                 : (target.kind == SWaitTarget::EKind::Text ? "text " : "") + target.strText;
    if (end == EWaitEnd::Found) {
        if (skippedMatch != SIZE_MAX) {
            m_listSkippedStatuses.erase(m_listSkippedStatuses.begin() + static_cast<std::ptrdiff_t>(skippedMatch));
        } else if (target.kind == SWaitTarget::EKind::Status) {
            for (size_t i = log.m_cursor.nStatuses; i + 1 < found.nStatuses; ++i) {
                m_listSkippedStatuses.push_back(i);
            }
            // Only the latest can still be wanted (a dial's two records arrive close together);
            // the rest would make a long session grow.
            if (m_listSkippedStatuses.size() > kMaxSkippedStatuses) {
                m_listSkippedStatuses.erase(m_listSkippedStatuses.begin(),
                                            m_listSkippedStatuses.end() - static_cast<std::ptrdiff_t>(kMaxSkippedStatuses));
            }
        }
        log.m_cursor = found;
        m_output.Result(json{{"result", "wait-for"}, {"ok", true}, {"what", what}}, "");
        return true;
    }
    const std::string reason = end == EWaitEnd::Interrupted ? "interrupted"
                                                            : "not seen within " + std::to_string(timeoutMs) + " ms";
    m_output.Error("wait-for " + ShowText(what, 200) + ": " + reason);
    m_output.Result(json{{"result", "wait-for"}, {"ok", false}, {"what", what}, {"reason", reason}}, "");
    return false;
}

void CRunner::Help() {
    json commands = json::array();
    for (const std::string& name : kCommands) commands.push_back(name);
    for (const std::string& name : kSessionCommands) commands.push_back(name);
    commands.push_back("expect-fail");
    m_output.Result(json{{"result", "help"}, {"ok", true}, {"commands", commands}},
                    std::string("commands:\n") + kCommandHelp + kSessionHelp);
}

EStep CRunner::RunCommand(const std::string& strName, const SArgs& args) {
    CHostSession& s = m_session;
    bool bOk = true;
    if (IsOverDaemon() && strName == "modem") {
        // The others say so themselves; this one would only change the settings' copy.
        m_output.Error(NotOverDaemon(strName));
        m_output.Result(json{{"result", "modem"}, {"ok", false}, {"key", args.strKey}, {"reason", NotOnBackend()}}, "");
        return EStep::Failed;
    }
    // A persisted link dropped while nothing ran is redialled before the next command.
    s.TendRedial();
    if (strName == "connect") {
        if (args.bNoWait && (args.nRetries != 0 || args.bPersist)) {
            m_output.Error("connect: --no-wait cannot be combined with --retry or --persist");
            m_output.Result(json{{"result", "connect"}, {"profile", args.strProfile}, {"ok", false},
                                 {"reason", "--no-wait with --retry or --persist"}},
                            "");
            return EStep::Failed;
        }
        bOk = args.nRetries != 0 || args.bPersist ? s.ConnectWithRetry(args.strProfile, args.nRetries, args.bPersist)
                                                  : s.Connect(args.strProfile, !args.bNoWait);
    } else if (strName == "disconnect") {
        bOk = s.Disconnect(args.strProfile);
    } else if (strName == "cancel") {
        bOk = s.Cancel();
    } else if (strName == "status") {
        bOk = s.Status();
    } else if (strName == "devices") {
        bOk = s.Devices();
    } else if (strName == "error-text") {
        bOk = ErrorText(m_output, args.strNumber) == kExitOk;
    } else if (strName == "events") {
        bOk = s.FollowEvents(args.nForMs);
    } else if (strName == "unplug") {
        bOk = s.Unplug();
    } else if (strName == "replug") {
        bOk = s.Replug();
    } else if (strName == "hibernate") {
        bOk = s.Hibernate();
    } else if (strName == "wakeup") {
        bOk = s.Wakeup();
    } else if (strName == "info") {
        bOk = s.Info();
    } else if (strName == "trace") {
        bOk = ShowTraceTimeline(m_output, args.strTraceFile) == kExitOk;
    } else if (strName == "wait-for") {
        SWaitTarget target;
        std::string why;
        if (!ParseWaitTarget(args.listWhat, &target, &why)) {
            m_output.Error(why);
            return EStep::Failed;
        }
        bOk = WaitFor(target, args.nTimeoutMs != 0 ? args.nTimeoutMs : s.Settings().Host().nWaitTimeoutMs);
    } else if (strName == "sleep") {
        // Asleep until Ctrl-C, a report or a persisted link's redial is due, so that each is
        // seen in time; under virtual time the clock moves in slices that cost nothing.
        bOk = s.PassTime(args.nMs);
        m_output.Result(json{{"result", "sleep"}, {"ok", bOk}, {"sleep_ms", args.nMs}}, "");
    } else if (strName == "drop") {
        bOk = s.Drop(args.nMs);
    } else if (strName == "modem") {
        std::string why;
        bOk = s.Settings().Modem().Set(args.strKey, Join(args.listValue), &why);
        if (!bOk) {
            m_output.Error("modem " + ShowText(args.strKey) + ": " + why);
        }
        m_output.Result(json{{"result", "modem"}, {"ok", bOk}, {"key", args.strKey}, {"value", Join(args.listValue)}},
                        "");
    } else if (strName == "help") {
        Help();
    } else if (strName == "quit" || strName == "exit") {
        return EStep::Quit;
    }
    return bOk ? EStep::Ok : EStep::Failed;
}

// A scenario file read and checked as a whole before anything runs.
struct SScript {
    struct SLine {
        int iNumber;
        std::string strText;
    };
    std::vector<SLine> listLines;
};

// Bounded like the settings file: /dev/zero or one endless line is refused, not read whole.
bool LoadScript(const std::string& strPath, CHostSettings& settings, SScript* pScript, std::string* pError) {
    const std::string path = ShowText(strPath, 256);
    std::string content;
    std::string why;
    int iLongLine = 0;
    if (!ReadTextFile(strPath, &content, &why, &iLongLine)) {
        *pError = iLongLine != 0 ? path + ":" + std::to_string(iLongLine) + ": the line is longer than " +
                                       std::to_string(kMaxTextLineBytes) + " bytes"
                                 : "cannot read the scenario file " + path + ": " + why;
        return false;
    }
    std::istringstream file(content);
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find('\0') != std::string::npos) {
            *pError = path + ":" + std::to_string(number) + ": the line holds a NUL character";
            return false;
        }
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#') continue;
        why = CRunner::Check(text, settings);
        if (!why.empty()) {
            *pError = path + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        pScript->listLines.push_back(SScript::SLine{number, text});
    }
    return true;
}

int RunScript(COutput& output, CRunner& runner, const std::string& strPath, const SScript& script) {
    for (const SScript::SLine& line : script.listLines) {
        if (Interrupted()) return kExitInterrupted;
        const json step{{"step", line.strText}, {"line", line.iNumber}};
        output.Info("> " + ShowText(line.strText, 200), &step);
        const EStep result = runner.RunLine(line.strText);
        if (Interrupted()) return kExitInterrupted;
        if (result == EStep::Quit) break;
        if (result == EStep::Failed) {
            output.Error(ShowText(strPath, 256) + ":" + std::to_string(line.iNumber) +
                         ": step failed: " + ShowText(line.strText, 200));
            return kExitFailed;
        }
    }
    return kExitOk;
}

int RunShell(COutput& output, CRunner& runner) {
    const bool bTerminal = InputIsTerminal();
    output.Info("dialup-host shell: type help for the commands, quit to leave");
    CLineReader reader;
    std::string line;
    bool bAnyFailed = false;
    int number = 0;
    // While the prompt waits, a persisted link is kept: its drop is noticed and redialled, and
    // the program sleeps until a line, a report, Ctrl-C or the redial's time comes.
    CHostSession& session = runner.Session();
    const auto idle = [&session] {
        session.IdleWait(kShellIdleMs, true);
        session.TendRedial();
    };
    for (;;) {
        if (bTerminal) output.Plain("dialup> ", false);
        if (!reader.Next(&line, idle)) break;
        ++number;
        if (line.size() > kMaxTextLineBytes) {
            // The same bound as a scenario file's lines; the line is neither run nor echoed.
            const std::string why = "line " + std::to_string(number) + " is longer than " +
                                    std::to_string(kMaxTextLineBytes) + " bytes";
            output.Error(why);
            output.Result(json{{"result", "error"}, {"ok", false}, {"reason", why}}, "");
            bAnyFailed = true;
            continue;
        }
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#') continue;
        if (!bTerminal) {
            // Piped input: echo the command so that the transcript reads like a session.
            const json step{{"step", text}, {"line", number}};
            output.Info("dialup> " + ShowText(text, 200), &step);
        }
        const EStep step = runner.RunLine(text);
        if (step == EStep::Quit) break;
        bAnyFailed = bAnyFailed || step == EStep::Failed;
        if (Interrupted()) break;
    }
    if (Interrupted()) {
        session.StopRedial("interrupted");
        return kExitInterrupted;
    }
    return bAnyFailed ? kExitFailed : kExitOk;
}

int RunDemo(COutput& output, CHostSession& session) {
    const std::string profile = session.Settings().Host().strDefaultProfile;
    if (!session.Connect(profile, true)) return kExitFailed;
    session.Status();
    session.Devices();
    output.Info("disconnect " + ShowText(profile, kMaxShownFieldChars));
    if (!session.Disconnect(profile)) return kExitFailed;
    return kExitOk;
}

bool FileExists(const std::string& strPath) { return sim_system::IsRegularFile(strPath); }

// The working directory's examples first; then the settings file beside the program, where the
// install puts it and where the build tree has a copy of it (both relative to the program, so
// that nothing built names the machine's paths).
std::string DefaultSettingsPath() {
    if (FileExists("examples/dialup.ini")) return "examples/dialup.ini";
#ifdef DIALUP_HOST_INSTALLED_EXAMPLES_DIR
    const std::string program = ProgramDirectory();
    const std::string installed = program + "/" + DIALUP_HOST_INSTALLED_EXAMPLES_DIR + "/dialup.ini";
    if (!program.empty() && FileExists(installed)) return installed;
#endif
    return std::string();
}

// The first word that is not an option or an option's value: the command, if any.
std::string CommandWord(int argc, char** argv) {
    static const std::set<std::string> s_withValue = {"--settings", "--plugin", "--trace", "--backend"};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") return i + 1 < argc ? argv[i + 1] : "";
        if (arg.size() > 1 && arg[0] == '-') {
            if (s_withValue.count(arg) != 0) ++i;
            continue;
        }
        return arg;
    }
    return std::string();
}

const char kDescription[] =
    "dialup-host: loads the dial-up plug-in into a simulated host and drives it against a simulated modem.\n"
    "Without a command it runs the demo: dial the default profile, show every step, list connections\n"
    "and modems, hang up. Options go before or after the command.\n"
#if defined(_WIN32)
    "--backend ras runs the plug-in over the system's dial-up service (RAS) and its modems instead\n"
    "(unplug, replug, hibernate, wakeup, drop and modem are then not available).";
#else
    "--backend modemmanager runs the plug-in over the ModemManager daemon and the modem it manages\n"
    "instead (unplug, replug, hibernate, wakeup, drop and modem are then not available).";
#endif

// Where an install puts the plug-in's libraries and the examples, relative to the program.
#if !defined(_WIN32)
#ifdef DIALUP_HOST_INSTALLED_LIBRARY_DIR
const char kInstalledLibraries[] = DIALUP_HOST_INSTALLED_LIBRARY_DIR;
#else
const char kInstalledLibraries[] = ".";
#endif
#endif
#ifdef DIALUP_HOST_INSTALLED_EXAMPLES_DIR
const char kInstalledExamples[] = DIALUP_HOST_INSTALLED_EXAMPLES_DIR;
#else
const char kInstalledExamples[] = "examples";
#endif

// The rest of --help, which is also the manual page's (help2man turns "*Name*", "Files:",
// "Environment:" and "Examples:" into sections of their own): each command with its arguments
// and options, the scenario commands, the exit statuses, the files and how to run the
// installed examples. Paths are relative to the program, as it finds them, never the paths of
// the machine that built it; the package's own ones are named as such.
std::string HelpFooter() {
    const std::string plugin = CPluginModule::PluginFileName();
    const std::string examples = kInstalledExamples;
#if defined(_WIN32)
    const std::string shown = "INSTALL/share/dialup-plugin/examples";
    const std::string package = shown + ", INSTALL the folder the zip was unpacked to";
#else
    const std::string shown = "/usr/share/dialup-plugin/examples";
    const std::string package = "the Debian package: " + shown;
#endif
    std::string footer =
        "*Commands*\n"
        "  connect PROFILE [--no-wait] [--retry N] [--persist]\n"
        "                              dial a profile of the settings file and wait for the outcome\n"
        "    --no-wait                 return once the dial is under way\n"
        "    --retry N                 redial a failed dial up to N times, with back-off (retry_first_wait_ms,\n"
        "                              retry_factor, retry_max_wait_ms of [host])\n"
        "    --persist                 redial the link when it drops, until disconnect, cancel or Ctrl-C (paused while\n"
        "                              the system hibernates or the modem is out); errors a redial cannot mend stop at once\n"
        "  disconnect [PROFILE]        hang up (no name: the connection the plug-in dialled, or the first one)\n"
        "  cancel                      abandon the dial in progress\n"
        "  status                      list the active connections with their statistics\n"
        "  devices                     list the modems\n"
        "  error-text N                the text of a dial-up error number, its likely cause and the next step\n"
        "  events [--for MS]           follow notifications until Ctrl-C, or for MS of runtime clock\n"
        "    --for MS                  stop after MS milliseconds (at least 1)\n"
        "  unplug                      the simulated modem goes away (its link drops)\n"
        "  replug                      the simulated modem comes back\n"
        "  hibernate                   the system hibernates (the plug-in hangs up)\n"
        "  wakeup                      the system wakes up\n"
        "  info                        the plug-in's identity\n"
        "  shell                       a prompt with the same commands, the scenario commands and help; reads stdin\n"
        "  run SCRIPT                  run a scenario file\n"
        "  trace FILE                  each dial of a trace file written with --trace as a timeline\n"
#if !defined(_WIN32)
        "  serve                       run as a service: hold the plug-in, its connections and their redials until\n"
        "                              SIGTERM, and answer requests on the Unix socket [service] socket (default\n"
        "                              /run/dialup-host/socket for root, else $XDG_RUNTIME_DIR/dialup-host/socket)\n"
        "    --service                 before connect, disconnect, cancel, status, devices, events, error-text,\n"
        "                              unplug or replug: send it to the running service instead of running it here\n"
#endif
        "\n"
        "*Scenario commands*\n"
        "In a scenario file (one command per line, # starts a comment) and in the shell, besides the commands above:\n"
        "\n"
        "  wait-for CODE               wait for a message code\n"
        "  wait-for status N [PROFILE]\n"
        "                              wait for a status record with that state\n"
        "  wait-for text WORDS         wait for an error text containing the words\n"
        "    --timeout MS              the bound of a wait-for (default: wait_timeout_ms of [host])\n"
        "  sleep MS                    sleep on the runtime clock\n"
        "  drop [MS]                   the dialled connection goes down by itself after MS\n"
        "  modem KEY VALUE             change the simulated modem, with the keys of [modem]\n"
        "  expect-fail COMMAND         the command must fail\n"
        "  help                        list the commands (shell)\n"
        "  quit                        leave the shell\n"
        "\n"
        "*Exit status*\n"
        "  0                           success\n"
        "  1                           an operation failed (the reason on stderr); also a trace file that fails a\n"
        "                              write later, or output that cannot be written\n"
        "  2                           usage or configuration error: an unknown command or profile, a malformed\n"
        "                              settings or scenario file, a missing plug-in module, a trace file that cannot\n"
        "                              be written; detected before anything is started\n"
        "  130                         ended by Ctrl-C (143: by SIGTERM), after cancelling a dial in progress and\n"
        "                              tearing the plug-in down; events ended by Ctrl-C exits 0\n"
        "\n"
        "Environment:\n"
        "  DIALUP_TRACE                the trace file when --trace is not given\n"
        "\n"
        "Files:\n"
        "  examples/dialup.ini         the settings file, when the current directory has one\n"
        "  " + examples + "/\n"
        "                              relative to this program's directory (" + package + "):\n"
        "                              dialup.ini, the default settings file,\n"
        "                              which describes every key, and the scenario files (dial-and-hang-up,\n"
        "                              failed-authentication, no-network, dropped-link, cancel-during-dial,\n"
        "                              hibernation, unplug-replug, cdma; each NAME.scenario)\n";
#if defined(_WIN32)
    footer += "  " + plugin + "\n"
              "                              the plug-in module, beside this program, with its platform libraries\n";
#else
    footer += "  " + plugin + "\n"
              "                              the plug-in module: beside this program, else in " + kInstalledLibraries + "/\n"
              "                              relative to it (the Debian package: /usr/lib/<multiarch>/dialup-plugin/),\n"
              "                              with the simulated backend's libraries; modemmanager/ there holds the\n"
              "                              ModemManager backend's\n";
#endif
    footer +=
        "\n"
        "Examples:\n"
        "A scenario is named by its path; the settings file is found from any directory:\n"
        "\n"
        "  $ dialup-host run " + shown + "/dial-and-hang-up.scenario\n"
        "  $ dialup-host --virtual-time run " + shown + "/failed-authentication.scenario\n"
        "  $ dialup-host --json --virtual-time run " + shown + "/dropped-link.scenario\n"
        "\n"
        "Dial, redial and follow:\n"
        "\n"
        "  $ dialup-host connect UMTS --retry 3\n"
        "  $ dialup-host connect UMTS --persist\n"
        "  $ dialup-host error-text 691\n"
        "  $ printf 'connect UMTS\\nstatus\\ndisconnect UMTS\\n' | dialup-host shell\n"
        "  $ dialup-host --trace /tmp/dial.trace connect UMTS --retry 2 && dialup-host trace /tmp/dial.trace\n"
        "  $ dialup-host --backend modemmanager status";
    return footer;
}

// The plug-in beside the program (the build tree), else where an install puts it beside its
// libraries; the path beside the program when neither has it, for the error to name.
std::string DefaultPlugin() {
    const std::string beside = CPluginModule::DefaultPluginPath();
    if (beside.empty() || FileExists(beside)) {
        return beside;
    }
    for (const std::string& dir : LibraryDirectories(std::string())) {
        const std::string path = dir + "/" + CPluginModule::PluginFileName();
        if (FileExists(path)) return path;
    }
    return beside;
}

// Loads the backend's pair of libraries, or says why it cannot.
int LoadBackend(COutput& output, EBackend backend, bool bGiven, const std::string& strPlugin,
                std::vector<std::string>* pNotes) {
    const std::string source = bGiven ? "--backend " : "[host] backend = ";
#if defined(_WIN32)
    if (backend == EBackend::ModemManager) {
        output.Error(source + "modemmanager: a Linux backend (the ModemManager daemon); on Windows: simulated or ras");
        return kExitUsage;
    }
#elif !DIALUP_HOST_MM_BACKEND
    if (backend == EBackend::ModemManager) {
        output.Error(source + "modemmanager: this build has no ModemManager support (install libmm-glib-dev and rebuild)");
        return kExitUsage;
    }
#endif
    std::string why;
    if (!Libraries().Load(backend, LibraryDirectories(strPlugin), pNotes, &why)) {
        output.Error(source + BackendName(backend) + ": " + ShowText(why, 400));
        return kExitUsage;
    }
    return kExitOk;
}

// What --version prints: the product's version, then the plug-in's own, read from the module
// the program would load (its identity only: it is created and released, never initialised).
void PrintVersion(const std::string& strPlugin) {
    std::printf("dialup-host %s\n", DIALUP_HOST_VERSION);
    const std::string path = strPlugin.empty() ? DefaultPlugin() : strPlugin;
    std::string why;
    std::vector<std::string> notes;
    if (!Libraries().Load(EBackend::Simulated, LibraryDirectories(path), &notes, &why)) {
        std::printf("plug-in: not read (%s)\n", ShowText(why, 400).c_str());
        return;
    }
    CPluginModule module;
    if (path.empty() || !module.Load(path)) {
        std::printf("plug-in: not read (%s)\n", ShowText(path.empty() ? "no path" : module.ErrorText(), 400).c_str());
        return;
    }
    IBasePlugin* plugin = module.CreateFunction()();
    if (plugin == nullptr) {
        std::printf("plug-in: not read (CreatePlugin returned no plug-in)\n");
        return;
    }
    const int32_t version = plugin->GetVersion();
    const std::string name = plugin->GetName() != nullptr ? ShowText(plugin->GetName()) : std::string("(no name)");
    module.ReleaseFunction()();
    std::printf("plug-in: %s %d.%d (version number %d) from %s\n", name.c_str(), (version >> 8) & 0xff,
                version & 0xff, version, ShowText(module.Path(), 400).c_str());
}

}  // namespace

namespace {

#if defined(_WIN32)
// The parser's own file check reads the path in the ANSI code page, which cannot spell every
// name; this one reads it as UTF-8, like every other path here, and words its refusals alike.
const CLI::Validator kExistingFile(
    [](std::string& strPath) -> std::string {
        if (sim_system::IsRegularFile(strPath)) return std::string();
        return (sim_system::PathExists(strPath) ? "File is actually a directory: " : "File does not exist: ") + strPath;
    },
    "FILE");
#else
const CLI::Validator& kExistingFile = CLI::ExistingFile;
#endif

#if !defined(_WIN32)
// dialup-host --service COMMAND: the command as a request to the running service. Only the
// settings' [service] socket is read; no plug-in is loaded here.
int RunAsServiceClient(COutput& output, const std::string& strCommand, const SArgs& args, const std::string& strSettings) {
    static const std::set<std::string> s_served = {"connect", "disconnect", "cancel", "status", "devices",
                                                   "events",  "error-text", "unplug", "replug"};
    if (s_served.count(strCommand) == 0) {
        output.Error("--service: " + ShowText(strCommand) +
                     " is not a command of the service (connect, disconnect, cancel, status, devices, events, error-text, unplug, replug)");
        return kExitUsage;
    }
    std::string socketPath;
    const std::string settingsPath = strSettings.empty() ? DefaultSettingsPath() : strSettings;
    CHostSettings settings;
    if (!settingsPath.empty()) {
        std::string error;
        if (!settings.Load(settingsPath, &error)) {
            output.Error(error);
            return kExitUsage;
        }
        socketPath = settings.Service().strSocket;
    }
    // The longest the service may rightly say nothing during a request: a dial, a redial's
    // wait or a wait for a report, each bounded by these settings, and some time to spare.
    const SHostConfig& host = settings.Host();
    uint32_t silentBoundMs = std::max({host.nDialTimeoutMs, host.nWaitTimeoutMs, host.retry.nMaxWaitMs});
    silentBoundMs = silentBoundMs > UINT32_MAX - 30000 ? UINT32_MAX : silentBoundMs + 30000;
    if (settings.Service().nClientWaitMs != 0) silentBoundMs = settings.Service().nClientWaitMs;
    if (socketPath.empty()) socketPath = DefaultSocketPath();
    json request{{"id", 1}, {"command", strCommand}};
    if (strCommand == "connect") {
        request["profile"] = args.strProfile;
        if (args.bNoWait) request["no_wait"] = true;
        if (args.bPersist) request["persist"] = true;
        if (args.nRetries != 0) request["retry"] = args.nRetries;
    } else if (strCommand == "disconnect" && !args.strProfile.empty()) {
        request["profile"] = args.strProfile;
    } else if (strCommand == "error-text") {
        request["number"] = args.strNumber;
    } else if (strCommand == "events" && args.nForMs != 0) {
        request["for_ms"] = args.nForMs;
    }
    return RunServiceClient(output, socketPath, request, strCommand == "events" ? 0 : silentBoundMs);
}
#endif

int RunMain(int argc, char** argv) {

    CLI::App app{kDescription, "dialup-host"};
    // A path such as /tmp/x.scenario is an argument, never a Windows-style /option (the Windows
    // build of the parser takes those by default).
    app.allow_windows_style_options(false);
    std::string strSettings;
    std::string strPlugin;
    std::string strTrace;
    bool bJson = false;
    bool bQuiet = false;
    bool bVirtualTime = false;
    std::string strBackend;
    app.add_option("--settings", strSettings,
                   std::string("settings file (default: examples/dialup.ini in the current directory, else ") +
                       kInstalledExamples + "/dialup.ini relative to this program, where the install puts it)")
        ->type_name("FILE");
#if defined(_WIN32)
    const std::string pluginDefault = std::string("default: ") + CPluginModule::PluginFileName() + " beside this program";
#else
    const std::string pluginDefault = std::string("default: ") + CPluginModule::PluginFileName() +
                                      " beside this program, else in " + kInstalledLibraries +
                                      " relative to it, where the install puts it";
#endif
    app.add_option("--plugin", strPlugin, "plug-in module (" + pluginDefault + ")")->type_name("FILE");
    app.add_option("--trace", strTrace, "write the trace to FILE (default: $DIALUP_TRACE, when set)")
        ->type_name("FILE");
    app.add_flag("--json", bJson, "one JSON object per event and result on stdout");
    app.add_flag("--quiet", bQuiet, "results and errors only");
    bool bService = false;
#if !defined(_WIN32)
    app.add_flag("--service", bService,
                 "send the command to a running dialup-host serve ([service] socket) instead of running it here");
#endif
    app.add_flag("--virtual-time", bVirtualTime, "run the runtime clock virtually: waits and delays cost no time");
    CLI::Option* pBackendOption = app.add_option("--backend", strBackend,
#if defined(_WIN32)
                   "simulated (the default: the simulated modem) or ras (the system's dial-up service); "
#else
                   "simulated (the default: the simulated modem) or modemmanager (the modem daemon's modems); "
#endif
                   "wins over [host] backend")
        ->type_name("NAME");
    // Global options may also follow the command; set before the commands, which inherit it.
    app.set_version_flag("--version", std::string("dialup-host ") + DIALUP_HOST_VERSION);
    app.fallthrough();
    SArgs args;
    AddCommands(app, args, false);
    app.add_subcommand("shell", "interactive prompt with the same commands (reads stdin)");
#if !defined(_WIN32)
    app.add_subcommand("serve", "run as a service that holds the connections; commands with --service talk to it");
#endif
    app.add_subcommand("run", "run a scenario file")
        ->add_option("script", args.strScript, "scenario file")
        ->type_name("FILE")
        ->required()
        ->check(kExistingFile);
    app.require_subcommand(0, 1);
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.footer(HelpFooter());

    const std::string word = CommandWord(argc, argv);
    if (!word.empty() && !IsKnown(word, false) && word != "shell" && word != "run" && word != "serve") {
        std::fprintf(stderr, "dialup-host: unknown command: %s (dialup-host --help lists them)\n", ShowText(word).c_str());
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::printf("%s", app.help().c_str());
        return kExitOk;
    } catch (const CLI::CallForVersion&) {
        PrintVersion(strPlugin);
        return kExitOk;
    } catch (const CLI::ParseError& error) {
        // Named after the command the error belongs to, when there is one.
        // Escaped: the arguments are outside text like any other.
        const std::string what = ShowText((word.empty() ? std::string() : word + ": ") + error.what(), 400);
        const size_t colon = what.find(": 1 required");
        if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && colon != std::string::npos) {
            std::fprintf(stderr, "dialup-host: %s needs a value\n", what.substr(0, colon).c_str());
        } else if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
            const std::string prefix = "not expected: ";
            const size_t at = what.find(prefix);
            std::fprintf(stderr, "dialup-host: unknown argument: %s\n",
                         at != std::string::npos ? what.substr(at + prefix.size()).c_str() : what.c_str());
        } else {
            std::fprintf(stderr, "dialup-host: %s\n", what.c_str());
        }
        std::fprintf(stderr, "usage: dialup-host [OPTIONS] [COMMAND]  (dialup-host --help)\n");
        return kExitUsage;
    }

    COutput output(bJson, bQuiet);
    if (bVirtualTime) {
        MOXI_ClockSetVirtual(1);
    }
    output.StartClock();
    const std::string command = app.get_subcommands().empty() ? "demo" : app.get_subcommands().front()->get_name();
    EBackend backend = EBackend::Simulated;
    const bool bBackendGiven = pBackendOption->count() > 0;
    if (bBackendGiven) {
        std::string why;
        if (!ParseBackend(Trim(strBackend), &backend, &why)) {
            output.Error("--backend " + ShowText(strBackend) + ": " + why);
            return kExitUsage;
        }
    }
#if !defined(_WIN32)
    if (bService) {
        return RunAsServiceClient(output, command, args, strSettings);
    }
#else
    (void)bService;
#endif
    std::vector<std::string> listBackendNotes;
    if (command == "trace") {
        // Reads a file only: no settings, no plug-in.
        return ShowTraceTimeline(output, args.strTraceFile);
    }
    if (command == "error-text") {
        // The texts are the chosen library's own. The settings are only looked into for their
        // backend: a command that needs none of them does not fail over them.
        if (!bBackendGiven) {
            const std::string path = strSettings.empty() ? DefaultSettingsPath() : strSettings;
            CHostSettings peek;
            std::string ignored;
            if (!path.empty() && peek.Load(path, &ignored)) {
                backend = peek.Host().enBackend;
            }
        }
        const int iLoaded = LoadBackend(output, backend, bBackendGiven, strPlugin, &listBackendNotes);
        if (iLoaded != kExitOk) return iLoaded;
        return ErrorText(output, args.strNumber);
    }

    // Everything is checked before anything is started, so that bad input leaves nothing behind.
    if (strSettings.empty()) {
        strSettings = DefaultSettingsPath();
        if (strSettings.empty()) {
            output.Error("no settings file: examples/dialup.ini is not here; give --settings FILE");
            return kExitUsage;
        }
    }
    CHostSettings settings;
    std::string error;
    if (!settings.Load(strSettings, &error)) {
        output.Error(error);
        return kExitUsage;
    }
    for (const std::string& warning : settings.Warnings()) {
        output.Error("warning: " + warning);
    }
    if (!bBackendGiven) {
        backend = settings.Host().enBackend;
    }
    // Before the plug-in is first loaded (the probe below): its references to the two
    // libraries bind to the pair loaded here.
    const int iLoaded = LoadBackend(output, backend, bBackendGiven, strPlugin.empty() ? DefaultPlugin() : strPlugin,
                                    &listBackendNotes);
    if (iLoaded != kExitOk) return iLoaded;
    if (backend != EBackend::Simulated && SteersSimulation(command)) {
        output.Error(NotOverDaemon(command));
        return kExitUsage;
    }
    SScript script;
    if (command == "connect" && settings.FindProfile(args.strProfile) == nullptr) {
        output.Error("connect: " + UnknownProfileText(settings, args.strProfile) + " in " +
                     ShowText(strSettings, 256));
        return kExitUsage;
    }
    if (command == "demo" && settings.FindProfile(settings.Host().strDefaultProfile) == nullptr) {
        output.Error("no profile to dial: " + ShowText(strSettings, 256) + " has no [profile:NAME] section");
        return kExitUsage;
    }
    if (command == "run" && !LoadScript(args.strScript, settings, &script, &error)) {
        output.Error(error);
        return kExitUsage;
    }
    if (strPlugin.empty()) {
        strPlugin = DefaultPlugin();
    }
    if (!FileExists(strPlugin)) {
        output.Error("plug-in module not found: " +
                     (strPlugin.empty() ? std::string("(no path)") : ShowText(strPlugin, 256)));
        return kExitUsage;
    }
    // A file that is there but is no plug-in (empty, garbage, another library) is a
    // configuration error too. The probe stays loaded while the session runs, so the session's
    // own load finds the same module and its constructors run once.
    CPluginModule probe;
    if (!probe.Load(strPlugin)) {
        output.Error(ShowText(probe.ErrorText(), 400));
        return kExitUsage;
    }
    // Both ways of naming the trace are opened here, so that a trace that cannot be written is
    // refused before anything starts, and alike.
    if (strTrace.empty()) {
        const char* pszEnvironment = std::getenv("DIALUP_TRACE");
        strTrace = pszEnvironment != nullptr ? pszEnvironment : "";
    }
    if (!strTrace.empty()) {
        const bool bOpened = TraceSrv_Open(strTrace.c_str()) == 0;
        if (bOpened) {
            // /dev/full opens; only a write tells.
            TraceSrv_Trace(3, "dialup-host", "trace started");
            TraceSrv_Flush();
        }
        if (!bOpened || TraceSrv_LastError() != 0) {
            output.Error("cannot write the trace file " + ShowText(strTrace, 256) + ": " +
                         std::strerror(TraceSrv_LastError() != 0 ? TraceSrv_LastError() : EIO));
            TraceSrv_Close();
            return kExitUsage;
        }
    }
    for (const std::string& note : listBackendNotes) {
        TraceSrv_Trace(3, "dialup-host", note.c_str());
    }
    if (command == "demo") {
        output.Info("demo: dials " + ShowText(settings.Host().strDefaultProfile, kMaxShownFieldChars) +
                    (backend == EBackend::ModemManager ? " on the modem the daemon manages"
                                                       : " on the simulated modem") +
                    ", shows the connection, lists connections and modems, hangs up");
    }
    const json settingsInfo{{"info", "settings"}, {"path", strSettings}};
    output.Info("settings: " + ShowText(strSettings, 256), &settingsInfo);

#if !defined(_WIN32)
    // Taken before the plug-in starts: a second service on the same socket refuses at once and
    // leaves the first one's connections alone.
    CListenSocket listenSocket;
    if (command == "serve") {
        const SServiceConfig& service = settings.Service();
        const std::string socketPath = service.strSocket.empty() ? DefaultSocketPath() : service.strSocket;
        std::string why;
        std::string note;
        if (socketPath.empty()) {
            output.Error("serve: no socket: give [service] socket in the settings (XDG_RUNTIME_DIR is not set)");
            return kExitUsage;
        }
        if (!listenSocket.Open(socketPath, service.strGroup, &why, &note)) {
            output.Error("serve: " + ShowText(why, 400));
            return kExitFailed;
        }
        const json staleInfo{{"info", "stale-socket"}, {"path", socketPath}, {"taken_over", true}};
        if (!note.empty()) output.Info("service: " + ShowText(note, 400), &staleInfo);
        const json socketInfo{{"info", "socket"}, {"path", socketPath}, {"group", service.strGroup},
                              {"mode", service.strGroup.empty() ? "0600" : "0660"}};
        output.Info("service: socket " + ShowText(socketPath, 256) +
                        (service.strGroup.empty() ? " (mode 0600: no [service] group, only this user (root) may connect)"
                                                  : " (mode 0660, group " + ShowText(service.strGroup) + ")"),
                    &socketInfo);
    }
#endif
    int iExit = kExitFailed;
    // The session tears the plug-in down when it goes out of scope, also when something throws.
    try {
        CHostSession session(output, settings);
        if (session.Start(strPlugin, command != "info")) {
            CRunner runner(output, session);
            if (command == "demo") {
                iExit = RunDemo(output, session);
            } else if (command == "shell") {
                iExit = RunShell(output, runner);
#if !defined(_WIN32)
            } else if (command == "serve") {
                iExit = RunService(output, session, listenSocket, settings.Service(), ErrorText);
#endif
            } else if (command == "run") {
                iExit = RunScript(output, runner, args.strScript, script);
            } else {
                iExit = runner.RunCommand(command, args) == EStep::Failed ? kExitFailed : kExitOk;
                if (command == "connect" && iExit == kExitOk && args.bPersist && !Interrupted()) {
                    // Kept up until Ctrl-C: the events print, a drop is redialled.
                    session.FollowEvents(0);
                    // Said as a --retry says it: the link is no longer kept up.
                    if (Interrupted()) session.StopRedial("interrupted");
                    iExit = kExitOk;
                } else if (command == "connect" && iExit == kExitOk && !Interrupted()) {
                    output.Info("the program ends here: its teardown hangs up (use shell or run for a session)");
                }
            }
        }
        // A one-shot command over the daemon leaves a link it found up as it found it (the
        // service decides for itself, by hang_up_on_stop).
        if (command != "serve") session.LeaveFoundLinksUp();
        session.Teardown();
    } catch (const std::exception& error) {
        output.Error(std::string("stopped: ") + error.what());
        iExit = kExitFailed;
    }
    if (!strTrace.empty()) {
        TraceSrv_Close();
        if (TraceSrv_LastError() != 0) {
            output.Error("the trace file " + ShowText(strTrace, 256) + " could not be written: " +
                         std::strerror(TraceSrv_LastError()));
            if (iExit == kExitOk) iExit = kExitFailed;
        }
    }
    // Ctrl-C is how `events` is meant to end; anywhere else it cut something short. A SIGTERM
    // always says that the program was ended from outside.
    // A service is meant to end by a signal: that is its orderly stop.
    if (Interrupted() && command != "serve" && (command != "events" || InterruptSignal() != SIGINT)) {
        return 128 + InterruptSignal();
    }
    return iExit;
}

}  // namespace

int Main(int argc, char** argv) {
    InstallInterruptHandler();
    KeepOutputTaken();
    int iExit = RunMain(argc, argv);
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        COutput::NoteWriteError(errno);
    }
    if (COutput::WriteError() != 0) {
        std::fprintf(stderr, "dialup-host: cannot write the output: %s\n", std::strerror(COutput::WriteError()));
        if (iExit == kExitOk) {
            iExit = kExitFailed;
        }
    }
    return iExit;
}

}  // namespace dialup_host
