#include "StateWait.h"

#include "MoxiRuntime.h"
#include "Trace.h"

void CConnectionChanges::Announce() {
    m_nCount.fetch_add(1);
    m_signal.Set();
}

void CConnectionChanges::PauseAfter(uint64_t seen, uint32_t ms) {
    if (m_nCount.load() != seen) {
        return;
    }
    if (MOXI_ClockIsVirtual() != 0) {
        MOXI_Sleep(ms);
        return;
    }
    // A set left over from a change before `seen` wakes the pause early; it then waits out the
    // rest of its time.
    const uint64_t deadline = MOXI_TickMs() + ms;
    while (m_nCount.load() == seen) {
        const uint64_t now = MOXI_TickMs();
        if (now >= deadline) {
            return;
        }
        m_signal.Wait(static_cast<uint32_t>(deadline - now));
    }
}

StateWaitEnd WaitForDisconnected(OS_DIALUP_HCONN handle, DialUpStateInfo& info, uint32_t& error, int continueAnswer,
                                 const char* stopTrace, CConnectionChanges& changes) {
    for (int poll = 0; poll < kMaxStatePolls; ++poll) {
        if (info.enDialupState == OS_DIALUP_Disconnected) {
            return StateWaitEnd::kDisconnected;
        }
        const uint64_t seen = changes.Count();
        if (OS_DIALUP_GetConnectionState(handle, &info, &error) != continueAnswer) {
            ServiceTrace(4, stopTrace);
            return StateWaitEnd::kQueryStopped;
        }
        if (info.enDialupState == OS_DIALUP_Disconnected) {
            // The awaited state is here: nothing left to pause for.
            return StateWaitEnd::kDisconnected;
        }
        changes.PauseAfter(seen, kStatePollMs);
    }
    return info.enDialupState == OS_DIALUP_Disconnected ? StateWaitEnd::kDisconnected : StateWaitEnd::kTimedOut;
}
