// A thread object: Start runs Thread() on a new thread. The derived class decides what runs.
#pragma once

#include <cstdint>

#include "RuntimeApi.h"

class RUNTIME_API JThread {
public:
    JThread();
    // A thread still running here is abandoned (detached) and reported: derived classes stop
    // their thread before this runs.
    virtual ~JThread();
    JThread(const JThread&) = delete;
    JThread& operator=(const JThread&) = delete;

    // 0 = started; -1 = already running; -2 = the thread could not be created.
    int Start();
    // Ends the thread at once (last resort: a killed thread may leave behind what it held).
    // 0 = the thread has ended; -1 = it could not be ended and was abandoned.
    int Kill();
    bool IsRunning();
    // Waits until the thread has ended or timeoutMs passed on the runtime clock; true = ended.
    bool WaitForExit(uint32_t timeoutMs);

    // The run operation, called on the new thread.
    virtual void* Thread() = 0;

protected:
    // Called first by Thread(): the thread has begun.
    void ThreadStarted();

public:
    struct State;

private:
    // A heap std::shared_ptr<State>: the running thread holds a second reference, so the run
    // state outlives an object whose thread had to be abandoned.
    void* m_pSharedState;
};
