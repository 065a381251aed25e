// Hanging up a named connection, and abandoning a dial in progress.
#include "DialUpServiceImpl.h"
#include "Memory.h"
#include "StateWait.h"
#include "ThreadCancel.h"
#include "Trace.h"


namespace {

// A connection that was not hung up is reported by the state the library gives for it.
void ReportNotHungUp(CDialUpServiceImpl& service, int32_t state, const ConnectStatus& connection) {
    // Anything other than Connected, a half-finished dial included, is posted as Disconnected.
    // QueryConnectState also answers Disconnected when the library cannot be asked, so a failed
    // query ends in the else branch.
    if (state == OS_DIALUP_Connected) {
        ServiceTrace(4, "DISCONNECTFAILED, but report CONNECTED");
        service.PostDialUpStatus(connection.wstrProfileName, connection.wstrDeviceName, kConnectStateConnected);
    } else {
        ServiceTrace(4, "DISCONNECTFAILED, but report DISCONNECTED");
        service.PostDialUpStatus(connection.wstrProfileName, connection.wstrDeviceName, kConnectStateDisconnected);
    }
}

}  // namespace

// Returns 1 only when the library accepted the hang-up and the connection was not still Connected
// after the wait; every other path returns 0. m_connectMutex is held for the whole call, the wait
// included, so a CancelConnect started meanwhile blocks until this one ends. All later steps work
// on target, a private copy of one connection record.
int32_t DIALUP_CALL CDialUpServiceImpl::Disconnect(const WideChar* pwszProfileName) {
    JMutexLock lock(m_connectMutex);
    ConnectStatus target;
    ServiceTrace(1, "Disconnect: begin");
    try {
        if (pwszProfileName != nullptr && *pwszProfileName != 0) {
            target.wstrProfileName = pwszProfileName;
            // IsConnected falls back to matching by device, so target may come back naming another
            // profile. If "A" is asked for and only "B" is up on the current modem, target becomes
            // B and B is hung up. Without a match target keeps the requested name, which the
            // status post below then carries.
            if (!IsConnected(pwszProfileName, &target)) {
                // The exchange reads and clears the flag in one step, so it affects one outcome
                // only. On the paths that return 0, a set flag means that neither text nor status
                // is posted.
                if (m_bHibernating.exchange(false)) {
                    return 0;
                }
                PostSendingString(u"7530");
                ServiceTrace(1, "Disconnect: connect not success");
                PostDialUpStatus(target.wstrProfileName, target.wstrDeviceName, kConnectStateDisconnected);
                return 0;
            }
        } else {
            ServiceTrace(4, "Disconnect: profile is NULL");
            // Working on a copy keeps m_connectStatusMutex free while the list is searched.
            const ConnectStatusList connections = CopyConnectStatusList();
            if (!connections.empty()) {
                // The first connection is only the fallback; the profile dialled last is
                // preferred. With A and B in the list, a last profile of B selects B, while a last
                // profile of C leaves A.
                target = connections.front();
                const WideString lastProfile = CopyLastDialUpStatus().wstrProfileName;
                for (const ConnectStatus& connection : connections) {
                    if (IsWStringEqual(connection.wstrProfileName, lastProfile)) {
                        ServiceTrace(4, "Disconnect: profile is NULL but find connection");
                        target = connection;
                        break;
                    }
                }
            }
        }

        // Catches the empty list, where target was never filled in, and also a record without a
        // handle or a profile name. Nothing below may run without a handle to hang up.
        if (target.hRasConn == 0 || target.wstrProfileName.empty()) {
            if (m_bHibernating.exchange(false)) {
                return 0;
            }
            PostSendingString(u"7530");
            ServiceTrace(1, "Disconnect: profile name is empth");
            PostDialUpStatus(target.wstrProfileName, target.wstrDeviceName, kConnectStateDisconnected);
            return 0;
        }

        ServiceTrace(4, "CDialUpServiceImpl::Disconnect: call OS_DIALUP_Disconnect");
        uint32_t error = 0;
        // Zero means the request was accepted, not that the line is down, hence the wait that
        // follows. A non-zero result is the error number that is later turned into text for the
        // host.
        const int result = OS_DIALUP_Disconnect(target.hRasConn, &error);
        if (result == 0) {
            DialUpStateInfo info;
            if (!MOXI_memset(&info, sizeof(info), 0, sizeof(info))) {
                DIALUP_TRACE_FAILURE(kServiceModule, kMemsetFailure, "Disconnect");
            }
            // Waits for the connection that was hung up, whichever one it is.
            const StateWaitEnd end =
                WaitForDisconnected(target.hRasConn, info, error, 0,
                                    "CDialUpServiceImpl::Disconnect: OS_DIALUP_GetConnectionState failed", m_connectionChanges);
            if (end == StateWaitEnd::kTimedOut) {
                ServiceTrace(2, "CDialUpServiceImpl::Disconnect: hang-up not reported within the wait");
                // After a timeout the state is asked for once more, and only Connected counts as
                // failure. Any other answer, a failed query included, carries on as a completed
                // hang-up.
                if (QueryConnectState(target.hRasConn) == OS_DIALUP_Connected) {
                    if (m_bHibernating.exchange(false)) {
                        return 0;
                    }
                    PostDialUpStatus(target.wstrProfileName, target.wstrDeviceName, kConnectStateConnected);
                    ServiceTrace(1, "Disconnect: failed");
                    return 0;
                }
            }
            ServiceTrace(4, "CDialUpServiceImpl::Disconnect: OS_DIALUP_Disconnected == enStatus.enDialupState");
            // Only the record of the connection that went down is forgotten.
            OS_DIALUP_HCONN expected = target.hRasConn;
            // If the record has moved on to another connection, say handle 7 while 5 was hung up,
            // the exchange fails and both handle and state stay as they are. It then writes 7 into
            // expected, which is why a copy of the handle is passed instead of target's own field.
            if (m_lastDialUpStatus.hRasConn.compare_exchange_strong(expected, 0)) {
                m_lastDialUpStatus.enConnectState.store(kConnectStateDisconnected);
            }
            // Here the flag works the other way round from the failure paths: this method posts
            // Disconnected itself only if the flag was set.
            if (m_bHibernating.exchange(false)) {
                PostDialUpStatus(target.wstrProfileName, target.wstrDeviceName, kConnectStateDisconnected);
            }
            ServiceTrace(1, "Disconnect: end");
            return 1;
        }

        ServiceTrace(1, "CDialUpServiceImpl::Disconnect: OS_DIALUP_Disconnect failed");
        if (m_bHibernating.exchange(false)) {
            return 0;
        }
        PostSendingString(GetRasErrorString(result));
        ServiceTrace(1, "Disconnect : disconnect process error");
        ReportNotHungUp(*this, QueryConnectState(target.hRasConn), target);
        ServiceTrace(1, "Disconnect: failed");
        return 0;
    } DIALUP_CATCH_ALL {
        return 0;
    }
}

// Has no return value; the outcome reaches the host through the posted status. Once the lock is
// held, each way out leaves m_bCancelConnect false, so a finished request cannot affect a later
// dial.
void DIALUP_CALL CDialUpServiceImpl::CancelConnect() {
    // Raised before waiting for the lock: a Connect that holds it sees the request at its next
    // cancel point.
    m_bCancelConnect.store(true);
    JMutexLock lock(m_connectMutex);
    ServiceTrace(4, "CDialUpServiceImpl::CancelConnect: entry");
    try {
        // The handle hung up, waited for and asked about, and the names posted, all come from this
        // one copy, even if the record changes meanwhile.
        const ConnectStatus last = CopyLastDialUpStatus();
        // Reports the connection by the state the library gave for it.
        auto reportFailure = [this, &last](int32_t state) {
            ReportNotHungUp(*this, state, last);
            ServiceTrace(1, "CDialUpServiceImpl::CancelConnect: cancel fail");
            m_bCancelConnect.store(false);
        };

        if (last.hRasConn == 0 || last.wstrProfileName.empty()) {
            ServiceTrace(2, "NULL == m_lastDialUpStatus.wstrProfileName || NULL == m_lastDialUpStatus.hRasConn");
            PostDialUpStatus(last.wstrProfileName, last.wstrDeviceName, kConnectStateDisconnected);
            // No Connect runs while this holds m_connectMutex: a request still pending has nothing
            // left to cancel, and left set it would end the next, unrelated Connect.
            m_bCancelConnect.store(false);
            return;
        }
        // The flag was raised before the lock was taken, so false here means that whoever held the
        // lock has cleared it since, for instance another CancelConnect finishing. Nothing is hung
        // up then; only the present state is reported.
        if (!m_bCancelConnect.load()) {
            ServiceTrace(2, "m_bCancelConnect has been changed to false!");
            reportFailure(QueryConnectState(last.hRasConn));
            return;
        }

        // The cancel reports how the dial under way ends; a final report of the library that
        // arrives after the request is cleared must neither speak for it nor keep it up.
        ClaimDialEnd(kDialInterrupted);
        ServiceTrace(4, "CDialUpServiceImpl::CancelConnect: call OS_DIALUP_Disconnect");
        uint32_t error = 0;
        if (OS_DIALUP_Disconnect(last.hRasConn, &error) != 0) {
            ServiceTrace(1, "CancelConnect: cancel error");
            // Ask about the connection itself before forgetting its handle.
            reportFailure(QueryConnectState(last.hRasConn));
            m_lastDialUpStatus.hRasConn.store(0);
            return;
        }

        DialUpStateInfo info;
        if (!MOXI_memset(&info, sizeof(info), 0, sizeof(info))) {
            DIALUP_TRACE_FAILURE(kServiceModule, kMemsetFailure, "CancelConnect");
        }
        const StateWaitEnd end =
            WaitForDisconnected(last.hRasConn, info, error, 0,
                                "CDialUpServiceImpl::CancelConnect: OS_DIALUP_GetConnectionState success", m_connectionChanges);
        if (end == StateWaitEnd::kTimedOut) {
            ServiceTrace(2, "CDialUpServiceImpl::CancelConnect: hang-up not reported within the wait");
            // The state is kept and handed to reportFailure, so the status posted agrees with the
            // decision taken here. The record keeps its handle on this path, so a later cancel can
            // try again.
            const int32_t state = QueryConnectState(last.hRasConn);
            if (state == OS_DIALUP_Connected) {
                reportFailure(state);
                return;
            }
        }
        ServiceTrace(4, "CDialUpServiceImpl::CancelConnect: OS_DIALUP_Disconnected == enStatus.enDialupState");
        // No handle comparison is needed as in Disconnect: the handle came from this record, and
        // no Connect can replace it while m_connectMutex is held.
        m_lastDialUpStatus.enConnectState.store(kConnectStateDisconnected);
        m_lastDialUpStatus.hRasConn.store(0);
        PostDialUpStatus(last.wstrProfileName, last.wstrDeviceName, kConnectStateDisconnected);
        m_bCancelConnect.store(false);
        ServiceTrace(4, "cancel success");
    } DIALUP_CATCH_ALL {
        m_bCancelConnect.store(false);
    }
}
