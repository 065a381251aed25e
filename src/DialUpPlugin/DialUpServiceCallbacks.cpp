// The two callbacks of the OS dial-up library: connection changes and dialling progress.
// Both arrive on the library's threads and reach the service only through the instance gate.
#include <memory>

#include "DialUpServiceImpl.h"
#include "NetConnectStatusImpl.h"
#include "Trace.h"
#include "ThreadCancel.h"

namespace {

bool HasProfile(const ConnectStatusList& list, const WideString& profileName) {
    for (const ConnectStatus& record : list) {
        if (IsWStringEqual(record.wstrProfileName, profileName)) {
            return true;
        }
    }
    return false;
}

struct ProgressStep {
    int32_t state;
    const char* trace;
    const char16_t* code;
};

const ProgressStep kProgressSteps[] = {
    {OS_DIALUP_OpeningPort, "CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_OpeningPort", u"7500"},
    {OS_DIALUP_PortOpened, "CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_PortOpened", u"7501"},
    {OS_DIALUP_ConnectDevice, "CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_ConnectDevice", u"7502"},
    {OS_DIALUP_DeviceConnected, "CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_DeviceConnected", u"7503"},
    {OS_DIALUP_AllDevicesConnected, "CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_AllDevicesConnected", u"7504"},
    {OS_DIALUP_Authenticate, "CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_Authenticate", u"7505"},
    {OS_DIALUP_Authenticated, "CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_Authenticated", u"7515"},
    {OS_DIALUP_PasswordExpired, "CDialUpServiceImpl::DialupCallBack(): OS_DIALUP_PasswordExpired", u"7522"},
};

}  // namespace

void DIALUP_CALL CDialUpServiceImpl::RegisterCallBack(int32_t event, uint16_t /*error*/) {
    ServiceTrace(4, "CDialUpServiceImpl::RegisterCallBack() begin!");
    InstanceRef instance;
    CDialUpServiceImpl* self = instance.Get();
    if (self == nullptr) {
        return;
    }
    JMutexLock lock(self->m_callbackMutex);
    ConnectStatusList listOld;
    ConnectStatusList listNew;
    ConnectStatusList listChange;
    try {
        const bool bConnected = event == OS_DIALUP_Connected;
        const bool bDisconnected = event == OS_DIALUP_Disconnected;
        if (bConnected || bDisconnected) {
            ServiceTrace(4, bConnected ? "RegisterCallBack: OS_DIALUP_Connected" : "RegisterCallBack: OS_DIALUP_Disconnected");
        }
        if (bConnected && self->m_bCancelConnect.load()) {
            ServiceTrace(2, "RegisterCallBack(), OS_DIALUP_Connected but in Cancel process!");
            ServiceTrace(4, "RegisterCallBack: Disconnect finished!");
        } else if (bConnected || bDisconnected) {
            listOld = self->CopyConnectStatusList();
            {
                JMutexLock statusLock(self->m_connectStatusMutex);
                self->EnumConnections(self->m_listConnectStatus);
                listNew = self->m_listConnectStatus;
            }
            // Connected: the records that appeared; disconnected: the ones that vanished.
            const ConnectStatusList& listNow = bConnected ? listNew : listOld;
            const ConnectStatusList& listThen = bConnected ? listOld : listNew;
            for (const ConnectStatus& record : listNow) {
                if (HasProfile(listThen, record.wstrProfileName)) {
                    ServiceTrace(4, "RegisterCallBack() (*itNew).wstrProfileName == (*itOld).wstrProfileName");
                    continue;
                }
                ConnectStatus change = record;
                if (bDisconnected) {
                    change.hRasConn = 0;
                    change.enConnectState = kConnectStateDisconnected;
                }
                listChange.push_back(change);
            }
            if (listChange.empty()) {
                ServiceTrace(4, "RegisterCallBack() listChange size is 0.");
            } else {
                std::unique_ptr<CNetConnectStatusImpl> pStatus(new CNetConnectStatusImpl());
                pStatus->SetStatusList(listChange);
                self->PostSendingStatus(pStatus.release());
            }
            ServiceTrace(4, bConnected ? "RegisterCallBack: callback funtion, the status is OS_DIALUP_Connected "
                                       : "RegisterCallBack: callback funtion, the status is OS_DIALUP_Disconnected ");
        }
        ServiceTrace(4, "CDialUpServiceImpl::RegisterCallBack() end!");
    } DIALUP_CATCH_ALL {
        listOld.clear();
        listNew.clear();
        listChange.clear();
        ServiceTrace(2, "CDialUpServiceImpl::RegisterCallBack() exception!");
    }
}

void DIALUP_CALL CDialUpServiceImpl::DialupCallBack(int32_t state, uint16_t error) {
    ServiceTrace(4, "CDialUpServiceImpl::DialupCallBack() begin!");
    InstanceRef instance;
    CDialUpServiceImpl* self = instance.Get();
    if (self == nullptr || self->m_pSendConnectMsgThread.load() == nullptr || self->m_bCancelConnect.load()) {
        ServiceTrace(4, "CDialUpServiceImpl::DialupCallBack(), in Cancel process!");
        return;
    }
    try {
        if (error != OS_DIALUP_ERROR_SUCCED) {
            ServiceTrace(1, "CDialUpServiceImpl::DialupCallBack: dwError != OS_DIALUP_ERROR_SUCCED");
            const WideString text = self->GetRasErrorString(error);
            self->SendHostNotice(0, error, text);
            self->m_lastDialUpStatus.enConnectState.store(kConnectStateDialFailed);
            // While the dial runs its handle is known only from the slot the library wrote.
            OS_DIALUP_HCONN handle = self->m_lastDialUpStatus.hRasConn.load();
            if (handle == 0) {
                handle = self->m_hDialSlot.load();
            }
            if (handle != 0) {
                ServiceTrace(4, "CDialUpServiceImpl::DialupCallBack: call OS_DIALUP_Disconnect");
                uint32_t disconnectError = 0;
                if (OS_DIALUP_Disconnect(handle, &disconnectError) != 0) {
                    DIALUP_TRACE_FAILURE(kServiceModule, kDisconnectFailure, "DialupCallBack");
                }
            }
            self->PostSendingString(self->GetRasErrorString(error));
            const ConnectStatus last = self->CopyLastDialUpStatus();
            self->PostDialUpStatus(last.wstrProfileName, last.wstrDeviceName, kConnectStateDialFailed);
            ServiceTrace(4, "DialupCallBack: connect not success");
            return;
        }
        for (const ProgressStep& step : kProgressSteps) {
            if (step.state == state) {
                ServiceTrace(4, step.trace);
                self->PostSendingString(step.code);
                return;
            }
        }
        if (state == OS_DIALUP_Connected && self->m_nDialGeneration.load() != self->m_nDeviceGeneration.load()) {
            // The device changed while this dial ran; Connect reports the dial as failed.
            ServiceTrace(2, "DialupCallBack: OS_DIALUP_Connected after a device change, not reported");
        } else if (state == OS_DIALUP_Connected) {
            self->PostSendingString(u"7523");
            const ConnectStatus last = self->CopyLastDialUpStatus();
            self->PostDialUpStatus(last.wstrProfileName, last.wstrDeviceName, kConnectStateDialled);
            ServiceTrace(4, "DialupCallBack: OS_DIALUP_Connected");
        } else if (state == OS_DIALUP_Disconnected) {
            self->PostSendingString(u"7536");
            self->m_lastDialUpStatus.enConnectState.store(kConnectStateDialFailed);
            const ConnectStatus last = self->CopyLastDialUpStatus();
            self->PostDialUpStatus(last.wstrProfileName, last.wstrDeviceName, kConnectStateDialFailed);
            ServiceTrace(4, "DialupCallBack: OS_DIALUP_Disconnected");
        }
    } DIALUP_CATCH_ALL {
        ServiceTrace(1, "DialupCallBack: assert");
    }
}
