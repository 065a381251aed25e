// Event handlers, the two notification queues and their workers, and the host notice.
//
// A worker takes one item off its queue under the queue lock, releases that lock and only then
// delivers, under m_eventHandlerMutex alone: posting never waits for a host handler, and a
// handler may call any service operation (including registration) from inside a notification.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "DialUpServiceImpl.h"
#include "Interface/IHostNotice.h"
#include "Interface/PluginIds.h"
#include "Memory.h"
#include "NetConnectStatusImpl.h"
#include "ThreadCancel.h"
#include "Trace.h"


int32_t DIALUP_CALL CDialUpServiceImpl::RegisterNetConnectEvent(INetConnectEvent* pEventHandler) {
    ServiceTrace(4, "CDialUpServiceImpl::RegisterNetConnectEvent() begin!");
    if (pEventHandler == nullptr) {
        ServiceTrace(2, "Event Handler = 0");
        return 0;
    }
    try {
        JMutexLock lock(m_eventHandlerMutex);
        if (std::find(m_listEventHandler.begin(), m_listEventHandler.end(), pEventHandler) ==
            m_listEventHandler.end()) {
            ServiceTrace(4, "CDialUpServiceImpl::RegisterNetConnectEvent() pEventHandler is not existed!");
            m_listEventHandler.push_back(pEventHandler);
        }
        const ConnectStatusList snapshot = CopyConnectStatusList();
        if (!snapshot.empty()) {
            std::unique_ptr<CNetConnectStatusImpl> pStatus(new CNetConnectStatusImpl());
            pStatus->SetStatusList(snapshot);
            pEventHandler->OnNetConnectStatus(pStatus.get());
        }
        ServiceTrace(4, "CDialUpServiceImpl::RegisterNetConnectEvent() success end!");
        return 1;
    } DIALUP_CATCH_ALL {
        ServiceTrace(4, "CDialUpServiceImpl::RegisterNetConnectEvent() failed end!");
        return 0;
    }
}

int32_t DIALUP_CALL CDialUpServiceImpl::UnRegisterNetConnectEvent(INetConnectEvent* pEventHandler) {
    ServiceTrace(4, "CDialUpServiceImpl::UnRegisterNetConnectEvent() begin!");
    if (pEventHandler == nullptr) {
        ServiceTrace(4, "CDialUpServiceImpl::UnRegisterNetConnectEvent() : 0 == pEventHandler");
        return 0;
    }
    try {
        JMutexLock lock(m_eventHandlerMutex);
        auto it = std::find(m_listEventHandler.begin(), m_listEventHandler.end(), pEventHandler);
        if (it != m_listEventHandler.end()) {
            ServiceTrace(4, "CDialUpServiceImpl::UnRegisterNetConnectEvent() success!");
            m_listEventHandler.erase(it);
        }
        ServiceTrace(4, "CDialUpServiceImpl::UnRegisterNetConnectEvent() success end!");
        return 1;
    } DIALUP_CATCH_ALL {
        ServiceTrace(4, "CDialUpServiceImpl::UnRegisterNetConnectEvent() failed end!");
        return 0;
    }
}

void CDialUpServiceImpl::StartWorker(std::atomic<ServiceThread*>& thread, void (CDialUpServiceImpl::*body)(),
                                     const char* startTrace) {
    JMutexLock lock(m_threadStartMutex);
    if (m_bTearingDown) {
        return;
    }
    ServiceThread* const worker = thread.load();
    if (worker != nullptr && !worker->IsRunning()) {
        if (startTrace != nullptr) {
            ServiceTrace(4, startTrace);
        }
        worker->StartThread(this, body);
    }
}

void CDialUpServiceImpl::PostSendingString(const WideString& text) {
    if (text.empty()) {
        return;
    }
    {
        JMutexLock lock(m_msgListMutex);
        m_listConnectMsg.push_back(text);
    }
    m_msgSignal.Set();
    // Not even a look at the thread object outside StartWorker: a report still inside the
    // service when teardown begins gets here while the object is being deleted.
    StartWorker(m_pSendConnectMsgThread, &CDialUpServiceImpl::DoSendConnectMsgThread,
                "CDialUpServiceImpl::PostSendingString() :m_pSendConnectMsgThread->StartThread");
}

DIALUP_CATCHES_THREAD_CANCEL void CDialUpServiceImpl::PostSendingStatus(INetConnectStatus* pStatus) {
    ServiceTrace(4, "CDialUpServiceImpl::PostSendingStatus() begin!");
    if (pStatus == nullptr) {
        return;
    }
    bool bQueued = false;
    try {
        pStatus->MoveFirst();
        {
            JMutexLock lock(m_statusListMutex);
            m_listStatusToSend.push_back(pStatus);
            bQueued = true;
        }
        m_statusSignal.Set();
        StartWorker(m_pSendConnectStatusThread, &CDialUpServiceImpl::DoSendConnectStatusThread);
    } DIALUP_CATCH_ALL {
        // Out of memory for the queue's entry, say: the record set is ours, and nobody else
        // will ever release it. Once queued, the worker or the destructor does.
        if (!bQueued) {
            pStatus->Release();
        }
        return;
    }
    ServiceTrace(4, "CDialUpServiceImpl::PostSendingStatus() end!");
}

void CDialUpServiceImpl::PostDialUpStatus(const WideString& profileName, const WideString& deviceName,
                                          int32_t state) {
    ConnectStatus record;
    record.wstrProfileName = profileName;
    record.wstrDeviceName = deviceName;
    record.wstrDeviceType = g_wstrDialUpType;
    record.hRasConn = 0;
    record.enConnectState = state;
    std::unique_ptr<CNetConnectStatusImpl> pStatus(new CNetConnectStatusImpl());
    pStatus->AddStatus(record);
    PostSendingStatus(pStatus.release());
}

template <class Deliver>
DIALUP_CATCHES_THREAD_CANCEL void CDialUpServiceImpl::DeliverToHandlers(const std::atomic<bool>& bExit, const char* where, Deliver deliver) {
    JMutexLock lock(m_eventHandlerMutex);
    // A handler may register or remove handlers from inside its call (the lock is re-entrant
    // for this thread), so walk a copy and skip any handler removed meanwhile.
    const std::list<INetConnectEvent*> handlers = m_listEventHandler;
    for (INetConnectEvent* handler : handlers) {
        if (bExit.load()) {
            return;
        }
        if (handler == nullptr ||
            std::find(m_listEventHandler.begin(), m_listEventHandler.end(), handler) == m_listEventHandler.end()) {
            continue;
        }
        try {
            deliver(handler);
        } DIALUP_CATCH_ALL {
            ServiceTrace(1, where);
        }
    }
}

void CDialUpServiceImpl::DoSendConnectMsgThread() {
    while (!m_bExitSendConnectMsgThread.load()) {
        WideString text;
        bool bHaveText = false;
        {
            JMutexLock lock(m_msgListMutex);
            if (!m_listConnectMsg.empty()) {
                text = m_listConnectMsg.front();
                m_listConnectMsg.pop_front();
                bHaveText = true;
            }
        }
        if (!bHaveText) {
            m_msgSignal.Wait(JSignal::kInfinite);
            continue;
        }
        DeliverToHandlers(m_bExitSendConnectMsgThread,
                          "CDialUpServiceImpl::DoSendConnectMsgThread() : event handler exception",
                          [&text](INetConnectEvent* handler) { handler->OnNetConnectMessage(text.c_str()); });
    }
}

DIALUP_CATCHES_THREAD_CANCEL void CDialUpServiceImpl::DoSendConnectStatusThread() {
    // The same setting makes Connect release the modem's AT port before dialling; this thread
    // gives the port back once the connection is down.
    const bool bReopenPort = GetPhoneDialUpActive() == "1";
    while (!m_bExitSendConnectStatusThread.load()) {
        INetConnectStatus* pStatus = nullptr;
        {
            JMutexLock lock(m_statusListMutex);
            if (!m_listStatusToSend.empty()) {
                pStatus = m_listStatusToSend.front();
                m_listStatusToSend.pop_front();
            }
        }
        if (pStatus == nullptr) {
            m_statusSignal.Wait(JSignal::kInfinite);
            continue;
        }
        // Released on every way out, a killed thread's unwind included.
        std::unique_ptr<INetConnectStatus, void (*)(INetConnectStatus*)> owner(
            pStatus, [](INetConnectStatus* p) { p->Release(); });
        pStatus->MoveFirst();
        const int32_t state = pStatus->GetConnectState();
        // Once per record set that reports a connection down, whether or not anyone listens.
        if (bReopenPort && (state == kConnectStateDisconnected || state == kConnectStateDialFailed)) {
            try {
                if (OpenModemPort()) {
                    ServiceTrace(4, "CDialUpServiceImpl::DoSendConnectStatusThread(): reopen modem port successful!");
                } else {
                    ServiceTrace(2,
                                 "CDialUpServiceImpl::DoSendConnectStatusThread(): reopen modem port failed after "
                                 "connection disconnected");
                }
            } DIALUP_CATCH_ALL {
                ServiceTrace(1, "CDialUpServiceImpl::DoSendConnectStatusThread() : reopen modem port exception");
            }
        }
        DeliverToHandlers(m_bExitSendConnectStatusThread,
                          "CDialUpServiceImpl::DoSendConnectStatusThread() : event handler exception",
                          [pStatus](INetConnectEvent* handler) {
                              // Every handler starts on the first record, whatever the one
                              // before it did with the cursor.
                              pStatus->MoveFirst();
                              char text[256];
                              if (!MOXI_memset(text, sizeof(text), 0, sizeof(text))) {
                                  DIALUP_TRACE_FAILURE(kServiceModule, kMemsetFailure, "DoSendConnectStatusThread");
                              }
                              std::snprintf(text, sizeof(text), "CDialUpServiceImpl::DoSendConnectStatusThread() : %d",
                                            static_cast<int>(pStatus->GetConnectState()));
                              ServiceTrace(4, text);
                              handler->OnNetConnectStatus(pStatus);
                          });
    }
}

bool CDialUpServiceImpl::SendHostNotice(int32_t reserved, int32_t kind, const WideString& text) {
    if (m_pContainer == nullptr) {
        return false;
    }
    // A notice service that throws cannot answer: that is a "no", and the caller's own report
    // (the dial's failure, for one) still reaches the handlers.
    try {
        void* pNotice = nullptr;
        m_pContainer->GetInterface(HOSTNOTICE_PLUGIN_GUID, kHostNoticeInterfaceNo, &pNotice);
        if (pNotice == nullptr) {
            return false;
        }
        const HostNotice notice{kind, text.c_str()};
        return static_cast<IHostNotice*>(pNotice)->Notify(reserved, &notice);
    } DIALUP_CATCH_ALL {
        ServiceTrace(1, "CDialUpServiceImpl::SendHostNotice() exception");
        return false;
    }
}
