// System services mocked on the test's private bus by python3-dbusmock's templates: logind, so a
// test can make the system go to sleep and wake up, and the policy service, so the modem daemon
// grants the calls that ask it. Each mock is stopped by process id when it ends.
#pragma once

#include <gio/gio.h>

#include <string>

#include "ModemManagerSession.h"

namespace dialup_test {

class CDbusMock {
public:
    CDbusMock() = default;
    ~CDbusMock() { Stop(); }
    CDbusMock(const CDbusMock&) = delete;
    CDbusMock& operator=(const CDbusMock&) = delete;

    // Start the mock on the bus of connection (its address in DBUS_SYSTEM_BUS_ADDRESS) and wait,
    // bounded, until it owns its service's name.
    bool StartLogind(GDBusConnection* connection, std::string* reason);
    // The policy service, granting every action.
    bool StartPolicyService(GDBusConnection* connection, std::string* reason);
    void Stop();
    // Emits logind's Manager.PrepareForSleep(start) from the mock.
    bool EmitPrepareForSleep(bool start, std::string* reason);

private:
    bool StartTemplate(GDBusConnection* connection, const char* templateName, const char* busName,
                       std::string* reason);

    CChildProcess m_process;
    GDBusConnection* m_pConnection = nullptr;  // the test session's; not owned
};

// True when name has an owner on the bus of connection.
bool BusNameHasOwner(GDBusConnection* connection, const char* name);

}  // namespace dialup_test
