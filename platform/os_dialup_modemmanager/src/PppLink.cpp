#include "PppLink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

namespace ppp_link {

namespace {

constexpr size_t kMaxReportBytes = 1024;

void Wipe(std::string& text) { std::fill(text.begin(), text.end(), '\0'); }

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// "up IFNAME LOCAL PEER DNS1 DNS2" as the hook writes it; false for anything else.
bool ParseReport(const std::string& line, SPppConfig* config) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word != "up") return false;
    if (!(in >> config->strInterface >> config->strLocal >> config->strPeer)) return false;
    while (in >> word) config->dns.push_back(word);
    return !config->strInterface.empty() && !config->strLocal.empty();
}

}  // namespace

std::vector<std::string> PppdArguments(const SPppOptions& options, int passwordFd, const std::string& reportPipe) {
    std::vector<std::string> args = {options.strPppdPath, options.strPort,
                                     // in the foreground, as our child: its end is the link's end
                                     "nodetach",
                                     // the network does not authenticate to us
                                     "noauth",
                                     // the network assigns our address and names its DNS servers
                                     "noipdefault", "ipcp-accept-local", "ipcp-accept-remote", "usepeerdns",
                                     // a default route through the link only when there is none
                                     "defaultroute",
                                     // the link's MTU; no compression mobile networks refuse anyway
                                     "mtu", std::to_string(options.uMtu), "mru", std::to_string(options.uMtu),
                                     "novj", "nobsdcomp", "nodeflate", "noccp",
                                     // a dead link is found within a minute
                                     "lcp-echo-interval", "10", "lcp-echo-failure", "6",
                                     // the hook that tells us the configuration, over our pipe
                                     "ip-up-script", options.strHookPath, "ipparam", reportPipe};
    if (!options.strUser.empty()) {
        args.insert(args.end(), {"user", options.strUser, "plugin", "passwordfd.so", "passwordfd",
                                 std::to_string(passwordFd)});
    }
    return args;
}

std::unique_ptr<CPppLink> CPppLink::Start(const SPppOptions& options, std::string password, UpFn onUp,
                                          EndedFn onEnded, int* errnoOut) {
    std::unique_ptr<CPppLink> link(new CPppLink());
    link->m_onUp = std::move(onUp);
    link->m_onEnded = std::move(onEnded);
    const auto fail = [&](int number) {
        Wipe(password);
        if (errnoOut) *errnoOut = number;
        return nullptr;
    };
    // The program is looked at first: a missing pppd is the common mistake, and says so.
    if (::access(options.strPppdPath.c_str(), X_OK) != 0) return fail(errno);
    // The report pipe lives in a directory only we (root, as pppd runs) can enter.
    if (const int number = link->m_child.MakeReportPipe("dialup-ppp", "ip-up"); number != 0) return fail(number);

    int passwordPipe[2] = {-1, -1};
    if (::pipe2(passwordPipe, O_CLOEXEC) != 0) return fail(errno);
    // Far below the pipe's capacity: written whole before pppd starts, then the end closed.
    const bool written = WriteAll(passwordPipe[1], password.data(), password.size());
    Wipe(password);
    ::close(passwordPipe[1]);
    if (!written) {
        ::close(passwordPipe[0]);
        return fail(EIO);
    }
    child_link::SSpawn spawn;
    spawn.args = PppdArguments(options, child_link::kPassedFdInChild, link->m_child.ReportPipe());
    spawn.passFd = passwordPipe[0];
    const int spawned = link->m_child.Spawn(spawn);
    ::close(passwordPipe[0]);
    if (spawned != 0) return fail(spawned);
    link->Follow(options.uUpBoundMs, options.uStopBoundMs);
    return link;
}

std::unique_ptr<CPppLink> CPppLink::Adopt(pid_t pid, int pidFd, uint32_t stopBoundMs, EndedFn onEnded) {
    std::unique_ptr<CPppLink> link(new CPppLink());
    link->m_onEnded = std::move(onEnded);
    link->m_bAdopted = true;
    link->m_bUp = true;  // an adopted link is up: no report comes
    if (link->m_child.Attach(pid, pidFd) != 0) return nullptr;
    link->Follow(0, stopBoundMs);
    return link;
}

void CPppLink::Follow(uint32_t upBoundMs, uint32_t stopBoundMs) {
    m_child.Follow(upBoundMs, stopBoundMs, kMaxReportBytes,
                   {[this](const std::string& line) { return OnLine(line); },
                    [this](int status) {
                        if (m_onEnded) m_onEnded(status);
                    }});
}

bool CPppLink::OnLine(const std::string& line) {
    if (m_bUp) return true;  // one report per link: what follows it is not read
    SPppConfig config;
    if (!ParseReport(line, &config) || StopRequested()) return false;
    m_bUp = true;
    if (m_onUp) m_onUp(config);
    return true;
}

}  // namespace ppp_link
