#include "StateWait.h"

#include "MoxiRuntime.h"
#include "Trace.h"

StateWaitEnd WaitForDisconnected(OS_DIALUP_HCONN handle, DialUpStateInfo& info, uint32_t& error, int continueAnswer,
                                 const char* stopTrace) {
    for (int poll = 0; poll < kMaxStatePolls; ++poll) {
        if (info.enDialupState == OS_DIALUP_Disconnected) {
            return StateWaitEnd::kDisconnected;
        }
        if (OS_DIALUP_GetConnectionState(handle, &info, &error) != continueAnswer) {
            ServiceTrace(4, stopTrace);
            return StateWaitEnd::kQueryStopped;
        }
        MOXI_Sleep(kStatePollMs);
    }
    return info.enDialupState == OS_DIALUP_Disconnected ? StateWaitEnd::kDisconnected : StateWaitEnd::kTimedOut;
}
