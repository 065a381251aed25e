// The modem daemon, run privately for one test: a bus of its own, the daemon in its test mode
// on it, and modems made from emulated AT ports through the daemon's Test interface. Both
// processes are stopped by process id when the session ends, whatever the test did.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dialup_test {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
struct GVariantUnref {
    void operator()(GVariant* value) const {
        if (value != nullptr) {
            g_variant_unref(value);
        }
    }
};
struct GErrorFree {
    void operator()(GError* error) const {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// A child process started with posix_spawn and stopped by its pid (TERM, then KILL after a
// bounded wait).
class CChildProcess {
public:
    CChildProcess() = default;
    ~CChildProcess() { Stop(); }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;
    bool Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int stdoutFd,
               std::string* reason);
    void Stop();
    // As Stop: its exit status, -1 when it did not exit by itself after SIGTERM.
    int Terminate();
    // Ends it at once, as a crash would (KILL), and reaps it within a bound.
    void Kill();
    bool Running();
    int Pid() const { return m_pid; }

private:
    int m_pid = -1;
};

class CModemManagerSession {
public:
    CModemManagerSession() = default;
    ~CModemManagerSession() { Stop(); }
    CModemManagerSession(const CModemManagerSession&) = delete;
    CModemManagerSession& operator=(const CModemManagerSession&) = delete;

    // Starts the private bus only; StartDaemon then runs the modem daemon on it.
    bool StartBus(std::string* reason);
    bool StartDaemon(std::string* reason);
    bool Start(std::string* reason) { return StartBus(reason) && StartDaemon(reason); }
    void StopDaemon();
    // The daemon dies at once: no clean-up of its modems on the bus before its name goes.
    void KillDaemon() { m_daemon.Kill(); }
    void Stop();
    // Starts a policy service on the private bus that grants every action, for the daemon's
    // calls that ask it (InhibitDevice); without one they are refused.
    bool StartPolicyService(std::string* reason);

    const std::string& BusAddress() const { return m_strBusAddress; }
    GDBusConnection* Connection() const { return m_pConnection.get(); }
    int DaemonPid() const { return m_daemon.Pid(); }

    // Asks the daemon for a generic AT modem on the abstract socket socketName and waits (bounded)
    // for its object; *modemPath is the object path.
    bool AddModem(const std::string& socketName, std::string* modemPath, std::string* reason);
    // Object paths of the modems the daemon exports now.
    std::vector<std::string> ModemPaths();
    // The modem's State property (MMModemState), or -100 when it cannot be read.
    int ModemState(const std::string& modemPath);
    bool WaitModemState(const std::string& modemPath, int atLeast, int boundMs);
    bool EnableModem(const std::string& modemPath, std::string* reason);
    // Takes the modem's device from the daemon or gives it back (Manager.InhibitDevice): the
    // daemon removes the modem object as it does when the device goes away, and makes a new
    // one when the device is given back. *deviceId is the modem's Device property, read when
    // inhibiting, needed to give it back.
    bool InhibitModem(const std::string& modemPath, bool inhibit, std::string* deviceId, std::string* reason);
    // The modem's Bearers property, empty when it cannot be read.
    std::vector<std::string> BearerPaths(const std::string& modemPath);
    // The bearer's Connected property; false when it cannot be read.
    bool BearerConnected(const std::string& bearerPath);
    // What another client of the daemon does with bearers: Modem.CreateBearer (with this APN),
    // Bearer.Connect, Bearer.Disconnect, Modem.DeleteBearer.
    bool CreateBearer(const std::string& modemPath, const std::string& apn, std::string* bearerPath,
                      std::string* reason);
    bool ConnectBearer(const std::string& bearerPath, std::string* reason);
    bool DisconnectBearer(const std::string& bearerPath, std::string* reason);
    bool DeleteBearer(const std::string& modemPath, const std::string& bearerPath, std::string* reason);
    // The daemon's log so far, for a failing test to show.
    std::string DaemonLog() const;
    // Waits until pred() holds, checking again whenever the daemon emits a signal (an object
    // added or removed, a property changed), at most boundMs of real time.
    bool WaitForDaemon(const std::function<bool()>& pred, int boundMs);

private:
    bool HasOwner(const char* name);
    // A method call to the daemon that returns nothing the caller needs but success.
    bool Call(const std::string& path, const char* interface, const char* method, GVariant* parameters,
              std::string* reason, GVariant** reply = nullptr);

    CChildProcess m_bus;
    CChildProcess m_daemon;
    CChildProcess m_policy;
    std::string m_strBusAddress;
    std::string m_strDirectory;
    ConnectionPtr m_pConnection;
    // Signals of the daemon are dispatched here, only while a test waits in WaitForDaemon.
    GMainContext* m_pContext = nullptr;
    guint m_uSubscription = 0;
};

// Where the modem daemon is, or empty with the package to install in *missing.
std::string FindModemDaemon(std::string* missing);

// A folder of this test process for the library's link records ([ModemManager]
// link_record_dir), removed when the process ends: the tests never touch the system's, and
// tests running at once never read one another's.
const std::string& TestRecordFolder();

}  // namespace dialup_test
