// The bounded wait for a hung-up connection to be reported as disconnected.
#pragma once

#include "OSDialUp/OS_DialUp_Interface.h"

// About 20 seconds of 100 ms polls: a library that never reports the hang-up as done must
// not hold a dial operation (and m_connectMutex) forever.
constexpr int kMaxStatePolls = 200;
constexpr uint32_t kStatePollMs = 100;

enum class StateWaitEnd {
    kDisconnected,  // the library reported OS_DIALUP_Disconnected
    kQueryStopped,  // a state query answered something that ends the wait
    kTimedOut,      // kMaxStatePolls queries without either
};

// Polls the state of `handle` into `info` (zero-filled by the caller) until it reads
// OS_DIALUP_Disconnected or a query answers other than `continueAnswer`, sleeping 100 ms after
// each query that lets the wait go on. `stopTrace` is written at level 4 when a query ends it.
StateWaitEnd WaitForDisconnected(OS_DIALUP_HCONN handle, DialUpStateInfo& info, uint32_t& error, int continueAnswer,
                                 const char* stopTrace);
