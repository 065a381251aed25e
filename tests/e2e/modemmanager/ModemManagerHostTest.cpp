// dialup-host --backend modemmanager run as a user runs it, against the real modem daemon on a
// private bus (DBUS_SYSTEM_BUS_ADDRESS names it for the child) and the AT modem emulator: a
// connection's bearer in status, the scenario files that apply to a real modem with the same
// event streams as on the simulator, and the system's sleep from a mock of logind.
#include <gio/gio.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AtModemEmulator.h"
#include "EventStreams.h"
#include "HostRun.h"
#include "ModemManagerSession.h"

#ifndef DIALUP_E2E_SYSTEM_PYTHON
#define DIALUP_E2E_SYSTEM_PYTHON "/usr/bin/python3"
#endif

namespace dialup_e2e {
namespace {

using dialup_test::AtReply;
using dialup_test::CAtModemEmulator;
using dialup_test::CChildProcess;
using dialup_test::CModemManagerSession;
using dialup_test::ErrorPtr;
using dialup_test::VariantPtr;
using nlohmann::json;

constexpr int kBoundMs = 30000;
constexpr int kModemStateRegistered = 8;  // MM_MODEM_STATE_REGISTERED
const char kLogindService[] = "org.freedesktop.login1";
const char kLogindPath[] = "/org/freedesktop/login1";

const char kSettings[] =
    "[host]\ndefault_profile = UMTS\nnotice_answer = false\ndial_timeout_ms = 60000\nwait_timeout_ms = 30000\n"
    // The emulated modem's port carries no real PPP: the stand-in pppd plays the link.
    "[ModemManager]\npppd_path = " DIALUP_STAND_IN_PPPD "\nppp_stop_timeout_ms = 1000\n"
    "[profile:UMTS]\nphone_number = *99#\napn = internet\n";

// The settings with a link record folder of this test process's own.
std::string WithRecordFolder(const std::string& strSettings) {
    const std::string section = "[ModemManager]\n";
    std::string text = strSettings;
    text.insert(text.find(section) + section.size(), "link_record_dir = " + dialup_test::TestRecordFolder() + "\n");
    return text;
}

bool Contains(const std::string& strText, const std::string& strPart) {
    return strText.find(strPart) != std::string::npos;
}

// The number as a number of its own, not digits inside a longer one (a process id, a time).
bool HasNumber(const std::string& strText, const std::string& strNumber) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t at = strText.find(strNumber); at != std::string::npos; at = strText.find(strNumber, at + 1)) {
        const size_t end = at + strNumber.size();
        if ((at == 0 || !digit(strText[at - 1])) && (end >= strText.size() || !digit(strText[end]))) return true;
    }
    return false;
}

std::vector<json> Results(const SStreams& streams, const std::string& strKind) {
    std::vector<json> results;
    for (const json& object : streams.listMain) {
        if (object.value("result", "") == strKind) results.push_back(object);
    }
    return results;
}

// What differs between the backends by nature, not by behaviour: the modem's name, the line
// that describes the modem or the daemon, the modem list (the daemon's modems against the
// simulator's two ports) and the bearers only the daemon has.
json WithoutBackendDetails(json object) {
    if (object.contains("any_order")) {
        for (json& item : object["any_order"]) item = WithoutBackendDetails(item);
        return object;
    }
    if (object.contains("device")) object["device"] = "(modem)";
    if (object.contains("records")) {
        for (json& record : object["records"]) {
            if (record.contains("device")) record["device"] = "(modem)";
        }
    }
    if (object.contains("connections")) {
        for (json& record : object["connections"]) {
            if (record.contains("device")) record["device"] = "(modem)";
        }
    }
    object.erase("bearers");
    // What a link carried is the backend's to count: the simulator counts what it pretends to
    // carry, the daemon's bearer bytes only.
    for (const char* pszList : {"statistics", "connections"}) {
        if (!object.contains(pszList) || !object[pszList].is_array()) continue;
        for (json& item : object[pszList]) {
            for (const char* pszCount : {"rx_bytes", "tx_bytes", "rx_packets", "tx_packets"}) {
                if (item.is_object()) item.erase(pszCount);
            }
        }
    }
    return object;
}

SStreams Comparable(const SStreams& streams) {
    SStreams out;
    for (const json& object : streams.listMain) {
        const std::string info = object.value("info", "");
        if (info == "modem" || info == "backend" || object.value("result", "") == "devices") continue;
        out.listMain.push_back(WithoutBackendDetails(object));
    }
    for (const json& object : streams.listMessages) out.listMessages.push_back(WithoutBackendDetails(object));
    for (const json& object : streams.listStatuses) out.listStatuses.push_back(WithoutBackendDetails(object));
    for (const json& object : streams.listNotices) out.listNotices.push_back(WithoutBackendDetails(object));
    return out;
}

class ModemManagerHost : public ::testing::Test {
protected:
    void SetUp() override {
        m_strSocket = "abstract:dialup-host-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string reason;
        ASSERT_TRUE(m_session.StartBus(&reason)) << reason;
        if (NeedsPolicyService()) {
            ASSERT_TRUE(m_session.StartPolicyService(&reason)) << reason;
        }
        ASSERT_TRUE(m_session.StartDaemon(&reason)) << reason;
        m_pModem = std::make_unique<CAtModemEmulator>(m_strSocket);
        for (const auto& [command, reply] : ModemOverrides()) m_pModem->SetReply(command, reply);
        // A SIM unlocked by its PIN says so from then on.
        m_pModem->SetReplyAfter("AT+CPIN=\"4321\"", "AT+CPIN?", AtReply{{"+CPIN: READY"}, "OK"});
        ASSERT_TRUE(m_pModem->Start(&reason)) << reason;
        ASSERT_TRUE(m_session.AddModem(m_strSocket, &m_strModemPath, &reason)) << reason;
        m_strSettings = m_dir.Write("dialup.ini", WithRecordFolder(kSettings));
        ASSERT_TRUE(m_session.WaitModemState(m_strModemPath, ProbedState(), kBoundMs)) << "modem never usable";
        if (!EnablesModemFirst()) return;
        // Enabled and registered, as a modem is on a machine that has been up a while: the
        // plug-in checks the network before it dials.
        ASSERT_TRUE(m_session.EnableModem(m_strModemPath, &reason)) << reason;
        ASSERT_TRUE(m_session.WaitModemState(m_strModemPath, kModemStateRegistered, kBoundMs))
            << "modem never registered\n" << DaemonLogTail();
    }
    // A test that takes the modem from the daemon needs a policy service that grants it.
    virtual bool NeedsPolicyService() const { return false; }
    // False: the modem stays as the daemon leaves it after its probe (disabled, or locked).
    virtual bool EnablesModemFirst() const { return true; }
    virtual std::map<std::string, AtReply> ModemOverrides() const { return {}; }
    // The state the probe leaves the modem in at least (3 disabled, 2 locked).
    virtual int ProbedState() const { return 3; }

    // No bearer the program dialled may be left connected in the daemon once it has ended.
    void ExpectNoBearerConnected() {
        for (const std::string& modem : m_session.ModemPaths()) {
            for (const std::string& bearer : m_session.BearerPaths(modem)) {
                EXPECT_TRUE(m_session.WaitForDaemon([&] { return !m_session.BearerConnected(bearer); }, 5000))
                    << bearer << " is still connected after the program ended";
            }
        }
    }

    void TearDown() override {
        m_logind.Stop();
        if (m_pModem) m_pModem->Stop();
        m_session.Stop();
    }

    SRunResult Run(std::vector<std::string> listArgs, SRunOptions options = SRunOptions()) {
        std::vector<std::string> args = {HostProgram(), "--backend", "modemmanager", "--settings", m_strSettings};
        args.insert(args.end(), listArgs.begin(), listArgs.end());
        options.listEnv.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + m_session.BusAddress());
        options.iTimeoutMs = 2 * kBoundMs + 30000;
        return RunHost(args, options);
    }

    bool NameHasOwner(const char* pszName) {
        VariantPtr reply(g_dbus_connection_call_sync(m_session.Connection(), "org.freedesktop.DBus",
                                                     "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                                                     g_variant_new("(s)", pszName), G_VARIANT_TYPE("(b)"),
                                                     G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
        gboolean bHas = FALSE;
        if (reply) g_variant_get(reply.get(), "(b)", &bHas);
        return bHas == TRUE;
    }

    // The logind mock on the private bus, owning its name before the program starts.
    bool StartLogind(std::string* pReason) {
        if (!m_logind.Spawn({DIALUP_E2E_SYSTEM_PYTHON, "-m", "dbusmock", "--template", "logind"},
                            {"DBUS_SYSTEM_BUS_ADDRESS=" + m_session.BusAddress()}, -1, pReason)) {
            return false;
        }
        if (!m_session.WaitForDaemon([&] { return NameHasOwner(kLogindService) || !m_logind.Running(); }, kBoundMs) ||
            !m_logind.Running()) {
            *pReason = "the logind mock did not take its bus name (is python3-dbusmock installed?)";
            return false;
        }
        return true;
    }

    // What logind announces before the system sleeps (true) and after it woke up (false).
    bool EmitPrepareForSleep(bool bSleeping) {
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&args, "v", g_variant_new_boolean(bSleeping ? TRUE : FALSE));
        GError* pRaw = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(
            m_session.Connection(), kLogindService, kLogindPath, "org.freedesktop.DBus.Mock", "EmitSignal",
            g_variant_new("(sssav)", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", &args), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &pRaw));
        ErrorPtr error(pRaw);
        EXPECT_TRUE(reply != nullptr) << (error ? error->message : "no reply");
        return reply != nullptr;
    }

    std::string DaemonLogTail() {
        const std::string log = m_session.DaemonLog();
        return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }

    CModemManagerSession m_session;
    CChildProcess m_logind;
    std::string m_strSocket;
    std::unique_ptr<CAtModemEmulator> m_pModem;
    std::string m_strModemPath;
    CTempDir m_dir;
    std::string m_strSettings;
};

TEST_F(ModemManagerHost, ConnectStatusAndDisconnectShowTheBearerOfTheConnection) {
    SRunOptions options;
    options.strStdin = "connect UMTS\nstatus\ndevices\ndisconnect UMTS\nstatus\nquit\n";
    const SRunResult run = Run({"--json", "shell"}, options);
    ASSERT_FALSE(run.bTimedOut);
    EXPECT_EQ(run.iExit, 0) << run.strStderr << "\n" << DaemonLogTail();
    SStreams streams;
    std::string why;
    ASSERT_TRUE(ParseOutput(run.strStdout, &streams, &why)) << why;

    bool bBackendLine = false;
    for (const json& object : streams.listMain) {
        if (object.value("info", "") != "backend") continue;
        bBackendLine = true;
        EXPECT_EQ(object.value("backend", ""), "modemmanager");
        EXPECT_TRUE(object.value("daemon", false)) << object.dump();
        EXPECT_TRUE(object.value("modem", false)) << object.dump();
    }
    EXPECT_TRUE(bBackendLine) << run.strStdout;
    const std::vector<json> connects = Results(streams, "connect");
    ASSERT_EQ(connects.size(), 1u) << run.strStdout;
    EXPECT_EQ(connects[0].value("outcome", ""), "connected") << connects[0].dump() << "\n" << run.strStderr;
    EXPECT_TRUE(m_pModem->WaitForCommand("ATD", 0)) << "the dial never reached the modem";

    const std::vector<json> statuses = Results(streams, "status");
    ASSERT_EQ(statuses.size(), 2u) << run.strStdout;
    const json& up = statuses[0];
    ASSERT_EQ(up["connections"].size(), 1u) << up.dump();
    EXPECT_EQ(up["connections"][0].value("profile", ""), "UMTS");
    EXPECT_EQ(up["connections"][0].value("state", -1), 1);
    ASSERT_TRUE(up.contains("bearers")) << up.dump();
    ASSERT_EQ(up["bearers"].size(), 1u) << up.dump();
    const json& bearer = up["bearers"][0];
    EXPECT_FALSE(bearer.value("interface", "").empty()) << bearer.dump();
    EXPECT_FALSE(bearer.value("ip_method", "").empty()) << bearer.dump();
    EXPECT_EQ(bearer.value("modem", ""), m_strModemPath) << bearer.dump();
    EXPECT_EQ(bearer.value("bearer", "").rfind("/org/freedesktop/ModemManager1/Bearer/", 0), 0u) << bearer.dump();
    ASSERT_TRUE(bearer.contains("ipv4") && bearer["ipv4"].is_object()) << bearer.dump();
    for (const char* pszKey : {"address", "prefix", "gateway", "dns"}) {
        EXPECT_TRUE(bearer["ipv4"].contains(pszKey)) << pszKey << " in " << bearer.dump();
    }
    EXPECT_TRUE(bearer["ipv4"]["dns"].is_array());
    EXPECT_TRUE(bearer.contains("mtu") && bearer["mtu"].is_number()) << bearer.dump();
    // The emulated modem's bearer is a PPP one: the link the library's pppd (the stand-in, with
    // its default configuration) brought up is shown, not the daemon's port.
    EXPECT_EQ(bearer.value("ip_method", ""), "ppp") << bearer.dump();
    EXPECT_EQ(bearer.value("interface", ""), "ppp0") << bearer.dump();
    EXPECT_EQ(bearer["ipv4"].value("address", ""), "10.64.1.7") << bearer.dump();
    EXPECT_EQ(bearer["ipv4"].value("prefix", 0), 32) << bearer.dump();
    EXPECT_EQ(bearer["ipv4"].value("gateway", ""), "10.64.1.8") << bearer.dump();
    EXPECT_EQ(bearer["ipv4"]["dns"], json::array({"10.11.12.13", "10.11.12.14"})) << bearer.dump();
    EXPECT_EQ(bearer.value("mtu", 0), 1500) << bearer.dump();
    // The bearer's Stats, where the daemon keeps them, and the connection's statistics beside.
    for (const char* pszKey : {"duration_ms", "rx_bytes", "tx_bytes"}) {
        EXPECT_TRUE(bearer.contains(pszKey) && (bearer[pszKey].is_null() || bearer[pszKey].is_number()))
            << pszKey << " in " << bearer.dump();
        // The daemon counts nothing on the PPP port it hands over, and the stand-in's ppp0 is no
        // interface of this machine's kernel: unknown, not a zero.
        if (bearer.value("ip_method", "") == "ppp") {
            EXPECT_TRUE(bearer[pszKey].is_null()) << pszKey << bearer.dump();
        }
    }
    ASSERT_TRUE(up.contains("statistics") && up["statistics"].size() == 1u) << up.dump();
    EXPECT_EQ(up["statistics"][0].value("up", false), true) << up.dump();
    EXPECT_EQ(up["statistics"][0]["rx_bytes"], bearer["rx_bytes"]) << up.dump();

    // The modem list is the daemon's, through its OS adaptation library: the dialled modem is
    // in it, connected.
    const std::vector<json> devices = Results(streams, "devices");
    ASSERT_EQ(devices.size(), 1u) << run.strStdout;
    bool bListed = false;
    for (const json& device : devices[0]["devices"]) {
        if (device.value("device", "") == connects[0].value("device", "?")) {
            bListed = true;
            EXPECT_EQ(device.value("state", -1), 1) << device.dump();
        }
    }
    EXPECT_TRUE(bListed) << devices[0].dump() << " has no " << connects[0].dump();
    // And one entry per modem, as mmcli -L and -m show it.
    ASSERT_TRUE(devices[0].contains("modems") && devices[0]["modems"].size() == 1u) << devices[0].dump();
    const json& modem = devices[0]["modems"][0];
    EXPECT_EQ(modem.value("identifier", ""), "490154203237518") << modem.dump();
    EXPECT_EQ(modem.value("manufacturer", ""), "DialUpTest") << modem.dump();
    EXPECT_EQ(modem.value("model", ""), "Emulated Modem") << modem.dump();
    EXPECT_EQ(modem.value("modem", ""), m_strModemPath) << modem.dump();
    EXPECT_EQ(modem.value("state_name", ""), "connected") << modem.dump();
    EXPECT_EQ(modem.value("operator", ""), "Test Network") << modem.dump();
    EXPECT_EQ(modem.value("state", -1), 1) << modem.dump();
    EXPECT_FALSE(modem["ports"].empty()) << modem.dump();
    EXPECT_TRUE(modem.contains("signal_quality") && modem.contains("access_technology")) << modem.dump();

    const json& down = statuses[1];
    EXPECT_TRUE(down["connections"].empty()) << down.dump();
    EXPECT_TRUE(down.contains("bearers") && down["bearers"].empty()) << down.dump();
    const std::vector<json> disconnects = Results(streams, "disconnect");
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_TRUE(disconnects[0].value("ok", false)) << disconnects[0].dump();
    EXPECT_TRUE(disconnects[0].value("reported", false)) << disconnects[0].dump();
}

// Where the PPP link's interface is one of this machine's (here the stand-in names the loopback
// interface, the only one a test may count on), its byte counts come from the kernel.
TEST_F(ModemManagerHost, StatusShowsThePppInterfacesOwnByteCounts) {
    const std::string scenario = m_dir.Write("ppp.scenario", "mode=up\nifname=lo\n");
    const std::string wrapper = m_dir.Write(
        "pppd", std::string("#!/bin/sh\nexec '") + DIALUP_STAND_IN_PPPD + "' --scenario '" + scenario + "' \"$@\"\n");
    ASSERT_EQ(0, ::chmod(wrapper.c_str(), 0700));
    std::string settings = WithRecordFolder(kSettings);
    settings.replace(settings.find(DIALUP_STAND_IN_PPPD), std::string(DIALUP_STAND_IN_PPPD).size(), wrapper);
    m_strSettings = m_dir.Write("lo.ini", settings);
    SRunOptions options;
    options.strStdin = "connect UMTS\nstatus\ndisconnect UMTS\nquit\n";
    const SRunResult run = Run({"--json", "shell"}, options);
    ASSERT_FALSE(run.bTimedOut);
    EXPECT_EQ(run.iExit, 0) << run.strStderr;
    SStreams streams;
    std::string why;
    ASSERT_TRUE(ParseOutput(run.strStdout, &streams, &why)) << why;
    const std::vector<json> statuses = Results(streams, "status");
    ASSERT_EQ(statuses.size(), 1u) << run.strStdout;
    ASSERT_EQ(statuses[0]["bearers"].size(), 1u) << statuses[0].dump();
    const json& bearer = statuses[0]["bearers"][0];
    EXPECT_EQ(bearer.value("interface", ""), "lo") << bearer.dump();
    for (const char* pszKey : {"rx_bytes", "tx_bytes"}) {
        EXPECT_TRUE(bearer[pszKey].is_number()) << pszKey << " in " << bearer.dump();
    }
    EXPECT_TRUE(bearer["duration_ms"].is_null()) << "the kernel does not count the duration" << bearer.dump();
}

TEST_F(ModemManagerHost, StatusInTextShowsTheBearersInterfaceAndIpConfiguration) {
    SRunOptions options;
    options.strStdin = "connect UMTS\nstatus\ndisconnect UMTS\nquit\n";
    const SRunResult run = Run({"shell"}, options);
    ASSERT_FALSE(run.bTimedOut);
    EXPECT_EQ(run.iExit, 0) << run.strStderr;
    EXPECT_TRUE(Contains(run.strStdout, "backend: modemmanager, daemon running")) << run.strStdout;
    EXPECT_TRUE(Contains(run.strStdout, "connections:\n  UMTS on ")) << run.strStdout;
    EXPECT_TRUE(Contains(run.strStdout, "\n  bearer /org/freedesktop/ModemManager1/Bearer/")) << run.strStdout;
    EXPECT_TRUE(Contains(run.strStdout, ": interface ppp0, ip ppp 10.64.1.7/32, gateway 10.64.1.8, dns 10.11.12.13 "
                                         "10.11.12.14, mtu 1500"))
        << run.strStdout;
}

// In the shell, each command that would steer the simulated modem fails with the reason and
// leaves the session going.
TEST_F(ModemManagerHost, TheShellRefusesTheSimulatedModemsControlsAndGoesOn) {
    const char* const kSteering[] = {"unplug", "replug", "hibernate", "wakeup", "drop", "modem"};
    SRunOptions options;
    options.strStdin = "unplug\nreplug\nhibernate\nwakeup\ndrop 10\nmodem present false\nstatus\nquit\n";
    const SRunResult run = Run({"--json", "shell"}, options);
    ASSERT_FALSE(run.bTimedOut);
    EXPECT_EQ(run.iExit, 1) << "a failed command fails the shell: " << run.strStderr;
    SStreams streams;
    std::string why;
    ASSERT_TRUE(ParseOutput(run.strStdout, &streams, &why)) << why;
    for (const char* pszName : kSteering) {
        SCOPED_TRACE(pszName);
        const std::vector<json> results = Results(streams, pszName);
        ASSERT_EQ(results.size(), 1u) << run.strStdout;
        EXPECT_FALSE(results[0].value("ok", true)) << results[0].dump();
        EXPECT_EQ(results[0].value("reason", ""), "not available on the modemmanager backend") << results[0].dump();
        EXPECT_TRUE(Contains(run.strStderr, std::string(pszName) + ": not available on the modemmanager backend"))
            << run.strStderr;
    }
    const std::vector<json> statuses = Results(streams, "status");
    ASSERT_EQ(statuses.size(), 1u) << run.strStdout;
    EXPECT_TRUE(statuses[0].value("ok", false));
}

// No daemon on the bus: the program says so at the start, and a dial fails with the plug-in's
// "no device" instead of hanging or pretending.
TEST_F(ModemManagerHost, WithoutTheDaemonTheStartSaysSoAndADialFailsClearly) {
    m_session.StopDaemon();
    ASSERT_TRUE(m_session.WaitForDaemon([&] { return !NameHasOwner("org.freedesktop.ModemManager1"); }, kBoundMs));
    const SRunResult run = Run({"--json", "connect", "UMTS"});
    ASSERT_FALSE(run.bTimedOut);
    EXPECT_EQ(run.iExit, 1) << run.strStderr;
    EXPECT_TRUE(Contains(run.strStderr, "connect UMTS failed: ")) << run.strStderr;
    SStreams streams;
    std::string why;
    ASSERT_TRUE(ParseOutput(run.strStdout, &streams, &why)) << why;
    bool bBackendLine = false;
    for (const json& object : streams.listMain) {
        if (object.value("info", "") != "backend") continue;
        bBackendLine = true;
        EXPECT_FALSE(object.value("daemon", true)) << object.dump();
        EXPECT_FALSE(object.value("modem", true)) << object.dump();
    }
    EXPECT_TRUE(bBackendLine) << run.strStdout;
    const std::vector<json> connects = Results(streams, "connect");
    ASSERT_EQ(connects.size(), 1u) << run.strStdout;
    EXPECT_FALSE(connects[0].value("ok", true));
    // The daemon's absence is said as such, with how to start it; not "plug a modem in".
    EXPECT_EQ(connects[0].value("error_number", 0), 2005) << connects[0].dump();
    EXPECT_TRUE(Contains(connects[0].value("cause", ""), "not running")) << connects[0].dump();
    EXPECT_TRUE(Contains(connects[0].value("next_step", ""), "systemctl start ModemManager")) << connects[0].dump();
    EXPECT_TRUE(Contains(run.strStderr, "next step: start it (sudo systemctl start ModemManager)")) << run.strStderr;
    EXPECT_FALSE(m_pModem->WaitForCommand("ATD", 0)) << "nothing may have dialled";
}

// The scenario files of examples/ on this backend. Only those that do not steer the simulated
// modem apply: dial-and-hang-up. The others cannot run here, and the program refuses them at
// the line that would: cdma, failed-authentication, no-network and cancel-during-dial set the
// simulated modem's product, faults, network or step delay (`modem`); dropped-link drops the
// simulated link (`drop`); unplug-replug and hibernation pull the simulated modem out or send
// the simulated host's power event (`unplug`, `replug`, `hibernate`, `wakeup`) — the system's own
// sleep is the hibernation test below.
TEST_F(ModemManagerHost, TheScenariosThatApplyGiveTheSameEventStreamsAsOnTheSimulator) {
    const char* const kApplying[] = {"dial-and-hang-up"};
    for (const char* pszName : kApplying) {
        SCOPED_TRACE(pszName);
        const SRunResult run = Run({"--json", "run", ExamplesDir() + "/" + pszName + ".scenario"});
        ASSERT_FALSE(run.bTimedOut);
        EXPECT_EQ(run.iExit, 0) << run.strStderr << "\n" << DaemonLogTail();
        SStreams actual;
        std::string why;
        ASSERT_TRUE(ParseOutput(run.strStdout, &actual, &why)) << why;
        SStreams expected;
        ASSERT_TRUE(LoadExpected(ExpectedDir() + "/" + pszName + ".jsonl", &expected, &why)) << why;
        EXPECT_EQ(Compare(Comparable(expected), Comparable(actual)), "")
            << "the run gave:\n" << Dump(actual) << "stderr:\n" << run.strStderr;
        for (const json& devices : Results(actual, "devices")) {
            EXPECT_TRUE(devices.value("ok", false)) << devices.dump();
        }
    }
    const char* const kSteering[] = {"cdma", "failed-authentication", "no-network", "cancel-during-dial",
                                     "dropped-link", "unplug-replug", "hibernation"};
    for (const char* pszName : kSteering) {
        SCOPED_TRACE(pszName);
        const SRunResult run = Run({"--json", "run", ExamplesDir() + "/" + pszName + ".scenario"});
        EXPECT_EQ(run.iExit, 2) << run.strStderr;
        EXPECT_TRUE(Contains(run.strStderr, "not available on the modemmanager backend")) << run.strStderr;
    }
}

// The system goes to sleep while connected: logind's PrepareForSleep(true) reaches the plug-in
// as the host's hibernation event, and the plug-in hangs its connection up, with the reports the
// simulator's hibernation scenario shows (its own hang-up report and the connection change).
// After PrepareForSleep(false) the modem dials again. Messages and status records are the
// simulator's, record for record; only the steps differ (logind, not `hibernate`, sends the
// machine to sleep).
TEST_F(ModemManagerHost, TheSystemsSleepHangsUpTheConnectionAndADialAfterTheWakeUpGoesThrough) {
    std::string reason;
    ASSERT_TRUE(StartLogind(&reason)) << reason;
    const std::string script = m_dir.Write("sleep.scenario",
                                           "connect UMTS\n"
                                           "wait-for status 1 UMTS\n"
                                           "wait-for status 0 UMTS\n"
                                           "wait-for status 0 UMTS\n"
                                           "status\n"
                                           "connect UMTS\n"
                                           "disconnect UMTS\n");
    SRunOptions options;
    options.listActions.push_back({"\"what\":\"status 1 UMTS\"", [this] { EmitPrepareForSleep(true); }});
    options.listActions.push_back({"\"result\":\"status\"", [this] { EmitPrepareForSleep(false); }});
    const SRunResult run = Run({"--json", "run", script}, options);
    ASSERT_FALSE(run.bTimedOut);
    EXPECT_EQ(run.iExit, 0) << run.strStderr << "\n" << run.strStdout << "\n" << DaemonLogTail();

    SStreams actual;
    std::string why;
    ASSERT_TRUE(ParseOutput(run.strStdout, &actual, &why)) << why;
    bool bBackendLine = false;
    for (const json& object : actual.listMain) {
        if (object.value("info", "") == "backend") {
            bBackendLine = true;
            EXPECT_TRUE(object.value("power_events", false)) << "the feed follows logind: " << object.dump();
        }
    }
    EXPECT_TRUE(bBackendLine);
    SStreams expected;
    ASSERT_TRUE(LoadExpected(ExpectedDir() + "/hibernation.jsonl", &expected, &why)) << why;
    SStreams wanted = Comparable(expected);
    SStreams got = Comparable(actual);
    wanted.listMain.clear();
    got.listMain.clear();
    EXPECT_EQ(Compare(wanted, got), "") << Dump(actual);
    const std::vector<json> statuses = Results(actual, "status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(statuses[0]["connections"].empty()) << statuses[0].dump();
    EXPECT_TRUE(statuses[0]["bearers"].empty()) << statuses[0].dump();
    const std::vector<json> connects = Results(actual, "connect");
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[1].value("outcome", ""), "connected") << connects[1].dump();
}

// The JSON objects a --json run printed on stdout, in order.
std::vector<json> JsonLines(const std::string& strStdout) {
    std::vector<json> objects;
    for (const std::string& line : SplitLines(strStdout)) {
        if (line.empty() || line[0] != '{') continue;
        const json object = json::parse(line, nullptr, false);
        if (object.is_object()) objects.push_back(object);
    }
    return objects;
}

std::vector<json> RedialEvents(const std::string& strStdout, const std::string& strWhat) {
    std::vector<json> found;
    for (const json& object : JsonLines(strStdout)) {
        if (object.value("event", "") == "redial" && object.value("what", "") == strWhat) found.push_back(object);
    }
    return found;
}

// The fixture's settings with a short back-off of the redial, on the real clock: the daemon's
// own times are real.
std::string PersistSettings(const std::string& strMoreHostLines) {
    return "[host]\nretry_first_wait_ms = 300\nretry_max_wait_ms = 2000\n" + strMoreHostLines +
           WithRecordFolder(kSettings).substr(std::string("[host]\n").size());
}

// A link kept up with --persist loses its modem: the drop is not redialled into the void, the
// redial waits until the modem is back (as the daemon announces it) and then brings the link up
// on it.
class ModemManagerHostModemRemoved : public ModemManagerHost {
protected:
    bool NeedsPolicyService() const override { return true; }

    // Takes the modem from the daemon, which removes its object as when the device goes away.
    void TakeModemAway() {
        std::string reason;
        EXPECT_TRUE(m_session.InhibitModem(m_strModemPath, true, &m_strDevice, &reason)) << reason;
    }
    // Given back, the device is a new modem object; enabled and registered, as a modem that is
    // plugged in on a machine that is up.
    void GiveModemBack() {
        std::string reason;
        ASSERT_TRUE(m_session.InhibitModem(m_strModemPath, false, &m_strDevice, &reason)) << reason;
        ASSERT_TRUE(m_session.WaitForDaemon([&] { return m_session.ModemPaths().size() == 1; }, kBoundMs));
        m_strModemPath = m_session.ModemPaths()[0];
        ASSERT_TRUE(m_session.EnableModem(m_strModemPath, &reason)) << reason;
        EXPECT_TRUE(m_session.WaitModemState(m_strModemPath, kModemStateRegistered, kBoundMs));
    }

    std::string m_strDevice;  // the modem's device while it is taken away
};

TEST_F(ModemManagerHostModemRemoved, APersistedLinkWaitsForItsRemovedModemAndComesBackWithIt) {
    m_strSettings = m_dir.Write("persist.ini", PersistSettings("retry_attempts = 20\n"));
    SRunOptions options;
    options.listActions.push_back({"\"what\":\"persist\"", [this] { TakeModemAway(); }});
    options.listActions.push_back({"\"what\":\"paused\"", [this] { GiveModemBack(); }});
    options.strInterruptOn = "\"what\":\"up\"";
    const SRunResult run = Run({"--json", "connect", "UMTS", "--persist"}, options);
    ASSERT_FALSE(run.bTimedOut) << run.strStdout << "\n" << DaemonLogTail();
    EXPECT_EQ(run.iExit, 130) << run.strStderr;

    EXPECT_EQ(RedialEvents(run.strStdout, "dropped").size(), 1u) << run.strStdout;
    const std::vector<json> paused = RedialEvents(run.strStdout, "paused");
    ASSERT_FALSE(paused.empty()) << run.strStdout;
    EXPECT_EQ(paused[0]["reason"], "the modem is unplugged");
    EXPECT_FALSE(RedialEvents(run.strStdout, "resumed").empty()) << run.strStdout;
    EXPECT_EQ(RedialEvents(run.strStdout, "up").size(), 1u) << run.strStdout;
    // Nothing stops the redial but the Ctrl-C at the end.
    const std::vector<json> stopped = RedialEvents(run.strStdout, "stopped");
    ASSERT_EQ(stopped.size(), 1u) << run.strStdout;
    EXPECT_EQ(stopped[0]["reason"], "interrupted");
    ASSERT_FALSE(RedialEvents(run.strStdout, "attempt").empty()) << run.strStdout;
    bool bFinal = false;
    for (const json& object : JsonLines(run.strStdout)) {
        if (object.value("info", "") == "statistics" && object.value("final", false)) {
            bFinal = true;
            EXPECT_EQ(object["connections"][0]["drops"], 1) << object.dump();
            EXPECT_EQ(object["connections"][0]["redials"], 1) << object.dump();
        }
    }
    EXPECT_TRUE(bFinal) << run.strStdout;
}

// The same in the shell, whose prompt waits for a line that does not come: the drop, the pause
// and the redial happen on their own, and stdin is closed only once the link is up again.
TEST_F(ModemManagerHostModemRemoved, TheShellKeepsAPersistedLinkWhileThePromptWaits) {
    m_strSettings = m_dir.Write("persist.ini", PersistSettings("retry_attempts = 20\n"));
    SRunOptions options;
    options.strStdin = "connect UMTS --persist\n";
    options.listActions.push_back({"\"what\":\"persist\"", [this] { TakeModemAway(); }});
    options.listActions.push_back({"\"what\":\"paused\"", [this] { GiveModemBack(); }});
    options.strCloseStdinOn = "\"what\":\"up\"";
    const SRunResult run = Run({"--json", "shell"}, options);
    ASSERT_FALSE(run.bTimedOut) << run.strStdout << "\n" << DaemonLogTail();
    EXPECT_EQ(run.iExit, 0) << run.strStderr;
    EXPECT_EQ(RedialEvents(run.strStdout, "dropped").size(), 1u) << run.strStdout;
    EXPECT_FALSE(RedialEvents(run.strStdout, "paused").empty()) << run.strStdout;
    EXPECT_FALSE(RedialEvents(run.strStdout, "resumed").empty()) << run.strStdout;
    EXPECT_EQ(RedialEvents(run.strStdout, "up").size(), 1u) << run.strStdout;
}

// A retried dial that finds no modem waits for the daemon to announce one and dials it then,
// instead of spending its attempts on a modem that is not there.
TEST_F(ModemManagerHostModemRemoved, ARetriedDialWaitsForTheModemToComeBack) {
    TakeModemAway();
    ASSERT_TRUE(m_session.WaitForDaemon([&] { return m_session.ModemPaths().empty(); }, kBoundMs));
    m_strSettings = m_dir.Write("retry.ini", PersistSettings(""));
    SRunOptions options;
    options.listActions.push_back({"\"what\":\"paused\"", [this] { GiveModemBack(); }});
    const SRunResult run = Run({"--json", "connect", "UMTS", "--retry", "5"}, options);
    ASSERT_FALSE(run.bTimedOut) << run.strStdout << "\n" << DaemonLogTail();
    EXPECT_EQ(run.iExit, 0) << run.strStderr << run.strStdout;
    const std::vector<json> paused = RedialEvents(run.strStdout, "paused");
    ASSERT_EQ(paused.size(), 1u) << run.strStdout;
    EXPECT_EQ(paused[0]["reason"], "the modem is unplugged");
    EXPECT_EQ(RedialEvents(run.strStdout, "resumed").size(), 1u) << run.strStdout;
    EXPECT_TRUE(RedialEvents(run.strStdout, "stopped").empty()) << run.strStdout;
    std::vector<json> connects;
    for (const json& object : JsonLines(run.strStdout)) {
        if (object.value("result", "") == "connect") connects.push_back(object);
    }
    ASSERT_FALSE(connects.empty()) << run.strStdout;
    EXPECT_EQ(connects.back().value("outcome", ""), "connected") << connects.back().dump();
}

// The system's sleep, as logind announces it, hangs a persisted link up; its redial waits for
// the wake-up instead of dialling a modem that is going to sleep.
TEST_F(ModemManagerHost, APersistedLinkHungUpBySleepIsRedialledAfterTheWakeUp) {
    std::string reason;
    ASSERT_TRUE(StartLogind(&reason)) << reason;
    m_strSettings = m_dir.Write("persist.ini", PersistSettings(""));
    SRunOptions options;
    options.listActions.push_back({"\"what\":\"persist\"", [this] { EmitPrepareForSleep(true); }});
    options.listActions.push_back({"\"what\":\"paused\"", [this] { EmitPrepareForSleep(false); }});
    options.strInterruptOn = "\"what\":\"up\"";
    const SRunResult run = Run({"--json", "connect", "UMTS", "--persist"}, options);
    ASSERT_FALSE(run.bTimedOut) << run.strStdout << "\n" << DaemonLogTail();
    EXPECT_EQ(run.iExit, 130) << run.strStderr;
    EXPECT_EQ(RedialEvents(run.strStdout, "dropped").size(), 1u) << run.strStdout;
    const std::vector<json> paused = RedialEvents(run.strStdout, "paused");
    ASSERT_EQ(paused.size(), 1u) << run.strStdout;
    EXPECT_EQ(paused[0]["reason"], "the system hibernates");
    EXPECT_EQ(RedialEvents(run.strStdout, "resumed").size(), 1u) << run.strStdout;
    EXPECT_EQ(RedialEvents(run.strStdout, "up").size(), 1u) << run.strStdout;
    // Nothing stops the redial but the Ctrl-C at the end.
    const std::vector<json> stopped = RedialEvents(run.strStdout, "stopped");
    ASSERT_EQ(stopped.size(), 1u) << run.strStdout;
    EXPECT_EQ(stopped[0]["reason"], "interrupted");
}

// The PPP line drops under a persisted link (pppd ends by itself, as on a lost carrier): the
// library reports the drop, and the redial brings a new link up with a new pppd.
TEST_F(ModemManagerHost, APersistedPppLinkWhoseLineDropsIsRedialled) {
    const std::string log = m_dir.Path() + "/pppd.log";
    const std::string scenario = m_dir.Write("ppp.scenario", "mode=up\nlog=" + log + "\n");
    const std::string wrapper = m_dir.Write(
        "pppd", std::string("#!/bin/sh\nexec '") + DIALUP_STAND_IN_PPPD + "' --scenario '" + scenario + "' \"$@\"\n");
    ASSERT_EQ(0, ::chmod(wrapper.c_str(), 0700));
    std::string settings = PersistSettings("");
    settings.replace(settings.find(DIALUP_STAND_IN_PPPD), std::string(DIALUP_STAND_IN_PPPD).size(), wrapper);
    m_strSettings = m_dir.Write("persist.ini", settings);
    const auto pppdPids = [&] {
        std::vector<pid_t> pids;
        std::istringstream in(ReadFile(log));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("pid ", 0) == 0) pids.push_back(static_cast<pid_t>(std::stol(line.substr(4))));
        }
        return pids;
    };
    SRunOptions options;
    options.listActions.push_back({"\"what\":\"persist\"", [&] {
                                       const std::vector<pid_t> pids = pppdPids();
                                       ASSERT_EQ(1u, pids.size());
                                       EXPECT_EQ(0, ::kill(pids[0], SIGUSR1));
                                   }});
    options.strInterruptOn = "\"what\":\"up\"";
    const SRunResult run = Run({"--json", "connect", "UMTS", "--persist"}, options);
    ASSERT_FALSE(run.bTimedOut) << run.strStdout << "\n" << DaemonLogTail();
    EXPECT_EQ(run.iExit, 130) << run.strStderr;
    EXPECT_EQ(RedialEvents(run.strStdout, "dropped").size(), 1u) << run.strStdout;
    EXPECT_EQ(RedialEvents(run.strStdout, "up").size(), 1u) << run.strStdout;
    EXPECT_EQ(2u, pppdPids().size()) << "the redial ran no new pppd";
    EXPECT_NE(std::string::npos, ReadFile(log).find("drop")) << ReadFile(log);
}

// The modem as the daemon leaves it after its probe: disabled. The program enables it and
// waits for it to register before the plug-in checks the network, as mmcli --simple-connect does.
class ModemManagerHostDisabledModem : public ModemManagerHost {
protected:
    bool EnablesModemFirst() const override { return false; }
};

TEST_F(ModemManagerHostDisabledModem, ADisabledModemIsEnabledAndDialled) {
    ASSERT_EQ(m_session.ModemState(m_strModemPath), 3) << "the daemon left the modem disabled";
    const SRunResult run = Run({"--json", "connect", "UMTS"});
    ASSERT_FALSE(run.bTimedOut);
    EXPECT_EQ(run.iExit, 0) << run.strStderr << "\n" << DaemonLogTail();
    SStreams streams;
    std::string why;
    ASSERT_TRUE(ParseOutput(run.strStdout, &streams, &why)) << why;
    const std::vector<json> connects = Results(streams, "connect");
    ASSERT_EQ(connects.size(), 1u) << run.strStdout;
    EXPECT_EQ(connects[0].value("outcome", ""), "connected") << connects[0].dump() << "\n" << run.strStderr;
    ExpectNoBearerConnected();
}

// device_name chooses the modem by what a user sees in mmcli -L and dialup-host devices; a name
// that matches nothing fails with 2006, lists the modems and dials nothing.
TEST_F(ModemManagerHostDisabledModem, DeviceNameChoosesTheModemAndANameOfNoModemFails) {
    const std::string index = m_strModemPath.substr(m_strModemPath.rfind('/') + 1);
    struct SCase {
        std::string strName;
        bool bConnects;
    };
    const SCase cases[] = {{"490154203237518", true}, {index, true}, {"Emulated Modem", true}, {"ttyUSB9", false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.strName);
        const std::string settings = m_dir.Write(
            "named.ini", WithRecordFolder(kSettings) + "device_name = " + c.strName + "\n");
        const SRunResult run = RunHost({HostProgram(), "--backend", "modemmanager", "--settings", settings, "--json",
                                        "connect", "UMTS"},
                                       [&] {
                                           SRunOptions options;
                                           options.listEnv.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + m_session.BusAddress());
                                           options.iTimeoutMs = 2 * kBoundMs + 30000;
                                           return options;
                                       }());
        ASSERT_FALSE(run.bTimedOut);
        SStreams streams;
        std::string why;
        ASSERT_TRUE(ParseOutput(run.strStdout, &streams, &why)) << why;
        const std::vector<json> connects = Results(streams, "connect");
        ASSERT_EQ(connects.size(), 1u) << run.strStdout;
        EXPECT_EQ(connects[0].value("ok", !c.bConnects), c.bConnects) << connects[0].dump() << run.strStderr;
        if (!c.bConnects) {
            EXPECT_EQ(connects[0].value("error_number", 0), 2006) << connects[0].dump();
            EXPECT_TRUE(Contains(connects[0].value("reason", ""), "490154203237518")) << "the modems are listed: "
                                                                                    << connects[0].dump();
        }
        ExpectNoBearerConnected();
    }
}

// Two modems: device_name chooses the second one by its identifier, and the dial goes there.
TEST_F(ModemManagerHostDisabledModem, TheModemTheDeviceNameNamesIsTheOneDialled) {
    const std::string socket = m_strSocket + "-second";
    CAtModemEmulator second(socket);
    for (const char* command : {"AT+CGSN", "AT+GSN"}) second.SetReply(command, AtReply{{"490154203237599"}, "OK"});
    for (const char* command : {"AT+CGMM", "AT+GMM"}) second.SetReply(command, AtReply{{"Second Modem"}, "OK"});
    std::string reason;
    ASSERT_TRUE(second.Start(&reason)) << reason;
    std::string secondPath;
    ASSERT_TRUE(m_session.AddModem(socket, &secondPath, &reason)) << reason;
    ASSERT_TRUE(m_session.WaitModemState(secondPath, 3, kBoundMs));
    const std::string settings = m_dir.Write("second.ini", WithRecordFolder(kSettings) + "device_name = 490154203237599\n");
    SRunOptions options;
    options.strStdin = "connect UMTS\ndevices\ndisconnect UMTS\nquit\n";
    options.listEnv.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + m_session.BusAddress());
    options.iTimeoutMs = 2 * kBoundMs + 30000;
    const SRunResult run =
        RunHost({HostProgram(), "--backend", "modemmanager", "--settings", settings, "--json", "shell"}, options);
    ASSERT_FALSE(run.bTimedOut);
    EXPECT_EQ(run.iExit, 0) << run.strStderr << DaemonLogTail();
    EXPECT_TRUE(second.WaitForCommand("ATD", 0)) << "the named modem was not dialled";
    EXPECT_FALSE(m_pModem->WaitForCommand("ATD", 0)) << "the first modem was dialled";
    SStreams streams;
    std::string why;
    ASSERT_TRUE(ParseOutput(run.strStdout, &streams, &why)) << why;
    const std::vector<json> devices = Results(streams, "devices");
    ASSERT_EQ(devices.size(), 1u) << run.strStdout;
    EXPECT_EQ(devices[0]["modems"].size(), 2u) << "one entry per modem: " << devices[0].dump();
    ExpectNoBearerConnected();
    second.Stop();
}

// A SIM that asks for its PIN: the profile's pin unlocks it through the daemon; without one the
// dial fails with 2002; a wrong one with 2009 and is never sent again, not even by --retry; a
// SIM that needs its PUK says so and nothing is sent. The PIN never shows.
class ModemManagerHostLockedSim : public ModemManagerHost {
protected:
    bool EnablesModemFirst() const override { return false; }
    int ProbedState() const override { return 2; }
    std::map<std::string, AtReply> ModemOverrides() const override {
        std::map<std::string, AtReply> overrides;
        overrides["AT+CPIN?"] = AtReply{{m_strLock}, "OK"};
        overrides["AT+CPIN=\"4321\""] = AtReply{{}, "OK"};
        overrides["AT+CPIN=\"1111\""] = AtReply{{}, "+CME ERROR: 16"};
        return overrides;
    }
    size_t Sent(const std::string& strCommand) const {
        const std::vector<std::string> commands = m_pModem->Commands();
        return static_cast<size_t>(std::count(commands.begin(), commands.end(), strCommand));
    }
    SRunResult RunWithPin(const std::string& strPin, std::vector<std::string> listArgs) {
        const std::string settings =
            m_dir.Write("pin.ini", WithRecordFolder(kSettings) + (strPin.empty() ? "" : "pin = " + strPin + "\n"));
        std::vector<std::string> args = {HostProgram(), "--backend", "modemmanager", "--settings", settings, "--json"};
        args.insert(args.end(), listArgs.begin(), listArgs.end());
        SRunOptions options;
        options.listEnv.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + m_session.BusAddress());
        options.listEnv.push_back("DIALUP_TRACE=" + m_dir.Path() + "/pin.trace");
        options.iTimeoutMs = 2 * kBoundMs + 30000;
        return RunHost(args, options);
    }
    json OnlyConnect(const SRunResult& run) {
        SStreams streams;
        std::string why;
        EXPECT_TRUE(ParseOutput(run.strStdout, &streams, &why)) << why;
        const std::vector<json> connects = Results(streams, "connect");
        EXPECT_FALSE(connects.empty()) << run.strStdout;
        return connects.empty() ? json::object() : connects.back();
    }
    std::string m_strLock = "+CPIN: SIM PIN";
};

TEST_F(ModemManagerHostLockedSim, ThePinsOutcomes) {
    {
        SCOPED_TRACE("no pin set");
        const SRunResult run = RunWithPin("", {"connect", "UMTS"});
        ASSERT_FALSE(run.bTimedOut);
        EXPECT_EQ(run.iExit, 1);
        const json connect = OnlyConnect(run);
        EXPECT_EQ(connect.value("error_number", 0), 2002) << connect.dump() << run.strStderr;
        EXPECT_TRUE(Contains(connect.value("next_step", ""), "pin in [profile:NAME]")) << connect.dump();
    }
    {
        SCOPED_TRACE("a wrong pin, with redials");
        const SRunResult run = RunWithPin("1111", {"connect", "UMTS", "--retry", "2"});
        ASSERT_FALSE(run.bTimedOut);
        EXPECT_EQ(run.iExit, 1);
        const json connect = OnlyConnect(run);
        EXPECT_EQ(connect.value("error_number", 0), 2009) << connect.dump() << run.strStderr;
        EXPECT_TRUE(Contains(connect.value("reason", ""), "attempts")) << "how many attempts are left: " << connect.dump();
        EXPECT_EQ(Sent("AT+CPIN=\"1111\""), 1u) << "a refused PIN is sent once";
        EXPECT_FALSE(HasNumber(run.strStdout + run.strStderr, "1111")) << "the PIN was shown";
        EXPECT_FALSE(HasNumber(ReadFile(m_dir.Path() + "/pin.trace"), "1111")) << "the PIN was traced";
    }
    {
        SCOPED_TRACE("the right pin");
        const SRunResult run = RunWithPin("4321", {"connect", "UMTS"});
        ASSERT_FALSE(run.bTimedOut);
        EXPECT_EQ(run.iExit, 0) << run.strStderr << DaemonLogTail();
        EXPECT_EQ(OnlyConnect(run).value("outcome", ""), "connected") << run.strStdout;
        EXPECT_EQ(Sent("AT+CPIN=\"4321\""), 1u);
        EXPECT_FALSE(HasNumber(run.strStdout + run.strStderr, "4321")) << "the PIN was shown";
        EXPECT_FALSE(HasNumber(ReadFile(m_dir.Path() + "/pin.trace"), "4321")) << "the PIN was traced";
    }
    ExpectNoBearerConnected();
}

class ModemManagerHostPukSim : public ModemManagerHostLockedSim {
protected:
    ModemManagerHostPukSim() { m_strLock = "+CPIN: SIM PUK"; }
};

TEST_F(ModemManagerHostPukSim, ASimThatNeedsItsPukSaysSoAndNothingIsSent) {
    const SRunResult run = RunWithPin("4321", {"connect", "UMTS"});
    ASSERT_FALSE(run.bTimedOut);
    EXPECT_EQ(run.iExit, 1);
    const json connect = OnlyConnect(run);
    EXPECT_EQ(connect.value("error_number", 0), 2010) << connect.dump() << run.strStderr;
    EXPECT_TRUE(Contains(connect.value("next_step", ""), "PUK")) << connect.dump();
    EXPECT_EQ(Sent("AT+CPIN=\"4321\""), 0u);
}

// A modem that does not answer the dial: the dial ends at dial_timeout_ms with the library's
// 2004, not a fixed bound of its own, and the bearer the daemon's dial made does not outlive
// the program, even when the modem connects afterwards.
class ModemManagerHostSilentDial : public ModemManagerHost {
protected:
    std::map<std::string, AtReply> ModemOverrides() const override { return {{"ATD*", AtReply{{}, "", true}}}; }
};

TEST_F(ModemManagerHostSilentDial, TheDialEndsAtItsBoundFromTheSettingsAndLeavesNoBearer) {
    std::string settings = WithRecordFolder(kSettings);
    settings.replace(settings.find("dial_timeout_ms = 60000"), std::string("dial_timeout_ms = 60000").size(),
                     "dial_timeout_ms = 2000");
    m_strSettings = m_dir.Write("bound.ini", settings);
    const SRunResult run = Run({"--json", "connect", "UMTS"});
    ASSERT_FALSE(run.bTimedOut);
    EXPECT_EQ(run.iExit, 1) << run.strStderr;
    SStreams streams;
    std::string why;
    ASSERT_TRUE(ParseOutput(run.strStdout, &streams, &why)) << why;
    const std::vector<json> connects = Results(streams, "connect");
    ASSERT_EQ(connects.size(), 1u) << run.strStdout;
    EXPECT_EQ(connects[0].value("error_number", 0), 2004) << connects[0].dump() << run.strStderr;
    EXPECT_TRUE(connects[0].contains("next_step")) << connects[0].dump();
    m_pModem->AnswerHeld("CONNECT");
    EXPECT_TRUE(m_session.WaitForDaemon([&] { return m_session.BearerPaths(m_strModemPath).empty(); }, kBoundMs))
        << "the bearer of the given-up dial outlived the program\n" << DaemonLogTail();
}

}  // namespace
}  // namespace dialup_e2e
