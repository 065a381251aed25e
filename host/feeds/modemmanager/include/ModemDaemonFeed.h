// The simulated host's services fed from the system's modem daemon: the device manager's ports
// and device events, the network service's status and radio mode and the device product's type
// follow the daemon's first modem, and the power events follow logind, so the unchanged plug-in
// over the daemon's libraries sees the host a real one would be.
#pragma once

#include <cstdint>
#include <functional>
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
    // Ip6Config of a net-port bearer (IP method static), empty when none.
    std::string strAddress6;
    uint32_t uPrefix6 = 0;
    std::string strGateway6;
    // The bearer's Stats: seconds connected and bytes each way; -1 where the daemon gives none.
    int64_t iDurationSeconds = -1;
    int64_t iRxBytes = -1;
    int64_t iTxBytes = -1;
};

// One modem as the daemon lists it, for choosing it by name and for the modem list.
struct SModemInfo {
    std::string strPath;
    unsigned long uIndex = 0;           // the number that ends the object path (mmcli -m N)
    std::string strManufacturer;
    std::string strModel;
    std::string strEquipmentId;         // IMEI or ESN
    std::string strPrimaryPort;
    std::vector<std::string> listPorts;
    std::string strDevice;
    int32_t iState = 0;                 // MMModemState
    uint32_t uUnlockRequired = 0;       // MMModemLock
    int32_t iPinRetries = -1;           // SIM-PIN attempts left; -1 when the daemon gives none
    std::string strSimPath;
    std::string strOperator;            // of the 3GPP registration, empty when none
    uint32_t uAccessTechnologies = 0;
    uint32_t uSignalQuality = 0;        // percent
};

// A dial's request to make its modem ready. strPin is a secret: never traced or shown.
struct SModemRequest {
    std::string strDeviceName;  // empty: the first modem
    std::string strPin;
    // Whether this PIN was refused before on the modem of this equipment identifier: it is then
    // never sent again. Empty: never refused.
    std::function<bool(const std::string&)> pinRefusedBefore;
    uint32_t uBoundMs = 30000;
};

struct SModemPreparation {
    // 0: ready to dial (or left to the dial to say why not); else the dial-up error number.
    int32_t iErrorNumber = 0;
    std::string strReason;     // what happened, for the user; never holds the PIN
    std::string strModemPath;  // the modem chosen, empty when none
    std::string strEquipmentId;
    bool bPinRefused = false;  // the daemon refused the PIN just sent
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
    // Makes the named modem ready for a dial as a connection manager does: unlocks its SIM with
    // the PIN (once; a refused PIN is never sent again), enables it and waits, within
    // request.uBoundMs, until the host's network service shows it registered.
    SModemPreparation PrepareModem(const SModemRequest& request);
    // The daemon's modems now, lowest index first (a few seconds at most).
    std::vector<SModemInfo> Modems() const;
    // Whether logind was found on the bus for power events.
    bool PowerEventsFollowed() const;
    // Until a dial chooses its modem, the host services follow the modem this names (as a
    // profile's device_name names one: index, port, model...) while it is there, else the first
    // modem. Given before Start, or followed from the next change on.
    void PreferModem(const std::string& deviceName);

private:
    std::unique_ptr<CModemDaemonFeedImpl> m_pImpl;
};
