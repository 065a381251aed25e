// JMutex and JSignal. On Linux both sit directly on pthreads, so that a thread ended by
// JThread::Kill while it waits in one unwinds cleanly (a cancelled pthread_cond_wait must
// give its mutex back through a cleanup handler). On Windows they are a critical section and
// an event.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "Clock.h"
#include "JMutex.h"
#include "JSignal.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <time.h>
#endif

#if !defined(NDEBUG)
// Builds without NDEBUG check the lock order; the others carry none of its bookkeeping.
#define DIALUP_LOCK_ORDER_CHECK 1
#endif

namespace {

#if defined(DIALUP_LOCK_ORDER_CHECK)
// One acquisition by the current thread. Rank and name are copied when the lock is taken, so a
// later SetOrder does not alter entries already held.
struct HeldLock {
    const JMutex* pMutex;
    int rank;
    const char* name;
};
thread_local std::vector<HeldLock> t_heldLocks;

// Ranks must not fall as locks nest: holding rank 20, a thread may take 20 or 30, but taking 10
// aborts. Rank 0 opts a mutex out, both when it is taken and, against positive ranks, while it is
// held.
void CheckLockOrder(const JMutex* mutex, int rank, const char* name) {
    if (rank == 0) {
        return;
    }
    // This pass must finish before ranks are compared, because re-entering a low-ranked lock while
    // a higher one is also held cannot block and must not abort.
    for (const HeldLock& held : t_heldLocks) {
        if (held.pMutex == mutex) {
            return;  // re-entry of a lock this thread holds is always allowed
        }
    }
    for (const HeldLock& held : t_heldLocks) {
        if (held.rank > rank) {
            std::fprintf(stderr, "lock order violated: taking %s (rank %d) while holding %s (rank %d)\n", name, rank,
                         held.name, held.rank);
            std::abort();
        }
    }
}
#endif

}  // namespace

#if defined(_WIN32)
static_assert(sizeof(CRITICAL_SECTION) <= 64, "JMutex storage");
#define NATIVE_MUTEX(p) reinterpret_cast<CRITICAL_SECTION*>((p)->m_storage)
#else
static_assert(sizeof(pthread_mutex_t) <= 64, "JMutex storage");
#define NATIVE_MUTEX(p) reinterpret_cast<pthread_mutex_t*>((p)->m_storage)
#endif

JMutex::JMutex() {
#if defined(_WIN32)
    InitializeCriticalSection(NATIVE_MUTEX(this));
#else
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, to match a Windows critical section: the owner may lock again and must unlock as
    // many times.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(NATIVE_MUTEX(this), &attr);
    pthread_mutexattr_destroy(&attr);
#endif
}

JMutex::~JMutex() {
#if defined(_WIN32)
    DeleteCriticalSection(NATIVE_MUTEX(this));
#else
    pthread_mutex_destroy(NATIVE_MUTEX(this));
#endif
}

// Nothing is left to do, since the constructor has already made the native mutex usable.
int JMutex::Init() { return 0; }

int JMutex::Lock() NO_THREAD_SAFETY_ANALYSIS {
#if defined(DIALUP_LOCK_ORDER_CHECK)
    // Checked before blocking, so a wrong order is reported even when the lock is free, and
    // instead of a deadlock when it is not.
    CheckLockOrder(this, m_rank, m_name);
#endif
#if defined(_WIN32)
    EnterCriticalSection(NATIVE_MUTEX(this));
#else
    pthread_mutex_lock(NATIVE_MUTEX(this));
#endif
#if defined(DIALUP_LOCK_ORDER_CHECK)
    // Recorded only once the lock is owned. Each recursive Lock adds its own entry, which one
    // Unlock takes away again.
    t_heldLocks.push_back(HeldLock{this, m_rank, m_name});
#endif
    return 0;
}

int JMutex::Unlock() NO_THREAD_SAFETY_ANALYSIS {
#if defined(DIALUP_LOCK_ORDER_CHECK)
    // Searches from the newest entry and removes just one, so locks may be released in any order
    // and a recursive lock stays listed until its last Unlock. The index runs one ahead because
    // size_t cannot go below zero.
    for (size_t i = t_heldLocks.size(); i > 0; --i) {
        if (t_heldLocks[i - 1].pMutex == this) {
            t_heldLocks.erase(t_heldLocks.begin() + static_cast<std::ptrdiff_t>(i - 1));
            break;
        }
    }
#endif
#if defined(_WIN32)
    LeaveCriticalSection(NATIVE_MUTEX(this));
#else
    pthread_mutex_unlock(NATIVE_MUTEX(this));
#endif
    return 0;
}

// Only the name pointer is kept, so the string must outlive the mutex and any entry that copied
// it.
void JMutex::SetOrder(int rank, const char* name) {
    m_rank = rank;
    m_name = name != nullptr ? name : "";
}

// ---- JSignal ----

#if defined(_WIN32)

// The system's own auto-reset event has exactly these semantics, and a waiter ended by
// JThread::Kill (TerminateThread, which runs no cleanup) leaves nothing behind in it: a mutex
// and condition variable pair would be left mid-wait, and the next Set would hang.
static_assert(sizeof(HANDLE) <= 160, "JSignal storage");
#define SIGNAL_EVENT(p) (*reinterpret_cast<HANDLE*>((p)->m_storage))

// The two FALSE arguments make the event auto-reset and initially unsignalled, so one successful
// Wait consumes one Set.
JSignal::JSignal() { new (m_storage) HANDLE(CreateEventW(nullptr, FALSE, FALSE, nullptr)); }

JSignal::~JSignal() {
    if (SIGNAL_EVENT(this) != nullptr) {
        CloseHandle(SIGNAL_EVENT(this));
    }
}

void JSignal::Set() { SetEvent(SIGNAL_EVENT(this)); }

bool JSignal::Wait(uint32_t timeoutMs) {
    HANDLE event = SIGNAL_EVENT(this);
    // Tested before the virtual clock is consulted: an endless wait has no timeout to add to
    // virtual time.
    if (timeoutMs == kInfinite) {
        return WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0;
    }
    const bool bVirtual = runtime_clock::IsVirtual();
    // Under the virtual clock the thread really waits only a short slice, giving other threads a
    // chance to call Set. If none does, the full timeout is credited instead: a Wait(5000) passes
    // 5000 to AdvanceVirtual, not the slice length.
    const DWORD waitMs = bVirtual ? runtime_clock::kVirtualWaitSliceMs : static_cast<DWORD>(timeoutMs);
    const bool bSignalled = WaitForSingleObject(event, waitMs) == WAIT_OBJECT_0;
    if (!bSignalled && bVirtual) {
        runtime_clock::AdvanceVirtual(timeoutMs);
    }
    return bSignalled;
}

#else

namespace {
// The mutex guards bSet, which remembers a Set that came while nobody was waiting. Several Sets
// before a Wait count as one.
struct SignalState {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool bSet;
};

// A cancelled condition wait takes the mutex again before cleanup handlers run, so without this
// handler the next Set would block forever.
void UnlockOnCancel(void* mutex) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)); }

// Turns a relative timeout into the absolute time that pthread_cond_timedwait expects, carrying
// whole seconds out of the nanoseconds. At 10 s 600000000 ns, 2700 ms gives nanos = 1300000000,
// hence 10 + 2 + 1 = 13 s and 300000000 ns.
timespec DeadlineAfter(uint32_t ms) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t nanos = static_cast<uint64_t>(now.tv_nsec) + static_cast<uint64_t>(ms % 1000) * 1000000u;
    now.tv_sec += static_cast<time_t>(ms / 1000 + nanos / 1000000000u);
    now.tv_nsec = static_cast<long>(nanos % 1000000000u);
    return now;
}
}  // namespace

static_assert(sizeof(SignalState) <= 160, "JSignal storage");
#define SIGNAL_STATE(p) reinterpret_cast<SignalState*>((p)->m_storage)

JSignal::JSignal() {
    SignalState* state = new (m_storage) SignalState();
    pthread_mutex_init(&state->mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must be the clock DeadlineAfter reads, or deadlines would be meaningless. The monotonic
    // clock also keeps changes to the system time from stretching or cutting a wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&state->cond, &attr);
    pthread_condattr_destroy(&attr);
    state->bSet = false;
}

JSignal::~JSignal() {
    SignalState* state = SIGNAL_STATE(this);
    pthread_cond_destroy(&state->cond);
    pthread_mutex_destroy(&state->mutex);
    state->~SignalState();
}

void JSignal::Set() {
    SignalState* state = SIGNAL_STATE(this);
    pthread_mutex_lock(&state->mutex);
    state->bSet = true;
    // Waking one waiter is enough, because the first to see the flag clears it.
    pthread_cond_signal(&state->cond);
    pthread_mutex_unlock(&state->mutex);
}

bool JSignal::Wait(uint32_t timeoutMs) {
    SignalState* state = SIGNAL_STATE(this);
    const bool bVirtual = runtime_clock::IsVirtual();
    pthread_mutex_lock(&state->mutex);
    // Push and pop are macros that open and close a block, so they must stay paired in this
    // function with no return between them.
    pthread_cleanup_push(UnlockOnCancel, &state->mutex);
    if (timeoutMs == kInfinite) {
        // The flag decides, not the wakeup: condition waits can return spuriously, and another
        // waiter may have consumed the Set.
        while (!state->bSet) {
            pthread_cond_wait(&state->cond, &state->mutex);
        }
    } else {
        // Computed once, outside the loop, so that spurious wakeups do not extend the total wait.
        const timespec deadline = DeadlineAfter(bVirtual ? runtime_clock::kVirtualWaitSliceMs : timeoutMs);
        while (!state->bSet) {
            if (pthread_cond_timedwait(&state->cond, &state->mutex, &deadline) != 0) {
                break;
            }
        }
    }
    // Removes the handler without running it, since the mutex is still needed to read and clear
    // the flag.
    pthread_cleanup_pop(0);
    // Read after the loop, so a Set that arrives just as the deadline passes still counts as
    // signalled.
    const bool bSignalled = state->bSet;
    state->bSet = false;
    pthread_mutex_unlock(&state->mutex);
    // Done after the unlock, so the signal's mutex is not held during the call into the clock.
    if (!bSignalled && bVirtual) {
        runtime_clock::AdvanceVirtual(timeoutMs);
    }
    return bSignalled;
}

#endif
