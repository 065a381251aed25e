// The OS adaptation library over the system's modem daemon (D-Bus org.freedesktop.ModemManager1).
// The plug-in sees the same function and records as on the simulator.
//
// | platform call               | daemon call                                  | fills                                        |
// |-----------------------------|----------------------------------------------|----------------------------------------------|
// | OS_ADAPT_EnumDevicePortInfo | a private connection to the system bus, then | iDeviceCount: the modems, at most 64, in the |
// | (kind kOSAdaptEnumKindModem)| org.freedesktop.DBus.ObjectManager.          | order of their object paths' numbers;        |
// |                             | GetManagedObjects on /org/freedesktop/       | per modem iPortCount: its Modem.Ports        |
// |                             | ModemManager1 (no auto-start), reading each  | entries, at most 16, in the daemon's order;  |
// |                             | modem's org.freedesktop.ModemManager1.Modem  | szPortName: the port's name, cut to 255      |
// |                             | property Ports (a(su): name, port type)      | bytes on a character boundary and terminated |
// |                             |                                              | Everything else (szReserved1, szReserved2,   |
// |                             |                                              | iReserved1, iReserved2, unused slots) is 0,  |
// |                             |                                              | as the simulator leaves it.                  |
//
// | failure                                                        | result                      |
// |----------------------------------------------------------------|-----------------------------|
// | a kind other than kOSAdaptEnumKindModem, a null buffer          | 30001 kResultBadRequest     |
// | no system bus (no address, nothing listening, no answer in 5 s) | 30002 kResultNoBus          |
// | the daemon absent (ServiceUnknown, NameHasNoOwner)              | 30003 kResultDaemonAbsent   |
// | any other daemon error (a time-out, a reply of another shape)   | 30004 kResultDaemonError    |
// On every failure the buffer is left untouched and the cause is traced at level 1, with the
// D-Bus error name beside it.
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MMSupport.h"
#include "OS_Adapt.h"
#include "ThreadCancel.h"
#include "TraceSrv.h"

namespace {

constexpr const char* kModule = "OSAdaptModemManager";
constexpr int kResultBadRequest = 30001;
constexpr int kResultNoBus = 30002;
constexpr int kResultDaemonAbsent = 30003;
constexpr int kResultDaemonError = 30004;
// The whole call, bus connection included, is over within these bounds.
constexpr auto kConnectBound = std::chrono::seconds(5);
constexpr int kCallTimeoutMs = 5000;

constexpr const char* kDaemonName = "org.freedesktop.ModemManager1";
constexpr const char* kDaemonPath = "/org/freedesktop/ModemManager1";
constexpr const char* kModemInterface = "org.freedesktop.ModemManager1.Modem";
constexpr const char* kModemPathPrefix = "/org/freedesktop/ModemManager1/Modem/";
constexpr size_t kPortNameBytes = sizeof(_OS_ADAPT_PORTINFO::szPortName);

using mm_support::ErrorPtr;
using mm_support::GPtr;
using mm_support::VariantPtr;

void Trace(int level, const std::string& text) { TraceSrv_Trace(level, kModule, text.c_str()); }

// Cancels a blocking GLib call that outlives its bound: connecting to a bus whose socket accepts
// but never answers has no time-out of its own.
class CDeadline {
public:
    explicit CDeadline(std::chrono::milliseconds bound) : m_pCancellable(g_cancellable_new()) {
        m_thread = std::thread([this, bound] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_wake.wait_for(lock, bound, [this] { return m_bDone; })) {
                g_cancellable_cancel(m_pCancellable.get());
            }
        });
    }
    ~CDeadline() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bDone = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    CDeadline(const CDeadline&) = delete;
    CDeadline& operator=(const CDeadline&) = delete;
    GCancellable* Cancellable() const { return m_pCancellable.get(); }

private:
    GPtr<GCancellable> m_pCancellable;
    std::mutex m_mutex;  // guards m_bDone; a leaf lock
    std::condition_variable m_wake;
    bool m_bDone = false;
    std::thread m_thread;
};

struct SModem {
    std::string strPath;
    unsigned long ulIndex = 0;
    std::vector<std::string> listPorts;
};

// The number at the end of a modem's object path, so Modem/10 comes after Modem/9.
unsigned long ModemIndex(const std::string& path) {
    const size_t slash = path.rfind('/');
    return std::strtoul(path.c_str() + (slash == std::string::npos ? 0 : slash + 1), nullptr, 10);
}

// Copies name into a port field: at most its size less one byte, never ending inside a UTF-8
// sequence, always terminated.
void CopyPortName(const std::string& name, char* field) {
    size_t n = std::min(name.size(), kPortNameBytes - 1);
    if (n < name.size()) {
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(field, name.data(), n);
    field[n] = '\0';
}

// The modems in the reply of GetManagedObjects (a{oa{sa{sv}}}), ordered by their numbers.
std::vector<SModem> ReadModems(GVariant* objects) {
    std::vector<SModem> modems;
    GVariantIter objectIter;
    g_variant_iter_init(&objectIter, objects);
    const gchar* path = nullptr;
    GVariant* rawInterfaces = nullptr;
    while (g_variant_iter_next(&objectIter, "{&o@a{sa{sv}}}", &path, &rawInterfaces)) {
        VariantPtr interfaces(rawInterfaces);
        VariantPtr properties(g_variant_lookup_value(interfaces.get(), kModemInterface, G_VARIANT_TYPE("a{sv}")));
        if (!properties || std::strncmp(path, kModemPathPrefix, std::strlen(kModemPathPrefix)) != 0) continue;
        SModem modem;
        modem.strPath = path;
        modem.ulIndex = ModemIndex(modem.strPath);
        VariantPtr ports(g_variant_lookup_value(properties.get(), "Ports", G_VARIANT_TYPE("a(su)")));
        if (ports) {
            GVariantIter portIter;
            g_variant_iter_init(&portIter, ports.get());
            const gchar* name = nullptr;
            guint32 type = 0;
            while (g_variant_iter_next(&portIter, "(&su)", &name, &type)) modem.listPorts.emplace_back(name);
        }
        modems.push_back(std::move(modem));
    }
    std::sort(modems.begin(), modems.end(), [](const SModem& a, const SModem& b) {
        return a.ulIndex != b.ulIndex ? a.ulIndex < b.ulIndex : a.strPath < b.strPath;
    });
    return modems;
}

int TraceDaemonFailure(const GError* error) {
    const std::string name = mm_support::ErrorName(error);
    const bool absent = name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                        name == "org.freedesktop.DBus.Error.NameHasNoOwner";
    const int result = absent ? kResultDaemonAbsent : kResultDaemonError;
    Trace(1, std::string("OS_ADAPT_EnumDevicePortInfo: ") +
                 (absent ? "the modem service (ModemManager) is not running" : "the modem service failed") + " (" +
                 name + ": " + (error != nullptr ? error->message : "") + ") -> " + std::to_string(result));
    return result;
}

int Enumerate(_OS_ADAPT_DEVICEBUFFER* buffer) {
    GPtr<GDBusConnection> connection;
    {
        CDeadline deadline(kConnectBound);
        GError* rawError = nullptr;
        connection.reset(mm_support::OpenSystemBus(deadline.Cancellable(), &rawError));
        ErrorPtr error(rawError);
        if (!connection) {
            Trace(1, "OS_ADAPT_EnumDevicePortInfo: no system bus (" + mm_support::ErrorName(error.get()) + ": " +
                         (error ? error->message : "") + ") -> " + std::to_string(kResultNoBus));
            return kResultNoBus;
        }
    }
    GError* rawError = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(connection.get(), kDaemonName, kDaemonPath,
                                                 "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                                                 G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                 kCallTimeoutMs, nullptr, &rawError));
    ErrorPtr error(rawError);
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    if (!reply) return TraceDaemonFailure(error.get());

    VariantPtr objects(g_variant_get_child_value(reply.get(), 0));
    const std::vector<SModem> modems = ReadModems(objects.get());
    if (modems.size() > static_cast<size_t>(kOSAdaptMaxDevices)) {
        Trace(2, "OS_ADAPT_EnumDevicePortInfo: " + std::to_string(modems.size()) + " modems, the first " +
                     std::to_string(kOSAdaptMaxDevices) + " listed");
    }
    // Laid out aside and copied in one piece, so no failure on the way leaves the caller's buffer
    // half-written.
    std::unique_ptr<_OS_ADAPT_DEVICEBUFFER> filled(new _OS_ADAPT_DEVICEBUFFER);
    std::memset(filled.get(), 0, sizeof(*filled));
    const size_t deviceCount = std::min(modems.size(), static_cast<size_t>(kOSAdaptMaxDevices));
    filled->iDeviceCount = static_cast<int32_t>(deviceCount);
    for (size_t i = 0; i < deviceCount; ++i) {
        const SModem& modem = modems[i];
        _OS_ADAPT_DEVICEINFO& device = filled->devices[i];
        const size_t portCount = std::min(modem.listPorts.size(), static_cast<size_t>(kOSAdaptMaxPorts));
        if (portCount < modem.listPorts.size()) {
            Trace(2, "OS_ADAPT_EnumDevicePortInfo: " + modem.strPath + " has " +
                         std::to_string(modem.listPorts.size()) + " ports, the first " +
                         std::to_string(kOSAdaptMaxPorts) + " listed");
        }
        device.iPortCount = static_cast<int32_t>(portCount);
        for (size_t j = 0; j < portCount; ++j) CopyPortName(modem.listPorts[j], device.ports[j].szPortName);
    }
    Trace(3, "OS_ADAPT_EnumDevicePortInfo: " + std::to_string(deviceCount) + " modems");
    std::memcpy(buffer, filled.get(), sizeof(*buffer));
    return kOSAdaptEnumSuccess;
}

}  // namespace

extern "C" {

DIALUP_CATCHES_THREAD_CANCEL OS_ADAPT_API int DIALUP_CALL OS_ADAPT_EnumDevicePortInfo(int kind,
                                                                           _OS_ADAPT_DEVICEBUFFER* buffer) {
    try {
        if (buffer == nullptr || kind != kOSAdaptEnumKindModem) {
            Trace(1, std::string("OS_ADAPT_EnumDevicePortInfo: ") +
                         (buffer == nullptr ? "no buffer" : "unknown kind " + std::to_string(kind)) + " -> " +
                         std::to_string(kResultBadRequest));
            return kResultBadRequest;
        }
        return Enumerate(buffer);
    } DIALUP_CATCH_ALL {
        // Only an allocation failure comes this far, before the buffer is written.
        TraceSrv_Trace(1, kModule, "OS_ADAPT_EnumDevicePortInfo: out of memory -> 30004");
        return kResultDaemonError;
    }
}

}  // extern "C"
