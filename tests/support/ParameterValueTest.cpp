// The typed parameter values: text -> value -> text, copy-out into callers' buffers, and the
// bounds every parse and copy keeps whatever the text holds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ParameterValue.h"
#include "TestSupport.h"

namespace {

// The tables below use literal sizes that presume an area of 1024 bytes: 2048 hex digits fill it,
// and 1023 characters plus a terminator do the same. A different area size means changing those
// rows too.
constexpr unsigned int kArea = PARAMETER::kValueAreaSize;
constexpr char kGuard = '#';

// Makes a table text readable in a failure message. A text above 48 characters is shown by its
// size and first 16 characters; that inner call is below the limit, so the recursion goes one
// level deep.
std::string Printable(const std::string& text) {
    if (text.size() > 48) {
        return "<" + std::to_string(text.size()) + " characters starting " + Printable(text.substr(0, 16)) + ">";
    }
    std::string out;
    // The unsigned type keeps bytes from 0x80 up positive, so 0xFF prints as \xFF and not as a
    // sign-extended \xFFFFFFFF. That also keeps each escape at four characters, which fit the
    // small buffer with their terminator.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            out += escaped;
        }
    }
    return "\"" + out + "\"";
}

// Looks at the whole area and not just at the stored length, so bytes left behind an emptied or
// shortened value are found.
bool AreaIsZero(PARAMETER& value) {
    const unsigned char* area = value.GetData();
    for (unsigned int i = 0; i < kArea; ++i) {
        if (area[i] != 0) {
            return false;
        }
    }
    return true;
}

// ---- BINARY ----

TEST(BinaryParameterTest, FromStringTable) {
    // There are two kinds of refusal. A wrong length, odd or above 2048 digits, leaves the earlier
    // value alone. A bad digit in a text of acceptable length empties the object, even when good
    // digits came first, as in "1234zz".
    struct Row {
        std::string text;
        bool ok;
        // After the call, starting from an object that holds the single byte 0xAB.
        std::string expectText;
        unsigned int expectLength;
    };
    // Two digits make one byte, so 2048 digits give exactly 1024 bytes. Printing uses capitals
    // whatever the case of the input, hence the second string for the expected text.
    const std::string full(2048, 'c');
    const std::string fullUpper(2048, 'C');
    const std::vector<Row> rows = {
        {"0aFf", true, "0AFF", 2},
        {"00", true, "00", 1},
        {"7f80", true, "7F80", 2},
        {"", true, "", 0},
        {"0", false, "AB", 1},              // odd length: unchanged
        {"123", false, "AB", 1},            // odd length: unchanged
        {"0g", false, "", 0},               // bad digit: empty
        {"12 4", false, "", 0},             // blank is no digit
        {"1234zz", false, "", 0},           // bad digit after good bytes: empty
        {std::string("12\0" "4", 4), false, "", 0},  // NUL is no digit
        {"0x12", false, "", 0},
        {full, true, fullUpper, 1024},      // fills the whole area
        {full + "cc", false, "AB", 1},      // one byte too many: unchanged
        {full + "c", false, "AB", 1},       // odd and too long: unchanged
        {std::string(2047, 'c'), false, "AB", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Printable(row.text));
        BINARY value;
        // Starting from a known byte separates the two refusals: "AB" afterwards means the value
        // was kept, and an empty text means it was dropped.
        ASSERT_TRUE(value.FromString("AB"));
        EXPECT_EQ(value.FromString(row.text), row.ok);
        EXPECT_EQ(value.ToString(), row.expectText);
        EXPECT_EQ(value.GetLength(), row.expectLength);
        EXPECT_EQ(value.IsEmpty(), row.expectLength == 0);
        if (row.expectLength == 0) {
            EXPECT_TRUE(AreaIsZero(value)) << "no half-parsed bytes stay behind";
        }
    }
}

// Comparing only with ToString could hide swapped digits if parsing and printing both swapped
// them, so the bytes themselves are checked. The first digit of a pair is the high half: "0a"
// becomes 0x0A.
TEST(BinaryParameterTest, DigitsBecomeBytesInOrder) {
    BINARY value;
    ASSERT_TRUE(value.FromString("0aFf"));
    ASSERT_EQ(value.GetLength(), 2u);
    EXPECT_EQ(value.GetData()[0], 0x0A);
    EXPECT_EQ(value.GetData()[1], 0xFF);
    EXPECT_EQ(value.GetData()[2], 0x00);
    EXPECT_EQ(value.ToString(), "0AFF");
}

TEST(BinaryParameterTest, FromTextCopiesRawBytesBelowTheAreaSize) {
    // One byte more than the area, so the rows up to kArea + 1 describe memory that exists. The
    // row with 0xFFFFFFFF does not, and depends on the size being refused before anything is read.
    std::vector<char> bytes(kArea + 1);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The odd step makes neighbouring bytes differ and goes through all 256 values before
        // repeating, so a copy shifted by a few bytes would fail the comparison.
        bytes[i] = static_cast<char>(i * 7 + 1);
    }
    // FromText takes the bytes as they are, without reading hex digits. Its limit is one byte
    // lower than that of FromString: kArea - 1 passes here, while FromString can fill all of
    // kArea. The largest unsigned size is there because a check that adds 1 to it would wrap to 0
    // and let it through.
    struct Row {
        const char* text;
        unsigned int size;
        bool ok;
        unsigned int expectLength;  // from an object holding the 3 bytes 01 02 03
    };
    const std::vector<Row> rows = {
        {bytes.data(), 5, true, 5},
        {bytes.data(), 0, true, 0},
        {bytes.data(), kArea - 1, true, kArea - 1},
        {bytes.data(), kArea, false, 3},
        {bytes.data(), kArea + 1, false, 3},
        {bytes.data(), 0xFFFFFFFFu, false, 3},
        {nullptr, 4, false, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("size " + std::to_string(row.size) + (row.text == nullptr ? " null" : ""));
        BINARY value;
        ASSERT_TRUE(value.FromString("010203"));
        EXPECT_EQ(value.FromText(row.text, row.size), row.ok);
        EXPECT_EQ(value.GetLength(), row.expectLength);
        if (row.ok) {
            EXPECT_EQ(std::memcmp(value.GetData(), row.text, row.size), 0);
            // Starts right behind the new value. For size 0 this covers the three earlier bytes as
            // well, so an empty copy must clear them.
            for (unsigned int i = row.size; i < kArea; ++i) {
                ASSERT_EQ(value.GetData()[i], 0) << "byte " << i << " left from the earlier value";
            }
        } else {
            EXPECT_EQ(value.ToString(), "010203");
        }
    }
}

// ---- STRING ----

TEST(StringParameterTest, FromStringTable) {
    struct Row {
        std::string text;
        bool ok;
        std::string expectText;  // from an object holding "previous"
        unsigned int expectLength;
    };
    // 1023 characters and the terminator fill the 1024 bytes. One character more is refused and
    // "previous" stays; the text is not cut to fit.
    const std::string longest(1023, 'x');
    const std::vector<Row> rows = {
        {"hello", true, "hello", 5},
        {"", true, "", 0},
        {"a", true, "a", 1},
        {longest, true, longest, 1023},
        {longest + "y", false, "previous", 8},
        {std::string(5000, 'z'), false, "previous", 8},
        // A text is what stands before its first NUL; the length counts every character.
        {std::string("a\0b", 3), true, "a", 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Printable(row.text));
        STRING value;
        ASSERT_TRUE(value.FromString("previous"));
        EXPECT_EQ(value.FromString(row.text), row.ok);
        EXPECT_EQ(value.ToString(), row.expectText);
        EXPECT_EQ(value.GetLength(), row.expectLength);
        if (row.ok) {
            // For the longest text this index is 1023, the last byte of the area, so the check
            // itself stays inside it.
            EXPECT_EQ(value.GetData()[row.text.size()], 0) << "terminated in the area";
            for (unsigned int i = static_cast<unsigned int>(row.text.size()); i < kArea; ++i) {
                // The assertion ends the test at the first stale byte instead of reporting up to a
                // thousand of them.
                ASSERT_EQ(value.GetData()[i], 0) << "byte " << i << " left from the earlier value";
            }
        }
    }
}

// The area is filled with 'r' before the call, so the terminator must be written by FromText
// itself and cannot come from an area that happened to be zero. The largest size puts it on the
// last byte.
TEST(StringParameterTest, FromTextAlwaysLeavesATerminatedText) {
    const std::string text(kArea + 8, 'q');
    for (unsigned int size : {0u, 1u, 7u, kArea - 2, kArea - 1}) {
        SCOPED_TRACE("size " + std::to_string(size));
        STRING value;
        // Whatever an earlier user left in the area of an empty object.
        std::memset(value.GetData(), 'r', kArea);
        // Writing into the area through GetData does not make the object non-empty; emptiness does
        // not follow from the area's content.
        ASSERT_TRUE(value.IsEmpty());
        ASSERT_TRUE(value.FromText(text.data(), size));
        EXPECT_EQ(value.GetLength(), size);
        EXPECT_EQ(value.GetData()[size], 0);
        EXPECT_EQ(value.ToString(), text.substr(0, size));
        // Size 0 leaves an empty object, and ToText returns false for an empty object, so there is
        // no copy to check.
        if (size > 0) {
            std::vector<char> out(size + 1 + 4, kGuard);
            ASSERT_TRUE(value.ToText(out.data(), size + 1));
            EXPECT_EQ(std::string(out.data()), text.substr(0, size));
            EXPECT_EQ(out[size + 1], kGuard);
        }
    }
}

// Size kArea is refused because its terminator would need a byte behind the area. A null pointer
// is refused even with size 0, so it is no way to empty the object: "kept" stays.
TEST(StringParameterTest, FromTextRefusesWhatDoesNotFitOrIsNotThere) {
    const std::string text(kArea + 1, 'q');
    struct Row {
        const char* text;
        unsigned int size;
    };
    for (const Row& row : {Row{text.data(), kArea}, Row{text.data(), kArea + 1}, Row{text.data(), 0xFFFFFFFFu},
                           Row{nullptr, 3}, Row{nullptr, 0}}) {
        SCOPED_TRACE("size " + std::to_string(row.size) + (row.text == nullptr ? " null" : ""));
        STRING value;
        ASSERT_TRUE(value.FromString("kept"));
        EXPECT_FALSE(value.FromText(row.text, row.size));
        EXPECT_EQ(value.ToString(), "kept");
        EXPECT_EQ(value.GetLength(), 4u);
    }
}

// "hello" needs 6 bytes. An output size of 5 would hold the letters but not the terminator, and
// then nothing is written at all, not even a shortened text.
TEST(StringParameterTest, ToTextNeedsRoomForTheTerminator) {
    STRING value;
    ASSERT_TRUE(value.FromString("hello"));
    struct Row {
        unsigned int outSize;
        bool ok;
    };
    for (const Row& row : {Row{0, false}, Row{4, false}, Row{5, false}, Row{6, true}, Row{7, true}}) {
        SCOPED_TRACE("outSize " + std::to_string(row.outSize));
        // The four extra bytes catch an overrun and also give the row with size 0 a real buffer,
        // so its refusal is due to the size.
        std::vector<char> out(row.outSize + 4, kGuard);
        EXPECT_EQ(value.ToText(out.data(), row.outSize), row.ok);
        if (row.ok) {
            // The explicit length 6 brings the terminator into the comparison.
            EXPECT_EQ(std::string(out.data(), 6), std::string("hello\0", 6));
            for (size_t i = 6; i < out.size(); ++i) {
                EXPECT_EQ(out[i], kGuard) << "byte " << i;
            }
        } else {
            EXPECT_EQ(std::string(out.begin(), out.end()), std::string(out.size(), kGuard)) << "nothing written";
        }
    }
}

// The rows with a trailing blank and with "Dial" would pass as equal if only the shorter length
// were compared.
TEST(StringParameterTest, EqualsComparesTheStoredText) {
    struct Row {
        std::string stored;
        std::string other;
        bool equal;
    };
    const std::vector<Row> rows = {
        {"DialUp", "DialUp", true},
        {"DialUp", "dialup", false},
        {"DialUp", "DialUp ", false},
        {"DialUp", "Dial", false},
        {"", "", false},  // an empty object equals nothing
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Printable(row.stored) + " vs " + Printable(row.other));
        STRING value;
        ASSERT_TRUE(value.FromString(row.stored));
        EXPECT_EQ(value.Equals(row.other), row.equal);
    }
}

// ---- NUMERIC ----

struct IntegerRow {
    std::string text;
    // Signed, because GetInteger returns the 64 stored bits as a signed number. A HEX row with
    // sixteen f digits therefore expects -1.
    int64_t expectValue;
    std::string expectText;
};

// Reading skips leading white space, takes one sign and stops at the first other character, so "-
// 5" gives 0. Values beyond 64 bits stop at the nearest limit instead of wrapping. Printing shows
// the same bits as unsigned: -5 becomes 2^64 - 5, and INT64_MIN becomes 2^63.
TEST(NumericParameterTest, FromStringReadsLikeAtoi64AndPrintsUnsigned) {
    const std::vector<IntegerRow> rows = {
        {"0", 0, "0"},
        {"255", 255, "255"},
        {"+17", 17, "17"},
        {"-5", -5, "18446744073709551611"},
        {"-1", -1, "18446744073709551615"},
        {" \t\n42abc", 42, "42"},
        {"12 34", 12, "12"},
        {"1e5", 1, "1"},
        {"abc", 0, "0"},
        {"- 5", 0, "0"},
        {"+-5", 0, "0"},
        {"-", 0, "0"},
        {"0000000000000000000000000000000000007", 7, "7"},
        {"9223372036854775807", INT64_MAX, "9223372036854775807"},
        {"9223372036854775808", INT64_MAX, "9223372036854775807"},
        {"18446744073709551616", INT64_MAX, "9223372036854775807"},
        {"99999999999999999999999999999999999999", INT64_MAX, "9223372036854775807"},
        {"-9223372036854775808", INT64_MIN, "9223372036854775808"},
        {"-9223372036854775809", INT64_MIN, "9223372036854775808"},
        {"-99999999999999999999999999999999999999", INT64_MIN, "9223372036854775808"},
        {std::string("12\0" "34", 5), 12, "12"},
    };
    for (const IntegerRow& row : rows) {
        SCOPED_TRACE(Printable(row.text));
        NUMERIC value;
        // A text without any number, such as "abc", also returns true and stores 0, so the result
        // does not tell a caller whether digits were found.
        EXPECT_TRUE(value.FromString(row.text));
        EXPECT_EQ(value.GetInteger(), row.expectValue);
        EXPECT_EQ(value.ToString(), row.expectText);
        // After parsing, the length belongs to the input and not to the printed number. "-5" has
        // length 2 but prints as 20 characters, so this length must not be used to size an output
        // buffer.
        EXPECT_EQ(value.GetLength(), row.text.size()) << "the length of the parsed text";
        EXPECT_FALSE(value.IsEmpty());
    }
}

TEST(NumericParameterTest, EmptyTextGivesAnEmptyObject) {
    NUMERIC value;
    // A value is set first so that the empty text has something to remove; on a new object the
    // checks would pass without any work done.
    value.Set(99);
    EXPECT_TRUE(value.FromString(""));
    EXPECT_TRUE(value.IsEmpty());
    EXPECT_EQ(value.GetInteger(), 0);
    EXPECT_EQ(value.ToString(), "");
    char out[8];
    EXPECT_FALSE(value.ToText(out, sizeof(out)));
}

// The text must end with a NUL, since the size does not limit the reading: size 0 still gives
// 1234. A null pointer is refused and the earlier number stays.
TEST(NumericParameterTest, FromTextReadsToTheTerminatorAndRefusesNull) {
    NUMERIC value;
    EXPECT_TRUE(value.FromText("1234", 0)) << "the size is not used";
    EXPECT_EQ(value.GetInteger(), 1234);
    EXPECT_EQ(value.GetLength(), 4u);
    EXPECT_FALSE(value.FromText(nullptr, 4));
    EXPECT_EQ(value.GetInteger(), 1234);
}

TEST(NumericParameterTest, SetEqualsAndConversion) {
    // Set takes the length from the printed decimal number, so 0 has length 1 and the largest
    // value 20. This differs from parsing, where the input text decides.
    struct Row {
        uint64_t value;
        unsigned int expectLength;
    };
    for (const Row& row : {Row{0, 1}, Row{9, 1}, Row{10, 2}, Row{12345, 5}, Row{UINT64_MAX, 20}}) {
        SCOPED_TRACE(row.value);
        NUMERIC value;
        EXPECT_FALSE(value.Equals(row.value)) << "an empty object equals nothing";
        value.Set(row.value);
        EXPECT_EQ(value.GetLength(), row.expectLength);
        EXPECT_TRUE(value.Equals(row.value));
        // For the largest value the addition wraps to 0, which is well defined for unsigned
        // numbers and still a different value.
        EXPECT_FALSE(value.Equals(row.value + 1));
        EXPECT_EQ(static_cast<int64_t>(value), static_cast<int64_t>(row.value));
        EXPECT_EQ(value.ToString(), std::to_string(row.value));
    }
}

// ---- HEX ----

TEST(HexParameterTest, FromStringReadsLeadingDigits) {
    // Reading stops at the first character that is no hex digit, so "0x1f" yields only its leading
    // 0. Every further digit pushes the earlier ones up by four bits, and what passes 64 bits is
    // lost: "123456789abcdef01" loses its leading 1. NUMERIC instead stops at its limit.
    const std::vector<IntegerRow> rows = {
        {"ff", 255, "ff"},
        {"FF", 255, "ff"},
        {"0", 0, "0"},
        {"00000a", 10, "a"},
        {"1fz", 31, "1f"},
        {"0x1f", 0, "0"},  // no prefix is read
        {" 1", 0, "0"},    // nor white space
        {"-1", 0, "0"},
        {"g", 0, "0"},
        {"DeadBeef", 0xDEADBEEF, "deadbeef"},
        {"ffffffffffffffff", -1, "ffffffffffffffff"},
        // More than 16 digits keep the last 16.
        {"1ffffffffffffffff", -1, "ffffffffffffffff"},
        {"123456789abcdef01", 0x23456789abcdef01, "23456789abcdef01"},
        {std::string(300, 'f') + "0", static_cast<int64_t>(0xfffffffffffffff0u), "fffffffffffffff0"},
    };
    for (const IntegerRow& row : rows) {
        SCOPED_TRACE(Printable(row.text));
        HEX value;
        EXPECT_TRUE(value.FromString(row.text));
        EXPECT_EQ(value.GetInteger(), row.expectValue);
        EXPECT_EQ(value.ToString(), row.expectText);
        // As with NUMERIC, all characters of the input count, including digits that were pushed
        // out: the last row has length 301 but prints 16 digits.
        EXPECT_EQ(value.GetLength(), row.text.size());
    }
}

TEST(HexParameterTest, SetEqualsAndConversion) {
    struct Row {
        uint64_t value;
        // The number of hex digits without leading zeros; zero itself counts as one digit.
        unsigned int expectLength;
        std::string expectText;
    };
    const std::vector<Row> rows = {
        {0, 1, "0"}, {0xf, 1, "f"}, {0x10, 2, "10"}, {0xabc, 3, "abc"}, {UINT64_MAX, 16, "ffffffffffffffff"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expectText);
        HEX value;
        EXPECT_FALSE(value.Equals(row.value));
        value.Set(row.value);
        EXPECT_EQ(value.GetLength(), row.expectLength);
        EXPECT_EQ(value.ToString(), row.expectText);
        EXPECT_TRUE(value.Equals(row.value));
        // Flipping the lowest bit always gives another value and cannot wrap, unlike adding 1.
        EXPECT_FALSE(value.Equals(row.value ^ 1));
        EXPECT_EQ(static_cast<int64_t>(value), static_cast<int64_t>(row.value));
    }
    HEX value;
    EXPECT_TRUE(value.FromString(""));
    EXPECT_TRUE(value.IsEmpty());
    EXPECT_EQ(value.ToString(), "");
}

// ---- RANGE ----

TEST(RangeParameterTest, FromStringTable) {
    // The first and last characters are dropped without a look at them, and the first hyphen in
    // what remains separates the bounds. Each bound is read as a decimal number held within 32
    // bits, with no digits meaning 0. Without such a hyphen the call fails and the earlier bounds
    // stay.
    struct Row {
        std::string text;
        bool ok;
        int32_t lower;  // from an object holding (1-2)
        int32_t upper;
    };
    // "5-10" loses its 5 and its 0, leaving "-1": nothing before the hyphen gives 0, and behind it
    // stands 1. "(-5-10)" leaves "-5-10", so the lower bound is again 0 and the upper reading
    // stops at the second hyphen with 5. In "(5-" and "-5)" the hyphen is one of the dropped
    // characters and does not count.
    const std::vector<Row> rows = {
        {"(5-10)", true, 5, 10},
        {"5-10", true, 0, 1},  // the first and the last character are skipped unseen
        {"(0-0)", true, 0, 0},
        {"(10-5)", true, 10, 5},  // min > max is stored as given
        {"[ 7-  8]", true, 7, 8},
        {"(a-b)", true, 0, 0},
        {"(-)", true, 0, 0},
        {"(-5-10)", true, 0, 5},  // the first hyphen separates
        {"(5--10)", true, 5, -10},
        {"(2147483647-2147483648)", true, INT32_MAX, INT32_MAX},
        {"(99999999999--99999999999)", true, INT32_MAX, INT32_MIN},
        {"(4294967301-1)", true, INT32_MAX, 1},  // saturates, does not wrap to 5
        // No hyphen between the first and the last character: no range.
        {"", false, 1, 2},
        {"(", false, 1, 2},
        {"5", false, 1, 2},
        {"-", false, 1, 2},
        {"--", false, 1, 2},
        {"()", false, 1, 2},
        {"(5)", false, 1, 2},
        {"(5-", false, 1, 2},
        {"-5)", false, 1, 2},
        {"(510)", false, 1, 2},
        {std::string(4000, '('), false, 1, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Printable(row.text));
        RANGE value;
        value.Set(1, 2);
        EXPECT_EQ(value.FromString(row.text), row.ok);
        EXPECT_EQ(value.GetLower(), row.lower);
        EXPECT_EQ(value.GetUpper(), row.upper);
        // The length is 8 after success and failure alike: it is the size of two 32-bit bounds,
        // not the number of characters in the text.
        EXPECT_EQ(value.GetLength(), 8u);
    }
}

// A negative bound is widened with its sign and then printed as unsigned, so -5 appears as 2^64 -
// 5 and INT32_MIN as 2^64 - 2^31.
TEST(RangeParameterTest, ToStringPrintsBoundsWidenedToUnsigned64) {
    struct Row {
        int32_t lower;
        int32_t upper;
        std::string expectText;
    };
    const std::vector<Row> rows = {
        {5, 10, "(5-10)"},
        {0, 0, "(0-0)"},
        {10, 5, "(10-5)"},
        {INT32_MAX, INT32_MAX, "(2147483647-2147483647)"},
        {-5, 3, "(18446744073709551611-3)"},
        {INT32_MIN, -1, "(18446744071562067968-18446744073709551615)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expectText);
        RANGE value;
        value.Set(row.lower, row.upper);
        EXPECT_EQ(value.ToString(), row.expectText);
        EXPECT_TRUE(value.Equals(row.lower, row.upper));
        // Flipping one bit changes either bound without the signed overflow that adding 1 to
        // INT32_MAX would cause.
        EXPECT_FALSE(value.Equals(row.lower, row.upper ^ 1));
        EXPECT_FALSE(value.Equals(row.lower ^ 1, row.upper));
        RANGE again;
        ASSERT_TRUE(again.FromString(value.ToString()));
        // A negative bound prints as a number far above the 32-bit range, so reading it back
        // cannot restore it. Parsing the text still succeeds, which is why only the comparison is
        // limited to non-negative bounds.
        if (row.lower >= 0 && row.upper >= 0) {
            EXPECT_TRUE(again.Equals(row.lower, row.upper)) << "non-negative bounds come back";
        }
    }
}

TEST(RangeParameterTest, EmptyAndFromText) {
    RANGE value;
    EXPECT_TRUE(value.IsEmpty());
    EXPECT_EQ(value.ToString(), "");
    EXPECT_FALSE(value.Equals(0, 0)) << "an empty object equals nothing";
    EXPECT_TRUE(value.FromText("(3-4)", 0));
    EXPECT_TRUE(value.Equals(3, 4));
    EXPECT_FALSE(value.FromText(nullptr, 5));
    // "(34)" has no hyphen between its outer characters. Both refusals, this one and the null
    // pointer, must leave (3-4) in place, as the last check shows.
    EXPECT_FALSE(value.FromText("(34)", 4));
    EXPECT_TRUE(value.Equals(3, 4));
}

// ---- REAL ----

TEST(RealParameterTest, FromStringPrintsWithTheTextLengthAsDigits) {
    // After parsing, the length of the input serves as the number of significant digits for
    // printing. "3.14" gives 4 digits, enough to show 3.14 without its rounding error. "255" gives
    // 3 and prints "255.", since trailing zeros go but the point stays. "3.14000" gives 7 and
    // still prints "3.14".
    struct Row {
        std::string text;
        double expectValue;
        std::string expectText;
    };
    const std::vector<Row> rows = {
        {"3.14", 3.14, "3.14"},
        {"255", 255.0, "255."},  // a whole number keeps its decimal point
        {"100", 100.0, "100."},
        {"0.5", 0.5, "0.5"},
        {"-2.5", -2.5, "-2.5"},
        {"12345.678", 12345.678, "12345.678"},
        {"1e20", 1e20, "1.e+20"},
        {"0.00001", 1e-5, "1.e-05"},
        {"1234", 1234.0, "1234."},
        {"12345", 12345.0, "12345."},
        {"3.14159", 3.14159, "3.14159"},
        {"3.14000", 3.14, "3.14"},
        {"abc", 0.0, "0."},
        {"  7.5x", 7.5, "7.5"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Printable(row.text));
        REAL value;
        EXPECT_TRUE(value.FromString(row.text));
        // An exact comparison of doubles: the parsed text must give the very same value as the
        // literal in the table.
        EXPECT_EQ(value.GetValue(), row.expectValue);
        EXPECT_EQ(value.GetLength(), row.text.size());
        EXPECT_EQ(value.ToString(), row.expectText);
    }
}

// One object goes through all steps, so each result must replace the one before. Too large a
// number is accepted and becomes an infinity with its sign, and the empty text then has to remove
// that infinity.
TEST(RealParameterTest, OutOfRangeAndEmptyTexts) {
    REAL value;
    EXPECT_TRUE(value.FromString("1e999"));
    EXPECT_TRUE(std::isinf(value.GetValue()));
    EXPECT_EQ(value.ToString(), "inf");
    EXPECT_TRUE(value.FromString("-1e999"));
    EXPECT_EQ(value.ToString(), "-inf");
    EXPECT_TRUE(value.FromString(""));
    EXPECT_TRUE(value.IsEmpty());
    EXPECT_EQ(value.GetValue(), 0.0);
    EXPECT_EQ(value.ToString(), "");
    EXPECT_FALSE(value.FromText(nullptr, 1));
    // As with the other number kinds the size is not used, so 0 still reads the whole text.
    EXPECT_TRUE(value.FromText("2.25", 0));
    EXPECT_EQ(value.GetValue(), 2.25);
}

// Copying out prints with up to 341 digits and so shows the exact value of the double, not the
// text it was read from. 0.5 is exact in binary and stays short, while 3.14 grows from 4
// characters to 53.
TEST(RealParameterTest, CopyOutUses341DigitsAndTakesThatLength) {
    struct Row {
        std::string text;
        std::string expectCopy;
    };
    const std::vector<Row> rows = {
        {"0.5", "0.5"},
        {"255", "255."},
        {"3.14", "3.140000000000000124344978758017532527446746826171875"},
        {"0.1", "0.1000000000000000055511151231257827021181583404541015625"},
        {"1e300", "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864"
                  "0437044438328838781769425232353604305756447921847867069828483872009265758037378302337947880900593689"
                  "53234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Printable(row.text));
        REAL value;
        ASSERT_TRUE(value.FromString(row.text));
        std::vector<char> out(row.expectCopy.size() + 4, kGuard);
        // The output size is exactly the length of the text, which is enough because no terminator
        // is written. A caller who needs one must add it.
        ASSERT_TRUE(value.ToText(out.data(), static_cast<unsigned int>(row.expectCopy.size())));
        EXPECT_EQ(std::string(out.data(), row.expectCopy.size()), row.expectCopy);
        EXPECT_EQ(out[row.expectCopy.size()], kGuard) << "no terminator";
        // ToText changes the object: the stored length becomes that of the long text. ToString
        // then prints the long form as well, so its result depends on whether a copy was made
        // before.
        EXPECT_EQ(value.GetLength(), row.expectCopy.size());
        EXPECT_EQ(value.ToString(), row.expectCopy);
    }
}

TEST(RealParameterTest, SetEqualsAndGetValue) {
    // Set uses the long form from the start: 3.14 has length 53 at once, not 4. The point counts
    // too, which gives 0.0 a length of 2 for "0." and 255.0 a length of 4.
    struct Row {
        double value;
        unsigned int expectLength;
    };
    for (const Row& row : {Row{0.5, 3}, Row{255.0, 4}, Row{0.0, 2}, Row{-1.0, 3},
                           Row{3.14, 53}}) {
        SCOPED_TRACE(row.value);
        REAL value;
        EXPECT_FALSE(value.Equals(row.value)) << "an empty object equals nothing";
        EXPECT_EQ(value.GetValue(), 0.0);
        value.Set(row.value);
        EXPECT_EQ(value.GetLength(), row.expectLength);
        EXPECT_TRUE(value.Equals(row.value));
        // The next representable double is already unequal, so Equals allows no tolerance.
        EXPECT_FALSE(value.Equals(std::nextafter(row.value, 1e9)));
        EXPECT_EQ(value.GetValue(), row.value);
    }
}

// The exponent form appears when the whole part has more digits than requested: 255 with 3 digits
// stays "255.", with 2 it is rounded to "2.6e+02". The sign of negative zero is kept.
TEST(GcvtTest, SignificantDigitsAndTheDecimalPoint) {
    struct Row {
        double value;
        int digits;
        std::string expectText;
    };
    const std::vector<Row> rows = {
        {3.14, 4, "3.14"},
        {255.0, 3, "255."},
        {255.0, 2, "2.6e+02"},
        {1000.0, 1, "1.e+03"},
        {0.0, 1, "0."},
        {-0.0, 3, "-0."},
        {7.0, 0, "7."},   // fewer than one digit counts as one
        {7.0, -5, "7."},
        {0.1, 341, "0.1000000000000000055511151231257827021181583404541015625"},
        // Beyond the digits a double has the text stays the same: no overflow of the precision.
        {0.1, std::numeric_limits<int>::max(), "0.1000000000000000055511151231257827021181583404541015625"},
        {HUGE_VAL, 5, "inf"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expectText + " with " + std::to_string(row.digits));
        EXPECT_EQ(parameter_text::Gcvt(row.value, row.digits), row.expectText);
    }
    EXPECT_GT(parameter_text::Gcvt(4.9406564584124654e-324, 341).size(), 341u) << "the smallest value in full";
}

// The array has no terminator, so the size alone ends the reading: 3 of the 5 digits give 123.
// Size 0 and a null pointer both give 0, the same as a text that holds a zero.
TEST(DecimalReaderTest, ReadsNoFurtherThanItsSize) {
    const char digits[] = {'1', '2', '3', '4', '5'};  // not terminated
    EXPECT_EQ(parameter_text::Atoi64(digits, 3), 123);
    EXPECT_EQ(parameter_text::Atoi64(digits, 0), 0);
    EXPECT_EQ(parameter_text::Atol32(digits, sizeof(digits)), 12345);
    EXPECT_EQ(parameter_text::Atol32(nullptr, 4), 0);
    EXPECT_EQ(parameter_text::Atoi64(nullptr, 4), 0);
}

// ---- all kinds ----

struct Kind {
    const char* name;
    // The deleter is a plain function pointer, so every kind fits the same pointer type and can
    // stand in one list.
    std::function<std::unique_ptr<PARAMETER, void (*)(PARAMETER*)>()> make;
};

// Creates a T but hands it out as its base. The deleter casts back to T before deleting, so the
// right destructor runs whether or not the base has a virtual one. The lambda captures nothing and
// therefore converts to the function pointer.
template <class T>
std::unique_ptr<PARAMETER, void (*)(PARAMETER*)> Make() {
    return std::unique_ptr<PARAMETER, void (*)(PARAMETER*)>(new T(), [](PARAMETER* p) { delete static_cast<T*>(p); });
}

// The order of this list matters: the tests below match their expected types and sample texts to
// it by index. A new kind needs an entry at the same position in each of those arrays.
const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        {"BINARY", Make<BINARY>}, {"STRING", Make<STRING>}, {"NUMERIC", Make<NUMERIC>},
        {"RANGE", Make<RANGE>},   {"HEX", Make<HEX>},       {"REAL", Make<REAL>},
    };
    return kinds;
}

TEST(ParameterTest, TypesAndTheEmptyStartingState) {
    // One number for each entry of Kinds(), in the same order. The values are not consecutive; 4
    // is skipped, so they cannot be derived from the index.
    const int expectTypes[] = {1, 2, 3, 5, 6, 7};
    for (size_t i = 0; i < Kinds().size(); ++i) {
        SCOPED_TRACE(Kinds()[i].name);
        auto value = Kinds()[i].make();
        EXPECT_EQ(value->GetType(), expectTypes[i]);
        EXPECT_TRUE(value->IsEmpty());
        EXPECT_EQ(value->GetLength(), 0u);
        EXPECT_EQ(value->ToString(), "");
        EXPECT_EQ(value->GetInteger(), 0);
        EXPECT_TRUE(AreaIsZero(*value));
        char out[16];
        std::memset(out, kGuard, sizeof(out));
        // An empty object refuses the copy although 16 bytes would be plenty, and leaves the
        // buffer as it was.
        EXPECT_FALSE(value->ToText(out, sizeof(out)));
        EXPECT_EQ(out[0], kGuard);
        // The area must be aligned for 64-bit access, as its first 64 bits are read as an integer.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(value->GetData()) % alignof(uint64_t), 0u);
    }
}

// Filling the area with 0x5A shows that the zero comes from the object being empty and not from
// zero bytes. Code reading the area without that check would return 0x5A5A5A5A5A5A5A5A.
TEST(ParameterTest, GetIntegerIsZeroForAnEmptyObjectWhateverTheAreaHolds) {
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        auto value = kind.make();
        std::memset(value->GetData(), 0x5A, kArea);
        EXPECT_EQ(value->GetInteger(), 0);
    }
    HEX hex;
    ASSERT_TRUE(hex.FromString("ff"));
    EXPECT_EQ(hex.GetInteger(), 255);
    BINARY binary;
    // The first byte, 01, is the lowest and the eighth, 80, the highest, so the expected number
    // holds on a little-endian machine.
    ASSERT_TRUE(binary.FromString("0100000000000080"));
    EXPECT_EQ(static_cast<uint64_t>(binary.GetInteger()), 0x8000000000000001u) << "the first 64 bits of the area";
}

// The same assignment through the base must reach the parser of the actual kind: "0aff" is read as
// bytes and comes back as "0AFF", while STRING returns its text unchanged. Clear must then wipe
// the area as well as the length.
TEST(ParameterTest, ClearAndAssignmentThroughTheBase) {
    struct Row {
        const char* text;
        std::string expectText;
    };
    // The entries follow the order of Kinds(), each with a text that its own kind accepts.
    const Row rows[] = {{"0aff", "0AFF"}, {"text", "text"}, {"42", "42"}, {"(1-2)", "(1-2)"}, {"ff", "ff"},
                        {"0.5", "0.5"}};
    for (size_t i = 0; i < Kinds().size(); ++i) {
        SCOPED_TRACE(Kinds()[i].name);
        auto value = Kinds()[i].make();
        PARAMETER& base = *value;
        base = NarrowString(rows[i].text);
        EXPECT_FALSE(base.IsEmpty());
        EXPECT_EQ(base.ToString(), rows[i].expectText);
        base.Clear();
        EXPECT_TRUE(base.IsEmpty());
        EXPECT_EQ(base.GetLength(), 0u);
        EXPECT_EQ(base.ToString(), "");
        EXPECT_TRUE(AreaIsZero(base));
    }
    NUMERIC numeric;
    numeric = NarrowString("77");
    EXPECT_EQ(numeric.GetInteger(), 77);
    // The result of the assignment can be used at once and already holds the new number.
    EXPECT_TRUE((numeric = NarrowString("78")).Equals(78));
}

// A copy is all or nothing: one byte too few writes nothing, and one byte to spare stays
// untouched. Only STRING adds a terminator, so "abc" needs 4 bytes while the number "255" needs 3.
// The row with -1 needs 20 bytes although its input had two characters.
TEST(ParameterTest, CopyOutTakesExactlyWhatFits) {
    struct Row {
        const char* kind;
        std::function<std::unique_ptr<PARAMETER, void (*)(PARAMETER*)>()> make;
        std::string bytes;  // what a successful copy writes, terminator included
    };
    const std::vector<Row> rows = {
        {"BINARY", [] { auto v = Make<BINARY>(); v->FromString("0aff"); return v; }, "\x0a\xff"},
        {"STRING", [] { auto v = Make<STRING>(); v->FromString("abc"); return v; }, std::string("abc\0", 4)},
        {"NUMERIC", [] { auto v = Make<NUMERIC>(); v->FromString("255"); return v; }, "255"},
        {"NUMERIC -1", [] { auto v = Make<NUMERIC>(); v->FromString("-1"); return v; }, "18446744073709551615"},
        {"RANGE", [] { auto v = Make<RANGE>(); v->FromString("(5-10)"); return v; }, "(5-10)"},
        {"HEX", [] { auto v = Make<HEX>(); v->FromString("FF"); return v; }, "ff"},
        {"REAL", [] { auto v = Make<REAL>(); v->FromString("0.5"); return v; }, "0.5"},
    };
    for (const Row& row : rows) {
        const unsigned int needed = static_cast<unsigned int>(row.bytes.size());
        struct Size {
            unsigned int outSize;
            bool ok;
        };
        // The shortest entry has 2 bytes, so needed - 1 cannot wrap below zero.
        for (const Size& size : {Size{needed - 1, false}, Size{needed, true}, Size{needed + 1, true}, Size{0, false}}) {
            SCOPED_TRACE(std::string(row.kind) + ", outSize " + std::to_string(size.outSize));
            // A new object for each size, because a successful copy can change the object, as REAL
            // does with its length.
            auto value = row.make();
            // The extra bytes serve as guards and keep the pointer valid for size 0, so that case
            // tests the size and not a null buffer.
            std::vector<char> out(size.outSize + 8, kGuard);
            EXPECT_EQ(value->ToText(out.data(), size.outSize), size.ok);
            if (size.ok) {
                EXPECT_EQ(std::string(out.data(), needed), row.bytes);
                for (size_t i = needed; i < out.size(); ++i) {
                    EXPECT_EQ(out[i], kGuard) << "byte " << i << " written";
                }
            } else {
                EXPECT_EQ(std::string(out.begin(), out.end()), std::string(out.size(), kGuard)) << "nothing written";
            }
        }
        SCOPED_TRACE(std::string(row.kind) + ", null buffer");
        // The size would be sufficient, so the refusal can only come from the null pointer.
        EXPECT_FALSE(row.make()->ToText(nullptr, needed + 1));
    }
}

// Both kinds need exactly kArea bytes at their largest, for different reasons: BINARY fills the
// area with data, STRING has 1023 characters and a terminator. With one byte less both are
// refused, though the characters of the text alone would fit.
TEST(ParameterTest, LargestValuesCopyOutWithinTheirBuffers) {
    BINARY binary;
    ASSERT_TRUE(binary.FromString(std::string(2048, 'e')));
    std::vector<char> bytes(kArea);
    ASSERT_TRUE(binary.ToText(bytes.data(), kArea));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(kArea, '\xee'));
    EXPECT_FALSE(binary.ToText(bytes.data(), kArea - 1));

    STRING text;
    ASSERT_TRUE(text.FromString(std::string(1023, 's')));
    std::vector<char> chars(kArea);
    EXPECT_FALSE(text.ToText(chars.data(), kArea - 1));
    ASSERT_TRUE(text.ToText(chars.data(), kArea));
    EXPECT_EQ(std::string(chars.data()), std::string(1023, 's'));
}

TEST(ParameterTest, ParsingWritesNoTrace) {
    // Created before the first parse so that it covers all calls below. They go through a bad
    // digit, an odd length, a text that is too long, a null pointer, a missing hyphen and a number
    // beyond 64 bits, then a success and a Clear. Callers learn of a refusal from the return value
    // alone.
    dialup_test::TraceCapture traces;
    BINARY binary;
    binary.FromString("zz");
    binary.FromString("abc");
    STRING text;
    text.FromString(std::string(2000, 'x'));
    text.FromText(nullptr, 2);
    RANGE range;
    range.FromString("(");
    NUMERIC numeric;
    numeric.FromString("999999999999999999999999");
    binary.FromString("00");
    binary.Clear();
    EXPECT_TRUE(traces.Lines().empty());
}

}  // namespace
