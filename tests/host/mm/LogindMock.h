// logind, mocked on the test's private bus by python3-dbusmock's logind template, so a test can
// make the system go to sleep and wake up. The mock is stopped by process id when it ends.
#pragma once

#include <gio/gio.h>

#include <string>

#include "ModemManagerSession.h"

namespace dialup_test {

class CLogindMock {
public:
    CLogindMock() = default;
    ~CLogindMock() { Stop(); }
    CLogindMock(const CLogindMock&) = delete;
    CLogindMock& operator=(const CLogindMock&) = delete;

    // Starts the mock on the bus of connection (its address in DBUS_SYSTEM_BUS_ADDRESS) and
    // waits, bounded, until it owns org.freedesktop.login1.
    bool Start(GDBusConnection* connection, std::string* reason);
    void Stop();
    // Emits Manager.PrepareForSleep(start) from the mock.
    bool EmitPrepareForSleep(bool start, std::string* reason);

private:
    CChildProcess m_process;
    GDBusConnection* m_pConnection = nullptr;  // the test session's; not owned
};

// True when name has an owner on the bus of connection.
bool BusNameHasOwner(GDBusConnection* connection, const char* name);

}  // namespace dialup_test
