// Dialling a profile: the pre-checks, modem preparation, stale hang-up, port release and the
// dial itself. Everything runs under m_connectMutex on the caller's thread; the outcome of an
// accepted dial arrives through the progress callback.
#include <type_traits>

#include "BoundedCrt.h"
#include "DialUpServiceImpl.h"
#include "Interface/IHostNotice.h"
#include "Memory.h"
#include "MoxiRuntime.h"
#include "ProfileInfo.h"
#include "StateWait.h"
#include "ThreadCancel.h"
#include "Trace.h"


// The library writes the handle of a new dial into its record as a plain 32-bit store: the
// atomic must be exactly that word.
static_assert(sizeof(std::atomic<OS_DIALUP_HCONN>) == sizeof(OS_DIALUP_HCONN), "handle word");
static_assert(std::atomic<OS_DIALUP_HCONN>::is_always_lock_free, "handle word");

namespace {

constexpr int kNetworkChecks = 3;
constexpr uint32_t kNetworkCheckPauseMs = 500;

// Copies a text into a fixed field of the dial record: at most capacity - 1 units, so the
// field stays terminated.
template <size_t N>
void PutField(WideChar (&field)[N], const WideString& text) {
    if (text.empty()) {
        return;
    }
    size_t bytes = text.size() * sizeof(WideChar);
    if (bytes > sizeof(field) - sizeof(WideChar)) {
        bytes = sizeof(field) - sizeof(WideChar);
    }
    if (memcpy_s(field, sizeof(field), text.data(), bytes) != 0) {
        DIALUP_TRACE_FAILURE(kServiceModule, kMemcpyFailure, "Connect");
    }
}

void FillDialParams(const ProfileInfo& profile, DialParams& params) {
    if (!MOXI_memset(&params, sizeof(params), 0, sizeof(params))) {
        DIALUP_TRACE_FAILURE(kServiceModule, kMemsetFailure, "Connect");
    }
    PutField(params.wszProfileName, profile.wstrProfileName);
    PutField(params.wszText1, profile.wstrText1);
    PutField(params.wszDeviceName, profile.wstrDeviceName);
    PutField(params.wszUserName, profile.wstrUserName);
    PutField(params.wszPassword, profile.wstrPassword);
    PutField(params.wszPhoneNumber, profile.wstrPhoneNumber);
    PutField(params.wszApn, profile.wstrApn);
    PutField(params.wszPdpAddress, profile.wstrPdpAddress);
    PutField(params.wszText2, profile.wstrText2);
    PutField(params.wszText3, profile.wstrText3);
    PutField(params.wszText4, profile.wstrText4);
    PutField(params.wszText5, profile.wstrText5);
    PutField(params.wszText6, profile.wstrText6);
    params.bSkipApn = profile.bSkipApn ? 1 : 0;
    params.nDialFlags = profile.nDialFlags;
    params.nReserved = 0;
}

// The dial record carries the password: it is wiped on every way out of Connect.
struct DialParamsWiper {
    DialParams& params;
    ~DialParamsWiper() { SecureZero(&params, sizeof(params)); }
};

}  // namespace

bool CDialUpServiceImpl::ConnectEnd() {
    if (m_bCancelConnect.exchange(false)) {
        ServiceTrace(4, "CDialUpServiceImpl::Connect, in Cancel proccess");
        return false;
    }
    PostDialUpStatus(WideString(), WideString(), kConnectStateDialFailed);
    return false;
}

bool DIALUP_CALL CDialUpServiceImpl::Connect(const ProfileData* pProfileData, int32_t connectType) {
    JMutexLock lock(m_connectMutex);
    ServiceTrace(4, "CDialUpServiceImpl::Connect: entry");
    try {
        if (pProfileData == nullptr) {
            PostSendingString(u"7527");
            ServiceTrace(2, "Connect not sucess, pProfileData == NULL");
            return ConnectEnd();
        }
        ProfileInfo profile;
        FillProfileInfo(*pProfileData, profile);

        if (m_pSendConnectMsgThread.load() == nullptr) {
            PostSendingString(u"7536");
            ServiceTrace(2, "Error code = 7536");
            return ConnectEnd();
        }

        ConnectStatus record;
        if (IsConnected(profile.wstrProfileName.c_str(), &record)) {
            PostSendingString(u"7529");
            PostDialUpStatus(record.wstrProfileName, record.wstrDeviceName, kConnectStateAlreadyConnected);
            m_bCancelConnect.store(false);
            ServiceTrace(2, "aready connected");
            return false;
        }

        if (connectType == 0) {
            profile.wstrDeviceName = GetDeviceFromAT(profile.wstrProfileName.c_str());
            if (profile.wstrDeviceName.empty()) {
                PostSendingString(u"7528");
                if (!SendHostNotice(0, kHostNoticeNoDevice, u"IDS_NO_DEVICE")) {
                    ServiceTrace(1, "device name is empth");
                    return ConnectEnd();
                }
            }
            bool bNetworkUsable = false;
            for (int attempt = 0; attempt < kNetworkChecks && !bNetworkUsable; ++attempt) {
                bNetworkUsable = GetSysSrvStatus();
                if (!bNetworkUsable) {
                    MOXI_Sleep(kNetworkCheckPauseMs);
                }
            }
            if (!bNetworkUsable) {
                PostSendingString(u"7539");
                if (!SendHostNotice(0, kHostNoticeNoNetRegister, u"IDS_NO_NETREGISTER")) {
                    ServiceTrace(1, "it can't register network");
                    return ConnectEnd();
                }
            }
        }

        if (!SetATInitToReg(profile)) {
            ServiceTrace(2, "Connect : SetATInitToReg function return false");
        }

        if (m_bCancelConnect.load()) {
            ServiceTrace(4, "throw by CancelConnect");
            return ConnectEnd();
        }

        uint32_t error = 0;
        const ConnectStatus last = CopyLastDialUpStatus();
        // A dial still under way is stale too when the modem has some other connection listed
        // (which makes it look connected): it is never left dialling beside the new one.
        const bool bDialStillUnderWay =
            last.hRasConn != 0 &&
            IsLatestDialOpen() &&
            QueryConnectState(last.hRasConn) != OS_DIALUP_Connected;
        if (last.hRasConn != 0 && (bDialStillUnderWay || !IsConnected(last.wstrProfileName.c_str(), &record))) {
            // A dial still under way is ended here; the library tells nobody of a dial hung up
            // while it runs, so it is reported from here as a failed dial, once.
            if (ClaimDialEnd(kDialInterrupted)) {
                ServiceTrace(2, "CDialUpServiceImpl::Connect: the dial under way is ended by a new dial");
                PostDialUpStatus(last.wstrProfileName, last.wstrDeviceName, kConnectStateDialFailed);
            }
            ServiceTrace(4, "CDialUpServiceImpl::Connect: call OS_DIALUP_Disconnect");
            if (OS_DIALUP_Disconnect(last.hRasConn, &error) == 0) {
                ServiceTrace(4, "CDialUpServiceImpl::Connect: OS_DIALUP_Disconnect success");
                DialUpStateInfo info;
                if (!MOXI_memset(&info, sizeof(info), 0, sizeof(info))) {
                    DIALUP_TRACE_FAILURE(kServiceModule, kMemsetFailure, "Connect");
                }
                WaitForDisconnected(last.hRasConn, info, error, 1,
                                    "CDialUpServiceImpl::Connect: OS_DIALUP_GetConnectionState success",
                                    m_connectionChanges);
                ServiceTrace(4, "CDialUpServiceImpl::Connect: OS_DIALUP_Disconnected == enStatus.enDialupState");
                m_lastDialUpStatus.hRasConn.store(0);
                m_lastDialUpStatus.enConnectState.store(kConnectStateDisconnected);
            }
        }

        SetLastDialUpTexts(profile.wstrProfileName, profile.wstrDeviceName,
                           connectType != 0 ? WideString(u"ADSL") : g_wstrDialUpType);
        m_lastDialUpStatus.hRasConn.store(0);

        DialParams params;
        DialParamsWiper wiper{params};
        FillDialParams(profile, params);
        ClearSecret(profile.wstrPassword);

        if (GetPhoneDialUpActive() == "1") {
            StopSendAT();
            if (!CloseModemPort()) {
                ServiceTrace(2, "CDialUpServiceImpl::Connect(): close modem port failed before dialup");
                return false;
            }
            ServiceTrace(4, "CDialUpServiceImpl::Connect(): close modem port successful!");
        }

        // A device change or hibernation while the dial runs makes its handle meaningless: the
        // dial must not then be reported as a success. The dial is open before the library is
        // called, since its callback may report the end before OS_DIALUP_Connect returns; its
        // callback is its own, so that its reports are never taken for a later dial's.
        const uint32_t slot = OpenDial(profile.wstrProfileName, profile.wstrDeviceName);
        DialRecord& dial = m_dials[slot];
        const uint32_t generation = dial.nGeneration.load();
        error = 0;
        ServiceTrace(4, "CDialUpServiceImpl::Connect: call OS_DIALUP_Connect");
        const OS_DIALUP_CALLBACK callback = connectType == 1 ? nullptr : s_dialCallbacks[slot];
        dial.bReportsDue.store(callback != nullptr);
        const int result =
            OS_DIALUP_Connect(&params, connectType, callback, reinterpret_cast<OS_DIALUP_HCONN*>(&dial.hConn), &error);
        if (result != 0) {
            // A dial the library refused reports nothing.
            dial.bReportsDue.store(false);
        }
        const OS_DIALUP_HCONN dialled = dial.hConn.load();
        if (generation != m_nDeviceGeneration.load()) {
            // The device went away while the dial ran: whatever the library answered, the
            // connection is not on the modem the service now knows. Hanging up twice is
            // harmless; reporting twice is not.
            ServiceTrace(2, "CDialUpServiceImpl::Connect: the device changed during the dial");
            HangUpQuietly(dialled);
            if (ClaimDialEndOf(slot, kDialInterrupted)) {
                PostDialUpStatus(WideString(), CopyLastDialUpStatus().wstrDeviceName, kConnectStateDialFailed);
            }
            return false;
        }
        m_lastDialUpStatus.hRasConn.store(dialled);
        if (generation != m_nDeviceGeneration.load()) {
            // Interrupted just now, before the handle was known outside the dial: it is hung up
            // here and not kept for a later hang-up.
            HangUpQuietly(dialled);
            OS_DIALUP_HCONN expected = dialled;
            m_lastDialUpStatus.hRasConn.compare_exchange_strong(expected, 0);
        }
        if (result == 0) {
            // A dial given a callback goes on, and the callback reports how it ends; one without
            // is over, unless an interruption took it meanwhile.
            if (callback == nullptr && !ClaimDialEndOf(slot, kDialEnded)) {
                ServiceTrace(2, "CDialUpServiceImpl::Connect: the device changed during the dial");
                return false;
            }
            ServiceTrace(4, "dialup end ! ");
            return true;
        }
        if (!ClaimDialEndOf(slot, kDialEnded)) {
            // An interruption has already reported this dial as failed.
            ServiceTrace(4, "CDialUpServiceImpl::Connect: OS_DIALUP_Connect failed");
            return false;
        }
        ServiceTrace(4, "CDialUpServiceImpl::Connect: OS_DIALUP_Connect failed");
        if (m_bCancelConnect.load()) {
            return ConnectEnd();
        }
        PostSendingString(GetRasErrorString(static_cast<int32_t>(error)));
        const OS_DIALUP_HCONN handle = m_lastDialUpStatus.hRasConn.load();
        if (handle != 0 && OS_DIALUP_Disconnect(handle, &error) == 0) {
            DialUpStateInfo info;
            if (!MOXI_memset(&info, sizeof(info), 0, sizeof(info))) {
                DIALUP_TRACE_FAILURE(kServiceModule, kMemsetFailure, "Connect");
            }
            const StateWaitEnd end = WaitForDisconnected(
                handle, info, error, 1, "CDialUpServiceImpl::Connect: OS_DIALUP_GetConnectionState ok", m_connectionChanges);
            if (end == StateWaitEnd::kTimedOut) {
                ServiceTrace(2, "CDialUpServiceImpl::Connect: hang-up not reported within the wait");
            }
            if (end == StateWaitEnd::kTimedOut && QueryConnectState(handle) == OS_DIALUP_Connected) {
                // The failed dial left a connection up: say so, and keep its handle for a hang-up.
                const ConnectStatus dialled = CopyLastDialUpStatus();
                PostDialUpStatus(dialled.wstrProfileName, dialled.wstrDeviceName, kConnectStateConnected);
                ServiceTrace(2, "dialup failed");
                return false;
            }
            ServiceTrace(4, "CDialUpServiceImpl::Connect: OS_DIALUP_Disconnected == enStatus.enDialupState");
            m_lastDialUpStatus.hRasConn.store(0);
            m_lastDialUpStatus.enConnectState.store(kConnectStateDisconnected);
        }
        PostDialUpStatus(WideString(), CopyLastDialUpStatus().wstrDeviceName, kConnectStateDialFailed);
        ServiceTrace(2, "dialup failed");
        return false;
    } DIALUP_CATCH_ALL {
        return false;
    }
}
