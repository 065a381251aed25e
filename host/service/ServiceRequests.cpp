// The service's worker: the requests run one at a time against the session, and the
// autoconnect profile kept up between them.
#include <string>

#include "Interrupt.h"
#include "ServiceImpl.h"
#include "Text.h"

namespace dialup_host {

using nlohmann::json;

int CService::RunJob(const SJob& job, bool* pbOk) {
    const SRequest& r = job.request;
    CHostSession& s = m_session;
    if (job.bCancelAnswer) {
        // The connect it cut short has ended: it was cancelled unless it came up and stayed up
        // (a cancel that reaches the plug-in just after the dial hangs the link up instead).
        const bool bOk = !m_bLastConnectUp || !s.StaysListedUp(m_strLastConnectProfile);
        if (bOk) {
            s.StopRedial("cancelled");
            m_setDialled.erase(m_strLastConnectProfile);
        }
        const json result{{"result", "cancel"}, {"ok", bOk}, {"reported", true}, {"profile", m_strLastConnectProfile}};
        if (!bOk) m_output.Error("cancel failed: the dial went on: " + ShowText(m_strLastConnectProfile) + " is connected");
        m_output.Result(result, bOk ? "cancelled: " + ShowText(m_strLastConnectProfile) : "");
        *pbOk = bOk;
        return bOk ? kServiceExitOk : kServiceExitFailed;
    }
    s.TendRedial();
    if (r.strCommand == "connect") {
        if (s.Settings().FindProfile(r.strProfile) == nullptr) {
            m_output.Error("connect: " + UnknownProfileText(s.Settings(), r.strProfile));
            *pbOk = false;
            return kServiceExitUsage;
        }
        if (r.bNoWait && (r.nRetries != 0 || r.bPersist)) {
            m_output.Error("connect: --no-wait cannot be combined with --retry or --persist");
            *pbOk = false;
            return kServiceExitUsage;
        }
        *pbOk = r.nRetries != 0 || r.bPersist ? s.ConnectWithRetry(r.strProfile, r.nRetries, r.bPersist)
                                              : s.Connect(r.strProfile, !r.bNoWait);
        if (r.strProfile == m_strAutoconnect) m_bAutoconnectArmed = true;
        m_bLastConnectUp = *pbOk;
        m_strLastConnectProfile = r.strProfile;
        // A persisted link counts from its first dial, which may fail and be redialled later.
        if (*pbOk || r.bPersist) m_setDialled.insert(r.strProfile);
    } else if (r.strCommand == "disconnect") {
        *pbOk = s.Disconnect(r.strProfile);
        // Down by the user's word: it stays down until a connect or a restart.
        if (*pbOk && (r.strProfile.empty() || r.strProfile == m_strAutoconnect)) m_bAutoconnectArmed = false;
        if (*pbOk && r.strProfile.empty()) {
            m_setDialled.clear();
        } else if (*pbOk) {
            m_setDialled.erase(r.strProfile);
        }
    } else if (r.strCommand == "cancel") {
        *pbOk = s.Cancel();
    } else if (r.strCommand == "status") {
        *pbOk = s.Status();
    } else if (r.strCommand == "devices") {
        *pbOk = s.Devices();
    } else if (r.strCommand == "unplug") {
        *pbOk = s.Unplug();
    } else if (r.strCommand == "replug") {
        *pbOk = s.Replug();
    } else if (r.strCommand == "error-text") {
        const int iExit = m_errorText(m_output, r.strNumber);
        *pbOk = iExit == kServiceExitOk;
        return iExit;
    }
    return *pbOk ? kServiceExitOk : kServiceExitFailed;
}

void CService::Work() {
    for (;;) {
        SJob job;
        {
            std::lock_guard<std::mutex> jobLock(m_jobMutex);
            if (m_bStop) return;
            if (!m_listJobs.empty()) {
                job = m_listJobs.front();
                m_listJobs.pop_front();
            } else {
                job.nClient = 0;
            }
        }
        if (job.nClient == 0) {
            TendAutoconnect();
            // Asleep until a request, a report, a signal or the persisted link's redial is due.
            const uint32_t dueMs = m_session.RedialDueIn();
            if (dueMs == UINT32_MAX) {
                WaitForWake(kWorkerIdleMs, false);
            } else {
                m_session.IdleWait(dueMs < static_cast<uint32_t>(kWorkerIdleMs) ? dueMs : kWorkerIdleMs, false);
            }
            m_session.TendRedial();
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A client gone before its request ran: a request that changes a connection still
            // runs (its outcome is kept for status), the others have no one to answer.
            if (m_mapClients.count(job.nClient) == 0 && !ChangesConnection(job.request.strCommand)) continue;
            m_nCurrentClient = job.nClient;
            m_currentId = job.request.id;
            m_strCurrentCommand = job.request.strCommand;
        }
        bool bOk = false;
        int iExit = kServiceExitFailed;
        try {
            iExit = RunJob(job, &bOk);
        } catch (const std::exception& error) {
            m_output.Error(std::string("the request failed: ") + error.what());
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            QueueLocked(job.nClient, EndLine(job.request.id, bOk, iExit));
            const auto itClient = m_mapClients.find(job.nClient);
            if (itClient != m_mapClients.end() && itClient->second.nPending > 0) --itClient->second.nPending;
            m_nCurrentClient = 0;
            m_strCurrentCommand.clear();
        }
        Wake();
        // A replug may have brought the modem back: the autoconnect goes before the next request.
        TendAutoconnect();
    }
}

void CService::TendAutoconnect() {
    if (m_strAutoconnect.empty()) return;
    const bool bThere = m_session.WhyNoDialNow().empty();
    const bool bAppeared = bThere && !m_bModemWasThere;
    m_bModemWasThere = bThere;
    if (!bAppeared || !m_bAutoconnectArmed || m_session.IsKeepingUp()) return;
    const json info{{"info", "autoconnect"}, {"profile", m_strAutoconnect}};
    m_output.Info("service: autoconnect " + ShowText(m_strAutoconnect), &info);
    // Kept up as connect --persist keeps it, with the redial's back-off when the dial fails.
    if (m_session.ConnectWithRetry(m_strAutoconnect, m_session.Settings().Host().retry.nAttempts, true) ||
        m_session.IsKeepingUp()) {
        m_setDialled.insert(m_strAutoconnect);
    }
}

}  // namespace dialup_host
