// Redial with a bounded exponential back-off: the settings ([host] retry_*) and the waits
// between attempts. The waits themselves pass on the runtime clock (HostSessionRedial.cpp), so
// that under --virtual-time a back-off costs no real time.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace dialup_host {

struct SRetrySettings {
    uint32_t nFirstWaitMs = 2000;  // the wait before the first redial
    double dFactor = 2.0;          // each wait is the one before times this
    uint32_t nMaxWaitMs = 60000;   // no wait is longer
    uint32_t nAttempts = 5;        // redials of one dropped link (--persist); --retry N gives its own
};

// Bounds the settings are checked against.
constexpr uint32_t kMaxRetryWaitMs = 3600000;
constexpr double kMaxRetryFactor = 10.0;
constexpr uint32_t kMaxRetryAttempts = 1000;

// Sets one retry_* key of [host]: true when strKey is one (*pbKnown) and strValue fits it;
// *pWhy says what was expected.
bool SetRetryKey(SRetrySettings& settings, const std::string& strKey, const std::string& strValue, bool* pbKnown,
                 std::string* pWhy);
// What the keys together must hold (the ceiling not below the first wait); "" when fine.
std::string CheckRetrySettings(const SRetrySettings& settings);

class CBackoff {
public:
    // seed: the jitter's; tests give a fixed one.
    CBackoff(const SRetrySettings& settings, uint32_t seed);
    // The wait before redial number iRetry (1 for the first): first * factor^(iRetry-1), at most
    // the ceiling, then drawn at random from its upper half so that many hosts that lost the same
    // network do not all dial again at the same moment. Never 0, never above the ceiling.
    uint32_t WaitMs(uint32_t iRetry);
    // The same without the jitter: the upper bound of WaitMs.
    uint32_t BaseWaitMs(uint32_t iRetry) const;

private:
    SRetrySettings m_settings;
    std::minstd_rand m_random;
};

}  // namespace dialup_host
