#include "Redial.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "ValueParse.h"

namespace dialup_host {

namespace {

// A decimal such as 1.5: digits with at most one point, nothing else.
bool ParseDecimal(const std::string& strText, double* pValue) {
    const std::string text = Trim(strText);
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.') || text == ".") {
        return false;
    }
    errno = 0;
    char* pEnd = nullptr;
    const double value = std::strtod(text.c_str(), &pEnd);
    if (errno != 0 || pEnd == nullptr || *pEnd != '\0' || !std::isfinite(value)) return false;
    *pValue = value;
    return true;
}

}  // namespace

bool SetRetryKey(SRetrySettings& settings, const std::string& strKey, const std::string& strValue, bool* pbKnown,
                 std::string* pWhy) {
    *pbKnown = true;
    uint32_t value = 0;
    if (strKey == "retry_first_wait_ms" || strKey == "retry_max_wait_ms") {
        if (!ParseUnsigned(strValue, &value) || value == 0 || value > kMaxRetryWaitMs) {
            *pWhy = "expected milliseconds from 1 to " + std::to_string(kMaxRetryWaitMs);
            return false;
        }
        (strKey == "retry_first_wait_ms" ? settings.nFirstWaitMs : settings.nMaxWaitMs) = value;
        return true;
    }
    if (strKey == "retry_attempts") {
        if (!ParseUnsigned(strValue, &value) || value == 0 || value > kMaxRetryAttempts) {
            *pWhy = "expected a number of attempts from 1 to " + std::to_string(kMaxRetryAttempts);
            return false;
        }
        settings.nAttempts = value;
        return true;
    }
    if (strKey == "retry_factor") {
        double factor = 0;
        if (!ParseDecimal(strValue, &factor) || factor < 1.0 || factor > kMaxRetryFactor) {
            *pWhy = "expected a factor from 1 to 10 (such as 2 or 1.5)";
            return false;
        }
        settings.dFactor = factor;
        return true;
    }
    *pbKnown = false;
    return false;
}

std::string CheckRetrySettings(const SRetrySettings& settings) {
    if (settings.nMaxWaitMs < settings.nFirstWaitMs) {
        return "retry_max_wait_ms (" + std::to_string(settings.nMaxWaitMs) + ") is below retry_first_wait_ms (" +
               std::to_string(settings.nFirstWaitMs) + ")";
    }
    return std::string();
}

CBackoff::CBackoff(const SRetrySettings& settings, uint32_t seed) : m_settings(settings), m_random(seed) {}

uint32_t CBackoff::BaseWaitMs(uint32_t iRetry) const {
    const uint32_t ceiling = m_settings.nMaxWaitMs < m_settings.nFirstWaitMs ? m_settings.nFirstWaitMs
                                                                             : m_settings.nMaxWaitMs;
    double wait = m_settings.nFirstWaitMs;
    // Stops growing at the ceiling, so that any number of retries stays finite and cheap.
    for (uint32_t i = 1; i < iRetry && wait < ceiling; ++i) {
        wait *= m_settings.dFactor;
    }
    return wait >= ceiling ? ceiling : static_cast<uint32_t>(wait);
}

uint32_t CBackoff::WaitMs(uint32_t iRetry) {
    const uint32_t base = BaseWaitMs(iRetry);
    const uint32_t low = base - base / 2;
    std::uniform_int_distribution<uint32_t> draw(low, base);
    const uint32_t wait = draw(m_random);
    return wait == 0 ? 1 : wait;
}

}  // namespace dialup_host
