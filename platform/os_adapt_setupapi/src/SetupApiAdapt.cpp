// The OS adaptation library over SetupAPI. The plug-in sees the same function and records as on
// the simulator.
//
// | platform call               | system call                                   | fills                                       |
// |-----------------------------|-----------------------------------------------|---------------------------------------------|
// | OS_ADAPT_EnumDevicePortInfo | SetupDiGetClassDevsW(GUID_DEVCLASS_MODEM,     | iDeviceCount: the modems present, at most   |
// | (kind kOSAdaptEnumKindModem)| DIGCF_PRESENT), SetupDiEnumDeviceInfo over    | 64, in the system's order;                  |
// |                             | it; per modem SetupDiGetDeviceRegistryPropertyW| per modem iPortCount 1 and szPortName: the  |
// |                             | (SPDRP_FRIENDLYNAME, else SPDRP_DEVICEDESC),  | value "AttachedTo" of its driver key (COM3),|
// |                             | SetupDiOpenDevRegKey(DIREG_DRV) and its value | else "PortName", cut to 255 bytes and       |
// |                             | "AttachedTo" (else "PortName")                | terminated; a modem with neither: 0 ports.  |
// |                             |                                               | The friendly name is traced. Everything     |
// |                             |                                               | else (szReserved1, szReserved2, iReserved1, |
// |                             |                                               | iReserved2, unused slots) is 0, as the      |
// |                             |                                               | simulator leaves it.                        |
//
// | failure                                                         | result                      |
// |-----------------------------------------------------------------|-----------------------------|
// | a kind other than kOSAdaptEnumKindModem, a null buffer           | 30001 kResultBadRequest     |
// | SetupDiGetClassDevsW fails                                       | 30002 kResultNoDeviceList   |
// | SetupDiEnumDeviceInfo fails other than with ERROR_NO_MORE_ITEMS  | 30004 kResultSystemError    |
// On every failure the buffer is left untouched and the cause is traced at level 1 with the
// system's error number. A modem whose name or port cannot be read is still counted.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "OS_Adapt.h"
#include "SystemModemList.h"
#include "ThreadCancel.h"
#include "TraceSrv.h"

namespace {

constexpr const char* kModule = "OSAdaptSetupApi";
constexpr int kResultBadRequest = 30001;
constexpr int kResultNoDeviceList = 30002;
constexpr int kResultSystemError = 30004;
constexpr size_t kPortNameBytes = sizeof(_OS_ADAPT_PORTINFO::szPortName);

void Trace(int level, const std::string& text) { TraceSrv_Trace(level, kModule, text.c_str()); }

int Enumerate(int kind, _OS_ADAPT_DEVICEBUFFER* buffer) {
    if (buffer == nullptr || kind != kOSAdaptEnumKindModem) {
        Trace(1, "EnumDevicePortInfo: kind " + std::to_string(kind) + (buffer == nullptr ? ", no buffer" : "") +
                     ": refused");
        return kResultBadRequest;
    }
    std::vector<system_modems::SModem> modems;
    bool truncated = false;
    uint32_t systemError = 0;
    switch (system_modems::ListModems(kOSAdaptMaxDevices, &modems, &truncated, &systemError)) {
    case system_modems::EListResult::Ok:
        break;
    case system_modems::EListResult::NoDeviceList:
        Trace(1, "SetupDiGetClassDevsW failed: system error " + std::to_string(systemError));
        return kResultNoDeviceList;
    case system_modems::EListResult::SystemError:
        Trace(1, "SetupDiEnumDeviceInfo failed: system error " + std::to_string(systemError));
        return kResultSystemError;
    }
    if (truncated) Trace(2, "more modems than the records hold; the first 64 are listed");
    // Filled aside first, so that a failure leaves the caller's buffer untouched.
    std::unique_ptr<_OS_ADAPT_DEVICEBUFFER> result(new _OS_ADAPT_DEVICEBUFFER());
    for (const system_modems::SModem& modem : modems) {
        _OS_ADAPT_DEVICEINFO& info = result->devices[result->iDeviceCount++];
        if (!modem.strPort.empty()) {
            info.iPortCount = 1;
            system_modems::CopyUtf8(modem.strPort.c_str(), info.ports[0].szPortName, kPortNameBytes);
        }
        Trace(2, "modem \"" + system_modems::ToUtf8(modem.strName) + "\" on port \"" +
                     system_modems::ToUtf8(modem.strPort) + "\"");
    }
    std::memcpy(buffer, result.get(), sizeof(*buffer));
    Trace(3, "EnumDevicePortInfo: " + std::to_string(buffer->iDeviceCount) + " modem(s)");
    return kOSAdaptEnumSuccess;
}

}  // namespace

extern "C" OS_ADAPT_API int DIALUP_CALL OS_ADAPT_EnumDevicePortInfo(int kind, _OS_ADAPT_DEVICEBUFFER* buffer) {
    try {
        return Enumerate(kind, buffer);
    } DIALUP_CATCH_ALL {
        Trace(1, "EnumDevicePortInfo: out of memory");
        return kResultSystemError;
    }
}
