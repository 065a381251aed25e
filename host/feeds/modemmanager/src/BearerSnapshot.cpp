// Bearers are read with plain D-Bus calls on the caller's thread, not through the loop's object
// manager: the snapshot must be the daemon's state now, not the last one the loop dispatched, and
// a caller waiting on it must not wait behind the loop's own work.
#include "BearerSnapshot.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "MMSupport.h"
#include "ModemPreparation.h"
#include "TraceSrv.h"

namespace mm_host {

namespace {

constexpr const char* kModule = "MMHostFeed";
constexpr const char* kDaemonName = "org.freedesktop.ModemManager1";
constexpr const char* kBearerInterface = "org.freedesktop.ModemManager1.Bearer";

using mm_support::ErrorPtr;
using mm_support::VariantPtr;

// Milliseconds left before deadline, at least 1 while any is left, 0 once it has passed.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::max<long long>(1, left));
}

std::string StringOf(GVariant* dict, const char* key) {
    const gchar* text = nullptr;
    return g_variant_lookup(dict, key, "&s", &text) && text != nullptr ? std::string(text) : std::string();
}

uint32_t NumberOf(GVariant* dict, const char* key) {
    guint32 value = 0;
    return g_variant_lookup(dict, key, "u", &value) ? value : 0;
}

// The byte counts of the bearer's interface from the kernel, for the counts the daemon does not
// keep (a PPP link, a net port whose modem gives no Stats).
void FillKernelCounts(SBearerInfo* bearer) {
    const std::string& interface = bearer->strInterface;
    // An interface name of the kernel's kind only: it becomes part of a path below.
    if (interface.empty() || interface.size() > 15 || interface.find_first_of("/.") != std::string::npos) return;
    const auto counter = [&](const char* name) -> int64_t {
        std::ifstream file("/sys/class/net/" + interface + "/statistics/" + name);
        long long value = -1;
        return file >> value && value >= 0 ? static_cast<int64_t>(value) : -1;
    };
    const int64_t rx = counter("rx_bytes");
    const int64_t tx = counter("tx_bytes");
    if (rx >= 0) bearer->iRxBytes = rx;
    if (tx >= 0) bearer->iTxBytes = tx;
}

// The link the daemon backend's dial-up library runs on a bearer, where that library is the one
// loaded: pppd's on a PPP port, or the DHCP lease it applied to a net port. Its interface,
// addresses, DNS and MTU in place of the daemon's (which only names the port, or says "dhcp"),
// and the interface's own byte counts from the kernel where it has them. Nothing when the
// simulated library is loaded or no link of its own is up on the bearer.
void FillOwnLink(SBearerInfo* bearer) {
    using GetPppLinkFn = int (*)(const char*, char*, int);
    void* library = dlopen("libOSDialUp.so", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return;
    auto getLink = reinterpret_cast<GetPppLinkFn>(dlsym(library, "OS_DIALUP_MM_GetPppLink"));
    char buffer[512] = {};
    const bool got = getLink != nullptr && getLink(bearer->strBearerPath.c_str(), buffer, sizeof(buffer)) == 0;
    dlclose(library);
    if (!got) return;
    std::istringstream in(buffer);
    std::string interface, local, peer;
    uint32_t mtu = 0;
    if (!(in >> interface >> local >> peer >> mtu)) return;
    bearer->strInterface = interface;
    // A lease's address comes with its prefix; a PPP link is point-to-point.
    const size_t slash = local.find('/');
    uint32_t prefix = 32;
    if (slash != std::string::npos) {
        const std::string digits = local.substr(slash + 1);
        if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos) return;
        prefix = static_cast<uint32_t>(std::stoul(digits));
        if (prefix > 32) return;
        local.resize(slash);
    }
    bearer->strAddress = local;
    bearer->uPrefix = prefix;
    bearer->strGateway = peer == "-" ? std::string() : peer;
    bearer->listDns.clear();
    for (std::string dns; in >> dns;) bearer->listDns.push_back(dns);
    bearer->uMtu = mtu;
    FillKernelCounts(bearer);
}

void FillBearer(GVariant* properties, SBearerInfo* bearer) {
    gboolean connected = FALSE;
    if (g_variant_lookup(properties, "Connected", "b", &connected)) bearer->bConnected = connected != FALSE;
    bearer->strInterface = StringOf(properties, "Interface");
    VariantPtr stats(g_variant_lookup_value(properties, "Stats", G_VARIANT_TYPE("a{sv}")));
    if (stats) {
        guint32 duration = 0;
        guint64 bytes = 0;
        if (g_variant_lookup(stats.get(), "duration", "u", &duration)) bearer->iDurationSeconds = duration;
        if (g_variant_lookup(stats.get(), "rx-bytes", "t", &bytes) && bytes <= G_MAXINT64) {
            bearer->iRxBytes = static_cast<int64_t>(bytes);
        }
        if (g_variant_lookup(stats.get(), "tx-bytes", "t", &bytes) && bytes <= G_MAXINT64) {
            bearer->iTxBytes = static_cast<int64_t>(bytes);
        }
    }
    VariantPtr ip4(g_variant_lookup_value(properties, "Ip4Config", G_VARIANT_TYPE("a{sv}")));
    bearer->strIpMethod = IpMethodName(ip4 ? NumberOf(ip4.get(), "method") : 0);
    if (bearer->strIpMethod == std::string("ppp")) {
        // The daemon hands a PPP bearer's port over and counts nothing on it: its zeros mean
        // "not counted", shown as unknown rather than as a link that carried nothing.
        if (bearer->iDurationSeconds == 0) bearer->iDurationSeconds = -1;
        if (bearer->iRxBytes == 0) bearer->iRxBytes = -1;
        if (bearer->iTxBytes == 0) bearer->iTxBytes = -1;
    }
    if (!ip4) return;
    if (bearer->strIpMethod == std::string("ppp")) {
        FillOwnLink(bearer);
        return;
    }
    if (bearer->strIpMethod == std::string("dhcp")) {
        // The daemon knows nothing of the lease: the library that applied it does.
        if (bearer->bConnected) FillOwnLink(bearer);
        return;
    }
    bearer->strAddress = StringOf(ip4.get(), "address");
    bearer->uPrefix = NumberOf(ip4.get(), "prefix");
    bearer->strGateway = StringOf(ip4.get(), "gateway");
    for (const char* key : {"dns1", "dns2", "dns3"}) {
        std::string dns = StringOf(ip4.get(), key);
        if (!dns.empty()) bearer->listDns.push_back(std::move(dns));
    }
    bearer->uMtu = NumberOf(ip4.get(), "mtu");
    VariantPtr ip6(g_variant_lookup_value(properties, "Ip6Config", G_VARIANT_TYPE("a{sv}")));
    if (ip6 && NumberOf(ip6.get(), "method") == 2) {
        bearer->strAddress6 = StringOf(ip6.get(), "address");
        bearer->uPrefix6 = NumberOf(ip6.get(), "prefix");
        bearer->strGateway6 = StringOf(ip6.get(), "gateway");
        for (const char* key : {"dns1", "dns2", "dns3"}) {
            std::string dns = StringOf(ip6.get(), key);
            if (!dns.empty()) bearer->listDns.push_back(std::move(dns));
        }
        if (bearer->uMtu == 0) bearer->uMtu = NumberOf(ip6.get(), "mtu");
    }
    // A net port the library configured: where the daemon counts nothing, the kernel does.
    if (bearer->strIpMethod == std::string("static") && bearer->bConnected &&
        (bearer->iRxBytes < 0 || bearer->iTxBytes < 0)) {
        FillKernelCounts(bearer);
    }
}

}  // namespace

const char* IpMethodName(uint32_t method) {
    switch (method) {
        case 1: return "ppp";
        case 2: return "static";
        case 3: return "dhcp";
        default: return "unknown";
    }
}

std::vector<SBearerInfo> ReadBearers(GDBusConnection* connection, std::chrono::milliseconds bound) {
    std::vector<SBearerInfo> bearers;
    if (connection == nullptr) return bearers;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    ForEachModemObject(connection, RemainingMs(deadline), "Bearers", [&](const char* modemPath, GVariant* modem,
                                                                          GVariant*) {
        VariantPtr paths(g_variant_lookup_value(modem, "Bearers", G_VARIANT_TYPE("ao")));
        if (!paths) return true;
        GVariantIter pathIter;
        g_variant_iter_init(&pathIter, paths.get());
        const gchar* bearerPath = nullptr;
        while (g_variant_iter_next(&pathIter, "&o", &bearerPath)) {
            SBearerInfo bearer;
            bearer.strBearerPath = bearerPath;
            bearer.strModemPath = modemPath;
            const int timeoutMs = RemainingMs(deadline);
            if (timeoutMs == 0) {
                TraceSrv_Trace(2, kModule, ("Bearers: out of time before " + bearer.strBearerPath).c_str());
                return false;
            }
            GError* rawPropertiesError = nullptr;
            VariantPtr properties(g_dbus_connection_call_sync(
                connection, kDaemonName, bearerPath, "org.freedesktop.DBus.Properties", "GetAll",
                g_variant_new("(s)", kBearerInterface), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                timeoutMs, nullptr, &rawPropertiesError));
            ErrorPtr propertiesError(rawPropertiesError);
            if (!properties) {
                // Gone between the two calls, or the daemon stopped answering: left out.
                TraceSrv_Trace(2, kModule, ("Bearers: " + bearer.strBearerPath + " unreadable (" +
                                            mm_support::ErrorName(propertiesError.get()) + ")").c_str());
                continue;
            }
            VariantPtr dict(g_variant_get_child_value(properties.get(), 0));
            FillBearer(dict.get(), &bearer);
            bearers.push_back(std::move(bearer));
        }
        return true;
    });
    return bearers;
}

}  // namespace mm_host
