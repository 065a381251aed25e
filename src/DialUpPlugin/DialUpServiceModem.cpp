// The modem's AT port and names, the modem list, the network check and the packet-data
// settings handed to the data service before a dial.
#include <memory>

#include "BoundedCrt.h"
#include "DialUpPlugin.h"
#include "DialUpServiceImpl.h"
#include "Interface/IATSender.h"
#include "Interface/IDataService.h"
#include "Interface/INetSrv.h"
#include "Interface/PluginIds.h"
#include "JLibrary.h"
#include "ModuleDirectory.h"
#include "Memory.h"
#include "MoxiRuntime.h"
#include "NetConnectStatusImpl.h"
#include "OSAdapt/OS_Adapt_Interface.h"
#include "OS_Adapt.h"
#include "ProfileInfo.h"
#include "Trace.h"
#include "ThreadCancel.h"

namespace {

// Finds the modem through the device manager, opens and closes its AT port through a separately
// loaded library, lists the modem ports with their connection states, and hands packet-data or
// CDMA login settings to the data service. Sibling services are looked up again for each operation
// and not kept. FindModemPort supplies the number that OpenModemPort and CloseModemPort work on,
// and StopSendAT takes from the AT sender the port number that OpenModemPort gives it.
// ReadModemName and SetATInitToReg decide by the same two tests whether an MMS profile uses the
// second context, so port name and context number must change together. Member state is touched
// only briefly: a modem name stored under its lock, and copies of the connection list and the last
// dial.
constexpr int kSelvatMgrSuccess = 20000;
// The signature assumed for the functions resolved by name in CallSelvatMgr. The cast there is
// unchecked, so the exported functions must keep this calling convention and the single int
// argument.
typedef int(DIALUP_CALL* SelvatMgrFunction)(int port);

// Looks up one sibling service on the container the plug-in holds now. Lookups may throw;
// callers decide what a throw means for them.
template <class Interface>
Interface* LookUp(const char* guid, int number) {
    IPluginContainer* container = GetPluginContainer();
    if (container == nullptr) {
        return nullptr;
    }
    // Starts as null because GetInterface's own result is not looked at: a lookup that leaves the
    // pointer alone then reads as "not found". The cast below is unchecked too, so the guid and
    // number must belong to Interface.
    void* pInterface = nullptr;
    container->GetInterface(guid, number, &pInterface);
    return static_cast<Interface*>(pInterface);
}

// Turns a throwing lookup into null, so a caller has one failure to test for. It covers the lookup
// only; a throw from a later call on the interface still reaches the caller.
template <class Interface>
DIALUP_CATCHES_THREAD_CANCEL Interface* LookUpCatching(const char* guid, int number) {
    try {
        return LookUp<Interface>(guid, number);
    } DIALUP_CATCH_ALL {
        return nullptr;
    }
}

// Gives a record with port 0 and a zeroed name. ReadModemName carries on after a failed
// GetPortInfo, so the name has to be defined before the call and not be whatever the stack held.
DevicePort MakeDevicePort() {
    DevicePort port;
    port.iPortNo = 0;
    if (!MOXI_memset(port.szDeviceName, sizeof(port.szDeviceName), 0, sizeof(port.szDeviceName))) {
        DIALUP_TRACE_FAILURE("DevDataDef", kMemsetFailure, "DevicePort");
    }
    return port;
}

// Clears each text field separately, which leaves empty strings behind when a caller fills only
// some of them. A failed clear is traced and does not stop the caller.
DefinePDPContext MakeDefinePDPContext() {
    DefinePDPContext context;
    context.iCid = 0;
    if (!MOXI_memset(context.szPdpType, sizeof(context.szPdpType), 0, sizeof(context.szPdpType)) ||
        !MOXI_memset(context.szApn, sizeof(context.szApn), 0, sizeof(context.szApn)) ||
        !MOXI_memset(context.szPdpAddr, sizeof(context.szPdpAddr), 0, sizeof(context.szPdpAddr))) {
        DIALUP_TRACE_FAILURE("IDataService", kMemsetFailure, "DefinePDPContext");
    }
    return context;
}

// Prepares the buffer before the enumeration library sees it: counts and texts one by one, then
// the whole block including any padding. With the counts at 0, a library call that fills nothing
// in is read as no devices.
void ZeroEnumerationBuffer(_OS_ADAPT_DEVICEBUFFER& buffer) {
    buffer.iDeviceCount = 0;
    for (_OS_ADAPT_DEVICEINFO& device : buffer.devices) {
        device.iPortCount = 0;
        if (!MOXI_memset(device.szReserved1, sizeof(device.szReserved1), 0, sizeof(device.szReserved1)) ||
            !MOXI_memset(device.szReserved2, sizeof(device.szReserved2), 0, sizeof(device.szReserved2))) {
            DIALUP_TRACE_FAILURE("CallDataDef", kMemsetFailure, "_OS_ADAPT_DEVICEINFO");
        }
        for (_OS_ADAPT_PORTINFO& port : device.ports) {
            port.iReserved1 = 0;
            port.iReserved2 = 0;
            if (!MOXI_memset(port.szPortName, sizeof(port.szPortName), 0, sizeof(port.szPortName))) {
                DIALUP_TRACE_FAILURE("CallDataDef", kMemsetFailure, "_OS_ADAPT_PORTINFO");
            }
        }
    }
    if (!MOXI_memset(&buffer, sizeof(buffer), 0, sizeof(buffer))) {
        DIALUP_TRACE_FAILURE(kServiceModule, kMemsetFailure, "EnumModemList");
    }
}

// Keeps a reported count within 0 and maximum. With a maximum of 8, -3 becomes 0, 12 becomes 8 and
// 5 stays 5, so a loop up to the result stays inside the array.
int32_t ClampCount(int32_t count, int32_t maximum) { return count < 0 ? 0 : (count > maximum ? maximum : count); }

// The AT port manager is loaded from a known directory, never from wherever the search path
// leads: beside the plug-in, or where ("SelvatMgr", "Directory") says.
NarrowString SelvatMgrPath() {
    // The configured directory wins; the plug-in's own directory is used only when the setting is
    // empty.
    NarrowString directory = WStringToMultiByte(GetSettingValue(u"SelvatMgr", u"Directory"), 0);
    if (directory.empty()) {
        directory = ModuleDirectory();
    }
    // Adds a separator only where one is missing, and accepts either kind as present: "D:/at" and
    // "D:/at/" both lead to "D:/at/SelvatMgr.dll" on Windows.
    if (!directory.empty() && directory.back() != '/' && directory.back() != '\\') {
        directory += '/';
    }
#if defined(_WIN32)
    return directory + "SelvatMgr.dll";
#else
    return directory + "libSelvatMgr.so";
#endif
}

// Calls one function of the AT port manager, loaded for this one call. A manager that cannot be
// loaded or lacks the function counts as done, but is traced: a missing install must show.
bool CallSelvatMgr(const char* function, int port, const char* failureTrace, const char* successTrace) {
    const NarrowString path = SelvatMgrPath();
    JLibrary library(path.c_str());
    if (!library.isLoaded()) {
        ServiceTrace(2, ("CDialUpServiceImpl: the AT port manager could not be loaded: " + path).c_str());
        // Counting this as done lets OpenModemPort go on to give the AT sender its port on an
        // installation without the manager.
        return true;
    }
    auto call = reinterpret_cast<SelvatMgrFunction>(library.resolve(function));
    if (call == nullptr) {
        ServiceTrace(2, ("CDialUpServiceImpl: the AT port manager lacks " + NarrowString(function)).c_str());
        library.unload();
        return true;
    }
    // Only kSelvatMgrSuccess counts as success, so 0 is a failure here. The call must come before
    // unload, since the function pointer is invalid once the library is gone.
    if (call(port) != kSelvatMgrSuccess) {
        ServiceTrace(2, failureTrace);
        library.unload();
        return false;
    }
    ServiceTrace(4, successTrace);
    library.unload();
    return true;
}

// The access point name and the packet-data address travel inside a quoted modem command;
// a quote or a control character in them would change that command.
bool IsSafeCommandText(const WideString& text) {
    // Works on the wide units, before conversion to narrow text. A space (0x20) passes, while a
    // tab, a line break and 0x7F are refused; an empty text passes.
    for (WideChar unit : text) {
        if (unit == u'"' || unit < 0x20 || unit == 0x7F) {
            return false;
        }
    }
    return true;
}

bool PutQuoted(char* field, size_t fieldSize, const WideString& text) {
    // The field must hold the converted text plus three bytes: two quotes and the terminator,
    // which the + 1 below copies along. A five-byte name such as cmnet therefore needs eight
    // bytes.
    const NarrowString quoted = "\"" + WStringToMultiByte(text, 0) + "\"";
    if (memcpy_s(field, fieldSize, quoted.c_str(), quoted.size() + 1) != 0) {
        DIALUP_TRACE_FAILURE(kServiceModule, kMemcpyFailure, "SetATInitToReg");
        return false;
    }
    return true;
}

// The profile named by the MMS setting. No setting means no MMS profile: an unnamed profile
// (nothing dialled yet) is not taken for it.
bool IsMmsProfile(const WideString& profileName) {
    const WideString mmsProfile = GetSettingValue(u"MMSSETTING", u"PROFILE");
    return !mmsProfile.empty() && IsWStringEqual(mmsProfile, profileName);
}

}  // namespace

// ---- modem port ----

int CDialUpServiceImpl::FindModemPort() {
    // A failed lookup and a failed port query both end as -1, the one value OpenModemPort and
    // CloseModemPort treat as no port.
    IDeviceMgr* deviceMgr = LookUpCatching<IDeviceMgr>(DEVICEMGR_PLUGIN_GUID, kDeviceMgrInterfaceNo);
    if (deviceMgr == nullptr) {
        ServiceTrace(2, "CDialUpServiceImpl::FindModemPort(): Find modem port: Get DeviceMgrInterface Failed");
        return -1;
    }
    DevicePort port = MakeDevicePort();
    if (!deviceMgr->GetPortInfo(kPortKindModem, &port)) {
        ServiceTrace(2, "CDialUpServiceImpl::FindModemPort(): Find modem port: GetPortInfo Failed");
        return -1;
    }
    ServiceTrace(4, "CDialUpServiceImpl::FindModemPort(): Find modem port successfully!");
    return port.iPortNo;
}

// True means the manager reported success or could not be used at all (see CallSelvatMgr); false
// means no port was found or the manager refused.
bool CDialUpServiceImpl::CloseModemPort() {
    const int port = FindModemPort();
    if (port == -1) {
        ServiceTrace(2, "CDialUpServiceImpl::CloseModemPort(): Find modem port failed!");
        return false;
    }
    return CallSelvatMgr("SELVATMGR_Close", port, "CDialUpServiceImpl::CloseModemPort(): Close Modem Port faild!",
                         "CDialUpServiceImpl::CloseModemPort(): Modem Port closed successfully");
}

// Opens the port first and tells the AT sender about it afterwards, so the sender is not pointed
// at a port whose opening was refused. A missing sender does not make the result false. The sender
// lookup may throw, and that throw reaches the caller.
bool CDialUpServiceImpl::OpenModemPort() {
    const int port = FindModemPort();
    if (port == -1) {
        ServiceTrace(2, "CDialUpServiceImpl::OpenModemPort(): Find modem port failed!");
        return false;
    }
    if (!CallSelvatMgr("SELVATMGR_Open", port, "CDialUpServiceImpl::OpenModemPort(): Reopen Modem Port faild!",
                       "CDialUpServiceImpl::OpenModemPort(): Modem Port reopened successfully")) {
        return false;
    }
    if (IATSender* sender = LookUp<IATSender>(ATSENDER_PLUGIN_GUID, kATSenderInterfaceNo)) {
        ServiceTrace(4, "CDialUpServiceImpl::OpenModemPort(): before SetPortNO(iModemPort)");
        sender->SetPortNO(port);
    }
    return true;
}

void CDialUpServiceImpl::StopSendAT() {
    ServiceTrace(4, "CDialUpServiceImpl::StopSendAT(): entry");
    if (IATSender* sender = LookUp<IATSender>(ATSENDER_PLUGIN_GUID, kATSenderInterfaceNo)) {
        ServiceTrace(4, "CDialUpServiceImpl::StopSendAT(): before StopAtSend()");
        // The port number is withdrawn before the stop request, the reverse of what OpenModemPort
        // sets up. After this the sender holds -1 until OpenModemPort, or another caller of
        // SetPortNO, gives it a number again.
        sender->SetPortNO(-1);
        sender->StopAtSend();
    }
}

NarrowString CDialUpServiceImpl::ReadModemName(IDeviceMgr* deviceMgr, const WideString& profileName,
                                               const char* function) {
    DevicePort port = MakeDevicePort();
    // A failure is only traced: the record still holds its cleared start values unless the call
    // wrote to it, and the second context below may yet supply a name.
    if (!deviceMgr->GetPortInfo(kPortKindModem, &port)) {
        DIALUP_TRACE_FAILURE(kServiceModule, kGetPortInfoFailure, function);
    }
    // The second port is asked for only when the profile is the configured MMS one and the
    // DoublePdp setting is anything but exactly "true"; a missing setting therefore selects the
    // second context.
    if (IsMmsProfile(profileName) && UseSecondPdpForMms()) {
        // Read into a record of its own: whatever a failed call leaves behind, the modem's
        // ordinary name stays.
        DevicePort secondPort = MakeDevicePort();
        if (deviceMgr->GetPortInfo(kPortKindSecondPdp, &secondPort)) {
            port = secondPort;
        } else {
            DIALUP_TRACE_FAILURE(kServiceModule, kGetPortInfoFailure, function);
        }
    }
    // The device manager may leave the name unterminated: never read past its field.
    return ToNarrowBounded(port.szDeviceName, sizeof(port.szDeviceName));
}

// Returns the modem name for a profile and also stores it in m_strModemName. A null profile name
// or a missing device manager gives an empty string and leaves the stored name as it was; an empty
// name read from the device manager is stored like any other.
DIALUP_CATCHES_THREAD_CANCEL WideString CDialUpServiceImpl::GetDeviceFromAT(const WideChar* profileName) {
    if (profileName == nullptr) {
        return WideString();
    }
    IDeviceMgr* deviceMgr = LookUpCatching<IDeviceMgr>(DEVICEMGR_PLUGIN_GUID, kDeviceMgrInterfaceNo);
    if (deviceMgr == nullptr) {
        ServiceTrace(2, "GetDeviceFromAT: get IDeviceMgr interface failed");
        return WideString();
    }
    try {
        const NarrowString name = ReadModemName(deviceMgr, WideString(profileName), "GetDeviceFromAT");
        {
            // Locked for the assignment alone. The device manager has already been called by now,
            // so m_connectStatusMutex is not held across a call into another service.
            JMutexLock lock(m_connectStatusMutex);
            m_strModemName = name;
        }
        return MultiByteToWString(name.c_str(), 0);
    } DIALUP_CATCH_ALL {
        ServiceTrace(1, "GetDeviceFromAT: assert");
        return WideString();
    }
}

// Reads the name afresh for the profile last dialled, without using or updating m_strModemName.
// Before the first dial that profile name is empty, which IsMmsProfile rejects, so the ordinary
// modem port is asked.
NarrowString CDialUpServiceImpl::GetCurrentModemName() {
    IDeviceMgr* deviceMgr = LookUpCatching<IDeviceMgr>(DEVICEMGR_PLUGIN_GUID, kDeviceMgrInterfaceNo);
    if (deviceMgr == nullptr) {
        ServiceTrace(2, "GetCurrentModemName: get IDeviceMgr interface failed");
        return NarrowString();
    }
    return ReadModemName(deviceMgr, CopyLastDialUpStatus().wstrProfileName, "GetCurrentModemName");
}

// Fills out with one record for each port and returns how many there are. Failure and no modems
// both return 0. A throw part way also returns 0 although out may already hold some records, so
// callers must go by the count, as GetDeviceList does.
DIALUP_CATCHES_THREAD_CANCEL int CDialUpServiceImpl::EnumModemList(DeviceRecordList& out) {
    // Kept on the heap because the structure nests fixed arrays of ports inside a fixed array of
    // devices; the smart pointer frees it on each way out.
    std::unique_ptr<_OS_ADAPT_DEVICEBUFFER> buffer(new _OS_ADAPT_DEVICEBUFFER);
    ZeroEnumerationBuffer(*buffer);
    out.clear();
    try {
        if (OS_ADAPT_EnumDevicePortInfo(kOSAdaptEnumKindModem, buffer.get()) != kOSAdaptEnumSuccess) {
            ServiceTrace(2, "CDialUpServiceImpl::EnumModemList fail");
            return 0;
        }
        // One copy serves the whole listing: the loops run without the lock, and each port is
        // compared with the same set of connections.
        const ConnectStatusList connections = CopyConnectStatusList();
        // The library fills the counts; never believe more than the buffer holds.
        const int32_t deviceCount = ClampCount(buffer->iDeviceCount, kOSAdaptMaxDevices);
        for (int32_t i = 0; i < deviceCount; ++i) {
            const _OS_ADAPT_DEVICEINFO& device = buffer->devices[i];
            const int32_t portCount = ClampCount(device.iPortCount, kOSAdaptMaxPorts);
            // Ports are listed, not devices: two devices with one and three ports give four
            // records.
            for (int32_t j = 0; j < portCount; ++j) {
                const char* name = device.ports[j].szPortName;
                DeviceRecord record;
                record.wstrDeviceName =
                    MultiByteToWString(ToNarrowBounded(name, sizeof(device.ports[j].szPortName)).c_str(), 0);
                record.wstrDeviceType = g_wstrDialUpType;
                // -1 stays when no known connection uses this device name. Otherwise the first
                // connection with an equal name decides the state, and later ones are not looked
                // at.
                record.enConnectState = -1;
                for (const ConnectStatus& connection : connections) {
                    if (IsWStringEqual(connection.wstrDeviceName, record.wstrDeviceName)) {
                        record.enConnectState = connection.enConnectState;
                        break;
                    }
                }
                out.push_back(record);
            }
        }
        return static_cast<int>(out.size());
    } DIALUP_CATCH_ALL {
        return 0;
    }
}

// Hands the host a newly allocated list, or null when there are no modems or something threw. The
// smart pointer owns the list until release, so a throw while it is being filled does not leak it;
// after release it belongs to the caller.
INetConnectDeviceList* DIALUP_CALL CDialUpServiceImpl::GetDeviceList() {
    try {
        DeviceRecordList modems;
        if (EnumModemList(modems) <= 0) {
            ServiceTrace(4, "Modem list's count = 0");
            return nullptr;
        }
        std::unique_ptr<CNetConnectDeviceListImpl> pList(new CNetConnectDeviceListImpl());
        pList->SetDeviceList(modems);
        return pList.release();
    } DIALUP_CATCH_ALL {
        return nullptr;
    }
}

// ---- network ----

bool CDialUpServiceImpl::GetSysSrvStatus() {
    try {
        IDeviceProduct* product = LookUpCatching<IDeviceProduct>(DEVICEMGR_PLUGIN_GUID, kDeviceProductInterfaceNo);
        // A CDMA product counts as usable without asking the network service. If the product
        // interface is missing, the network service decides as for other products.
        if (product != nullptr && product->GetProductType() == kProductTypeCdma) {
            ServiceTrace(4, "GetSysSrvStatus: the current product type is PRODUCT_TYPE_CDMA");
            return true;
        }
        INetSrv* netSrv = LookUpCatching<INetSrv>(NETSRV_PLUGIN_GUID, kNetSrvInterfaceNo);
        if (netSrv == nullptr) {
            ServiceTrace(2, "GetSysSrvStatus: Get INetSrv interface error");
            return false;
        }
        // Set beforehand so the test below does not read an undefined value if the call leaves
        // them alone. Only the first of the two results is used.
        int32_t status = 0;
        int32_t second = 0;
        netSrv->GetServiceStatus(&status, &second);
        if (status == kServiceStatusUsable) {
            return true;
        }
        ServiceTrace(2, "GetSysSrvStatus: The current service can't be used");
        return false;
    } DIALUP_CATCH_ALL {
        ServiceTrace(1, "GetSysSrvStatus: assert");
        return false;
    }
}

// ---- modem preparation ----

bool CDialUpServiceImpl::UseSecondPdpForMms() { return GetSettingValue(u"DoublePdp", u"DoublePdp") != u"true"; }

NarrowString CDialUpServiceImpl::GetPhoneDialUpActive() {
    return WStringToMultiByte(GetSettingValue(u"PhoneDialUp", u"active"), 0);
}

// Picks the section by access point name and the keys by network mode. For example, CMWAP in mode
// 5 reads MAXUL_3G and MAXDL_3G from WAPSPEED, while another name in mode 2 reads the 2G keys from
// NETSPEED. The name comparison is exact, so "cmwap" uses NETSPEED.
bool CDialUpServiceImpl::GetNetSpeed(const WideString& apn, int& maxUplink, int& maxDownlink) {
    const WideString section = apn == u"CMWAP" ? u"WAPSPEED" : u"NETSPEED";
    INetSrv* netSrv = LookUpCatching<INetSrv>(NETSRV_PLUGIN_GUID, kNetSrvInterfaceNo);
    if (netSrv == nullptr) {
        ServiceTrace(2, "GetNetSpeed: get pINetSrv interface failed");
        return false;
    }
    int32_t mode = 0;
    int32_t second = 0;
    netSrv->GetNetworkMode(&mode, &second);
    const char16_t* uplinkKey = nullptr;
    const char16_t* downlinkKey = nullptr;
    switch (mode) {
        case 2: case 3: case 9: case 10: case 11:
            uplinkKey = u"MAXUL_2G";
            downlinkKey = u"MAXDL_2G";
            break;
        case 5: case 12: case 13: case 14: case 15:
            uplinkKey = u"MAXUL_3G";
            downlinkKey = u"MAXDL_3G";
            break;
        default:
            // Modes outside the two groups, including the initial 0, have no configured speeds;
            // the output arguments are left untouched.
            return false;
    }
    maxUplink = MOXI_wtoi(GetSettingValue(section, uplinkKey).c_str());
    maxDownlink = MOXI_wtoi(GetSettingValue(section, downlinkKey).c_str());
    // Both speeds must be non-zero, since a 0 in either makes the pair unusable. The outputs have
    // been overwritten by now even if the answer is false, so callers may use them only after
    // true.
    return maxUplink != 0 && maxDownlink != 0;
}

// Runs one of two preparations. A CDMA product gets only the user name and password, and its
// result is the data service's answer; other products get a packet-data context and, where
// configured, speed limits. A throw on either route ends as false.
bool CDialUpServiceImpl::SetATInitToReg(const ProfileInfo& profile) {
    bool bCdma = false;
    IDeviceProduct* product = LookUpCatching<IDeviceProduct>(DEVICEMGR_PLUGIN_GUID, kDeviceProductInterfaceNo);
    try {
        // Without a product interface the modem is treated as not CDMA and takes the packet-data
        // route.
        bCdma = product != nullptr && product->GetProductType() == kProductTypeCdma;
    } DIALUP_CATCH_ALL {
        return false;
    }
    try {
        int32_t out = 0;
        if (bCdma) {
            ServiceTrace(2, "PRODUCT_TYPE_CDMA == enTypem, Break SetATInitToReg()");
            IDataService* dataService = LookUp<IDataService>(DATASERVICE_PLUGIN_GUID, kDataServiceInterfaceNo);
            if (dataService == nullptr) {
                return false;
            }
            NarrowString userName = WStringToMultiByte(profile.wstrUserName, 0);
            NarrowString password = WStringToMultiByte(profile.wstrPassword, 0);
            CdmaAuthInfo info;
            if (!MOXI_memset(&info, sizeof(info), 0, sizeof(info))) {
                DIALUP_TRACE_FAILURE(kServiceModule, kMemsetFailure, "SetATInitToReg");
            }
            SafeStrCopy(info.szUserName, userName.c_str(), sizeof(info.szUserName));
            SafeStrCopy(info.szPassword, password.c_str(), sizeof(info.szPassword));
            // The narrow password is wiped as soon as the fixed-size record has its copy, before
            // the data service is called, so a throw there cannot leave it behind.
            ClearSecret(password);
            bool bAccepted = false;
            // This inner try exists for the wipe: the outer handler turns the exception into false
            // but cannot reach info, which is gone by then. Any new way out between filling info
            // and the wipe below needs its own SecureZero.
            try {
                bAccepted = dataService->SetCdmaAuthInfo(&info, &out);
            } DIALUP_CATCH_ALL {
                SecureZero(&info, sizeof(info));
                throw;
            }
            SecureZero(&info, sizeof(info));
            return bAccepted;
        }

        IDataService* dataService = LookUp<IDataService>(DATASERVICE_PLUGIN_GUID, kDataServiceInterfaceNo);
        if (dataService == nullptr) {
            return false;
        }
        // When the profile says to skip the access point name, or has none, the field stays empty
        // and the name is not checked either.
        const bool bUseApn = !profile.bSkipApn && !profile.wstrApn.empty();
        if (bUseApn && !IsSafeCommandText(profile.wstrApn)) {
            ServiceTrace(2, "SetATInitToReg: refused, wstrApn holds a quote or a control character");
            return false;
        }
        // Both texts are checked before anything is sent, so a refusal leaves the data service's
        // settings as they were.
        if (!profile.wstrPdpAddress.empty() && !IsSafeCommandText(profile.wstrPdpAddress)) {
            ServiceTrace(2, "SetATInitToReg: refused, wstrPdpAddress holds a quote or a control character");
            return false;
        }
        DefinePDPContext context = MakeDefinePDPContext();
        // Must stay ahead of the assignments below, which it would erase. It also provides the
        // terminator that the four single characters of szPdpType rely on.
        if (!MOXI_memset(&context, sizeof(context), 0, sizeof(context))) {
            DIALUP_TRACE_FAILURE(kServiceModule, kMemsetFailure, "SetATInitToReg");
        }
        // Context 1 is for ordinary dialling and 2 for the MMS profile on the second context. The
        // condition matches the one in ReadModemName that picks the second port.
        context.iCid = 1;
        if (IsMmsProfile(profile.wstrProfileName) && UseSecondPdpForMms()) {
            context.iCid = 2;
        }
        if (bUseApn) {
            PutQuoted(context.szApn, sizeof(context.szApn), profile.wstrApn);
        }
        if (!profile.wstrPdpAddress.empty()) {
            PutQuoted(context.szPdpAddr, sizeof(context.szPdpAddr), profile.wstrPdpAddress);
        }
        context.szPdpType[0] = '"';
        context.szPdpType[1] = 'i';
        context.szPdpType[2] = 'p';
        context.szPdpType[3] = '"';
        if (!dataService->DSSetAPN(&context, &out)) {
            ServiceTrace(2, "pUniComm->DSSetAPN failed!");
            return false;
        }
        // Exactly "true" here leaves out the speed limits; the context has already been accepted,
        // so the preparation counts as complete.
        if (GetSettingValue(u"DoublePdp", u"Quality") == u"true") {
            return true;
        }
        QosInfo qos{1, 2, 0, 0};
        int maxUplink = 0;
        int maxDownlink = 0;
        // Speed limits are sent only when GetNetSpeed finds a full pair. The result is true
        // whether or not they were sent or accepted, because the accepted context alone decides
        // success.
        if (GetNetSpeed(profile.wstrApn, maxUplink, maxDownlink)) {
            qos.iMaxUplink = maxUplink;
            qos.iMaxDownlink = maxDownlink;
            dataService->SetQosInfo(&qos, &out);
        }
        return true;
    } DIALUP_CATCH_ALL {
        return false;
    }
}
