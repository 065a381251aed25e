// Recursive mutex, like the platform's critical section: the thread that holds it may take it
// again, so a host handler that calls back into the service on a delivering thread cannot
// deadlock on a lock that thread already holds.
#pragma once

#include "RuntimeApi.h"
#include "ThreadAnnotations.h"

class RUNTIME_API CAPABILITY("mutex") JMutex {
public:
    JMutex();
    ~JMutex();
    JMutex(const JMutex&) = delete;
    JMutex& operator=(const JMutex&) = delete;

    // 0 = ready. The constructor already prepares the mutex; Init only confirms it.
    int Init();
    int Lock() ACQUIRE();
    int Unlock() RELEASE();

    // Place in the lock order (higher ranks are taken after lower ones) and a name for the
    // report. Debug builds of the runtime abort when a thread takes a lower rank while it holds
    // a higher one that it does not already hold; rank 0 takes no part in the check.
    void SetOrder(int rank, const char* name);

private:
    alignas(8) unsigned char m_storage[64];
    int m_rank = 0;
    const char* m_name = "";
};

// Holds a JMutex for a scope.
class SCOPED_CAPABILITY JMutexLock {
public:
    explicit JMutexLock(JMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~JMutexLock() RELEASE() { m_mutex.Unlock(); }
    JMutexLock(const JMutexLock&) = delete;
    JMutexLock& operator=(const JMutexLock&) = delete;

private:
    JMutex& m_mutex;
};
