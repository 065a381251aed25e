// Modem devices of our own, made in the test's Wine prefix through SetupAPI itself (a device
// with its friendly name and a driver key holding AttachedTo), and removed again at the end of
// the scope. Other processes of the same Wine session see them while they exist.
#pragma once

#include <windows.h>
// windows.h first: the SetupAPI headers need its types.
#include <devguid.h>
#include <setupapi.h>

#include <cwchar>
#include <vector>

class FakeModems {
public:
    FakeModems() : m_list(SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_MODEM, nullptr)) {}
    ~FakeModems() {
        for (SP_DEVINFO_DATA& device : m_devices) SetupDiRemoveDevice(m_list, &device);
        if (m_list != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(m_list);
    }
    FakeModems(const FakeModems&) = delete;
    FakeModems& operator=(const FakeModems&) = delete;

    // attachedTo null: no port value at all.
    bool Add(const wchar_t* id, const wchar_t* friendlyName, const wchar_t* attachedTo) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (m_list == INVALID_HANDLE_VALUE ||
            !SetupDiCreateDeviceInfoW(m_list, id, &GUID_DEVCLASS_MODEM, nullptr, nullptr, 0, &device)) {
            return false;
        }
        if (!SetupDiRegisterDeviceInfo(m_list, &device, 0, nullptr, nullptr, nullptr)) return false;
        m_devices.push_back(device);
        const DWORD nameBytes = static_cast<DWORD>((wcslen(friendlyName) + 1) * sizeof(wchar_t));
        if (!SetupDiSetDeviceRegistryPropertyW(m_list, &device, SPDRP_FRIENDLYNAME,
                                               reinterpret_cast<const BYTE*>(friendlyName), nameBytes)) {
            return false;
        }
        HKEY key = SetupDiCreateDevRegKeyW(m_list, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, nullptr, nullptr);
        if (key == INVALID_HANDLE_VALUE) return false;
        LONG r = ERROR_SUCCESS;
        if (attachedTo != nullptr) {
            r = RegSetValueExW(key, L"AttachedTo", 0, REG_SZ, reinterpret_cast<const BYTE*>(attachedTo),
                               static_cast<DWORD>((wcslen(attachedTo) + 1) * sizeof(wchar_t)));
        }
        RegCloseKey(key);
        return r == ERROR_SUCCESS;
    }

private:
    HDEVINFO m_list;
    std::vector<SP_DEVINFO_DATA> m_devices;
};
