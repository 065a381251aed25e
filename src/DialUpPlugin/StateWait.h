// The bounded wait for a hung-up connection to be reported as disconnected, woken by the
// connection changes the OS dial-up library announces.
#pragma once

#include <atomic>
#include <cstdint>

#include "JSignal.h"
#include "OSDialUp/OS_DialUp_Interface.h"

// About 20 seconds of 100 ms polls: a library that never reports the hang-up as done must
// not hold a dial operation (and m_connectMutex) forever.
constexpr int kMaxStatePolls = 200;
constexpr uint32_t kStatePollMs = 100;

// Connection changes as the library announces them (a connection up or down, a dial's final
// report). A wait notes the count before it asks the library, so a change that lands between
// its question and its pause ends the pause at once instead of being missed.
class CConnectionChanges {
public:
    uint64_t Count() const { return m_nCount.load(); }
    // Any thread; never blocks.
    void Announce();
    // Pauses at most ms, ending as soon as a change after `seen` is announced. Under the
    // runtime's virtual clock it never waits in real time: a change already announced ends it
    // at once, otherwise the clock moves on by ms. Only one thread pauses at a time (every
    // wait runs under the service's connect lock).
    void PauseAfter(uint64_t seen, uint32_t ms);

private:
    std::atomic<uint64_t> m_nCount{0};
    JSignal m_signal;
};

enum class StateWaitEnd {
    kDisconnected,  // the library reported OS_DIALUP_Disconnected
    kQueryStopped,  // a state query answered something that ends the wait
    kTimedOut,      // kMaxStatePolls queries without either
};

// Polls the state of `handle` into `info` (zero-filled by the caller) until it reads
// OS_DIALUP_Disconnected or a query answers other than `continueAnswer`, pausing up to 100 ms
// after each query that lets the wait go on; a connection change ends the pause early, and a
// query that already reads OS_DIALUP_Disconnected needs none. `stopTrace` is written at level 4
// when a query ends it.
StateWaitEnd WaitForDisconnected(OS_DIALUP_HCONN handle, DialUpStateInfo& info, uint32_t& error, int continueAnswer,
                                 const char* stopTrace, CConnectionChanges& changes);
