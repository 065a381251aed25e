/*
 * Checks CGlobalFunction's text conversions between UTF-8 and UTF-16 and its reading of settings.
 * The conversions and GetSetting share one calling pattern: a call with a null buffer returns the
 * length without the terminator, and a second call fills a buffer of the caller's size. ToWide,
 * ToNarrow and Read wrap the two calls for tests that care about the text, while
 * CheckTwoCallPattern examines the buffer rules themselves. For settings, the GetSettingTest
 * fixture installs FakeSettings as the source, so that a request travels from UTF-16 names to a
 * UTF-8 lookup and the value comes back as UTF-16. That source is global to CGlobalFunction and
 * has to be removed after each test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "GlobalFunction.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

constexpr int kCodePageSystem = 0;
constexpr int kCodePageUtf8 = 65001;
// The code pages that the UTF-8 tables hold for. Code page 0 is the system's narrow encoding:
// UTF-8 on Linux, the ANSI code page (a single-byte one, as a rule) on Windows.
#if defined(_WIN32)
const int kUtf8CodePages[] = {kCodePageUtf8};
constexpr int kCodePageOfUtf8Text = kCodePageUtf8;
#else
const int kUtf8CodePages[] = {kCodePageSystem, kCodePageUtf8};
constexpr int kCodePageOfUtf8Text = kCodePageSystem;
#endif
// The sentinels mark buffer units that a conversion left alone. They must not occur in the
// expected texts, or an untouched unit could pass for a written one.
constexpr WideChar kWideSentinel = 0x7E7E;
constexpr char kNarrowSentinel = '#';

std::string Hex(const std::u16string& text) {
    std::string out;
    char unit[8];
    for (char16_t c : text) {
        std::snprintf(unit, sizeof(unit), "%04X ", static_cast<unsigned>(c));
        out += unit;
    }
    return out;
}

std::string Hex(const std::string& text) {
    std::string out;
    char unit[8];
    for (char c : text) {
        // The inner cast stops sign extension where char is signed: the byte C3 would otherwise
        // become FFFFFFC3 and be cut off by the eight-character buffer.
        std::snprintf(unit, sizeof(unit), "%02X ", static_cast<unsigned>(static_cast<unsigned char>(c)));
        out += unit;
    }
    return out;
}

// Measures, converts and returns the text. Zero or a negative length gives an empty string without
// a second call, so an empty result alone does not tell empty input from a failed conversion.
std::u16string ToWide(const char* text, int codePage = kCodePageSystem) {
    const int needed = CGlobalFunction::MultiByteToWideChar(text, nullptr, 0, codePage);
    if (needed <= 0) {
        return std::u16string();
    }
    // One unit more than the measured length leaves room for the terminator. Filling with the
    // sentinel makes the check for zero below meaningful, since a fresh vector would already hold
    // zeros.
    std::vector<WideChar> buffer(static_cast<size_t>(needed) + 1, kWideSentinel);
    // EXPECT is needed here because the ASSERT macros of GoogleTest return without a value, which
    // a function returning a string cannot do.
    EXPECT_EQ(CGlobalFunction::MultiByteToWideChar(text, buffer.data(), needed + 1, codePage), needed);
    EXPECT_EQ(buffer[static_cast<size_t>(needed)], 0) << "terminated when the terminator fits";
    // Built from the measured length and not up to the first zero, so a zero written too early
    // would show up as a difference.
    return std::u16string(buffer.data(), static_cast<size_t>(needed));
}

// The counterpart of ToWide: lengths are bytes here, and the input is read up to its zero unit
// because no length is passed.
std::string ToNarrow(const WideChar* text, int codePage = kCodePageSystem) {
    const int needed = CGlobalFunction::WideCharToMultiByte(text, nullptr, 0, codePage);
    if (needed <= 0) {
        return std::string();
    }
    std::vector<char> buffer(static_cast<size_t>(needed) + 1, kNarrowSentinel);
    EXPECT_EQ(CGlobalFunction::WideCharToMultiByte(text, buffer.data(), needed + 1, codePage), needed);
    EXPECT_EQ(buffer[static_cast<size_t>(needed)], '\0') << "terminated when the terminator fits";
    return std::string(buffer.data(), static_cast<size_t>(needed));
}

// One row of the decoding table. The UTF-8 side is a plain C string, so a row cannot contain a
// zero byte.
struct Utf8Case {
    const char* label;
    const char* utf8;
    std::u16string utf16;
};

TEST(TextConversionTest, Utf8ToUtf16) {
    // Some literals are split after a hex escape because the next character is itself a hex digit:
    // "\x80" followed directly by b would be read as one longer escape.
    const Utf8Case kCases[] = {
        {"empty", "", u""},
        {"ascii", "AT+CGDCONT=1", u"AT+CGDCONT=1"},
        {"two-byte", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
        {"three-byte", "\xE2\x82\xAC" "5", u"\u20AC" u"5"},
        {"four-byte to surrogate pair", "\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},
        {"highest code point", "\xF4\x8F\xBF\xBF", std::u16string{0xDBFF, 0xDFFF}},
        {"lone continuation byte", "a\x80" "b", u"a\uFFFD" u"b"},
        {"invalid lead byte", "\xFF", u"\uFFFD"},
        {"sequence cut by the end", "A\xE2\x82", u"A\uFFFD\uFFFD"},
        {"sequence cut by ascii", "\xE2\x82" "A", u"\uFFFD\uFFFD" u"A"},
        {"overlong two-byte", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    // Malformed input gives one U+FFFD for each offending byte, not one for each broken sequence:
    // the cut sequence E2 82 gives two and F4 90 80 80 gives four. A valid four-byte sequence
    // becomes a surrogate pair: F0 9F 98 80 is U+1F600, less 0x10000 is 0xF600, whose upper ten
    // bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
    for (const Utf8Case& c : kCases) {
        SCOPED_TRACE(c.label);
        for (int codePage : kUtf8CodePages) {
            SCOPED_TRACE("code page " + std::to_string(codePage));
            const std::u16string wide = ToWide(c.utf8, codePage);
            EXPECT_EQ(wide, c.utf16) << Hex(wide);
        }
    }
}

struct Utf16Case {
    const char* label;
    std::u16string utf16;
    std::string utf8;
};

TEST(TextConversionTest, Utf16ToUtf8) {
    const Utf16Case kCases[] = {
        {"empty", u"", ""},
        {"ascii", u"COM3", "COM3"},
        {"two-byte", u"\u00FC", "\xC3\xBC"},
        {"three-byte", u"\u20AC", "\xE2\x82\xAC"},
        {"surrogate pair to four bytes", std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {"unpaired high at the end", std::u16string{u'x', 0xD83D}, "x\xEF\xBF\xBD"},
        {"unpaired high before ascii", std::u16string{0xD83D, u'A'}, "\xEF\xBF\xBD" "A"},
        {"lone low", std::u16string{0xDE00, u'A'}, "\xEF\xBF\xBD" "A"},
        {"pair in the wrong order", std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // A surrogate without its partner becomes EF BF BD, which is U+FFFD in UTF-8, and the unit
    // after it is still converted: D83D before A gives the replacement and then A. In the row that
    // ends in a high surrogate, the next unit is the terminator, which must not be taken as the
    // second half.
    for (const Utf16Case& c : kCases) {
        SCOPED_TRACE(c.label);
        for (int codePage : kUtf8CodePages) {
            SCOPED_TRACE("code page " + std::to_string(codePage));
            const std::string narrow = ToNarrow(c.utf16.c_str(), codePage);
            EXPECT_EQ(narrow, c.utf8) << Hex(narrow);
        }
    }
}

TEST(TextConversionTest, ValidTextSurvivesTheRoundTrip) {
    const char* kTexts[] = {"", "plain", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", "\xE4\xB8\xAD\xE6\x96\x87"};
    for (const char* text : kTexts) {
        SCOPED_TRACE(Hex(std::string(text)));
        // The temporary string from ToWide lives until the end of the full expression, so its
        // c_str() stays valid during the call to ToNarrow.
        EXPECT_EQ(ToNarrow(ToWide(text, kCodePageOfUtf8Text).c_str(), kCodePageOfUtf8Text), text);
    }
}

#if defined(_WIN32)
// Code page 0 follows the system: a byte that is not UTF-8 on its own is a character of the
// ANSI code page, and the conversion back gives the byte again.
TEST(TextConversionTest, SystemCodePageIsTheAnsiCodePage) {
    CPINFO info{};
    ASSERT_TRUE(GetCPInfo(CP_ACP, &info));
    // With a multi-byte ANSI code page E9 could be a lead byte that swallows the next one, and the
    // expected values below would not hold.
    if (info.MaxCharSize != 1) {
        GTEST_SKIP() << "the bytes below are characters of a single-byte ANSI code page only";
    }
    const char* kText = "caf\xE9 \xB0";
    wchar_t expected[16] = {0};
    // The system's own conversion supplies the expected text, so the test does not depend on which
    // single-byte code page is set. The length -1 includes the terminator in the conversion.
    ASSERT_GT(::MultiByteToWideChar(CP_ACP, 0, kText, -1, expected, 16), 0);
    const std::u16string wide = ToWide(kText, kCodePageSystem);
    // wchar_t and char16_t are distinct types, but both are 16 bits wide on Windows, which lets
    // the same units be viewed as a UTF-16 string.
    EXPECT_EQ(wide, std::u16string(reinterpret_cast<const char16_t*>(expected))) << Hex(wide);
    EXPECT_EQ(wide.find(u'\uFFFD'), std::u16string::npos) << "not decoded as UTF-8";
    EXPECT_EQ(ToNarrow(wide.c_str(), kCodePageSystem), kText);
}
#endif

TEST(TextConversionTest, NullTextConvertsToNothing) {
    WideChar wide[4] = {kWideSentinel, kWideSentinel, kWideSentinel, kWideSentinel};
    char narrow[4] = {kNarrowSentinel, kNarrowSentinel, kNarrowSentinel, kNarrowSentinel};
    EXPECT_EQ(CGlobalFunction::MultiByteToWideChar(nullptr, nullptr, 0, kCodePageSystem), 0);
    EXPECT_EQ(CGlobalFunction::MultiByteToWideChar(nullptr, wide, 4, kCodePageSystem), 0);
    EXPECT_EQ(CGlobalFunction::WideCharToMultiByte(nullptr, nullptr, 0, kCodePageSystem), 0);
    EXPECT_EQ(CGlobalFunction::WideCharToMultiByte(nullptr, narrow, 4, kCodePageSystem), 0);
    // Null text must leave the buffer alone, even its first unit: no terminator is written
    // although there is room for one.
    EXPECT_EQ(wide[0], kWideSentinel);
    EXPECT_EQ(narrow[0], kNarrowSentinel);
}

// Both calls of the two-call pattern for a value of n code units. The buffer is two units
// longer than the capacity given and pre-filled with a sentinel, so that writes beyond the
// capacity show.
template <class Char, class Call>
void CheckTwoCallPattern(const std::basic_string<Char>& expected, Char sentinel, Call call) {
    const int n = static_cast<int>(expected.size());
    // With a single unit, "one short" would have capacity 0 and "exactly n" capacity 1, so rows
    // would coincide and truncation would go unchecked.
    ASSERT_GT(n, 1);
    EXPECT_EQ(call(nullptr, 0), n) << "a null buffer asks for the capacity";
    EXPECT_EQ(call(nullptr, 100), n) << "a null buffer is never written";
    // The return value stays n whatever the capacity, while the units written are the smaller of
    // the two, and the terminator appears only when capacity exceeds n. For n = 5 the capacities
    // are 6, 5, 4, 1 and 0. A caller that passes exactly n therefore gets an unterminated buffer
    // and has to go by the length.
    const struct {
        const char* label;
        int capacity;
        int written;       // leading code units of the value expected in the buffer
        bool bTerminated;  // and a terminator right after them
    } kCases[] = {
        {"room for the terminator", n + 1, n, true},
        {"exactly n", n, n, false},
        {"one short", n - 1, n - 1, false},
        {"one unit", 1, 1, false},
        {"zero", 0, 0, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        const int capacity = c.capacity;
        const int written = c.written;
        // The two extra units also keep the buffer pointer non-null at capacity 0, so that row
        // tests a real buffer of no size and not the measuring call.
        std::vector<Char> buffer(static_cast<size_t>(capacity) + 2, sentinel);
        EXPECT_EQ(call(buffer.data(), capacity), n) << "always the capacity the whole value needs";
        EXPECT_EQ(std::basic_string<Char>(buffer.data(), static_cast<size_t>(written)),
                  expected.substr(0, static_cast<size_t>(written)));
        // From here on each unit must still be the sentinel, after stepping over the terminator
        // where one is due. This also catches a terminator written into a buffer that had no room
        // for it.
        size_t next = static_cast<size_t>(written);
        if (c.bTerminated) {
            EXPECT_EQ(buffer[next], Char(0));
            ++next;
        }
        for (; next < buffer.size(); ++next) {
            EXPECT_EQ(buffer[next], sentinel) << "written beyond the capacity at " << next;
        }
    }
}

TEST(TextConversionTest, MultiByteToWideCharTwoCallPattern) {
    const char* text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, e-acute, a surrogate pair, z: 5 units
    // The template argument is given explicitly because the character type of the text returned
    // differs between callers, and the lambda's buffer has to match it.
    CheckTwoCallPattern<WideChar>(std::u16string{u'a', 0x00E9, 0xD83D, 0xDE00, u'z'}, kWideSentinel,
                                  [&](WideChar* buffer, int capacity) {
                                      return CGlobalFunction::MultiByteToWideChar(text, buffer, capacity,
                                                                                  kCodePageOfUtf8Text);
                                  });
}

TEST(TextConversionTest, WideCharToMultiByteTwoCallPattern) {
    const std::u16string text = u"x\u00E9y";  // 4 bytes
    CheckTwoCallPattern<char>(std::string("x\xC3\xA9y"), kNarrowSentinel, [&](char* buffer, int capacity) {
        return CGlobalFunction::WideCharToMultiByte(text.c_str(), buffer, capacity, kCodePageOfUtf8Text);
    });
}

// ---- GetSetting ----

// A settings store keyed by section and key, recording what it was asked.
class FakeSettings {
public:
    void Put(const std::string& section, const std::string& key, const std::string& value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values[{section, key}] = value;
    }
    // A nonzero length makes Source report it for any key without supplying text; 0 restores the
    // lookup.
    void SetLength(int length) { m_nForcedLength = length; }
    std::vector<std::pair<std::string, std::string>> Requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

    // Has the shape of a settings callback: a static function that gets its object back through
    // context. It follows the same pattern as the conversions, copying at most capacity bytes and
    // returning the full length, but it writes no terminator.
    static int Source(void* context, const char* section, const char* key, char* buffer, int capacity) {
        auto* self = static_cast<FakeSettings*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        // Logged before the lookup, so that requests for absent keys are recorded too.
        self->m_requests.emplace_back(section, key);
        if (self->m_nForcedLength != 0) {
            return self->m_nForcedLength;
        }
        auto it = self->m_values.find({section, key});
        if (it == self->m_values.end()) {
            return 0;
        }
        const std::string& value = it->second;
        const int length = static_cast<int>(value.size());
        for (int i = 0; buffer != nullptr && i < capacity && i < length; ++i) {
            buffer[i] = value[static_cast<size_t>(i)];
        }
        return length;
    }

private:
    // Mutable because Requests is const and still has to lock.
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::string> m_values;
    std::vector<std::pair<std::string, std::string>> m_requests;
    int m_nForcedLength = 0;
};

class GetSettingTest : public ::testing::Test {
protected:
    void SetUp() override { CGlobalFunction::SetSettingsSource(&FakeSettings::Source, &m_settings); }
    // The source holds a raw pointer to m_settings, which dies with the fixture object, so it has
    // to be unregistered before that.
    void TearDown() override { CGlobalFunction::SetSettingsSource(nullptr, nullptr); }

    static std::u16string Read(const WideChar* section, const WideChar* key) {
        const int needed = CGlobalFunction::GetSetting(section, key, nullptr, 0);
        if (needed <= 0) {
            return std::u16string();
        }
        std::vector<WideChar> buffer(static_cast<size_t>(needed) + 1, kWideSentinel);
        EXPECT_EQ(CGlobalFunction::GetSetting(section, key, buffer.data(), needed + 1), needed);
        // Unlike ToWide this stops at the first zero unit, so it relies on GetSetting having
        // terminated the text in the extra unit.
        return std::u16string(buffer.data());
    }

    FakeSettings m_settings;
};

TEST_F(GetSettingTest, ReadsValuesAsUtf16) {
    const struct {
        const char* label;
        std::string value;
        std::u16string expected;
    } kCases[] = {
        {"ascii", "COM3", u"COM3"},
        {"multi-byte", "\xC3\x9C" "ber", u"\u00DC" u"ber"},
        {"four-byte", "\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},
        {"malformed", "a\xFF", u"a\uFFFD"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        m_settings.Put("Modem", c.label, c.value);
        // The pointer pair marks the start and end of the label, and each char is widened to one
        // unit. That equals a proper conversion only because the labels are ASCII.
        const std::u16string key(c.label, c.label + std::string(c.label).size());
        EXPECT_EQ(Read(u"Modem", key.c_str()), c.expected);
    }
}

TEST_F(GetSettingTest, SourceIsAskedInUtf8) {
    m_settings.Put("R\xC3\xA9seau", "Cl\xC3\xA9", "1");
    EXPECT_EQ(Read(u"R\u00E9seau", u"Cl\u00E9"), u"1");
    const auto requests = m_settings.Requests();
    // Stops the test before front() is called on an empty list, which would be undefined.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().first, "R\xC3\xA9seau");
    EXPECT_EQ(requests.front().second, "Cl\xC3\xA9");
}

TEST_F(GetSettingTest, TwoCallPattern) {
    m_settings.Put("Modem", "Init", "AT\xC3\xA9Z");  // 4 units
    // The stored value has 5 bytes but 4 UTF-16 units, so returning the source's byte length
    // instead of the converted length would fail here.
    CheckTwoCallPattern<WideChar>(u"AT\u00E9Z", kWideSentinel, [](WideChar* buffer, int capacity) {
        return CGlobalFunction::GetSetting(u"Modem", u"Init", buffer, capacity);
    });
}

TEST_F(GetSettingTest, MissingOrUnreadableSettingIsEmpty) {
    m_settings.Put("Modem", "Init", "ATZ");
    WideChar buffer[8] = {kWideSentinel};
    const struct {
        const char* label;
        const WideChar* section;
        const WideChar* key;
    } kCases[] = {
        {"missing key", u"Modem", u"Absent"},
        {"missing section", u"Absent", u"Init"},
        {"null section", nullptr, u"Init"},
        {"null key", u"Modem", nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(CGlobalFunction::GetSetting(c.section, c.key, nullptr, 0), 0);
        EXPECT_EQ(CGlobalFunction::GetSetting(c.section, c.key, buffer, 8), 0);
    }
}

TEST_F(GetSettingTest, NegativeLengthFromTheSourceIsEmpty) {
    // The source's negative answer must come out as 0, not be passed on or used as a size.
    m_settings.SetLength(-5);
    EXPECT_EQ(CGlobalFunction::GetSetting(u"Modem", u"Init", nullptr, 0), 0);
}

TEST_F(GetSettingTest, NoSourceMeansNoSettings) {
    m_settings.Put("Modem", "Init", "ATZ");
    CGlobalFunction::SetSettingsSource(nullptr, nullptr);
    WideChar buffer[8] = {kWideSentinel, kWideSentinel};
    EXPECT_EQ(CGlobalFunction::GetSetting(u"Modem", u"Init", nullptr, 0), 0);
    EXPECT_EQ(CGlobalFunction::GetSetting(u"Modem", u"Init", buffer, 8), 0);
    // The key exists in the store, so the empty log shows that the removed source was not
    // consulted, rather than asked without success.
    EXPECT_TRUE(m_settings.Requests().empty());
}

}  // namespace
