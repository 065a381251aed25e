// The DNS servers of a net-port connection handed to systemd-resolved over its D-Bus API
// (org.freedesktop.resolve1.Manager: SetLinkDNS, SetLinkDomains, and RevertLink to take them
// back), on a private connection to the system bus of its own, so that any thread may revert.
//
// Threads: a CResolvedLink is used by one thread at a time (its owner hands it on under the
// backend's lock); each call is bounded by kResolvedCallMs.
#pragma once

#include <gio/gio.h>

#include <string>
#include <utility>
#include <vector>

namespace resolved_link {

enum class EOutcome {
    kApplied,     // resolved took the servers for the link
    kNotRunning,  // no resolved on the system bus: nothing was set
    kFailed       // resolved refused (the reason in *why)
};

class CResolvedLink {
public:
    CResolvedLink() = default;
    CResolvedLink(const CResolvedLink&) = delete;
    CResolvedLink& operator=(const CResolvedLink&) = delete;
    ~CResolvedLink();  // reverts what is still set

    // servers: (AF_INET or AF_INET6, address text). routeAll: the link carries the default
    // route, so it gets the routing domain "~." (every name that no other link claims).
    EOutcome Set(int ifindex, const std::vector<std::pair<int, std::string>>& servers, bool routeAll, std::string* why);
    // RevertLink for the link set; nothing when nothing was.
    void Revert();
    // Takes over servers another process set for the link (a link left up), to revert them
    // later; false with *why when the system bus cannot be reached.
    bool Adopt(int ifindex, std::string* why);
    bool IsSet() const { return m_pConnection != nullptr; }

private:
    GDBusConnection* m_pConnection = nullptr;  // ours (a reference) while something is set
    int m_iIndex = 0;
};

}  // namespace resolved_link
