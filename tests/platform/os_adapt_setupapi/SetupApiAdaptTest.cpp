// The SetupAPI adaptation library under Wine: the modem class read through to its end (Wine has no
// modem devices of its own, so 0 of them, each record within its bounds), devices of the modem
// class the test makes through SetupAPI itself with a friendly name and an AttachedTo port, and
// the refusals. Modems with real drivers need a Windows machine.
#include <windows.h>
// windows.h first: the SetupAPI headers need its types.
#include <devguid.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "OS_Adapt.h"
#include "TestSupport.h"

namespace {

std::unique_ptr<_OS_ADAPT_DEVICEBUFFER> FilledWith(unsigned char byte) {
    auto buffer = std::make_unique<_OS_ADAPT_DEVICEBUFFER>();
    std::memset(buffer.get(), byte, sizeof(*buffer));
    return buffer;
}

TEST(SetupApiAdapt, TheModemClassIsReadToItsEndAndEachRecordIsWithinItsBounds) {
    auto buffer = FilledWith(0xA5);
    ASSERT_EQ(OS_ADAPT_EnumDevicePortInfo(kOSAdaptEnumKindModem, buffer.get()), kOSAdaptEnumSuccess);
    ASSERT_GE(buffer->iDeviceCount, 0);
    ASSERT_LE(buffer->iDeviceCount, kOSAdaptMaxDevices);
    for (int i = 0; i < kOSAdaptMaxDevices; ++i) {
        SCOPED_TRACE(i);
        const _OS_ADAPT_DEVICEINFO& device = buffer->devices[i];
        if (i >= buffer->iDeviceCount) {
            EXPECT_EQ(device.iPortCount, 0) << "unused slots are zero, as the simulator leaves them";
            continue;
        }
        EXPECT_GE(device.iPortCount, 0);
        EXPECT_LE(device.iPortCount, 1);
        EXPECT_EQ(device.szReserved1[0], 0);
        for (int p = 0; p < device.iPortCount; ++p) {
            EXPECT_NE(std::memchr(device.ports[p].szPortName, 0, sizeof(device.ports[p].szPortName)), nullptr);
            EXPECT_NE(device.ports[p].szPortName[0], 0);
        }
    }
}

TEST(SetupApiAdapt, AnotherKindOrNoBufferIsRefusedAndTheBufferIsLeftAlone) {
    dialup_test::TraceCapture traces;
    const int kKinds[] = {0, 2, -1, 30000};
    for (int kind : kKinds) {
        SCOPED_TRACE(kind);
        auto buffer = FilledWith(0x5A);
        EXPECT_EQ(OS_ADAPT_EnumDevicePortInfo(kind, buffer.get()), 30001);
        const auto untouched = FilledWith(0x5A);
        EXPECT_EQ(std::memcmp(buffer.get(), untouched.get(), sizeof(*buffer)), 0);
    }
    EXPECT_EQ(OS_ADAPT_EnumDevicePortInfo(kOSAdaptEnumKindModem, nullptr), 30001);
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return traces.Texts("OSAdaptSetupApi").size() >= 5; }));
    for (const std::string& line : traces.Texts("OSAdaptSetupApi")) EXPECT_NE(line.find("refused"), std::string::npos);
}

// Modem devices of our own, made in the test's Wine prefix through SetupAPI itself (a device
// with its friendly name and a driver key holding AttachedTo), and removed again at the end.
class FakeModems {
public:
    FakeModems() : m_list(SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_MODEM, nullptr)) {}
    ~FakeModems() {
        for (SP_DEVINFO_DATA& device : m_devices) SetupDiRemoveDevice(m_list, &device);
        if (m_list != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(m_list);
    }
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

TEST(SetupApiAdapt, EachModemGivesThePortItIsAttachedTo) {
    dialup_test::TraceCapture traces;
    FakeModems modems;
    if (!modems.Add(L"ROOT\\MODEM\\0901", L"Test Modem One", L"COM7") ||
        !modems.Add(L"ROOT\\MODEM\\0902", L"Test Modem Two", nullptr)) {
        GTEST_SKIP() << "this SetupAPI does not make devices of the modem class";
    }
    auto buffer = FilledWith(0xA5);
    ASSERT_EQ(OS_ADAPT_EnumDevicePortInfo(kOSAdaptEnumKindModem, buffer.get()), kOSAdaptEnumSuccess);
    bool sawCom7 = false;
    int withoutPort = 0;
    for (int i = 0; i < buffer->iDeviceCount && i < kOSAdaptMaxDevices; ++i) {
        const _OS_ADAPT_DEVICEINFO& device = buffer->devices[i];
        if (device.iPortCount == 1 && std::string(device.ports[0].szPortName) == "COM7") sawCom7 = true;
        if (device.iPortCount == 0) ++withoutPort;
    }
    if (buffer->iDeviceCount == 0) GTEST_SKIP() << "this SetupAPI does not list the devices it made as present";
    EXPECT_TRUE(sawCom7);
    EXPECT_GE(withoutPort, 1) << "a modem with no port is listed with none";
    EXPECT_TRUE(dialup_test::WaitUntil([&] { return traces.Count("modem \"Test Modem One\" on port \"COM7\"") == 1; }))
        << "the friendly name is traced beside its port";
}

}  // namespace
