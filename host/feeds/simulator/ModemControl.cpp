/*
 * Turns text settings into simulated modem behaviour in two stages. Set parses and checks a value,
 * stores it in m_config and picks the group of settings it belongs to; Apply then pushes that
 * whole group from m_config to the simulator library or the host services. Until a host is
 * attached only the first stage runs, and Attach later replays the stored configuration.
 * SetPlugged changes the plugged state alone and reuses the path that rebuilds the ports. Nothing
 * is pushed when the loaded libraries offer no simulator controls.
 */
#include "ModemControl.h"

#include <map>

#include "DevDataDef.h"
#include "Interface/IDeviceMgr.h"
#include "Backend.h"
#include "SimHost.h"
#include "ValueParse.h"

namespace dialup_host {

// The unit in which settings are pushed. Keys whose values travel together share a group:
// dial_failure_step, dial_failure_error and dial_failure_count all map to DialFailure. A new group
// needs a case in Apply and a place in Attach's list, or a value set before attaching is not
// replayed.
enum class CModemControl::EGroup {
    Traffic,
    Ports,
    Product,
    Ready,
    Steps,
    StepDelay,
    DialFailure,
    ConnectFailure,
    DisconnectFailure,
    StateQueryFailure,
    EnumFailure,
    HangUpDelay,
    HangUpNeverCompletes,
    StateChanging,
    ForgetClosed,
    DeviceType,
    Drop,
    Network,
    DataService,
};

namespace {

// This list is what Keys() reports; Set does not consult it but compares names in its own chain,
// so a new key has to be added in both places.
const std::vector<std::string> kKeys = {
    "present",
    "name",
    "port",
    "mms_name",
    "mms_port",
    "product",
    "ready",
    "steps",
    "step_delay_ms",
    "dial_failure_step",
    "dial_failure_error",
    "dial_failure_count",
    "connect_failure_error",
    "connect_failure_count",
    "disconnect_failure_error",
    "disconnect_failure_count",
    "state_query_failure_error",
    "state_query_failure_count",
    "enum_failure_error",
    "enum_failure_count",
    "hangup_delay_ms",
    "hangup_never_completes",
    "state_changing_count",
    "forget_closed_handles",
    "device_type",
    "drop_after_ms",
    "network_status",
    "network_mode",
    "apn_accepted",
    "cdma_auth_accepted",
    "rx_bytes_per_second",
    "tx_bytes_per_second",
    "bytes_per_packet",
};

// Always returns false, so a branch of Set can report and leave in one statement. A null pWhy just
// drops the text.
bool Fail(std::string* pWhy, const std::string& strKind) {
    if (pWhy != nullptr) {
        *pWhy = "expected " + strKind;
    }
    return false;
}

// The limit counts bytes, not characters, so a name in a multi-byte encoding reaches it with fewer
// than 260 characters.
bool NameFits(const std::string& strName) {
    // The device manager's port record holds 260 bytes and a NUL.
    return !strName.empty() && strName.size() <= 260 && strName.find('\n') == std::string::npos;
}

}  // namespace

const std::vector<std::string>& CModemControl::Keys() { return kKeys; }

// Each branch parses into a local, checks it, and only then writes to m_config. Keep that order in
// new branches: a return after a partial write would leave a rejected value behind for the next
// Apply to push.
bool CModemControl::Set(const std::string& strKey, const std::string& strValue, std::string* pWhy) {
    SModemConfig& c = m_config;
    const std::string value = Trim(strValue);
    EGroup group = EGroup::Ports;
    uint32_t number = 0;
    int32_t signedNumber = 0;
    int count = 0;
    bool flag = false;
    if (strKey == "present") {
        if (!ParseBool(value, &flag)) return Fail(pWhy, "true or false");
        c.bPresent = flag;
        // The configured presence and the plugged state move together here, while SetPlugged
        // changes only the latter. After SetPlugged(false), Config().bPresent can therefore still
        // be true; Apply goes by m_bPlugged.
        m_bPlugged = flag;
        group = EGroup::Ports;
    } else if (strKey == "name" || strKey == "mms_name") {
        // The main port must have a name, but mms_name may be empty, which removes the second port
        // when the ports are rebuilt.
        if (strKey == "name" ? !NameFits(value) : !(value.empty() || NameFits(value))) {
            return Fail(pWhy, "a device name of 1 to 260 bytes");
        }
        (strKey == "name" ? c.strName : c.strMmsName) = value;
        group = EGroup::Ports;
    } else if (strKey == "port" || strKey == "mms_port") {
        if (!ParseInt(value, &signedNumber) || signedNumber < 0) return Fail(pWhy, "a port number");
        (strKey == "port" ? c.iPort : c.iMmsPort) = signedNumber;
        group = EGroup::Ports;
    } else if (strKey == "product") {
        if (value != "umts" && value != "cdma") return Fail(pWhy, "umts or cdma");
        c.bCdma = value == "cdma";
        group = EGroup::Product;
    } else if (strKey == "ready") {
        if (!ParseBool(value, &flag)) return Fail(pWhy, "true or false");
        c.bReady = flag;
        group = EGroup::Ready;
    } else if (strKey == "steps") {
        std::vector<int32_t> steps;
        // An empty value is accepted and means no steps at all; it is handled before ParseIntList
        // gets to judge it.
        if (value.empty()) {
            steps.clear();
        } else if (!ParseIntList(value, &steps) || steps.size() > OSDIALUPSIM_MAX_PROGRESS_STEPS) {
            return Fail(pWhy, "a comma-separated list of at most 32 dial states");
        }
        c.vecSteps = steps;
        group = EGroup::Steps;
    } else if (strKey == "step_delay_ms" || strKey == "hangup_delay_ms" || strKey == "drop_after_ms") {
        if (!ParseUnsigned(value, &number)) return Fail(pWhy, "milliseconds");
        if (strKey == "step_delay_ms") {
            c.nStepDelayMs = number;
            group = EGroup::StepDelay;
        } else if (strKey == "hangup_delay_ms") {
            c.nHangUpDelayMs = number;
            group = EGroup::HangUpDelay;
        } else {
            c.nDropAfterMs = number;
            // Zero is a valid delay, so nDropAfterMs alone cannot tell whether a drop was asked
            // for. This flag records it for Attach.
            c.bDropNext = true;
            group = EGroup::Drop;
        }
    } else if (strKey == "rx_bytes_per_second" || strKey == "tx_bytes_per_second" || strKey == "bytes_per_packet") {
        // Zero is refused only for bytes_per_packet; a rate of zero is valid and is the default
        // for both directions.
        if (!ParseUnsigned(value, &number) || (strKey == "bytes_per_packet" && (number == 0 || number > 65535))) {
            return Fail(pWhy, strKey == "bytes_per_packet" ? "bytes from 1 to 65535" : "bytes per second");
        }
        (strKey == "rx_bytes_per_second" ? c.nRxBytesPerSecond
                                         : strKey == "tx_bytes_per_second" ? c.nTxBytesPerSecond : c.nBytesPerPacket) = number;
        group = EGroup::Traffic;
    } else if (strKey == "dial_failure_step") {
        if (!ParseUnsigned(value, &number) || number > OSDIALUPSIM_MAX_PROGRESS_STEPS) {
            return Fail(pWhy, "a step index from 0 to 32");
        }
        c.iDialFailureStep = static_cast<int>(number);
        group = EGroup::DialFailure;
    } else if (strKey.size() > 6 && (strKey.compare(strKey.size() - 6, 6, "_error") == 0 ||
                                     strKey.compare(strKey.size() - 6, 6, "_count") == 0)) {
        // Both suffixes are six characters long, so one cut yields the fault's name:
        // dial_failure_count has 18 characters and leaves the first 12, dial_failure. The length
        // test in the condition keeps the subtraction from wrapping on short keys.
        const bool bError = strKey.compare(strKey.size() - 6, 6, "_error") == 0;
        const std::string fault = strKey.substr(0, strKey.size() - 6);
        // Stays null for state_changing_count, which has no error number and stores its count
        // directly, so the shared parsing further down is skipped.
        SFaultSetting* pFault = nullptr;
        if (fault == "dial_failure") {
            pFault = &c.dialFailure;
            group = EGroup::DialFailure;
        } else if (fault == "connect_failure") {
            pFault = &c.connectFailure;
            group = EGroup::ConnectFailure;
        } else if (fault == "disconnect_failure") {
            pFault = &c.disconnectFailure;
            group = EGroup::DisconnectFailure;
        } else if (fault == "state_query_failure") {
            pFault = &c.stateQueryFailure;
            group = EGroup::StateQueryFailure;
        } else if (fault == "enum_failure") {
            pFault = &c.enumFailure;
            group = EGroup::EnumFailure;
        } else if (fault == "state_changing" && !bError) {
            if (!ParseCount(value, &count)) return Fail(pWhy, "a count or always");
            c.iStateChanging = count;
            group = EGroup::StateChanging;
        } else {
            // Reached by any other name with one of these suffixes, including
            // state_changing_error.
            if (pWhy != nullptr) *pWhy = "unknown key";
            return false;
        }
        if (pFault != nullptr) {
            if (bError) {
                // Error and count are stored independently, so they may be given in either order.
                // An error of 0 keeps the fault off whatever the count is.
                if (!ParseUnsigned(value, &number) || number > 0xFFFF) {
                    return Fail(pWhy, "an error number from 0 (off) to 65535");
                }
                pFault->nError = number;
            } else {
                if (!ParseCount(value, &count)) return Fail(pWhy, "a count or always");
                pFault->iCount = count;
            }
        }
    } else if (strKey == "hangup_never_completes" || strKey == "forget_closed_handles" ||
               strKey == "apn_accepted" || strKey == "cdma_auth_accepted") {
        if (!ParseBool(value, &flag)) return Fail(pWhy, "true or false");
        if (strKey == "hangup_never_completes") {
            c.bHangUpNeverCompletes = flag;
            group = EGroup::HangUpNeverCompletes;
        } else if (strKey == "forget_closed_handles") {
            c.bForgetClosedHandles = flag;
            group = EGroup::ForgetClosed;
        } else {
            (strKey == "apn_accepted" ? c.bApnAccepted : c.bCdmaAuthAccepted) = flag;
            group = EGroup::DataService;
        }
    } else if (strKey == "device_type") {
        if (value.empty() || value.size() > OSDIALUPSIM_MAX_DEVICE_TYPE) {
            return Fail(pWhy, "a device type of 1 to 15 characters");
        }
        c.strDeviceType = value;
        group = EGroup::DeviceType;
    } else if (strKey == "network_status" || strKey == "network_mode") {
        // Any integer that parses is taken, negative ones included; no range is checked before it
        // goes to the network service.
        if (!ParseInt(value, &signedNumber)) return Fail(pWhy, "a number");
        (strKey == "network_status" ? c.iNetworkStatus : c.iNetworkMode) = signedNumber;
        group = EGroup::Network;
    } else {
        if (pWhy != nullptr) *pWhy = "unknown key";
        return false;
    }
    // Without a host the value just waits in m_config for Attach.
    if (m_pHost != nullptr) {
        Apply(group);
    }
    return true;
}

// A null host has the same effect as Detach: later changes are stored but not pushed.
void CModemControl::Attach(CSimHost* pHost) {
    m_pHost = pHost;
    if (m_pHost == nullptr) {
        return;
    }
    // Defaults are pushed as well as changed values, so the simulation matches m_config in full
    // and keeps nothing from earlier use in these groups.
    for (EGroup group : {EGroup::Ports, EGroup::Product, EGroup::Ready, EGroup::Steps, EGroup::StepDelay,
                         EGroup::DialFailure, EGroup::ConnectFailure, EGroup::DisconnectFailure,
                         EGroup::StateQueryFailure, EGroup::EnumFailure, EGroup::HangUpDelay,
                         EGroup::HangUpNeverCompletes, EGroup::StateChanging, EGroup::ForgetClosed,
                         EGroup::DeviceType, EGroup::Network, EGroup::DataService, EGroup::Traffic}) {
        Apply(group);
    }
    // Drop is left out of the list above because it schedules an event instead of setting a value.
    // Applied unconditionally, the default delay of 0 would drop the first connection dialled.
    if (m_config.bDropNext) {
        Apply(EGroup::Drop);
    }
}

void CModemControl::SetPlugged(bool bPlugged) {
    m_bPlugged = bPlugged;
    if (m_pHost != nullptr) {
        Apply(EGroup::Ports);
    }
}

// Needs m_pHost to be set, which each caller checks first. It reads current values from m_config,
// so a group is always sent whole.
void CModemControl::Apply(EGroup group) {
    // Over the modem daemon the modem is real and the host services are fed from the daemon:
    // nothing here may pretend otherwise.
    const SSimControls* sim = Libraries().Sim();
    if (sim == nullptr) {
        return;
    }
    const SModemConfig& c = m_config;
    CSimHost& host = *m_pHost;
    switch (group) {
        case EGroup::Ports:
            // Ports are rebuilt from nothing each time, so one path serves plugging, unplugging
            // and renaming. Without the clearing, a renamed port would stay in the device list
            // under its old name; when unplugged, the case ends with both lists cleared.
            sim->pfnAdaptClearDevices();
            host.DeviceMgr().ClearPort(kPortKindModem);
            host.DeviceMgr().ClearPort(kPortKindSecondPdp);
            if (m_bPlugged) {
                host.DeviceMgr().SetPort(kPortKindModem, c.strName, c.iPort);
                // Both ports are added under this one device, with the same names the device
                // manager receives. The port numbers go to the device manager only.
                const int device = sim->pfnAdaptAddDevice();
                sim->pfnAdaptAddPort(device, c.strName.c_str());
                if (!c.strMmsName.empty()) {
                    host.DeviceMgr().SetPort(kPortKindSecondPdp, c.strMmsName, c.iMmsPort);
                    sim->pfnAdaptAddPort(device, c.strMmsName.c_str());
                }
            }
            break;
        case EGroup::Product:
            host.DeviceProduct().SetProductType(c.bCdma ? kProductTypeCdma : 0);
            break;
        case EGroup::Ready:
            sim->pfnSetReady(c.bReady ? 1 : 0);
            break;
        case EGroup::Steps:
            // The length goes along with the pointer, so an empty list is passed as a count of 0;
            // the default list passes 7.
            sim->pfnSetProgressSteps(c.vecSteps.data(), static_cast<int>(c.vecSteps.size()));
            break;
        case EGroup::StepDelay:
            sim->pfnSetStepDelay(c.nStepDelayMs);
            break;
        case EGroup::DialFailure:
            // All three values are sent even if one changed. Setting only dial_failure_count to 2
            // on a default configuration sends step 0, error 0, count 2, which is still off until
            // an error number is given.
            sim->pfnSetDialFailure(c.iDialFailureStep, c.dialFailure.nError, c.dialFailure.iCount);
            break;
        case EGroup::ConnectFailure:
            sim->pfnSetConnectFailure(c.connectFailure.nError, c.connectFailure.iCount);
            break;
        case EGroup::DisconnectFailure:
            sim->pfnSetDisconnectFailure(c.disconnectFailure.nError, c.disconnectFailure.iCount);
            break;
        case EGroup::StateQueryFailure:
            sim->pfnSetStateQueryFailure(c.stateQueryFailure.nError, c.stateQueryFailure.iCount);
            break;
        case EGroup::EnumFailure:
            sim->pfnSetEnumFailure(c.enumFailure.nError, c.enumFailure.iCount);
            break;
        case EGroup::HangUpDelay:
            sim->pfnSetHangUpDelay(c.nHangUpDelayMs);
            break;
        case EGroup::HangUpNeverCompletes:
            sim->pfnSetHangUpNeverCompletes(c.bHangUpNeverCompletes ? 1 : 0);
            break;
        case EGroup::StateChanging:
            sim->pfnSetStateChanging(c.iStateChanging);
            break;
        case EGroup::ForgetClosed:
            sim->pfnSetForgetClosedHandles(c.bForgetClosedHandles ? 1 : 0);
            break;
        case EGroup::DeviceType:
            sim->pfnSetDeviceType(c.strDeviceType.c_str());
            break;
        case EGroup::Drop:
            // Aimed at the next dialled connection, so setting drop_after_ms does not target one
            // that is already up.
            sim->pfnScheduleDrop(OSDIALUPSIM_NEXT_DIALLED, c.nDropAfterMs);
            break;
        case EGroup::Traffic:
            sim->pfnSetTraffic(c.nRxBytesPerSecond, c.nTxBytesPerSecond, c.nBytesPerPacket);
            break;
        case EGroup::Network:
            host.NetSrv().SetServiceStatus(c.iNetworkStatus);
            host.NetSrv().SetNetworkMode(c.iNetworkMode);
            break;
        case EGroup::DataService:
            // Both answers are sent together, so changing one sends the other again with its
            // stored value.
            host.DataService().SetApnAnswer(c.bApnAccepted);
            host.DataService().SetCdmaAuthAnswer(c.bCdmaAuthAccepted);
            break;
    }
}

}  // namespace dialup_host
