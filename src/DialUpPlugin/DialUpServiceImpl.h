// The one dial-up service of the module. The host reaches it through IDialUpService, the
// device manager through the two event faces, the OS dial-up library through the static
// callbacks, which find the instance through a gate that teardown closes.
//
// Lock order (a thread may only take a lock of a higher rank than any it holds, re-entry of a
// held lock aside; debug builds check this at run time):
//   10 m_eventHandlerMutex   held while a handler is called; a handler may call any operation
//   20 m_connectMutex        Connect, Disconnect, CancelConnect for their whole run
//   30 m_callbackMutex       one connection-change evaluation at a time
//   40 m_connectStatusMutex  m_listConnectStatus, m_strModemName
//   50 m_msgListMutex, m_statusListMutex   the two queues; never held while a handler runs
//   60 m_lastTextMutex       the texts of m_lastDialUpStatus
//   70 m_threadStartMutex    starting a worker against deleting it
#pragma once

#include <array>
#include <atomic>
#include <list>
#include <utility>

#include "ConnectStatus.h"
#include "ProfileInfo.h"
#include "StateWait.h"
#include "Interface/IDeviceMgr.h"
#include "Interface/IDialUpService.h"
#include "JMutex.h"
#include "JSignal.h"
#include "JThreadT.h"
#include "ThreadAnnotations.h"

class CDialUpServiceImpl;
using ServiceThread = JThreadT<CDialUpServiceImpl, void>;

// The connection this service dialled or last knew of. The handle and the state are single
// atomic values because the dial-up callback and the device events write them without
// m_connectMutex; the texts are written only by Connect and read through a copy.
struct LastDialUpStatus {
    WideString wstrProfileName;
    WideString wstrDeviceName;
    WideString wstrDeviceType;
    std::atomic<OS_DIALUP_HCONN> hRasConn{0};
    std::atomic<int32_t> enConnectState{-1};
};

class CDialUpServiceImpl : public IDialUpService, public IDeviceInitializeEvent, public IDeviceMgrEvent {
public:
    // The service, created on the first call; null when creation failed (a later call retries).
    static CDialUpServiceImpl* CreateInstance();
    // The instance the static callbacks would reach now; null when there is none.
    static CDialUpServiceImpl* PeekInstance();
    // How the plug-in ends the service after OnDestroy: destroyed at once when no dial-up
    // callback is inside it, otherwise by the last one to leave. From here on CreateInstance
    // builds a fresh service.
    static void DestroyInstance(CDialUpServiceImpl* service);

    // Teardown, run by the plug-in before it destroys the service.
    void OnDestroy();

    // ---- IDialUpService (table order is binding) ----
    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    bool DIALUP_CALL Connect(const ProfileData* pProfileData, int32_t connectType) override;
    int32_t DIALUP_CALL Disconnect(const WideChar* pwszProfileName) override;
    void DIALUP_CALL CancelConnect() override;
    INetConnectStatus* DIALUP_CALL GetConnectStatus() override;
    INetConnectDeviceList* DIALUP_CALL GetDeviceList() override;
    int32_t DIALUP_CALL RegisterNetConnectEvent(INetConnectEvent* pEventHandler) override;
    int32_t DIALUP_CALL UnRegisterNetConnectEvent(INetConnectEvent* pEventHandler) override;
    bool DIALUP_CALL IsReady() override;

    // The destructor and the two event operations follow IsReady in the main table.
    DIALUP_CLASS_DESTRUCTOR_SLOT(CDialUpServiceImpl)
    int32_t DIALUP_CALL OnDeviceMgrEvent(int32_t eventNumber, const int32_t* eventData) override;
    int32_t DIALUP_CALL OnDeviceInitializeEvent(int32_t eventNumber, const void* eventData) override;
    DIALUP_CLASS_DESTRUCTOR_LAST(CDialUpServiceImpl)

    // ---- notification ----
    void PostSendingString(const WideString& text);
    void PostSendingStatus(INetConnectStatus* pStatus);
    void PostDialUpStatus(const WideString& profileName, const WideString& deviceName, int32_t state);
    bool SendHostNotice(int32_t reserved, int32_t kind, const WideString& text);

    // ---- connections ----
    // Takes m_connectStatusMutex itself; callers that hold it (to copy the result at once) re-enter it.
    int EnumConnections(ConnectStatusList& out);
    bool IsConnected(const WideChar* profileName, ConnectStatus* record) EXCLUDES(m_connectStatusMutex);
    int32_t QueryConnectState(OS_DIALUP_HCONN handle);
    WideString GetRasErrorString(int32_t errorNumber);

    // ---- OS dial-up callbacks ----
    static void DIALUP_CALL RegisterCallBack(int32_t event, uint16_t error);
    static void DIALUP_CALL DialupCallBack(int32_t state, uint16_t error);

    // ---- modem port and names ----
    int FindModemPort();
    bool OpenModemPort();
    bool CloseModemPort();
    void StopSendAT();
    WideString GetDeviceFromAT(const WideChar* profileName) EXCLUDES(m_connectStatusMutex);
    NarrowString GetCurrentModemName();
    int EnumModemList(DeviceRecordList& out) EXCLUDES(m_connectStatusMutex);
    bool GetSysSrvStatus();

    // ---- modem preparation ----
    bool SetATInitToReg(const ProfileInfo& profile);
    bool GetNetSpeed(const WideString& apn, int& maxUplink, int& maxDownlink);
    bool UseSecondPdpForMms();
    NarrowString GetPhoneDialUpActive();

    // Worker bodies, run by the thread objects.
    void DoSendConnectMsgThread();
    void DoSendConnectStatusThread();
    void InitThread();

private:
    CDialUpServiceImpl();

    // Copies taken under their locks, so callers never hold a lock while they work.
    ConnectStatusList CopyConnectStatusList() EXCLUDES(m_connectStatusMutex);
    ConnectStatus CopyLastDialUpStatus() EXCLUDES(m_lastTextMutex);
    void SetLastDialUpTexts(const WideString& profileName, const WideString& deviceName,
                            const WideString& deviceType) EXCLUDES(m_lastTextMutex);

    // The common ending of a Connect that gives up.
    bool ConnectEnd();
    // The modem name from the device manager for a profile (port kind 4 for the MMS profile
    // dialled on the second context).
    NarrowString ReadModemName(IDeviceMgr* deviceMgr, const WideString& profileName, const char* function);
    void StartInitThread() EXCLUDES(m_threadStartMutex);
    // Starts the record of a new dial, open, with its names and the device generation it begins
    // in: a slot no earlier dial may still report on, or when every slot may, the one opened
    // longest ago. Returns the slot.
    uint32_t OpenDial(const WideString& profileName, const WideString& deviceName);
    // Takes the report of a dial's end (the latest dial's, or the one of a slot); false when that
    // dial is not open (its end was reported already, or there is none).
    bool ClaimDialEnd(uint32_t outcome);
    bool ClaimDialEndOf(uint32_t slot, uint32_t outcome);
    // The slot of the latest dial.
    uint32_t LatestDialSlot() const { return static_cast<uint32_t>(m_nLatestDial.load() & kLatestSlotMask); }
    bool IsLatestDialOpen() const {
        return (m_dials[LatestDialSlot()].nState.load() & kDialStateMask) == kDialOpen;
    }
    // The names a dial was made with.
    ConnectStatus CopyDialNames(uint32_t slot) EXCLUDES(m_lastTextMutex);
    // One progress report; slot is the dial it belongs to, or kUnknownDial for the callback
    // that carries no dial of its own.
    static void DialupReport(uint32_t slot, int32_t state, uint16_t error);
    template <uint32_t Slot>
    static void DIALUP_CALL DialupCallBackOf(int32_t state, uint16_t error) {
        DialupReport(Slot, state, error);
    }
    // A device change or hibernation: counted, so that a dial spanning it is not reported as a
    // success, and the dial under way ended as a failed dial (hung up, state 5 reported once).
    // True when this call ended it.
    bool InterruptDial(const char* why);
    // Hangs up a handle whose dial has already been reported (0: nothing to hang up); the result
    // does not matter, the connection must only not stay up.
    static void HangUpQuietly(OS_DIALUP_HCONN handle);
    // A hibernation leaves no connection of this service up, listed or not.
    void HangUpOwnForHibernation();
    void RunInitOnce();

    // Starts a worker unless teardown has begun or it runs already, tracing startTrace (when
    // given) as it does. The thread object is read and used under m_threadStartMutex only:
    // teardown deletes it once it has marked itself under that lock.
    void StartWorker(std::atomic<ServiceThread*>& thread, void (CDialUpServiceImpl::*body)(),
                     const char* startTrace = nullptr) EXCLUDES(m_threadStartMutex);
    // Calls every handler registered now that is still registered when its turn comes, one
    // call at a time under m_eventHandlerMutex; stops once the exit flag is set.
    template <class Deliver>
    void DeliverToHandlers(const std::atomic<bool>& bExit, const char* where, Deliver deliver)
        EXCLUDES(m_eventHandlerMutex);

    // Stops one notification worker; true when it had to be killed.
    bool StopWorker(ServiceThread* thread, std::atomic<bool>& bExit, JSignal& wake);

    // The gate through which the static callbacks reach the instance: while a reference is
    // held, the object is not destroyed. Teardown waits for it a bounded time; past that bound
    // the last reference to go destroys the object.
    static CDialUpServiceImpl* EnterGate();
    static void LeaveGate(CDialUpServiceImpl* service);
    class InstanceRef {
    public:
        InstanceRef() : m_pService(EnterGate()) {}
        ~InstanceRef() {
            if (m_pService != nullptr) {
                LeaveGate(m_pService);
            }
        }
        InstanceRef(const InstanceRef&) = delete;
        InstanceRef& operator=(const InstanceRef&) = delete;
        CDialUpServiceImpl* Get() const { return m_pService; }

    private:
        CDialUpServiceImpl* m_pService;
    };
    // Closes the gate on this instance and waits, within one bound of the runtime clock, for
    // the callbacks already inside; false (and traced) when one is still inside.
    bool CloseGateAndDrain();

    // Callbacks inside this instance, and whether it is to be destroyed once the last has left;
    // both under the gate's lock. Per instance: after a teardown a fresh service may be built
    // while a callback is still inside the old one.
    int m_nCallbacksInside = 0;
    bool m_bDestroyWhenIdle = false;
    JSignal m_gateIdleSignal;  // set whenever the count comes back to 0

    JMutex m_connectMutex ACQUIRED_AFTER(m_eventHandlerMutex);
    JMutex m_msgListMutex ACQUIRED_AFTER(m_connectStatusMutex);
    JMutex m_statusListMutex ACQUIRED_AFTER(m_connectStatusMutex);
    JMutex m_connectStatusMutex ACQUIRED_AFTER(m_callbackMutex, m_connectMutex, m_eventHandlerMutex);
    JMutex m_callbackMutex ACQUIRED_AFTER(m_connectMutex);
    // Atomic because the dial-up callback tests them while teardown deletes them.
    std::atomic<ServiceThread*> m_pSendConnectMsgThread{nullptr};
    std::atomic<ServiceThread*> m_pSendConnectStatusThread{nullptr};
    ServiceThread m_initThread;
    JMutex m_eventHandlerMutex;
    std::list<INetConnectEvent*> m_listEventHandler GUARDED_BY(m_eventHandlerMutex);
    LastDialUpStatus m_lastDialUpStatus;
    std::atomic<bool> m_bCancelConnect{false};
    std::list<WideString> m_listConnectMsg GUARDED_BY(m_msgListMutex);
    std::list<INetConnectStatus*> m_listStatusToSend GUARDED_BY(m_statusListMutex);
    ConnectStatusList m_listConnectStatus GUARDED_BY(m_connectStatusMutex);
    std::atomic<bool> m_bExitSendConnectMsgThread{false};
    std::atomic<bool> m_bExitSendConnectStatusThread{false};
    NarrowString m_strModemName GUARDED_BY(m_connectStatusMutex);
    std::atomic<bool> m_bHibernating{false};
    IPluginContainer* m_pContainer = nullptr;

    // Wake-ups of the two workers: a post and an exit request both signal them.
    JSignal m_msgSignal;
    JSignal m_statusSignal;
    JMutex m_lastTextMutex ACQUIRED_AFTER(m_msgListMutex, m_statusListMutex);
    JMutex m_threadStartMutex ACQUIRED_AFTER(m_lastTextMutex);
    bool m_bTearingDown GUARDED_BY(m_threadStartMutex) = false;
    bool m_bInitActive GUARDED_BY(m_threadStartMutex) = false;
    bool m_bInitAgain GUARDED_BY(m_threadStartMutex) = false;
    // Counts device changes and hibernations, so a dial that spans one ends as a failed dial.
    std::atomic<uint32_t> m_nDeviceGeneration{0};

    // The dials under way. The library's progress callback carries no user data, so each dial is
    // given a callback of its own from a small ring: a late report of an earlier dial is then told
    // apart from the latest one and speaks only for its own dial, with that dial's names and
    // handle. Exactly one party reports a dial's end: its own final report, Connect (a dial refused
    // at once, one an interruption spanned while OS_DIALUP_Connect ran, or one a new dial hangs up
    // as stale), CancelConnect, or the device change or hibernation that interrupted it.
    // kDialInterrupted: ended by someone other than its final report; that report, or any other,
    // should it still come, is not passed on and the connection is hung up again, since it may
    // have come up meanwhile. kDialEnded: its final report came; nothing more of it is passed on.
    //
    // A slot is not given to a new dial while the library may still report on the dial it had
    // (given a callback, and no final report yet): a host may dial on while the library still
    // holds the reports of several earlier dials, and a late report must never reach a later
    // dial through a reused slot. A dial hung up before its end may never report again, so when
    // every slot waits, the one opened longest ago is taken.
    static constexpr uint32_t kDialRecordCount = 32;
    static constexpr uint32_t kUnknownDial = kDialRecordCount;
    enum : uint32_t { kDialIdle = 0, kDialOpen = 1, kDialInterrupted = 2, kDialEnded = 3 };
    static constexpr uint32_t kDialStateMask = 3;
    static constexpr uint32_t kDialSerialMask = 0x3FFFFFFF;  // what nState holds of a serial
    uint32_t DialSerialOf(uint32_t slot) const { return m_dials[slot].nState.load() >> 2; }
    struct DialRecord {
        // (serial << 2) | state: a claim meant for an older dial of the same slot cannot succeed
        // on a newer one.
        std::atomic<uint32_t> nState{kDialIdle};
        // The library writes the handle here as a plain 32-bit store while OS_DIALUP_Connect runs,
        // before the first report; only Connect (after the call) and the dial's own reports read it.
        std::atomic<OS_DIALUP_HCONN> hConn{0};
        std::atomic<uint32_t> nGeneration{0};  // m_nDeviceGeneration when the dial began
        // Set by Connect before the library is given this slot's callback; cleared when the
        // library refused the dial or once the dial's final report has been handled.
        std::atomic<bool> bReportsDue{false};
        WideString wstrProfileName;            // guarded by m_lastTextMutex
        WideString wstrDeviceName;             // guarded by m_lastTextMutex
    };
    DialRecord m_dials[kDialRecordCount];
    // Announced by both callbacks of the library; the hang-up waits wake on it.
    CConnectionChanges m_connectionChanges;
    // One callback a record: DialupCallBackOf<slot>.
    static const std::array<OS_DIALUP_CALLBACK, kDialRecordCount> s_dialCallbacks;
    template <uint32_t... Slot>
    static constexpr std::array<OS_DIALUP_CALLBACK, sizeof...(Slot)> DialCallbacks(
        std::integer_sequence<uint32_t, Slot...>);
    // The latest dial: (serial << 8) | slot, published at once so the two always match. Written
    // by OpenDial only, under m_connectMutex.
    std::atomic<uint64_t> m_nLatestDial{0};
    static constexpr uint64_t kLatestSlotMask = 0xFF;
    static_assert(kDialRecordCount <= kLatestSlotMask, "the slot fits its field");
    static constexpr uint32_t kInitThreadHandOverMs = 1000;
};
