// SetupAPI's modem class, read bounded: SetupDiGetClassDevsW(GUID_DEVCLASS_MODEM, DIGCF_PRESENT),
// SetupDiEnumDeviceInfo over it; per modem its friendly name and, from its driver key
// (SetupDiOpenDevRegKey, DIREG_DRV), the value "AttachedTo" (else "PortName").
#include <windows.h>
// windows.h first: the SetupAPI headers need its types.
#include <devguid.h>
#include <setupapi.h>

#include "SystemModemList.h"

#include <cstring>
#include <cwctype>
#include <memory>
#include <type_traits>

namespace system_modems {

namespace {

// Devices looked at before giving up on a list that does not end.
constexpr DWORD kMaxDevicesLookedAt = 4096;
// Counts UTF-16 units including the terminator, so a text read here holds at most 255. CopyUtf8
// and ToUtf8 derive their byte buffers from it.
constexpr DWORD kTextUnits = 256;

// Lets DeviceList release the device list on every way out of ListModems, including the early
// return on a system error.
struct DeviceListCloser {
    void operator()(void* list) const { SetupDiDestroyDeviceInfoList(static_cast<HDEVINFO>(list)); }
};
using DeviceList = std::unique_ptr<void, DeviceListCloser>;

struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer<HKEY>::type, KeyCloser>;

// A string value of the key, read bounded; false when absent or of another type.
bool ReadValue(HKEY key, const wchar_t* name, wchar_t* out, DWORD units) {
    DWORD type = 0;
    // One unit is held back for a terminator, because registry strings may be stored without one:
    // 256 units offer 510 bytes. A value that needs more makes the query fail and so counts as
    // absent; it is not cut.
    DWORD bytes = (units - 1) * sizeof(wchar_t);
    std::memset(out, 0, units * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &bytes) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        out[0] = 0;
        return false;
    }
    out[units - 1] = 0;
    // An empty string counts as absent too, so the caller moves on to its fallback value.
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
    if (type != REG_SZ) out[0] = 0;
    return out[0] != 0;
}

}  // namespace

EListResult ListModems(size_t maxModems, std::vector<SModem>* pModems, bool* pbTruncated, uint32_t* pSystemError) {
    *pbTruncated = false;
    *pSystemError = 0;
    HDEVINFO raw = SetupDiGetClassDevsW(&GUID_DEVCLASS_MODEM, nullptr, nullptr, DIGCF_PRESENT);
    // Failure is INVALID_HANDLE_VALUE, not null, so it has to be caught before DeviceList takes
    // ownership.
    if (raw == INVALID_HANDLE_VALUE) {
        *pSystemError = GetLastError();
        return EListResult::NoDeviceList;
    }
    DeviceList list(raw);
    std::vector<SModem> modems;
    for (DWORD index = 0; index < kMaxDevicesLookedAt; ++index) {
        SP_DEVINFO_DATA device{};
        // SetupAPI rejects the structure unless its size is set before the call.
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(raw, index, &device)) {
            const DWORD e = GetLastError();
            if (e == ERROR_NO_MORE_ITEMS) break;
            *pSystemError = e;
            return EListResult::SystemError;
        }
        // Tested only after another device was found: with a maximum of 64, exactly 64 modems
        // leave the flag false and a 65th sets it.
        if (modems.size() >= maxModems) {
            *pbTruncated = true;
            break;
        }
        wchar_t name[kTextUnits];
        if (!ReadName(raw, &device, SPDRP_FRIENDLYNAME, name, kTextUnits)) {
            ReadName(raw, &device, SPDRP_DEVICEDESC, name, kTextUnits);
        }
        wchar_t port[kTextUnits] = {};
        HKEY rawKey = SetupDiOpenDevRegKey(raw, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
        if (rawKey != INVALID_HANDLE_VALUE && rawKey != nullptr) {
            Key key(rawKey);
            if (!ReadValue(rawKey, L"AttachedTo", port, kTextUnits)) ReadValue(rawKey, L"PortName", port, kTextUnits);
        }
        modems.push_back(SModem{name, port});
    }
    // The caller's vector changes only here, so a failed listing leaves its old contents in place.
    pModems->swap(modems);
    return EListResult::Ok;
}

// Returns 0 for anything that is not a port from 1 to 255: "com12" gives 12, "COM256" gives 0. The
// length limit allows one to three digits, so the number cannot overflow.
int32_t ComPortNumber(const std::wstring& strPort) {
    if (strPort.size() < 4 || strPort.size() > 6) return 0;
    for (size_t i = 0; i < 3; ++i) {
        if (static_cast<wchar_t>(towupper(strPort[i])) != L"COM"[i]) return 0;
    }
    int32_t number = 0;
    for (size_t i = 3; i < strPort.size(); ++i) {
        if (strPort[i] < L'0' || strPort[i] > L'9') return 0;
        number = number * 10 + (strPort[i] - L'0');
    }
    return number >= 1 && number <= 255 ? number : 0;
}

void CopyUtf8(const wchar_t* pszText, char* pField, size_t bytes) {
    if (bytes == 0) return;
    std::memset(pField, 0, bytes);
    char converted[4 * kTextUnits + 1] = {};
    // The length -1 converts up to and including the terminator. If the result does not fit, the
    // call returns 0 and the field stays all zeros.
    const int n = WideCharToMultiByte(CP_UTF8, 0, pszText, -1, converted, sizeof(converted) - 1, nullptr, nullptr);
    if (n <= 0) return;
    size_t length = std::strlen(converted);
    // Cuts between characters by stepping back over UTF-8 continuation bytes. With 5 bytes for
    // "abc" plus a three-byte character, length goes from 6 to 4, then to 3, and only "abc" is
    // copied.
    if (length > bytes - 1) {
        length = bytes - 1;
        while (length > 0 && (static_cast<unsigned char>(converted[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(pField, converted, length);
}

// Text is cut to 255 units first; at no more than 3 bytes each they take 765, which fits the
// buffer.
std::string ToUtf8(const std::wstring& strText) {
    char out[4 * kTextUnits + 1] = {};
    CopyUtf8(strText.substr(0, kTextUnits - 1).c_str(), out, sizeof(out));
    return out;
}

}  // namespace system_modems
