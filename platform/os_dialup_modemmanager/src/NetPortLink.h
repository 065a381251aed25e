// The IP configuration of a net-port bearer (IP method static) applied to its network interface
// through rtnetlink (libnl-route-3): the link up with its MTU, the addresses with their
// prefixes, the gateway as the default route (or, when the system has one already, as a
// default route of a metric of its own below it in preference). Everything applied is
// remembered, and Remove takes away exactly that, nothing the interface had before.
//
// Threads: a CNetPortLink is used by one thread at a time (its owner hands it on under the
// backend's lock); it holds no lock and starts no thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace net_port {

// One family's configuration, as the modem daemon gives it (Bearer.Ip4Config / Ip6Config).
struct SIpConfig {
    int iFamily = 0;        // AF_INET or AF_INET6
    std::string strAddress;  // without the prefix
    uint32_t uPrefix = 0;
    std::string strGateway;  // empty: none
    std::vector<std::string> dns;
    uint32_t uMtu = 0;  // 0: the interface's own
};

// Whether this process may change the network configuration (CAP_NET_ADMIN in its effective set).
bool HasNetAdmin();

// Exactly what a CNetPortLink applied, as a record of the link keeps it for a later process.
struct SApplied {
    std::string strInterface;
    int iIndex = 0;
    bool bBroughtUp = false;  // it was down before
    uint32_t uMtuBefore = 0;  // equal to uMtu when it was not changed
    uint32_t uMtu = 0;
    bool bPrimaryRoute = false;
    std::vector<std::string> addresses;                    // "ADDRESS/PREFIX" of each address added
    std::vector<std::pair<std::string, uint32_t>> routes;  // each default route added: gateway, metric
};

class CNetPortLink {
public:
    CNetPortLink() = default;
    CNetPortLink(const CNetPortLink&) = delete;
    CNetPortLink& operator=(const CNetPortLink&) = delete;
    ~CNetPortLink();  // removes what is still applied

    // Applies every configuration to the interface; false (with what failed in *why) after
    // removing what it had applied.
    bool Apply(const std::string& interfaceName, const std::vector<SIpConfig>& configs, std::string* why);
    // Takes away what Apply applied (each step once; a step the kernel already undid is fine).
    void Remove();
    // Lets go of what is applied without taking it away: it stays for another owner.
    void Forget();
    // What is applied now (nothing when Index() is 0).
    SApplied Applied() const;
    // Takes over what another process applied (a link left up), to remove it later: only when
    // the interface of that name still has that index and every recorded address; else false
    // with the difference in *why, and nothing is taken (or ever removed) by this object.
    bool Adopt(const SApplied& applied, std::string* why);

    const std::string& Interface() const { return m_strInterface; }
    int Index() const { return m_iIndex; }
    // Whether a default route of ours is the first one (no other was there).
    bool HasPrimaryDefaultRoute() const { return m_bPrimaryRoute; }
    uint32_t Mtu() const { return m_uMtu; }
    // "ADDRESS/PREFIX" of each address applied, and the gateways.
    const std::vector<std::string>& Addresses() const { return m_addresses; }
    const std::vector<std::string>& Gateways() const { return m_gateways; }

private:
    struct SRoute {
        int iFamily;
        std::string strGateway;
        uint32_t uMetric;
    };
    struct SAddress {
        int iFamily;
        std::string strAddress;
        uint32_t uPrefix;
    };
    std::string m_strInterface;
    int m_iIndex = 0;
    bool m_bBroughtUp = false;  // it was down before: taken down again
    uint32_t m_uOldMtu = 0;     // non-zero: we changed it from this
    uint32_t m_uMtu = 0;
    bool m_bPrimaryRoute = false;
    std::vector<SAddress> m_applied;
    std::vector<SRoute> m_routes;
    std::vector<std::string> m_addresses;
    std::vector<std::string> m_gateways;
};

}  // namespace net_port
