#include "DhcpLink.h"

#include "LinkRecord.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace dhcp_link {

namespace {

constexpr size_t kMaxReportBytes = 4096;
constexpr const char* kPipeVariable = "DIALUP_DHCP_REPORT";

bool IsIpv4(const std::string& text) {
    in_addr a{};
    return !text.empty() && ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// A number of at most 9 digits; false for anything else.
bool Number(const std::string& text, uint32_t* value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = static_cast<uint32_t>(std::stoul(text));
    return true;
}

// The prefix of a dotted mask with contiguous ones; false for anything else.
bool MaskPrefix(const std::string& mask, uint32_t* prefix) {
    in_addr a{};
    if (::inet_pton(AF_INET, mask.c_str(), &a) != 1) return false;
    const uint32_t bits = ntohl(a.s_addr);
    const uint32_t ones = static_cast<uint32_t>(__builtin_popcount(bits));
    if (ones != 0 && bits != ~((1u << (32 - ones)) - 1u) && ones != 32) return false;
    *prefix = ones;
    return true;
}

}  // namespace

std::vector<std::string> ClientArguments(const SDhcpOptions& options) {
    return {options.strClientPath,
            // in the foreground, as our child: its end is the lease's end
            "-f",
            // this interface only, and our hook instead of the system's script
            "-i", options.strInterface, "-s", options.strHookPath,
            // a modem's DHCP server answers at once: three discovers a second apart, then a
            // second's pause before the next round (the dial's bound ends the waiting)
            "-t", "3", "-T", "1", "-A", "1",
            // the link's MTU too, beside the default options (subnet, router, DNS, domain)
            "-O", "mtu",
            // replies broadcast: the interface has no address a unicast reply could reach
            // before the lease is applied (a unicast offer is lost until the kernel learns
            // the client's hardware address some other way)
            "-B",
            // the lease goes back to the network when the link is hung up
            "-R"};
}

bool ParseReport(const std::string& line, std::string* event, SLease* lease) {
    const std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() != 9) return false;
    *event = fields[0];
    if (*event != "bound" && *event != "renew") {
        return *event == "deconfig" || *event == "leasefail" || *event == "nak";
    }
    SLease l;
    if (!IsIpv4(fields[1])) return false;
    l.strAddress = fields[1];
    // mask is the prefix length (newer clients); subnet the dotted mask.
    uint32_t prefix = 0;
    if (Number(fields[2], &prefix) && prefix >= 1 && prefix <= 32) {
        l.uPrefix = prefix;
    } else if (MaskPrefix(fields[3], &prefix) && prefix >= 1) {
        l.uPrefix = prefix;
    } else {
        l.uPrefix = 32;
    }
    for (const std::string& r : Words(fields[4])) {
        if (!IsIpv4(r)) return false;
        if (l.strRouter.empty()) l.strRouter = r;
    }
    for (const std::string& d : Words(fields[5])) {
        if (!IsIpv4(d)) return false;
        l.dns.push_back(d);
    }
    if (!fields[6].empty() && (!Number(fields[6], &l.uMtu) || l.uMtu < 68 || l.uMtu > 65535)) return false;
    // A domain of host-name characters only; anything else is left out, not trusted.
    if (fields[7].find_first_not_of(kDomainCharacters) == std::string::npos) {
        l.strDomain = fields[7];
    }
    if (!fields[8].empty()) Number(fields[8], &l.uLeaseSeconds);
    *lease = l;
    return true;
}

std::string LeaseText(const SLease& lease) {
    std::string text = lease.strAddress + "/" + std::to_string(lease.uPrefix) + " " +
                       (lease.strRouter.empty() ? std::string("-") : lease.strRouter) + " " + std::to_string(lease.uMtu);
    for (const std::string& d : lease.dns) text += " " + d;
    return text;
}

bool ParseLeaseText(const std::string& text, const std::string& domain, SLease* lease) {
    const std::vector<std::string> words = Words(text);
    if (words.size() < 3) return false;
    const size_t slash = words[0].find('/');
    SLease l;
    uint32_t number = 0;
    if (slash == std::string::npos || !IsIpv4(words[0].substr(0, slash)) || !Number(words[0].substr(slash + 1), &number) ||
        number < 1 || number > 32) {
        return false;
    }
    l.strAddress = words[0].substr(0, slash);
    l.uPrefix = number;
    if (words[1] != "-" && !IsIpv4(words[1])) return false;
    if (words[1] != "-") l.strRouter = words[1];
    if (!Number(words[2], &l.uMtu) || (l.uMtu != 0 && (l.uMtu < 68 || l.uMtu > 65535))) return false;
    for (size_t i = 3; i < words.size(); ++i) {
        if (!IsIpv4(words[i])) return false;
        l.dns.push_back(words[i]);
    }
    l.strDomain = domain;
    *lease = l;
    return true;
}

std::unique_ptr<CDhcpLink> CDhcpLink::Adopt(pid_t pid, int pidFd, const std::string& reportPipe, uint32_t stopBoundMs,
                                            SHandlers handlers, int* errnoOut) {
    std::unique_ptr<CDhcpLink> link(new CDhcpLink());
    link->m_handlers = std::move(handlers);
    link->m_bLeased = true;  // it kept its lease: what it reports from here renews or loses it
    int number = link->m_child.AdoptReportPipe(reportPipe);
    if (number == 0) number = link->m_child.Attach(pid, pidFd);
    if (number != 0) {
        link->m_child.Release(true);  // the client and its pipe are left as they were found
        if (errnoOut) *errnoOut = number;
        return nullptr;
    }
    CDhcpLink* l = link.get();
    link->m_child.Follow(0, stopBoundMs, kMaxReportBytes,
                         {[l](const std::string& line) { return l->OnLine(line); },
                          [l](int status) {
                              if (l->m_handlers.onEnded) l->m_handlers.onEnded(status);
                          }});
    return link;
}

std::unique_ptr<CDhcpLink> CDhcpLink::Start(const SDhcpOptions& options, SHandlers handlers, int* errnoOut) {
    std::unique_ptr<CDhcpLink> link(new CDhcpLink());
    link->m_handlers = std::move(handlers);
    const auto fail = [&](int number) {
        if (errnoOut) *errnoOut = number;
        return nullptr;
    };
    // The program and its hook are looked at first: a missing client is the common mistake.
    if (::access(options.strClientPath.c_str(), X_OK) != 0) return fail(errno);
    if (::access(options.strHookPath.c_str(), X_OK) != 0) return fail(errno);
    if (const int number = link->m_child.MakeReportPipe(link_record::kReportFolderPrefix, kReportPipeName, options.strPipeBase); number != 0) return fail(number);
    child_link::SSpawn spawn;
    spawn.args = ClientArguments(options);
    // The pipe for the hook, in place of any variable of that name the host has.
    spawn.strEnvName = kPipeVariable;
    spawn.strEnvValue = link->m_child.ReportPipe();
    if (const int number = link->m_child.Spawn(spawn); number != 0) return fail(number);
    CDhcpLink* l = link.get();
    link->m_child.Follow(options.uUpBoundMs, options.uStopBoundMs, kMaxReportBytes,
                         {[l](const std::string& line) { return l->OnLine(line); },
                          [l](int status) {
                              if (l->m_handlers.onEnded) l->m_handlers.onEnded(status);
                          }});
    return link;
}

bool CDhcpLink::OnLine(const std::string& line) {
    std::string event;
    SLease lease;
    // Reports after a stop (the release's deconfig) or after the loss are not the link's any
    // more (nor, dropped by the child link, those after the bound).
    if (!ParseReport(line, &event, &lease) || StopRequested() || m_bLost) return false;
    if (event == "bound" || event == "renew") {
        m_bLeased = true;
        if (m_handlers.onLease) m_handlers.onLease(lease);
        return true;
    }
    if (m_bLeased) {
        // deconfig, leasefail, nak after a lease: it is gone. Before one, the client's own
        // start (deconfig) or a round without an answer: it goes on.
        m_bLost = true;
        if (m_handlers.onLost) m_handlers.onLost(event);
    }
    return false;
}

}  // namespace dhcp_link
