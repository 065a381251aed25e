// JThread on pthreads (Linux) or Windows threads. The run state lives in a block shared with
// the thread itself, so a thread that outlives its object (abandoned after a failed Kill)
// never writes into freed memory.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "Clock.h"
#include "JThread.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "ThreadCancel.h"

// How long Kill waits for a cancelled thread to unwind before it gives the thread up.
static constexpr uint32_t kKillWaitMs = 1000;

struct JThread::State {
    std::mutex mutex;
    std::condition_variable cvEnded;
    bool bRunning = false;
    bool bJoinable = false;
#if defined(_WIN32)
    HANDLE hThread = nullptr;
#else
    pthread_t thread{};
#endif
};

namespace {
struct StartBlock {
    JThread* pThread;
    std::shared_ptr<JThread::State>* pState;
};

void MarkEnded(void* state) {
    auto* pState = static_cast<std::shared_ptr<JThread::State>*>(state);
    {
        std::lock_guard<std::mutex> lock((*pState)->mutex);
        (*pState)->bRunning = false;
    }
    (*pState)->cvEnded.notify_all();
    delete pState;
}
}  // namespace

namespace {
struct JThreadTrampoline {
    DIALUP_CATCHES_THREAD_CANCEL static void Run(StartBlock* block) {
        JThread* pThread = block->pThread;
        std::shared_ptr<JThread::State>* pState = block->pState;
        delete block;
#if defined(_WIN32)
        try {
            pThread->Thread();
        } DIALUP_CATCH_ALL {
        }
        MarkEnded(pState);
#else
        pthread_cleanup_push(MarkEnded, pState);
        try {
            pThread->Thread();
        } DIALUP_CATCH_ALL {  // a Kill's unwind passes
            // An exception escaping the run operation ends the thread like a return would.
        }
        pthread_cleanup_pop(1);
#endif
    }
};

#if defined(_WIN32)
DWORD WINAPI ThreadEntry(LPVOID parameter) {
    JThreadTrampoline::Run(static_cast<StartBlock*>(parameter));
    return 0;
}
#else
void* ThreadEntry(void* parameter) {
    JThreadTrampoline::Run(static_cast<StartBlock*>(parameter));
    return nullptr;
}
#endif

// Joins a thread that has ended and not been joined yet. Caller holds state.mutex.
void ReapLocked(JThread::State& state) {
    if (!state.bJoinable || state.bRunning) {
        return;
    }
#if defined(_WIN32)
    WaitForSingleObject(state.hThread, INFINITE);
    CloseHandle(state.hThread);
    state.hThread = nullptr;
#else
    pthread_join(state.thread, nullptr);
#endif
    state.bJoinable = false;
}

void AbandonLocked(JThread::State& state, const char* why) {
    std::fprintf(stderr, "JThread: %s; the thread is abandoned\n", why);
#if defined(_WIN32)
    CloseHandle(state.hThread);
    state.hThread = nullptr;
#else
    pthread_detach(state.thread);
#endif
    state.bJoinable = false;
}
}  // namespace

JThread::JThread() : m_pSharedState(new std::shared_ptr<State>(std::make_shared<State>())) {}

static std::shared_ptr<JThread::State>& SharedState(void* shared) {
    return *static_cast<std::shared_ptr<JThread::State>*>(shared);
}

JThread::~JThread() {
    std::shared_ptr<State>& state = SharedState(m_pSharedState);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->bRunning && state->bJoinable) {
            AbandonLocked(*state, "destroyed while its thread still runs");
        } else {
            ReapLocked(*state);
        }
    }
    delete &state;
}

int JThread::Start() {
    std::shared_ptr<State>& state = SharedState(m_pSharedState);
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->bRunning) {
        return -1;
    }
    ReapLocked(*state);
    auto* block = new StartBlock{this, new std::shared_ptr<State>(state)};
    state->bRunning = true;
#if defined(_WIN32)
    state->hThread = CreateThread(nullptr, 0, ThreadEntry, block, 0, nullptr);
    const bool bCreated = state->hThread != nullptr;
#else
    const bool bCreated = pthread_create(&state->thread, nullptr, ThreadEntry, block) == 0;
#endif
    if (!bCreated) {
        state->bRunning = false;
        delete block->pState;
        delete block;
        return -2;
    }
    state->bJoinable = true;
    return 0;
}

bool JThread::IsRunning() {
    std::shared_ptr<State>& state = SharedState(m_pSharedState);
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->bRunning;
}

bool JThread::WaitForExit(uint32_t timeoutMs) {
    std::shared_ptr<State>& state = SharedState(m_pSharedState);
    std::unique_lock<std::mutex> lock(state->mutex);
    bool bEnded = runtime_clock::WaitFor(state->cvEnded, lock, timeoutMs, [&state] { return !state->bRunning; });
    if (bEnded) {
        ReapLocked(*state);
    }
    return bEnded;
}

int JThread::Kill() {
    std::shared_ptr<State>& state = SharedState(m_pSharedState);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->bRunning || !state->bJoinable) {
            ReapLocked(*state);
            return 0;
        }
#if defined(_WIN32)
        TerminateThread(state->hThread, 1);
#else
        pthread_cancel(state->thread);
#endif
    }
#if defined(_WIN32)
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // A terminated thread runs no cleanup: mark it ended here.
        WaitForSingleObject(state->hThread, kKillWaitMs);
        state->bRunning = false;
        ReapLocked(*state);
    }
    return 0;
#else
    // Real time even under the virtual clock: the unwind of a cancelled thread takes what it
    // takes, and abandoning a thread that was about to end would be the worse outcome.
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->cvEnded.wait_for(lock, std::chrono::milliseconds(kKillWaitMs), [&state] { return !state->bRunning; })) {
        ReapLocked(*state);
        return 0;
    }
    if (state->bJoinable) {
        AbandonLocked(*state, "did not end when killed");
    }
    return -1;
#endif
}

void JThread::ThreadStarted() {}
