// Bounded fill and bounded copy of fixed buffers.
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "Memory.h"

namespace {

// The guard value must differ from kFill, from the 'x' used in the copy test and from NUL.
// Otherwise a stray write of one of those bytes would look like an untouched guard.
constexpr unsigned char kGuard = 0xEE;
constexpr unsigned char kFill = 0x5A;
constexpr size_t kLead = 4;  // guard bytes before the destination

// A destination inside a larger guarded buffer, so a write outside it shows.
struct Guarded {
    // The destination starts at index 4, so 28 bytes follow from there. The largest capacity used
    // here is 10, which leaves 18 guard bytes behind it to catch an overrun.
    std::array<unsigned char, 32> bytes;
    Guarded() { bytes.fill(kGuard); }
    unsigned char* Dest() { return bytes.data() + kLead; }
    // Bytes from the start of the destination that hold value, counted up to the first that does not.
    size_t RunOf(unsigned char value) const {
        // The scan is bounded by the array and not by the tested capacity, so an overfill shows up
        // as a run longer than expected.
        size_t n = 0;
        while (kLead + n < bytes.size() && bytes[kLead + n] == value) {
            ++n;
        }
        return n;
    }
    bool LeadIntact() const {
        for (size_t i = 0; i < kLead; ++i) {
            if (bytes[i] != kGuard) {
                return false;
            }
        }
        return true;
    }
};

struct MemsetCase {
    const char* name;
    // Capacity is signed and count is unsigned, so the table can hold both negative capacities and
    // counts beyond the range of int.
    int destSize;
    unsigned int count;
    bool bExpected;
    size_t filled;
};

}  // namespace

TEST(SupportMemoryTest, MemsetFillsWhatFitsAndReportsOversizedFills) {
    // An oversized count still fills up to the capacity, yet returns false: 11 into 10 gives 10
    // filled bytes and a failure. Zero into zero succeeds, while a negative capacity fails even
    // when there is nothing to write.
    const MemsetCase cases[] = {
        {"capacity - 1", 10, 9, true, 9},
        {"capacity", 10, 10, true, 10},
        {"capacity + 1", 10, 11, false, 10},
        {"far beyond capacity", 10, 0xFFFFFFFFu, false, 10},
        {"zero count", 10, 0, true, 0},
        {"zero capacity, zero count", 0, 0, true, 0},
        {"zero capacity, one byte", 0, 1, false, 0},
        {"negative capacity", -1, 5, false, 0},
        {"negative capacity, zero count", -1, 0, false, 0},
        {"most negative capacity", -2147483647 - 1, 1, false, 0},
    };
    for (const MemsetCase& c : cases) {
        SCOPED_TRACE(c.name);
        Guarded buffer;
        EXPECT_EQ(MOXI_memset(buffer.Dest(), c.destSize, kFill, c.count), c.bExpected);
        EXPECT_EQ(buffer.RunOf(kFill), c.filled);
        EXPECT_TRUE(buffer.LeadIntact());
        // Nothing after the filled bytes was written.
        for (size_t i = kLead + c.filled; i < buffer.bytes.size(); ++i) {
            ASSERT_EQ(buffer.bytes[i], kGuard) << "byte " << i;
        }
    }
}

TEST(SupportMemoryTest, MemsetWithNullDestinationReportsFailure) {
    // Null fails even with zero capacity and zero count, the combination that succeeds for a real
    // destination above.
    EXPECT_FALSE(MOXI_memset(nullptr, 10, 0, 5));
    EXPECT_FALSE(MOXI_memset(nullptr, 0, 0, 0));
}

namespace {

struct CopyCase {
    const char* name;
    const char* src;
    int destSize;
    // An empty string here is not the same as null: it requires the bytes to be cleared to NUL,
    // while null requires the old 'x' bytes to remain.
    const char* expected;  // the text left in the destination; null: the destination is untouched
};

}  // namespace

TEST(SupportMemoryTest, SafeStrCopyTerminatesTruncatesAndClearsTheWholeBuffer) {
    // One byte is reserved for the terminator, so a capacity of 4 keeps at most three characters:
    // "abcd" becomes "abc".
    const CopyCase cases[] = {
        {"six characters into four bytes", "abcdef", 4, "abc"},
        {"capacity + 1 characters", "abcde", 4, "abc"},
        {"capacity characters", "abcd", 4, "abc"},
        {"capacity - 1 characters: exact fit", "abc", 4, "abc"},
        {"shorter text", "ab", 4, "ab"},
        {"empty text", "", 4, ""},
        {"one-byte buffer", "abc", 1, ""},
        {"zero capacity", "abc", 0, nullptr},
        {"negative capacity", "abc", -1, nullptr},
        {"null source", nullptr, 4, nullptr},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Guarded buffer;
        char* dest = reinterpret_cast<char*>(buffer.Dest());
        for (int i = 0; i < c.destSize; ++i) {
            dest[i] = 'x';  // the copy must clear what was there before
        }
        SafeStrCopy(dest, c.src, c.destSize);
        EXPECT_TRUE(buffer.LeadIntact());
        // A negative capacity counts as zero, so the guard check below starts at index 4. Adding
        // -1 converted to size_t would wrap and start it at 3.
        const int size = c.destSize > 0 ? c.destSize : 0;
        if (c.expected == nullptr) {
            for (int i = 0; i < size; ++i) {
                EXPECT_EQ(dest[i], 'x') << "byte " << i;
            }
        } else {
            const std::string expected(c.expected);
            // The length is given explicitly, so exactly that many bytes are compared and a NUL
            // written too early shows as a mismatch.
            EXPECT_EQ(std::string(dest, expected.size()), expected);
            // The first byte checked is the terminator and the others are the cleared tail. For
            // "ab" in four bytes these are indexes 2 and 3.
            for (int i = static_cast<int>(expected.size()); i < size; ++i) {
                EXPECT_EQ(dest[i], '\0') << "byte " << i;
            }
        }
        for (size_t i = kLead + static_cast<size_t>(size); i < buffer.bytes.size(); ++i) {
            ASSERT_EQ(buffer.bytes[i], kGuard) << "byte " << i;
        }
    }
}
