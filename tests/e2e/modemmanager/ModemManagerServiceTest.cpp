// dialup-host serve over the real modem daemon on a private bus, with the AT modem emulator and
// the stand-in pppd: a connection dialled through the service stays up after its client and
// after the service is killed or stopped with hang_up_on_stop = false, and a service started
// again takes it over from the backend's record (status lists it, disconnect takes it down);
// a record that no longer names our link is dropped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AtModemEmulator.h"
#include "HostRun.h"
#include "ModemManagerSession.h"

namespace dialup_e2e {
namespace {

using dialup_test::CAtModemEmulator;
using dialup_test::CChildProcess;
using dialup_test::CModemManagerSession;
using nlohmann::json;

constexpr int kBoundMs = 30000;
constexpr int kModemStateRegistered = 8;  // MM_MODEM_STATE_REGISTERED

bool Contains(const std::string& strText, const std::string& strPart) {
    return strText.find(strPart) != std::string::npos;
}

bool Answers(const std::string& strSocket) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, strSocket.c_str(), sizeof(address.sun_path) - 1);
    const bool bConnected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return bConnected;
}

// Whether the process runs (a zombie no longer does).
bool ProcessRuns(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// The pid of the stand-in pppd's latest start, from its log; 0 when none.
int LastPppdPid(const std::string& strLog) {
    std::istringstream in(ReadFile(strLog));
    int pid = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("pid ", 0) == 0) pid = std::stoi(line.substr(4));
    }
    return pid;
}

class ModemManagerService : public ::testing::Test {
protected:
    void SetUp() override {
        m_strModemSocket = "abstract:dialup-service-" + std::to_string(::getpid());
        m_strSocket = m_dir.Path() + "/dialup.socket";
        std::string reason;
        ASSERT_TRUE(m_session.Start(&reason)) << reason;
        m_pModem = std::make_unique<CAtModemEmulator>(m_strModemSocket);
        ASSERT_TRUE(m_pModem->Start(&reason)) << reason;
        ASSERT_TRUE(m_session.AddModem(m_strModemSocket, &m_strModemPath, &reason)) << reason;
        ASSERT_TRUE(m_session.WaitModemState(m_strModemPath, 3, kBoundMs)) << "modem never usable";
        ASSERT_TRUE(m_session.EnableModem(m_strModemPath, &reason)) << reason;
        ASSERT_TRUE(m_session.WaitModemState(m_strModemPath, kModemStateRegistered, kBoundMs)) << "never registered";
        m_strRecords = m_dir.Path() + "/links";
        m_strSettings = WriteSettings("dialup.ini", true);
        // The stand-in pppd outlives the service that started it, as pppd does, and ends when
        // this socket closes: at the end of the test, or with a test that is killed.
        const std::string lifeline = "dialup-lifeline-" + std::to_string(::getpid());
        m_iLifeline = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, lifeline.data(), lifeline.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + lifeline.size());
        ASSERT_EQ(bind(m_iLifeline, reinterpret_cast<sockaddr*>(&address), length), 0);
        ASSERT_EQ(listen(m_iLifeline, 16), 0);
        m_strPppdLog = m_dir.Path() + "/pppd.log";
        m_strScenario = m_dir.Write("scenario", "mode=up\nlifeline=" + lifeline + "\nlog=" + m_strPppdLog + "\n");
    }
    void TearDown() override {
        m_service.Stop();
        if (m_iLifeline >= 0) close(m_iLifeline);
        if (m_pModem) m_pModem->Stop();
        m_session.Stop();
    }
    std::string WriteSettings(const std::string& strName, bool bHangUpOnStop) {
        return m_dir.Write(strName, "[service]\nsocket = " + m_strSocket + "\nhang_up_on_stop = " +
                                        (bHangUpOnStop ? "true" : "false") +
                                        "\n[host]\nbackend = modemmanager\ndial_timeout_ms = 60000\n"
                                        "wait_timeout_ms = 30000\n"
                                        // The emulated port carries no real PPP: the stand-in
                                        // pppd plays the link.
                                        "[ModemManager]\npppd_path = " DIALUP_STAND_IN_PPPD
                                        "\nppp_stop_timeout_ms = 1000\nlink_record_dir = " +
                                        m_strRecords +
                                        "\n"
                                        "[profile:UMTS]\nphone_number = *99#\napn = internet\n");
    }

    // Starts `serve`, its output in a file of the test's directory, and waits until it answers.
    bool StartService(const std::string& strLog, const std::string& strSettings = std::string()) {
        const int fd = open((m_dir.Path() + "/" + strLog).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string reason;
        const bool bSpawned = m_service.Spawn(
            {HostProgram(), "--settings", strSettings.empty() ? m_strSettings : strSettings, "--trace",
             m_dir.Path() + "/" + strLog + ".trace", "--json", "serve"},
            {"DBUS_SYSTEM_BUS_ADDRESS=" + m_session.BusAddress(), "DIALUP_STAND_IN_SCENARIO=" + m_strScenario}, fd,
            &reason);
        close(fd);
        EXPECT_TRUE(bSpawned) << reason;
        // The socket takes connections before the plug-in is up: ready once it says it listens.
        return bSpawned &&
               WaitForFiles([&] {
                   return (Answers(m_strSocket) && Contains(Log(strLog), "\"listening\":true")) ||
                          !m_service.Running();
               }) &&
               m_service.Running();
    }
    // Waits (bounded) until pred holds, looking again whenever a file of the test's directory
    // changes (the service's output, the socket) or the service ends.
    bool WaitForFiles(const std::function<bool()>& pred) {
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch < 0) return pred();
        inotify_add_watch(watch, m_dir.Path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE);
        const int service = static_cast<int>(syscall(SYS_pidfd_open, m_service.Pid(), 0));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        bool bHolds = pred();
        while (!bHolds) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) break;
            pollfd fds[2] = {{watch, POLLIN, 0}, {service, POLLIN, 0}};
            poll(fds, service >= 0 ? 2 : 1, static_cast<int>(left));
            char events[4096];
            while (read(watch, events, sizeof(events)) > 0) {
            }
            bHolds = pred();
            if ((fds[1].revents & POLLIN) != 0) break;  // ended: pred said what it says now
        }
        if (service >= 0) close(service);
        close(watch);
        return bHolds;
    }
    SRunResult Client(const std::vector<std::string>& listArgs) {
        std::vector<std::string> args = {HostProgram(), "--settings", m_strSettings, "--service"};
        args.insert(args.end(), listArgs.begin(), listArgs.end());
        SRunOptions options;
        options.iTimeoutMs = 2 * kBoundMs;
        return RunHost(args, options);
    }
    // A command without --service: a host of its own, on the test's bus.
    SRunResult OneShot(const std::vector<std::string>& listArgs) {
        std::vector<std::string> args = {HostProgram(), "--settings", m_strSettings};
        args.insert(args.end(), listArgs.begin(), listArgs.end());
        SRunOptions options;
        options.iTimeoutMs = 2 * kBoundMs;
        options.listEnv = {"DBUS_SYSTEM_BUS_ADDRESS=" + m_session.BusAddress()};
        return RunHost(args, options);
    }
    std::string Log(const std::string& strLog) const { return ReadFile(m_dir.Path() + "/" + strLog); }
    // The one link record in the folder; empty when there is none.
    std::string RecordPath() {
        for (const std::string& bearer : m_session.BearerPaths(m_strModemPath)) {
            const std::string path = m_strRecords + "/bearer-" + bearer.substr(bearer.rfind('/') + 1) + ".link";
            if (FileExists(path)) return path;
        }
        return std::string();
    }
    json Status() {
        const SRunResult status = Client({"--json", "status"});
        EXPECT_EQ(status.iExit, 0) << status.strStderr;
        const json parsed = json::parse(status.strStdout, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << status.strStdout;
        return parsed.is_object() ? parsed : json::object();
    }
    // Dialled through a service, up in the daemon, pppd running and its record written.
    void ConnectThroughService() {
        const SRunResult connect = Client({"connect", "UMTS"});
        ASSERT_EQ(connect.iExit, 0) << connect.strStdout << connect.strStderr;
        EXPECT_TRUE(Contains(connect.strStdout, "connected: UMTS")) << connect.strStdout;
        ASSERT_TRUE(m_session.WaitForDaemon([&] { return AnyBearerConnected(); }, kBoundMs)) << "no bearer up";
        m_iPppd = LastPppdPid(m_strPppdLog);
        ASSERT_GT(m_iPppd, 0) << ReadFile(m_strPppdLog);
        ASSERT_TRUE(ProcessRuns(m_iPppd));
        ASSERT_FALSE(RecordPath().empty()) << "no link record in " << m_strRecords;
    }
    // Taken down: the bearer disconnected in the daemon, pppd ended, the record gone.
    void ExpectTakenDown() {
        EXPECT_TRUE(m_session.WaitForDaemon([&] { return !AnyBearerConnected(); }, kBoundMs)) << "the bearer stays up";
        EXPECT_TRUE(Contains(ReadFile(m_strPppdLog), "term")) << ReadFile(m_strPppdLog);
        EXPECT_TRUE(m_session.WaitForDaemon([&] { return !ProcessRuns(m_iPppd); }, kBoundMs)) << "pppd runs on";
        EXPECT_TRUE(RecordPath().empty()) << RecordPath();
    }
    bool AnyBearerConnected() {
        for (const std::string& bearer : m_session.BearerPaths(m_strModemPath)) {
            if (m_session.BearerConnected(bearer)) return true;
        }
        return false;
    }

    CModemManagerSession m_session;
    std::unique_ptr<CAtModemEmulator> m_pModem;
    CChildProcess m_service;
    std::string m_strModemSocket;
    std::string m_strModemPath;
    std::string m_strSocket;
    CTempDir m_dir;
    std::string m_strSettings;
    std::string m_strRecords;
    std::string m_strPppdLog;
    std::string m_strScenario;
    int m_iLifeline = -1;
    int m_iPppd = 0;
};

TEST_F(ModemManagerService, ALinkOutlivesItsKilledServiceAndTheNextOneTakesItDown) {
    ASSERT_TRUE(StartService("first.log")) << Log("first.log");
    ConnectThroughService();
    const json up = Status();
    ASSERT_EQ(up["connections"].size(), 1u) << up.dump();
    EXPECT_EQ(up["connections"][0].value("profile", ""), "UMTS");
    EXPECT_EQ(up["bearers"].size(), 1u) << up.dump();

    // Killed: nothing hangs up, and the daemon keeps the link, pppd with it.
    m_service.Kill();
    EXPECT_TRUE(AnyBearerConnected());
    EXPECT_TRUE(ProcessRuns(m_iPppd));
    ASSERT_TRUE(StartService("second.log")) << Log("second.log");
    EXPECT_TRUE(Contains(Log("second.log"), "\"info\":\"stale-socket\""));
    EXPECT_TRUE(Contains(Log("second.log"), "\"holds\":\"UMTS\"")) << Log("second.log");
    // The service started again lists the link as a connection of its own.
    const json listed = Status();
    ASSERT_EQ(listed["connections"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["connections"][0].value("profile", ""), "UMTS");
    EXPECT_EQ(listed["bearers"].size(), 1u) << listed.dump();
    const SRunResult down = Client({"disconnect", "UMTS"});
    ASSERT_EQ(down.iExit, 0) << down.strStdout << down.strStderr;
    ExpectTakenDown();
    EXPECT_EQ(Status()["connections"].size(), 0u);
    EXPECT_EQ(m_service.Terminate(), 0);
}

TEST_F(ModemManagerService, AHostStartedBesideTheServiceLeavesItsLinkAlone) {
    ASSERT_TRUE(StartService("first.log")) << Log("first.log");
    ConnectThroughService();
    // A one-shot command without --service loads the backend in a process of its own: the
    // service's link is not its to list, nor to hang up at its end.
    const SRunResult status = OneShot({"--json", "status"});
    ASSERT_EQ(status.iExit, 0) << status.strStdout << status.strStderr;
    EXPECT_TRUE(Contains(status.strStdout, "\"connections\":[]")) << status.strStdout;
    EXPECT_TRUE(AnyBearerConnected());
    EXPECT_TRUE(ProcessRuns(m_iPppd));
    EXPECT_FALSE(Contains(ReadFile(m_strPppdLog), "term")) << ReadFile(m_strPppdLog);
    EXPECT_FALSE(RecordPath().empty());
    EXPECT_EQ(Status()["connections"].size(), 1u);
    EXPECT_EQ(m_service.Terminate(), 0);
    ExpectTakenDown();
}

TEST_F(ModemManagerService, AfterAKilledServiceOneShotCommandsListTheLinkAndLeaveItUpUntilADisconnect) {
    ASSERT_TRUE(StartService("first.log")) << Log("first.log");
    ConnectThroughService();
    m_service.Kill();
    // status lists it, and leaves it up at its end, as it found it.
    const SRunResult status = OneShot({"--json", "status"});
    ASSERT_EQ(status.iExit, 0) << status.strStdout << status.strStderr;
    EXPECT_TRUE(Contains(status.strStdout, "\"profile\":\"UMTS\"")) << status.strStdout;
    EXPECT_TRUE(Contains(status.strStdout, "\"info\":\"leave_up\"")) << status.strStdout;
    EXPECT_TRUE(AnyBearerConnected());
    EXPECT_TRUE(ProcessRuns(m_iPppd));
    EXPECT_FALSE(RecordPath().empty());
    // disconnect takes it down.
    const SRunResult down = OneShot({"disconnect", "UMTS"});
    ASSERT_EQ(down.iExit, 0) << down.strStdout << down.strStderr;
    ExpectTakenDown();
}

TEST_F(ModemManagerService, ADropOfALinkTakenOverIsReportedAsADrop) {
    ASSERT_TRUE(StartService("first.log")) << Log("first.log");
    ConnectThroughService();
    m_service.Kill();
    ASSERT_TRUE(StartService("second.log")) << Log("second.log");
    ASSERT_EQ(Status()["connections"].size(), 1u);
    // The line drops under the link taken over (pppd ends by itself, exit status 16).
    ASSERT_EQ(kill(m_iPppd, SIGUSR1), 0);
    EXPECT_TRUE(m_session.WaitForDaemon([&] { return !AnyBearerConnected(); }, kBoundMs)) << "the bearer stays up";
    EXPECT_TRUE(Contains(ReadFile(m_strPppdLog), "drop")) << ReadFile(m_strPppdLog);
    EXPECT_TRUE(WaitForFiles([&] { return RecordPath().empty() && Contains(Log("second.log"), "\"state\":0"); }))
        << Log("second.log");
    EXPECT_EQ(Status()["connections"].size(), 0u);
    EXPECT_EQ(m_service.Terminate(), 0);
    EXPECT_TRUE(Contains(Log("second.log.trace"), "taken over, not our child")) << Log("second.log.trace");
}

TEST_F(ModemManagerService, AStopThatLeavesTheLinkUpHandsItToTheNextService) {
    ASSERT_TRUE(StartService("first.log", WriteSettings("leave-up.ini", false))) << Log("first.log");
    ConnectThroughService();
    ASSERT_EQ(m_service.Terminate(), 0) << Log("first.log") << Log("first.log.trace");
    EXPECT_TRUE(Contains(Log("first.log"), "\"leave_up\":\"UMTS\"")) << Log("first.log");
    EXPECT_FALSE(Contains(Log("first.log"), "\"hang_up\"")) << Log("first.log");
    EXPECT_TRUE(Contains(Log("first.log.trace"), "is left up")) << Log("first.log.trace");
    // Left up: the bearer connected in the daemon, pppd running, its record kept.
    EXPECT_TRUE(AnyBearerConnected());
    EXPECT_TRUE(ProcessRuns(m_iPppd));
    EXPECT_FALSE(Contains(ReadFile(m_strPppdLog), "term")) << ReadFile(m_strPppdLog);
    EXPECT_FALSE(RecordPath().empty());

    // The next service (hang_up_on_stop = true) holds it, and hangs it up when it stops.
    ASSERT_TRUE(StartService("second.log")) << Log("second.log");
    const json listed = Status();
    ASSERT_EQ(listed["connections"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["connections"][0].value("profile", ""), "UMTS");
    EXPECT_EQ(m_service.Terminate(), 0) << Log("second.log");
    EXPECT_TRUE(Contains(Log("second.log"), "\"hang_up\":\"UMTS\"")) << Log("second.log");
    ExpectTakenDown();
}

TEST_F(ModemManagerService, ARecordThatNoLongerNamesOurLinkIsDropped) {
    ASSERT_TRUE(StartService("first.log")) << Log("first.log");
    ConnectThroughService();
    m_service.Kill();
    const std::string record = RecordPath();
    ASSERT_FALSE(record.empty());
    std::string text = ReadFile(record);
    const auto replaced = [](std::string body, const std::string& key, const std::string& value) {
        const size_t at = body.find("\n" + key + "=") + 1;
        const size_t end = body.find('\n', at);
        return body.replace(at, end - at, key + "=" + value);
    };
    // The record's pid is another process (this test, with its own start time): not pppd.
    std::string ownStart;
    {
        std::istringstream stat(ReadFile("/proc/self/stat").substr(ReadFile("/proc/self/stat").rfind(')') + 2));
        for (int field = 3; field <= 22; ++field) stat >> ownStart;
    }
    const std::string notPppd = replaced(replaced(text, "pid", std::to_string(::getpid())), "start", ownStart);
    std::ofstream(record, std::ios::trunc) << notPppd;
    // A bearer the daemon does not have, and a record cut short.
    const std::string gone = m_strRecords + "/bearer-4242.link";
    std::ofstream(gone) << replaced(text, "bearer", "/org/freedesktop/ModemManager1/Bearer/4242");
    const std::string cut = m_strRecords + "/bearer-4243.link";
    std::ofstream(cut) << text.substr(0, text.size() - 3);
    // Written in another boot (its pid and bearer mean nothing now).
    const std::string boot = m_strRecords + "/bearer-4244.link";
    std::ofstream(boot) << replaced(replaced(text, "bearer", "/org/freedesktop/ModemManager1/Bearer/4244"), "boot",
                                    "00000000-0000-0000-0000-000000000000");
    for (const std::string& path : {record, gone, cut, boot}) ASSERT_EQ(chmod(path.c_str(), 0600), 0);

    ASSERT_TRUE(StartService("second.log")) << Log("second.log");
    const json listed = Status();
    EXPECT_EQ(listed["connections"].size(), 0u) << listed.dump();
    EXPECT_EQ(listed["bearers"].size(), 1u) << listed.dump();
    EXPECT_EQ(m_service.Terminate(), 0);
    const std::string trace = Log("second.log.trace");
    EXPECT_TRUE(Contains(trace, "pid " + std::to_string(::getpid()) + " is not pppd on")) << trace;
    EXPECT_TRUE(Contains(trace, "its bearer /org/freedesktop/ModemManager1/Bearer/4242 is gone")) << trace;
    EXPECT_TRUE(Contains(trace, "bearer-4243.link is dropped: not ended by a new line")) << trace;
    EXPECT_TRUE(Contains(trace, "bearer-4244.link is dropped: it was written before the system last started")) << trace;
    for (const std::string& path : {record, gone, cut, boot}) EXPECT_FALSE(FileExists(path)) << path;
    // Not ours any more: the bearer and the process are left as they are.
    EXPECT_TRUE(AnyBearerConnected());
    EXPECT_TRUE(ProcessRuns(m_iPppd));
}

}  // namespace
}  // namespace dialup_e2e
