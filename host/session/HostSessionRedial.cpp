// Redial with back-off and the statistics of the session's connections: the parts of the
// session that keep a link up and count what happens to it.
#include <random>

#include "Backend.h"
#include "ErrorAdvice.h"
#include "HostSession.h"
#include "Interrupt.h"
#include "MoxiRuntime.h"
#include "Redial.h"
#include "Text.h"
#include "TraceSrv.h"

namespace dialup_host {

namespace {

using nlohmann::json;

// A --retry's wait, and an idle session under the virtual clock, pass time in slices this long,
// so that Ctrl-C and a due redial are noticed in time; under the virtual clock each slice costs
// nothing.
constexpr uint32_t kSliceMs = 50;
// How often a paused redial looks whether the system woke or the modem came back, when no
// report tells.
constexpr uint32_t kPausedLookMs = 1000;
// Bound for a hang-up still in progress before a redial.
constexpr uint32_t kHangUpWaitMs = 5000;

uint32_t JitterSeed() {
    static std::random_device s_device;
    return s_device();
}

std::string Shown(const std::string& strText) { return ShowText(strText, kMaxShownFieldChars); }

// Why a redial stops on this error, or "" when a redial may mend it.
std::string Unmendable(int32_t iNumber) {
    if (iNumber == 0 || RetryCanMend(iNumber)) return std::string();
    return "error " + std::to_string(iNumber) + " (" + ErrorCause(iNumber) + ") is not mended by dialling again";
}

}  // namespace

void CHostSession::RedialEvent(const std::string& strWhat, json object, const std::string& strText) {
    object["event"] = "redial";
    object["what"] = strWhat;
    TraceSrv_Trace(3, "dialup-host", ("redial: " + strText).c_str());
    m_output.Event(object, "  redial  " + strText);
}

bool CHostSession::WaitNoHangUp() {
    const SSimControls* sim = Libraries().Sim();
    return sim == nullptr || sim->pfnWaitIdle(kHangUpWaitMs) == 1;
}

std::string CHostSession::RedialPauseReason() {
    if (m_host.DeviceMgr().IsAsleep()) return "the system hibernates";
    // The simulated modem's own plug state; over a real stack, whether the device manager has
    // a modem port, which the feed clears when the modem goes away.
    const bool bModem = Libraries().Sim() != nullptr ? m_settings.Modem().IsPlugged()
                                                     : m_host.DeviceMgr().HasPort(kPortKindModem);
    return bModem ? std::string() : "the modem is unplugged";
}

bool CHostSession::PassTime(uint32_t forMs) {
    const uint64_t start = MOXI_TickMs();
    TendRedial();
    while (!Interrupted()) {
        const uint64_t passed = MOXI_TickMs() - start;
        if (passed >= forMs) break;
        const uint64_t left = forMs - passed;
        IdleWait(static_cast<uint32_t>(left), false);
        TendRedial();
    }
    return !Interrupted();
}

uint32_t CHostSession::RedialDueInMs() const {
    if (!m_persist.bActive || !m_persist.bDown) return UINT32_MAX;
    if (m_persist.bPaused) return kPausedLookMs;
    const uint64_t now = MOXI_TickMs();
    if (now >= m_persist.nDueTickMs) return 0;
    const uint64_t left = m_persist.nDueTickMs - now;
    return left < UINT32_MAX ? static_cast<uint32_t>(left) : UINT32_MAX - 1;
}

EWake CHostSession::IdleWait(uint32_t maxMs, bool bWatchInput) {
    const uint32_t dueMs = RedialDueInMs();
    const uint32_t waitMs = dueMs < maxMs ? dueMs : maxMs;
    // At the prompt the virtual clock moves only toward a redial that is due: a paused one waits
    // for a command (replug, wakeup), as it does on a real clock.
    if (MOXI_ClockIsVirtual() && (!bWatchInput || (dueMs != UINT32_MAX && !m_persist.bPaused))) {
        // The look at the input takes the wake-ups with it; the caller looks at everything again
        // after the slice, so none of them is lost. (Before the sleep below it would be: a
        // Ctrl-C or a report taken here would leave that sleep to its full length.)
        if (bWatchInput && WaitForWake(0, true) == EWake::Input) return EWake::Input;
        // The virtual clock moves only as the program sleeps: in slices, so that what the
        // simulator has scheduled meanwhile happens in its order.
        MOXI_Sleep(waitMs < kSliceMs ? waitMs : kSliceMs);
        return EWake::TimedOut;
    }
    // Real time: one sleep until something happens. The reports and Ctrl-C wake it.
    return WaitForWake(waitMs > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(waitMs), bWatchInput);
}

bool CHostSession::ConnectWithRetry(const std::string& strProfile, uint32_t nRetries, bool bPersist) {
    StopRedial(std::string());
    CBackoff backoff(m_settings.Host().retry, JitterSeed());
    const uint32_t total = nRetries + 1;
    for (uint32_t attempt = 1;; ++attempt) {
        if (total > 1) {
            RedialEvent("attempt", json{{"profile", strProfile}, {"attempt", attempt}, {"of", total}},
                        "attempt " + std::to_string(attempt) + " of " + std::to_string(total) + ": " + Shown(strProfile));
        }
        if (Connect(strProfile, true)) {
            if (attempt > 1) ++m_mapStats[strProfile].nRedials;
            if (bPersist) {
                m_persist = SPersist();
                m_persist.bActive = true;
                m_persist.strProfile = strProfile;
                RedialEvent("persist", json{{"profile", strProfile}},
                            "keeping " + Shown(strProfile) + " up: a drop is redialled");
            }
            return true;
        }
        // Ctrl-C, or a profile the settings do not have: nothing to try again.
        if (Interrupted() || m_settings.FindProfile(strProfile) == nullptr) return false;
        // A dial that failed because the modem is gone or the system sleeps is tried again once
        // that is over, whatever its error number says.
        const std::string why = RedialPauseReason().empty() ? Unmendable(m_iLastErrorNumber) : std::string();
        if (!why.empty()) {
            RedialEvent("stopped", json{{"profile", strProfile}, {"reason", why}, {"error_number", m_iLastErrorNumber}},
                        "stopped: " + why);
            return false;
        }
        if (attempt >= total) {
            if (total > 1) {
                const std::string reason = "no attempt left after " + std::to_string(total);
                RedialEvent("stopped", json{{"profile", strProfile}, {"reason", reason}}, "stopped: " + reason);
            }
            return false;
        }
        uint32_t waitMs = backoff.WaitMs(attempt);
        const std::string pause = RedialPauseReason();
        if (!pause.empty()) {
            const std::string stop = WaitOutRetryPause(strProfile, pause);
            if (!stop.empty()) {
                RedialEvent("stopped", json{{"profile", strProfile}, {"reason", stop}}, "stopped: " + stop);
                return false;
            }
            // As for a persisted link: the modem back or the system awake, from the first wait.
            waitMs = backoff.WaitMs(1);
            RedialEvent("resumed", json{{"profile", strProfile}, {"wait_ms", waitMs}},
                        "resumed: redialling " + Shown(strProfile) + " in " + std::to_string(waitMs) + " ms");
        } else {
            RedialEvent("wait", json{{"profile", strProfile}, {"wait_ms", waitMs}, {"before_attempt", attempt + 1}},
                        "waiting " + std::to_string(waitMs) + " ms before attempt " + std::to_string(attempt + 1));
        }
        const uint64_t start = MOXI_TickMs();
        m_output.BeginProgress("waiting " + std::to_string(waitMs) + " ms before attempt " + std::to_string(attempt + 1));
        while (!Interrupted() && MOXI_TickMs() - start < waitMs) {
            const uint64_t left = waitMs - (MOXI_TickMs() - start);
            MOXI_Sleep(static_cast<uint32_t>(left < kSliceMs ? left : kSliceMs));
            m_output.TickProgress();
        }
        m_output.EndProgress();
        if (Interrupted()) {
            RedialEvent("stopped", json{{"profile", strProfile}, {"reason", "interrupted"}}, "stopped: interrupted");
            return false;
        }
        if (!WaitNoHangUp()) {
            const std::string reason = "a hang-up did not end within " + std::to_string(kHangUpWaitMs) + " ms";
            RedialEvent("stopped", json{{"profile", strProfile}, {"reason", reason}}, "stopped: " + reason);
            return false;
        }
    }
}

std::string CHostSession::WaitOutRetryPause(const std::string& strProfile, const std::string& strPause) {
    // Bounded: the session's commands wait for this one, and on the simulator nothing can end
    // the pause while they do.
    const uint32_t boundMs = m_settings.Host().nWaitTimeoutMs;
    RedialEvent("paused", json{{"profile", strProfile}, {"reason", strPause}}, "paused: " + strPause);
    const uint64_t pausedAt = MOXI_TickMs();
    m_output.BeginProgress("paused: " + strPause);
    while (!Interrupted() && !RedialPauseReason().empty() && MOXI_TickMs() - pausedAt < boundMs) {
        MOXI_Sleep(kSliceMs);
        m_output.TickProgress();
    }
    m_output.EndProgress();
    if (Interrupted()) return "interrupted";
    if (!RedialPauseReason().empty()) return strPause + " for " + std::to_string(boundMs) + " ms (wait_timeout_ms)";
    return std::string();
}

void CHostSession::StopRedial(const std::string& strWhy) {
    if (m_persist.bActive && !strWhy.empty()) {
        RedialEvent("stopped", json{{"profile", m_persist.strProfile}, {"reason", strWhy}}, "stopped: " + strWhy);
    }
    m_persist = SPersist();
}

void CHostSession::NoteUp(const std::string& strProfile, size_t nDialStart) {
    SLinkStats& stats = m_mapStats[strProfile];
    stats.bUp = true;
    m_strLastUp = strProfile;
    const SSimControls* sim = Libraries().Sim();
    if (sim != nullptr && sim->pfnGetTraffic != nullptr) {
        // The simulator counts from zero for each connection it brings up.
        stats.iRxBytes = stats.iTxBytes = stats.iRxPackets = stats.iTxPackets = 0;
    }
    stats.iUpSinceSeconds = MOXI_Time();
    stats.nUpSinceTickMs = MOXI_TickMs();
    // From the dial's start: its own reports (8, 1) are no drop, and the link may already have
    // gone down again before the dial's result was shown.
    stats.nScanFrom = nDialStart;
}

void CHostSession::NoteHungUp(const std::string& strProfile) {
    if (strProfile.empty()) {
        m_setFoundUp.clear();
    } else {
        m_setFoundUp.erase(strProfile);
    }
    for (auto& entry : m_mapStats) {
        if (strProfile.empty() || entry.first == strProfile) {
            entry.second.bUp = false;
        }
    }
    if (m_persist.bActive && (strProfile.empty() || strProfile == m_persist.strProfile)) {
        StopRedial("hung up by disconnect");
    }
}

void CHostSession::RefreshTraffic() {
    const auto it = m_mapStats.find(m_strLastUp);
    if (it == m_mapStats.end() || !it->second.bUp) return;
    const SSimControls* sim = Libraries().Sim();
    if (sim == nullptr) {
        // Over the modem daemon: the bearer's own statistics, bytes only.
        int64_t rx = -1;
        int64_t tx = -1;
        if (DaemonTraffic(&rx, &tx)) {
            it->second.iRxBytes = rx;
            it->second.iTxBytes = tx;
        }
        return;
    }
    if (sim->pfnGetTraffic == nullptr) return;
    OSDIALUPSIM_TRAFFIC traffic{};
    // Once the link is down the last counts stand.
    if (sim->pfnGetTraffic(OSDIALUPSIM_LAST_DIALLED, &traffic) != 0) return;
    auto clamp = [](uint64_t n) { return n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n); };
    it->second.iRxBytes = clamp(traffic.nRxBytes);
    it->second.iTxBytes = clamp(traffic.nTxBytes);
    it->second.iRxPackets = clamp(traffic.nRxPackets);
    it->second.iTxPackets = clamp(traffic.nTxPackets);
}

bool CHostSession::ScanForDrops() {
    RefreshTraffic();
    bool bPersistDropped = false;
    const size_t end = m_log.Position().nStatuses;
    m_log.Inspect([&](const MessageStream&, const StatusStream& statuses, const NoticeStream&) {
        for (auto& entry : m_mapStats) {
            SLinkStats& stats = entry.second;
            if (!stats.bUp) {
                stats.nScanFrom = end;
                continue;
            }
            for (size_t i = statuses.Begin(stats.nScanFrom); i < end && i < statuses.size() && stats.bUp; ++i) {
                for (const SStatusRecord& record : statuses[i]) {
                    if (record.strProfile == entry.first &&
                        (record.iState == kConnectStateDisconnected || record.iState == kConnectStateDialFailed)) {
                        stats.bUp = false;
                        ++stats.nDrops;
                        bPersistDropped = bPersistDropped || (m_persist.bActive && entry.first == m_persist.strProfile);
                        break;
                    }
                }
            }
            stats.nScanFrom = end;
        }
        return true;
    });
    return bPersistDropped;
}

void CHostSession::TendRedial() {
    if (m_pService == nullptr || m_bTornDown) return;
    const bool bDropped = ScanForDrops();
    if (!m_persist.bActive || Interrupted()) return;
    const SRetrySettings& retry = m_settings.Host().retry;
    const std::string profile = m_persist.strProfile;
    if (bDropped && !m_persist.bDown) {
        m_persist.bDown = true;
        m_persist.nRetry = 0;
        const uint32_t waitMs = CBackoff(retry, JitterSeed()).WaitMs(1);
        m_persist.nDueTickMs = MOXI_TickMs() + waitMs;
        RedialEvent("dropped", json{{"profile", profile}, {"wait_ms", waitMs}},
                    Shown(profile) + " dropped: redialling in " + std::to_string(waitMs) + " ms");
    }
    if (!m_persist.bDown) return;
    const std::string pause = RedialPauseReason();
    if (!pause.empty()) {
        if (!m_persist.bPaused) {
            m_persist.bPaused = true;
            RedialEvent("paused", json{{"profile", profile}, {"reason", pause}}, "paused: " + pause);
        }
        return;
    }
    if (m_persist.bPaused) {
        // Back from hibernation or with the modem back: the back-off starts again from its first wait.
        m_persist.bPaused = false;
        m_persist.nRetry = 0;
        const uint32_t waitMs = CBackoff(retry, JitterSeed()).WaitMs(1);
        m_persist.nDueTickMs = MOXI_TickMs() + waitMs;
        RedialEvent("resumed", json{{"profile", profile}, {"wait_ms", waitMs}},
                    "resumed: redialling " + Shown(profile) + " in " + std::to_string(waitMs) + " ms");
        return;
    }
    if (MOXI_TickMs() < m_persist.nDueTickMs) return;
    if (!WaitNoHangUp()) return;  // a hang-up still runs: the next tend looks again
    ++m_persist.nRetry;
    RedialEvent("attempt", json{{"profile", profile}, {"attempt", m_persist.nRetry}, {"of", retry.nAttempts}},
                "attempt " + std::to_string(m_persist.nRetry) + " of " + std::to_string(retry.nAttempts) + ": " +
                    Shown(profile));
    if (Connect(profile, true)) {
        ++m_mapStats[profile].nRedials;
        RedialEvent("up", json{{"profile", profile}, {"attempts", m_persist.nRetry}},
                    Shown(profile) + " is up again after " + std::to_string(m_persist.nRetry) +
                        (m_persist.nRetry == 1 ? " attempt" : " attempts"));
        m_persist.bDown = false;
        m_persist.nRetry = 0;
        return;
    }
    if (Interrupted()) {
        StopRedial("interrupted");
        return;
    }
    // The modem went away (or the system to sleep) while the attempt ran, which is why it
    // failed (over a real stack: no such modem, or the modem removed): no reason to stop. The
    // next tend pauses, and the redial resumes when the modem is back.
    if (RedialPauseReason().empty()) {
        const std::string why = Unmendable(m_iLastErrorNumber);
        if (!why.empty()) {
            StopRedial(why);
            return;
        }
        if (m_persist.nRetry >= retry.nAttempts) {
            StopRedial("no attempt left after " + std::to_string(retry.nAttempts));
            return;
        }
    }
    const uint32_t waitMs = CBackoff(retry, JitterSeed()).WaitMs(m_persist.nRetry + 1);
    m_persist.nDueTickMs = MOXI_TickMs() + waitMs;
    RedialEvent("wait", json{{"profile", profile}, {"wait_ms", waitMs}, {"before_attempt", m_persist.nRetry + 1}},
                "waiting " + std::to_string(waitMs) + " ms before attempt " + std::to_string(m_persist.nRetry + 1));
}

json CHostSession::StatisticsNow(std::string* pText) {
    ScanForDrops();
    const uint64_t now = MOXI_TickMs();
    json list = json::array();
    for (const auto& entry : m_mapStats) {
        json item = LinkStatsJson(entry.second, now);
        item["profile"] = entry.first;
        list.push_back(item);
        *pText += "\n  " + Shown(entry.first) + ": " + LinkStatsText(entry.second, now);
    }
    return list;
}

void CHostSession::AddStatistics(nlohmann::json* pResult, std::string* pText) {
    std::string text;
    const json list = StatisticsNow(&text);
    if (list.empty()) return;
    (*pResult)["statistics"] = list;
    *pText += "\nstatistics:" + text;
}

void CHostSession::ShowStatistics(bool bFinal) {
    std::string text;
    const json list = StatisticsNow(&text);
    if (list.empty()) return;
    const json object{{"info", "statistics"}, {"final", bFinal}, {"connections", list}};
    m_output.Info("statistics:" + text, &object);
}

}  // namespace dialup_host
