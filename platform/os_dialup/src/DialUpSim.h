// The simulated dial-up system behind the exported functions: its connections, the modem's
// configured behaviour, the event thread and the worker threads of dials, hang-ups and drops.
//
// Locking: one mutex guards all state. No callback of the caller ever runs while it is held,
// because callbacks call straight back into the library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OSDialUp/OS_DialUp_Interface.h"
#include "OSDialUpSim.h"

namespace os_dialup_sim {

// A fault that applies to a number of calls, or to all of them.
struct SFault {
    uint32_t nError = 0;
    int iCount = 0;  // 0 off, > 0 calls left, < 0 every call

    void Set(uint32_t error, int count);
    // True when the fault applies to this call; uses up one of its calls.
    bool Take();
};

struct SConfig {
    bool bReady = true;
    std::vector<int32_t> vecSteps{OS_DIALUP_OpeningPort,         OS_DIALUP_PortOpened, OS_DIALUP_ConnectDevice,
                                  OS_DIALUP_DeviceConnected,     OS_DIALUP_AllDevicesConnected,
                                  OS_DIALUP_Authenticate,        OS_DIALUP_Authenticated};
    uint32_t nStepDelayMs = 0;
    int iFailStep = 0;
    SFault faultDial;
    SFault faultConnect;
    SFault faultDisconnect;
    uint32_t nHangUpDelayMs = 0;
    bool bHangUpNeverCompletes = false;
    bool bHoldDials = false;  // dials wait before their final report until released
    bool bHoldFinalReports = false;  // ended dials wait before they tell their callback
    bool bHoldEvents = false;        // connection-change events wait in the queue
    uint32_t nEventDelayMs = 0;      // runtime-clock delay before each event is delivered
    int iStateChanging = 0;  // same count convention as SFault
    SFault faultStateQuery;
    bool bForgetClosed = false;
    SFault faultEnum;
    // What a connection pretends to carry while it is up, per second of runtime clock.
    uint32_t nRxBytesPerSecond = 0;
    uint32_t nTxBytesPerSecond = 0;
    uint32_t nBytesPerPacket = 1500;
    std::u16string strDeviceType = u"Modem";
};

struct SConnection {
    OS_DIALUP_HCONN hConn = 0;
    std::u16string strProfile;
    std::u16string strDeviceName;
    std::u16string strDeviceType;
    int32_t iState = OS_DIALUP_OpeningPort;
    bool bClosed = false;     // hung up, dropped, removed or failed: reports Disconnected
    bool bHangingUp = false;  // a hang-up was accepted and has not completed
    bool bAbortDial = false;  // hung up while still dialling
    bool bExternal = false;
    uint64_t nUpSinceMs = 0;  // runtime clock when it came up, for the traffic it pretends to carry

    bool IsUp() const { return !bClosed && iState == OS_DIALUP_Connected; }
};

class CDialUpSim {
public:
    static CDialUpSim& Instance();

    CDialUpSim() = default;
    CDialUpSim(const CDialUpSim&) = delete;
    CDialUpSim& operator=(const CDialUpSim&) = delete;

    // The exported library functions, arguments already recorded.
    int Init();
    int Free();
    int IsReady();
    int RegisterEvent(OS_DIALUP_CALLBACK callback, uint32_t* error);
    int UnRegisterEvent(OS_DIALUP_CALLBACK callback, uint32_t* error);
    int Connect(const DialParams* params, int connectType, OS_DIALUP_CALLBACK progress, OS_DIALUP_HCONN* handle,
                uint32_t* error);
    int Disconnect(OS_DIALUP_HCONN handle, uint32_t* error);
    int GetConnectionState(OS_DIALUP_HCONN handle, DialUpStateInfo* info, uint32_t* error);
    int EnumConnections(OS_DIALUP_CONNECTIONS** block, uint32_t* error);
    int ReleaseConnections(OS_DIALUP_CONNECTIONS* block, uint32_t* error);
    int SetCurrentModemName(const char* modemName);

    void RecordCall(const char* function, const std::string& arguments);

    // Control surface.
    int Reset();
    template <class Fn>
    void Configure(Fn&& change) {
        std::lock_guard<std::mutex> lock(m_mutex);
        change(m_config);
    }
    uint32_t AddExternal(const char* profileName, const char* deviceName, const char* deviceType);
    int RemoveExternal(uint32_t handle);
    int ScheduleDrop(uint32_t handle, uint32_t afterMs);
    int GetTraffic(uint32_t handle, OSDIALUPSIM_TRAFFIC* traffic);
    std::string ModemName();
    int LiveConnectionCount();
    int DialsHeld();
    int FinalReportsHeld();
    // Wakes every wait on the library's state, after a change made through Configure.
    void NotifyChanged();
    uint32_t LastDialledHandle();
    int OutstandingBlocks();
    int RegisteredCallbackCount();
    bool LastDialSummary(OSDIALUPSIM_DIALSUMMARY* summary);
    int CallCount(const char* function);
    int CallRecordSize();
    bool CallRecordLine(int index, std::string& line);
    void ClearCallRecord();
    bool WaitIdle(uint32_t timeoutMs);

    // Stops every thread of the library; used when the library is unloaded.
    void ShutdownForUnload();

private:
    struct SDialPlan {
        OS_DIALUP_HCONN hConn = 0;
        std::vector<int32_t> vecSteps;
        uint32_t nDelayMs = 0;
        bool bFail = false;
        size_t nFailStep = 0;
        uint32_t nFailError = 0;
        uint64_t nGeneration = 0;
    };
    struct SWorker {
        std::thread thread;
        bool bDone = false;
    };
    struct SEventThread {
        std::thread thread;
        bool bStop = false;
        bool bExited = false;
    };

    // Runs the steps of one dial on its own thread; returns the dial's error (0 = up).
    uint32_t RunDial(const SDialPlan& plan, OS_DIALUP_CALLBACK progress);
    void RunHangUp(OS_DIALUP_HCONN handle, uint32_t delayMs, uint64_t generation);
    // A drop counts its delay from the moment the connection's own Connected event has been
    // delivered (events up to number `announced`), so that the link is seen up before it goes.
    void RunDrop(OS_DIALUP_HCONN handle, uint32_t afterMs, uint64_t generation, uint64_t announced);
    void RunEvents(std::shared_ptr<SEventThread> self);

    // Sleeps on the runtime clock. Under real time it sleeps in slices so that Free, Reset and a
    // hang-up of the watched dialling connection (0: none) are not held up by a long configured
    // delay; false when the generation moved on.
    void WaitWhileHeld(const SDialPlan& plan);
    // False when Reset or Free ended the hold: the report is then not made.
    bool WaitWhileFinalReportHeld(const SDialPlan& plan);
    bool SleepFor(uint32_t ms, uint64_t generation, OS_DIALUP_HCONN watched);

    // All below: m_mutex held.
    OS_DIALUP_HCONN NewHandleLocked();
    SConnection* FindLocked(OS_DIALUP_HCONN handle);
    void CloseLocked(SConnection& connection, bool bRaiseEvent);
    void QueueEventLocked(int32_t event);
    // False when no thread could be started; body is then not run.
    bool StartWorkerLocked(std::function<void()> body);
    // A dial whose thread could not be started: closed without a report, no longer in flight.
    void AbandonDialLocked(OS_DIALUP_HCONN handle);
    bool IsIdleLocked() const;
    std::vector<std::thread> TakeFinishedWorkersLocked();

    // Stops dials, hang-ups, drops and the event thread and forgets registrations and queued
    // events. Completes or abandons what it could not wait for. False when something did not
    // stop within the bound.
    bool StopAll(std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    std::condition_variable m_cvChanged;  // in-flight work, the event queue or a delivery changed

    std::atomic<uint64_t> m_nGeneration{0};
    SConfig m_config;
    std::map<OS_DIALUP_HCONN, SConnection> m_mapConnections;
    std::deque<OS_DIALUP_HCONN> m_dequeClosed;  // oldest closed first, to bound what is remembered
    OS_DIALUP_HCONN m_hNext = 1;
    OS_DIALUP_HCONN m_hLastDialled = 0;
    std::deque<uint32_t> m_dequeDropNext;  // delays of drops waiting for the next dial
    std::string m_strModemName;

    std::vector<OS_DIALUP_CALLBACK> m_vecCallbacks;
    std::deque<int32_t> m_dequeEvents;
    uint64_t m_nEventsQueued = 0;     // events ever queued, including ones dropped by a stop
    uint64_t m_nEventsDelivered = 0;  // events whose delivery to every callback has ended, or that a stop dropped
    OS_DIALUP_CALLBACK m_pfnInFlight = nullptr;
    bool m_bDelivering = false;
    std::shared_ptr<SEventThread> m_pEventThread;

    int m_nDialsInFlight = 0;

    int m_nDialsHeld = 0;
    int m_nFinalReportsHeld = 0;
    int m_nTimersInFlight = 0;  // worker threads: hang-ups, drops and dials given a callback
    std::list<std::shared_ptr<SWorker>> m_listWorkers;

    std::set<OS_DIALUP_CONNECTIONS*> m_setBlocks;

    std::deque<std::string> m_dequeCalls;
    std::map<std::string, int> m_mapCallCounts;
    int m_nCallsTotal = 0;
    bool m_bHaveLastDial = false;
    OSDIALUPSIM_DIALSUMMARY m_lastDial{};
};

}  // namespace os_dialup_sim
