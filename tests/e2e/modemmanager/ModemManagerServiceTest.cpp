// dialup-host serve over the real modem daemon on a private bus, with the AT modem emulator: a
// connection dialled through the service stays up after its client and after the service is
// killed, and a service started again shows the bearer the daemon still holds.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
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
        m_strSettings = m_dir.Write("dialup.ini", "[service]\nsocket = " + m_strSocket +
                                                      "\n[host]\nbackend = modemmanager\ndial_timeout_ms = 60000\n"
                                                      "wait_timeout_ms = 30000\n"
                                                      // The emulated port carries no real PPP: the
                                                      // stand-in pppd plays the link.
                                                      "[ModemManager]\npppd_path = " DIALUP_STAND_IN_PPPD
                                                      "\nppp_stop_timeout_ms = 1000\n"
                                                      "[profile:UMTS]\nphone_number = *99#\napn = internet\n");
    }
    void TearDown() override {
        m_service.Stop();
        if (m_pModem) m_pModem->Stop();
        m_session.Stop();
    }

    // Starts `serve`, its output in a file of the test's directory, and waits until it answers.
    bool StartService(const std::string& strLog) {
        const int fd = open((m_dir.Path() + "/" + strLog).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string reason;
        const bool bSpawned = m_service.Spawn({HostProgram(), "--settings", m_strSettings, "--json", "serve"},
                                              {"DBUS_SYSTEM_BUS_ADDRESS=" + m_session.BusAddress()}, fd, &reason);
        close(fd);
        EXPECT_TRUE(bSpawned) << reason;
        return bSpawned &&
               m_session.WaitForDaemon([&] { return Answers(m_strSocket) || !m_service.Running(); }, kBoundMs) &&
               m_service.Running();
    }
    SRunResult Client(const std::vector<std::string>& listArgs) {
        std::vector<std::string> args = {HostProgram(), "--settings", m_strSettings, "--service"};
        args.insert(args.end(), listArgs.begin(), listArgs.end());
        SRunOptions options;
        options.iTimeoutMs = 2 * kBoundMs;
        return RunHost(args, options);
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
};

TEST_F(ModemManagerService, ALinkOutlivesItsClientAndItsKilledService) {
    ASSERT_TRUE(StartService("first.log")) << ReadFile(m_dir.Path() + "/first.log");
    const SRunResult connect = Client({"connect", "UMTS"});
    ASSERT_EQ(connect.iExit, 0) << connect.strStdout << connect.strStderr;
    EXPECT_TRUE(Contains(connect.strStdout, "connected: UMTS")) << connect.strStdout;
    EXPECT_TRUE(m_session.WaitForDaemon([&] { return AnyBearerConnected(); }, kBoundMs)) << "no bearer up";
    const SRunResult status = Client({"--json", "status"});
    ASSERT_EQ(status.iExit, 0) << status.strStderr;
    const json up = json::parse(status.strStdout, nullptr, false);
    ASSERT_TRUE(up.is_object()) << status.strStdout;
    ASSERT_EQ(up["connections"].size(), 1u) << status.strStdout;
    EXPECT_EQ(up["connections"][0].value("profile", ""), "UMTS");
    EXPECT_EQ(up["bearers"].size(), 1u) << status.strStdout;

    // Killed: nothing hangs up, and the daemon keeps the link.
    m_service.Kill();
    EXPECT_TRUE(AnyBearerConnected());
    ASSERT_TRUE(StartService("second.log")) << ReadFile(m_dir.Path() + "/second.log");
    EXPECT_TRUE(Contains(ReadFile(m_dir.Path() + "/second.log"), "\"info\":\"stale-socket\""));
    // The service started again shows the bearer the daemon still holds. (Taking over that
    // link as a connection of the plug-in is the backend's to learn: its list has only the
    // connections it dialled itself.)
    const SRunResult found = Client({"--json", "status"});
    ASSERT_EQ(found.iExit, 0) << found.strStderr;
    const json listed = json::parse(found.strStdout, nullptr, false);
    ASSERT_TRUE(listed.is_object()) << found.strStdout;
    EXPECT_EQ(listed["bearers"].size(), 1u) << found.strStdout;
    m_service.Stop();
}

}  // namespace
}  // namespace dialup_e2e
