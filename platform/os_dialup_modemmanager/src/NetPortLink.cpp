/*
 * Puts network configurations on one interface through libnl's route netlink calls and later takes
 * back what it changed. Apply raises the link, sets the MTU, adds addresses and then default
 * routes, recording each change it made as it goes. Remove replays those records backwards, and
 * the destructor calls it. Applied exports the records as a plain snapshot, and Adopt loads such a
 * snapshot into an object that holds nothing, after checking it against the kernel. An interface
 * index of zero means that nothing is held, and Applied, Adopt and Remove each test it first.
 */
#include "NetPortLink.h"

#include <linux/capability.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace net_port {

namespace {

// The kernel's own metric for a default route given without one.
uint32_t DefaultMetric(int family) { return family == AF_INET6 ? 1024u : 0u; }

// Owners of libnl objects, freed however a step ends.
struct SockDeleter {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};
// Addresses are reference counted, so this gives up one reference: an address already set on a
// route or an rtnl_addr lives on inside it.
struct AddrDeleter {
    void operator()(nl_addr* a) const { nl_addr_put(a); }
};
struct LinkDeleter {
    void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};
struct RtAddrDeleter {
    void operator()(rtnl_addr* a) const { rtnl_addr_put(a); }
};
struct RouteDeleter {
    void operator()(rtnl_route* r) const { rtnl_route_put(r); }
};
struct CacheDeleter {
    void operator()(nl_cache* c) const { nl_cache_free(c); }
};
using SockPtr = std::unique_ptr<nl_sock, SockDeleter>;
using AddrPtr = std::unique_ptr<nl_addr, AddrDeleter>;
using LinkPtr = std::unique_ptr<rtnl_link, LinkDeleter>;
using RtAddrPtr = std::unique_ptr<rtnl_addr, RtAddrDeleter>;
using RoutePtr = std::unique_ptr<rtnl_route, RouteDeleter>;
using CachePtr = std::unique_ptr<nl_cache, CacheDeleter>;

// Opens a route netlink socket, or returns null with the reason in why, which may itself be null.
// Each public step opens its own socket and closes it on return.
SockPtr Connect(std::string* why) {
    SockPtr sock(nl_socket_alloc());
    if (!sock) {
        if (why) *why = "no netlink socket";
        return nullptr;
    }
    const int rc = nl_connect(sock.get(), NETLINK_ROUTE);
    if (rc < 0) {
        if (why) *why = std::string("netlink: ") + nl_geterror(rc);
        return nullptr;
    }
    return sock;
}

// Returns null when the text does not parse or belongs to the other family. The word "default"
// parses to an address with a zero-length prefix, which is what MakeDefaultRoute needs.
AddrPtr Parse(const std::string& text, int family) {
    nl_addr* addr = nullptr;
    if (nl_addr_parse(text.c_str(), family, &addr) < 0) return nullptr;
    return AddrPtr(addr);
}

// Builds the request object only and sends nothing. Apply adds with it and Remove deletes with it,
// so both describe the address to the kernel in the same way.
RtAddrPtr MakeAddress(int index, int family, const std::string& address, uint32_t prefix) {
    AddrPtr local = Parse(address, family);
    if (!local) return nullptr;
    // Text without a slash parses to the full length, 32 or 128 bits, so the real prefix has to be
    // set separately.
    nl_addr_set_prefixlen(local.get(), static_cast<int>(prefix));
    RtAddrPtr addr(rtnl_addr_alloc());
    rtnl_addr_set_ifindex(addr.get(), index);
    rtnl_addr_set_family(addr.get(), family);
    if (rtnl_addr_set_local(addr.get(), local.get()) < 0) return nullptr;
    rtnl_addr_set_prefixlen(addr.get(), static_cast<int>(prefix));
    // The network gave the address to this link alone: no duplicate detection holds it back.
    if (family == AF_INET6) rtnl_addr_set_flags(addr.get(), IFA_F_NODAD);
    return addr;
}

// Shared by Apply and Remove, like MakeAddress. The metric is part of what identifies the route,
// so Remove must pass the one recorded when the route was added.
RoutePtr MakeDefaultRoute(int index, int family, const std::string& gateway, uint32_t metric) {
    AddrPtr dst = Parse("default", family);
    AddrPtr via = Parse(gateway, family);
    if (!dst || !via) return nullptr;
    RoutePtr route(rtnl_route_alloc());
    rtnl_route_set_family(route.get(), static_cast<uint8_t>(family));
    rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
    rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
    rtnl_route_set_scope(route.get(), RT_SCOPE_UNIVERSE);
    rtnl_route_set_type(route.get(), RTN_UNICAST);
    rtnl_route_set_priority(route.get(), metric);
    if (rtnl_route_set_dst(route.get(), dst.get()) < 0) return nullptr;
    struct rtnl_nexthop* nh = rtnl_route_nh_alloc();
    rtnl_route_nh_set_ifindex(nh, index);
    rtnl_route_nh_set_gateway(nh, via.get());
    // A bearer's IPv4 gateway is often outside the address's prefix (a /32): it is on the link.
    if (family == AF_INET) rtnl_route_nh_set_flags(nh, RTNH_F_ONLINK);
    // The route owns the next hop from here on and frees it with itself.
    rtnl_route_add_nexthop(route.get(), nh);
    return route;
}

// The metrics of the default routes of the main table in that family.
bool DefaultRouteMetrics(nl_sock* sock, int family, std::vector<uint32_t>* metrics, std::string* why) {
    nl_cache* raw = nullptr;
    const int rc = rtnl_route_alloc_cache(sock, family, 0, &raw);
    if (rc < 0) {
        if (why) *why = std::string("reading the routes: ") + nl_geterror(rc);
        return false;
    }
    CachePtr cache(raw);
    // The cache holds this family's routes from every table, hence the filter below. The objects
    // belong to the cache, so only the metric numbers are kept past its end.
    for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
        auto* r = reinterpret_cast<rtnl_route*>(o);
        nl_addr* dst = rtnl_route_get_dst(r);
        // Unreachable or blackhole defaults carry no traffic, so they do not count as competing
        // routes.
        if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_type(r) != RTN_UNICAST) continue;
        // A default route shows up either without a destination or with one of prefix length 0.
        if (dst != nullptr && nl_addr_get_prefixlen(dst) != 0) continue;
        metrics->push_back(rtnl_route_get_priority(r));
    }
    return true;
}

}  // namespace

// Looks at the effective set of the calling thread (pid 0), and a failed call counts as not having
// the capability. CAP_NET_ADMIN is 12, so this tests bit 12 of word 0.
bool HasNetAdmin() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

CNetPortLink::~CNetPortLink() { Remove(); }

// Failures up to and including the link change return directly, since the kernel has accepted no
// change by then. Later ones go through fail, which undoes the earlier steps.
bool CNetPortLink::Apply(const std::string& interfaceName, const std::vector<SIpConfig>& configs, std::string* why) {
    SockPtr sock = Connect(why);
    if (!sock) return false;
    m_strInterface = interfaceName;
    rtnl_link* rawLink = nullptr;
    int rc = rtnl_link_get_kernel(sock.get(), 0, interfaceName.c_str(), &rawLink);
    if (rc < 0) {
        if (why) *why = "interface " + interfaceName + ": " + nl_geterror(rc);
        return false;
    }
    LinkPtr link(rawLink);
    m_iIndex = rtnl_link_get_ifindex(link.get());
    const uint32_t mtuNow = rtnl_link_get_mtu(link.get());
    // The smallest MTU given wins, and 0 means none was given: 0, 1500 and 1430 yield 1430, while
    // all zeros leave the interface's MTU alone.
    uint32_t mtu = 0;
    for (const SIpConfig& c : configs) {
        if (c.uMtu != 0) mtu = mtu == 0 ? c.uMtu : std::min(mtu, c.uMtu);
    }
    const bool up = (rtnl_link_get_flags(link.get()) & IFF_UP) != 0;
    // Holds only the attributes to alter, so whatever is not set here keeps its value on the link.
    LinkPtr change(rtnl_link_alloc());
    if (!up) rtnl_link_set_flags(change.get(), IFF_UP);
    if (mtu != 0 && mtu != mtuNow) rtnl_link_set_mtu(change.get(), mtu);
    if (!up || (mtu != 0 && mtu != mtuNow)) {
        rc = rtnl_link_change(sock.get(), link.get(), change.get(), 0);
        if (rc < 0) {
            if (why) *why = "bringing " + interfaceName + " up (MTU " + std::to_string(mtu) + "): " + nl_geterror(rc);
            return false;
        }
        // Recorded only after the kernel accepted the change, so Remove lowers the link only if it
        // was down before. An old MTU of 0 stands for "not changed".
        m_bBroughtUp = !up;
        if (mtu != 0 && mtu != mtuNow) m_uOldMtu = mtuNow;
    }
    m_uMtu = mtu != 0 ? mtu : mtuNow;
    // The message is built before Remove runs, and Remove clears the records, so a failed Apply
    // leaves the object empty.
    const auto fail = [&](const std::string& text) {
        if (why) *why = text;
        Remove();
        return false;
    };
    for (const SIpConfig& c : configs) {
        RtAddrPtr addr = MakeAddress(m_iIndex, c.iFamily, c.strAddress, c.uPrefix);
        if (!addr) return fail("the address " + c.strAddress + "/" + std::to_string(c.uPrefix) + " is not valid");
        rc = rtnl_addr_add(sock.get(), addr.get(), NLM_F_EXCL);
        const std::string text = c.strAddress + "/" + std::to_string(c.uPrefix);
        if (rc < 0 && rc != -NLE_EXIST) return fail("adding " + text + " to " + interfaceName + ": " + nl_geterror(rc));
        // One the interface had already is not ours to take away.
        if (rc == 0) m_applied.push_back({c.iFamily, c.strAddress, c.uPrefix});
        // This list also names addresses that were there before, unlike m_applied, which drives
        // the removal.
        m_addresses.push_back(text);
    }
    // Routes wait until every address is on, so the kernel can judge a gateway against the
    // prefixes just added.
    for (const SIpConfig& c : configs) {
        if (c.strGateway.empty()) continue;
        std::vector<uint32_t> metrics;
        std::string readWhy;
        // Read afresh for each configuration, so a second one of the same family sees the route
        // added for the first and lands behind it.
        if (!DefaultRouteMetrics(sock.get(), c.iFamily, &metrics, &readWhy)) return fail(readWhy);
        // A default route already there keeps its place: ours comes after it, in a metric of its own.
        uint32_t metric = DefaultMetric(c.iFamily);
        // With an IPv4 default at metric 100, ours gets 101. With an IPv6 default at 100 it stays
        // at 1024, and with one at 1024 it becomes 1025.
        if (!metrics.empty()) metric = std::max(metric, *std::max_element(metrics.begin(), metrics.end()) + 1);
        RoutePtr route = MakeDefaultRoute(m_iIndex, c.iFamily, c.strGateway, metric);
        if (!route) return fail("the gateway " + c.strGateway + " is not valid");
        rc = rtnl_route_add(sock.get(), route.get(), NLM_F_EXCL);
        if (rc < 0) return fail("adding the default route via " + c.strGateway + ": " + nl_geterror(rc));
        m_routes.push_back({c.iFamily, c.strGateway, metric});
        // Judged per family: one family without an earlier default is enough to set this, and a
        // later configuration does not clear it.
        if (metrics.empty()) m_bPrimaryRoute = true;
        m_gateways.push_back(c.strGateway);
    }
    return true;
}

// Returns a default-constructed snapshot when nothing is held. Only addresses that Apply itself
// added are listed, because whoever adopts the snapshot will remove them.
SApplied CNetPortLink::Applied() const {
    SApplied a;
    if (m_iIndex == 0) return a;
    a.strInterface = m_strInterface;
    a.iIndex = m_iIndex;
    a.bBroughtUp = m_bBroughtUp;
    a.uMtu = m_uMtu;
    // An unchanged MTU is written as equal before and after values, which Adopt turns back into 0.
    a.uMtuBefore = m_uOldMtu != 0 ? m_uOldMtu : m_uMtu;
    a.bPrimaryRoute = m_bPrimaryRoute;
    for (const SAddress& address : m_applied) {
        a.addresses.push_back(address.strAddress + "/" + std::to_string(address.uPrefix));
    }
    for (const SRoute& route : m_routes) a.routes.emplace_back(route.strGateway, route.uMetric);
    return a;
}

// All checks come before the first member is written, so a refusal leaves the object empty. Routes
// are taken from the snapshot as they are, without being compared with the kernel's.
bool CNetPortLink::Adopt(const SApplied& applied, std::string* why) {
    const auto fail = [why](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    if (m_iIndex != 0) return fail("a configuration is applied already");
    SockPtr sock = Connect(why);
    if (!sock) return false;
    rtnl_link* rawLink = nullptr;
    const int rc = rtnl_link_get_kernel(sock.get(), 0, applied.strInterface.c_str(), &rawLink);
    if (rc < 0) return fail("the interface " + applied.strInterface + " is gone (" + nl_geterror(rc) + ")");
    LinkPtr link(rawLink);
    const int index = rtnl_link_get_ifindex(link.get());
    // A name can be reused by a new interface after the old one has gone, and the index tells the
    // two apart.
    if (index != applied.iIndex) {
        return fail("the interface " + applied.strInterface + " has another index now (" + std::to_string(index) +
                    ", not " + std::to_string(applied.iIndex) + ")");
    }
    // The addresses now on the interface, compared as binary addresses with their prefixes.
    nl_cache* raw = nullptr;
    const int cacheRc = rtnl_addr_alloc_cache(sock.get(), &raw);
    if (cacheRc < 0) return fail(std::string("reading the addresses: ") + nl_geterror(cacheRc));
    CachePtr cache(raw);
    std::vector<SAddress> addresses;
    for (const std::string& text : applied.addresses) {
        const size_t slash = text.find('/');
        // Accepts one to three digits after the slash: "/128" is four characters and passes. That
        // limit also keeps std::stoul from throwing, since the largest value it can see is 999.
        if (slash == std::string::npos || slash + 1 == text.size() || text.size() - slash > 4 ||
            text.find_first_not_of("0123456789", slash + 1) != std::string::npos) {
            return fail("the address " + text + " has no prefix");
        }
        const std::string address = text.substr(0, slash);
        const int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
        const uint32_t prefix = static_cast<uint32_t>(std::stoul(text.substr(slash + 1)));
        AddrPtr wanted = Parse(address, family);
        if (!wanted) return fail("the address " + text + " is not valid");
        bool found = false;
        for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr && !found; o = nl_cache_get_next(o)) {
            auto* a = reinterpret_cast<rtnl_addr*>(o);
            nl_addr* local = rtnl_addr_get_local(a);
            // The cache covers all interfaces, so the index has to match too. Lengths are compared
            // before the bytes so that memcmp stays within both addresses.
            found = rtnl_addr_get_ifindex(a) == index && rtnl_addr_get_family(a) == family && local != nullptr &&
                    static_cast<uint32_t>(rtnl_addr_get_prefixlen(a)) == prefix &&
                    nl_addr_get_len(local) == nl_addr_get_len(wanted.get()) &&
                    std::memcmp(nl_addr_get_binary_addr(local), nl_addr_get_binary_addr(wanted.get()),
                                nl_addr_get_len(local)) == 0;
        }
        if (!found) return fail("the interface " + applied.strInterface + " no longer has the address " + text);
        addresses.push_back({family, address, prefix});
    }
    m_strInterface = applied.strInterface;
    m_iIndex = index;
    m_bBroughtUp = applied.bBroughtUp;
    m_uMtu = applied.uMtu;
    // Before 1500 and now 1430 keeps 1500 to restore, while equal values give 0, so Remove leaves
    // the MTU alone.
    m_uOldMtu = applied.uMtuBefore != applied.uMtu ? applied.uMtuBefore : 0;
    m_bPrimaryRoute = applied.bPrimaryRoute;
    m_applied = addresses;
    m_addresses = applied.addresses;
    for (const auto& [gateway, metric] : applied.routes) {
        const int family = gateway.find(':') == std::string::npos ? AF_INET : AF_INET6;
        m_routes.push_back({family, gateway, metric});
        m_gateways.push_back(gateway);
    }
    return true;
}

// Undoes in reverse order: routes, then addresses, then the link. Results of the deletions are not
// checked and Forget runs in every case, so a second call returns at once.
void CNetPortLink::Remove() {
    if (m_iIndex == 0) return;
    SockPtr sock = Connect(nullptr);
    if (sock) {
        // A route or address the kernel has dropped already (the interface went away) is fine.
        for (const SRoute& r : m_routes) {
            RoutePtr route = MakeDefaultRoute(m_iIndex, r.iFamily, r.strGateway, r.uMetric);
            if (route) rtnl_route_delete(sock.get(), route.get(), 0);
        }
        for (const SAddress& a : m_applied) {
            RtAddrPtr addr = MakeAddress(m_iIndex, a.iFamily, a.strAddress, a.uPrefix);
            if (addr) rtnl_addr_delete(sock.get(), addr.get(), 0);
        }
        if (m_bBroughtUp || m_uOldMtu != 0) {
            rtnl_link* raw = nullptr;
            // Looked up by index rather than by name, so a renamed interface is still found.
            if (rtnl_link_get_kernel(sock.get(), m_iIndex, nullptr, &raw) >= 0) {
                LinkPtr link(raw);
                LinkPtr change(rtnl_link_alloc());
                // The flag and the MTU are restored independently, each only if it had been
                // changed.
                if (m_bBroughtUp) rtnl_link_unset_flags(change.get(), IFF_UP);
                if (m_uOldMtu != 0) rtnl_link_set_mtu(change.get(), m_uOldMtu);
                rtnl_link_change(sock.get(), link.get(), change.get(), 0);
            }
        }
    }
    Forget();
}

// Clears the records without touching the kernel. Called by itself, it would leave the
// configuration in place and give the destructor nothing to undo. The interface name and current
// MTU stay behind, but Applied does not report them while the index is 0.
void CNetPortLink::Forget() {
    m_routes.clear();
    m_applied.clear();
    m_addresses.clear();
    m_gateways.clear();
    m_bBroughtUp = false;
    m_bPrimaryRoute = false;
    m_uOldMtu = 0;
    m_iIndex = 0;
}

}  // namespace net_port
