/*
 * Turns one link's SLinkStats into either a JSON object or a line of text. Both forms take the
 * uptime from the same helper, which subtracts ticks, while the start time is printed from
 * calendar seconds, so a changed wall clock does not alter the duration. Nothing is stored between
 * calls: the caller passes the current tick, which must come from the same clock as
 * nUpSinceTickMs.
 */
#include "Statistics.h"

#include <cstdio>
#include <ctime>

namespace dialup_host {

std::string UtcText(int64_t iSeconds) {
    if (iSeconds < 0) return std::string();
    const std::time_t time = static_cast<std::time_t>(iSeconds);
    std::tm parts{};
#if defined(_WIN32)
    // gmtime_s takes its arguments in the reverse order of gmtime_r and returns zero on success.
    if (gmtime_s(&parts, &time) != 0) return std::string();
#else
    if (gmtime_r(&time, &parts) == nullptr) return std::string();
#endif
    char buffer[32];
    if (std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) return std::string();
    return buffer;
}

std::string DurationText(uint64_t nMs) {
    char buffer[64];
    // Milliseconds are cut, not rounded. 3723000 ms gives 3723 s: 3723 / 3600 = 1, 3723 / 60 % 60
    // = 2 and 3723 % 60 = 3, so "1h 02m 03s". Hours do not roll over into days.
    const uint64_t seconds = nMs / 1000;
    if (seconds >= 3600) {
        std::snprintf(buffer, sizeof(buffer), "%lluh %02llum %02llus", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
    } else if (seconds >= 60) {
        std::snprintf(buffer, sizeof(buffer), "%llum %02llus", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    } else {
        // 59999 ms still prints as "59.999s"; 60000 ms is the first value to print as "1m 00s".
        std::snprintf(buffer, sizeof(buffer), "%llu.%03llus", static_cast<unsigned long long>(seconds),
                      static_cast<unsigned long long>(nMs % 1000));
    }
    return buffer;
}

namespace {

nlohmann::json CountJson(int64_t iCount) { return iCount < 0 ? nlohmann::json(nullptr) : nlohmann::json(iCount); }

std::string CountText(int64_t iCount) { return iCount < 0 ? std::string("?") : std::to_string(iCount); }

uint64_t UptimeMs(const SLinkStats& stats, uint64_t nNowTickMs) {
    // A tick before the start yields 0, because the unsigned subtraction would otherwise wrap to a
    // huge uptime.
    return stats.bUp && nNowTickMs >= stats.nUpSinceTickMs ? nNowTickMs - stats.nUpSinceTickMs : 0;
}

}  // namespace

nlohmann::json LinkStatsJson(const SLinkStats& stats, uint64_t nNowTickMs) {
    return nlohmann::json{{"up", stats.bUp},
                          {"up_since", stats.bUp ? UtcText(stats.iUpSinceSeconds) : std::string()},
                          {"uptime_ms", UptimeMs(stats, nNowTickMs)},
                          {"rx_bytes", CountJson(stats.iRxBytes)},
                          {"tx_bytes", CountJson(stats.iTxBytes)},
                          {"rx_packets", CountJson(stats.iRxPackets)},
                          {"tx_packets", CountJson(stats.iTxPackets)},
                          {"drops", stats.nDrops},
                          {"redials", stats.nRedials}};
}

std::string LinkStatsText(const SLinkStats& stats, uint64_t nNowTickMs) {
    std::string text = stats.bUp ? "up since " + UtcText(stats.iUpSinceSeconds) + " (for " +
                                       DurationText(UptimeMs(stats, nNowTickMs)) + ")"
                                 : std::string("down");
    // One known counter is enough to show the whole traffic part; the unknown ones beside it print
    // as "?".
    if (stats.iRxBytes >= 0 || stats.iTxBytes >= 0 || stats.iRxPackets >= 0 || stats.iTxPackets >= 0) {
        text += ", rx " + CountText(stats.iRxBytes) + " bytes / " + CountText(stats.iRxPackets) + " packets, tx " +
                CountText(stats.iTxBytes) + " bytes / " + CountText(stats.iTxPackets) + " packets";
    }
    text += ", " + std::to_string(stats.nDrops) + (stats.nDrops == 1 ? " drop, " : " drops, ") +
            std::to_string(stats.nRedials) + (stats.nRedials == 1 ? " redial" : " redials");
    return text;
}

}  // namespace dialup_host
