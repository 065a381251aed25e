// The service's list of connections on the current modem, and the state queries.
#include <string>
#include <vector>

#include "ServiceFixture.h"

namespace {

// Several tests compare the whole list of traces with these texts, so they have to match the
// service's wording to the character, including the uneven use of colons and brackets.
const char* const kStart = "EnumConnections: start";
const char* const kEnd = "EnumConnections: end";
const char* const kNotConnected = "EnumConnections() OS_DIALUP_Connected != enStatus.enDialupState";
const char* const kListed = "EnumConnections() device name and device type:";
const char* const kNotConnectedYet = "IsConnected: the current connect is 0";
const char* const kFoundByProfile = "IsConnected: find status as connected";
const char* const kFoundByDevice = "IsConnected: find Device status as connected";

// Each field gets a value that no test expects from the service, so a record left alone can be
// told from one that was cleared or filled in.
ConnectStatus Sentinel() {
    ConnectStatus record;
    record.wstrProfileName = u"untouched";
    record.wstrDeviceName = u"untouched device";
    record.wstrDeviceType = u"untouched type";
    record.hRasConn = 0xABCD;
    record.enConnectState = 42;
    return record;
}

// Compares field by field with non-fatal checks, so one failing run shows all the fields that
// differ.
void ExpectSameRecord(const ConnectStatus& actual, const ConnectStatus& expected) {
    EXPECT_EQ(actual.wstrProfileName, expected.wstrProfileName);
    EXPECT_EQ(actual.wstrDeviceName, expected.wstrDeviceName);
    EXPECT_EQ(actual.wstrDeviceType, expected.wstrDeviceType);
    EXPECT_EQ(actual.hRasConn, expected.hRasConn);
    EXPECT_EQ(actual.enConnectState, expected.enConnectState);
}

bool EndsWith(const std::string& text, const std::string& tail) {
    // The length test has to come first: with a tail longer than the text the subtraction would
    // wrap round and compare() would throw std::out_of_range. "ab" with the tail "abc" is simply
    // false.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class EnumerationTest : public ServiceTest {
protected:
    // An external connection, once the service has taken in the change it caused.
    uint32_t AddConnection(const char* profile, const char* device, const char* type) {
        const uint32_t handle = OSDIALUPSIM_AddExternalConnection(profile, device, type);
        // Non-fatal checks are needed because the function returns a value, and the ASSERT macros
        // work only in functions returning void. After a failure the test therefore goes on with
        // the handle it got.
        EXPECT_NE(handle, 0u);
        EXPECT_TRUE(WaitForLibraryIdle());
        return handle;
    }

    static std::vector<std::u16string> Profiles(const ConnectStatusList& list) {
        std::vector<std::u16string> profiles;
        for (const ConnectStatus& record : list) {
            profiles.push_back(record.wstrProfileName);
        }
        return profiles;
    }

    // The profiles of a record set the host got, walked from its first record.
    static std::vector<std::u16string> Profiles(INetConnectStatus* pStatus) {
        std::vector<std::u16string> profiles;
        // The first false ends the walk, so a set that gives false at once yields an empty vector.
        // The walk moves the set's own cursor, and the caller still has to release the set.
        for (bool bMore = pStatus->MoveFirst(); bMore; bMore = pStatus->MoveNext()) {
            profiles.push_back(pStatus->GetProfileName());
        }
        return profiles;
    }
};

}  // namespace

TEST_F(EnumerationTest, NoConnectionsGivesAnEmptyListAndTheBlockBack) {
    CreateService();
    // Starting with an entry in the list proves that the service empties it, rather than merely
    // adding nothing.
    ConnectStatusList out = {Sentinel()};
    m_traces.Clear();
    OSDIALUPSIM_ClearCallRecord();

    EXPECT_EQ(Impl()->EnumConnections(out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(m_traces.Texts(), (std::vector<std::string>{kStart, kEnd}));
    // An enumeration that succeeds with no connections still hands out a block, and that block has
    // to go back. A failed enumeration hands out none.
    EXPECT_EQ(CallsStartingWith("OS_DIALUP_ReleaseConnections"),
              (std::vector<std::string>{"OS_DIALUP_ReleaseConnections(block=set)"}));
    EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 0);
}

// Pairs one type text of the library with the two forms the service gives it: a text in its own
// records and a number in the record set for the host.
struct TypeCase {
    const char* profile;
    const char* osType;
    const char16_t* mapped;
    int32_t typeCode;
};

TEST_F(EnumerationTest, ListsOnlyConnectedConnectionsOfTheCurrentModemWithMappedTypes) {
    CreateService();
    // The mapping is neither fully case-blind nor trimmed: "Modem" and "modem" become DialUp, but
    // "MODEM" and "Modem " with a trailing space fall through to Unknown.
    const TypeCase cases[] = {
        {"Broadband", "PPPoE", u"ADSL", kDeviceTypeAdsl},  {"Upper", "Modem", u"DialUp", kDeviceTypeDialUp},
        {"Lower", "modem", u"DialUp", kDeviceTypeDialUp},  {"Capitals", "MODEM", u"Unknown", kDeviceTypeOther},
        {"Padded", "Modem ", u"Unknown", kDeviceTypeOther},
    };
    // With the two below, as many connections as one enumeration block describes.
    static_assert(sizeof(cases) / sizeof(cases[0]) + 2 == OS_DIALUP_MAX_CONNECTIONS, "");
    std::vector<uint32_t> handles;
    for (const TypeCase& c : cases) {
        handles.push_back(AddConnection(c.profile, kModemName, c.osType));
    }
    // Up, but on other devices: left out without a trace.
    AddConnection("Elsewhere", "Other Modem", "Modem");
    // One letter short of the modem's name, so a comparison by prefix would wrongly let it in.
    AddConnection("Prefix", "Simulated Mode", "Modem");
    m_traces.Clear();
    // Adding the connections made the service enumerate as well. Its requests up to here are
    // dropped so that the count below covers a single enumeration.
    m_host.DeviceMgr().ResetCallCounts();

    ConnectStatusList out;
    // Seven connections are up and the two on other devices drop out, which leaves 5. The literal
    // 5s and the 7 below have to change together with the table.
    ASSERT_EQ(Impl()->EnumConnections(out), 5);
    ASSERT_EQ(out.size(), 5u);
    auto it = out.begin();
    std::vector<std::string> expectedTraces = {kStart};
    // The list keeps the order in which the connections were added, so one index finds both the
    // case and its handle.
    for (size_t i = 0; i < 5; ++i, ++it) {
        const TypeCase& c = cases[i];
        SCOPED_TRACE(std::string("type=") + c.osType);
        EXPECT_EQ(it->wstrProfileName, MultiByteToWString(c.profile, 0));
        EXPECT_EQ(it->wstrDeviceName, u"Simulated Modem");
        EXPECT_EQ(it->wstrDeviceType, c.mapped);
        EXPECT_EQ(it->hRasConn, handles[i]);
        EXPECT_EQ(it->enConnectState, kConnectStateConnected);
        // The trace carries the library's own type text, not the mapped one.
        expectedTraces.insert(expectedTraces.end(), {kListed, kModemName, c.osType});
    }
    expectedTraces.push_back(kEnd);
    EXPECT_EQ(m_traces.Texts(), expectedTraces);
    // The modem name is asked afresh for every connected connection.
    EXPECT_EQ(m_host.DeviceMgr().CallCount(EDeviceMgrOp::GetPortInfo), 7);
    EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 0);

    // The record set the host gets carries the same records and the numeric types.
    INetConnectStatus* pStatus = m_pService->GetConnectStatus();
    ASSERT_NE(pStatus, nullptr);
    ASSERT_TRUE(pStatus->MoveFirst());
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(std::string("type=") + c.osType);
        EXPECT_EQ(std::u16string(pStatus->GetProfileName()), MultiByteToWString(c.profile, 0));
        EXPECT_EQ(pStatus->GetDeviceType(), c.typeCode);
        EXPECT_EQ(pStatus->GetConnectState(), kConnectStateConnected);
        pStatus->MoveNext();
    }
    // The fifth MoveNext() has gone past the last record, where the name is null. This shows that
    // the set holds no sixth record.
    EXPECT_EQ(pStatus->GetProfileName(), nullptr);
    pStatus->Release();
}

TEST_F(EnumerationTest, AConnectionWhoseStateCannotBeReadIsLeftOut) {
    CreateService();
    AddConnection("First", kModemName, "Modem");
    AddConnection("Second", kModemName, "Modem");
    m_traces.Clear();

    // The next state query fails: the first connection's record stays zeroed.
    OSDIALUPSIM_SetStateQueryFailure(OSDIALUPSIM_ERROR_UNKNOWN_HANDLE, 1);
    ConnectStatusList out;
    // The failed query does not end the walk. "First" is skipped because its zeroed record does
    // not read as connected, and "Second" is still listed, which gives 1.
    EXPECT_EQ(Impl()->EnumConnections(out), 1);
    EXPECT_EQ(Profiles(out), (std::vector<std::u16string>{u"Second"}));
    EXPECT_EQ(m_traces.Count(kNotConnected), 1);
    int failures = 0;
    // The line is recognised by its tail, whatever stands before it. Level and module are checked
    // only inside the match, so the count after the loop is needed to catch the case where no line
    // matched.
    for (const dialup_test::TraceLine& line : m_traces.Lines()) {
        if (EndsWith(line.text, " : EnumConnections : OS_DIALUP_GetConnectionState returned Failure")) {
            ++failures;
            EXPECT_EQ(line.level, 2);
            EXPECT_EQ(line.module, "CDialUpServiceImpl");
        }
    }
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(m_traces.Has(4, kEnd));
    EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 0);
}

TEST_F(EnumerationTest, AFailedEnumerationEmptiesTheList) {
    CreateService();
    AddConnection("First", kModemName, "Modem");
    m_traces.Clear();
    OSDIALUPSIM_ClearCallRecord();

    OSDIALUPSIM_SetEnumFailure(OSDIALUPSIM_ERROR_NO_MEMORY, 1);
    ConnectStatusList out = {Sentinel()};
    // To the caller this looks the same as having no connections: 0 and an empty list. Only the
    // traces differ, as the early exit writes its own line and leaves out the end line.
    EXPECT_EQ(Impl()->EnumConnections(out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(m_traces.Texts(), (std::vector<std::string>{kStart, "EnumConnections: get total connections is zero"}));
    // No block was handed out, so none is given back.
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_GetConnectionState"), 0);
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_ReleaseConnections"), 0);
    EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 0);
}

TEST_F(EnumerationTest, AnExceptionDuringTheWalkStillGivesTheBlockBack) {
    CreateService();
    AddConnection("First", kModemName, "Modem");
    m_traces.Clear();

    // The modem-name request throws inside the walk.
    m_host.DeviceMgr().SetThrow(EDeviceMgrOp::GetPortInfo, true);
    ConnectStatusList out = {Sentinel()};
    // The exception does not leave the call: the caller gets 0 and a list cleared even of its
    // earlier entry. The missing end trace shows that the walk was cut short, yet the block was
    // returned.
    EXPECT_EQ(Impl()->EnumConnections(out), 0);
    m_host.DeviceMgr().SetThrow(EDeviceMgrOp::GetPortInfo, false);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(m_traces.Has(1, "EnumConnections: failed"));
    EXPECT_FALSE(m_traces.Has(4, kEnd));
    EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 0);
}

TEST_F(EnumerationTest, ConnectionChangesFromTheLibraryKeepTheListCurrent) {
    CreateService();
    RecordingHandler handler;
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&handler), 1);

    const uint32_t office = AddConnection("Office", kModemName, "Modem");
    ASSERT_TRUE(handler.WaitForStatuses(1));
    const uint32_t home = AddConnection("Home", kModemName, "PPPoE");
    ASSERT_TRUE(handler.WaitForStatuses(2));
    // A connection on another device changes nothing the service reports.
    const uint32_t elsewhere = AddConnection("Elsewhere", "Other Modem", "Modem");

    INetConnectStatus* pStatus = m_pService->GetConnectStatus();
    ASSERT_NE(pStatus, nullptr);
    EXPECT_EQ(Profiles(pStatus), (std::vector<std::u16string>{u"Office", u"Home"}));
    pStatus->Release();

    ASSERT_EQ(OSDIALUPSIM_RemoveExternalConnection(office), 0);
    ASSERT_TRUE(WaitForLibraryIdle());
    // Both waits are needed: the first lets the service take in the change, the second makes sure
    // that the handler has been told of it.
    ASSERT_TRUE(handler.WaitForStatuses(3));
    pStatus = m_pService->GetConnectStatus();
    ASSERT_NE(pStatus, nullptr);
    EXPECT_EQ(Profiles(pStatus), (std::vector<std::u16string>{u"Home"}));
    pStatus->Release();

    ASSERT_EQ(OSDIALUPSIM_RemoveExternalConnection(elsewhere), 0);
    ASSERT_EQ(OSDIALUPSIM_RemoveExternalConnection(home), 0);
    ASSERT_TRUE(WaitForLibraryIdle());
    ASSERT_TRUE(handler.WaitForStatuses(4));
    m_traces.Clear();
    // With nothing listed the host gets a null pointer and not an empty set, so callers have to
    // check before using or releasing it.
    EXPECT_EQ(m_pService->GetConnectStatus(), nullptr);
    EXPECT_TRUE(m_traces.Has(4, "connect status's count = 0"));

    const std::vector<std::vector<SeenStatus>> statuses = handler.Statuses();
    // Two connections on the modem each appear and go, which makes 4. Had "Elsewhere" been
    // reported as well, its arrival and removal would have made 6.
    ASSERT_EQ(statuses.size(), 4u);
    const struct {
        std::u16string profile;
        int32_t state;
        int32_t type;
    } expected[] = {{u"Office", kConnectStateConnected, kDeviceTypeDialUp},
                    {u"Home", kConnectStateConnected, kDeviceTypeAdsl},
                    {u"Office", kConnectStateDisconnected, kDeviceTypeDialUp},
                    {u"Home", kConnectStateDisconnected, kDeviceTypeAdsl}};
    for (size_t i = 0; i < statuses.size(); ++i) {
        SCOPED_TRACE("notification " + std::to_string(i));
        // A notification carries just the connection that changed: when "Home" appears, "Office"
        // is still up but not repeated. The records for a closed connection keep its device name
        // and type.
        ASSERT_EQ(statuses[i].size(), 1u);
        EXPECT_EQ(statuses[i][0].profileName, expected[i].profile);
        EXPECT_EQ(statuses[i][0].deviceName, u"Simulated Modem");
        EXPECT_EQ(statuses[i][0].state, expected[i].state);
        EXPECT_EQ(statuses[i][0].deviceType, expected[i].type);
    }
    EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 0);
    // The handler is a local object and dies before the fixture's teardown runs. The service goes
    // first, so that it cannot call a handler that no longer exists.
    DestroyService();
}

struct NoMatchCase {
    const char* name;
    const WideChar* profile;
    bool withConnection;
};

TEST_F(EnumerationTest, IsConnectedWithoutANameOrConnectionsIsFalse) {
    CreateService();
    const NoMatchCase cases[] = {
        {"no connection", u"Office", false},
        {"null name", nullptr, true},
        {"empty name", u"", true},
    };
    bool bConnected = false;
    for (const NoMatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one service, so the connection is added once, at the second row, and
        // stays for the third. The row without a connection therefore has to come first.
        if (c.withConnection && !bConnected) {
            AddConnection("Office", kModemName, "Modem");
            bConnected = true;
        }
        m_traces.Clear();
        ConnectStatus record = Sentinel();
        EXPECT_FALSE(Impl()->IsConnected(c.profile, &record));
        EXPECT_EQ(m_traces.Texts(), (std::vector<std::string>{kNotConnectedYet}));
        EXPECT_TRUE(m_traces.Has(2, kNotConnectedYet));
        // On false the caller's record is left as it was, so its contents say nothing about the
        // result.
        ExpectSameRecord(record, Sentinel());
    }
}

TEST_F(EnumerationTest, IsConnectedMatchesTheProfileFirstThenTheModem) {
    CreateService();
    // "Home" goes in first on purpose. When "office" later falls back on the modem the match is
    // "Home", which cannot be mistaken for a name match that ignores letter case.
    const uint32_t home = AddConnection("Home", kModemName, "PPPoE");
    const uint32_t office = AddConnection("Office", kModemName, "Modem");
    ConnectStatus homeRecord;
    homeRecord.wstrProfileName = u"Home";
    homeRecord.wstrDeviceName = u"Simulated Modem";
    homeRecord.wstrDeviceType = u"ADSL";
    homeRecord.hRasConn = home;
    homeRecord.enConnectState = kConnectStateConnected;
    ConnectStatus officeRecord = homeRecord;
    officeRecord.wstrProfileName = u"Office";
    officeRecord.wstrDeviceType = u"DialUp";
    officeRecord.hRasConn = office;

    struct Case {
        const char* name;
        const WideChar* profile;
        bool knowModem;
        bool expected;
        const ConnectStatus* record;
        const char* trace;
    };
    const Case cases[] = {
        // Without a modem name only the profile name counts, and exactly.
        {"listed profile", u"Office", false, true, &officeRecord, kFoundByProfile},
        {"other letter case", u"office", false, false, nullptr, nullptr},
        {"unlisted profile", u"Nobody", false, false, nullptr, nullptr},
        // Once a dial has learned the modem name, any listed connection on it is a match,
        // the first in list order; a listed profile still wins.
        {"listed profile, modem known", u"Office", true, true, &officeRecord, kFoundByProfile},
        {"other letter case, modem known", u"office", true, true, &homeRecord, kFoundByDevice},
        {"unlisted profile, modem known", u"Nobody", true, true, &homeRecord, kFoundByDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The service keeps the modem's name once it has learned it, and the rows share one
        // service. Rows that expect it to be unknown must therefore stay ahead of those that set
        // knowModem.
        if (c.knowModem) {
            ASSERT_EQ(Impl()->GetDeviceFromAT(u"Office"), u"Simulated Modem");
        }
        m_traces.Clear();
        ConnectStatus record = Sentinel();
        EXPECT_EQ(Impl()->IsConnected(c.profile, &record), c.expected);
        if (c.expected) {
            ExpectSameRecord(record, *c.record);
            EXPECT_EQ(m_traces.Texts(), (std::vector<std::string>{c.trace}));
            EXPECT_TRUE(m_traces.Has(4, c.trace));
        } else {
            ExpectSameRecord(record, Sentinel());
            // A name that matches nothing in a filled list is silent, unlike a missing name or an
            // empty list, which write a trace of their own.
            EXPECT_TRUE(m_traces.Texts().empty());
        }
    }
}

TEST_F(EnumerationTest, QueryConnectStateAsksTheLibraryAboutOneHandle) {
    CreateService();
    const uint32_t up = AddConnection("Office", kModemName, "Modem");
    const uint32_t gone = AddConnection("Home", kModemName, "Modem");
    ASSERT_EQ(OSDIALUPSIM_RemoveExternalConnection(gone), 0);
    ASSERT_TRUE(WaitForLibraryIdle());

    const struct {
        const char* name;
        uint32_t handle;
        bool forgetClosed;
        int32_t expected;
        bool failureTrace;
    } cases[] = {
        {"connected", up, false, OS_DIALUP_Connected, false},
        {"closed", gone, false, OS_DIALUP_Disconnected, false},
        {"closed and forgotten", gone, true, OS_DIALUP_Disconnected, true},
        {"never known", 0x7FFFFFF0u, false, OS_DIALUP_Disconnected, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each row because the choice stays in force until changed. The same closed handle
        // is asked about twice: first the library still knows it and answers, then it has
        // forgotten it and the query fails.
        OSDIALUPSIM_SetForgetClosedHandles(c.forgetClosed ? 1 : 0);
        m_traces.Clear();
        EXPECT_EQ(Impl()->QueryConnectState(c.handle), c.expected);
        if (c.failureTrace) {
            // A failed query returns the same value as a connection that is really down, so only
            // this trace tells the two apart.
            EXPECT_EQ(m_traces.Texts(), (std::vector<std::string>{"Query state failed, return Disconnected"}));
            EXPECT_TRUE(m_traces.Has(1, "Query state failed, return Disconnected"));
        } else {
            EXPECT_TRUE(m_traces.Texts().empty());
        }
    }
    OSDIALUPSIM_SetForgetClosedHandles(0);
}
