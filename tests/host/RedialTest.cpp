// The back-off between redials: exponential from the first wait, capped at the ceiling, drawn
// from the upper half of each step; and the retry_* settings it is built from.
#include "Redial.h"

#include <gtest/gtest.h>

namespace dialup_host {
namespace {

// The base wait is the first wait times the factor to the power of retry - 1, cut at the ceiling.
// Here retry 4 gives 1000 * 2 * 2 * 2 = 8000, and retry 5 would give 16000 but is held at 10000.
// Retry 0 is answered like retry 1.
TEST(Backoff, GrowsByTheFactorUpToTheCeiling) {
    SRetrySettings settings;
    settings.nFirstWaitMs = 1000;
    settings.dFactor = 2.0;
    settings.nMaxWaitMs = 10000;
    const CBackoff backoff(settings, 1);
    struct SCase {
        uint32_t iRetry;
        uint32_t nBase;
    };
    // The last row uses a retry number near the top of uint32_t: growth that large must still end
    // at the ceiling and not overflow or wrap to a small wait.
    const SCase kCases[] = {{0, 1000}, {1, 1000}, {2, 2000}, {3, 4000}, {4, 8000}, {5, 10000}, {6, 10000}, {4000000000u, 10000}};
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.iRetry);
        EXPECT_EQ(backoff.BaseWaitMs(c.iRetry), c.nBase);
    }
}

TEST(Backoff, JitterStaysInTheUpperHalfAndVaries) {
    SRetrySettings settings;
    settings.nFirstWaitMs = 1000;
    settings.dFactor = 1.5;
    settings.nMaxWaitMs = 60000;
    CBackoff backoff(settings, 42);
    bool bVaried = false;
    uint32_t previous = 0;
    for (uint32_t retry = 1; retry <= 200; ++retry) {
        const uint32_t base = backoff.BaseWaitMs(retry);
        const uint32_t wait = backoff.WaitMs(retry);
        // Subtracting the halved base rounds the lower bound up when the base is odd: retry 4 has
        // the base 3375, so its wait may lie from 1688 to 3375.
        EXPECT_GE(wait, base - base / 2) << retry;
        EXPECT_LE(wait, base) << retry;
        // With these settings the base reaches 60000 at retry 12. Past retry 20 both waits
        // compared come from the same base, so a difference can only be jitter, not growth; one
        // differing pair is enough.
        bVaried = bVaried || (retry > 20 && wait != previous);
        previous = wait;
    }
    EXPECT_TRUE(bVaried) << "at the ceiling the waits must still differ";
}

// With a base of 1 the integer half is 0, so the lower bound is 1 - 0 = 1 and equals the upper
// one: every draw has to give 1.
TEST(Backoff, TheSmallestWaitIsNeverZero) {
    SRetrySettings settings;
    settings.nFirstWaitMs = 1;
    settings.dFactor = 1.0;
    settings.nMaxWaitMs = 1;
    CBackoff backoff(settings, 7);
    for (uint32_t retry = 1; retry < 50; ++retry) EXPECT_EQ(backoff.WaitMs(retry), 1u);
}

// The limits are inclusive at both ends: 1 to 3600000 for the first wait, 1 to 10 for the factor,
// 1 to 1000 for the attempts. The rows sit on a limit and just beyond it, and add texts that are
// not plain numbers.
TEST(RetrySettings, KeysTakeOnlyValuesInTheirRange) {
    struct SCase {
        const char* pszKey;
        const char* pszValue;
        bool bOk;
    };
    const SCase kCases[] = {
        {"retry_first_wait_ms", "1", true},      {"retry_first_wait_ms", "0", false},
        {"retry_first_wait_ms", "3600000", true}, {"retry_first_wait_ms", "3600001", false},
        {"retry_first_wait_ms", "-5", false},    {"retry_max_wait_ms", "abc", false},
        {"retry_factor", "1", true},             {"retry_factor", "10", true},
        {"retry_factor", "10.01", false},        {"retry_factor", "0.99", false},
        {"retry_factor", "1.5", true},           {"retry_factor", "1..5", false},
        {"retry_factor", ".", false},            {"retry_factor", "inf", false},
        {"retry_factor", "", false},             {"retry_attempts", "1000", true},
        {"retry_attempts", "1001", false},       {"retry_attempts", "0", false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(std::string(c.pszKey) + "=" + c.pszValue);
        SRetrySettings settings;
        bool bKnown = false;
        std::string why;
        EXPECT_EQ(SetRetryKey(settings, c.pszKey, c.pszValue, &bKnown, &why), c.bOk);
        // A refused value still belongs to a known key, so a caller can tell a bad value from a
        // misspelt key.
        EXPECT_TRUE(bKnown);
        // The reason is filled exactly when the value is refused.
        EXPECT_EQ(why.empty(), c.bOk);
    }
    SRetrySettings settings;
    // Starts as true so that the false expected below must have been written by the call.
    bool bKnown = true;
    std::string why;
    EXPECT_FALSE(SetRetryKey(settings, "retry_bogus", "1", &bKnown, &why));
    EXPECT_FALSE(bKnown);
}

// The check answers with a text, empty when the two waits agree. Equal waits are allowed; one
// millisecond less at the ceiling is not.
TEST(RetrySettings, TheCeilingMayNotBeBelowTheFirstWait) {
    SRetrySettings settings;
    EXPECT_EQ(CheckRetrySettings(settings), "") << "the defaults agree";
    settings.nFirstWaitMs = 5000;
    settings.nMaxWaitMs = 5000;
    EXPECT_EQ(CheckRetrySettings(settings), "");
    settings.nMaxWaitMs = 4999;
    EXPECT_NE(CheckRetrySettings(settings), "");
}

}  // namespace
}  // namespace dialup_host
