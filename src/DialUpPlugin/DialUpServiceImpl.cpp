// Creation, teardown and destruction of the service.
#include "DialUpServiceImpl.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "DialUpPlugin.h"
#include "Interface/PluginIds.h"
#include "MoxiRuntime.h"
#include "ThreadCancel.h"
#include "Trace.h"


namespace {

// The singleton that CreateInstance hands out; cleared when the plug-in lets it go. Atomic
// because a service whose last callback left late is destroyed on that callback's thread.
std::atomic<CDialUpServiceImpl*> s_pInstance{nullptr};

// The gate of the static callbacks. It closes when teardown begins, and teardown then waits
// for the callbacks already inside; one still inside after the bound keeps its object alive.
// Guards g_pGateInstance and every instance's m_nCallbacksInside and m_bDestroyWhenIdle.
std::mutex g_gateMutex;
CDialUpServiceImpl* g_pGateInstance = nullptr;

// A callback that does not come back within this bound (runtime clock) is reported; teardown
// goes on. The wait wakes as soon as the last callback leaves, and looks again every step.
constexpr uint64_t kCallbackDrainBoundMs = 10000;
constexpr uint64_t kCallbackDrainStepMs = 80;

}  // namespace

CDialUpServiceImpl* CDialUpServiceImpl::EnterGate() {
    std::lock_guard<std::mutex> lock(g_gateMutex);
    if (g_pGateInstance != nullptr) {
        ++g_pGateInstance->m_nCallbacksInside;
    }
    return g_pGateInstance;
}

void CDialUpServiceImpl::LeaveGate(CDialUpServiceImpl* service) {
    bool bDestroy = false;
    {
        std::lock_guard<std::mutex> lock(g_gateMutex);
        if (--service->m_nCallbacksInside == 0) {
            bDestroy = service->m_bDestroyWhenIdle;
            service->m_gateIdleSignal.Set();
        }
    }
    // The plug-in let go while this callback was inside; nobody else refers to the object now.
    if (bDestroy) {
        delete service;
        ServiceTrace(2, "CDialUpServiceImpl::LeaveGate() : the last dial-up callback out freed the service");
    }
}

bool CDialUpServiceImpl::CloseGateAndDrain() {
    const uint64_t start = MOXI_TickMs();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_gateMutex);
            if (g_pGateInstance == this) {
                g_pGateInstance = nullptr;
            }
            if (m_nCallbacksInside == 0) {
                return true;
            }
        }
        const uint64_t waited = MOXI_TickMs() - start;
        if (waited >= kCallbackDrainBoundMs) {
            ServiceTrace(1, "CDialUpServiceImpl::OnDestroy() : a dial-up callback did not return");
            return false;
        }
        m_gateIdleSignal.Wait(static_cast<uint32_t>(std::min(kCallbackDrainStepMs, kCallbackDrainBoundMs - waited)));
    }
}

void CDialUpServiceImpl::DestroyInstance(CDialUpServiceImpl* service) {
    if (service == nullptr) {
        return;
    }
    CDialUpServiceImpl* expected = service;
    s_pInstance.compare_exchange_strong(expected, nullptr);
    {
        std::lock_guard<std::mutex> lock(g_gateMutex);
        if (g_pGateInstance == service) {
            g_pGateInstance = nullptr;
        }
        if (service->m_nCallbacksInside > 0) {
            // Teardown has already waited its bound for this callback; the object outlives it
            // instead of being freed under it. From here on only that callback may touch it.
            service->m_bDestroyWhenIdle = true;
            service = nullptr;
        }
    }
    if (service == nullptr) {
        ServiceTrace(1,
                     "CDialUpServiceImpl::DestroyInstance() : a dial-up callback is still inside, the service is "
                     "freed when it leaves");
        return;
    }
    delete service;
}

CDialUpServiceImpl* CDialUpServiceImpl::PeekInstance() {
    std::lock_guard<std::mutex> lock(g_gateMutex);
    return g_pGateInstance;
}

CDialUpServiceImpl::CDialUpServiceImpl() {
    try {
        m_connectMutex.Init();
        m_msgListMutex.Init();
        m_statusListMutex.Init();
        m_connectStatusMutex.Init();
        m_eventHandlerMutex.Init();
        m_callbackMutex.Init();
        m_eventHandlerMutex.SetOrder(10, "m_eventHandlerMutex");
        m_connectMutex.SetOrder(20, "m_connectMutex");
        m_callbackMutex.SetOrder(30, "m_callbackMutex");
        m_connectStatusMutex.SetOrder(40, "m_connectStatusMutex");
        m_msgListMutex.SetOrder(50, "m_msgListMutex");
        m_statusListMutex.SetOrder(50, "m_statusListMutex");
        m_lastTextMutex.SetOrder(60, "m_lastTextMutex");
        m_threadStartMutex.SetOrder(70, "m_threadStartMutex");

        OS_DIALUP_Init();

        m_pContainer = GetPluginContainer();
        if (m_pContainer == nullptr) {
            ServiceTrace(2, "CDialUpServiceImpl(): get IPluginContainer interface failed");
            throw -1;
        }

        void* pDeviceMgr = nullptr;
        m_pContainer->GetInterface(DEVICEMGR_PLUGIN_GUID, kDeviceMgrInterfaceNo, &pDeviceMgr);
        if (pDeviceMgr != nullptr) {
            IDeviceMgr* deviceMgr = static_cast<IDeviceMgr*>(pDeviceMgr);
            deviceMgr->RegisterDeviceInitializeEvent(this);
            deviceMgr->RegisterDeviceMgrEvent(this);
            ServiceTrace(2, "CDialUpServiceImpl(): get IDeviceMgr interface succed");
        }

        m_pSendConnectMsgThread = new ServiceThread();
        m_pSendConnectStatusThread = new ServiceThread();

        uint32_t error = 0;
        {
            std::lock_guard<std::mutex> lock(g_gateMutex);
            g_pGateInstance = this;
        }
        OS_DIALUP_RegisterEvent(&CDialUpServiceImpl::RegisterCallBack, &error);
        ServiceTrace(4, "CDialUpServiceImpl::CDialUpServiceImpl() finish");
    } DIALUP_CATCH_ALL {
        ServiceTrace(2, "CDialUpServiceImpl() assert");
    }
}

CDialUpServiceImpl* CDialUpServiceImpl::CreateInstance() {
    if (s_pInstance != nullptr) {
        return s_pInstance;
    }
    try {
        s_pInstance = new CDialUpServiceImpl();
        // A service built without a container opens the gate here: its callbacks then find
        // no message thread and do nothing.
        std::lock_guard<std::mutex> lock(g_gateMutex);
        g_pGateInstance = s_pInstance;
        return s_pInstance;
    } DIALUP_CATCH_ALL {
        ServiceTrace(2, "CDialUpServiceImpl::CreateInstance assert");
        s_pInstance = nullptr;
        return nullptr;
    }
}

bool DIALUP_CALL CDialUpServiceImpl::IsReady() { return OS_DIALUP_IsReady() == 0; }

bool CDialUpServiceImpl::StopWorker(ServiceThread* thread, std::atomic<bool>& bExit, JSignal& wake) {
    bExit.store(true);
    wake.Set();
    return StopThread(*thread);
}

void CDialUpServiceImpl::OnDestroy() {
    try {
        // From here on a late callback of the OS dial-up library finds no instance.
        {
            std::lock_guard<std::mutex> lock(g_gateMutex);
            if (g_pGateInstance == this) {
                g_pGateInstance = nullptr;
            }
        }

        // A dial still under way may hold m_connectMutex until the library gives up on it, and its
        // handle is known only from its record: hang it up first, so that its Connect ends.
        const OS_DIALUP_HCONN hDialling = IsLatestDialOpen() ? m_dials[LatestDialSlot()].hConn.load() : 0;
        if (hDialling != 0) {
            uint32_t error = 0;
            if (OS_DIALUP_Disconnect(hDialling, &error) != 0) {
                ServiceTrace(2, "CDialUpServiceImpl::OnDestroy OS_DIALUP_Disconnect failed");
            }
        }

        for (const ConnectStatus& record : CopyConnectStatusList()) {
            Disconnect(record.wstrProfileName.c_str());
        }

        {
            // A Connect, Disconnect or CancelConnect still running on a host thread ends before
            // anything it uses is taken down; the handle it leaves behind is then final.
            JMutexLock lock(m_connectMutex);
            const OS_DIALUP_HCONN hLast = m_lastDialUpStatus.hRasConn.load();
            if (hLast != 0) {
                uint32_t error = 0;
                if (OS_DIALUP_Disconnect(hLast, &error) != 0) {
                    ServiceTrace(2, "CDialUpServiceImpl::OnDestroy OS_DIALUP_Disconnect failed");
                }
                m_lastDialUpStatus.hRasConn.store(0);
                m_lastDialUpStatus.enConnectState.store(0);
            }
        }

        // The workers are asked to end before anything waits for them, and none of the waits
        // below holds a lock a worker needs: a worker inside a handler finishes that one call
        // and ends; an idle worker ends at once.
        {
            JMutexLock lock(m_threadStartMutex);
            m_bTearingDown = true;
        }
        m_bExitSendConnectMsgThread.store(true);
        m_bExitSendConnectStatusThread.store(true);
        m_msgSignal.Set();
        m_statusSignal.Set();

        if (m_pContainer != nullptr) {
            void* pDeviceMgr = nullptr;
            m_pContainer->GetInterface(DEVICEMGR_PLUGIN_GUID, kDeviceMgrInterfaceNo, &pDeviceMgr);
            if (pDeviceMgr != nullptr) {
                IDeviceMgr* deviceMgr = static_cast<IDeviceMgr*>(pDeviceMgr);
                deviceMgr->UnRegisterDeviceInitializeEvent(this);
                deviceMgr->UnRegisterDeviceMgrEvent(this);
                ServiceTrace(2, "CDialUpServiceImpl(): Unregister IDeviceMgr interface succed");
            }
        }

        bool bKilled = false;
        ServiceThread* const msgThread = m_pSendConnectMsgThread.exchange(nullptr);
        ServiceThread* const statusThread = m_pSendConnectStatusThread.exchange(nullptr);
        if (msgThread != nullptr) {
            bKilled |= StopWorker(msgThread, m_bExitSendConnectMsgThread, m_msgSignal);
        }
        if (statusThread != nullptr) {
            bKilled |= StopWorker(statusThread, m_bExitSendConnectStatusThread, m_statusSignal);
        }
        // Both are stopped before either object goes. A worker waiting for the handler lock
        // cannot be killed while the other holds that lock inside a handler; once that one is
        // killed it gets through, sees its exit request and ends, and the stop procedure of its
        // object's destructor then finds it gone instead of waiting out a bound again.
        if (msgThread != nullptr) {
            delete msgThread;
            ServiceTrace(4, "CDialUpServiceImpl::OnDestroy() : delete m_pSendConnectMsgThread succed!");
        }
        if (statusThread != nullptr) {
            delete statusThread;
            ServiceTrace(4, "CDialUpServiceImpl::OnDestroy() : delete m_pSendConnectStatusThread succed!");
        }
        ServiceTrace(4, "CDialUpServiceImpl::All thread deleted succed!");

        if (bKilled) {
            // A killed worker may have left the handler lock behind; the list goes with the object.
            ServiceTrace(1, "CDialUpServiceImpl::OnDestroy() : a notification thread was killed");
        } else {
            JMutexLock lock(m_eventHandlerMutex);
            m_listEventHandler.clear();
        }

        // A device initialisation still running uses the library and posts what it found; no
        // new one starts now, and this one ends before the library is let go.
        StopThread(m_initThread);

        // A callback that came in before the gate closed may still be calling the library (a
        // failed dial hangs up its port and reads the error text); it ends before the library
        // is let go. One still inside after the bound is reported, and the library goes anyway.
        CloseGateAndDrain();
        uint32_t error = 0;
        OS_DIALUP_UnRegisterEvent(&CDialUpServiceImpl::RegisterCallBack, &error);
        OS_DIALUP_Free();
        ServiceTrace(4, "CDialUpServiceImpl::OnDestroy() succed!");
    } DIALUP_CATCH_ALL {
    }
}

CDialUpServiceImpl::~CDialUpServiceImpl() {
    // Through DestroyInstance no callback is inside any more; this wait is for a direct delete.
    CloseGateAndDrain();
    m_pSendConnectMsgThread.store(nullptr);
    m_pSendConnectStatusThread.store(nullptr);
    // Before the queue is emptied: a device initialisation still running would post into it.
    StopThread(m_initThread);
    {
        JMutexLock lock(m_statusListMutex);
        for (INetConnectStatus* pStatus : m_listStatusToSend) {
            pStatus->Release();
        }
        m_listStatusToSend.clear();
    }
    CDialUpServiceImpl* self = this;
    s_pInstance.compare_exchange_strong(self, nullptr);
}

ConnectStatusList CDialUpServiceImpl::CopyConnectStatusList() {
    JMutexLock lock(m_connectStatusMutex);
    return m_listConnectStatus;
}

ConnectStatus CDialUpServiceImpl::CopyLastDialUpStatus() {
    ConnectStatus copy;
    {
        JMutexLock lock(m_lastTextMutex);
        copy.wstrProfileName = m_lastDialUpStatus.wstrProfileName;
        copy.wstrDeviceName = m_lastDialUpStatus.wstrDeviceName;
        copy.wstrDeviceType = m_lastDialUpStatus.wstrDeviceType;
    }
    copy.hRasConn = m_lastDialUpStatus.hRasConn.load();
    copy.enConnectState = m_lastDialUpStatus.enConnectState.load();
    return copy;
}

void CDialUpServiceImpl::SetLastDialUpTexts(const WideString& profileName, const WideString& deviceName,
                                            const WideString& deviceType) {
    JMutexLock lock(m_lastTextMutex);
    m_lastDialUpStatus.wstrProfileName = profileName;
    m_lastDialUpStatus.wstrDeviceName = deviceName;
    m_lastDialUpStatus.wstrDeviceType = deviceType;
}
