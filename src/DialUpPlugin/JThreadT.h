// A JThread that runs one member function of an object.
#pragma once

#include "JThread.h"

// Ends a thread: waits for it while it is still running and no more than 4 seconds (by the
// calendar clock) have passed, then kills it as the last resort. The wait wakes as soon as
// the thread ends, so a thread that honours its exit request costs no wait at all. Returns
// true when the thread had to be killed.
bool StopThread(JThread& thread);

template <class T, class R>
class JThreadT : public JThread {
public:
    typedef R (T::*MemberFunction)();

    JThreadT() = default;
    ~JThreadT() override { StopThread(*this); }

    // Stores what to run unless the thread is running, then starts it; starting a running
    // thread is refused by JThread.
    void StartThread(T* object, MemberFunction function) {
        if (!IsRunning()) {
            m_pFunction = function;
            m_pObject = object;
        }
        Start();
    }

    void* Thread() override {
        ThreadStarted();
        if (m_pObject != nullptr) {
            (m_pObject->*m_pFunction)();
        }
        return nullptr;
    }

private:
    MemberFunction m_pFunction = nullptr;
    T* m_pObject = nullptr;
};
