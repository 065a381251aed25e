// The test bed itself: the private daemon finds the emulated modem, brings it to registered
// and dials over it, with only the answers the emulator scripts.
#include <gtest/gtest.h>

#include <sstream>

#include "AtModemEmulator.h"
#include "ModemManagerSession.h"

using namespace dialup_test;

namespace {

// States are compared as "at least", so a modem that goes past 8 still counts as registered.
constexpr int kModemRegistered = 8;  // MM_MODEM_STATE_REGISTERED
constexpr int kModemDisabled = 3;    // MM_MODEM_STATE_DISABLED

std::string Join(const std::vector<std::string>& lines) {
    std::ostringstream out;
    for (const auto& l : lines) {
        out << "  " << l << "\n";
    }
    return out.str();
}

// Probing has to finish before Enable is called, and registration follows enabling, so the test
// waits twice around the call. A missed state is an EXPECT, so the run goes on and still prints
// the commands.
TEST(ModemManagerHarness, EmulatedModemIsProbedEnabledAndRegistered) {
    CModemManagerSession session;
    std::string reason;
    ASSERT_TRUE(session.Start(&reason)) << reason;
    // The process id keeps parallel runs apart, as abstract socket names are shared across the
    // machine. AddModem below must be given exactly the same name.
    CAtModemEmulator modem("abstract:dialup-harness-" + std::to_string(::getpid()));
    ASSERT_TRUE(modem.Start(&reason)) << reason;

    std::string path;
    ASSERT_TRUE(session.AddModem("abstract:dialup-harness-" + std::to_string(::getpid()), &path, &reason)) << reason;
    EXPECT_TRUE(session.WaitModemState(path, kModemDisabled, 20000))
        << "state " << session.ModemState(path) << "\ncommands:\n" << Join(modem.Commands());
    ASSERT_TRUE(session.EnableModem(path, &reason)) << reason << "\ncommands:\n" << Join(modem.Commands());
    EXPECT_TRUE(session.WaitModemState(path, kModemRegistered, 20000))
        << "state " << session.ModemState(path) << "\ncommands:\n" << Join(modem.Commands());
    // Recorded on success too, so a passing run also shows the dialogue.
    RecordProperty("commands", Join(modem.Commands()));
    std::cout << "commands:\n" << Join(modem.Commands()) << "unscripted:\n" << Join(modem.UnscriptedCommands());
}

}  // namespace
