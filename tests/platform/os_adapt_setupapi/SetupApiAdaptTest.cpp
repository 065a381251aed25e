// The SetupAPI adaptation library under Wine: what Wine can show is the modem class read through
// to its end (Wine has no modem devices, so 0 of them, or whatever the prefix holds, each record
// within its bounds) and the refusals; the names and ports of real modems need a Windows machine.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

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

}  // namespace
