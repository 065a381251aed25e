// Device initialisation, device change and power events from the host's device manager.
#include <memory>

#include "DialUpServiceImpl.h"
#include "Memory.h"
#include "NetConnectStatusImpl.h"
#include "StateWait.h"
#include "Trace.h"
#include "ThreadCancel.h"

int32_t DIALUP_CALL CDialUpServiceImpl::OnDeviceInitializeEvent(int32_t eventNumber, const void* /*eventData*/) {
    ServiceTrace(4, "CDialUpServiceImpl::OnDeviceInitializeEvent() begin!");
    if (eventNumber == kEventInitDevSuccess) {
        ServiceTrace(4, "INIT_DEV_SUCCESS: m_initThread.StartThread(this, &CDialUpServiceImpl::InitThread)");
        StartInitThread();
    } else if (eventNumber == kEventDeviceChanged) {
        ServiceTrace(4, "DEVICE_CHANGED || DEVICE_INVALID : m_strModemName = NULL");
        const ConnectStatus last = CopyLastDialUpStatus();
        // Forgotten below only if it is still the one seen here: a Connect that runs meanwhile
        // may already hold the handle of its own, new dial.
        OS_DIALUP_HCONN hForget = last.hRasConn;
        PostDialUpStatus(last.wstrProfileName, last.wstrDeviceName, kConnectStateDisconnected);
        {
            JMutexLock lock(m_connectStatusMutex);
            m_listConnectStatus.clear();
            m_strModemName.clear();
        }
        // A dial under way ends as a failed dial; its handle is read before it is forgotten.
        InterruptDial("DEVICE_CHANGED || DEVICE_INVALID : the dial under way is ended");
        m_lastDialUpStatus.hRasConn.compare_exchange_strong(hForget, 0);
        m_lastDialUpStatus.enConnectState.store(kConnectStateDisconnected);
    }
    ServiceTrace(4, "CDialUpServiceImpl::OnDeviceInitializeEvent() end!");
    return 1;
}

void CDialUpServiceImpl::StartInitThread() {
    JMutexLock lock(m_threadStartMutex);
    if (m_bTearingDown) {
        return;
    }
    if (m_bInitActive) {
        // A run under way would leave the service with the old modem's picture: it runs once
        // more when it ends, and never two at once.
        m_bInitAgain = true;
        return;
    }
    m_bInitActive = true;
    // A run that has just ended may not have left its thread yet.
    m_initThread.WaitForExit(kInitThreadHandOverMs);
    m_initThread.StartThread(this, &CDialUpServiceImpl::InitThread);
}

void CDialUpServiceImpl::InitThread() {
    for (;;) {
        RunInitOnce();
        JMutexLock lock(m_threadStartMutex);
        if (!m_bInitAgain || m_bTearingDown) {
            m_bInitActive = false;
            return;
        }
        m_bInitAgain = false;
    }
}

DIALUP_CATCHES_THREAD_CANCEL void CDialUpServiceImpl::RunInitOnce() {
    {
        try {
            const NarrowString modemName = GetCurrentModemName();
            {
                JMutexLock lock(m_connectStatusMutex);
                m_strModemName = modemName;
            }
            OS_DIALUP_SetCurrentModemName(modemName.c_str());
            ConnectStatusList snapshot;
            {
                JMutexLock lock(m_connectStatusMutex);
                EnumConnections(m_listConnectStatus);
                snapshot = m_listConnectStatus;
            }
            ServiceTrace(4, "InitThread: Dialup module to do initDevice and connect status");
            std::unique_ptr<CNetConnectStatusImpl> pStatus(new CNetConnectStatusImpl());
            pStatus->SetStatusList(snapshot);
            PostSendingStatus(pStatus.release());
        } DIALUP_CATCH_ALL {
            ServiceTrace(1, "InitThread: exception");
        }
    }
}

bool CDialUpServiceImpl::InterruptDial(const char* why) {
    m_nDeviceGeneration.fetch_add(1);
    // The names and handle of the dial claimed, read before the claim: a Connect that runs
    // meanwhile opens its dial only after it has replaced them. While Connect is still inside
    // OS_DIALUP_Connect the handle is not known here; Connect then sees the interruption and
    // hangs the dial up itself, and so does a late report of the dial.
    const uint32_t slot = LatestDialSlot();
    const ConnectStatus names = CopyDialNames(slot);
    const OS_DIALUP_HCONN handle = m_lastDialUpStatus.hRasConn.load();
    if (!ClaimDialEndOf(slot, kDialInterrupted)) {
        return false;
    }
    ServiceTrace(2, why);
    HangUpQuietly(handle);
    m_lastDialUpStatus.enConnectState.store(kConnectStateDialFailed);
    PostDialUpStatus(names.wstrProfileName, names.wstrDeviceName, kConnectStateDialFailed);
    return true;
}

void CDialUpServiceImpl::HangUpOwnForHibernation() {
    // Under m_connectMutex no Connect runs, so the handle Connect keeps is final. A connection
    // that came up just now may not be listed yet, and the Disconnect before found nothing.
    JMutexLock lock(m_connectMutex);
    const ConnectStatus last = CopyLastDialUpStatus();
    if (last.hRasConn == 0 || QueryConnectState(last.hRasConn) == OS_DIALUP_Disconnected) {
        return;
    }
    ServiceTrace(2, "OS_POWERMGR_HIBERNATION : hang up the connection dialled last");
    // A dial begun while this hibernation waited for the connect lock ends here, as a failed dial.
    const bool bEndsDial = ClaimDialEnd(kDialInterrupted);
    if (bEndsDial) {
        PostDialUpStatus(last.wstrProfileName, last.wstrDeviceName, kConnectStateDialFailed);
    }
    uint32_t error = 0;
    if (OS_DIALUP_Disconnect(last.hRasConn, &error) != 0) {
        ServiceTrace(2, "OS_POWERMGR_HIBERNATION : OS_DIALUP_Disconnect failed");
        return;
    }
    DialUpStateInfo info;
    if (!MOXI_memset(&info, sizeof(info), 0, sizeof(info))) {
        DIALUP_TRACE_FAILURE(kServiceModule, kMemsetFailure, "OnDeviceMgrEvent");
    }
    if (WaitForDisconnected(last.hRasConn, info, error, 0, "OS_POWERMGR_HIBERNATION : OS_DIALUP_GetConnectionState failed",
                            m_connectionChanges) == StateWaitEnd::kTimedOut) {
        ServiceTrace(2, "OS_POWERMGR_HIBERNATION : hang-up not reported within the wait");
    }
    OS_DIALUP_HCONN expected = last.hRasConn;
    if (m_lastDialUpStatus.hRasConn.compare_exchange_strong(expected, 0)) {
        m_lastDialUpStatus.enConnectState.store(kConnectStateDisconnected);
    }
    if (!bEndsDial && last.enConnectState != kConnectStateDialFailed) {
        PostDialUpStatus(last.wstrProfileName, last.wstrDeviceName, kConnectStateDisconnected);
    }
}

int32_t DIALUP_CALL CDialUpServiceImpl::OnDeviceMgrEvent(int32_t eventNumber, const int32_t* eventData) {
    ServiceTrace(4, "CDialUpServiceImpl::OnDeviceMgrEvent() begin!");
    try {
        if (eventNumber == kEventDevicePowerManagement && eventData != nullptr) {
            ServiceTrace(4, "CDialUpServiceImpl:OnDeviceMgrEvent(): EVENT_DEVICE_POWER_MANAGEMENT!");
            const int32_t power = eventData[0];
            if (power == kPowerHibernation) {
                ServiceTrace(4, "CDialUpServiceImpl::OnDeviceMgrEvent(), OS_POWERMGR_HIBERNATION begin");
                m_bHibernating.store(true);
                InterruptDial("OS_POWERMGR_HIBERNATION : the dial under way is ended");
                Disconnect(nullptr);
                HangUpOwnForHibernation();
                m_bHibernating.store(false);
                ServiceTrace(4, "CDialUpServiceImpl:OnDeviceMgrEvent() OS_POWERMGR_HIBERNATION end");
            } else if (power == kPowerWakeup) {
                ServiceTrace(4, "CDialUpServiceImpl:OnDeviceMgrEvent(), OS_POWERMGR_WAKEUP called");
            }
        }
        ServiceTrace(4, "CDialUpServiceImpl::OnDeviceMgrEvent() end!");
        return 1;
    } DIALUP_CATCH_ALL {
        ServiceTrace(1, "CDialUpServiceImpl:OnDeviceMgrEvent() exception");
        return 0;
    }
}
