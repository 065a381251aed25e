// The simulated host's services fed from the system's modem daemon: the device manager's ports
// and device events, the network service's status and radio mode and the device product's type
// follow the daemon's first modem, and the power events follow logind, so the unchanged plug-in
// over the daemon's libraries sees the host a real one would be.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SBearerInfo {
    std::string strBearerPath;
    std::string strModemPath;
    bool bConnected = false;
    std::string strInterface;   // the bearer's Interface, empty when none
    std::string strIpMethod;    // "ppp", "static", "dhcp" or "unknown"
    std::string strAddress;     // Ip4Config address, empty when none
    uint32_t uPrefix = 0;
    std::string strGateway;
    std::vector<std::string> listDns;
    uint32_t uMtu = 0;
    // The bearer's Stats: seconds connected and bytes each way; -1 where the daemon gives none.
    int64_t iDurationSeconds = -1;
    int64_t iRxBytes = -1;
    int64_t iTxBytes = -1;
};

class CSimHost;
class CModemDaemonFeedImpl;

class CModemDaemonFeed {
public:
    // Feeds the host's device manager, network service and device product.
    explicit CModemDaemonFeed(CSimHost& host);
    ~CModemDaemonFeed();  // Stop()
    CModemDaemonFeed(const CModemDaemonFeed&) = delete;
    CModemDaemonFeed& operator=(const CModemDaemonFeed&) = delete;

    // Connects to the system bus (private connection), reads the daemon's modems, sets the host
    // services from them and follows the daemon from then on; bounded (a few seconds). False with
    // *reason when there is no bus; a daemon absent is NOT a failure (services show "no device"
    // until it appears). True at once when already started.
    bool Start(std::string* reason);
    // Bounded; no call into the host after it returns.
    void Stop();
    bool DaemonPresent() const;
    // Every bearer of every modem now: a snapshot read from the daemon within a few seconds;
    // empty when not started or the daemon is absent.
    std::vector<SBearerInfo> Bearers() const;
    // Whether logind was found on the bus for power events.
    bool PowerEventsFollowed() const;

private:
    std::unique_ptr<CModemDaemonFeedImpl> m_pImpl;
};
