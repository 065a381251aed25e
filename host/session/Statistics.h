// Numbers about each connection the session has seen: when it came up, how long it has been
// up, what it carried where the backend knows, and how often it dropped and was redialled.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace dialup_host {

struct SLinkStats {
    bool bUp = false;
    int64_t iUpSinceSeconds = 0;  // calendar time the link last came up (runtime clock)
    uint64_t nUpSinceTickMs = 0;  // the same on the monotonic runtime clock
    uint64_t nDrops = 0;          // went down by itself (not hung up from here)
    uint64_t nRedials = 0;        // brought back up by --retry or --persist
    size_t nScanFrom = 0;         // status sets before this one are already accounted for
    // What the backend counts; a negative value: not known.
    int64_t iRxBytes = -1;
    int64_t iTxBytes = -1;
    int64_t iRxPackets = -1;
    int64_t iTxPackets = -1;
};

// "2026-12-25T07:10:16Z"; "" for a time before 1970.
std::string UtcText(int64_t iSeconds);
// "1h 02m 03s", "4m 05s", "6.789s".
std::string DurationText(uint64_t nMs);
// The fields with their units in their names: up_since, uptime_ms, rx_bytes, tx_bytes,
// rx_packets, tx_packets (null where not known), drops, redials.
nlohmann::json LinkStatsJson(const SLinkStats& stats, uint64_t nNowTickMs);
// One line: "up since ... (for ...), rx ... bytes / ... packets, tx ..., 0 drops, 0 redials".
std::string LinkStatsText(const SLinkStats& stats, uint64_t nNowTickMs);

}  // namespace dialup_host
