// Queries: connection state, the enumeration block, error texts, readiness, the modem name,
// the call record and the handling of missing pointers.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "OSDialUpTestSupport.h"

namespace os_dialup_test {
namespace {

using OSDialUpQueryTest = OSDialUpTest;

// Copying the bytes out with memcpy allows a read at any offset, whatever its alignment or the
// block's declared type. The caller must keep offset + 4 inside the block.
int32_t Int32At(const void* block, size_t offset) {
    int32_t value = 0;
    std::memcpy(&value, static_cast<const unsigned char*>(block) + offset, sizeof(value));
    return value;
}

// Copies the whole field first and lets FieldText cut it at the first NUL, so all units *
// sizeof(WideChar) bytes must lie inside the block, not just the text.
std::u16string TextAt(const void* block, size_t offset, size_t units) {
    std::vector<WideChar> text(units);
    std::memcpy(text.data(), static_cast<const unsigned char*>(block) + offset, units * sizeof(WideChar));
    return FieldText(text.data(), units);
}

// The block is read through raw byte offsets instead of its members, so a changed struct layout
// fails here even when the library and the header still agree with each other.
TEST_F(OSDialUpQueryTest, EnumerationBlockListsTheConnectionsThatAreUpAtTheAgreedOffsets) {
    const OS_DIALUP_HCONN dialled = Dial(u"Internet");
    const uint32_t external = OSDIALUPSIM_AddExternalConnection("Office VPN", "WAN Miniport", "PPPoE");
    const OS_DIALUP_HCONN closed = Dial(u"Closed again");
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_Disconnect(closed, &error), 0);
    // Waiting for idle keeps the result from depending on how far the disconnect has got. Of the
    // three connections made, two must remain in the block.
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);

    OS_DIALUP_CONNECTIONS* block = nullptr;
    ASSERT_EQ(OS_DIALUP_EnumConnections(&block, &error), 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 1);
    // The count sits at 0 and the four-byte handles follow from 4. Seven of them end at 4 + 7 * 4
    // = 0x20, where the first entry starts. Its name is 12 bytes in, at 0x2C, and the next entry
    // lies 0x200 further on, which puts the second name at 0x22C.
    EXPECT_EQ(Int32At(block, 0), 2);
    EXPECT_EQ(static_cast<uint32_t>(Int32At(block, 4)), dialled);
    EXPECT_EQ(static_cast<uint32_t>(Int32At(block, 8)), external);
    EXPECT_EQ(TextAt(block, 0x2C, 250), u"Internet");
    EXPECT_EQ(TextAt(block, 0x20 + 0x200 + 12, 250), u"Office VPN");
    // Every block handed out has to be released before the test ends, because TearDown expects no
    // outstanding ones.
    EXPECT_EQ(OS_DIALUP_ReleaseConnections(block, &error), 0);
    EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 0);
}

// Connections beyond the block's capacity are left out without an error: the call still answers 0
// and lists the earliest ones in the order they were added.
TEST_F(OSDialUpQueryTest, EnumerationListsAtMostSevenConnections) {
    std::vector<uint32_t> handles;
    for (int i = 0; i < 9; ++i) {
        handles.push_back(OSDIALUPSIM_AddExternalConnection(("Link " + std::to_string(i)).c_str(), "", ""));
    }
    // The live count is not capped as the block is, so it shows that all nine links exist before
    // the list is cut.
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 9);
    OS_DIALUP_CONNECTIONS* block = nullptr;
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_EnumConnections(&block, &error), 0);
    ASSERT_EQ(block->iCount, OS_DIALUP_MAX_CONNECTIONS);
    for (int i = 0; i < OS_DIALUP_MAX_CONNECTIONS; ++i) {
        EXPECT_EQ(block->hConn[i], handles[static_cast<size_t>(i)]);
        // Builds the name from a single digit, which works only while i stays below 10.
        const std::u16string expected = u"Link " + std::u16string(1, static_cast<char16_t>(u'0' + i));
        EXPECT_EQ(FieldText(block->entries[i].wszProfileName, 250), expected);
    }
    EXPECT_EQ(OS_DIALUP_ReleaseConnections(block, &error), 0);
}

TEST_F(OSDialUpQueryTest, EnumerationFailureHandsOutNoBlock) {
    Dial();
    // The second argument is the number of calls that fail, so the enumeration further down
    // succeeds again.
    OSDIALUPSIM_SetEnumFailure(668, 1);
    // The pointer starts out non-null, holding its own address. Finding nullptr afterwards
    // therefore proves that the failing call cleared it and did not merely leave it alone.
    OS_DIALUP_CONNECTIONS* block = reinterpret_cast<OS_DIALUP_CONNECTIONS*>(&block);
    uint32_t error = 0;
    EXPECT_NE(OS_DIALUP_EnumConnections(&block, &error), 0);
    EXPECT_EQ(error, 668u);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 0);

    error = 0;
    ASSERT_EQ(OS_DIALUP_EnumConnections(&block, &error), 0) << "the fault was for one call";
    EXPECT_EQ(block->iCount, 1);
    EXPECT_EQ(OS_DIALUP_ReleaseConnections(block, &error), 0);
}

TEST_F(OSDialUpQueryTest, ReleaseFreesOnlyItsOwnBlocksAndEachOnce) {
    uint32_t error = 0;
    EXPECT_NE(OS_DIALUP_ReleaseConnections(nullptr, &error), 0);
    // A block on the stack has the right type but was never handed out. The library has to tell
    // this from the address and must not try to free it.
    OS_DIALUP_CONNECTIONS notOurs{};
    EXPECT_NE(OS_DIALUP_ReleaseConnections(&notOurs, &error), 0);

    // With no connection up, the enumeration still hands out a block with count 0, and that block
    // needs a release like any other.
    OS_DIALUP_CONNECTIONS* block = nullptr;
    ASSERT_EQ(OS_DIALUP_EnumConnections(&block, &error), 0);
    EXPECT_EQ(block->iCount, 0);
    // The missing error word must be noticed before anything is freed. The outstanding count of 1
    // and the successful release that follows show that the block survived.
    EXPECT_NE(OS_DIALUP_ReleaseConnections(block, nullptr), 0) << "no error word: refused, still held";
    EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 1);
    EXPECT_EQ(OS_DIALUP_ReleaseConnections(block, &error), 0);
    // The block is already gone here, so the library may only compare the pointer's value with the
    // blocks it still holds and must not read through it.
    EXPECT_NE(OS_DIALUP_ReleaseConnections(block, &error), 0) << "second release of the same block";
    EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 0);
}

// Runs one query per row. Each row's prepare sets up the faults it needs and returns the handle to
// ask about, and iState counts only where the query answers 0.
TEST_F(OSDialUpQueryTest, StateQueryAnswersForEachKindOfHandleAndFault) {
    struct SCase {
        const char* pszName;
        std::function<OS_DIALUP_HCONN()> prepare;
        int iResult;  // 0, 1 or -1 for "any other non-zero"
        uint32_t nError;
        int32_t iState;
    };
    auto live = [this] { return Dial(); };
    // Returns the handle only when the library is idle, so the query sees the finished close and
    // not a step on the way.
    auto closed = [this] {
        const OS_DIALUP_HCONN handle = Dial();
        uint32_t error = 0;
        OS_DIALUP_Disconnect(handle, &error);
        OSDIALUPSIM_WaitIdle(kIdleMs);
        return handle;
    };
    // A closed handle still answers 0 with the disconnected state, and becomes unknown only when
    // the library is told to forget closed handles. A changing state answers 1 with error 0,
    // whereas an injected failure answers something other than 0 or 1 and carries its own number,
    // 668.
    const SCase cases[] = {
        {"live", live, 0, 0, OS_DIALUP_Connected},
        {"closed", closed, 0, 0, OS_DIALUP_Disconnected},
        {"closed and forgotten",
         [&] {
             OSDIALUPSIM_SetForgetClosedHandles(1);
             return closed();
         },
         -1, OSDIALUPSIM_ERROR_UNKNOWN_HANDLE, 0},
        {"handle 0", [] { return OS_DIALUP_HCONN{0}; }, -1, OSDIALUPSIM_ERROR_UNKNOWN_HANDLE, 0},
        {"unknown", [] { return OS_DIALUP_HCONN{777777}; }, -1, OSDIALUPSIM_ERROR_UNKNOWN_HANDLE,
         0},
        {"state changing",
         [&] {
             OSDIALUPSIM_SetStateChanging(1);
             return live();
         },
         1, 0, 0},
        {"query fails",
         [&] {
             OSDIALUPSIM_SetStateQueryFailure(668, 1);
             return live();
         },
         -1, 668, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Settings outlive a row, for example the forgetting of closed handles, so each row starts
        // from a reset. It has to come before prepare, which would otherwise have its faults
        // wiped.
        ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
        const OS_DIALUP_HCONN handle = c.prepare();
        DialUpStateInfo info;
        // A known pattern in every byte makes it visible later whether the query wrote to the
        // structure.
        std::memset(&info, 0x5A, sizeof(info));
        uint32_t error = 0;
        const int result = OS_DIALUP_GetConnectionState(handle, &info, &error);
        if (c.iResult == -1) {
            EXPECT_NE(result, 0);
            EXPECT_NE(result, 1) << "a failure must not read as 'state changing'";
        } else {
            EXPECT_EQ(result, c.iResult);
        }
        EXPECT_EQ(error, c.nError);
        if (result == 0) {
            EXPECT_EQ(info.enDialupState, c.iState);
        } else {
            // All bytes must still be 0x5A. A single changed byte makes the count one less than
            // the size of the structure.
            const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
            EXPECT_EQ(std::count(bytes, bytes + sizeof(info), 0x5A), static_cast<long>(sizeof(info)))
                << "nothing may be filled in unless the query answers 0";
        }
        // Picks the rows with a one-time fault, 'state changing' (1, 0) and 'query fails' (-1,
        // 668). Their handles are live, so a second query has to succeed, while unknown handles
        // would fail again.
        if (c.iResult != 0 && handle != 0 && c.nError != OSDIALUPSIM_ERROR_UNKNOWN_HANDLE) {
            EXPECT_EQ(OS_DIALUP_GetConnectionState(handle, &info, &error), 0) << "the fault was for one query";
        }
    }
}

TEST_F(OSDialUpQueryTest, ExternalConnectionReportsItsDeviceAndCanBeRemovedOnce) {
    const uint32_t external = OSDIALUPSIM_AddExternalConnection("Office VPN", "WAN Miniport (PPPOE)", "PPPoE");
    // Null texts are accepted: the device type falls back to "Modem" and the device name stays
    // empty.
    const uint32_t plain = OSDIALUPSIM_AddExternalConnection(nullptr, nullptr, nullptr);
    ASSERT_NE(external, 0u);
    ASSERT_NE(plain, 0u);
    EXPECT_NE(external, plain);
    DialUpStateInfo info{};
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_GetConnectionState(external, &info, &error), 0);
    EXPECT_EQ(info.enDialupState, OS_DIALUP_Connected);
    EXPECT_EQ(FieldText(info.wszConnDeviceType, 16), u"PPPoE");
    EXPECT_EQ(FieldText(info.wszConnDeviceName, 288), u"WAN Miniport (PPPOE)");
    // The structure still holds the first connection's texts, so the empty name below shows that
    // the query overwrites old content.
    ASSERT_EQ(OS_DIALUP_GetConnectionState(plain, &info, &error), 0);
    EXPECT_EQ(FieldText(info.wszConnDeviceType, 16), u"Modem");
    EXPECT_EQ(FieldText(info.wszConnDeviceName, 288), u"");

    const OS_DIALUP_HCONN dialled = Dial();
    EXPECT_NE(OSDIALUPSIM_RemoveExternalConnection(dialled), 0) << "only external connections are removed";
    EXPECT_EQ(OSDIALUPSIM_RemoveExternalConnection(external), 0);
    EXPECT_NE(OSDIALUPSIM_RemoveExternalConnection(external), 0);
    // A removed external connection behaves like a closed one: its handle is still known and reads
    // as disconnected.
    EXPECT_EQ(StateOf(external), OS_DIALUP_Disconnected);
    // The two left are the plain external connection and the dialled one, whose refused removal
    // must not have closed it.
    EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 2);
}

TEST_F(OSDialUpQueryTest, KnownErrorNumbersHaveTheirOwnTexts) {
    const int known[] = {678, 676, 628, 629, 691, 633, 617, 668, 718, 619};
    std::set<std::u16string> texts;
    for (const int number : known) {
        SCOPED_TRACE(number);
        WideChar buffer[OS_DIALUP_ERROR_TEXT_BYTES / 2];
        // With no zero in the buffer beforehand, a text without its NUL would make FieldText run
        // to the full capacity, and the size check below would fail.
        std::fill(std::begin(buffer), std::end(buffer), WideChar{0xFFFF});
        uint32_t error = 0;
        ASSERT_EQ(OS_DIALUP_GetErrorString(number, buffer, OS_DIALUP_ERROR_TEXT_BYTES, &error), 0);
        const std::u16string text = FieldText(buffer, OS_DIALUP_ERROR_TEXT_BYTES / 2);
        EXPECT_FALSE(text.empty());
        EXPECT_LT(text.size(), static_cast<size_t>(OS_DIALUP_ERROR_TEXT_BYTES / 2)) << "must be terminated";
        texts.insert(text);
    }
    // The set merges equal texts, so two numbers sharing one text would leave fewer entries than
    // there are numbers.
    EXPECT_EQ(texts.size(), std::size(known)) << "each number has a text of its own";
}

// An unknown number is not a failure: the call answers 0 and stores just a NUL. The untouched
// second unit shows that the rest of the buffer is not padded.
TEST_F(OSDialUpQueryTest, UnknownErrorNumbersGiveAnEmptyText) {
    for (const int number : {999, 7536, 0, -1, 65535}) {
        SCOPED_TRACE(number);
        WideChar buffer[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
        uint32_t error = 0;
        EXPECT_EQ(OS_DIALUP_GetErrorString(number, buffer, sizeof(buffer), &error), 0);
        EXPECT_EQ(buffer[0], 0);
        EXPECT_EQ(buffer[1], u'x');
    }
}

TEST_F(OSDialUpQueryTest, ErrorTextNeverGoesPastTheBuffer) {
    WideChar reference[OS_DIALUP_ERROR_TEXT_BYTES / 2];
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_GetErrorString(678, reference, sizeof(reference), &error), 0);
    const std::u16string full = FieldText(reference, OS_DIALUP_ERROR_TEXT_BYTES / 2);
    // The 10-byte case below keeps 4 units, so the full text must be longer than that for the case
    // to cut anything.
    ASSERT_GT(full.size(), 4u);

    struct SCase {
        int iBytes;
        size_t nUnits;  // text units written before the NUL
    };
    // The size is in bytes and an odd last byte is unused, so the text gets iBytes / 2 - 1 units.
    // With 5 bytes there are 2 whole units, one for text and one for the NUL; with 10 bytes there
    // are 5, which leaves 4 for text.
    const SCase cases[] = {{2, 0}, {3, 0}, {4, 1}, {5, 1}, {10, 4}, {OS_DIALUP_ERROR_TEXT_BYTES, full.size()}};
    for (const SCase& c : cases) {
        SCOPED_TRACE("bytes " + std::to_string(c.iBytes));
        // Four units more than the largest size passed, so that a write past the end lands inside
        // the array and can be seen.
        WideChar buffer[OS_DIALUP_ERROR_TEXT_BYTES / 2 + 4];
        std::fill(std::begin(buffer), std::end(buffer), WideChar{0xFFFF});
        EXPECT_EQ(OS_DIALUP_GetErrorString(678, buffer, c.iBytes, &error), 0);
        EXPECT_EQ(std::u16string(buffer, c.nUnits), full.substr(0, c.nUnits));
        EXPECT_EQ(buffer[c.nUnits], 0);
        for (size_t i = c.nUnits + 1; i < std::size(buffer); ++i) {
            ASSERT_EQ(buffer[i], 0xFFFF) << "written past the end at unit " << i;
        }
    }

    // Below two bytes not even the NUL fits. Such sizes are refused with an error and the buffer
    // stays as it was, unlike 2 and 3 bytes, which give an empty text.
    for (const int bytes : {1, 0, -4}) {
        SCOPED_TRACE("bytes " + std::to_string(bytes));
        WideChar buffer[2] = {0xFFFF, 0xFFFF};
        error = 0;
        EXPECT_NE(OS_DIALUP_GetErrorString(678, buffer, bytes, &error), 0);
        EXPECT_EQ(error, OSDIALUPSIM_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(buffer[0], 0xFFFF);
        EXPECT_EQ(buffer[1], 0xFFFF);
    }
    EXPECT_NE(OS_DIALUP_GetErrorString(678, nullptr, 512, &error), 0);
}

TEST_F(OSDialUpQueryTest, MissingPointersAreRefusedWithoutCrashing) {
    // The handle is live and the other arguments are valid, so a refusal can only come from the
    // missing pointer.
    const OS_DIALUP_HCONN handle = Dial();
    DialUpStateInfo info{};
    WideChar text[16];
    OS_DIALUP_CONNECTIONS* block = nullptr;
    uint32_t error = 0;
    struct SCase {
        const char* pszName;
        std::function<int()> call;
    };
    const SCase cases[] = {
        {"state without info", [&] { return OS_DIALUP_GetConnectionState(handle, nullptr, &error); }},
        {"state without error word", [&] { return OS_DIALUP_GetConnectionState(handle, &info, nullptr); }},
        {"enumeration without block", [&] { return OS_DIALUP_EnumConnections(nullptr, &error); }},
        {"enumeration without error word", [&] { return OS_DIALUP_EnumConnections(&block, nullptr); }},
        {"error text without error word", [&] { return OS_DIALUP_GetErrorString(678, text, sizeof(text), nullptr); }},
        {"modem name null", [] { return OS_DIALUP_SetCurrentModemName(nullptr); }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_NE(c.call(), 0);
    }
    // The enumeration without an error word was given a usable block pointer, yet it must neither
    // fill it nor keep a block allocated.
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 0);
    EXPECT_EQ(StateOf(handle), OS_DIALUP_Connected);
}

// The answer runs opposite to the setting: 0 means ready, so SetReady(0) gives a non-zero answer.
// After the fixture's reset the library counts as ready.
TEST_F(OSDialUpQueryTest, ReadinessFollowsTheSetting) {
    EXPECT_EQ(OS_DIALUP_IsReady(), 0);
    OSDIALUPSIM_SetReady(0);
    EXPECT_NE(OS_DIALUP_IsReady(), 0);
    OSDIALUPSIM_SetReady(1);
    EXPECT_EQ(OS_DIALUP_IsReady(), 0);
}

TEST_F(OSDialUpQueryTest, ModemNameIsCopiedAndBounded) {
    struct SCase {
        const char* pszName;
        std::string strGiven;
        std::string strKept;
    };
    const std::string longName(300, 'm');
    // 254 bytes, then a two-byte character that would end past the limit.
    const std::string splitName = std::string(254, 'm') + "\xc3\xa9";
    // Names over the limit are shortened, not refused. The last one is 254 + 2 = 256 bytes long;
    // its final character does not fit whole and is dropped entirely, leaving 254 bytes and no
    // half character.
    const SCase cases[] = {
        {"plain", "Sierra Wireless HSPA Modem", "Sierra Wireless HSPA Modem"},
        {"empty", "", ""},
        {"too long", longName, std::string(OSDIALUPSIM_MAX_MODEM_NAME, 'm')},
        {"cut inside a character", splitName, std::string(254, 'm')},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::string given = c.strGiven;
        ASSERT_EQ(OS_DIALUP_SetCurrentModemName(given.c_str()), 0);
        given.assign(given.size(), '?');  // the library must have taken a copy
        char buffer[512];
        // The return value is the length of the kept name without its NUL.
        EXPECT_EQ(OSDIALUPSIM_GetCurrentModemName(buffer, sizeof(buffer)), static_cast<int>(c.strKept.size()));
        EXPECT_EQ(std::string(buffer), c.strKept);
    }
    ASSERT_EQ(OS_DIALUP_SetCurrentModemName("Sierra"), 0);
    char small[4] = {'x', 'x', 'x', 'x'};
    // The return value is the full length, 6, even when the text is cut. Three bytes hold "Si" and
    // the NUL, and the fourth byte lies outside the given size and must stay 'x'.
    EXPECT_EQ(OSDIALUPSIM_GetCurrentModemName(small, 3), 6);
    EXPECT_EQ(std::string(small), "Si");
    EXPECT_EQ(small[3], 'x');
}

// Results of the calls are ignored here, since the record is about which calls were made and with
// what arguments.
TEST_F(OSDialUpQueryTest, CallRecordCountsAndListsEveryCallUntilReset) {
    uint32_t error = 0;
    OS_DIALUP_Init();
    OS_DIALUP_Disconnect(42, &error);
    OS_DIALUP_Disconnect(43, &error);
    OS_DIALUP_SetCurrentModemName("USB Modem");
    WideChar text[8];
    OS_DIALUP_GetErrorString(691, text, sizeof(text), &error);

    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Disconnect"), 2);
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Init"), 1);
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Connect"), 0);
    // A null name counts all calls: 1 Init, 2 Disconnect, 1 modem name and 1 error text make 5.
    // The OSDIALUPSIM_ control calls do not add to it.
    EXPECT_EQ(OSDIALUPSIM_GetCallCount(nullptr), 5);
    EXPECT_EQ(CallRecord(), (std::vector<std::string>{
                                "OS_DIALUP_Init()",
                                "OS_DIALUP_Disconnect(handle=42)",
                                "OS_DIALUP_Disconnect(handle=43)",
                                "OS_DIALUP_SetCurrentModemName(name=\"USB Modem\")",
                                "OS_DIALUP_GetErrorString(number=691, bytes=16)",
                            }));
    // Twelve bytes hold 11 characters and the NUL, so the line is cut to "OS_DIALUP_D". A cut line
    // still answers 1.
    char cut[12];
    ASSERT_EQ(OSDIALUPSIM_GetCallRecord(1, cut, sizeof(cut)), 1);
    EXPECT_EQ(std::string(cut), "OS_DIALUP_D");
    // Five calls have the indexes 0 to 4, so 5 is the first one past the end.
    EXPECT_EQ(OSDIALUPSIM_GetCallRecord(5, cut, sizeof(cut)), 0);
    EXPECT_EQ(OSDIALUPSIM_GetCallRecord(-1, cut, sizeof(cut)), 0);

    ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
    EXPECT_EQ(OSDIALUPSIM_GetCallCount(nullptr), 0);
    EXPECT_EQ(OSDIALUPSIM_GetCallRecordSize(), 0);
    OSDIALUPSIM_DIALSUMMARY summary{};
    EXPECT_EQ(OSDIALUPSIM_GetLastDialParams(&summary), 0);
}

TEST_F(OSDialUpQueryTest, AConnectionPretendsToCarryItsRatesForTheTimeItIsUp) {
    OSDIALUPSIM_SetTraffic(3000, 1000, 1500);
    const OS_DIALUP_HCONN handle = Dial();
    OSDIALUPSIM_TRAFFIC traffic{};
    // The virtual clock has not moved since the dial, so no time has passed in which bytes could
    // add up.
    ASSERT_EQ(OSDIALUPSIM_GetTraffic(handle, &traffic), 0);
    EXPECT_EQ(traffic.nRxBytes, 0u);
    // 2500 ms at 3000 and 1000 bytes per second give 7500 and 2500 bytes. In packets of 1500 bytes
    // that is exactly 5 one way and 1.67, rounded up to 2, the other way.
    m_clock.Advance(2500);
    ASSERT_EQ(OSDIALUPSIM_GetTraffic(OSDIALUPSIM_LAST_DIALLED, &traffic), 0);
    EXPECT_EQ(traffic.nUpMs, 2500u);
    EXPECT_EQ(traffic.nRxBytes, 7500u);
    EXPECT_EQ(traffic.nTxBytes, 2500u);
    EXPECT_EQ(traffic.nRxPackets, 5u);
    EXPECT_EQ(traffic.nTxPackets, 2u) << "a part packet counts";
    EXPECT_NE(OSDIALUPSIM_GetTraffic(handle, nullptr), 0);
    EXPECT_NE(OSDIALUPSIM_GetTraffic(handle + 1000, &traffic), 0) << "no such connection";
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_Disconnect(handle, &error), 0);
    ASSERT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    // Traffic is refused for a closed connection, although a state query for such a handle still
    // answers.
    EXPECT_NE(OSDIALUPSIM_GetTraffic(handle, &traffic), 0) << "not up any more";
    OSDIALUPSIM_SetTraffic(0, 0, 0);
    const OS_DIALUP_HCONN quiet = Dial();
    m_clock.Advance(1000);
    ASSERT_EQ(OSDIALUPSIM_GetTraffic(quiet, &traffic), 0);
    EXPECT_EQ(traffic.nRxBytes, 0u) << "by default it carries nothing";
    EXPECT_EQ(traffic.nRxPackets, 0u);
}

}  // namespace
}  // namespace os_dialup_test
