/*
 * Gives one network link's DNS servers to systemd-resolved and takes them back through synchronous
 * D-Bus calls. Set opens a bus connection and keeps it with the interface index once the servers
 * are accepted; Adopt keeps the same pair without sending anything. That stored connection is the
 * mark that something is to be undone: Revert, which the destructor also runs, does nothing
 * without it and otherwise sends RevertLink, closes the connection and clears both fields.
 */
#include "ResolvedLink.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "MMSupport.h"

namespace resolved_link {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr int kResolvedCallMs = 2000;

// A call to resolved's manager; false with the D-Bus error's name and message in *why.
bool Call(GDBusConnection* connection, const char* method, GVariant* parameters, std::string* why,
          bool* notRunning = nullptr) {
    GError* error = nullptr;
    // The call takes over the floating parameters, so no path here frees them. Without auto-start,
    // an absent resolved comes back as one of the two error names tested below.
    GVariant* reply = g_dbus_connection_call_sync(connection, kService, kPath, kManager, method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kResolvedCallMs, nullptr, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        return true;
    }
    const std::string name = mm_support::ErrorName(error);
    // Written on failure only, so the caller initialises the flag.
    if (notRunning != nullptr) {
        *notRunning = name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                      name == "org.freedesktop.DBus.Error.NameHasNoOwner";
    }
    if (why != nullptr) *why = std::string(method) + ": " + name + " (" + (error != nullptr ? error->message : "?") + ")";
    if (error != nullptr) g_error_free(error);
    return false;
}

// A private connection lives until closed, whatever its references.
void Close(GDBusConnection* connection) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

}  // namespace

CResolvedLink::~CResolvedLink() { Revert(); }

EOutcome CResolvedLink::Set(int ifindex, const std::vector<std::pair<int, std::string>>& servers, bool routeAll,
                            std::string* why) {
    GError* error = nullptr;
    GDBusConnection* connection = mm_support::OpenSystemBus(nullptr, &error);
    if (connection == nullptr) {
        if (why != nullptr) *why = std::string("no system bus: ") + (error != nullptr ? error->message : "?");
        if (error != nullptr) g_error_free(error);
        return EOutcome::kNotRunning;
    }
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iay)"));
    for (const auto& [family, text] : servers) {
        unsigned char bytes[16] = {};
        // Text that does not parse for its family is skipped, and the remaining servers are still
        // sent.
        if (inet_pton(family, text.c_str(), bytes) != 1) continue;
        GVariant* address = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, family == AF_INET ? 4 : 16, 1);
        g_variant_builder_add(&list, "(i@ay)", family, address);
    }
    bool notRunning = false;
    if (!Call(connection, "SetLinkDNS", g_variant_new("(ia(iay))", ifindex, &list), why, &notRunning)) {
        Close(connection);
        return notRunning ? EOutcome::kNotRunning : EOutcome::kFailed;
    }
    // Stored before the domain call, so that Revert can undo the servers if that call fails.
    m_pConnection = connection;
    m_iIndex = ifindex;
    if (routeAll) {
        GVariantBuilder domains;
        g_variant_builder_init(&domains, G_VARIANT_TYPE("a(sb)"));
        g_variant_builder_add(&domains, "(sb)", "~.", TRUE);
        if (!Call(connection, "SetLinkDomains", g_variant_new("(ia(sb))", ifindex, &domains), why)) {
            // Revert passes no error string, so *why keeps the reason SetLinkDomains failed.
            Revert();
            return EOutcome::kFailed;
        }
    }
    return EOutcome::kApplied;
}

bool CResolvedLink::Adopt(int ifindex, std::string* why) {
    // Whatever this object still holds is undone first, since the fields are overwritten below.
    Revert();
    GError* error = nullptr;
    GDBusConnection* connection = mm_support::OpenSystemBus(nullptr, &error);
    if (connection == nullptr) {
        if (why != nullptr) *why = std::string("no system bus: ") + (error != nullptr ? error->message : "?");
        if (error != nullptr) g_error_free(error);
        return false;
    }
    m_pConnection = connection;
    m_iIndex = ifindex;
    return true;
}

void CResolvedLink::Revert() {
    if (m_pConnection == nullptr) return;
    // The result is ignored: the connection is closed and the fields cleared even when resolved
    // refuses or is gone, so a revert is tried once.
    Call(m_pConnection, "RevertLink", g_variant_new("(i)", m_iIndex), nullptr);
    Close(m_pConnection);
    m_pConnection = nullptr;
    m_iIndex = 0;
}

}  // namespace resolved_link
