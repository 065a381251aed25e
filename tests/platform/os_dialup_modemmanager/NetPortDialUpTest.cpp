// Net-port bearers (IP method static or dhcp): the backend applies the daemon's configuration to a real
// interface and takes it away again. The daemon's test mode makes no bearer with a network
// interface, so a mock daemon of ours (mm_netport_template.py, python3-dbusmock) gives it; the
// interface is one end of a veth pair in a network namespace the test makes (the "device"
// side), the other end in a second one (the "network", with the gateway). The dial runs in
// netport_dial_helper, started inside the device namespace; this process stays in the root
// namespace and reads both namespaces through netlink sockets opened in them. All traffic stays
// between the two namespaces, which are removed at the end, also when a test fails.
// Bearers whose IPv4 method is dhcp: the library runs the real udhcpc in the device namespace
// and a real dnsmasq, started and ended by the test, answers in the network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ModemManagerSession.h"

using namespace dialup_test;

namespace {

constexpr int kStartMs = 10000;
constexpr int kAnswerMs = 30000;  // one answer of the helper (a dial, a hang-up)
constexpr const char* kAddress4 = "10.77.0.2";
constexpr const char* kGateway4 = "10.77.0.1";
constexpr const char* kFar4 = "10.99.0.1";  // on the network side, reached only through the gateway
constexpr const char* kAddress6 = "fd77::2";
constexpr const char* kGateway6 = "fd77::1";
constexpr const char* kFar6 = "fd99::1";
constexpr uint32_t kBearerMtu = 1400;

int Shell(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs fn on a thread of its own that has entered the named network namespace: sockets it
// opens belong to that namespace, the rest of the process stays where it is.
template <typename Fn>
void InNamespace(const std::string& name, Fn fn) {
    std::thread([&] {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            if (fd >= 0) ::close(fd);
            ADD_FAILURE() << "cannot enter the namespace " << name;
            return;
        }
        ::close(fd);
        fn();
    }).join();
}

// What netlink shows of one interface and of the default routes, in one namespace.
struct SSnapshot {
    bool bFound = false;
    bool bUp = false;
    int iIndex = 0;
    uint32_t uMtu = 0;
    std::set<std::string> addresses;              // "ADDRESS/PREFIX", link-local ones left out
    std::set<std::string> defaultRoutes;          // "GATEWAY metric M dev IFNAME", both families
};

std::string Text(nl_addr* addr) {
    char buffer[128] = {};
    nl_addr2str(addr, buffer, sizeof(buffer));
    return buffer;
}

SSnapshot Snapshot(const std::string& ns, const std::string& ifname) {
    SSnapshot s;
    InNamespace(ns, [&] {
        nl_sock* sock = nl_socket_alloc();
        if (sock == nullptr || nl_connect(sock, NETLINK_ROUTE) < 0) {
            ADD_FAILURE() << "no netlink socket in " << ns;
            if (sock != nullptr) nl_socket_free(sock);
            return;
        }
        nl_cache* links = nullptr;
        rtnl_link_alloc_cache(sock, AF_UNSPEC, &links);
        rtnl_link* link = links ? rtnl_link_get_by_name(links, ifname.c_str()) : nullptr;
        int index = 0;
        if (link != nullptr) {
            s.bFound = true;
            s.bUp = (rtnl_link_get_flags(link) & IFF_UP) != 0;
            s.uMtu = rtnl_link_get_mtu(link);
            index = rtnl_link_get_ifindex(link);
            s.iIndex = index;
            rtnl_link_put(link);
        }
        nl_cache* addrs = nullptr;
        rtnl_addr_alloc_cache(sock, &addrs);
        for (nl_object* o = addrs ? nl_cache_get_first(addrs) : nullptr; o != nullptr; o = nl_cache_get_next(o)) {
            auto* a = reinterpret_cast<rtnl_addr*>(o);
            if (rtnl_addr_get_ifindex(a) != index) continue;
            const std::string text = Text(rtnl_addr_get_local(a));
            if (text.rfind("fe80:", 0) == 0) continue;
            s.addresses.insert(text.find('/') == std::string::npos ? text + "/" + std::to_string(rtnl_addr_get_prefixlen(a)) : text);
        }
        for (int family : {AF_INET, AF_INET6}) {
            nl_cache* routes = nullptr;
            rtnl_route_alloc_cache(sock, family, 0, &routes);
            for (nl_object* o = routes ? nl_cache_get_first(routes) : nullptr; o != nullptr; o = nl_cache_get_next(o)) {
                auto* r = reinterpret_cast<rtnl_route*>(o);
                nl_addr* dst = rtnl_route_get_dst(r);
                if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_type(r) != RTN_UNICAST) continue;
                if (dst != nullptr && nl_addr_get_prefixlen(dst) != 0) continue;
                if (rtnl_route_get_nnexthops(r) < 1) continue;
                rtnl_nexthop* nh = rtnl_route_nexthop_n(r, 0);
                char name[IF_NAMESIZE] = {};
                if_indextoname(static_cast<unsigned>(rtnl_route_nh_get_ifindex(nh)), name);
                nl_addr* gw = rtnl_route_nh_get_gateway(nh);
                s.defaultRoutes.insert((gw ? Text(gw) : std::string("-")) + " metric " +
                                       std::to_string(rtnl_route_get_priority(r)) + " dev " + name);
            }
            if (routes) nl_cache_free(routes);
        }
        if (addrs) nl_cache_free(addrs);
        if (links) nl_cache_free(links);
        nl_socket_free(sock);
    });
    return s;
}

// A UDP echo: the network side answers one datagram; the device side sends to `to` and waits
// (bounded) for the answer. True when the echo came back.
bool UdpEcho(const std::string& deviceNs, const std::string& networkNs, int family, const std::string& to) {
    const uint16_t port = 7777;
    int server = -1;
    InNamespace(networkNs, [&] {
        server = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage any{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&any);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            length = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&any);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            length = sizeof(sockaddr_in6);
        }
        if (::bind(server, reinterpret_cast<sockaddr*>(&any), length) != 0) ADD_FAILURE() << "bind failed";
    });
    int client = -1;
    InNamespace(deviceNs, [&] { client = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    if (server < 0 || client < 0) return false;
    // Stopped through `stop` when nothing was sent, rather than waiting out its bound.
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    std::thread echo([server, stop] {
        pollfd p[2] = {{server, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(p, 2, 5000) <= 0 || (p[0].revents & POLLIN) == 0) return;
        char buffer[64];
        sockaddr_storage from{};
        socklen_t length = sizeof(from);
        const ssize_t n = ::recvfrom(server, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n > 0) ::sendto(server, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    });
    sockaddr_storage dst{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&dst);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        inet_pton(AF_INET, to.c_str(), &in->sin_addr);
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&dst);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        inet_pton(AF_INET6, to.c_str(), &in6->sin6_addr);
        length = sizeof(sockaddr_in6);
    }
    const char message[] = "net-port echo";
    bool echoed = false;
    if (::sendto(client, message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&dst), length) ==
        static_cast<ssize_t>(sizeof(message))) {
        pollfd p{client, POLLIN, 0};
        char buffer[64] = {};
        echoed = ::poll(&p, 1, 5000) > 0 && ::recv(client, buffer, sizeof(buffer), 0) == static_cast<ssize_t>(sizeof(message)) &&
                 std::string(buffer) == message;
    }
    const uint64_t one = 1;
    if (::write(stop, &one, sizeof(one)) != sizeof(one)) ADD_FAILURE() << "eventfd write failed";
    echo.join();
    ::close(stop);
    ::close(client);
    ::close(server);
    return echoed;
}

class NetPortDialUp : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and a veth pair";
        const std::string id = std::to_string(::getpid());
        m_device = "dialup-np-dev" + id;
        m_network = "dialup-np-net" + id;
        m_ifname = "npd" + id;
        m_peer = "npn" + id;
        if (Shell("ip netns add " + m_device) != 0) GTEST_SKIP() << "`ip netns add` failed: no network namespaces here";
        m_bMadeDevice = true;
        ASSERT_EQ(0, Shell("ip netns add " + m_network));
        m_bMadeNetwork = true;
        ASSERT_EQ(0, Shell("ip link add " + m_ifname + " type veth peer name " + m_peer)) << "no veth pair";
        ASSERT_EQ(0, Shell("ip link set " + m_ifname + " netns " + m_device));
        ASSERT_EQ(0, Shell("ip link set " + m_peer + " netns " + m_network));
        const std::string net = "ip -n " + m_network + " ";
        ASSERT_EQ(0, Shell(net + "link set lo up"));
        ASSERT_EQ(0, Shell(net + "link set " + m_peer + " up"));
        ASSERT_EQ(0, Shell(net + "addr add " + kGateway4 + "/24 dev " + m_peer));
        ASSERT_EQ(0, Shell(net + "addr add " + kGateway6 + "/64 dev " + m_peer + " nodad"));
        ASSERT_EQ(0, Shell(net + "addr add " + kFar4 + "/32 dev lo"));
        ASSERT_EQ(0, Shell(net + "addr add " + kFar6 + "/128 dev lo"));
        ASSERT_EQ(0, Shell("ip netns exec " + m_network + " sysctl -w net.ipv6.conf.all.forwarding=0"));
        // The library's link records go to a folder of the test's own, never the system's.
        char records[] = "/tmp/dialup-np-records-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(records));
        m_recordDir = records;
        std::string reason;
        ASSERT_TRUE(m_session.StartBus(&reason)) << reason;
    }

    void TearDown() override {
        StopHelper();
        // A client a row left running (its host killed) goes with the test.
        for (const pid_t pid : DhcpClients()) ::kill(pid, SIGKILL);
        m_dnsmasq.Stop();
        if (!m_leaseDir.empty()) Shell("rm -rf " + m_leaseDir);
        if (!m_recordDir.empty()) Shell("rm -rf " + m_recordDir);
        m_mock.Stop();
        m_resolved.Stop();
        m_session.Stop();
        if (m_bMadeDevice) Shell("ip netns del " + m_device);
        if (m_bMadeNetwork) Shell("ip netns del " + m_network);
    }

    // The mock daemon with one modem whose bearer has these IP settings (JSON members).
    void StartMock(const std::string& settings) {
        std::string reason;
        const std::string parameters = "{\"interface\": \"" + m_ifname + "\", \"address4\": \"" + kAddress4 +
                                       "\", \"prefix4\": 24, \"gateway4\": \"" + kGateway4 +
                                       "\", \"dns4\": [\"10.77.0.53\"], \"mtu\": " + std::to_string(kBearerMtu) +
                                       (settings.empty() ? "" : ", " + settings) + "}";
        // Its log of every call is noise beside the test's own output.
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const bool spawned = m_mock.Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                                           DIALUP_NETPORT_TEMPLATE, "-p", parameters},
                                          {"DBUS_SYSTEM_BUS_ADDRESS=" + m_session.BusAddress()}, quiet, &reason);
        if (quiet >= 0) ::close(quiet);
        ASSERT_TRUE(spawned) << reason;
        const bool owned = m_session.WaitForDaemon(
            [&] { return HasOwner("org.freedesktop.ModemManager1") || !m_mock.Running(); }, kStartMs);
        ASSERT_TRUE(owned && m_mock.Running()) << "the mock modem daemon did not take its bus name";
    }

    bool HasOwner(const char* name) {
        GError* raw = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(m_session.Connection(), "org.freedesktop.DBus",
                                                     "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                                                     g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                                     G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw));
        ErrorPtr error(raw);
        gboolean has = FALSE;
        if (reply) g_variant_get(reply.get(), "(b)", &has);
        return has != FALSE;
    }

    // systemd-resolved's manager, mocked on the private bus: it takes SetLinkDNS, SetLinkDomains
    // and RevertLink and records them.
    void StartResolved() {
        std::string reason;
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const bool spawned = m_resolved.Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "org.freedesktop.resolve1",
                                               "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager"},
                                              {"DBUS_SYSTEM_BUS_ADDRESS=" + m_session.BusAddress()}, quiet, &reason);
        if (quiet >= 0) ::close(quiet);
        ASSERT_TRUE(spawned) << reason;
        ASSERT_TRUE(m_session.WaitForDaemon([&] { return HasOwner("org.freedesktop.resolve1") || !m_resolved.Running(); },
                                            kStartMs) &&
                    m_resolved.Running())
            << "the resolved mock did not take its bus name";
        for (const auto& [method, signature] : std::vector<std::pair<const char*, const char*>>{
                 {"SetLinkDNS", "ia(iay)"}, {"SetLinkDomains", "ia(sb)"}, {"RevertLink", "i"}}) {
            GError* raw = nullptr;
            VariantPtr reply(g_dbus_connection_call_sync(
                m_session.Connection(), "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                "org.freedesktop.DBus.Mock", "AddMethod",
                g_variant_new("(sssss)", "org.freedesktop.resolve1.Manager", method, signature, "", ""), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
            ErrorPtr error(raw);
            ASSERT_TRUE(reply) << method << ": " << (error ? error->message : "?");
        }
    }

    // The arguments of each call the resolved mock got to that method, as GVariant text.
    std::vector<std::string> ResolvedCalls(const char* method) {
        std::vector<std::string> calls;
        GError* raw = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(
            m_session.Connection(), "org.freedesktop.resolve1", "/org/freedesktop/resolve1", "org.freedesktop.DBus.Mock",
            "GetMethodCalls", g_variant_new("(s)", method), G_VARIANT_TYPE("(a(tav))"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &raw));
        ErrorPtr error(raw);
        if (!reply) return calls;
        GVariantIter* iter = nullptr;
        g_variant_get(reply.get(), "(a(tav))", &iter);
        guint64 when = 0;
        GVariant* args = nullptr;
        while (g_variant_iter_next(iter, "(t@av)", &when, &args)) {
            gchar* text = g_variant_print(args, FALSE);
            calls.emplace_back(text);
            g_free(text);
            g_variant_unref(args);
        }
        g_variant_iter_free(iter);
        return calls;
    }

    // A call to the mock's own test interface on the modem (DropBearer, DisconnectBearer).
    void MockCall(const char* method) {
        GError* raw = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(
            m_session.Connection(), "org.freedesktop.ModemManager1", "/org/freedesktop/ModemManager1/Modem/0",
            "org.freedesktop.ModemManager1.Test", method, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
        ErrorPtr error(raw);
        ASSERT_TRUE(reply) << method << ": " << (error ? error->message : "?");
    }

    // A property of one of the mock daemon's objects now; null when it cannot be read.
    VariantPtr MockProperty(const char* path, const char* interfaceName, const char* name) {
        GError* raw = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(
            m_session.Connection(), "org.freedesktop.ModemManager1", path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", interfaceName, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            &raw));
        ErrorPtr error(raw);
        if (!reply) return VariantPtr();
        GVariant* inner = nullptr;
        g_variant_get(reply.get(), "(v)", &inner);
        return VariantPtr(inner);
    }

    // The mock bearer's Connected property now (false when there is no bearer).
    bool BearerConnected() {
        const VariantPtr connected = MockProperty("/org/freedesktop/ModemManager1/Bearer/0",
                                                  "org.freedesktop.ModemManager1.Bearer", "Connected");
        return connected && g_variant_get_boolean(connected.get()) != FALSE;
    }

    // The text of the bearer's link record, empty when there is none.
    std::string RecordText() {
        std::ifstream file(m_recordDir + "/bearer-0.link");
        std::ostringstream text;
        text << file.rdbuf();
        return file ? text.str() : std::string();
    }

    // The mock modem's bearers now.
    size_t BearerCount() {
        const VariantPtr bearers = MockProperty("/org/freedesktop/ModemManager1/Modem/0",
                                                "org.freedesktop.ModemManager1.Modem", "Bearers");
        return bearers ? g_variant_n_children(bearers.get()) : 1000;
    }

    // A DHCP bearer dialled with the mock daemon, the resolved mock and the DHCP server running:
    // the dial has come up, or a fatal failure says why (the caller checks HasFatalFailure()).
    void DialDhcpLink() {
        StartMock("\"method\": 3");
        if (HasFatalFailure()) return;
        StartResolved();
        if (HasFatalFailure()) return;
        StartDhcpServer();
        if (HasFatalFailure()) return;
        const auto dialled = Words(StartHelper(false, {"dial_timeout_ms=10000"}));
        ASSERT_GE(dialled.size(), 4u);
        ASSERT_EQ("0", dialled[1]) << "the dial failed with " << dialled[2];
    }

    // A DHCP client of the test's own, named udhcpc, in a directory of the test's own: it runs
    // the real hook with a lease at once, and on SIGUSR1 with the same lease at another address
    // (10.77.0.3). Its path; a fatal failure when it cannot be made.
    std::string FakeClient() {
        char dir[] = "/tmp/dialup-np-dhcp-XXXXXX";
        EXPECT_NE(nullptr, ::mkdtemp(dir));
        m_leaseDir = dir;
        const std::string client = m_leaseDir + "/udhcpc";
        {
            std::ofstream script(client);
            script << "#!/bin/sh\n"
                      "while [ $# -gt 0 ]; do [ \"$1\" = -s ] && hook=\"$2\"; shift; done\n"
                      "export ip=10.77.0.2 mask=24 router=10.77.0.1 dns=10.77.0.53 mtu=1400 lease=60\n"
                      "\"$hook\" deconfig\n"
                      "\"$hook\" bound\n"
                      "trap 'ip=10.77.0.3 \"$hook\" renew' USR1\n"
                      "trap 'exit 0' TERM\n"
                      "while :; do sleep 1 & wait $!; done\n";
        }
        [&] { ASSERT_EQ(0, ::chmod(client.c_str(), 0755)); }();
        return client;
    }

    // A DHCP bearer dialled with the mock daemon and the resolved mock, its lease from the
    // test's own client (FakeClient): the client's path, or a fatal failure says why.
    std::string DialFakeDhcpClient() {
        std::string client;
        [&] {
            StartMock("\"method\": 3");
            if (HasFatalFailure()) return;
            StartResolved();
            if (HasFatalFailure()) return;
            client = FakeClient();
            if (HasFatalFailure()) return;
            const auto dialled = Words(StartHelper(false, {"dial_timeout_ms=10000", "dhcp_client_path=" + client}));
            ASSERT_GE(dialled.size(), 4u);
            ASSERT_EQ("0", dialled[1]) << "the dial failed with " << dialled[2];
        }();
        return client;
    }

    // The end of one row of a table that starts everything again for the next: the helper,
    // the DHCP server and its lease folder, the mocks.
    void EndRow() {
        StopHelper();
        m_dnsmasq.Stop();
        if (!m_leaseDir.empty()) Shell("rm -rf " + m_leaseDir);
        m_leaseDir.clear();
        m_mock.Stop();
        m_resolved.Stop();
    }

    // A real DHCP server (dnsmasq) on the network side's end, with one address to give: the
    // one the static rows use. Its lease file is in a directory of the test's own.
    void StartDhcpServer() {
        char dir[] = "/tmp/dialup-np-dhcp-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(dir));
        m_leaseDir = dir;
        std::string reason;
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const bool spawned = m_dnsmasq.Spawn(
            {"/usr/bin/ip", "netns", "exec", m_network, "/usr/sbin/dnsmasq", "--no-daemon", "--port=0",
             "--conf-file=/dev/null", "--pid-file=", "--no-ping", "--interface=" + m_peer, "--bind-interfaces",
             std::string("--dhcp-range=") + kAddress4 + "," + kAddress4 + ",255.255.255.0,2m",
             std::string("--dhcp-option=option:router,") + kGateway4, "--dhcp-option=option:dns-server,10.77.0.53",
             "--dhcp-option=option:mtu," + std::to_string(kBearerMtu), "--dhcp-leasefile=" + m_leaseDir + "/leases"},
            {}, quiet, &reason);
        if (quiet >= 0) ::close(quiet);
        ASSERT_TRUE(spawned) << reason;
        // Up once its lease file is there (it writes it as it starts serving).
        ASSERT_TRUE(PollFor(
            [&] { return ::access((m_leaseDir + "/leases").c_str(), F_OK) == 0 || !m_dnsmasq.Running(); }, kStartMs) &&
                    m_dnsmasq.Running())
            << "dnsmasq did not start (Debian dnsmasq-base, installed by scripts/setup-deps)";
    }

    // What only a process's own end or a file shows (no bus signal wakes a wait for it):
    // looked at every 10 ms, within the bound.
    static bool PollFor(const std::function<bool()>& pred, int boundMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return pred();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a real process's step
        }
        return true;
    }

    // The leases dnsmasq holds now, one a line.
    std::string Leases() {
        std::ifstream file(m_leaseDir + "/leases");
        std::string all, line;
        while (std::getline(file, line)) all += line + "\n";
        return all;
    }

    static std::vector<std::string> Words(const std::string& line) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        return words;
    }

    // Nothing of a dial left on the interface: down as before, its own MTU, no address or route.
    void ExpectNothingApplied() {
        const SSnapshot after = Device();
        EXPECT_FALSE(after.bUp);
        EXPECT_EQ(1500u, after.uMtu);
        EXPECT_TRUE(after.addresses.empty()) << Joined(after.addresses);
        EXPECT_TRUE(after.defaultRoutes.empty()) << Joined(after.defaultRoutes);
    }

    static std::string Joined(const std::set<std::string>& items) {
        std::string all;
        for (const auto& item : items) all += "[" + item + "] ";
        return all;
    }

    // The helper, started inside the device namespace, dials at once; its first line is the dial's outcome.
    std::string StartHelper(bool withoutNetAdmin, const std::vector<std::string>& settings = {},
                            const std::vector<std::string>& options = {}) {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return "pipe failed";
        const std::string nsPath = "/run/netns/" + m_device;
        const char* helper = DIALUP_NETPORT_HELPER;
        std::vector<std::string> args{helper};
        if (withoutNetAdmin) args.emplace_back("--no-net-admin");
        args.insert(args.end(), options.begin(), options.end());
        args.emplace_back("--setting");
        args.push_back("link_record_dir=" + m_recordDir);
        for (const std::string& setting : settings) {
            args.emplace_back("--setting");
            args.push_back(setting);
        }
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        m_helper = ::fork();
        if (m_helper == 0) {
            // Only async-signal-safe calls between fork and exec.
            const int fd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(120);
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::execv(helper, argv.data());
            ::_exit(121);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_toHelper = toChild[1];
        m_fromHelper = fromChild[0];
        if (m_helper < 0) return "fork failed";
        return ReadLine(kAnswerMs);
    }

    std::string ReadLine(int boundMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (m_buffer.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_fromHelper, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "(no answer)";
            char chunk[256];
            const ssize_t n = ::read(m_fromHelper, chunk, sizeof(chunk));
            if (n <= 0) return "(helper ended)";
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
        const std::string line = m_buffer.substr(0, m_buffer.find('\n'));
        m_buffer.erase(0, line.size() + 1);
        return line;
    }

    std::string Ask(const std::string& command) {
        const std::string line = command + "\n";
        if (::write(m_toHelper, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "(write failed)";
        return ReadLine(kAnswerMs);
    }

    // quit, then the helper's exit (bounded; killed by its pid past the bound).
    void StopHelper() {
        if (m_helper <= 0) return;
        if (m_toHelper >= 0) {
            Ask("quit");
            ::close(m_toHelper);
            m_toHelper = -1;
        }
        int status = 0;
        for (int i = 0; i < 500 && ::waitpid(m_helper, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a real process's end
            if (i == 499) {
                ::kill(m_helper, SIGKILL);
                ::waitpid(m_helper, &status, 0);
            }
        }
        if (m_fromHelper >= 0) ::close(m_fromHelper);
        m_fromHelper = -1;
        m_helper = -1;
    }

    // The helper ended by SIGKILL, as a crash or a kill ends a host: nothing of its own runs.
    void KillHelper() {
        if (m_helper <= 0) return;
        ::kill(m_helper, SIGKILL);
        ::waitpid(m_helper, nullptr, 0);
        for (int* fd : {&m_toHelper, &m_fromHelper}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        m_buffer.clear();
        m_helper = -1;
    }

    // Every DHCP client on the test's interface, whoever its parent is now (a client left by a
    // killed helper is no one's child of ours); one that has ended (a zombie) has no arguments.
    std::vector<pid_t> DhcpClients() {
        std::vector<pid_t> pids;
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) return pids;
        while (dirent* entry = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            // Read plainly: a process that ends meanwhile fails the read (ESRCH), which a stream
            // would throw for.
            std::string cmdline;
            const int fd = ::open(("/proc/" + std::string(entry->d_name) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char chunk[1024];
            for (ssize_t n; (n = ::read(fd, chunk, sizeof(chunk))) > 0 && cmdline.size() < 64 * 1024;) {
                cmdline.append(chunk, static_cast<size_t>(n));
            }
            ::close(fd);
            if (cmdline.find(std::string("udhcpc") + '\0') != std::string::npos &&
                cmdline.find(std::string("-i") + '\0' + m_ifname + '\0') != std::string::npos) {
                pids.push_back(pid);
            }
        }
        ::closedir(proc);
        return pids;
    }

    SSnapshot Device() { return Snapshot(m_device, m_ifname); }

    // What the interface must show while the connection is up, beside what it had before.
    void ExpectApplied(const SSnapshot& s, bool withIpv6) {
        EXPECT_TRUE(s.bUp);
        EXPECT_EQ(kBearerMtu, s.uMtu);
        EXPECT_EQ(1u, s.addresses.count(std::string(kAddress4) + "/24"));
        if (withIpv6) {
            EXPECT_EQ(1u, s.addresses.count(std::string(kAddress6) + "/64"));
        }
    }

    CModemManagerSession m_session;
    CChildProcess m_mock;
    CChildProcess m_resolved;
    CChildProcess m_dnsmasq;
    std::string m_leaseDir;
    std::string m_recordDir;
    std::string m_device, m_network, m_ifname, m_peer;
    bool m_bMadeDevice = false;
    bool m_bMadeNetwork = false;
    pid_t m_helper = -1;
    int m_toHelper = -1;
    int m_fromHelper = -1;
    std::string m_buffer;
};

TEST_F(NetPortDialUp, StaticBearerIsAppliedCarriesTrafficAndHangUpTakesExactlyThatAway) {
    StartMock("\"address6\": \"fd77::2\", \"prefix6\": 64, \"gateway6\": \"fd77::1\"");
    if (HasFatalFailure()) return;
    StartResolved();
    if (HasFatalFailure()) return;
    // Something of the interface's own, which is not ours to take away.
    ASSERT_EQ(0, Shell("ip -n " + m_device + " addr add 10.88.0.2/24 dev " + m_ifname));
    const SSnapshot before = Device();
    ASSERT_TRUE(before.bFound);
    EXPECT_FALSE(before.bUp);
    EXPECT_TRUE(before.defaultRoutes.empty());

    const auto dialled = Words(StartHelper(false));
    ASSERT_GE(dialled.size(), 4u);
    ASSERT_EQ("0", dialled[1]) << "the dial failed with " << dialled[2];

    // Connected was reported only once applied: it is all there already.
    const SSnapshot up = Device();
    ExpectApplied(up, true);
    EXPECT_EQ(1u, up.addresses.count("10.88.0.2/24"));
    EXPECT_EQ(1u, up.defaultRoutes.count(std::string(kGateway4) + " metric 0 dev " + m_ifname)) << Joined(up.defaultRoutes);
    EXPECT_EQ(1u, up.defaultRoutes.count(std::string(kGateway6) + " metric 1024 dev " + m_ifname));
    // The gateway on the link, and an address beyond it, through the default route.
    EXPECT_TRUE(UdpEcho(m_device, m_network, AF_INET, kGateway4));
    EXPECT_TRUE(UdpEcho(m_device, m_network, AF_INET, kFar4));
    EXPECT_TRUE(UdpEcho(m_device, m_network, AF_INET6, kGateway6));
    EXPECT_TRUE(UdpEcho(m_device, m_network, AF_INET6, kFar6));
    // The DNS server went to resolved for this link, which carries the default route: every name.
    const std::string index = std::to_string(up.iIndex);
    EXPECT_EQ(std::vector<std::string>{"[<" + index + ">, <[(2, [byte 0x0a, 0x4d, 0x00, 0x35])]>]"},
              ResolvedCalls("SetLinkDNS"));
    EXPECT_EQ(std::vector<std::string>{"[<" + index + ">, <[('~.', true)]>]"}, ResolvedCalls("SetLinkDomains"));
    EXPECT_TRUE(ResolvedCalls("RevertLink").empty());

    const auto hung = Words(Ask("hangup"));
    ASSERT_EQ(3u, hung.size());
    EXPECT_EQ("0", hung[1]);
    const SSnapshot after = Device();
    EXPECT_FALSE(after.bUp) << "it was down before the dial";
    EXPECT_EQ(before.uMtu, after.uMtu);
    EXPECT_EQ(before.addresses, after.addresses);
    EXPECT_TRUE(after.defaultRoutes.empty());
    EXPECT_FALSE(UdpEcho(m_device, m_network, AF_INET, kGateway4));
    EXPECT_EQ(std::vector<std::string>{"[<" + index + ">]"}, ResolvedCalls("RevertLink"));
}

// The daemon ends the bearer (the network ended the call): removed or only disconnected, what
// was applied goes, and the connection is reported down.
TEST_F(NetPortDialUp, TheDaemonEndingTheBearerTakesTheConfigurationAway) {
    for (const char* how : {"DropBearer", "DisconnectBearer"}) {
        SCOPED_TRACE(how);
        StartMock("");
        if (HasFatalFailure()) return;
        const auto dialled = Words(StartHelper(false));
        ASSERT_GE(dialled.size(), 4u);
        ASSERT_EQ("0", dialled[1]) << "the dial failed with " << dialled[2];
        ExpectApplied(Device(), false);
        MockCall(how);
        const auto down = Words(Ask("waitdown"));
        ASSERT_EQ(2u, down.size());
        EXPECT_EQ(std::to_string(0x2001), down[1]);
        const SSnapshot after = Device();
        EXPECT_FALSE(after.bUp);
        EXPECT_EQ(1500u, after.uMtu);
        EXPECT_TRUE(after.addresses.empty());
        EXPECT_TRUE(after.defaultRoutes.empty());
        StopHelper();
        m_mock.Stop();
    }
}

// A default route already there keeps its place; ours gets a metric of its own after it, and
// only ours goes at the hang-up.
TEST_F(NetPortDialUp, AnExistingDefaultRouteKeepsItsPlace) {
    StartMock("");
    if (HasFatalFailure()) return;
    const std::string dev = "ip -n " + m_device + " ";
    ASSERT_EQ(0, Shell(dev + "link add npother type veth peer name npother2"));
    ASSERT_EQ(0, Shell(dev + "link set npother up"));
    ASSERT_EQ(0, Shell(dev + "addr add 192.0.2.2/24 dev npother"));
    ASSERT_EQ(0, Shell(dev + "route add default via 192.0.2.1 dev npother metric 100"));
    const SSnapshot before = Device();
    ASSERT_EQ(1u, before.defaultRoutes.size());

    const auto dialled = Words(StartHelper(false));
    ASSERT_GE(dialled.size(), 4u);
    ASSERT_EQ("0", dialled[1]) << "the dial failed with " << dialled[2];
    const SSnapshot up = Device();
    EXPECT_EQ(2u, up.defaultRoutes.size());
    EXPECT_EQ(1u, up.defaultRoutes.count("192.0.2.1 metric 100 dev npother"));
    EXPECT_EQ(1u, up.defaultRoutes.count(std::string(kGateway4) + " metric 101 dev " + m_ifname));
    EXPECT_TRUE(UdpEcho(m_device, m_network, AF_INET, kGateway4));

    ASSERT_EQ(3u, Words(Ask("hangup")).size());
    EXPECT_EQ(before.defaultRoutes, Device().defaultRoutes);
}

// Dials that fail before anything is applied: nothing is left on the interface and the bearer
// is deleted in the daemon.
TEST_F(NetPortDialUp, FailuresLeaveNothingApplied) {
    struct SCase {
        const char* name;
        const char* settings;
        bool bWithoutNetAdmin;
        const char* number;
        std::vector<std::string> librarySettings;
    };
    const SCase kCases[] = {
        {"no CAP_NET_ADMIN", "", true, "2013", {}},
        {"IPv6 by dhcp alone", "\"method\": 0, \"method6\": 3", false, "2015", {}},
        {"a gateway that is no address", "\"gateway4\": \"not-an-address\"", false, "2014", {}},
        {"dhcp without CAP_NET_ADMIN", "\"method\": 3", true, "2013", {}},
        {"the DHCP client missing", "\"method\": 3", false, "2016", {"dhcp_client_path=/nonexistent/udhcpc"}},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.name);
        StartMock(c.settings);
        if (HasFatalFailure()) return;
        const auto dialled = Words(StartHelper(c.bWithoutNetAdmin, c.librarySettings));
        ASSERT_GE(dialled.size(), 4u) << dialled.size();
        EXPECT_EQ(c.number, dialled[1]);
        const SSnapshot after = Device();
        EXPECT_FALSE(after.bUp);
        EXPECT_EQ(1500u, after.uMtu);
        EXPECT_TRUE(after.addresses.empty());
        EXPECT_TRUE(after.defaultRoutes.empty());
        EXPECT_TRUE(m_session.WaitForDaemon([&] { return BearerCount() == 0; }, kStartMs)) << "the bearer is left";
        StopHelper();
        m_mock.Stop();
    }
}

// DHCP bearers: the library runs the system's client (udhcpc) on the interface, a real DHCP
// server (dnsmasq) answers from the network side, and the lease is applied like a static
// configuration before the dial is reported connected.
TEST_F(NetPortDialUp, DhcpLeaseIsAppliedCarriesTrafficAndHangUpEndsTheClientFirst) {
    DialDhcpLink();
    if (HasFatalFailure()) return;

    // Connected only once the lease is applied: it is all there already.
    const SSnapshot up = Device();
    ExpectApplied(up, false);
    EXPECT_EQ(1u, up.defaultRoutes.count(std::string(kGateway4) + " metric 0 dev " + m_ifname)) << Joined(up.defaultRoutes);
    EXPECT_EQ(1u, DhcpClients().size()) << "one client, the library's child, keeps the lease";
    EXPECT_NE(std::string::npos, Leases().find(kAddress4)) << Leases();
    EXPECT_TRUE(UdpEcho(m_device, m_network, AF_INET, kGateway4));
    EXPECT_TRUE(UdpEcho(m_device, m_network, AF_INET, kFar4));
    const std::string index = std::to_string(up.iIndex);
    EXPECT_EQ(std::vector<std::string>{"[<" + index + ">, <[(2, [byte 0x0a, 0x4d, 0x00, 0x35])]>]"},
              ResolvedCalls("SetLinkDNS"));
    // What status shows of the bearer (the daemon knows nothing of the lease): the lease's link.
    EXPECT_EQ("link 0 " + m_ifname + " " + kAddress4 + "/24 " + kGateway4 + " " + std::to_string(kBearerMtu) +
                  " 10.77.0.53",
              Ask("link"));

    const auto hung = Words(Ask("hangup"));
    ASSERT_EQ(3u, hung.size());
    EXPECT_EQ("0", hung[1]);
    EXPECT_TRUE(DhcpClients().empty()) << "the client is ended and waited for before the hang-up returns";
    ExpectNothingApplied();
    EXPECT_EQ("link 6 ", Ask("link"));
    EXPECT_EQ(std::vector<std::string>{"[<" + index + ">]"}, ResolvedCalls("RevertLink"));
    // The client was ended while the lease's address was still there: it gave the lease back.
    EXPECT_TRUE(PollFor([&] { return Leases().find(kAddress4) == std::string::npos; }, kStartMs))
        << Leases();
}

// A DHCP link left up (the library freed after OS_DIALUP_MM_LeaveLinksUp), or left by a host
// killed with SIGKILL, is taken over by the next start with its client, which keeps running with
// its lease: listed under its entry name, with its lease as its link. Its hang-up ends the
// client (which gives the lease back) and takes the lease away; the client's release of the
// lease, read through the report pipe the first host left, is a drop.
TEST_F(NetPortDialUp, ADhcpLinkLeftUpIsTakenOverWithItsClient) {
    struct SCase {
        const char* name;
        bool bKilled;  // the first host killed; else it left the link up and started again
        bool bHangUp;  // hung up; else the client releases the lease (SIGUSR2)
    };
    const SCase kCases[] = {
        {"left up, then hung up", false, true},
        {"the host killed, then hung up", true, true},
        {"the host killed, then the lease released by the client", true, false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.name);
        DialDhcpLink();
        if (HasFatalFailure()) return;
        const std::vector<pid_t> clients = DhcpClients();
        ASSERT_EQ(1u, clients.size());
        const std::string record = RecordText();
        EXPECT_NE(std::string::npos, record.find("kind=dhcp\ninterface=" + m_ifname + "\n")) << record;
        EXPECT_NE(std::string::npos, record.find("\nclient_pid=" + std::to_string(clients[0]) + "\n")) << record;
        EXPECT_NE(std::string::npos, record.find(std::string("\nlease=") + kAddress4 + "/24 " + kGateway4 + " " +
                                                 std::to_string(kBearerMtu) + " 10.77.0.53\n"))
            << record;

        std::vector<std::string> listed;
        if (c.bKilled) {
            KillHelper();
            listed = Words(StartHelper(false, {"dial_timeout_ms=10000"}, {"--no-dial"}));
        } else {
            listed = Words(Ask("relaunch"));
        }
        ASSERT_EQ(5u, listed.size());
        EXPECT_EQ("0", listed[1]);
        ASSERT_EQ("1", listed[2]) << "the DHCP link left up is not listed";
        EXPECT_EQ("NetPort", listed[4]);
        EXPECT_EQ(clients, DhcpClients()) << "the client did not run on as it was";
        ExpectApplied(Device(), false);
        EXPECT_TRUE(BearerConnected());
        EXPECT_EQ("link 0 " + m_ifname + " " + kAddress4 + "/24 " + kGateway4 + " " + std::to_string(kBearerMtu) +
                      " 10.77.0.53",
                  Ask("link"));

        if (c.bHangUp) {
            const auto hung = Words(Ask("hangup"));
            ASSERT_EQ(3u, hung.size());
            EXPECT_EQ("0", hung[1]);
            EXPECT_EQ(std::to_string(0x2001), hung[2]);
            EXPECT_FALSE(BearerConnected()) << "the bearer is left connected in the daemon";
            // Ended while its address was still there: it gave the lease back.
            EXPECT_TRUE(PollFor([&] { return Leases().find(kAddress4) == std::string::npos; }, kStartMs))
                << Leases();
        } else {
            ASSERT_EQ(0, ::kill(clients[0], SIGUSR2));
            const auto down = Words(Ask("waitdown"));
            ASSERT_EQ(2u, down.size());
            EXPECT_EQ(std::to_string(0x2001), down[1]);
        }
        EXPECT_TRUE(PollFor([&] { return DhcpClients().empty(); }, kStartMs)) << "the client was not ended";
        ExpectNothingApplied();
        EXPECT_EQ(1u, ResolvedCalls("RevertLink").size()) << "its DNS servers were not reverted";
        EXPECT_TRUE(RecordText().empty()) << "the record outlives the link";
        EndRow();
    }
}

// A renewal the client reports while no host runs (its host killed) waits in the client's hook
// for the report pipe to be read: the next start takes the link over with the lease its record
// holds, then reads the renewal and applies it, the old address replaced by the new one.
TEST_F(NetPortDialUp, ARenewalMadeWhileNoHostRunsIsAppliedByTheHostThatTakesTheLinkOver) {
    const std::string client = DialFakeDhcpClient();
    if (HasFatalFailure()) return;
    const std::vector<pid_t> clients = DhcpClients();
    ASSERT_EQ(1u, clients.size());
    KillHelper();
    ASSERT_EQ(0, ::kill(clients[0], SIGUSR1));
    const auto listed = Words(StartHelper(false, {"dhcp_client_path=" + client}, {"--no-dial"}));
    ASSERT_EQ(5u, listed.size());
    ASSERT_EQ("1", listed[2]) << "the DHCP link left by the killed host is not listed";
    EXPECT_TRUE(PollFor([&] { return Device().addresses.count("10.77.0.3/24") == 1; }, kStartMs));
    EXPECT_EQ(std::set<std::string>{"10.77.0.3/24"}, Device().addresses) << "the old address is kept";
    EXPECT_TRUE(PollFor([&] { return RecordText().find("\naddresses=10.77.0.3/24\n") != std::string::npos; }, kStartMs))
        << "the record does not follow the renewed lease: " << RecordText();
    EXPECT_EQ("link 0 " + m_ifname + " 10.77.0.3/24 " + kGateway4 + " " + std::to_string(kBearerMtu) + " 10.77.0.53",
              Ask("link"));
    const auto hung = Words(Ask("hangup"));
    ASSERT_EQ(3u, hung.size());
    EXPECT_EQ("0", hung[1]);
    EXPECT_TRUE(PollFor([&] { return DhcpClients().empty(); }, kStartMs)) << "the client was not ended";
    ExpectNothingApplied();
}

// A host that leaves its links up and goes while a DHCP dial waits for its lease leaves nothing
// of that dial: it is no link to take over, so its client is ended and the interface taken down.
TEST_F(NetPortDialUp, ADhcpDialUnderWayIsNotLeftUpWithTheLinks) {
    StartMock("\"method\": 3");  // no DHCP server: the client waits
    if (HasFatalFailure()) return;
    const auto dialling = Words(StartHelper(false, {"dial_timeout_ms=20000"}, {"--dial-async"}));
    ASSERT_EQ(3u, dialling.size());
    ASSERT_EQ("0", dialling[1]);
    ASSERT_TRUE(PollFor([&] { return DhcpClients().size() == 1; }, kStartMs)) << "the client did not start";
    const auto relaunched = Words(Ask("relaunch"));
    ASSERT_EQ(5u, relaunched.size());
    EXPECT_EQ("0", relaunched[2]) << "a dial under way was taken over";
    EXPECT_TRUE(DhcpClients().empty()) << "the client of a dial under way was left running";
    ExpectNothingApplied();
    EXPECT_TRUE(RecordText().empty());
    EXPECT_TRUE(m_session.WaitForDaemon([&] { return BearerCount() == 0; }, kStartMs)) << "the bearer is left";
}

// A DHCP record that no longer matches (its client gone; its client running but the lease's
// address gone from the interface), or that names a report pipe other than one beside the
// records, is dropped at the next start, and nothing is touched: the interface keeps what it
// has, and a client still running runs on.
TEST_F(NetPortDialUp, AStaleDhcpRecordIsDroppedAndNothingIsTouched) {
    enum class EChange { kClientGone, kClientNotReaped, kAddressGone, kPipeElsewhere };
    struct SCase {
        const char* name;
        EChange change;
    };
    const SCase kCases[] = {{"its client gone", EChange::kClientGone},
                            // Left to a parent that does not reap (this test, a subreaper here).
                            {"its client ended and not reaped", EChange::kClientNotReaped},
                            {"the lease's address gone", EChange::kAddressGone},
                            {"a pipe of ours elsewhere named", EChange::kPipeElsewhere}};
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const bool notReaped = c.change == EChange::kClientNotReaped;
        ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, notReaped ? 1 : 0, 0, 0, 0));
        DialDhcpLink();
        if (HasFatalFailure()) return;
        const std::vector<pid_t> clients = DhcpClients();
        ASSERT_EQ(1u, clients.size());
        ASSERT_FALSE(RecordText().empty());
        KillHelper();
        const bool clientGone = c.change == EChange::kClientGone || notReaped;
        if (clientGone) {
            ASSERT_EQ(0, ::kill(clients[0], SIGKILL));
            ASSERT_TRUE(PollFor([&] { return DhcpClients().empty(); }, kStartMs));
        } else if (c.change == EChange::kAddressGone) {
            ASSERT_EQ(0, Shell("ip -n " + m_device + " addr del " + kAddress4 + "/24 dev " + m_ifname));
        } else {
            // A named pipe of ours, closed to others, in a folder of ours: only not the client's.
            const std::string elsewhere = m_leaseDir + "/lease";
            ASSERT_EQ(0, ::mkfifo(elsewhere.c_str(), 0600));
            std::string text = RecordText();
            const size_t at = text.find("\nreport=") + 8;
            ASSERT_NE(std::string::npos, at - 8);
            text.replace(at, text.find('\n', at) - at, elsewhere);
            std::ofstream(m_recordDir + "/bearer-0.link", std::ios::trunc) << text;
        }
        const SSnapshot before = Device();
        const auto listed = Words(StartHelper(false, {}, {"--no-dial"}));
        ASSERT_EQ(5u, listed.size());
        EXPECT_EQ("0", listed[2]) << "a stale record was taken over";
        EXPECT_TRUE(RecordText().empty()) << "the stale record is kept";
        StopHelper();  // its Free has nothing of the link to take away
        const SSnapshot after = Device();
        EXPECT_EQ(before.bUp, after.bUp);
        EXPECT_EQ(before.addresses, after.addresses) << Joined(after.addresses);
        EXPECT_EQ(before.defaultRoutes, after.defaultRoutes) << Joined(after.defaultRoutes);
        EXPECT_TRUE(BearerConnected()) << "the bearer of a stale record is not ours to end";
        EXPECT_EQ(clientGone ? std::vector<pid_t>{} : clients, DhcpClients());
        // The pipe of a client that is gone goes with its record; a running client's stays.
        const bool pipeLeft = Shell("ls -d " + m_recordDir + "/dialup-dhcp-* >/dev/null 2>&1") == 0;
        EXPECT_EQ(!clientGone, pipeLeft);
        for (const pid_t pid : DhcpClients()) ::kill(pid, SIGKILL);
        if (notReaped) {
            EXPECT_EQ(clients[0], ::waitpid(clients[0], nullptr, 0)) << "the client was not this test's to reap";
            ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0));
        }
        EndRow();
        ASSERT_EQ(0, Shell("ip -n " + m_device + " addr flush dev " + m_ifname));
        ASSERT_EQ(0, Shell("ip -n " + m_device + " link set " + m_ifname + " down"));
    }
}

// No server answers: the dial fails at its bound (2004), the client is ended, nothing is left.
TEST_F(NetPortDialUp, NoDhcpServerAnsweringFailsTheDialAtItsBoundAndLeavesNothing) {
    StartMock("\"method\": 3");
    if (HasFatalFailure()) return;
    const auto dialled = Words(StartHelper(false, {"dial_timeout_ms=1500", "dhcp_stop_timeout_ms=1000"}));
    ASSERT_GE(dialled.size(), 4u);
    EXPECT_EQ("2004", dialled[1]);
    EXPECT_TRUE(DhcpClients().empty());
    ExpectNothingApplied();
    EXPECT_TRUE(m_session.WaitForDaemon([&] { return BearerCount() == 0; }, kStartMs)) << "the bearer is left";
}

// The lease lost while up, as the client reports it (a release: deconfig) or by the client's
// end: one drop, and what the lease applied is gone.
TEST_F(NetPortDialUp, TheDhcpLeaseLostWhileUpIsOneDropAndLeavesNothing) {
    struct SCase {
        const char* name;
        int iSignal;
    };
    const SCase kCases[] = {{"the client reports deconfig", SIGUSR2}, {"the client ends", SIGKILL}};
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.name);
        DialDhcpLink();
        if (HasFatalFailure()) return;
        ExpectApplied(Device(), false);
        const std::vector<pid_t> clients = DhcpClients();
        ASSERT_EQ(1u, clients.size());
        ASSERT_EQ(0, ::kill(clients[0], c.iSignal));
        const auto down = Words(Ask("waitdown"));
        ASSERT_EQ(2u, down.size());
        EXPECT_EQ(std::to_string(0x2001), down[1]);
        ExpectNothingApplied();
        EXPECT_TRUE(PollFor([&] { return DhcpClients().empty(); }, kStartMs));
        // A hang-up after the drop finds nothing more to do.
        const auto hung = Words(Ask("hangup"));
        ASSERT_EQ(3u, hung.size());
        EXPECT_EQ("0", hung[1]);
        EndRow();
    }
}

// A renewal with another address (a real server NAKs instead, which the rows above cover as a
// lost lease): a client of the test's own, named udhcpc, runs the real hook with a lease, and on
// SIGUSR1 with the same lease at another address. The old address goes, the new one carries
// traffic, the default route and DNS follow, and the hang-up takes the new one away.
TEST_F(NetPortDialUp, ADhcpLeaseRenewedWithAnotherAddressReplacesTheOldOne) {
    const std::string client = DialFakeDhcpClient();
    if (HasFatalFailure()) return;
    ExpectApplied(Device(), false);
    const std::vector<pid_t> clients = DhcpClients();
    ASSERT_EQ(1u, clients.size());

    ASSERT_EQ(0, ::kill(clients[0], SIGUSR1));
    // The link's text changes last, after the address, the route and the DNS servers.
    const std::string renewedLink =
        "link 0 " + m_ifname + " 10.77.0.3/24 " + kGateway4 + " " + std::to_string(kBearerMtu) + " 10.77.0.53";
    EXPECT_TRUE(PollFor([&] { return Ask("link") == renewedLink; }, kStartMs)) << Ask("link");
    const SSnapshot renewed = Device();
    EXPECT_EQ(std::set<std::string>{"10.77.0.3/24"}, renewed.addresses) << "the old address is gone";
    EXPECT_EQ(std::set<std::string>{std::string(kGateway4) + " metric 0 dev " + m_ifname}, renewed.defaultRoutes);
    EXPECT_EQ(kBearerMtu, renewed.uMtu);
    EXPECT_TRUE(UdpEcho(m_device, m_network, AF_INET, kFar4));
    EXPECT_EQ(2u, ResolvedCalls("SetLinkDNS").size());
    EXPECT_EQ(1u, ResolvedCalls("RevertLink").size());

    const auto hung = Words(Ask("hangup"));
    ASSERT_EQ(3u, hung.size());
    EXPECT_EQ("0", hung[1]);
    EXPECT_TRUE(DhcpClients().empty());
    ExpectNothingApplied();
}

// A static link left up (the library freed after OS_DIALUP_MM_LeaveLinksUp) is taken over by the
// next Init from its record: listed under its entry name; its hang-up takes away exactly what
// the record says was applied (its DNS servers in resolved too) and disconnects the bearer, and
// the daemon ending the bearer is a drop that does the same.
TEST_F(NetPortDialUp, AStaticLinkLeftUpIsTakenOverByTheNextStart) {
    for (const char* how : {"hangup", "DropBearer", "DisconnectBearer"}) {
        SCOPED_TRACE(how);
        StartMock("\"address6\": \"fd77::2\", \"prefix6\": 64, \"gateway6\": \"fd77::1\"");
        if (HasFatalFailure()) return;
        StartResolved();
        if (HasFatalFailure()) return;
        ASSERT_EQ(0, Shell("ip -n " + m_device + " addr add 10.88.0.2/24 dev " + m_ifname));
        const SSnapshot before = Device();
        const auto dialled = Words(StartHelper(false));
        ASSERT_GE(dialled.size(), 4u);
        ASSERT_EQ("0", dialled[1]) << "the dial failed with " << dialled[2];
        // Written before the dial returned: a host that leaves the link up at once leaves it recorded.
        const std::string record = RecordText();
        EXPECT_NE(std::string::npos, record.find("kind=netport\ninterface=" + m_ifname + "\n")) << record;
        EXPECT_NE(std::string::npos, record.find("\naddresses=10.77.0.2/24 fd77::2/64\n")) << record;
        EXPECT_NE(std::string::npos, record.find("\ndns=1\n")) << record;
        EXPECT_EQ(std::string::npos, record.find("10.88.0.2")) << "the interface's own address is not ours";

        const auto relaunched = Words(Ask("relaunch"));
        ASSERT_EQ(5u, relaunched.size()) << Ask("link");
        EXPECT_EQ("0", relaunched[1]);
        ASSERT_EQ("1", relaunched[2]) << "the link left up is not listed";
        EXPECT_EQ("NetPort", relaunched[4]);
        const SSnapshot up = Device();
        ExpectApplied(up, true);
        EXPECT_TRUE(BearerConnected());

        if (std::string(how) == "hangup") {
            const auto hung = Words(Ask("hangup"));
            ASSERT_EQ(3u, hung.size());
            EXPECT_EQ("0", hung[1]);
            EXPECT_EQ(std::to_string(0x2001), hung[2]);
            EXPECT_FALSE(BearerConnected()) << "the bearer is left connected in the daemon";
        } else {
            MockCall(how);
            const auto down = Words(Ask("waitdown"));
            ASSERT_EQ(2u, down.size());
            EXPECT_EQ(std::to_string(0x2001), down[1]);
        }
        const SSnapshot after = Device();
        EXPECT_FALSE(after.bUp) << "it was down before the dial";
        EXPECT_EQ(before.uMtu, after.uMtu);
        EXPECT_EQ(before.addresses, after.addresses) << Joined(after.addresses);
        EXPECT_TRUE(after.defaultRoutes.empty()) << Joined(after.defaultRoutes);
        EXPECT_TRUE(RecordText().empty()) << "the record outlives the link";
        EXPECT_EQ(std::vector<std::string>{"[<" + std::to_string(up.iIndex) + ">]"}, ResolvedCalls("RevertLink"));
        StopHelper();
        m_mock.Stop();
        m_resolved.Stop();
        ASSERT_EQ(0, Shell("ip -n " + m_device + " addr flush dev " + m_ifname));
    }
}

// A record that no longer matches the interface (its addresses changed since) is dropped at
// Init, and nothing on the interface is touched: what is there now is not known to be ours.
TEST_F(NetPortDialUp, AStaleNetPortRecordIsDroppedAndNothingIsRemoved) {
    StartMock("");
    if (HasFatalFailure()) return;
    const auto dialled = Words(StartHelper(false));
    ASSERT_GE(dialled.size(), 4u);
    ASSERT_EQ("0", dialled[1]) << "the dial failed with " << dialled[2];
    ASSERT_FALSE(RecordText().empty());
    const std::string dev = "ip -n " + m_device + " ";
    ASSERT_EQ(0, Shell(dev + "addr del " + kAddress4 + "/24 dev " + m_ifname));
    ASSERT_EQ(0, Shell(dev + "addr add 10.77.0.3/24 dev " + m_ifname));
    ASSERT_EQ(0, Shell(dev + "route replace default via " + kGateway4 + " dev " + m_ifname + " onlink"));
    const SSnapshot before = Device();
    ASSERT_TRUE(before.bUp);
    ASSERT_EQ(1u, before.defaultRoutes.size());

    const auto relaunched = Words(Ask("relaunch"));
    ASSERT_EQ(5u, relaunched.size());
    EXPECT_EQ("0", relaunched[1]);
    EXPECT_EQ("0", relaunched[2]) << "a stale record was taken over";
    EXPECT_TRUE(RecordText().empty()) << "the stale record is kept";
    StopHelper();  // its Free has nothing of the link to take away
    const SSnapshot after = Device();
    EXPECT_TRUE(after.bUp);
    EXPECT_EQ(before.uMtu, after.uMtu);
    EXPECT_EQ(before.addresses, after.addresses) << Joined(after.addresses);
    EXPECT_EQ(before.defaultRoutes, after.defaultRoutes) << Joined(after.defaultRoutes);
    EXPECT_TRUE(BearerConnected()) << "the bearer of a stale record is not ours to end";
}

}  // namespace
