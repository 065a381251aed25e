// dialup-host.exe --backend ras as a user runs it, on the stand-in rasapi32.dll (scripted through
// RASSTANDIN_SCRIPT, since the program is a process of its own) and modems the test makes
// through SetupAPI: the host's device manager learns the modem from the system, the dial names
// it, and nothing speaks of the simulated modem.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeModems.h"
#include "HostRun.h"

namespace {

using dialup_e2e::CTempDir;
using dialup_e2e::HostProgram;
using dialup_e2e::ReadFile;
using dialup_e2e::RunHost;
using dialup_e2e::SRunOptions;
using dialup_e2e::SRunResult;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every state of a dial that comes up (RASCS_ numbers), ending in RASCS_Connected.
const char kFullDial[] = "RASSTANDIN_SCRIPT=0,1,2,3,4,5,14,8192";

class RasHostTest : public ::testing::Test {
protected:
    SRunResult Run(std::vector<std::string> args, const std::string& script = kFullDial) {
        args.insert(args.begin(), {HostProgram(), "--backend", "ras", "--trace", m_trace});
        SRunOptions options;
        options.listEnv.push_back(script);
        options.iTimeoutMs = 60000;
        const SRunResult run = RunHost(args, options);
        EXPECT_FALSE(run.bTimedOut);
        return run;
    }
    std::string Trace() const { return ReadFile(m_trace); }

    CTempDir m_dir;
    const std::string m_trace = m_dir.Path() + "/ras.trace";
    FakeModems m_modems;
};

TEST_F(RasHostTest, ConnectDialsTheSystemsModemWithTheShippedSettings) {
    ASSERT_TRUE(m_modems.Add(L"ROOT\\MODEM\\0911", L"Host Modem One", L"COM7"));
    const SRunResult run = Run({"connect", "UMTS"});
    EXPECT_EQ(run.iExit, 0) << run.strStdout << run.strStderr;
    EXPECT_TRUE(Contains(run.strStdout, "backend: ras, modem Host Modem One on COM7")) << run.strStdout;
    // The simulated modem's settings are no part of a run over the system.
    EXPECT_FALSE(Contains(run.strStdout, "modem: ")) << run.strStdout;
    EXPECT_FALSE(Contains(run.strStdout, "network usable")) << run.strStdout;
    EXPECT_FALSE(Contains(run.strStdout, "7528")) << run.strStdout;
    EXPECT_TRUE(Contains(run.strStdout, "  7523  connected")) << run.strStdout;
    EXPECT_TRUE(Contains(run.strStdout, "connected: UMTS on Host Modem One")) << run.strStdout;
    EXPECT_FALSE(Contains(run.strStdout, "(no device)")) << run.strStdout;
    // The phone-book entry names the modem, so a real system can match it to its device.
    EXPECT_TRUE(Contains(Trace(), "phone-book entry UMTS: device modem Host Modem One, number *99#")) << Trace();
}

TEST_F(RasHostTest, TheModemTheProfileNamesIsTheOneDialled) {
    ASSERT_TRUE(m_modems.Add(L"ROOT\\MODEM\\0912", L"Host Modem One", L"COM7"));
    ASSERT_TRUE(m_modems.Add(L"ROOT\\MODEM\\0913", L"Host Modem Two", L"COM9"));
    const std::string settings = m_dir.Write("two.ini",
                                             "[host]\ndefault_profile = Two\n"
                                             "[profile:Two]\nphone_number = *99#\ndevice_name = Host Modem Two\n"
                                             "[profile:Elsewhere]\nphone_number = *99#\ndevice_name = Gone Modem\n");
    const SRunResult run = Run({"--settings", settings, "connect", "Two"});
    EXPECT_EQ(run.iExit, 0) << run.strStdout << run.strStderr;
    EXPECT_TRUE(Contains(Trace(), "phone-book entry Two: device modem Host Modem Two, number *99#")) << Trace();
    EXPECT_TRUE(Contains(run.strStdout, "connected: Two on Host Modem Two")) << run.strStdout;

    // A modem the system does not have: the system's modem is dialled, and the user is told.
    const SRunResult other = Run({"--settings", settings, "connect", "Elsewhere"});
    EXPECT_EQ(other.iExit, 0) << other.strStdout << other.strStderr;
    EXPECT_TRUE(Contains(other.strStderr, "the system has no modem Gone Modem; dialling Host Modem One"))
        << other.strStderr;
    EXPECT_TRUE(Contains(Trace(), "phone-book entry Elsewhere: device modem Host Modem One")) << Trace();
}

TEST_F(RasHostTest, DevicesShowsTheFriendlyNameBesideThePort) {
    ASSERT_TRUE(m_modems.Add(L"ROOT\\MODEM\\0914", L"Host Modem One", L"COM7"));
    const SRunResult run = Run({"devices"});
    EXPECT_EQ(run.iExit, 0) << run.strStderr;
    EXPECT_TRUE(Contains(run.strStdout, "COM7 (Host Modem One)")) << run.strStdout;
    const SRunResult json = Run({"--json", "devices"});
    EXPECT_TRUE(Contains(json.strStdout, "\"name\":\"Host Modem One\"")) << json.strStdout;
}

TEST_F(RasHostTest, WithoutAModemInstalledTheStartSaysSoAndTheDialFindsNoDevice) {
    const SRunResult run = Run({"connect", "UMTS"});
    EXPECT_EQ(run.iExit, 1) << run.strStdout << run.strStderr;
    EXPECT_TRUE(Contains(run.strStdout, "backend: ras, no modem installed")) << run.strStdout;
    EXPECT_FALSE(Contains(run.strStdout, "Simulated Modem")) << run.strStdout;
    EXPECT_TRUE(Contains(run.strStderr, "the system has no modem installed")) << run.strStderr;
    EXPECT_TRUE(Contains(run.strStdout, "7528")) << run.strStdout;
}

}  // namespace
