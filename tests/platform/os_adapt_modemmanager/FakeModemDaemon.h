// A stand-in for the modem daemon's object manager on the test's private bus: it owns the
// daemon's name and answers GetManagedObjects with whatever object list the test gives it (or a
// D-Bus error), so a test can hand the library more modems, ports and longer names than the real
// daemon would ever make from emulated modems.
#pragma once

#include <gio/gio.h>

#include <string>
#include <thread>
#include <vector>

namespace dialup_test {

class CFakeModemDaemon {
public:
    CFakeModemDaemon() = default;
    ~CFakeModemDaemon() { Stop(); }
    CFakeModemDaemon(const CFakeModemDaemon&) = delete;
    CFakeModemDaemon& operator=(const CFakeModemDaemon&) = delete;

    // objects: the a{oa{sa{sv}}} to answer, taken over (floating references are sunk). With
    // errorName set, every call is answered with that error instead.
    bool Start(const std::string& busAddress, GVariant* objects, const std::string& errorName, std::string* reason);
    void Stop();

private:
    static void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                             GDBusMethodInvocation* invocation, gpointer self);

    GMainContext* m_pContext = nullptr;
    GMainLoop* m_pLoop = nullptr;
    GDBusConnection* m_pConnection = nullptr;
    GDBusNodeInfo* m_pNode = nullptr;
    GVariant* m_pObjects = nullptr;
    std::string m_strErrorName;
    guint m_uRegistration = 0;
    std::thread m_thread;
};

// An a{sv} of a modem's interface with the given port names in its Ports property.
GVariant* ModemWithPorts(const std::vector<std::string>& ports);

}  // namespace dialup_test
