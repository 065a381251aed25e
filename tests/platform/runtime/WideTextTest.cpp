/*
 * Checks the two UTF-16 helpers, number parsing and string length, against tables and hand-built
 * strings, including null pointers and values outside the int range.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "MoxiRuntime.h"

namespace {

// Turns each char into one code unit, which is right for ASCII input only.
std::u16string Widen(const char* ascii) { return std::u16string(ascii, ascii + std::char_traits<char>::length(ascii)); }

TEST(WideTextTest, WtoiReadsTheLeadingDecimalValue) {
    const struct {
        const char* text;
        int expected;
    } kCases[] = {
        {"", 0},
        {"0", 0},
        {"42", 42},
        {"-17", -17},
        {"+5", 5},
        {"  12abc", 12},
        {"\t\r\n 7", 7},
        {"abc", 0},
        {"-", 0},
        {"--5", 0},
        {"+-5", 0},
        {"- 5", 0},
        {"12 34", 12},
        {"-0", 0},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"-99999999999", INT_MIN},
    };
    // Values beyond int stick at the nearest limit, so 2147483648 gives INT_MAX; text without
    // leading digits gives 0.
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        const std::u16string wide = Widen(c.text);
        EXPECT_EQ(MOXI_wtoi(wide.c_str()), c.expected);
    }
}

TEST(WideTextTest, WtoiStopsAtNonAsciiDigits) {
    const std::u16string text{u'4', 0x0663, u'2'};  // an Arabic-Indic three in between
    EXPECT_EQ(MOXI_wtoi(text.c_str()), 4);
    EXPECT_EQ(MOXI_wtoi(nullptr), 0);
}

TEST(WideTextTest, WcslenCountsCodeUnits) {
    EXPECT_EQ(MOXI_wcslen(nullptr), 0);
    EXPECT_EQ(MOXI_wcslen(u""), 0);
    EXPECT_EQ(MOXI_wcslen(u"ATDT"), 4);
    // The last two units are a surrogate pair for one character, yet they count as two, making 3.
    const std::u16string pair{u'a', 0xD83D, 0xDE00};
    EXPECT_EQ(MOXI_wcslen(pair.c_str()), 3);
    // Counting ends at the first zero, so the c behind it is not seen.
    const WideChar embedded[] = {u'a', u'b', 0, u'c', 0};
    EXPECT_EQ(MOXI_wcslen(embedded), 2);
}

}  // namespace
