// Wide and narrow text helpers and the settings read.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "SimSettings.h"
#include "WideString.h"

TEST(SupportTextTest, DialUpTypeIsTheModemDeviceTypeName) { EXPECT_EQ(g_wstrDialUpType, u"DialUp"); }

TEST(SupportTextTest, ToWStringCopiesUpToTheTerminator) {
    EXPECT_EQ(ToWString(nullptr), WideString());
    EXPECT_EQ(ToWString(u""), WideString());
    EXPECT_EQ(ToWString(u"Modem"), u"Modem");
    // The text ends at the first zero unit, so 'c' must not appear in the result although it lies
    // inside the array.
    const WideChar embedded[] = {u'a', u'b', 0, u'c', 0};
    EXPECT_EQ(ToWString(embedded), u"ab");
}

namespace {

struct BoundedCase {
    const char* name;
    std::u16string field;  // the whole field, terminator or not
    // Counted in units and passed separately from the field's own length, so a case can stop the
    // read before the field ends.
    size_t capacity;
    std::u16string expected;
};

}  // namespace

TEST(SupportTextTest, BoundedReadsStopAtTheTerminatorOrTheEndOfTheField) {
    // Fields with a NUL inside are built with an explicit length, because constructing from the
    // bare literal would stop at that NUL and drop the units behind it. The two limits compete:
    // "abcde" with capacity 3 yields "abc", while "ab", NUL, "cd" with capacity 5 yields "ab".
    const BoundedCase cases[] = {
        {"terminated early", std::u16string(u"ab\0cd", 5), 5, u"ab"},
        {"terminator in the last unit", std::u16string(u"abcd\0", 5), 5, u"abcd"},
        {"no terminator at all", u"abcde", 5, u"abcde"},
        {"capacity shorter than the text", u"abcde", 3, u"abc"},
        {"zero capacity", u"abcde", 0, u""},
        {"empty field", std::u16string(u"\0\0", 2), 2, u""},
    };
    for (const BoundedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of exactly the field's units, so a read past it is a read past the allocation.
        std::unique_ptr<WideChar[]> wide(new WideChar[c.field.size() + 1]);
        std::unique_ptr<char[]> narrow(new char[c.field.size() + 1]);
        for (size_t i = 0; i < c.field.size(); ++i) {
            wide[i] = c.field[i];
            // Narrowing loses nothing because the table holds only ASCII units. A non-ASCII field
            // would need separate narrow data, and the same goes for the expected text below.
            narrow[i] = static_cast<char>(c.field[i]);
        }
        // One unit after the field that is not a terminator: a read that runs on takes it.
        wide[c.field.size()] = u'!';
        narrow[c.field.size()] = '!';
        EXPECT_EQ(ToWStringBounded(wide.get(), c.capacity), c.expected);
        EXPECT_EQ(ToNarrowBounded(narrow.get(), c.capacity), std::string(c.expected.begin(), c.expected.end()));
    }
    // A null field gives an empty string even though the capacity claims five units.
    EXPECT_EQ(ToWStringBounded(nullptr, 5), WideString());
    EXPECT_EQ(ToNarrowBounded(nullptr, 5), NarrowString());
}

namespace {

struct ConversionCase {
    const char* name;
    std::string narrow;
    std::u16string wide;
};

}  // namespace

TEST(SupportTextTest, ConversionsRoundTripThroughCodePageZero) {
    // The narrow side is UTF-8 and the wide side is UTF-16, so lengths differ: U+1D11E is four
    // bytes but two units. The narrow literal is split before "e" because a hex escape takes every
    // hex digit that follows, and "\x9Fe" would be read as a single escape.
    const ConversionCase cases[] = {
        {"empty", "", u""},
        {"ASCII", "Simulated Modem", u"Simulated Modem"},
        {"two-byte characters", "Gr\xC3\xBC\xC3\x9F" "e", u"Gr\u00FC\u00DF" "e"},
        {"three-byte characters", "\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
        {"a character outside the basic plane", "\xF0\x9D\x84\x9E", u"\U0001D11E"},
        {"long text", std::string(1000, 'x'), std::u16string(1000, u'x')},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The same pair is checked in both directions, and the wide text is passed both as a
        // pointer and as a string object. The 1000-character case also shows that the result is
        // not cut at some shorter length.
        EXPECT_EQ(MultiByteToWString(c.narrow.c_str(), 0), c.wide);
        EXPECT_EQ(WStringToMultiByte(c.wide.c_str(), 0), c.narrow);
        EXPECT_EQ(WStringToMultiByte(c.wide, 0), c.narrow);
    }
    EXPECT_EQ(MultiByteToWString(nullptr, 0), WideString());
    // The cast gives the null the same type as the c_str() argument in the loop, so this call
    // reaches the same function.
    EXPECT_EQ(WStringToMultiByte(static_cast<const WideChar*>(nullptr), 0), NarrowString());
}

TEST(SupportTextTest, WideFromAsciiWidensEachCharacter) {
    // A null pointer and an empty text give the same result, so a caller cannot tell them apart.
    EXPECT_EQ(WideFromAscii("7500"), u"7500");
    EXPECT_EQ(WideFromAscii(""), u"");
    EXPECT_EQ(WideFromAscii(nullptr), u"");
}

namespace {

struct EqualCase {
    const char* name;
    std::u16string left;
    std::u16string right;
    bool bEqual;
};

}  // namespace

TEST(SupportTextTest, IsWStringEqualIsExactAndCaseSensitive) {
    // In the last case both texts are six units long and differ only after the NUL. A comparison
    // that stopped at the terminator would call them equal.
    const EqualCase cases[] = {
        {"same text", u"DialUp", u"DialUp", true},
        {"two empty texts", u"", u"", true},
        {"differs in case only", u"DialUp", u"dialup", false},
        {"prefix: differs in length only", u"Dial", u"DialUp", false},
        {"longer by a trailing blank", u"DialUp ", u"DialUp", false},
        {"empty against non-empty", u"", u"DialUp", false},
        {"same units before an embedded NUL", std::u16string(u"Dial\0A", 6), std::u16string(u"Dial\0B", 6), false},
    };
    for (const EqualCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsWStringEqual(c.left, c.right), c.bEqual);
        // The swapped call catches a comparison that looks only as far as one side's length:
        // "Dial" against "DialUp" must fail in either order.
        EXPECT_EQ(IsWStringEqual(c.right, c.left), c.bEqual);
    }
    EXPECT_FALSE(IsWStringEqual(g_wstrDialUpType, u"dialup"));
    EXPECT_TRUE(IsWStringEqual(g_wstrDialUpType, u"DialUp"));
}

// GoogleTest builds a new fixture object for each test, so values set in one test do not reach
// m_settings in the next. TearDown also runs after a failed ASSERT, so the store does not stay
// installed.
class SupportSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { m_settings.Install(); }
    void TearDown() override { m_settings.Uninstall(); }
    CSimSettings m_settings;
};

namespace {

struct SettingCase {
    const char* name;
    std::u16string section;
    std::u16string key;
    std::u16string expected;
};

}  // namespace

TEST_F(SupportSettingsTest, GetSettingValueReadsSectionThenKey) {
    m_settings.Set("PhoneDialUp", "active", "1");
    // This mirrors the entry above with section and key exchanged. A read that mixed up its two
    // arguments would return "swapped" where "1" is expected.
    m_settings.Set("active", "PhoneDialUp", "swapped");
    m_settings.Set("MMSSETTING", "PROFILE", "MMS Gr\xC3\xBC\xC3\x9F" "e");
    m_settings.Set("DoublePdp", "Quality", "");
    m_settings.Set("Long", "Value", std::string(2000, 'v'));
    // A missing section, a missing key and a stored empty value all read as empty, so the result
    // alone does not tell whether a setting exists. Lookup is case-sensitive for both names.
    const SettingCase cases[] = {
        {"present", u"PhoneDialUp", u"active", u"1"},
        {"section and key are not interchangeable", u"active", u"PhoneDialUp", u"swapped"},
        {"non-ASCII value", u"MMSSETTING", u"PROFILE", u"MMS Gr\u00FC\u00DF" "e"},
        {"empty value", u"DoublePdp", u"Quality", u""},
        {"long value is read whole", u"Long", u"Value", std::u16string(2000, u'v')},
        {"missing key", u"PhoneDialUp", u"passive", u""},
        {"missing section", u"NoSuchSection", u"active", u""},
        {"section differs in case", u"phonedialup", u"active", u""},
        {"key differs in case", u"PhoneDialUp", u"Active", u""},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetSettingValue(c.section, c.key), c.expected);
    }
}

TEST_F(SupportSettingsTest, WithoutASettingsStoreEverySettingIsEmpty) {
    m_settings.Set("PhoneDialUp", "active", "1");
    // Reading the value first proves that it was reachable, so the empty result afterwards comes
    // from removing the store and not from a setting that was never there.
    ASSERT_EQ(GetSettingValue(u"PhoneDialUp", u"active"), u"1");
    // TearDown calls Uninstall again after this test, so a second call in a row has to be
    // harmless.
    m_settings.Uninstall();
    EXPECT_EQ(GetSettingValue(u"PhoneDialUp", u"active"), u"");
}
