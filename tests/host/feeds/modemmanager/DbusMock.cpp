/*
 * Runs a python3-dbusmock template as a child process and steers it over D-Bus. Both start methods
 * go through StartTemplate, which spawns the process, keeps the connection and waits until the
 * service's name is owned. Later calls go to the mock's own control interface over D-Bus, so they
 * need a successful start first. One object holds one process, so a test that wants both services
 * uses two objects.
 */
#include "DbusMock.h"

#include <chrono>

#include "TestSupport.h"

namespace dialup_test {

namespace {
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kPolicyName = "org.freedesktop.PolicyKit1";
// The system python: the mock library is a Debian package, not in other interpreters on PATH.
constexpr const char* kSystemPython = "/usr/bin/python3";
// Bounds the wait for the interpreter to start and the template to claim its name; a start that
// works ends the wait sooner.
constexpr auto kStartBound = std::chrono::seconds(20);
}  // namespace

bool BusNameHasOwner(GDBusConnection* connection, const char* name) {
    // Asks the bus itself and not the service, so the question does not start one. A failed call
    // leaves reply null and counts as no owner.
    VariantPtr reply(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                 G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                 nullptr));
    // g_variant_get writes a gboolean, which is an int; a C++ bool would be too small for it.
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned != FALSE;
}

bool CDbusMock::StartLogind(GDBusConnection* connection, std::string* reason) {
    return StartTemplate(connection, "logind", kLogindName, reason);
}

bool CDbusMock::StartPolicyService(GDBusConnection* connection, std::string* reason) {
    if (!StartTemplate(connection, "polkitd", kPolicyName, reason)) return false;
    // AllowUnknown makes the mock grant actions it has no entry for. If this call fails the mock
    // is still running, and Stop or the destructor ends it.
    GError* rawError = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(connection, kPolicyName, "/org/freedesktop/PolicyKit1/Authority",
                                                 "org.freedesktop.DBus.Mock", "AllowUnknown",
                                                 g_variant_new("(b)", TRUE), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                 nullptr, &rawError));
    ErrorPtr error(rawError);
    if (!reply) {
        *reason = std::string("AllowUnknown failed: ") + (error ? error->message : "?");
        return false;
    }
    return true;
}

bool CDbusMock::StartTemplate(GDBusConnection* connection, const char* templateName, const char* busName,
                              std::string* reason) {
    m_pConnection = connection;
    if (!m_process.Spawn({kSystemPython, "-m", "dbusmock", "--template", templateName}, {}, -1, reason)) {
        return false;
    }
    // The wait also ends when the process exits, so a broken start does not use up the full bound.
    // The second check then tells which of the two happened.
    if (!WaitUntil([&] { return BusNameHasOwner(connection, busName) || !m_process.Running(); }, kStartBound) ||
        !BusNameHasOwner(connection, busName)) {
        *reason = std::string("the ") + templateName +
                  " mock did not appear on the bus (is python3-dbusmock installed for /usr/bin/python3?)";
        m_process.Stop();
        return false;
    }
    return true;
}

void CDbusMock::Stop() { m_process.Stop(); }

bool CDbusMock::EmitPrepareForSleep(bool start, std::string* reason) {
    // g_variant_new takes over the builder's content, so it needs no clearing afterwards.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_boolean(start ? TRUE : FALSE));
    GError* rawError = nullptr;
    // Needs StartLogind first: m_pConnection is null until then. The "b" tells the mock the
    // signature of the signal it sends.
    VariantPtr reply(g_dbus_connection_call_sync(
        m_pConnection, kLogindName, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "EmitSignal",
        g_variant_new("(sssav)", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", &args), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &rawError));
    ErrorPtr error(rawError);
    if (!reply) {
        *reason = std::string("EmitSignal failed: ") + (error ? error->message : "?");
        return false;
    }
    return true;
}

}  // namespace dialup_test
