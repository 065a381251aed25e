// Device initialisation, device change and power events from the host's device manager.
#include <memory>

#include "DialUpServiceImpl.h"
#include "NetConnectStatusImpl.h"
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
        PostDialUpStatus(last.wstrProfileName, last.wstrDeviceName, kConnectStateDisconnected);
        {
            JMutexLock lock(m_connectStatusMutex);
            m_listConnectStatus.clear();
            m_strModemName.clear();
        }
        m_nDeviceGeneration.fetch_add(1);
        m_lastDialUpStatus.hRasConn.store(0);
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

int32_t DIALUP_CALL CDialUpServiceImpl::OnDeviceMgrEvent(int32_t eventNumber, const int32_t* eventData) {
    ServiceTrace(4, "CDialUpServiceImpl::OnDeviceMgrEvent() begin!");
    try {
        if (eventNumber == kEventDevicePowerManagement && eventData != nullptr) {
            ServiceTrace(4, "CDialUpServiceImpl:OnDeviceMgrEvent(): EVENT_DEVICE_POWER_MANAGEMENT!");
            const int32_t power = eventData[0];
            if (power == kPowerHibernation) {
                ServiceTrace(4, "CDialUpServiceImpl::OnDeviceMgrEvent(), OS_POWERMGR_HIBERNATION begin");
                m_bHibernating.store(true);
                Disconnect(nullptr);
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
