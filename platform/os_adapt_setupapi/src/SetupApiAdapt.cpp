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
#include <windows.h>
// windows.h first: the SetupAPI headers need its types.
#include <devguid.h>
#include <setupapi.h>

#include <cstring>
#include <memory>
#include <string>

#include "OS_Adapt.h"
#include "ThreadCancel.h"
#include "TraceSrv.h"

namespace {

constexpr const char* kModule = "OSAdaptSetupApi";
constexpr int kResultBadRequest = 30001;
constexpr int kResultNoDeviceList = 30002;
constexpr int kResultSystemError = 30004;
constexpr size_t kPortNameBytes = sizeof(_OS_ADAPT_PORTINFO::szPortName);
// Devices looked at before giving up on a list that does not end (64 are kept).
constexpr DWORD kMaxDevicesLookedAt = 4096;

void Trace(int level, const std::string& text) { TraceSrv_Trace(level, kModule, text.c_str()); }

struct DeviceListCloser {
    void operator()(void* list) const { SetupDiDestroyDeviceInfoList(static_cast<HDEVINFO>(list)); }
};
using DeviceList = std::unique_ptr<void, DeviceListCloser>;

struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer<HKEY>::type, KeyCloser>;

// Wide text to UTF-8, cut on a character boundary so that it fits `bytes` with its NUL.
void CopyUtf8(const wchar_t* text, char* field, size_t bytes) {
    std::memset(field, 0, bytes);
    char converted[4 * 256 + 1] = {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, converted, sizeof(converted) - 1, nullptr, nullptr);
    if (n <= 0) return;
    size_t length = std::strlen(converted);
    if (length > bytes - 1) {
        length = bytes - 1;
        while (length > 0 && (static_cast<unsigned char>(converted[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(field, converted, length);
}

std::string Narrow(const wchar_t* text) {
    char out[4 * 256 + 1] = {};
    CopyUtf8(text, out, sizeof(out));
    return out;
}

// A string value of the key, read bounded; empty when absent or of another type.
bool ReadValue(HKEY key, const wchar_t* name, wchar_t* out, DWORD units) {
    DWORD type = 0;
    DWORD bytes = (units - 1) * sizeof(wchar_t);
    std::memset(out, 0, units * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &bytes) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        out[0] = 0;
        return false;
    }
    out[units - 1] = 0;
    return out[0] != 0;
}

bool ReadName(HDEVINFO list, SP_DEVINFO_DATA* device, DWORD property, wchar_t* out, DWORD units) {
    std::memset(out, 0, units * sizeof(wchar_t));
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(list, device, property, &type, reinterpret_cast<BYTE*>(out),
                                           (units - 1) * sizeof(wchar_t), nullptr)) {
        out[0] = 0;
        return false;
    }
    out[units - 1] = 0;
    return type == REG_SZ && out[0] != 0;
}

int Enumerate(int kind, _OS_ADAPT_DEVICEBUFFER* buffer) {
    if (buffer == nullptr || kind != kOSAdaptEnumKindModem) {
        Trace(1, "EnumDevicePortInfo: kind " + std::to_string(kind) + (buffer == nullptr ? ", no buffer" : "") +
                     ": refused");
        return kResultBadRequest;
    }
    HDEVINFO raw = SetupDiGetClassDevsW(&GUID_DEVCLASS_MODEM, nullptr, nullptr, DIGCF_PRESENT);
    if (raw == INVALID_HANDLE_VALUE) {
        Trace(1, "SetupDiGetClassDevsW failed: system error " + std::to_string(GetLastError()));
        return kResultNoDeviceList;
    }
    DeviceList list(raw);
    // Filled aside first, so that a failure leaves the caller's buffer untouched.
    std::unique_ptr<_OS_ADAPT_DEVICEBUFFER> result(new _OS_ADAPT_DEVICEBUFFER());
    for (DWORD index = 0; index < kMaxDevicesLookedAt; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(raw, index, &device)) {
            const DWORD e = GetLastError();
            if (e == ERROR_NO_MORE_ITEMS) break;
            Trace(1, "SetupDiEnumDeviceInfo failed: system error " + std::to_string(e));
            return kResultSystemError;
        }
        if (result->iDeviceCount >= kOSAdaptMaxDevices) {
            Trace(2, "more modems than the records hold; the first 64 are listed");
            break;
        }
        _OS_ADAPT_DEVICEINFO& info = result->devices[result->iDeviceCount++];
        wchar_t name[256];
        if (!ReadName(raw, &device, SPDRP_FRIENDLYNAME, name, 256)) ReadName(raw, &device, SPDRP_DEVICEDESC, name, 256);
        wchar_t port[256] = {};
        HKEY rawKey = SetupDiOpenDevRegKey(raw, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
        if (rawKey != INVALID_HANDLE_VALUE && rawKey != nullptr) {
            Key key(rawKey);
            if (!ReadValue(rawKey, L"AttachedTo", port, 256)) ReadValue(rawKey, L"PortName", port, 256);
        } else {
            Trace(1, "SetupDiOpenDevRegKey failed for modem " + Narrow(name) + ": system error " +
                         std::to_string(GetLastError()));
        }
        if (port[0] != 0) {
            info.iPortCount = 1;
            CopyUtf8(port, info.ports[0].szPortName, kPortNameBytes);
        }
        Trace(2, "modem \"" + Narrow(name) + "\" on port \"" + Narrow(port) + "\"");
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
