/*
 * Runs a private D-Bus bus, the modem daemon on it and, on request, a mock policy service, and
 * drives the daemon through synchronous D-Bus calls. StartBus must succeed first, because the
 * connection, the bus address and the folder for the log all come from it; StartDaemon and
 * StartPolicyService then start processes that use that address. The calls go out over one shared
 * connection, while signals are queued in a separate main context that WaitForDaemon runs to know
 * when to test a condition again. Stop undoes it all in reverse, with the bus last, and can be
 * repeated.
 */
#include "ModemManagerSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestSupport.h"

// POSIX leaves this declaration to the program; Spawn reads it to pass on the parent's
// environment.
extern char** environ;

namespace dialup_test {

namespace {

// Bounds for the daemon: its generic plug-in probes an AT port in a few seconds; enabling runs
// a few dozen commands.
constexpr int kBusStartMs = 5000;
// Bounds three waits: for the daemon's bus name, for the policy service's name and for a new modem
// object.
constexpr int kDaemonStartMs = 10000;
// Applied to each signal separately: a child that ignores SIGTERM gets 5000 ms, then up to 5000 ms
// more after SIGKILL, so stopping one can take about 10 s.
constexpr int kStopMs = 5000;
// Used as the bus name and also, in InhibitModem, as the interface name of the manager object,
// which is the same string.
constexpr const char* kService = "org.freedesktop.ModemManager1";
constexpr const char* kManagerPath = "/org/freedesktop/ModemManager1";
constexpr const char* kPolicyService = "org.freedesktop.PolicyKit1";
// The distribution's interpreter, which has python3-dbusmock, not whichever python3 is first on
// the path.
constexpr const char* kSystemPython = "/usr/bin/python3";

bool IsExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Waits for the process to end, at most boundMs, without sleeping: its pidfd becomes readable.
bool WaitExit(int pid, int boundMs, int* statusOut = nullptr) {
    // Called through syscall, so it needs no C library wrapper. The pid cannot have been reused
    // here, because an ended child keeps it until waitpid reaps it.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, boundMs);
        ::close(pidfd);
    }
    // The result of poll is not looked at; waitpid alone decides whether the child ended, and it
    // also reaps it. WNOHANG keeps a child that outlived the bound from blocking the caller.
    int status = 0;
    const bool ended = ::waitpid(pid, &status, WNOHANG) == pid;
    // A child that called exit(3) gives 3; one ended by a signal, or still running, gives -1.
    if (statusOut != nullptr) *statusOut = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ended;
}

}  // namespace

// Returns the path of a "links" subfolder inside a fresh temporary folder. Only the parent is
// created here, not "links" itself, and the path is empty when mkdtemp failed.
const std::string& TestRecordFolder() {
    struct SFolder {
        std::string path;
        SFolder() {
            char pattern[] = "/tmp/dialup-test-links-XXXXXX";
            if (::mkdtemp(pattern) != nullptr) path = std::string(pattern) + "/links";
        }
        ~SFolder() {
            if (path.empty()) return;
            std::error_code ignored;
            // The parent is removed, not just "links", since mkdtemp made the parent. The
            // error_code overload keeps a failed removal from throwing out of a destructor.
            std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ignored);
        }
    };
    // Built on the first call and destroyed at normal process exit, so every caller in the process
    // gets the same folder and the returned reference stays valid until then.
    static const SFolder folder;
    return folder.path;
}

// The first executable path wins, so /usr/sbin goes before /usr/local/sbin. *missing is written
// only when neither is there.
std::string FindModemDaemon(std::string* missing) {
    for (const char* path : {"/usr/sbin/ModemManager", "/usr/local/sbin/ModemManager"}) {
        if (IsExecutable(path)) {
            return path;
        }
    }
    *missing = "ModemManager not found: install the package 'modemmanager'";
    return {};
}

// argv[0] must be a full path, as posix_spawn does not search PATH. Call it only when this object
// holds no live child: m_pid is overwritten on success and is the only record of the process.
bool CChildProcess::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                          int stdoutFd, std::string* reason) {
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        envStore.emplace_back(*e);
    }
    for (const auto& e : extraEnv) {
        envStore.push_back(e);
    }
    // Pointers are taken only once envStore is complete. Adding a string later could move the
    // others and leave these pointers dangling.
    std::vector<char*> env;
    for (auto& e : envStore) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);
    // posix_spawn wants writable char pointers, so the arguments are copied instead of casting
    // away the const of argv.
    std::vector<std::string> argStore = argv;
    std::vector<char*> args;
    for (auto& a : argStore) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A negative stdoutFd leaves the child with the parent's standard output. The duplicate on
    // descriptor 1 does not inherit close-on-exec, so it survives the exec even when stdoutFd
    // itself is closed by it.
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    }
    pid_t pid = -1;
    // posix_spawn returns the error number itself and need not set errno, hence strerror(rc)
    // below.
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        *reason = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return false;
    }
    m_pid = pid;
    return true;
}

// Asking also reaps: once the child is found ended, its exit status is gone and a later Terminate
// returns -1.
bool CChildProcess::Running() {
    if (m_pid <= 0) {
        return false;
    }
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        // After reaping, the system may give the pid to another process, so it is forgotten to
        // keep Stop and Kill from signalling a stranger.
        m_pid = -1;
        return false;
    }
    return true;
}

void CChildProcess::Stop() {
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGTERM);
    if (!WaitExit(m_pid, kStopMs)) {
        ::kill(m_pid, SIGKILL);
        WaitExit(m_pid, kStopMs);
    }
    m_pid = -1;
}

int CChildProcess::Terminate() {
    if (m_pid <= 0) {
        return -1;
    }
    ::kill(m_pid, SIGTERM);
    int status = -1;
    if (!WaitExit(m_pid, kStopMs, &status)) {
        ::kill(m_pid, SIGKILL);
        // No status is asked for here, so a child that needed SIGKILL is reported with the -1 that
        // the first WaitExit stored.
        WaitExit(m_pid, kStopMs);
    }
    m_pid = -1;
    return status;
}

void CChildProcess::Kill() {
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGKILL);
    // Reaps the child so that it does not stay a zombie, and lets callers rely on the process
    // being gone.
    WaitExit(m_pid, kStopMs);
    m_pid = -1;
}

bool CModemManagerSession::StartBus(std::string* reason) {
    if (!IsExecutable("/usr/bin/dbus-daemon")) {
        *reason = "dbus-daemon not found: install the package 'dbus'";
        return false;
    }
    char directory[] = "/tmp/dialup-mm-XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
        *reason = "mkdtemp failed";
        return false;
    }
    m_strDirectory = directory;
    // Close-on-exec keeps both pipe ends out of the children. A stray copy of the write end would
    // hide the end of file that tells the loop below the bus has died.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        *reason = "pipe failed";
        return false;
    }
    const bool spawned = m_bus.Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                      "--print-address=1", "--address=unix:dir=" + m_strDirectory},
                                     {}, pipeFds[1], reason);
    ::close(pipeFds[1]);
    std::string address;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusStartMs);
    // The address can arrive in pieces, so reading goes on until its newline. A failed spawn skips
    // the loop but still reaches the close of the read end before returning.
    while (spawned && address.find('\n') == std::string::npos) {
        // Each poll gets only what is left of the bound: after 1200 ms of waiting, 3800 ms remain,
        // so many small reads cannot stretch the total.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{pipeFds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[256];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        address.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    if (!spawned) {
        return false;
    }
    if (address.find('\n') == std::string::npos) {
        *reason = "the private bus printed no address";
        return false;
    }
    m_strBusAddress = address.substr(0, address.find('\n'));
    GError* rawError = nullptr;
    // An address connection is a plain peer link by default; the message-bus flag makes GDBus
    // register with the bus, without which calls to named services would not work.
    m_pConnection.reset(g_dbus_connection_new_for_address_sync(
        m_strBusAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &rawError));
    ErrorPtr error(rawError);
    if (!m_pConnection) {
        *reason = std::string("cannot connect to the private bus: ") + (error ? error->message : "?");
        return false;
    }
    // GDBus delivers a subscription's signals to the context that is the thread's default when
    // subscribing. Pushing m_pContext around the subscription is what lets WaitForDaemon receive
    // them; without it they would go to another context and its waits would run to the bound.
    m_pContext = g_main_context_new();
    g_main_context_push_thread_default(m_pContext);
    // The null filters match signals from any sender, including the bus's own NameOwnerChanged.
    // The handler is empty because dispatching it is enough to end a blocking iteration of
    // m_pContext.
    m_uSubscription = g_dbus_connection_signal_subscribe(
        m_pConnection.get(), nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer) {}, nullptr,
        nullptr);
    g_main_context_pop_thread_default(m_pContext);
    // The library under test uses the system bus; inside the test that is the private one.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_strBusAddress.c_str(), 1);
    return true;
}

bool CModemManagerSession::StartDaemon(std::string* reason) {
    const std::string daemon = FindModemDaemon(reason);
    if (daemon.empty()) {
        return false;
    }
    // The log goes into the session's folder, where DaemonLog reads it and Stop deletes it.
    if (!m_daemon.Spawn({daemon, "--test-session", "--test-enable", "--test-no-udev", "--test-no-suspend-resume",
                         "--test-no-qrtr", "--log-level=DEBUG", "--log-file=" + m_strDirectory + "/daemon.log"},
                        {"DBUS_SESSION_BUS_ADDRESS=" + m_strBusAddress, "DBUS_SYSTEM_BUS_ADDRESS=" + m_strBusAddress},
                        -1, reason)) {
        return false;
    }
    // Ends on either outcome, the name taken or the process gone, so a daemon that dies after
    // joining the bus need not use up the bound.
    const bool owned = WaitForDaemon([&] { return HasOwner(kService) || !m_daemon.Running(); }, kDaemonStartMs);
    // The wait also returns true when the daemon died, so Running is asked again to tell success
    // from that case.
    if (!owned || !m_daemon.Running()) {
        *reason = "the modem daemon did not take its bus name; its log:\n" + DaemonLog();
        return false;
    }
    return true;
}

bool CModemManagerSession::StartPolicyService(std::string* reason) {
    if (!IsExecutable(kSystemPython)) {
        *reason = std::string(kSystemPython) + " not found: install the package 'python3-dbusmock'";
        return false;
    }
    if (!m_policy.Spawn({kSystemPython, "-m", "dbusmock", "--template", "polkitd"},
                        {"DBUS_SYSTEM_BUS_ADDRESS=" + m_strBusAddress}, -1, reason)) {
        return false;
    }
    if (!WaitForDaemon([&] { return HasOwner(kPolicyService) || !m_policy.Running(); }, kDaemonStartMs) ||
        !m_policy.Running()) {
        *reason = "the policy service did not take its bus name (is python3-dbusmock installed?)";
        return false;
    }
    // The mock is told to allow actions it has no rule for. This has to succeed before the daemon
    // asks about an action, so a failure fails the whole start.
    GError* rawError = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(m_pConnection.get(), kPolicyService,
                                                 "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.DBus.Mock",
                                                 "AllowUnknown", g_variant_new("(b)", TRUE), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &rawError));
    ErrorPtr error(rawError);
    if (!reply) {
        *reason = std::string("the policy service refused AllowUnknown: ") + (error ? error->message : "?");
        return false;
    }
    return true;
}

bool CModemManagerSession::HasOwner(const char* name) {
    VariantPtr reply(g_dbus_connection_call_sync(m_pConnection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                 G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                                                 nullptr));
    // A failed call counts as no owner, so a waiting caller simply tries again at the next signal.
    gboolean has = FALSE;
    if (reply) {
        g_variant_get(reply.get(), "(b)", &has);
    }
    return has == TRUE;
}

// The bus, the connection and the policy service stay up, so StartDaemon can be called again on
// the same bus.
void CModemManagerSession::StopDaemon() { m_daemon.Stop(); }

void CModemManagerSession::Stop() {
    // The clients of the bus are stopped while it still runs, so they can finish their shutdown on
    // it.
    m_daemon.Stop();
    m_policy.Stop();
    if (m_uSubscription != 0) {
        // Needs the connection, so it comes before the reset; the zero id afterwards makes a
        // second Stop skip it.
        g_dbus_connection_signal_unsubscribe(m_pConnection.get(), m_uSubscription);
        m_uSubscription = 0;
    }
    m_pConnection.reset();
    if (m_pContext != nullptr) {
        // Runs what GDBus had already queued for this context, so those sources are released
        // before the context is dropped.
        while (g_main_context_iteration(m_pContext, FALSE)) {
        }
        g_main_context_unref(m_pContext);
        m_pContext = nullptr;
    }
    m_bus.Stop();
    if (!m_strDirectory.empty()) {
        // rmdir removes only an empty folder, so the log has to go first. Clearing the path then
        // turns the Stop in the destructor into a no-op after an explicit one.
        std::remove((m_strDirectory + "/daemon.log").c_str());
        ::rmdir(m_strDirectory.c_str());
        m_strDirectory.clear();
    }
}

// An unreachable daemon and a daemon without modems both give an empty list.
std::vector<std::string> CModemManagerSession::ModemPaths() {
    std::vector<std::string> paths;
    VariantPtr reply(g_dbus_connection_call_sync(m_pConnection.get(), kService, kManagerPath,
                                                 "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                                                 G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, 2000,
                                                 nullptr, nullptr));
    if (!reply) {
        return paths;
    }
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a{oa{sa{sv}}})", &iter);
    const gchar* path = nullptr;
    GVariant* interfaces = nullptr;
    // "&o" lends a pointer into the reply, while "@" hands over a new reference to the interfaces;
    // wrapping that in owned releases it on every round.
    while (g_variant_iter_next(iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        VariantPtr owned(interfaces);
        VariantPtr modem(g_variant_lookup_value(interfaces, "org.freedesktop.ModemManager1.Modem", nullptr));
        if (modem) {
            paths.emplace_back(path);
        }
    }
    g_variant_iter_free(iter);
    return paths;
}

bool CModemManagerSession::AddModem(const std::string& socketName, std::string* modemPath, std::string* reason) {
    // A new modem is recognised by the count: with one modem before, the wait below ends when two
    // are listed. No other modem may come or go meanwhile.
    const size_t before = ModemPaths().size();
    GError* rawError = nullptr;
    // The "^as" format reads a null-terminated array, so the closing nullptr is required.
    const gchar* ports[] = {socketName.c_str(), nullptr};
    // The profile id comes from the socket name: "at0" gives "dialup-test-at0", so modems on
    // different sockets get different ids.
    VariantPtr reply(g_dbus_connection_call_sync(
        m_pConnection.get(), kService, kManagerPath, "org.freedesktop.ModemManager1.Test", "SetProfile",
        g_variant_new("(ss^as)", ("dialup-test-" + socketName).c_str(), "generic", ports), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &rawError));
    ErrorPtr error(rawError);
    if (!reply) {
        *reason = std::string("SetProfile failed: ") + (error ? error->message : "?");
        return false;
    }
    // Declared outside the lambda so that the list which satisfied the wait is still there to take
    // the path from.
    std::vector<std::string> paths;
    if (!WaitForDaemon(
            [&] {
                paths = ModemPaths();
                return paths.size() > before;
            },
            kDaemonStartMs)) {
        *reason = "no modem object appeared; the daemon's log:\n" + DaemonLog();
        return false;
    }
    *modemPath = paths.back();
    return true;
}

int CModemManagerSession::ModemState(const std::string& modemPath) {
    VariantPtr reply(g_dbus_connection_call_sync(
        m_pConnection.get(), kService, modemPath.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.ModemManager1.Modem", "State"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    if (!reply) {
        // Below every MMModemState value, the lowest being -1 for a failed modem, so an unreadable
        // state never satisfies WaitModemState for a real one.
        return -100;
    }
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    VariantPtr owned(inner);
    return g_variant_get_int32(inner);
}

// Compares by order, not equality: waiting for 6 also succeeds when the modem has already moved on
// to 8, so a state passed quickly is not missed.
bool CModemManagerSession::WaitModemState(const std::string& modemPath, int atLeast, int boundMs) {
    return WaitForDaemon([&] { return ModemState(modemPath) >= atLeast; }, boundMs);
}

// Tests pred first and sleeps only when it fails. pred may itself make D-Bus calls with their own
// timeouts, so the real time can exceed boundMs by the length of one such call.
bool CModemManagerSession::WaitForDaemon(const std::function<bool()>& pred, int boundMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!pred()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || m_pContext == nullptr) {
            // One last test at the deadline catches a change that came without a signal. With no
            // context, before StartBus or after Stop, there is nothing to wait on and the answer
            // is immediate.
            return pred();
        }
        // Block until the daemon says something or the bound passes; a signal is the only
        // reason for the answer to change.
        GSource* timeout = g_timeout_source_new(static_cast<guint>(left));
        g_source_set_callback(timeout, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timeout, m_pContext);
        // Signals that arrived after pred was tested are already queued in the context, so this
        // returns at once for them and no change is lost.
        g_main_context_iteration(m_pContext, TRUE);
        g_source_destroy(timeout);
        g_source_unref(timeout);
        // Empties the queue before pred runs again: a burst of ten signals costs one new test, not
        // ten.
        while (g_main_context_iteration(m_pContext, FALSE)) {
        }
    }
    return true;
}

// Blocks until the daemon answers, at most 20 s. Signals sent meanwhile wait in m_pContext for the
// next WaitForDaemon.
bool CModemManagerSession::EnableModem(const std::string& modemPath, std::string* reason) {
    GError* rawError = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(m_pConnection.get(), kService, modemPath.c_str(),
                                                 "org.freedesktop.ModemManager1.Modem", "Enable",
                                                 g_variant_new("(b)", TRUE), nullptr, G_DBUS_CALL_FLAGS_NONE, 20000,
                                                 nullptr, &rawError));
    ErrorPtr error(rawError);
    if (!reply) {
        *reason = std::string("Enable failed: ") + (error ? error->message : "?");
        return false;
    }
    return true;
}

bool CModemManagerSession::InhibitModem(const std::string& modemPath, bool inhibit, std::string* deviceId,
                                        std::string* reason) {
    // Only inhibiting reads the Device property. When giving the device back, modemPath is not
    // used, since that object may be gone, and *deviceId must still hold the value from the
    // inhibiting call.
    if (inhibit) {
        VariantPtr property(g_dbus_connection_call_sync(
            m_pConnection.get(), kService, modemPath.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.ModemManager1.Modem", "Device"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
        if (!property) {
            *reason = "cannot read the modem's Device property";
            return false;
        }
        GVariant* inner = nullptr;
        g_variant_get(property.get(), "(v)", &inner);
        VariantPtr owned(inner);
        *deviceId = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ? g_variant_get_string(inner, nullptr) : "";
    }
    GError* rawError = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(m_pConnection.get(), kService, kManagerPath, kService,
                                                 "InhibitDevice", g_variant_new("(sb)", deviceId->c_str(), inhibit),
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &rawError));
    ErrorPtr error(rawError);
    if (!reply) {
        *reason = std::string("InhibitDevice failed: ") + (error ? error->message : "?");
        return false;
    }
    return true;
}

std::vector<std::string> CModemManagerSession::BearerPaths(const std::string& modemPath) {
    std::vector<std::string> paths;
    VariantPtr reply(g_dbus_connection_call_sync(
        m_pConnection.get(), kService, modemPath.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.ModemManager1.Modem", "Bearers"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    if (!reply) {
        return paths;
    }
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    VariantPtr owned(inner);
    // The value comes as a variant of any type, so it is checked before being walked as object
    // paths; another type gives an empty list.
    if (!g_variant_is_of_type(inner, G_VARIANT_TYPE("ao"))) {
        return paths;
    }
    // This iterator lives on the stack and needs no free, unlike the one in ModemPaths, which
    // g_variant_get allocates.
    GVariantIter iter;
    g_variant_iter_init(&iter, inner);
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) {
        paths.emplace_back(path);
    }
    return paths;
}

bool CModemManagerSession::BearerConnected(const std::string& bearerPath) {
    VariantPtr reply(g_dbus_connection_call_sync(
        m_pConnection.get(), kService, bearerPath.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.ModemManager1.Bearer", "Connected"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    if (!reply) {
        return false;
    }
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    VariantPtr owned(inner);
    // The type test has to come first, because g_variant_get_boolean may only be used on a
    // boolean.
    return g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
}

// Takes over a floating parameters value, as fresh from g_variant_new, so callers do not release
// it; nullptr means no arguments.
bool CModemManagerSession::Call(const std::string& path, const char* interface, const char* method,
                                GVariant* parameters, std::string* reason, GVariant** reply) {
    GError* rawError = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(m_pConnection.get(), kService, path.c_str(), interface, method,
                                                   parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
                                                   &rawError);
    ErrorPtr error(rawError);
    if (answer == nullptr) {
        *reason = std::string(method) + " failed: " + (error ? error->message : "?");
        return false;
    }
    // With reply given, the caller owns the answer and must unref it; otherwise it is released
    // here. On failure *reply is left untouched.
    if (reply != nullptr) {
        *reply = answer;
    } else {
        g_variant_unref(answer);
    }
    return true;
}

bool CModemManagerSession::CreateBearer(const std::string& modemPath, const std::string& apn,
                                        std::string* bearerPath, std::string* reason) {
    // Passing the builder to g_variant_new ends it and frees its contents, so there is nothing to
    // clear on either return path.
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "apn", g_variant_new_string(apn.c_str()));
    GVariant* rawReply = nullptr;
    if (!Call(modemPath, "org.freedesktop.ModemManager1.Modem", "CreateBearer",
              g_variant_new("(a{sv})", &properties), reason, &rawReply)) {
        return false;
    }
    // Must outlive path, which points into the reply until it is copied into *bearerPath.
    VariantPtr reply(rawReply);
    const gchar* path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    *bearerPath = path;
    return true;
}

// The call returns only when the daemon has answered or 20 s have passed, so a true result means
// that the connect itself succeeded.
bool CModemManagerSession::ConnectBearer(const std::string& bearerPath, std::string* reason) {
    return Call(bearerPath, "org.freedesktop.ModemManager1.Bearer", "Connect", nullptr, reason);
}

bool CModemManagerSession::DisconnectBearer(const std::string& bearerPath, std::string* reason) {
    return Call(bearerPath, "org.freedesktop.ModemManager1.Bearer", "Disconnect", nullptr, reason);
}

// Goes to the modem object, which owns its bearers, with the bearer as argument; connecting and
// disconnecting go to the bearer itself.
bool CModemManagerSession::DeleteBearer(const std::string& modemPath, const std::string& bearerPath,
                                        std::string* reason) {
    return Call(modemPath, "org.freedesktop.ModemManager1.Modem", "DeleteBearer",
                g_variant_new("(o)", bearerPath.c_str()), reason);
}

// Gives an empty string when the file cannot be opened. Read it before Stop, which deletes the
// log.
std::string CModemManagerSession::DaemonLog() const {
    std::ifstream in(m_strDirectory + "/daemon.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace dialup_test
