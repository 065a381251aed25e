// The cursor objects that carry connection status records and device records to the host.
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "NetConnectStatusImpl.h"
#include "ServiceFixture.h"

namespace {

// The device name is derived from the profile, so "Internet" gives "Device of Internet" and a
// getter that returns the wrong text shows up. The default state 1 differs from the -1 expected
// once no record is current.
ConnectStatus Status(const std::u16string& profile, const std::u16string& type = u"DialUp", int32_t state = 1) {
    ConnectStatus record;
    record.wstrProfileName = profile;
    record.wstrDeviceName = u"Device of " + profile;
    record.wstrDeviceType = type;
    record.hRasConn = 77;
    record.enConnectState = state;
    return record;
}

// The two reserved texts differ so that a test can tell which of them GetReserved returns. The
// default state -1 differs from the 0 that this kind of set gives at its end.
DeviceRecord Device(const std::u16string& name, const std::u16string& type = u"DialUp", int32_t state = -1) {
    DeviceRecord record;
    record.wstrDeviceName = name;
    record.wstrDeviceType = type;
    record.wstrReserved1 = u"first";
    record.wstrReserved2 = u"second of " + name;
    record.enConnectState = state;
    return record;
}

// Turns null into a visible text, because building a std::u16string from a null pointer is
// undefined. A getter that unexpectedly returns null then fails a comparison and does not crash
// the test.
std::u16string Text(const WideChar* text) { return text == nullptr ? u"(null)" : std::u16string(text); }

// The two record sets behind one set of test bodies: how to fill one, the text that names the
// current record, and the values of the getters at the end.
struct StatusSet {
    using Impl = CNetConnectStatusImpl;
    static void Fill(Impl& set, const std::vector<std::u16string>& names) {
        ConnectStatusList list;
        for (const std::u16string& name : names) {
            list.push_back(Status(name));
        }
        set.SetStatusList(list);
    }
    static const WideChar* Name(Impl& set) { return set.GetProfileName(); }
    // Type 0 is also the code of "DialUp", so the type alone cannot tell the end from a dial-up
    // record; the null name and the state -1 can.
    static void ExpectAtEnd(Impl& set) {
        EXPECT_EQ(set.GetProfileName(), nullptr);
        EXPECT_EQ(set.GetDeviceName(), nullptr);
        EXPECT_EQ(set.GetConnectState(), -1);
        EXPECT_EQ(set.GetDeviceType(), 0);
        EXPECT_EQ(set.GetReserved(), nullptr);
        EXPECT_EQ(set.GetErrorCode(), 0);
    }
};

struct DeviceSet {
    using Impl = CNetConnectDeviceListImpl;
    static void Fill(Impl& set, const std::vector<std::u16string>& names) {
        DeviceRecordList list;
        for (const std::u16string& name : names) {
            list.push_back(Device(name));
        }
        set.SetDeviceList(list);
    }
    static const WideChar* Name(Impl& set) { return set.GetDeviceName(); }
    // The state at the end is 0 here, not the -1 of the status set, so the two sets need separate
    // expectations.
    static void ExpectAtEnd(Impl& set) {
        EXPECT_EQ(set.GetDeviceName(), nullptr);
        EXPECT_EQ(set.GetDeviceTypeName(), nullptr);
        EXPECT_EQ(set.GetConnectState(), 0);
        EXPECT_EQ(set.GetDeviceType(), 0);
        EXPECT_EQ(set.GetReserved(), nullptr);
        EXPECT_EQ(set.GetErrorCode(), 0);
    }
};

}  // namespace

// Carries no state of its own. Each test body runs once per kind and reaches the set only through
// Impl, Fill, Name and ExpectAtEnd, so a further kind has to supply those four.
template <class Set>
class RecordSetCursorTest : public ::testing::Test {};

using RecordSetKinds = ::testing::Types<StatusSet, DeviceSet>;

// Gives the typed suites readable names in place of an index. Any kind other than StatusSet is
// called "DeviceList", so a third kind would need its own branch here.
struct RecordSetKindName {
    template <class Set>
    static std::string GetName(int) {
        return std::is_same<Set, StatusSet>::value ? "ConnectStatus" : "DeviceList";
    }
};
TYPED_TEST_SUITE(RecordSetCursorTest, RecordSetKinds, RecordSetKindName);

TYPED_TEST(RecordSetCursorTest, EmptySetHasNoCurrentRecord) {
    typename TypeParam::Impl set;
    TypeParam::ExpectAtEnd(set);
    EXPECT_FALSE(set.MoveNext());
    EXPECT_FALSE(set.MoveFirst());
    TypeParam::ExpectAtEnd(set);
    // Filling with an empty list must leave the set just as it was before any fill.
    TypeParam::Fill(set, {});
    EXPECT_FALSE(set.MoveFirst());
    TypeParam::ExpectAtEnd(set);
}

TYPED_TEST(RecordSetCursorTest, FilledSetStartsOnTheFirstRecordAndWalksInListOrder) {
    typename TypeParam::Impl set;
    TypeParam::Fill(set, {u"First", u"Second"});
    // No MoveFirst needed after a fill.
    EXPECT_EQ(Text(TypeParam::Name(set)), u"First");
    EXPECT_TRUE(set.MoveNext());
    EXPECT_EQ(Text(TypeParam::Name(set)), u"Second");
    EXPECT_FALSE(set.MoveNext());
    TypeParam::ExpectAtEnd(set);
    // Moving on at the end must neither wrap around to the first record nor change what the
    // getters give.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("MoveNext at the end, time " + std::to_string(i + 1));
        EXPECT_FALSE(set.MoveNext());
        TypeParam::ExpectAtEnd(set);
    }
    EXPECT_TRUE(set.MoveFirst());
    EXPECT_EQ(Text(TypeParam::Name(set)), u"First");
    // Calling MoveFirst while already on the first record still succeeds and stays there.
    EXPECT_TRUE(set.MoveFirst());
    EXPECT_EQ(Text(TypeParam::Name(set)), u"First");
}

TYPED_TEST(RecordSetCursorTest, GettersDoNotMoveTheCursor) {
    typename TypeParam::Impl set;
    TypeParam::Fill(set, {u"Only"});
    // The name is read at the start of each round, so a getter that moved the cursor in one round
    // would be caught in the next.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Text(TypeParam::Name(set)), u"Only");
        set.GetConnectState();
        set.GetDeviceType();
        set.GetReserved();
    }
    EXPECT_FALSE(set.MoveNext());
}

TYPED_TEST(RecordSetCursorTest, SecondFillAppendsAndPutsTheCursorBackOnTheFirst) {
    typename TypeParam::Impl set;
    TypeParam::Fill(set, {u"First"});
    // Leaves the cursor past the only record, so the next fill has to bring it back for "First" to
    // be read again.
    EXPECT_FALSE(set.MoveNext());
    TypeParam::Fill(set, {u"Second", u"Third"});
    std::vector<std::u16string> seen;
    // Reads before moving, since the fill already stands on a record; starting with MoveNext would
    // skip "First".
    do {
        seen.push_back(Text(TypeParam::Name(set)));
    } while (set.MoveNext());
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"First", u"Second", u"Third"}));
}

namespace {

struct TypeCase {
    std::u16string text;
    int32_t code;
};

// Only the exact texts "ADSL" and "DialUp" have codes of their own, 4 and 0; everything else gives
// 5. The near misses rule out ignoring case, trimming the trailing space and matching by prefix.
const TypeCase kTypeCases[] = {
    {u"ADSL", 4},  {u"DialUp", 0}, {u"Unknown", 5}, {u"adsl", 5},    {u"dialup", 5},
    {u"DIALUP", 5}, {u"", 5},      {u"ADSL ", 5},   {u"DialUp2", 5}, {u"Dial", 5},
};

}  // namespace

TEST(RecordSetTest, DeviceTypeTextGivesItsCodeExactly) {
    for (const TypeCase& c : kTypeCases) {
        // Copying character by character to a narrow string is enough because the table's texts
        // are plain ASCII.
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        CNetConnectStatusImpl status;
        status.AddStatus(Status(u"P", c.text));
        EXPECT_EQ(status.GetDeviceType(), c.code);
        CNetConnectDeviceListImpl devices;
        devices.SetDeviceList(DeviceRecordList{Device(u"D", c.text)});
        EXPECT_EQ(devices.GetDeviceType(), c.code);
        // The type name is handed out as it was stored, even where its code falls back to 5.
        EXPECT_EQ(Text(devices.GetDeviceTypeName()), c.text);
    }
}

TEST(RecordSetTest, StatusGettersReadTheCurrentRecord) {
    CNetConnectStatusImpl set;
    set.AddStatus(Status(u"Internet", u"ADSL", 8));
    EXPECT_EQ(Text(set.GetProfileName()), u"Internet");
    EXPECT_EQ(Text(set.GetDeviceName()), u"Device of Internet");
    EXPECT_EQ(set.GetConnectState(), 8);
    EXPECT_EQ(set.GetDeviceType(), 4);
    EXPECT_EQ(set.GetReserved(), nullptr);
    // Adding a record leaves the cursor on the first one, so the name is still "Internet" and the
    // state 0 is reached only after MoveNext.
    set.AddStatus(Status(u"Second", u"DialUp", 0));
    EXPECT_EQ(Text(set.GetProfileName()), u"Internet");
    ASSERT_TRUE(set.MoveNext());
    EXPECT_EQ(set.GetConnectState(), 0);
}

TEST(RecordSetTest, DeviceGettersReadTheCurrentRecord) {
    CNetConnectDeviceListImpl set;
    set.SetDeviceList(DeviceRecordList{Device(u"Modem", u"DialUp", 1)});
    EXPECT_EQ(Text(set.GetDeviceName()), u"Modem");
    EXPECT_EQ(Text(set.GetDeviceTypeName()), u"DialUp");
    EXPECT_EQ(set.GetConnectState(), 1);
    EXPECT_EQ(set.GetDeviceType(), 0);
    // The second reserved text is the one handed out.
    EXPECT_EQ(Text(set.GetReserved()), u"second of Modem");
}

TEST(RecordSetTest, SetIsASnapshotOfItsList) {
    ConnectStatusList list{Status(u"First"), Status(u"Second")};
    CNetConnectStatusImpl set;
    set.SetStatusList(list);
    const WideChar* first = set.GetProfileName();
    // Changes and then empties the source list while the set is in use; the set passes only if it
    // holds its own copies.
    list.front().wstrProfileName = u"Changed";
    list.clear();
    EXPECT_EQ(Text(first), u"First");
    ASSERT_TRUE(set.MoveNext());
    EXPECT_EQ(Text(set.GetProfileName()), u"Second");
    // A text handed out stays valid while the set lives, whatever the cursor does.
    EXPECT_EQ(Text(first), u"First");
}

namespace {

// Raises a flag when destroyed. The override compiles only if Base has a virtual destructor, which
// is also what lets a delete made inside Base arrive here. The flag must outlive the object.
template <class Base>
class DestructionProbe : public Base {
public:
    explicit DestructionProbe(bool* pDestroyed) : m_pDestroyed(pDestroyed) {}
    ~DestructionProbe() override { *m_pDestroyed = true; }

private:
    bool* m_pDestroyed;
};

}  // namespace

TEST(RecordSetTest, ReleaseDestroysTheSet) {
    bool bStatusDestroyed = false;
    INetConnectStatus* pStatus = new DestructionProbe<CNetConnectStatusImpl>(&bStatusDestroyed);
    // Release ends the object's life, so the test must not delete it as well.
    pStatus->Release();
    EXPECT_TRUE(bStatusDestroyed);

    bool bDevicesDestroyed = false;
    INetConnectDeviceList* pDevices = new DestructionProbe<CNetConnectDeviceListImpl>(&bDevicesDestroyed);
    pDevices->Release();
    EXPECT_TRUE(bDevicesDestroyed);
}

// ---- the service's connection status ----

namespace {

// What a host reads of one status record.
struct Seen {
    std::u16string profile;
    std::u16string device;
    int32_t state;
    int32_t type;
    bool operator==(const Seen& other) const {
        return profile == other.profile && device == other.device && state == other.state && type == other.type;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Seen.
// The device name is not printed, although the comparison includes it.
void PrintTo(const Seen& seen, std::ostream* os) {
    *os << "{" << std::string(seen.profile.begin(), seen.profile.end()) << ", state " << seen.state << ", type "
        << seen.type << "}";
}

}  // namespace

class ConnectStatusTest : public ServiceTest {
protected:
    void SetUp() override {
        // The base goes first: it resets the simulator and installs the modem and settings before
        // the service is built.
        ServiceTest::SetUp();
        CreateService();
    }

    // Waits for the library to go idle so that the connection's events are delivered before the
    // test asks the service. The handle is what removes the connection later.
    uint32_t AddConnection(const char* profile, const char* type = "Modem") {
        const uint32_t handle = OSDIALUPSIM_AddExternalConnection(profile, kModemName, type);
        EXPECT_TRUE(WaitForLibraryIdle());
        return handle;
    }

    // Starts at the cursor's current place, without MoveFirst, and leaves the cursor at the end.
    // The null check keeps the do-while from recording an empty set as one record.
    static std::vector<Seen> Walk(INetConnectStatus* pStatus) {
        std::vector<Seen> seen;
        if (pStatus->GetProfileName() == nullptr) {
            return seen;
        }
        do {
            seen.push_back(Seen{Text(pStatus->GetProfileName()), Text(pStatus->GetDeviceName()),
                                pStatus->GetConnectState(), pStatus->GetDeviceType()});
        } while (pStatus->MoveNext());
        return seen;
    }
};

TEST_F(ConnectStatusTest, NoConnectionGivesNullAndATrace) {
    EXPECT_EQ(m_pService->GetConnectStatus(), nullptr);
    EXPECT_TRUE(m_traces.Has(4, "connect status's count = 0"));
}

TEST_F(ConnectStatusTest, ConnectionsComeInTheServiceListOrder) {
    AddConnection("First");
    AddConnection("Second", "PPPoE");
    AddConnection("Third", "Serial");
    // Drops earlier traces so that the check at the end, that no zero count was traced, covers
    // only what follows.
    m_traces.Clear();
    INetConnectStatus* pStatus = m_pService->GetConnectStatus();
    ASSERT_NE(pStatus, nullptr);
    const std::u16string modem = u"Simulated Modem";
    // The library's type text decides the code: "Modem" gives 0, "PPPoE" gives 4 and "Serial"
    // gives 5.
    EXPECT_EQ(Walk(pStatus), (std::vector<Seen>{{u"First", modem, 1, 0}, {u"Second", modem, 1, 4},
                                                {u"Third", modem, 1, 5}}));
    EXPECT_EQ(pStatus->GetProfileName(), nullptr);
    EXPECT_EQ(pStatus->GetConnectState(), -1);
    EXPECT_FALSE(pStatus->MoveNext());
    EXPECT_TRUE(pStatus->MoveFirst());
    EXPECT_EQ(Text(pStatus->GetProfileName()), u"First");
    pStatus->Release();
    EXPECT_FALSE(m_traces.Has(4, "connect status's count = 0"));
}

TEST_F(ConnectStatusTest, EachCallGivesAnIndependentSnapshot) {
    const uint32_t first = AddConnection("First");
    AddConnection("Second");
    INetConnectStatus* pBefore = m_pService->GetConnectStatus();
    ASSERT_NE(pBefore, nullptr);
    ASSERT_EQ(OSDIALUPSIM_RemoveExternalConnection(first), 0);
    ASSERT_TRUE(WaitForLibraryIdle());
    INetConnectStatus* pAfter = m_pService->GetConnectStatus();
    ASSERT_NE(pAfter, nullptr);
    // The older set is walked only after the removal and still holds both records. Each set is the
    // caller's own and is released separately.
    EXPECT_EQ(Walk(pBefore).size(), 2u);
    const std::vector<Seen> after = Walk(pAfter);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].profile, u"Second");
    pBefore->Release();
    pAfter->Release();
}
