// Packet-data settings handed to the data service before a dial, the settings readers of the
// dial path, and the wide-string form of a host profile.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Interface/PluginIds.h"
#include "ProfileInfo.h"
#include "ServiceFixture.h"

namespace {

// What a test sets of a profile; the rest stays empty.
struct Profile {
    // Profile{} is a complete profile that an ordinary device accepts, so a case sets just the
    // members it varies. Tests compare against these exact values: the eight letters of the access
    // point name in the first test, the credentials in the CDMA tests.
    std::u16string name = u"Internet";
    std::u16string apn = u"internet";
    std::u16string pdpAddress;
    std::u16string userName = u"user";
    std::u16string password = u"S3cr3t-Pa55";
    bool bSkipApn = false;
};

// Takes the whole array, not just the text up to the NUL, so stray bytes behind the terminator
// fail a comparison. The array reference makes a field of another size a compile error.
std::string Field(const char (&field)[256]) { return std::string(field, sizeof(field)); }

// A 256-byte field holding text, its NUL and zeros.
std::string Padded(const std::string& text) { return text + std::string(256 - text.size(), '\0'); }

// A field that was not filled is zero throughout, which differs from one that holds an empty pair
// of quotes.
const std::string kZeroField(256, '\0');

}  // namespace

// Runs the real preparation against a simulated host. A test sets up settings, radio mode, product
// type and answers, calls Prepare, then reads what the simulated data service recorded, how often
// it was called and what was traced.
class ModemPreparationTest : public ServiceTest {
protected:
    // ResetHost comes last so that nothing recorded, counted or traced while the service was built
    // is taken for part of a test.
    void SetUp() override {
        ServiceTest::SetUp();
        CreateService();
        ResetHost();
    }

    // Forgets what was recorded, counted and traced, for use between the cases of a loop.
    // Settings, network mode, product type, service answers and lookup behaviours survive it; a
    // case that changes one of these has to set it again or put it back itself.
    void ResetHost() {
        DataService().ClearRecords();
        DataService().ResetCallCounts();
        m_host.NetSrv().ResetCallCounts();
        m_traces.Clear();
    }

    CSimDataService& DataService() { return m_host.DataService(); }

    // Copies the six members into an otherwise default ProfileInfo and returns the result of
    // SetATInitToReg unchanged, so false means that the preparation was refused or failed.
    bool Prepare(const Profile& p) {
        ProfileInfo info;
        info.wstrProfileName = p.name;
        info.wstrApn = p.apn;
        info.wstrPdpAddress = p.pdpAddress;
        info.wstrUserName = p.userName;
        info.wstrPassword = p.password;
        info.bSkipApn = p.bSkipApn;
        return Impl()->SetATInitToReg(info);
    }

    // Rates for every radio mode and both sections, each distinct.
    void SetAllRates() {
        // Each number identifies its section, direction and mode. An uplink of 30, for example,
        // can come from nowhere but WAPSPEED, MAXUL_3G.
        m_settings.Set("NETSPEED", "MAXUL_2G", "100");
        m_settings.Set("NETSPEED", "MAXDL_2G", "200");
        m_settings.Set("NETSPEED", "MAXUL_3G", "300");
        m_settings.Set("NETSPEED", "MAXDL_3G", "400");
        m_settings.Set("WAPSPEED", "MAXUL_2G", "10");
        m_settings.Set("WAPSPEED", "MAXDL_2G", "20");
        m_settings.Set("WAPSPEED", "MAXUL_3G", "30");
        m_settings.Set("WAPSPEED", "MAXDL_3G", "40");
    }

    // Looks at the text and the module of each line, whatever its level, because it serves to
    // prove that something was not traced anywhere.
    bool AnyTraceContains(const std::string& text) const {
        for (const dialup_test::TraceLine& line : m_traces.Lines()) {
            if (line.text.find(text) != std::string::npos || line.module.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// ---- the context definition ----

TEST_F(ModemPreparationTest, EightLetterApnReachesTheContextAsElevenQuotedBytes) {
    EXPECT_TRUE(Prepare(Profile{}));
    EXPECT_EQ(DataService().CallCount(EDataServiceOp::DSSetAPN), 1);
    const std::optional<DefinePDPContext> context = DataService().LastPdpContext();
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->iCid, 1);
    // The length of 11 is given because the constructor would otherwise stop at the embedded NUL:
    // two quotes, eight letters and the NUL. Padded then adds 245 zeros to reach 256.
    EXPECT_EQ(Field(context->szApn), Padded(std::string("\"internet\"\0", 11)));
    // strlen stops at the NUL and gives 10; the one added is the NUL itself.
    EXPECT_EQ(std::strlen(context->szApn) + 1, 11u);
    EXPECT_EQ(Field(context->szPdpType), Padded("\"ip\""));
    // The profile has no address, and an empty one is left out altogether instead of being sent as
    // two quotes.
    EXPECT_EQ(Field(context->szPdpAddr), kZeroField);
    // An ordinary device gets the context and no CDMA credentials; the reverse is checked in the
    // CDMA tests below.
    EXPECT_EQ(DataService().CallCount(EDataServiceOp::SetCdmaAuthInfo), 0);
}

namespace {

// One profile and the two complete 256-byte fields it must lead to.
struct ContextCase {
    const char* name;
    bool bSkipApn;
    std::u16string apn;
    std::u16string pdpAddress;
    std::string expectedApn;   // whole field
    std::string expectedAddr;  // whole field
};

}  // namespace

// The skip flag drops the access point name and nothing else: the address is decided by its own
// text, so it is still sent when the name is skipped.
TEST_F(ModemPreparationTest, ApnAndAddressAreQuotedOrLeftAllZero) {
    // Quotes are added by the service, not by the profile. In the last case the single unit U+00E9
    // becomes the two bytes C3 A9, so the narrow text can be longer than the wide one.
    const ContextCase cases[] = {
        {"skip flag set", true, u"internet", u"", kZeroField, kZeroField},
        {"empty access point name", false, u"", u"", kZeroField, kZeroField},
        {"packet-data address", false, u"cmnet", u"10.0.0.1", Padded("\"cmnet\""), Padded("\"10.0.0.1\"")},
        {"address with the skip flag", true, u"cmnet", u"10.0.0.1", kZeroField, Padded("\"10.0.0.1\"")},
        {"ordinary punctuation and blanks unchanged", false, u"my.apn-1_x net", u"", Padded("\"my.apn-1_x net\""),
         kZeroField},
        {"non-ASCII name in the narrow encoding", false, u"n\u00E9t", u"", Padded("\"n\xC3\xA9t\""), kZeroField},
    };
    for (const ContextCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the call count would grow from case to case, and a context left by an
        // earlier case could pass for the current one.
        ResetHost();
        Profile p;
        p.bSkipApn = c.bSkipApn;
        p.apn = c.apn;
        p.pdpAddress = c.pdpAddress;
        EXPECT_TRUE(Prepare(p));
        // The context is defined even when it carries no access point name.
        EXPECT_EQ(DataService().CallCount(EDataServiceOp::DSSetAPN), 1);
        const std::optional<DefinePDPContext> context = DataService().LastPdpContext();
        // An ASSERT leaves the test function at once. The lines below dereference the optional,
        // which is undefined when it is empty.
        ASSERT_TRUE(context.has_value());
        EXPECT_EQ(Field(context->szApn), c.expectedApn);
        EXPECT_EQ(Field(context->szPdpAddr), c.expectedAddr);
        EXPECT_EQ(Field(context->szPdpType), Padded("\"ip\""));
    }
}

namespace {

// The length counts the characters of the name alone, without quotes and NUL.
struct LongApnCase {
    size_t length;
    bool bFits;
};

}  // namespace

// A name that is too long is neither cut nor a reason to fail: the field stays zero, the failure
// is traced, and the context is still sent. With 254 characters the total is 254 + 3 = 257, one
// byte too many.
TEST_F(ModemPreparationTest, ApnThatDoesNotFitItsFieldLeavesItZeroAndTracesTheFailedCopy) {
    // Two quotes and a NUL travel with the name: 253 characters fill the 256 bytes exactly.
    const LongApnCase cases[] = {{253, true}, {254, false}, {400, false}};
    for (const LongApnCase& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        ResetHost();
        Profile p;
        // An ASCII letter takes one byte in the narrow encoding, so the character count is also
        // the byte count.
        p.apn = std::u16string(c.length, u'a');
        EXPECT_TRUE(Prepare(p));
        EXPECT_EQ(DataService().CallCount(EDataServiceOp::DSSetAPN), 1);
        const std::optional<DefinePDPContext> context = DataService().LastPdpContext();
        ASSERT_TRUE(context.has_value());
        bool bFailureTraced = false;
        for (const dialup_test::TraceLine& line : m_traces.Lines()) {
            // The trace is recognised by its ending, with something required in front of it, since
            // the size must be strictly greater. The two blanks before "fail" belong to the text
            // and must match.
            const std::string tail = " : SetATInitToReg : memcpy_s  fail";
            if (line.level == 2 && line.module == "CDialUpServiceImpl" && line.text.size() > tail.size() &&
                line.text.compare(line.text.size() - tail.size(), tail.size(), tail) == 0) {
                bFailureTraced = true;
            }
        }
        if (c.bFits) {
            // 1 + 253 + 1 + 1 = 256 bytes, so the expected value needs no padding and the last
            // byte of the field is the NUL.
            EXPECT_EQ(Field(context->szApn), "\"" + std::string(253, 'a') + "\"" + std::string(1, '\0'));
            EXPECT_FALSE(bFailureTraced);
        } else {
            EXPECT_EQ(Field(context->szApn), kZeroField);
            EXPECT_TRUE(bFailureTraced);
        }
        // The type is filled in whether or not the name fitted.
        EXPECT_EQ(Field(context->szPdpType), Padded("\"ip\""));
    }
}

namespace {

// One value with a forbidden character; the other value of the pair is acceptable or empty, so the
// refusal can be tied to a single field.
struct UnsafeCase {
    const char* name;
    std::u16string apn;
    std::u16string pdpAddress;
    const char* field;  // the field the trace must name
};

}  // namespace

// Both values are sent between quotes, where an embedded quote would end the value early. The
// check comes before any request, so a refused profile leaves the data service uncalled.
TEST_F(ModemPreparationTest, QuoteOrControlCharacterInApnOrAddressIsRefused) {
    // 0x01 and 0x1F lie at the two ends of the control characters tested here. The address cases
    // carry the valid name "internet", so the trace check on "inter" covers a good name beside a
    // bad address too.
    const UnsafeCase cases[] = {
        {"quote in the access point name", u"inter\"net", u"", "wstrApn"},
        {"carriage return in the access point name", u"inter\rnet", u"", "wstrApn"},
        {"line feed in the access point name", u"inter\nnet", u"", "wstrApn"},
        {"unit 0x01 in the access point name", u"inter\u0001net", u"", "wstrApn"},
        {"unit 0x1F in the access point name", u"inter\u001Fnet", u"", "wstrApn"},
        {"tab in the access point name", u"inter\tnet", u"", "wstrApn"},
        {"quote in the address", u"internet", u"10.0\".0.1", "wstrPdpAddress"},
        {"line feed in the address", u"internet", u"10.0\n.0.1", "wstrPdpAddress"},
        {"carriage return at the end of the address", u"internet", u"10.0.0.1\r", "wstrPdpAddress"},
    };
    for (const UnsafeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetHost();
        Profile p;
        p.apn = c.apn;
        p.pdpAddress = c.pdpAddress;
        EXPECT_FALSE(Prepare(p));
        EXPECT_EQ(DataService().CallCount(EDataServiceOp::DSSetAPN), 0);
        EXPECT_EQ(DataService().CallCount(EDataServiceOp::SetQosInfo), 0);
        bool bNamed = false;
        // The refusal has to name the field at level 2, so that it can be diagnosed without
        // showing the value. One matching line is enough, and later lines cannot undo it.
        for (const dialup_test::TraceLine& line : m_traces.Lines()) {
            bNamed = bNamed || (line.level == 2 && line.text.find(c.field) != std::string::npos);
        }
        EXPECT_TRUE(bNamed);
        // The value itself is not traced: neither part of it around the bad character.
        EXPECT_FALSE(AnyTraceContains("inter"));
        // This is a plain substring search. The one for "inter" would also match a word such as
        // "interface", so a new trace on the refusal path that contains it fails this test.
        EXPECT_FALSE(AnyTraceContains("10.0"));
    }
}

// The same name is refused in the test above; here the flag alone makes the difference. The
// character check therefore has to depend on the flag and not run on each name regardless.
TEST_F(ModemPreparationTest, SkippedApnIsNotSentSoItsCharactersDoNotMatter) {
    Profile p;
    p.apn = u"inter\"net";
    p.bSkipApn = true;
    EXPECT_TRUE(Prepare(p));
    const std::optional<DefinePDPContext> context = DataService().LastPdpContext();
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(Field(context->szApn), kZeroField);
}

namespace {

// The two settings that decide the context number, the profile name compared with the first of
// them, and the number that results.
struct CidCase {
    const char* name;
    const char* mmsProfile;  // null: no setting
    const char* doublePdp;   // null: no setting
    std::u16string profileName;
    int32_t expectedCid;
};

}  // namespace

// Context 2 needs two things: a non-empty MMS profile setting that equals the profile name, case
// included, and a DoublePdp setting that is not exactly "true". Everything else gives context 1.
TEST_F(ModemPreparationTest, MmsProfileTakesTheSecondContextUnlessDoublePdpIsTrue) {
    SetAllRates();
    // Mode 5 has rates in the settings, so each case also makes a quality-of-service request whose
    // context number can be checked.
    m_host.NetSrv().SetNetworkMode(5);
    // In the last two cases the setting and the profile name are both empty. Comparing them for
    // equality alone would match and give an unnamed profile context 2.
    const CidCase cases[] = {
        {"MMS profile, no double packet-data setting", "MMS", nullptr, u"MMS", 2},
        {"MMS profile, double packet-data \"true\"", "MMS", "true", u"MMS", 1},
        {"MMS profile, double packet-data \"True\"", "MMS", "True", u"MMS", 2},
        {"MMS profile, double packet-data \"false\"", "MMS", "false", u"MMS", 2},
        {"MMS profile, double packet-data empty", "MMS", "", u"MMS", 2},
        {"another profile", "MMS", nullptr, u"Internet", 1},
        {"the MMS name in another case", "MMS", nullptr, u"mms", 1},
        {"no MMS setting, unnamed profile", nullptr, nullptr, u"", 1},
        {"empty MMS setting, unnamed profile", "", nullptr, u"", 1},
    };
    for (const CidCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetHost();
        // A null member means that the setting is absent, so what the previous case set must go.
        // That removes the rates as well, which is why they are set again.
        m_settings.Clear();
        SetAllRates();
        if (c.mmsProfile != nullptr) {
            m_settings.Set("MMSSETTING", "PROFILE", c.mmsProfile);
        }
        if (c.doublePdp != nullptr) {
            m_settings.Set("DoublePdp", "DoublePdp", c.doublePdp);
        }
        Profile p;
        p.name = c.profileName;
        EXPECT_TRUE(Prepare(p));
        const std::optional<DefinePDPContext> context = DataService().LastPdpContext();
        ASSERT_TRUE(context.has_value());
        EXPECT_EQ(context->iCid, c.expectedCid);
        // The quality-of-service request always names the first context.
        const std::optional<QosInfo> qos = DataService().LastQosInfo();
        ASSERT_TRUE(qos.has_value());
        EXPECT_EQ(qos->iCid, 1);
    }
}

// ---- quality of service ----

namespace {

// When bRequested is false no request is expected and the two rates are not compared.
struct QosCase {
    const char* name;
    int32_t mode;
    std::u16string apn;
    bool bRequested;
    int32_t uplink;
    int32_t downlink;
};

}  // namespace

// Modes 2, 3, 9, 10 and 11 read the 2G keys, modes 5 and 12 to 15 the 3G keys, and the other modes
// tested get no request. The section is WAPSPEED for the name CMWAP in capitals and NETSPEED
// otherwise, so CMWAP in mode 15 gives 30 and 40.
TEST_F(ModemPreparationTest, QosRatesComeFromTheSectionAndKeysOfTheRadioMode) {
    SetAllRates();
    const QosCase cases[] = {
        {"mode 2", 2, u"internet", true, 100, 200},
        {"mode 3", 3, u"internet", true, 100, 200},
        {"mode 9", 9, u"internet", true, 100, 200},
        {"mode 10", 10, u"internet", true, 100, 200},
        {"mode 11", 11, u"internet", true, 100, 200},
        {"mode 5", 5, u"internet", true, 300, 400},
        {"mode 12", 12, u"internet", true, 300, 400},
        {"mode 13", 13, u"internet", true, 300, 400},
        {"mode 14", 14, u"internet", true, 300, 400},
        {"mode 15", 15, u"internet", true, 300, 400},
        {"CMWAP, 2G", 2, u"CMWAP", true, 10, 20},
        {"CMWAP, 3G", 15, u"CMWAP", true, 30, 40},
        {"cmwap in lower case reads NETSPEED", 5, u"cmwap", true, 300, 400},
        {"mode 4", 4, u"internet", false, 0, 0},
        {"mode 6", 6, u"internet", false, 0, 0},
        {"mode 0", 0, u"internet", false, 0, 0},
        {"mode 16", 16, u"internet", false, 0, 0},
        {"mode -1", -1, u"internet", false, 0, 0},
    };
    for (const QosCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetHost();
        m_host.NetSrv().SetNetworkMode(c.mode);
        Profile p;
        p.apn = c.apn;
        EXPECT_TRUE(Prepare(p));
        // A mode without rates costs the device its quality-of-service request, not its context.
        EXPECT_EQ(DataService().CallCount(EDataServiceOp::DSSetAPN), 1);
        EXPECT_EQ(DataService().CallCount(EDataServiceOp::SetQosInfo), c.bRequested ? 1 : 0);
        if (c.bRequested) {
            const std::optional<QosInfo> qos = DataService().LastQosInfo();
            ASSERT_TRUE(qos.has_value());
            EXPECT_EQ(qos->iCid, 1);
            EXPECT_EQ(qos->iTrafficClass, 2);
            EXPECT_EQ(qos->iMaxUplink, c.uplink);
            EXPECT_EQ(qos->iMaxDownlink, c.downlink);
        }
    }
}

namespace {

// The last two members are the values GetNetSpeed must leave in its outputs, even when it returns
// false.
struct RateCase {
    const char* name;
    const char* uplink;    // null: no setting
    const char* downlink;  // null: no setting
    bool bResult;
    int uplinkOut;
    int downlinkOut;
};

}  // namespace

// Both rates must be non-zero for a request. One that is zero, empty, absent or not a number
// counts as 0, and the preparation then carries on without the request.
TEST_F(ModemPreparationTest, ZeroEmptyOrMissingRateMakesNoQosRequest) {
    m_host.NetSrv().SetNetworkMode(2);
    // Text is converted up to the first character that is not a digit: "64kbit" gives 64 and
    // "fast" gives 0.
    const RateCase cases[] = {
        {"both set", "64", "128", true, 64, 128},
        {"uplink 0", "0", "128", false, 0, 128},
        {"downlink 0", "64", "0", false, 64, 0},
        {"uplink empty", "", "128", false, 0, 128},
        {"downlink missing", "64", nullptr, false, 64, 0},
        {"both missing", nullptr, nullptr, false, 0, 0},
        {"not a number", "fast", "128", false, 0, 128},
        {"leading digits count", "64kbit", "128", true, 64, 128},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetHost();
        m_settings.Clear();
        if (c.uplink != nullptr) {
            m_settings.Set("NETSPEED", "MAXUL_2G", c.uplink);
        }
        if (c.downlink != nullptr) {
            m_settings.Set("NETSPEED", "MAXDL_2G", c.downlink);
        }
        // No case expects -7, so an output that was not written shows up.
        int uplink = -7;
        int downlink = -7;
        EXPECT_EQ(Impl()->GetNetSpeed(u"internet", uplink, downlink), c.bResult);
        // Both outputs are written before the test of their values.
        EXPECT_EQ(uplink, c.uplinkOut);
        EXPECT_EQ(downlink, c.downlinkOut);

        // Runs the same settings through the whole preparation: the result of GetNetSpeed decides
        // whether the request is made, not whether Prepare succeeds.
        EXPECT_TRUE(Prepare(Profile{}));
        EXPECT_EQ(DataService().CallCount(EDataServiceOp::SetQosInfo), c.bResult ? 1 : 0);
    }
}

// This differs from a missing rate, where the outputs are overwritten with 0. Here the function
// returns before it reads a setting into them.
TEST_F(ModemPreparationTest, RadioModeOutsideBothListsLeavesTheOutputsAlone) {
    SetAllRates();
    for (int32_t mode : {0, 1, 4, 6, 7, 8, 16}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        m_host.NetSrv().SetNetworkMode(mode);
        m_traces.Clear();
        // Two different start values, so that an exchange of the outputs would be noticed as well.
        int uplink = -7;
        int downlink = -9;
        EXPECT_FALSE(Impl()->GetNetSpeed(u"internet", uplink, downlink));
        EXPECT_EQ(uplink, -7);
        EXPECT_EQ(downlink, -9);
        // A mode without rates is an ordinary outcome and leaves no trace, whereas a missing
        // network service is traced.
        EXPECT_TRUE(m_traces.Lines().empty());
    }
}

// Quality of service is optional: a network service that cannot be obtained, whether the lookup
// gives null, throws or finds nothing registered, is traced and then passed over.
TEST_F(ModemPreparationTest, MissingNetworkServiceMakesNoQosRequestButPreparationSucceeds) {
    SetAllRates();
    // With these rates and this mode a request would be made, so its absence can be put down to
    // the missing service.
    m_host.NetSrv().SetNetworkMode(2);
    const CSimContainer::EBehaviour behaviours[] = {CSimContainer::EBehaviour::Null, CSimContainer::EBehaviour::Throw};
    for (CSimContainer::EBehaviour behaviour : behaviours) {
        SCOPED_TRACE(behaviour == CSimContainer::EBehaviour::Null ? "null interface" : "throwing lookup");
        ResetHost();
        m_host.Container().SetBehaviour(NETSRV_PLUGIN_GUID, kNetSrvInterfaceNo, behaviour);
        int uplink = -7;
        int downlink = -7;
        EXPECT_FALSE(Impl()->GetNetSpeed(u"internet", uplink, downlink));
        // The service is needed to learn the mode, so the outputs are still untouched at this
        // point.
        EXPECT_EQ(uplink, -7);
        EXPECT_TRUE(m_traces.Has(2, "GetNetSpeed: get pINetSrv interface failed"));

        EXPECT_TRUE(Prepare(Profile{}));
        EXPECT_EQ(DataService().CallCount(EDataServiceOp::DSSetAPN), 1);
        EXPECT_EQ(DataService().CallCount(EDataServiceOp::SetQosInfo), 0);
    }
    // The lookup has to behave normally again before the service is unregistered; otherwise the
    // throwing behaviour of the last pass would be tested once more.
    m_host.Container().SetBehaviour(NETSRV_PLUGIN_GUID, kNetSrvInterfaceNo, CSimContainer::EBehaviour::Normal);
    ResetHost();
    m_host.Unregister(ESimService::NetSrv);
    EXPECT_TRUE(Prepare(Profile{}));
    EXPECT_TRUE(m_traces.Has(2, "GetNetSpeed: get pINetSrv interface failed"));
    EXPECT_EQ(DataService().CallCount(EDataServiceOp::SetQosInfo), 0);
    m_host.Register(ESimService::NetSrv);
}

// A service that was found but throws is treated more strictly than a missing one: the whole
// preparation fails. The context goes out before the mode is asked for, so by then the data
// service has already received it.
TEST_F(ModemPreparationTest, NetworkModeQueryThatThrowsFailsThePreparationAfterTheContextWasSet) {
    SetAllRates();
    m_host.NetSrv().SetThrow(ENetSrvOp::GetNetworkMode, true);
    EXPECT_FALSE(Prepare(Profile{}));
    EXPECT_EQ(DataService().CallCount(EDataServiceOp::DSSetAPN), 1);
    EXPECT_EQ(DataService().CallCount(EDataServiceOp::SetQosInfo), 0);
    m_host.NetSrv().SetThrow(ENetSrvOp::GetNetworkMode, false);
}

namespace {

// One value of the DoublePdp Quality setting and whether the request is still made with it.
struct QualityCase {
    const char* value;  // null: no setting
    bool bRequested;
};

}  // namespace

// The comparison is exact: capitals or a trailing blank make it a different value, and the request
// goes out as if there were no setting.
TEST_F(ModemPreparationTest, OnlyQualityExactlyTrueSuppressesTheQosRequest) {
    const QualityCase cases[] = {
        {"true", false}, {"True", true}, {"TRUE", true}, {"true ", true}, {"yes", true}, {"", true}, {nullptr, true},
    };
    for (const QualityCase& c : cases) {
        // The null test has to come first, because appending a null pointer to a string is
        // undefined.
        SCOPED_TRACE(c.value == nullptr ? "no setting" : std::string("\"") + c.value + "\"");
        ResetHost();
        m_settings.Clear();
        // Rates and mode are valid in each case, which leaves the Quality setting as the one thing
        // that can hold back the request.
        SetAllRates();
        m_host.NetSrv().SetNetworkMode(2);
        if (c.value != nullptr) {
            m_settings.Set("DoublePdp", "Quality", c.value);
        }
        EXPECT_TRUE(Prepare(Profile{}));
        EXPECT_EQ(DataService().CallCount(EDataServiceOp::DSSetAPN), 1);
        EXPECT_EQ(DataService().CallCount(EDataServiceOp::SetQosInfo), c.bRequested ? 1 : 0);
        // Suppressed means the rates are not even looked for.
        EXPECT_EQ(m_host.NetSrv().CallCount(ENetSrvOp::GetNetworkMode), c.bRequested ? 1 : 0);
    }
}

// A refused quality-of-service request does not fail the dial preparation, unlike a refused
// context in the next test.
TEST_F(ModemPreparationTest, QosResultIsNotLookedAt) {
    SetAllRates();
    m_host.NetSrv().SetNetworkMode(2);
    DataService().SetQosAnswer(false);
    EXPECT_TRUE(Prepare(Profile{}));
    EXPECT_EQ(DataService().CallCount(EDataServiceOp::SetQosInfo), 1);
}

// ---- refusals and missing services ----

TEST_F(ModemPreparationTest, RefusedContextFailsWithoutAQosRequest) {
    // A request would be possible with these values; its absence shows that the preparation stops
    // at the refused context.
    SetAllRates();
    m_host.NetSrv().SetNetworkMode(2);
    DataService().SetApnAnswer(false);
    EXPECT_FALSE(Prepare(Profile{}));
    EXPECT_TRUE(m_traces.Has(2, "pUniComm->DSSetAPN failed!"));
    EXPECT_EQ(DataService().CallCount(EDataServiceOp::SetQosInfo), 0);
}

// Unlike the network service, the data service is indispensable, on ordinary and CDMA devices
// alike.
TEST_F(ModemPreparationTest, MissingDataServiceFailsThePreparation) {
    const CSimContainer::EBehaviour behaviours[] = {CSimContainer::EBehaviour::Null, CSimContainer::EBehaviour::Throw};
    for (int32_t productType : {0, kProductTypeCdma}) {
        for (CSimContainer::EBehaviour behaviour : behaviours) {
            SCOPED_TRACE("product " + std::to_string(productType) +
                         (behaviour == CSimContainer::EBehaviour::Null ? ", null interface" : ", throwing lookup"));
            ResetHost();
            m_host.DeviceProduct().SetProductType(productType);
            m_host.Container().SetBehaviour(DATASERVICE_PLUGIN_GUID, kDataServiceInterfaceNo, behaviour);
            EXPECT_FALSE(Prepare(Profile{}));
            // The CDMA branch is traced even though the data service cannot be had, and an
            // ordinary device must not produce that line. Has is therefore compared with the
            // product type instead of being expected to be true.
            EXPECT_EQ(m_traces.Has(2, "PRODUCT_TYPE_CDMA == enTypem, Break SetATInitToReg()"),
                      productType == kProductTypeCdma);
        }
    }
    m_host.Container().SetBehaviour(DATASERVICE_PLUGIN_GUID, kDataServiceInterfaceNo, CSimContainer::EBehaviour::Normal);
    EXPECT_EQ(DataService().CallCount(EDataServiceOp::DSSetAPN), 0);
    EXPECT_EQ(DataService().CallCount(EDataServiceOp::SetCdmaAuthInfo), 0);
}

TEST_F(ModemPreparationTest, DataServiceThatThrowsFailsThePreparation) {
    // Each operation is reached by one kind of device, so the product type below is chosen to
    // match the operation that throws.
    const EDataServiceOp ops[] = {EDataServiceOp::DSSetAPN, EDataServiceOp::SetCdmaAuthInfo};
    for (EDataServiceOp op : ops) {
        const bool bCdma = op == EDataServiceOp::SetCdmaAuthInfo;
        SCOPED_TRACE(bCdma ? "SetCdmaAuthInfo" : "DSSetAPN");
        ResetHost();
        m_host.DeviceProduct().SetProductType(bCdma ? kProductTypeCdma : 0);
        DataService().SetThrow(op, true);
        EXPECT_FALSE(Prepare(Profile{}));
        // The simulated service counts a call that throws, which proves that the failure came from
        // this operation and not from an earlier step.
        EXPECT_EQ(DataService().CallCount(op), 1);
        DataService().SetThrow(op, false);
    }
}

// A product service that is present but throws ends the preparation before anything is sent. One
// that cannot be looked up is tolerated, and the device is treated as an ordinary one.
TEST_F(ModemPreparationTest, ProductTypeThatThrowsFailsButAFailedLookupMeansAnOrdinaryDevice) {
    m_host.DeviceProduct().SetThrow(EDeviceProductOp::GetProductType, true);
    EXPECT_FALSE(Prepare(Profile{}));
    EXPECT_EQ(DataService().CallCount(EDataServiceOp::DSSetAPN), 0);
    EXPECT_EQ(DataService().CallCount(EDataServiceOp::SetCdmaAuthInfo), 0);
    m_host.DeviceProduct().SetThrow(EDeviceProductOp::GetProductType, false);

    // The simulated device would report CDMA if it were reached. The context request expected
    // below thus proves that the type was not obtained and the ordinary path was taken.
    m_host.DeviceProduct().SetProductType(kProductTypeCdma);
    const CSimContainer::EBehaviour behaviours[] = {CSimContainer::EBehaviour::Null, CSimContainer::EBehaviour::Throw};
    for (CSimContainer::EBehaviour behaviour : behaviours) {
        SCOPED_TRACE(behaviour == CSimContainer::EBehaviour::Null ? "null product interface" : "throwing lookup");
        ResetHost();
        m_host.Container().SetBehaviour(DEVICEMGR_PLUGIN_GUID, kDeviceProductInterfaceNo, behaviour);
        EXPECT_TRUE(Prepare(Profile{}));
        EXPECT_EQ(DataService().CallCount(EDataServiceOp::DSSetAPN), 1);
        EXPECT_EQ(DataService().CallCount(EDataServiceOp::SetCdmaAuthInfo), 0);
    }
    m_host.Container().SetBehaviour(DEVICEMGR_PLUGIN_GUID, kDeviceProductInterfaceNo,
                                    CSimContainer::EBehaviour::Normal);
}

// ---- CDMA devices ----

namespace {

// The answer of the data service, which is also the result expected from the preparation.
struct CdmaCase {
    const char* name;
    bool bAnswer;
};

}  // namespace

// On a CDMA device the credentials replace both the context and the quality-of-service request,
// and the data service's answer becomes the result of the preparation.
TEST_F(ModemPreparationTest, CdmaDeviceGetsOnlyTheCredentialsAndTheirResult) {
    // Rates and mode would allow a quality-of-service request, so the zero count below is due to
    // the product type.
    SetAllRates();
    m_host.NetSrv().SetNetworkMode(2);
    m_host.DeviceProduct().SetProductType(kProductTypeCdma);
    const CdmaCase cases[] = {{"accepted", true}, {"refused", false}};
    for (const CdmaCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetHost();
        DataService().SetCdmaAuthAnswer(c.bAnswer);
        EXPECT_EQ(Prepare(Profile{}), c.bAnswer);
        EXPECT_TRUE(m_traces.Has(2, "PRODUCT_TYPE_CDMA == enTypem, Break SetATInitToReg()"));
        EXPECT_EQ(DataService().CallCount(EDataServiceOp::SetCdmaAuthInfo), 1);
        EXPECT_EQ(DataService().CallCount(EDataServiceOp::DSSetAPN), 0);
        EXPECT_EQ(DataService().CallCount(EDataServiceOp::SetQosInfo), 0);
        // The data service got the credentials whole: the service's own copy is wiped only
        // after the hand-over.
        const std::optional<CdmaAuthInfo> info = DataService().LastCdmaAuthInfo();
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(Field(info->szUserName), Padded("user"));
        // EXPECT_TRUE with a comparison keeps the password out of the test log; EXPECT_EQ would
        // print both values on a failure.
        EXPECT_TRUE(Field(info->szPassword) == Padded("S3cr3t-Pa55")) << "password not received as given";
    }
}

namespace {

// The length given to both credentials and the number of characters that must arrive.
struct CredentialCase {
    const char* name;
    size_t length;
    size_t expected;
};

}  // namespace

// The 256-byte fields need one byte for the NUL, which leaves 255 characters. Credentials that are
// too long are cut, whereas an access point name that does not fit is dropped whole.
TEST_F(ModemPreparationTest, CdmaCredentialsAreCutTo255NarrowCharacters) {
    m_host.DeviceProduct().SetProductType(kProductTypeCdma);
    // 255 is the longest length that arrives complete; 256 loses one character and 300 loses 45.
    // Empty credentials are sent too, as zero fields.
    const CredentialCase cases[] = {
        {"empty", 0, 0}, {"254", 254, 254}, {"255", 255, 255}, {"256", 256, 255}, {"300", 300, 255},
    };
    for (const CredentialCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetHost();
        Profile p;
        p.userName = std::u16string(c.length, u'u');
        p.password = std::u16string(c.length, u'p');
        EXPECT_TRUE(Prepare(p));
        const std::optional<CdmaAuthInfo> info = DataService().LastCdmaAuthInfo();
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(Field(info->szUserName), Padded(std::string(c.expected, 'u')));
        EXPECT_TRUE(Field(info->szPassword) == Padded(std::string(c.expected, 'p'))) << "password field differs";
    }
}

// Covers both kinds of device. The credentials are refused throughout, while the context is
// refused in the first call and accepted in the second, so the traces of both outcomes are
// searched.
TEST_F(ModemPreparationTest, PasswordIsNeverTraced) {
    SetAllRates();
    m_host.NetSrv().SetNetworkMode(2);
    for (int32_t productType : {kProductTypeCdma, 0}) {
        SCOPED_TRACE(productType == kProductTypeCdma ? "CDMA" : "UMTS");
        ResetHost();
        m_host.DeviceProduct().SetProductType(productType);
        Profile p;
        p.password = u"Pw-7f3Qz!x";
        DataService().SetCdmaAuthAnswer(false);
        DataService().SetApnAnswer(false);
        // The result does not matter here; the call is made for its traces.
        Prepare(p);
        DataService().SetApnAnswer(true);
        Prepare(p);
        // The search below would succeed trivially if nothing had been traced.
        ASSERT_FALSE(m_traces.Lines().empty());
        EXPECT_FALSE(AnyTraceContains("Pw-7f3Qz!x"));
    }
}

// ---- the settings readers ----

namespace {

// One value of the DoublePdp setting and whether MMS then gets a context of its own.
struct SettingCase {
    const char* value;  // null: no setting
    bool bSecond;
};

}  // namespace

// Asks the reader directly for the decision that the context number test above sees through the
// preparation. Absence counts as yes, and so does "1", since the text is compared and not
// interpreted.
TEST_F(ModemPreparationTest, SecondContextForMmsUnlessDoublePdpIsExactlyTrue) {
    const SettingCase cases[] = {
        {nullptr, true}, {"", true}, {"true", false}, {"True", true}, {"false", true}, {"1", true},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "no setting" : std::string("\"") + c.value + "\"");
        m_settings.Clear();
        if (c.value != nullptr) {
            m_settings.Set("DoublePdp", "DoublePdp", c.value);
        }
        EXPECT_EQ(Impl()->UseSecondPdpForMms(), c.bSecond);
    }
}

TEST_F(ModemPreparationTest, PhoneDialUpActiveIsTheSettingAsNarrowText) {
    // No setting has been made yet; absence reads as empty text and cannot be told from a setting
    // that is empty.
    EXPECT_EQ(Impl()->GetPhoneDialUpActive(), "");
    const char* const values[] = {"1", "0", "", "yes"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        m_settings.Set("PhoneDialUp", "active", value);
        EXPECT_EQ(Impl()->GetPhoneDialUpActive(), value);
    }
}

// ---- the profile as wide strings ----

namespace {

// The array reference supplies N, so each field is filled to its own last unit and no NUL is left
// in it.
template <size_t N>
void FillUnterminated(WideChar (&field)[N], WideChar unit) {
    for (size_t i = 0; i < N; ++i) {
        field[i] = unit;
    }
}

// Clears the field first, so the rest after the text is zero. A text of N units or more fills the
// field and leaves no terminator.
template <size_t N>
void FillText(WideChar (&field)[N], const std::u16string& text) {
    std::memset(field, 0, sizeof(field));
    for (size_t i = 0; i < text.size() && i < N; ++i) {
        field[i] = text[i];
    }
}

}  // namespace

TEST(ProfileInfoTest, EveryFieldIsReadUpToItsTerminatorAndNeverPastItsEnd) {
    // Every field full to its last unit, no terminator anywhere, each in its own letter, so
    // a read that runs into the next field shows.
    ProfileData data;
    // Fills the bytes outside the text fields with non-zero values too, so that no stray zero can
    // stop a read that has run past a field.
    std::memset(&data, 0x7F, sizeof(data));
    FillUnterminated(data.wszProfileName, u'a');
    FillUnterminated(data.wszText1, u'b');
    FillUnterminated(data.wszDeviceName, u'c');
    FillUnterminated(data.wszUserName, u'd');
    FillUnterminated(data.wszPassword, u'e');
    FillUnterminated(data.wszPhoneNumber, u'f');
    FillUnterminated(data.wszApn, u'g');
    FillUnterminated(data.wszPdpAddress, u'h');
    FillUnterminated(data.wszText2, u'i');
    FillUnterminated(data.wszText3, u'j');
    FillUnterminated(data.wszText4, u'k');
    FillUnterminated(data.wszText5, u'l');
    FillUnterminated(data.wszText6, u'm');
    ProfileInfo info;
    FillProfileInfo(data, info);
    // The expected lengths are the field sizes in units. A read that ran on would give a longer
    // string containing the next letter, and one that kept room for a terminator would be one unit
    // short.
    EXPECT_EQ(info.wstrProfileName, std::u16string(256, u'a'));
    EXPECT_EQ(info.wstrText1, std::u16string(16, u'b'));
    EXPECT_EQ(info.wstrDeviceName, std::u16string(256, u'c'));
    EXPECT_EQ(info.wstrUserName, std::u16string(256, u'd'));
    EXPECT_TRUE(info.wstrPassword == std::u16string(256, u'e')) << "password differs";
    EXPECT_EQ(info.wstrPhoneNumber, std::u16string(32, u'f'));
    EXPECT_EQ(info.wstrApn, std::u16string(128, u'g'));
    EXPECT_EQ(info.wstrPdpAddress, std::u16string(32, u'h'));
    EXPECT_EQ(info.wstrText2, std::u16string(32, u'i'));
    EXPECT_EQ(info.wstrText3, std::u16string(32, u'j'));
    EXPECT_EQ(info.wstrText4, std::u16string(32, u'k'));
    EXPECT_EQ(info.wstrText5, std::u16string(32, u'l'));
    EXPECT_EQ(info.wstrText6, std::u16string(32, u'm'));
}

TEST(ProfileInfoTest, TerminatedFieldsAreCopiedAsWritten) {
    ProfileData data;
    // The fields not filled below, wszText1 and wszText2 among them, must come out as empty
    // strings, and the zero flag bytes as false and 0.
    std::memset(&data, 0, sizeof(data));
    FillText(data.wszProfileName, u"Internet");
    FillText(data.wszDeviceName, u"Simulated Modem");
    FillText(data.wszUserName, u"user");
    FillText(data.wszPassword, u"secret");
    FillText(data.wszPhoneNumber, u"*99#");
    FillText(data.wszApn, u"cmnet");
    FillText(data.wszPdpAddress, u"10.0.0.1");
    FillText(data.wszText3, u"t3");
    ProfileInfo info;
    FillProfileInfo(data, info);
    EXPECT_EQ(info.wstrProfileName, u"Internet");
    EXPECT_EQ(info.wstrText1, u"");
    EXPECT_EQ(info.wstrDeviceName, u"Simulated Modem");
    EXPECT_EQ(info.wstrUserName, u"user");
    EXPECT_TRUE(info.wstrPassword == u"secret") << "password differs";
    EXPECT_EQ(info.wstrPhoneNumber, u"*99#");
    EXPECT_EQ(info.wstrApn, u"cmnet");
    EXPECT_EQ(info.wstrPdpAddress, u"10.0.0.1");
    EXPECT_EQ(info.wstrText2, u"");
    EXPECT_EQ(info.wstrText3, u"t3");
    EXPECT_FALSE(info.bSkipApn);
    EXPECT_EQ(info.nDialFlags, 0);
}

namespace {

// The three flag bytes as the host delivers them, and the two values they turn into.
struct FlagCase {
    uint8_t bSkipApn;
    uint8_t bDialFlag1;
    uint8_t bDialFlag2;
    bool bExpectedSkip;
    int32_t expectedFlags;
};

}  // namespace

// Any non-zero byte counts as set. The first dial flag contributes 1 and the second 2, regardless
// of the byte's own value: 0x80 and 0x02 together give 3, not a mixture of their bits.
TEST(ProfileInfoTest, FlagBytesBecomeTheSkipFlagAndTheDialFlagWord) {
    const FlagCase cases[] = {
        {0, 0, 0, false, 0}, {1, 0, 0, true, 0},   {0, 1, 0, false, 1},
        {0, 0, 1, false, 2}, {0, 1, 1, false, 3},  {0xFF, 0x80, 0x02, true, 3},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE("skip " + std::to_string(c.bSkipApn) + ", flag1 " + std::to_string(c.bDialFlag1) + ", flag2 " +
                     std::to_string(c.bDialFlag2));
        ProfileData data;
        std::memset(&data, 0, sizeof(data));
        data.bSkipApn = c.bSkipApn;
        data.bDialFlag1 = c.bDialFlag1;
        data.bDialFlag2 = c.bDialFlag2;
        ProfileInfo info;
        FillProfileInfo(data, info);
        EXPECT_EQ(info.bSkipApn, c.bExpectedSkip);
        EXPECT_EQ(info.nDialFlags, c.expectedFlags);
    }
}
