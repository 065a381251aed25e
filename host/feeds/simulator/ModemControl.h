// The simulated modem's behaviour and faults, as the [modem] section of the settings file and
// the scenario command `modem KEY VALUE` give them, applied to the simulated OS dial-up
// library, the OS adaptation library and the simulated host services.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CSimHost;

namespace dialup_host {

// An injected error: error number 0 is off; count -1 applies it to every call.
struct SFaultSetting {
    uint32_t nError = 0;
    int iCount = -1;
};

struct SModemConfig {
    bool bPresent = true;
    std::string strName = "Simulated Modem";
    int32_t iPort = 3;
    std::string strMmsName;  // the second packet-data port; empty: none
    int32_t iMmsPort = 4;
    bool bCdma = false;
    bool bReady = true;
    std::vector<int32_t> vecSteps{0, 1, 2, 3, 4, 5, 14};
    uint32_t nStepDelayMs = 0;
    int iDialFailureStep = 0;
    SFaultSetting dialFailure;
    SFaultSetting connectFailure;
    SFaultSetting disconnectFailure;
    SFaultSetting stateQueryFailure;
    SFaultSetting enumFailure;
    uint32_t nHangUpDelayMs = 0;
    bool bHangUpNeverCompletes = false;
    int iStateChanging = 0;
    bool bForgetClosedHandles = false;
    std::string strDeviceType = "Modem";
    uint32_t nDropAfterMs = 0;  // the next dialled connection drops this long after it is up
    bool bDropNext = false;
    // What a connection pretends to carry while up, per second; a packet's bytes.
    uint32_t nRxBytesPerSecond = 0;
    uint32_t nTxBytesPerSecond = 0;
    uint32_t nBytesPerPacket = 1500;
    int32_t iNetworkStatus = 2;
    int32_t iNetworkMode = 0;
    bool bApnAccepted = true;
    bool bCdmaAuthAccepted = true;
};

class CModemControl {
public:
    // Parses one key of the modem. False with *pWhy on an unknown key or a bad value; nothing
    // changes then. Once attached, the change reaches the simulation at once.
    bool Set(const std::string& strKey, const std::string& strValue, std::string* pWhy);
    // From now on changes reach this host; everything configured so far is applied now.
    void Attach(CSimHost* pHost);
    void Detach() { m_pHost = nullptr; }
    const SModemConfig& Config() const { return m_config; }
    // The modem comes or goes: its ports at the device manager and in the OS device list.
    void SetPlugged(bool bPlugged);
    bool IsPlugged() const { return m_bPlugged; }

    static const std::vector<std::string>& Keys();

private:
    enum class EGroup;
    void Apply(EGroup group);

    SModemConfig m_config;
    CSimHost* m_pHost = nullptr;
    bool m_bPlugged = true;
};

}  // namespace dialup_host
