/*
 * Serves a fixed object list, or a fixed D-Bus error, under ModemManager's bus name from a thread
 * of its own. Start connects, registers the object, requests the name and only then starts the
 * thread that dispatches calls. The list and the error name are set before that thread exists and
 * released after it is joined, so they need no lock. A Start that fails halfway leaves what it
 * made in the members, and Stop releases whatever is there.
 */
#include "FakeModemDaemon.h"

#include <vector>

namespace dialup_test {

namespace {
// GDBus checks incoming calls against this description before dispatching them, so OnMethodCall
// sees GetManagedObjects only and need not look at the method name.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.DBus.ObjectManager'>"
    "<method name='GetManagedObjects'><arg type='a{oa{sa{sv}}}' name='objects' direction='out'/></method>"
    "</interface></node>";
}  // namespace

GVariant* ModemWithPorts(const std::vector<std::string>& ports) {
    GVariantBuilder list;
    // Naming the type up front lets an empty port list still end as a valid a(su).
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(su)"));
    for (const std::string& port : ports) g_variant_builder_add(&list, "(su)", port.c_str(), 1u);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "Ports", g_variant_builder_end(&list));
    // The result is a floating reference, which the container it is added to takes over.
    return g_variant_builder_end(&properties);
}

void CFakeModemDaemon::OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto* fake = static_cast<CFakeModemDaemon*>(self);
    if (!fake->m_strErrorName.empty()) {
        // This call consumes the invocation, which may be answered only once, hence the return.
        g_dbus_method_invocation_return_dbus_error(invocation, fake->m_strErrorName.c_str(), "refused by the test");
        return;
    }
    // The @ inserts the existing variant as it is. Start has sunk it, so the reply takes a
    // reference of its own and the list remains for the next call.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{oa{sa{sv}}})", fake->m_pObjects));
}

bool CFakeModemDaemon::Start(const std::string& busAddress, GVariant* objects, const std::string& errorName,
                             std::string* reason) {
    // Sunk before anything can fail, so the list is owned, and later released by Stop, even when
    // the connection fails.
    m_pObjects = g_variant_ref_sink(objects);
    m_strErrorName = errorName;
    GError* error = nullptr;
    // A connection of its own and not GLib's shared one, so Stop can close it without cutting off
    // other users in the process.
    m_pConnection = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (m_pConnection == nullptr) {
        *reason = std::string("connect: ") + (error ? error->message : "?");
        g_clear_error(&error);
        return false;
    }
    m_pNode = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    m_pContext = g_main_context_new();
    m_pLoop = g_main_loop_new(m_pContext, FALSE);
    // Registered with the loop's context as thread default, so the calls are dispatched there.
    g_main_context_push_thread_default(m_pContext);
    static const GDBusInterfaceVTable kVTable = {&CFakeModemDaemon::OnMethodCall, nullptr, nullptr, {nullptr}};
    m_uRegistration = g_dbus_connection_register_object(m_pConnection, "/org/freedesktop/ModemManager1",
                                                        m_pNode->interfaces[0], &kVTable, this, nullptr, &error);
    g_main_context_pop_thread_default(m_pContext);
    if (m_uRegistration == 0) {
        *reason = std::string("register: ") + (error ? error->message : "?");
        g_clear_error(&error);
        return false;
    }
    // The name is requested after the object is registered, so a client that sees the name finds
    // the object there. The synchronous call needs no running loop, as GDBus does its I/O on a
    // worker thread.
    GVariant* reply = g_dbus_connection_call_sync(m_pConnection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.ModemManager1", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        *reason = std::string("RequestName: ") + (error ? error->message : "?");
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    GMainContext* context = m_pContext;
    GMainLoop* loop = m_pLoop;
    m_thread = std::thread([context, loop] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    return true;
}

void CFakeModemDaemon::Stop() {
    // False when Start failed before the thread began or Stop has already run, so the destructor
    // may call Stop again.
    if (m_thread.joinable()) {
        g_main_loop_quit(m_pLoop);
        m_thread.join();
    }
    // Done once the loop thread has ended, so no call is being handled, and while the connection
    // still exists.
    if (m_uRegistration != 0) g_dbus_connection_unregister_object(m_pConnection, m_uRegistration);
    m_uRegistration = 0;
    if (m_pConnection != nullptr) {
        g_dbus_connection_close_sync(m_pConnection, nullptr, nullptr);
        g_object_unref(m_pConnection);
        m_pConnection = nullptr;
    }
    if (m_pContext != nullptr) {
        // No thread runs this context any more, so what is still queued on it is dispatched here
        // before it is released.
        while (g_main_context_iteration(m_pContext, FALSE)) {
        }
        g_main_loop_unref(m_pLoop);
        g_main_context_unref(m_pContext);
        m_pLoop = nullptr;
        m_pContext = nullptr;
    }
    if (m_pNode != nullptr) g_dbus_node_info_unref(m_pNode);
    m_pNode = nullptr;
    if (m_pObjects != nullptr) g_variant_unref(m_pObjects);
    m_pObjects = nullptr;
}

}  // namespace dialup_test
