/*
 * Simulates a device manager that keeps two lists of event sinks and a table of ports. Events
 * reach the sinks by two routes: the Fire methods call them on the caller's thread, while the Post
 * methods queue events for one background thread. Both end in Deliver, which records each running
 * call so that unregistering can wait for it. The lists, queue, ports and counters sit in one
 * shared state behind one mutex, which is released while a sink runs. The event thread holds its
 * own reference to that state and may therefore outlive the manager.
 */
#include "SimDeviceMgr.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include "ThreadCancel.h"

namespace {
// Selects the delivery of a queued event and, together with the address, identifies the sink in a
// running call.
enum class ESinkKind { Initialize, DeviceMgr };
}  // namespace

struct CSimDeviceMgr::SState {
    struct SEvent {
        ESinkKind kind;
        int32_t iNumber;
        std::vector<int32_t> listData;
    };
    // A sink call running right now; its unregistration from another thread waits for it.
    struct SInFlight {
        ESinkKind kind;
        const void* pSink;
        std::thread::id idThread;
    };

    // Guards every member below. It is not recursive, so a method must release it before calling
    // another that locks it.
    std::mutex mutex;
    // Signals every change a waiter may look for: queue, running calls, idleness, stop.
    std::condition_variable cvChanged;
    std::vector<IDeviceMgrEvent*> listMgrSinks;
    std::vector<IDeviceInitializeEvent*> listInitSinks;
    std::vector<SInFlight> listInFlight;
    std::deque<SEvent> queEvents;
    std::map<int32_t, DevicePort> mapPorts;
    int32_t iRegisterResult = 0;
    // Set by Hibernate and Wakeup at once, before the matching event is delivered.
    bool bAsleep = false;
    // True while an event already taken off the queue is being delivered; the empty queue alone
    // would look idle too early.
    bool bDispatching = false;
    // The destructor sets bStop to ask for the end; the event thread sets bEnded as its last
    // change to the state.
    bool bStop = false;
    bool bEnded = false;
    // Counts calls, not events: one event sent to three sinks adds 3, including sinks that threw.
    int iDelivered = 0;
    int iSinkExceptions = 0;
    int iUnregisterTimeouts = 0;
    std::thread::id idEventThread;

    // The argument only selects the list by its type and is never read, so Deliver can pass a null
    // pointer.
    std::vector<IDeviceMgrEvent*>& Sinks(IDeviceMgrEvent*) { return listMgrSinks; }
    std::vector<IDeviceInitializeEvent*>& Sinks(IDeviceInitializeEvent*) { return listInitSinks; }
};

namespace {

using SState = CSimDeviceMgr::SState;

ESinkKind KindOf(IDeviceMgrEvent*) { return ESinkKind::DeviceMgr; }
ESinkKind KindOf(IDeviceInitializeEvent*) { return ESinkKind::Initialize; }

// Adding a sink twice keeps one entry, so one removal is enough. The configured result is only
// reported: the sink is added whatever its value.
template <class TSink>
int32_t AddSink(SState& state, TSink* pSink) {
    if (pSink == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    std::vector<TSink*>& listSinks = state.Sinks(pSink);
    if (std::find(listSinks.begin(), listSinks.end(), pSink) == listSinks.end()) {
        listSinks.push_back(pSink);
    }
    return state.iRegisterResult;
}

// Takes the sink off the list first, so that no new call to it can start, then waits for calls
// already running on other threads. Without that wait the caller could destroy the sink while it
// is still being called.
template <class TSink>
int32_t RemoveSink(SState& state, TSink* pSink) {
    if (pSink == nullptr) {
        return -1;
    }
    std::unique_lock<std::mutex> lock(state.mutex);
    std::vector<TSink*>& listSinks = state.Sinks(pSink);
    listSinks.erase(std::remove(listSinks.begin(), listSinks.end(), pSink), listSinks.end());
    const ESinkKind kind = KindOf(pSink);
    const std::thread::id idSelf = std::this_thread::get_id();
    // A sink unregistering itself from inside its call must not wait for that very call.
    const auto bIdle = [&state, kind, pSink, idSelf] {
        return std::none_of(state.listInFlight.begin(), state.listInFlight.end(),
                            [kind, pSink, idSelf](const SState::SInFlight& call) {
                                return call.kind == kind && call.pSink == pSink && call.idThread != idSelf;
                            });
    };
    // The wait releases the mutex, which Deliver needs in order to remove its running-call record.
    // After a timeout the sink is off the list but its call may still be running; the result is
    // the same, and only the counter and the message show it.
    if (!state.cvChanged.wait_for(lock, std::chrono::milliseconds(CSimDeviceMgr::kUnregisterWaitMs), bIdle)) {
        ++state.iUnregisterTimeouts;
        std::fprintf(stderr, "CSimDeviceMgr: a call of the sink being unregistered did not end in time\n");
    }
    return state.iRegisterResult;
}

// Calls every sink registered now, skipping one unregistered meanwhile. No lock is held
// during a call: a sink may register, unregister or fire from inside.
template <class TSink, class TCall>
int Deliver(SState& state, const TCall& call) {
    // Iterating over a copy keeps the loop valid when a sink changes the list. A sink added during
    // the delivery first hears the next event.
    std::vector<TSink*> listSnapshot;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        listSnapshot = state.Sinks(static_cast<TSink*>(nullptr));
    }
    const std::thread::id idSelf = std::this_thread::get_id();
    int called = 0;
    for (TSink* pSink : listSnapshot) {
        const SState::SInFlight inFlight{KindOf(pSink), pSink, idSelf};
        {
            // The check and the running-call record must share one lock. Otherwise RemoveSink
            // could run between them, find no call to wait for and return just before the sink is
            // called.
            std::lock_guard<std::mutex> lock(state.mutex);
            const std::vector<TSink*>& listSinks = state.Sinks(pSink);
            if (std::find(listSinks.begin(), listSinks.end(), pSink) == listSinks.end()) {
                continue;
            }
            state.listInFlight.push_back(inFlight);
        }
        bool bThrew = false;
        try {
            call(pSink);
        } DIALUP_CATCH_ALL {
            // A sink must not throw into the device manager; counted so a test can see it.
            bThrew = true;
        }
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            // A sink that fires again from inside its own call leaves two equal records for the
            // same thread. Removing either one is right, as they are interchangeable.
            const auto it = std::find_if(state.listInFlight.begin(), state.listInFlight.end(),
                                         [&inFlight](const SState::SInFlight& other) {
                                             return other.kind == inFlight.kind && other.pSink == inFlight.pSink &&
                                                    other.idThread == inFlight.idThread;
                                         });
            if (it != state.listInFlight.end()) {
                state.listInFlight.erase(it);
            }
            ++state.iDelivered;
            state.iSinkExceptions += bThrew ? 1 : 0;
        }
        // Wakes a RemoveSink that waits for this call to end.
        state.cvChanged.notify_all();
        ++called;
    }
    return called;
}

int DeliverInitialize(SState& state, int32_t iNumber) {
    return Deliver<IDeviceInitializeEvent>(
        state, [iNumber](IDeviceInitializeEvent* pSink) { pSink->OnDeviceInitializeEvent(iNumber, nullptr); });
}

int DeliverDeviceMgr(SState& state, int32_t iNumber, const int32_t* pData) {
    return Deliver<IDeviceMgrEvent>(
        state, [iNumber, pData](IDeviceMgrEvent* pSink) { pSink->OnDeviceMgrEvent(iNumber, pData); });
}

// The pointer is taken by value so that the state stays alive until this function returns, even
// after the manager is gone. Events are handled one at a time in the order they were posted.
void RunEventThread(std::shared_ptr<SState> pState) {
    SState& state = *pState;
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        state.cvChanged.wait(lock, [&state] { return state.bStop || !state.queEvents.empty(); });
        // Stop is looked at only between events: the event in progress still reaches its remaining
        // sinks, while those left in the queue are dropped.
        if (state.bStop) {
            break;
        }
        // Moved into a local because the delivery runs unlocked and a sink may post meanwhile. The
        // data pointer given to the sinks is valid only during the call.
        SState::SEvent event = std::move(state.queEvents.front());
        state.queEvents.pop_front();
        state.bDispatching = true;
        lock.unlock();
        if (event.kind == ESinkKind::Initialize) {
            DeliverInitialize(state, event.iNumber);
        } else {
            DeliverDeviceMgr(state, event.iNumber, event.listData.empty() ? nullptr : event.listData.data());
        }
        lock.lock();
        state.bDispatching = false;
        state.cvChanged.notify_all();
    }
    state.queEvents.clear();
    state.bEnded = true;
    state.cvChanged.notify_all();
}

}  // namespace

// The state must exist before the thread starts. The thread's id is stored under the mutex because
// EventThreadId may be read from other threads.
CSimDeviceMgr::CSimDeviceMgr() : m_pState(std::make_shared<SState>()) {
    m_threadEvents = std::thread(RunEventThread, m_pState);
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    m_pState->idEventThread = m_threadEvents.get_id();
}

CSimDeviceMgr::~CSimDeviceMgr() {
    // Destroyed from inside a sink on the event thread: that thread cannot be waited for here;
    // it sees the stop once the sink returns and ends on its own.
    const bool bOnEventThread = std::this_thread::get_id() == m_threadEvents.get_id();
    bool bEnded = false;
    {
        std::unique_lock<std::mutex> lock(m_pState->mutex);
        m_pState->bStop = true;
        m_pState->cvChanged.notify_all();
        // Waiting for bEnded puts a limit on the time, which join cannot do. Once the flag is
        // seen, the thread has only to return, so the join that follows is short.
        if (!bOnEventThread) {
            bEnded = m_pState->cvChanged.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
                                                  [this] { return m_pState->bEnded; });
        }
    }
    if (bEnded) {
        m_threadEvents.join();
        return;
    }
    if (!bOnEventThread) {
        std::fprintf(stderr, "CSimDeviceMgr: the event thread did not stop in time and is abandoned\n");
    }
    // The thread holds its own reference to the shared state, so it can still finish safely.
    m_threadEvents.detach();
}

void DIALUP_CALL CSimDeviceMgr::Release() { EnterCall(EOp::Release, "IDeviceMgr::Release"); }

int32_t DIALUP_CALL CSimDeviceMgr::GetErrorCode() { return 0; }

int32_t DIALUP_CALL CSimDeviceMgr::RegisterDeviceMgrEvent(IDeviceMgrEvent* sink) {
    EnterCall(EOp::RegisterDeviceMgrEvent, "RegisterDeviceMgrEvent");
    return AddSink(*m_pState, sink);
}

int32_t DIALUP_CALL CSimDeviceMgr::UnRegisterDeviceMgrEvent(IDeviceMgrEvent* sink) {
    EnterCall(EOp::UnRegisterDeviceMgrEvent, "UnRegisterDeviceMgrEvent");
    return RemoveSink(*m_pState, sink);
}

int32_t DIALUP_CALL CSimDeviceMgr::RegisterDeviceInitializeEvent(IDeviceInitializeEvent* sink) {
    EnterCall(EOp::RegisterDeviceInitializeEvent, "RegisterDeviceInitializeEvent");
    return AddSink(*m_pState, sink);
}

int32_t DIALUP_CALL CSimDeviceMgr::UnRegisterDeviceInitializeEvent(IDeviceInitializeEvent* sink) {
    EnterCall(EOp::UnRegisterDeviceInitializeEvent, "UnRegisterDeviceInitializeEvent");
    return RemoveSink(*m_pState, sink);
}

// A non-null record is zeroed before the lookup, so the caller gets an empty one when the port is
// unknown.
bool DIALUP_CALL CSimDeviceMgr::GetPortInfo(int32_t portKind, DevicePort* out) {
    EnterCall(EOp::GetPortInfo, "GetPortInfo");
    if (out == nullptr) {
        return false;
    }
    std::memset(out, 0, sizeof(*out));
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    const auto it = m_pState->mapPorts.find(portKind);
    if (it == m_pState->mapPorts.end()) {
        return false;
    }
    *out = it->second;
    return true;
}

void CSimDeviceMgr::SetRegisterResult(int32_t iResult) {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    m_pState->iRegisterResult = iResult;
}

// A name that does not fit is cut to the field size less one; the zeroed record supplies its
// terminator. A field of 16 bytes, for example, would keep 15.
void CSimDeviceMgr::SetPort(int32_t iPortKind, const std::string& strName, int32_t iPortNo) {
    DevicePort port;
    std::memset(&port, 0, sizeof(port));
    const size_t length = std::min(strName.size(), sizeof(port.szDeviceName) - 1);
    std::memcpy(port.szDeviceName, strName.data(), length);
    port.iPortNo = iPortNo;
    SetPortRecord(iPortKind, port);
}

void CSimDeviceMgr::SetPortRecord(int32_t iPortKind, const DevicePort& port) {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    m_pState->mapPorts[iPortKind] = port;
}

void CSimDeviceMgr::ClearPort(int32_t iPortKind) {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    m_pState->mapPorts.erase(iPortKind);
}

bool CSimDeviceMgr::HasPort(int32_t iPortKind) const {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->mapPorts.count(iPortKind) != 0;
}

bool CSimDeviceMgr::IsAsleep() const {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->bAsleep;
}

// Turns false as soon as unregistering has removed the sink, even if a last call to it is still
// running.
bool CSimDeviceMgr::IsRegistered(const IDeviceMgrEvent* pSink) const {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    const auto& list = m_pState->listMgrSinks;
    return std::find(list.begin(), list.end(), pSink) != list.end();
}

bool CSimDeviceMgr::IsRegistered(const IDeviceInitializeEvent* pSink) const {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    const auto& list = m_pState->listInitSinks;
    return std::find(list.begin(), list.end(), pSink) != list.end();
}

size_t CSimDeviceMgr::DeviceMgrSinkCount() const {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->listMgrSinks.size();
}

size_t CSimDeviceMgr::InitializeSinkCount() const {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->listInitSinks.size();
}

int CSimDeviceMgr::DeliveredCount() const {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->iDelivered;
}

int CSimDeviceMgr::SinkExceptionCount() const {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->iSinkExceptions;
}

int CSimDeviceMgr::UnregisterTimeoutCount() const {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->iUnregisterTimeouts;
}

std::thread::id CSimDeviceMgr::EventThreadId() const {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->idEventThread;
}

// Runs the sinks on the calling thread and returns how many were called, 0 when none is
// registered. The queue is bypassed, so this can overtake posted events or overlap with one being
// delivered.
int CSimDeviceMgr::FireInitializeEvent(int32_t iEventNumber) { return DeliverInitialize(*m_pState, iEventNumber); }

int CSimDeviceMgr::FireDeviceMgrEvent(int32_t iEventNumber, const int32_t* pEventData) {
    return DeliverDeviceMgr(*m_pState, iEventNumber, pEventData);
}

// Returns once the event is queued, before any sink has run; use WaitIdle to wait for the
// delivery. False means that the manager is stopping and the event was not taken.
bool CSimDeviceMgr::PostInitializeEvent(int32_t iEventNumber) {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    if (m_pState->bStop) {
        return false;
    }
    m_pState->queEvents.push_back(SState::SEvent{ESinkKind::Initialize, iEventNumber, {}});
    m_pState->cvChanged.notify_all();
    return true;
}

bool CSimDeviceMgr::PostDeviceMgrEvent(int32_t iEventNumber, std::vector<int32_t> listEventData) {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    if (m_pState->bStop) {
        return false;
    }
    m_pState->queEvents.push_back(SState::SEvent{ESinkKind::DeviceMgr, iEventNumber, std::move(listEventData)});
    m_pState->cvChanged.notify_all();
    return true;
}

// Covers posted events only, not a Fire call running on another thread. Called from a sink on the
// event thread it can only time out, because that thread's own event is still being delivered.
bool CSimDeviceMgr::WaitIdle(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_pState->mutex);
    return m_pState->cvChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return m_pState->queEvents.empty() && !m_pState->bDispatching;
    });
}

// Only posts an event to the initialize sinks: the port table is unchanged, so a test that wants
// the ports gone must clear them itself.
bool CSimDeviceMgr::Unplug() { return PostInitializeEvent(kEventDeviceChanged); }

bool CSimDeviceMgr::Replug() { return PostInitializeEvent(kEventInitDevSuccess); }

// The flag is set in its own block because PostDeviceMgrEvent locks the same mutex. Setting it
// before the post lets a sink that handles the event already see the new state, unless another
// change has followed.
bool CSimDeviceMgr::Hibernate() {
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        m_pState->bAsleep = true;
    }
    return PostDeviceMgrEvent(kEventDevicePowerManagement, {kPowerHibernation});
}

bool CSimDeviceMgr::Wakeup() {
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        m_pState->bAsleep = false;
    }
    return PostDeviceMgrEvent(kEventDevicePowerManagement, {kPowerWakeup});
}
