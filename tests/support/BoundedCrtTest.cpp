// The bounded copy and format functions of the C run-time, with their Windows meaning.
#include <array>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "BoundedCrt.h"

namespace {

// The guard and the old filler differ from zero and from the capital letters copied into the
// buffer, so each byte left after a call shows whether it was untouched, copied or cleared.
constexpr char kGuard = '#';
constexpr char kOld = 'o';
constexpr size_t kLead = 4;
constexpr size_t kDestSize = 8;

// An 8-byte destination holding "oooooooo" between guard bytes.
struct Guarded {
    // The destination takes indices 4 to 11, with 4 guard bytes before it and 12 after. A copy
    // that runs one byte over lands on index 12 and is noticed there instead of damaging other
    // memory.
    std::array<char, 24> bytes;
    Guarded() {
        bytes.fill(kGuard);
        for (size_t i = 0; i < kDestSize; ++i) {
            bytes[kLead + i] = kOld;
        }
    }
    char* Dest() { return bytes.data() + kLead; }
    // The explicit size keeps NUL bytes in the result, so cleared bytes can be compared as well as
    // letters.
    std::string DestBytes() const { return std::string(bytes.data() + kLead, kDestSize); }
    bool GuardsIntact() const {
        for (size_t i = 0; i < bytes.size(); ++i) {
            if ((i < kLead || i >= kLead + kDestSize) && bytes[i] != kGuard) {
                return false;
            }
        }
        return true;
    }
};

// Without the size, a string built from "\0\0\0\0oooo" would stop at its first NUL and be empty.
std::string Bytes(const char* text, size_t size) { return std::string(text, size); }

struct MemcpyCase {
    const char* name;
    bool bNullDest;
    bool bNullSrc;
    // This is the capacity reported to the function, not the real one. The row with 4 reports less
    // than the 8 bytes present, so clearing must stop after four and leave "oooo" behind.
    size_t destSize;
    size_t count;
    int expected;
    std::string dest;  // the 8 destination bytes afterwards (for a non-null destination)
};

}  // namespace

// A zero count succeeds before the pointers or the capacity matter, even with both pointers null.
// Any other refusal with a destination clears the whole reported capacity, and a null source does
// so too.
TEST(BoundedCrtTest, MemcpySCopiesWhatFitsAndClearsTheDestinationOtherwise) {
    const std::string zeros(kDestSize, '\0');
    const MemcpyCase cases[] = {
        {"exact fit", false, false, 8, 8, 0, "ABCDEFGH"},
        {"one less than the capacity", false, false, 8, 7, 0, "ABCDEFGo"},
        {"one too many", false, false, 8, 9, ERANGE, zeros},
        {"capacity smaller than the buffer", false, false, 4, 5, ERANGE, Bytes("\0\0\0\0oooo", 8)},
        {"zero count", false, false, 8, 0, 0, "oooooooo"},
        {"zero count, null pointers", true, true, 8, 0, 0, ""},
        {"zero count, zero capacity", false, false, 0, 0, 0, "oooooooo"},
        {"null destination", true, false, 8, 4, EINVAL, ""},
        {"null source", false, true, 8, 4, EINVAL, zeros},
    };
    // The array has 11 bytes with its terminator, so a count of 9 still reads inside it. If the
    // refusal failed, the 'I' would overwrite the first guard byte.
    const char source[] = "ABCDEFGHIJ";
    for (const MemcpyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Guarded buffer;
        EXPECT_EQ(memcpy_s(c.bNullDest ? nullptr : buffer.Dest(), c.destSize, c.bNullSrc ? nullptr : source, c.count),
                  c.expected);
        if (!c.bNullDest) {
            EXPECT_EQ(buffer.DestBytes(), c.dest);
        }
        EXPECT_TRUE(buffer.GuardsIntact());
    }
}

namespace {

struct StrncpyCase {
    const char* name;
    bool bNullDest;
    const char* src;
    size_t destSize;
    size_t count;
    int expected;
    std::string dest;  // the 8 destination bytes afterwards
};

}  // namespace

// What must fit is the shorter of count and text length, plus one terminator. Ten letters with
// count 7 need 8 bytes and pass, while eight letters with count 8 need 9 and fail. Bytes behind
// the terminator keep their old value. Zero capacity leaves no room even for a terminator, so
// nothing is written.
TEST(BoundedCrtTest, StrncpySCopiesAtMostCountCharactersAndATerminator) {
    const StrncpyCase cases[] = {
        {"exact fit: seven characters and the terminator", false, "ABCDEFG", 8, 7, 0, Bytes("ABCDEFG\0", 8)},
        {"one too many", false, "ABCDEFGH", 8, 8, ERANGE, Bytes("\0BCDEFGH", 8)},
        {"count larger than the text", false, "AB", 8, 100, 0, Bytes("AB\0ooooo", 8)},
        {"count cuts the text", false, "ABCDEFGH", 8, 3, 0, Bytes("ABC\0oooo", 8)},
        {"text longer than the buffer but cut by count", false, "ABCDEFGHIJ", 8, 7, 0, Bytes("ABCDEFG\0", 8)},
        {"zero count", false, "ABC", 8, 0, 0, Bytes("\0ooooooo", 8)},
        {"empty text", false, "", 8, 5, 0, Bytes("\0ooooooo", 8)},
        {"null source", false, nullptr, 8, 3, EINVAL, Bytes("\0ooooooo", 8)},
        {"zero capacity", false, "ABC", 0, 3, EINVAL, "oooooooo"},
        {"null destination", true, "ABC", 8, 3, EINVAL, ""},
    };
    for (const StrncpyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Guarded buffer;
        EXPECT_EQ(strncpy_s(c.bNullDest ? nullptr : buffer.Dest(), c.destSize, c.src, c.count), c.expected);
        if (!c.bNullDest) {
            // Only the first byte of a refused copy is defined: the empty text.
            if (c.expected == ERANGE) {
                // The ERANGE row lists all eight bytes, but only the first is compared here.
                EXPECT_EQ(buffer.Dest()[0], '\0');
            } else {
                EXPECT_EQ(buffer.DestBytes(), c.dest);
            }
        }
        EXPECT_TRUE(buffer.GuardsIntact());
    }
}

namespace {

struct SnprintfCase {
    const char* name;
    const char* text;  // formatted through "%s"
    size_t bufferSize;
    size_t count;
    int expected;
    std::string result;  // the text the buffer holds afterwards
};

}  // namespace

// A count below the size permits cutting: "ABCDEFGH" with count 3 leaves "ABC" and still returns
// -1. With count equal to or above the size the text fits whole or the buffer becomes empty. So -1
// alone does not tell whether usable text was left.
TEST(BoundedCrtTest, SnprintfSWritesAtMostCountCharactersOrReportsMinusOne) {
    const SnprintfCase cases[] = {
        {"exact fit", "ABCDEFG", 8, 7, 7, "ABCDEFG"},
        {"shorter than count", "ABC", 8, 7, 3, "ABC"},
        {"one too many, count below the size: cut to count", "ABCDEFGH", 8, 7, -1, "ABCDEFG"},
        {"cut to a smaller count", "ABCDEFGH", 8, 3, -1, "ABC"},
        {"count not below the size, text fits", "ABC", 8, 8, 3, "ABC"},
        {"count not below the size, text does not fit: empty", "ABCDEFGH", 8, 8, -1, ""},
        {"count far above the size, text does not fit: empty", "ABCDEFGHIJKL", 8, 100, -1, ""},
        {"zero count, empty text", "", 8, 0, 0, ""},
        {"zero count, some text", "A", 8, 0, -1, ""},
    };
    for (const SnprintfCase& c : cases) {
        SCOPED_TRACE(c.name);
        Guarded buffer;
        EXPECT_EQ(_snprintf_s(buffer.Dest(), c.bufferSize, c.count, "%s", c.text), c.expected);
        // Reading through the plain pointer relies on the terminator, which must be there after a
        // cut as well.
        EXPECT_EQ(std::string(buffer.Dest()), c.result);
        EXPECT_TRUE(buffer.GuardsIntact());
    }
}

TEST(BoundedCrtTest, SnprintfSFormatsItsArguments) {
    char buffer[256] = {0};
    // The result counts characters without the terminator: 2 + 3 + 1 + 3 + 1 = 10.
    EXPECT_EQ(_snprintf_s(buffer, sizeof(buffer), 255, "%d : %s : %s", 42, "a", "b"), 10);
    EXPECT_EQ(std::string(buffer), "42 : a : b");
}

TEST(BoundedCrtTest, SnprintfSCutsALongTraceTextTo255Characters) {
    char buffer[256];
    const std::string text(400, 't');
    // Count 255 is below the size of 256, so the text is cut and the terminator takes the last
    // byte.
    EXPECT_EQ(_snprintf_s(buffer, sizeof(buffer), 255, "%s", text.c_str()), -1);
    EXPECT_EQ(std::string(buffer), text.substr(0, 255));
}

TEST(BoundedCrtTest, SnprintfSRefusesNullPointersAndAnEmptyBuffer) {
    // Through a variable, so the compiler does not see the null format.
    const char* volatile noFormat = nullptr;
    Guarded buffer;
    EXPECT_EQ(_snprintf_s(nullptr, 8, 7, "%s", "A"), -1);
    EXPECT_EQ(_snprintf_s(buffer.Dest(), 0, 0, "%s", "A"), -1);
    // This check stands before the null format call, because for that call only the result and the
    // guards are tested, not the destination's content.
    EXPECT_EQ(buffer.DestBytes(), "oooooooo");
    EXPECT_EQ(_snprintf_s(buffer.Dest(), 8, 7, noFormat, "A"), -1);
    EXPECT_TRUE(buffer.GuardsIntact());
}
