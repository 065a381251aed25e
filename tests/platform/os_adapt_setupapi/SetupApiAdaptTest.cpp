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

#include "FakeModems.h"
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
