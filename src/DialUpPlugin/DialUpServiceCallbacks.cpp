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

template <uint32_t... Slot>
constexpr std::array<OS_DIALUP_CALLBACK, sizeof...(Slot)> CDialUpServiceImpl::DialCallbacks(
    std::integer_sequence<uint32_t, Slot...>) {
    return {{&CDialUpServiceImpl::DialupCallBackOf<Slot>...}};
}

const std::array<OS_DIALUP_CALLBACK, CDialUpServiceImpl::kDialRecordCount> CDialUpServiceImpl::s_dialCallbacks =
    CDialUpServiceImpl::DialCallbacks(std::make_integer_sequence<uint32_t, kDialRecordCount>{});

uint32_t CDialUpServiceImpl::OpenDial(const WideString& profileName, const WideString& deviceName) {
    const uint64_t latest = m_nLatestDial.load();
    // The serial lives in a record's state above its two state bits: it counts within 30 bits.
    const uint32_t serial = (static_cast<uint32_t>(latest >> 8) + 1) & kDialSerialMask;
    // From the slot after the latest one, the first whose dial can no longer report; failing
    // that, the dial opened longest ago.
    uint32_t slot = kDialRecordCount;
    uint32_t oldest = 0;
    for (uint32_t step = 1; step <= kDialRecordCount; ++step) {
        const uint32_t candidate = static_cast<uint32_t>((latest & kLatestSlotMask) + step) % kDialRecordCount;
        if (!m_dials[candidate].bReportsDue.load()) {
            slot = candidate;
            break;
        }
        if (DialSerialOf(candidate) < DialSerialOf(oldest)) {
            oldest = candidate;
        }
    }
    if (slot == kDialRecordCount) {
        ServiceTrace(2, "OpenDial: every dial record waits for a report; the oldest is reused");
        slot = oldest;
    }
    DialRecord& dial = m_dials[slot];
    {
        JMutexLock lock(m_lastTextMutex);
        dial.wstrProfileName = profileName;
        dial.wstrDeviceName = deviceName;
    }
    dial.hConn.store(0);
    dial.nGeneration.store(m_nDeviceGeneration.load());
    dial.bReportsDue.store(false);
    dial.nState.store((serial << 2) | kDialOpen);
    // Published last: whoever finds this dial the latest finds its record complete.
    m_nLatestDial.store((static_cast<uint64_t>(serial) << 8) | slot);
    return slot;
}

bool CDialUpServiceImpl::ClaimDialEndOf(uint32_t slot, uint32_t outcome) {
    std::atomic<uint32_t>& state = m_dials[slot % kDialRecordCount].nState;
    uint32_t seen = state.load();
    while ((seen & kDialStateMask) == kDialOpen) {
        if (state.compare_exchange_weak(seen, (seen & ~kDialStateMask) | outcome)) {
            return true;
        }
    }
    return false;
}

bool CDialUpServiceImpl::ClaimDialEnd(uint32_t outcome) { return ClaimDialEndOf(LatestDialSlot(), outcome); }

void CDialUpServiceImpl::HangUpQuietly(OS_DIALUP_HCONN handle) {
    if (handle != 0) {
        uint32_t error = 0;
        OS_DIALUP_Disconnect(handle, &error);
    }
}

ConnectStatus CDialUpServiceImpl::CopyDialNames(uint32_t slot) {
    ConnectStatus names;
    JMutexLock lock(m_lastTextMutex);
    names.wstrProfileName = m_dials[slot % kDialRecordCount].wstrProfileName;
    names.wstrDeviceName = m_dials[slot % kDialRecordCount].wstrDeviceName;
    return names;
}

void DIALUP_CALL CDialUpServiceImpl::RegisterCallBack(int32_t event, uint16_t /*error*/) {
    ServiceTrace(4, "CDialUpServiceImpl::RegisterCallBack() begin!");
    InstanceRef instance;
    CDialUpServiceImpl* self = instance.Get();
    if (self == nullptr) {
        return;
    }
    // A hang-up waiting for this change asks the library again at once.
    self->m_connectionChanges.Announce();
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
    DialupReport(kUnknownDial, state, error);
}

void CDialUpServiceImpl::DialupReport(uint32_t slot, int32_t state, uint16_t error) {
    ServiceTrace(4, "CDialUpServiceImpl::DialupCallBack() begin!");
    InstanceRef instance;
    CDialUpServiceImpl* self = instance.Get();
    const bool bFinal =
        error != OS_DIALUP_ERROR_SUCCED || state == OS_DIALUP_Connected || state == OS_DIALUP_Disconnected;
    // Once its final report has been handled the dial reports no more, and its slot may go to a
    // later dial: not before, since the report still reads the slot's names and handle.
    struct FinalReportDone {
        CDialUpServiceImpl* self;
        uint32_t slot;
        ~FinalReportDone() {
            if (self != nullptr && slot < kDialRecordCount) {
                self->m_dials[slot].bReportsDue.store(false);
            }
        }
    } done{bFinal ? self : nullptr, slot};
    if (self != nullptr) {
        // The report may be the one a cancel's or a failed dial's wait is for.
        self->m_connectionChanges.Announce();
    }
    if (self == nullptr || self->m_pSendConnectMsgThread.load() == nullptr || self->m_bCancelConnect.load()) {
        ServiceTrace(4, "CDialUpServiceImpl::DialupCallBack(), in Cancel process!");
        return;
    }
    try {
        // Whose report this is. The callback without a dial of its own speaks for the latest
        // dial while that is open, and otherwise as it comes, with the service's last dial.
        const bool bKnownDial = slot != kUnknownDial;
        const uint32_t dialSlot = bKnownDial ? slot : self->LatestDialSlot();
        DialRecord& dial = self->m_dials[dialSlot];
        // A final report takes the dial's end; one that finds the dial no longer open sees how
        // it ended.
        const bool bTaken = bFinal && self->ClaimDialEndOf(dialSlot, kDialEnded);
        const uint32_t dialState = bTaken ? kDialOpen : dial.nState.load() & kDialStateMask;
        const bool bForDial = bKnownDial || dialState == kDialOpen;
        if (dialState == kDialInterrupted || (bKnownDial && dialState != kDialOpen)) {
            ServiceTrace(2, "DialupCallBack: the dial has already ended, its report is not passed on");
            // A dial ended by someone else may have come up meanwhile. Its handle comes from this
            // report's own dial, written by the library before its first report.
            if (dialState == kDialInterrupted && error == OS_DIALUP_ERROR_SUCCED && state != OS_DIALUP_Disconnected) {
                HangUpQuietly(dial.hConn.load());
            }
            return;
        }
        // A report for the latest dial updates the service's own record of it. A later dial may
        // begin while this report runs (the dial is over for Connect once its end is taken), so
        // whether it is still the latest is asked again at each write.
        const uint32_t dialSerial = self->DialSerialOf(dialSlot);
        const auto isLatest = [self, dialSerial] { return (self->m_nLatestDial.load() >> 8) == dialSerial; };
        const ConnectStatus names = bForDial ? self->CopyDialNames(dialSlot) : self->CopyLastDialUpStatus();
        if (error != OS_DIALUP_ERROR_SUCCED) {
            ServiceTrace(1, "CDialUpServiceImpl::DialupCallBack: dwError != OS_DIALUP_ERROR_SUCCED");
            const WideString text = self->GetRasErrorString(error);
            self->SendHostNotice(0, error, text);
            if (isLatest()) {
                self->m_lastDialUpStatus.enConnectState.store(kConnectStateDialFailed);
            }
            // A dial of its own hangs up its own handle: the service's last handle may already be
            // a later dial's.
            OS_DIALUP_HCONN handle = bKnownDial ? dial.hConn.load()
                                     : isLatest() ? self->m_lastDialUpStatus.hRasConn.load()
                                                  : 0;
            if (handle == 0 && bForDial) {
                // While the dial runs its handle is known only from its own record.
                handle = dial.hConn.load();
            }
            if (handle != 0) {
                ServiceTrace(4, "CDialUpServiceImpl::DialupCallBack: call OS_DIALUP_Disconnect");
                uint32_t disconnectError = 0;
                if (OS_DIALUP_Disconnect(handle, &disconnectError) != 0) {
                    DIALUP_TRACE_FAILURE(kServiceModule, kDisconnectFailure, "DialupCallBack");
                }
            }
            self->PostSendingString(self->GetRasErrorString(error));
            self->PostDialUpStatus(names.wstrProfileName, names.wstrDeviceName, kConnectStateDialFailed);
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
        if (state == OS_DIALUP_Connected && bForDial && dial.nGeneration.load() != self->m_nDeviceGeneration.load()) {
            // The device changed or the system went to sleep while this dial ran, after this
            // report took the dial's end: it is a failed dial, and its connection must not stay up.
            ServiceTrace(2, "DialupCallBack: OS_DIALUP_Connected after a device change, not reported");
            HangUpQuietly(dial.hConn.load());
            self->PostDialUpStatus(names.wstrProfileName, names.wstrDeviceName, kConnectStateDialFailed);
        } else if (state == OS_DIALUP_Connected) {
            self->PostSendingString(u"7523");
            self->PostDialUpStatus(names.wstrProfileName, names.wstrDeviceName, kConnectStateDialled);
            ServiceTrace(4, "DialupCallBack: OS_DIALUP_Connected");
        } else if (state == OS_DIALUP_Disconnected) {
            self->PostSendingString(u"7536");
            if (isLatest()) {
                self->m_lastDialUpStatus.enConnectState.store(kConnectStateDialFailed);
            }
            self->PostDialUpStatus(names.wstrProfileName, names.wstrDeviceName, kConnectStateDialFailed);
            ServiceTrace(4, "DialupCallBack: OS_DIALUP_Disconnected");
        }
    } DIALUP_CATCH_ALL {
        ServiceTrace(1, "DialupCallBack: assert");
    }
}
