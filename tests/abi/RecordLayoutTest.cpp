// The records that cross a module boundary, checked in the running program as well as by the
// headers' static assertions: every size and field offset against the layout the other side
// was built with, wide text as 16-bit units, and the OS dial-up library reading and writing
// its records at those byte offsets from its own module.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "DevDataDef.h"
#include "Interface/IDataService.h"
#include "Interface/IDialUpService.h"
#include "Interface/IHostNotice.h"
#include "OSAdapt/OS_Adapt_Interface.h"
#include "OSDialUp/OS_DialUp_Interface.h"
#include "OSDialUpSim.h"
#include "TestSupport.h"

namespace {

// Offset of a field measured on a live object, so that the check runs on the layout the
// compiler actually produced for this program.
template <class Record, class Field>
size_t OffsetIn(const Record& record, const Field& field) {
    // Both parameters are references, so the addresses are those of the caller's object and arrays
    // do not decay. The field must lie inside the record, or the difference means nothing. Byte
    // pointers make the result a byte count, also for nested elements such as
    // entries[1].wszProfileName.
    return static_cast<size_t>(reinterpret_cast<const unsigned char*>(&field) -
                               reinterpret_cast<const unsigned char*>(&record));
}

// Rows are filled by position: the label, the offset measured by OffsetIn, then the agreed offset
// written by hand. Swapping the last two would still compare correctly but would reverse the
// failure message.
struct FieldCase {
    const char* name;
    size_t actual;
    size_t expected;
};

// None of these checks is fatal, so one run lists every field that is off. Read the first one
// reported: a field that changes size usually shifts all those behind it. The nested traces name
// both record and field.
void CheckFields(const char* record, size_t actualSize, size_t expectedSize, const std::vector<FieldCase>& fields) {
    SCOPED_TRACE(record);
    EXPECT_EQ(actualSize, expectedSize) << "size";
    for (const FieldCase& field : fields) {
        SCOPED_TRACE(field.name);
        EXPECT_EQ(field.actual, field.expected);
    }
}

TEST(RecordLayoutTest, WideCharIsOneUtf16CodeUnit) {
    // A different type stops the build here. wchar_t would not do as a replacement, since it is
    // four bytes wide on Linux.
    static_assert(std::is_same<WideChar, char16_t>::value, "");
    EXPECT_EQ(sizeof(WideChar), 2u);
    // With an alignment of two, a text may start at any even offset and adds no padding beyond
    // that.
    EXPECT_EQ(alignof(WideChar), 2u);
    // Unsigned: a unit above 0x7FFF keeps its value.
    const WideChar high = 0xDBFF;
    // 0xDBFF is 56319. In a signed 16-bit type it would widen to -9217 and the comparison would
    // fail.
    EXPECT_GT(static_cast<int32_t>(high), 0x7FFF);
    // A character beyond the basic plane takes two units.
    const WideChar text[] = u"\U0001F4F6";
    // Two units for the character and one for the terminating zero.
    EXPECT_EQ(sizeof(text) / sizeof(text[0]), 3u);
    // 0x1F4F6 less 0x10000 is 0xF4F6. Its upper ten bits, 0x3D, are added to 0xD800, and its lower
    // ten, 0xF6, to 0xDC00.
    EXPECT_EQ(text[0], 0xD83D);
    EXPECT_EQ(text[1], 0xDCF6);
#if defined(_WIN32)
    // The host hands over wchar_t texts: on Windows they are the same 16-bit units.
    EXPECT_EQ(sizeof(wchar_t), sizeof(WideChar));
    // The sample mixes plain letters, a one-unit letter outside ASCII and a two-unit character:
    // seven units and the terminator.
    const wchar_t host[] = L"B\u00FCro \U0001F4F6";
    const WideChar ours[] = u"B\u00FCro \U0001F4F6";
    // Fatal, because the memcmp below reads sizeof(ours) bytes from both arrays.
    ASSERT_EQ(sizeof(host), sizeof(ours));
    EXPECT_EQ(std::memcmp(host, ours, sizeof(ours)), 0);
#endif
}

TEST(RecordLayoutTest, HostRecords) {
    ProfileData profile{};
    // The flags at the end lie one byte apart, so they must stay single bytes; a four-byte flag
    // type would move the second from 0xAE1 to 0xAE4.
    CheckFields("ProfileData", sizeof(profile), 0xAE4,
                {
                    {"wszProfileName", OffsetIn(profile, profile.wszProfileName), 0x000},
                    {"wszText1", OffsetIn(profile, profile.wszText1), 0x200},
                    {"wszDeviceName", OffsetIn(profile, profile.wszDeviceName), 0x220},
                    {"wszUserName", OffsetIn(profile, profile.wszUserName), 0x420},
                    {"wszPassword", OffsetIn(profile, profile.wszPassword), 0x620},
                    {"wszPhoneNumber", OffsetIn(profile, profile.wszPhoneNumber), 0x820},
                    {"wszApn", OffsetIn(profile, profile.wszApn), 0x860},
                    {"wszPdpAddress", OffsetIn(profile, profile.wszPdpAddress), 0x960},
                    {"wszText2", OffsetIn(profile, profile.wszText2), 0x9A0},
                    {"wszText3", OffsetIn(profile, profile.wszText3), 0x9E0},
                    {"wszText4", OffsetIn(profile, profile.wszText4), 0xA20},
                    {"wszText5", OffsetIn(profile, profile.wszText5), 0xA60},
                    {"wszText6", OffsetIn(profile, profile.wszText6), 0xAA0},
                    {"bSkipApn", OffsetIn(profile, profile.bSkipApn), 0xAE0},
                    {"bDialFlag2", OffsetIn(profile, profile.bDialFlag2), 0xAE1},
                    {"bDialFlag1", OffsetIn(profile, profile.bDialFlag1), 0xAE2},
                });

    DevicePort port{};
    CheckFields("DevicePort", sizeof(port), 268,
                {
                    {"szDeviceName", OffsetIn(port, port.szDeviceName), 0},
                    {"iPortNo", OffsetIn(port, port.iPortNo), 264},
                });

    DefinePDPContext context{};
    // The number takes 4 bytes and each of the three texts 256, which gives 4 + 3 * 256 = 772 with
    // no padding.
    CheckFields("DefinePDPContext", sizeof(context), 772,
                {
                    {"iCid", OffsetIn(context, context.iCid), 0},
                    {"szPdpType", OffsetIn(context, context.szPdpType), 4},
                    {"szApn", OffsetIn(context, context.szApn), 260},
                    {"szPdpAddr", OffsetIn(context, context.szPdpAddr), 516},
                });

    CdmaAuthInfo cdma{};
    CheckFields("CdmaAuthInfo", sizeof(cdma), 512,
                {
                    {"szUserName", OffsetIn(cdma, cdma.szUserName), 0},
                    {"szPassword", OffsetIn(cdma, cdma.szPassword), 256},
                });

    QosInfo qos{};
    CheckFields("QosInfo", sizeof(qos), 16,
                {
                    {"iCid", OffsetIn(qos, qos.iCid), 0},
                    {"iTrafficClass", OffsetIn(qos, qos.iTrafficClass), 4},
                    {"iMaxUplink", OffsetIn(qos, qos.iMaxUplink), 8},
                    {"iMaxDownlink", OffsetIn(qos, qos.iMaxDownlink), 12},
                });

    HostNotice notice{};
    // This record holds a pointer, so its layout follows the build: 8 bytes with the text at 4 in
    // a 32-bit program, 16 bytes with the text at 8 in a 64-bit one.
    CheckFields("HostNotice", sizeof(notice), 2 * sizeof(void*),
                {
                    {"iKind", OffsetIn(notice, notice.iKind), 0},
                    {"pwszText", OffsetIn(notice, notice.pwszText), sizeof(void*)},
                });
}

TEST(RecordLayoutTest, PlatformRecords) {
    DialParams params{};
    // The listed offsets equal those of ProfileData up to bSkipApn at 0xAE0. After that the
    // records part: the flags here are a number at 0xAE4, where ProfileData already ends, so a
    // block copy of one into the other would not carry them over.
    CheckFields("DialParams", sizeof(params), 2796,
                {
                    {"wszProfileName", OffsetIn(params, params.wszProfileName), 0x000},
                    {"wszText1", OffsetIn(params, params.wszText1), 0x200},
                    {"wszDeviceName", OffsetIn(params, params.wszDeviceName), 0x220},
                    {"wszUserName", OffsetIn(params, params.wszUserName), 0x420},
                    {"wszPassword", OffsetIn(params, params.wszPassword), 0x620},
                    {"wszPhoneNumber", OffsetIn(params, params.wszPhoneNumber), 0x820},
                    {"wszApn", OffsetIn(params, params.wszApn), 0x860},
                    {"wszPdpAddress", OffsetIn(params, params.wszPdpAddress), 0x960},
                    {"wszText2", OffsetIn(params, params.wszText2), 0x9A0},
                    {"wszText6", OffsetIn(params, params.wszText6), 0xAA0},
                    {"bSkipApn", OffsetIn(params, params.bSkipApn), 0xAE0},
                    {"nDialFlags", OffsetIn(params, params.nDialFlags), 0xAE4},
                    {"nReserved", OffsetIn(params, params.nReserved), 0xAE8},
                });

    DialUpStateInfo state{};
    // The device name runs from 0x2C to the end: 620 - 44 = 576 bytes, or 288 units, the limit
    // used when the text is read back further down.
    CheckFields("DialUpStateInfo", sizeof(state), 620,
                {
                    {"iReserved1", OffsetIn(state, state.iReserved1), 0x00},
                    {"iReserved2", OffsetIn(state, state.iReserved2), 0x04},
                    {"enDialupState", OffsetIn(state, state.enDialupState), 0x08},
                    {"wszConnDeviceType", OffsetIn(state, state.wszConnDeviceType), 0x0C},
                    {"wszConnDeviceName", OffsetIn(state, state.wszConnDeviceName), 0x2C},
                });

    OS_DIALUP_CONNECTIONS block{};
    // Seven four-byte handles fill 0x04 to 0x1F, then seven entries of 0x200 bytes follow. A
    // profile name starts 0x0C into its entry, so the second one is at 0x20 + 0x200 + 0x0C =
    // 0x22C.
    CheckFields("OS_DIALUP_CONNECTIONS", sizeof(block), 0x20 + 0x200 * 7,
                {
                    {"iCount", OffsetIn(block, block.iCount), 0x00},
                    {"hConn[0]", OffsetIn(block, block.hConn[0]), 0x04},
                    {"hConn[6]", OffsetIn(block, block.hConn[6]), 0x1C},
                    {"entries[0]", OffsetIn(block, block.entries[0]), 0x20},
                    {"entries[0].wszProfileName", OffsetIn(block, block.entries[0].wszProfileName), 0x2C},
                    {"entries[1].wszProfileName", OffsetIn(block, block.entries[1].wszProfileName), 0x22C},
                });
    // A handle that grew to pointer size in a 64-bit build would move the later handles and every
    // entry.
    EXPECT_EQ(sizeof(OS_DIALUP_HCONN), 4u);

    _OS_ADAPT_PORTINFO portInfo{};
    CheckFields("_OS_ADAPT_PORTINFO", sizeof(portInfo), 264,
                {
                    {"szPortName", OffsetIn(portInfo, portInfo.szPortName), 0},
                    {"iReserved1", OffsetIn(portInfo, portInfo.iReserved1), 256},
                    {"iReserved2", OffsetIn(portInfo, portInfo.iReserved2), 260},
                });

    _OS_ADAPT_DEVICEINFO device{};
    // 128 bytes of text, a 4-byte count, 16 ports of 264 bytes and another 128 bytes: 132 + 4224 +
    // 128 = 4484.
    CheckFields("_OS_ADAPT_DEVICEINFO", sizeof(device), 4484,
                {
                    {"szReserved1", OffsetIn(device, device.szReserved1), 0},
                    {"iPortCount", OffsetIn(device, device.iPortCount), 128},
                    {"ports[0]", OffsetIn(device, device.ports[0]), 132},
                    {"ports[15]", OffsetIn(device, device.ports[15]), 132 + 15 * 264},
                    {"szReserved2", OffsetIn(device, device.szReserved2), 4356},
                });

    // About 280 KB, so it is kept off the stack. The total is 4 + 64 * 4484 = 286980.
    auto* pBuffer = new _OS_ADAPT_DEVICEBUFFER();
    CheckFields("_OS_ADAPT_DEVICEBUFFER", sizeof(*pBuffer), 286980,
                {
                    {"iDeviceCount", OffsetIn(*pBuffer, pBuffer->iDeviceCount), 0},
                    {"devices[0]", OffsetIn(*pBuffer, pBuffer->devices[0]), 4},
                    {"devices[63]", OffsetIn(*pBuffer, pBuffer->devices[63]), 4 + 63 * 4484},
                });
    delete pBuffer;
}

// The simulated OS dial-up library is a module of its own: it reads the dial parameters and
// fills the state record and the enumeration block by its own compiled layout. Here the
// records are written and read by raw byte offset, so any disagreement between the two
// modules shows as a wrong text.
class CrossModuleLayoutTest : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body. The enumeration test
    // counts on an empty start, as it expects exactly two connections.
    void SetUp() override { ASSERT_EQ(OSDIALUPSIM_Reset(), 0); }
    void TearDown() override {
        // The wait comes before the reset so that a dial begun by the test is not cut off by it.
        // It is not fatal, so the reset runs even when the wait fails.
        EXPECT_EQ(OSDIALUPSIM_WaitIdle(20000), 1);
        OSDIALUPSIM_Reset();
    }

    // Copies the terminator as well. Nothing checks the field's length, so the caller must pick a
    // text that fits: "*99#" needs 10 bytes of the 0x40 between 0x820 and 0x860.
    static void PutText(unsigned char* record, size_t offset, const std::u16string& text) {
        std::memcpy(record + offset, text.c_str(), (text.size() + 1) * sizeof(WideChar));
    }
    // Stops at the first zero unit or after the given number of units, so a field filled to the
    // brim without a terminator is not read past its end.
    static std::u16string TextAt(const unsigned char* record, size_t offset, size_t units) {
        std::u16string text;
        for (size_t i = 0; i < units; ++i) {
            WideChar unit;
            std::memcpy(&unit, record + offset + i * sizeof(WideChar), sizeof(unit));
            if (unit == 0) {
                break;
            }
            text.push_back(unit);
        }
        return text;
    }
    // Copying the bytes avoids alignment and aliasing trouble at arbitrary offsets. T must be
    // trivially copyable and is named by the caller, as it cannot be deduced.
    template <class T>
    static T ValueAt(const unsigned char* record, size_t offset) {
        T value;
        std::memcpy(&value, record + offset, sizeof(value));
        return value;
    }

    // Lives from before SetUp until after TearDown, so it also spans the wait for idle. The tests
    // never call it directly.
    dialup_test::VirtualClock m_clock;
};

TEST_F(CrossModuleLayoutTest, TheLibraryReadsDialParamsAtTheirOffsets) {
    // Zero bytes leave every field that is not written below empty.
    std::vector<unsigned char> raw(sizeof(DialParams), 0);
    PutText(raw.data(), 0x000, u"B\u00FCro \U0001F4F6");
    PutText(raw.data(), 0x220, u"USB Modem");
    PutText(raw.data(), 0x420, u"user@carrier");
    PutText(raw.data(), 0x620, u"secret");
    PutText(raw.data(), 0x820, u"*99#");
    PutText(raw.data(), 0x860, u"internet.carrier");
    raw[0xAE0] = 1;
    const int32_t flags = 3;
    std::memcpy(raw.data() + 0xAE4, &flags, sizeof(flags));
    DialParams params;
    // The call takes a typed record, so the bytes are moved into one without naming a single
    // field.
    std::memcpy(&params, raw.data(), sizeof(params));

    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    // Fatal, since without a dial there would be no parameters to inspect. The 4 is the connect
    // type and has to come back in the summary.
    ASSERT_EQ(OS_DIALUP_Connect(&params, 4, nullptr, &handle, &error), 0) << "error " << error;
    EXPECT_NE(handle, 0u);

    OSDIALUPSIM_DIALSUMMARY summary{};
    ASSERT_EQ(OSDIALUPSIM_GetLastDialParams(&summary), 1);
    // The summary holds UTF-8. The last four bytes are one character, which shows that both 16-bit
    // units were read in order and joined.
    EXPECT_STREQ(summary.szProfileName, "B\xc3\xbcro \xf0\x9f\x93\xb6");
    EXPECT_STREQ(summary.szDeviceName, "USB Modem");
    EXPECT_STREQ(summary.szUserName, "user@carrier");
    EXPECT_EQ(summary.iPasswordLength, 6);
    EXPECT_STREQ(summary.szPhoneNumber, "*99#");
    EXPECT_STREQ(summary.szApn, "internet.carrier");
    EXPECT_EQ(summary.bSkipApn, 1);
    EXPECT_EQ(summary.iDialFlags, 3);
    EXPECT_EQ(summary.iConnectType, 4);
}

TEST_F(CrossModuleLayoutTest, TheLibraryFillsStateAndEnumerationAtTheirOffsets) {
    // The two connections differ in name, device and type, so a value taken from the wrong entry
    // cannot match by chance.
    const uint32_t first = OSDIALUPSIM_AddExternalConnection("First", "Modem A", "Modem");
    const uint32_t second = OSDIALUPSIM_AddExternalConnection("Zweite \xc3\x9c", "Modem B", "PPPoE");
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);

    DialUpStateInfo info{};
    uint32_t error = 0;
    // Asking for the second handle shows that the handle selects the record, not merely the first
    // one in the list.
    ASSERT_EQ(OS_DIALUP_GetConnectionState(second, &info, &error), 0);
    unsigned char raw[sizeof(DialUpStateInfo)];
    std::memcpy(raw, &info, sizeof(raw));
    EXPECT_EQ(ValueAt<int32_t>(raw, 0x08), OS_DIALUP_Connected);
    EXPECT_EQ(TextAt(raw, 0x0C, 16), u"PPPoE");
    EXPECT_EQ(TextAt(raw, 0x2C, 288), u"Modem B");

    // The library supplies the block through this pointer, and it has to go back through
    // OS_DIALUP_ReleaseConnections, not delete.
    OS_DIALUP_CONNECTIONS* block = nullptr;
    ASSERT_EQ(OS_DIALUP_EnumConnections(&block, &error), 0);
    ASSERT_NE(block, nullptr);
    // This is a view into the library's block, not a copy, so all reads must come before the
    // release.
    const auto* bytes = reinterpret_cast<const unsigned char*>(block);
    EXPECT_EQ(ValueAt<int32_t>(bytes, 0x00), 2);
    // The handles are expected in the order in which the connections were added, and the texts
    // below in that same order.
    EXPECT_EQ(ValueAt<uint32_t>(bytes, 0x04), first);
    EXPECT_EQ(ValueAt<uint32_t>(bytes, 0x08), second);
    EXPECT_EQ(TextAt(bytes, 0x2C, 250), u"First");
    EXPECT_EQ(TextAt(bytes, 0x22C, 250), u"Zweite \u00DC");
    EXPECT_EQ(OS_DIALUP_ReleaseConnections(block, &error), 0);
    // Confirms that the release was counted and no block is still held.
    EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 0);
}

}  // namespace
