// The host's device manager, simulated: sink lists, port answers, and events fired either on
// the caller's thread or from the device manager's own event thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Interface/IDeviceMgr.h"
#include "SimCalls.h"

enum class EDeviceMgrOp {
    Release,
    RegisterDeviceMgrEvent,
    UnRegisterDeviceMgrEvent,
    RegisterDeviceInitializeEvent,
    UnRegisterDeviceInitializeEvent,
    GetPortInfo,
    Count
};

class CSimDeviceMgr : public IDeviceMgr, public CSimCallRecorder<EDeviceMgrOp> {
public:
    using EOp = EDeviceMgrOp;

    // How long an unregistration waits for a delivery of that sink running on another thread,
    // and how long the destructor waits for the event thread.
    static constexpr uint32_t kUnregisterWaitMs = 5000;
    static constexpr uint32_t kStopWaitMs = 5000;

    CSimDeviceMgr();
    // Stops the event thread (bounded); events still queued are dropped.
    ~CSimDeviceMgr();
    CSimDeviceMgr(const CSimDeviceMgr&) = delete;
    CSimDeviceMgr& operator=(const CSimDeviceMgr&) = delete;

    // IBaseInterface: Release does nothing, GetErrorCode is 0.
    void DIALUP_CALL Release() override;
    int32_t DIALUP_CALL GetErrorCode() override;

    // Registering a sink twice keeps one entry; a null sink is refused (-1). Otherwise the
    // configured result (default 0) is returned. Once an unregistration returns, that sink is
    // not called again; it waits (bounded) for a call of the sink running on another thread,
    // and does not wait when a sink unregisters itself from inside its own call.
    int32_t DIALUP_CALL RegisterDeviceMgrEvent(IDeviceMgrEvent* sink) override;
    int32_t DIALUP_CALL UnRegisterDeviceMgrEvent(IDeviceMgrEvent* sink) override;
    int32_t DIALUP_CALL RegisterDeviceInitializeEvent(IDeviceInitializeEvent* sink) override;
    int32_t DIALUP_CALL UnRegisterDeviceInitializeEvent(IDeviceInitializeEvent* sink) override;
    // *out is cleared, then filled with the port configured for the kind; false when none is.
    bool DIALUP_CALL GetPortInfo(int32_t portKind, DevicePort* out) override;

    // Configuration.
    void SetRegisterResult(int32_t iResult);
    // The name is cut to fit the record and always terminated.
    void SetPort(int32_t iPortKind, const std::string& strName, int32_t iPortNo);
    // The record as given, for testing readers against a name without a terminator.
    void SetPortRecord(int32_t iPortKind, const DevicePort& port);
    void ClearPort(int32_t iPortKind);

    // Inspection.
    // Whether a port of this kind is configured now; unlike GetPortInfo, not a recorded call.
    bool HasPort(int32_t iPortKind) const;
    // Whether the last power event posted was a hibernation (and no wake-up since).
    bool IsAsleep() const;
    bool IsRegistered(const IDeviceMgrEvent* pSink) const;
    bool IsRegistered(const IDeviceInitializeEvent* pSink) const;
    size_t DeviceMgrSinkCount() const;
    size_t InitializeSinkCount() const;
    // Sink calls made so far, and how many of them threw (the exception is swallowed there).
    int DeliveredCount() const;
    int SinkExceptionCount() const;
    // Unregistrations that gave up waiting for a running call of their sink.
    int UnregisterTimeoutCount() const;
    std::thread::id EventThreadId() const;

    // Synchronous firing on the caller's thread; returns how many sinks were called.
    int FireInitializeEvent(int32_t iEventNumber);
    int FireDeviceMgrEvent(int32_t iEventNumber, const int32_t* pEventData);
    // Asynchronous firing from the event thread. The data is copied; empty data reaches the
    // sinks as a null pointer. False once the device manager is stopping.
    bool PostInitializeEvent(int32_t iEventNumber);
    bool PostDeviceMgrEvent(int32_t iEventNumber, std::vector<int32_t> listEventData = {});
    // True when every posted event has been delivered within timeoutMs (real time).
    bool WaitIdle(uint32_t timeoutMs);

    // Device life cycle, each posted to the event thread.
    bool Unplug();     // initialise event 6016
    bool Replug();     // initialise event 6008
    bool Hibernate();  // device manager event 6616, power value 0
    bool Wakeup();     // device manager event 6616, power value 1

    struct SState;

private:
    // Shared with the event thread, so a thread given up on at destruction (stuck in a sink)
    // still finds everything it touches alive.
    std::shared_ptr<SState> m_pState;
    std::thread m_threadEvents;
};
