#include "Service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Interrupt.h"
#include "MoxiRuntime.h"
#include "ServiceProtocol.h"
#include "Text.h"
#include "TraceSrv.h"
#include "ValueParse.h"

namespace dialup_host {

namespace {

using nlohmann::json;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Requests of one client that wait for the worker: past it the client's further lines wait
// unread (in its socket, then in the client), so that a flood of requests costs no memory.
constexpr size_t kMaxPendingRequests = 16;
// The longest a worker with nothing to do sleeps before it looks again unwoken.
constexpr int kWorkerIdleMs = 60000;
// Under the virtual clock, the slice that a timed `events` lets pass while nothing else moves.
constexpr uint32_t kVirtualSliceMs = 20;

struct SClient {
    int iFd = -1;
    SPeer peer;
    std::string strIn;
    std::deque<std::string> listOut;
    size_t nOutBytes = 0;
    bool bClosing = false;   // no more is queued; closed once the queue is written
    size_t nPending = 0;     // its requests queued or running
    bool bEvents = false;    // follows the events
    json eventsId;
    uint64_t nEventsUntilMs = 0;  // runtime clock; 0: until the client goes
};

struct SJob {
    uint64_t nClient = 0;
    SRequest request;
    SPeer peer;
    bool bCancelAnswer = false;  // a cancel sent to the plug-in already while a connect ran
};

class CService : public IOutputSink {
public:
    CService(COutput& output, CHostSession& session, CListenSocket& listen, const SServiceConfig& config,
             const ErrorTextFunction& errorText)
        : m_output(output), m_session(session), m_listen(listen), m_config(config), m_errorText(errorText) {}

    int Run();
    bool Deliver(EKind enKind, const json* pObject, const std::string& strJsonLine, const std::string& strText) override;

private:
    // Queues a line for a client; drops the client whose queue is past the bound. REQUIRES m_mutex.
    void QueueLocked(uint64_t nClient, const std::string& strLine);
    void Queue(uint64_t nClient, const std::string& strLine);
    void Wake();
    void Accept();
    void ReadFrom(uint64_t nClient);
    // Handles the complete lines a client has sent, as far as its pending requests allow.
    void HandleBuffered(uint64_t nClient);
    void HandleLine(uint64_t nClient, const std::string& strLine);
    bool WriteTo(SClient& client);
    void CloseClient(uint64_t nClient);
    void EndTimedEvents();
    void Work();
    int RunJob(const SJob& job, bool* pbOk);
    static std::string PeerText(const SPeer& peer);

    COutput& m_output;
    CHostSession& m_session;
    CListenSocket& m_listen;
    const SServiceConfig& m_config;
    const ErrorTextFunction& m_errorText;
    int m_iWakeFd = -1;

    // Guards m_mapClients' queues and flags, m_nCurrentClient and m_currentId. Owned by no
    // thread: the main thread, the worker and the plug-in's delivery threads take it for a
    // moment each. Taken last: after m_jobMutex, and after whatever lock a caller of Deliver
    // holds (the event log's, the output's); no other lock is taken under it, and nothing under
    // it calls the session or prints.
    std::mutex m_mutex;
    std::map<uint64_t, SClient> m_mapClients;
    uint64_t m_nNextClient = 1;
    bool m_bDetached = false;  // stopped: the sink takes nothing more
    uint64_t m_nCurrentClient = 0;  // whose request the worker runs; 0: none
    json m_currentId;
    std::string m_strCurrentCommand;
    std::string m_strCurrentProfile;

    // Guards m_listJobs and m_bStop: the main thread adds, the worker takes. Taken before
    // m_mutex where both are held; never held while the session or the plug-in is called.
    std::mutex m_jobMutex;
    std::deque<SJob> m_listJobs;
    bool m_bStop = false;
    std::thread::id m_worker;
    // The outcome of the latest connect the worker ran, for a cancel sent during it.
    bool m_bLastConnectUp = false;
    std::string m_strLastConnectProfile;
    // The profiles dialled through the service that have not been hung up through it: what
    // a stop hangs up. Worker only, then the main thread after the worker has ended.
    std::set<std::string> m_setDialled;
    // The profile with autoconnect = true (the first one: one modem holds one link), dialled and
    // kept up when the service starts and whenever the modem appears, unless a disconnect took
    // it down. Worker only.
    std::string m_strAutoconnect;
    bool m_bAutoconnectArmed = true;
    bool m_bModemWasThere = false;
    void TendAutoconnect();
};

std::string CService::PeerText(const SPeer& peer) {
    return "pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid) + " gid " + std::to_string(peer.gid);
}

void CService::Wake() {
    const uint64_t one = 1;
    if (write(m_iWakeFd, &one, sizeof(one)) < 0) {
        // Full means a wake-up is pending already.
    }
}

void CService::QueueLocked(uint64_t nClient, const std::string& strLine) {
    const auto it = m_mapClients.find(nClient);
    if (it == m_mapClients.end() || it->second.bClosing) return;
    SClient& client = it->second;
    if (client.nOutBytes + strLine.size() > m_config.nClientQueueBytes) {
        // It does not read: what waits for it goes, and one last line says why.
        client.listOut.clear();
        client.nOutBytes = 0;
        client.listOut.push_back(AnswerLine(nullptr, "dropped", nullptr,
                                            "dropped: more than " + std::to_string(m_config.nClientQueueBytes) +
                                                " bytes waited for this client to read them"));
        client.bClosing = true;
        client.bEvents = false;
        return;
    }
    client.nOutBytes += strLine.size();
    client.listOut.push_back(strLine);
}

void CService::Queue(uint64_t nClient, const std::string& strLine) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QueueLocked(nClient, strLine);
    }
    Wake();
}

bool CService::Deliver(EKind enKind, const json* pObject, const std::string& strJsonLine, const std::string& strText) {
    json parsed;
    if (pObject == nullptr && !strJsonLine.empty()) {
        parsed = json::parse(strJsonLine, nullptr, false);
        if (!parsed.is_discarded()) pObject = &parsed;
    }
    const char* pszKind = enKind == EKind::Event    ? "event"
                          : enKind == EKind::Result ? "result"
                          : enKind == EKind::Info   ? "info"
                                                    : "error";
    const bool bWorker = std::this_thread::get_id() == m_worker;
    bool bTaken = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bDetached) return false;
        if (enKind == EKind::Event) {
            for (auto& entry : m_mapClients) {
                if (entry.second.bEvents) QueueLocked(entry.first, AnswerLine(entry.second.eventsId, "event", pObject, strText));
            }
        }
        // What a request prints goes to its client; the events of its time too, as a one-shot
        // command prints them.
        if (m_nCurrentClient != 0 && (bWorker || enKind == EKind::Event)) {
            const auto it = m_mapClients.find(m_nCurrentClient);
            // A client that follows the events has this one already.
            if (it != m_mapClients.end() && !(enKind == EKind::Event && it->second.bEvents)) {
                QueueLocked(m_nCurrentClient, AnswerLine(m_currentId, pszKind, pObject, strText));
            }
            bTaken = bWorker && enKind != EKind::Event && it != m_mapClients.end();
        }
    }
    Wake();
    // Events and what no request printed also go to the service's own output (its journal).
    return bTaken;
}

void CService::Accept() {
    for (;;) {
        const int fd = accept4(m_listen.Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        SPeer peer;
        const bool bPeer = ReadPeer(fd, &peer);
        std::string refusal;
        if (!bPeer) {
            refusal = "refused: the peer's credentials cannot be read";
        } else if (!IsPeerAllowed(fd, peer, m_listen.HasGroup(), m_listen.Group())) {
            refusal = "refused: uid " + std::to_string(peer.uid) + " is neither root nor in the service's group";
        } else {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_mapClients.size() >= m_config.nMaxClients) {
                refusal = "refused: " + std::to_string(m_config.nMaxClients) + " clients are connected already ([service] max_clients)";
            }
        }
        if (!refusal.empty()) {
            const std::string line = AnswerLine(nullptr, "refused", nullptr, refusal);
            // Best effort: a fresh socket has room for one line.
            if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) {
            }
            close(fd);
            const std::string note = "service: " + refusal + (bPeer ? " (" + PeerText(peer) + ")" : "");
            TraceSrv_Trace(2, "dialup-host", note.c_str());
            const json info{{"info", "refused"}, {"reason", refusal}, {"pid", peer.pid}, {"uid", peer.uid}, {"gid", peer.gid}};
            m_output.Info(note, &info);
            continue;
        }
        // The kernel's share of what waits for a client stays small: the bound that counts is
        // the service's own queue, which drops a client that does not read.
        const int sendBuffer = 64 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
        std::lock_guard<std::mutex> lock(m_mutex);
        SClient client;
        client.iFd = fd;
        client.peer = peer;
        m_mapClients.emplace(m_nNextClient++, std::move(client));
    }
}

void CService::HandleLine(uint64_t nClient, const std::string& strLine) {
    SRequest request;
    std::string why;
    if (!ParseRequest(strLine, &request, &why)) {
        Queue(nClient, AnswerLine(request.id, "error", nullptr, why));
        Queue(nClient, EndLine(request.id, false, kExitUsage));
        return;
    }
    SPeer peer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapClients.find(nClient);
        if (it == m_mapClients.end()) return;
        peer = it->second.peer;
        if (request.strCommand == "events") {
            SClient& client = it->second;
            client.bEvents = true;
            client.eventsId = request.id;
            client.nEventsUntilMs = request.nForMs == 0 ? 0 : MOXI_TickMs() + request.nForMs;
            const std::string text = request.nForMs == 0 ? "following events until this client goes"
                                                         : "following events for " + std::to_string(request.nForMs) + " ms";
            QueueLocked(nClient, AnswerLine(request.id, "info", nullptr, text));
        }
    }
    if (request.strCommand == "events") {
        Wake();
        return;
    }
    if (ChangesConnection(request.strCommand)) {
        const std::string note = "service: request " + request.strCommand +
                                 (request.strProfile.empty() ? "" : " " + ShowText(request.strProfile)) + " id " +
                                 request.id.dump() + " from " + PeerText(peer);
        TraceSrv_Trace(3, "dialup-host", note.c_str());
        const json info{{"info", "request"}, {"command", request.strCommand}, {"profile", request.strProfile},
                        {"id", request.id},  {"pid", peer.pid},                {"uid", peer.uid},
                        {"gid", peer.gid}};
        m_output.Info(note, &info);
    }
    SJob job{nClient, request, peer, false};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_mapClients[nClient].nPending;
    }
    {
        std::lock_guard<std::mutex> jobLock(m_jobMutex);
        bool bConnectRuns = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            bConnectRuns = m_nCurrentClient != 0 && m_strCurrentCommand == "connect";
        }
        if (request.strCommand == "cancel" && bConnectRuns) {
            // The connect waits for its dial's outcome on the worker: the cancel goes to the
            // plug-in now, and its answer follows once that connect has told how the dial ended.
            job.bCancelAnswer = true;
            m_listJobs.push_front(job);
        } else {
            m_listJobs.push_back(job);
        }
    }
    if (job.bCancelAnswer) m_session.CancelDialFromOutside();
    WakeWaiter();
}

void CService::ReadFrom(uint64_t nClient) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_mapClients.find(nClient);
        if (it == m_mapClients.end() || it->second.bClosing) return;
        fd = it->second.iFd;
    }
    // One read per round: the answers queued meanwhile are written before more is read.
    char buffer[16384];
    const ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        CloseClient(nClient);
        return;
    }
    if (count < 0) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapClients[nClient].strIn.append(buffer, static_cast<size_t>(count));
    }
    HandleBuffered(nClient);
}

void CService::HandleBuffered(uint64_t nClient) {
    for (;;) {
        std::string line;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_mapClients.find(nClient);
            if (it == m_mapClients.end() || it->second.bClosing) return;
            SClient& client = it->second;
            if (client.nPending >= kMaxPendingRequests) return;
            const size_t newline = client.strIn.find('\n');
            // Half a line may wait; one past the bound will never be a request.
            const bool bTooLong = newline == std::string::npos ? client.strIn.size() > kMaxRequestLineBytes
                                                               : newline > kMaxRequestLineBytes;
            if (bTooLong) {
                QueueLocked(nClient, AnswerLine(nullptr, "error", nullptr,
                                                "the request line is longer than " +
                                                    std::to_string(kMaxRequestLineBytes) + " bytes; the connection is closed"));
                QueueLocked(nClient, EndLine(nullptr, false, kExitUsage));
                client.bClosing = true;
                client.strIn.clear();
                return;
            }
            if (newline == std::string::npos) return;
            line = client.strIn.substr(0, newline);
            client.strIn.erase(0, newline + 1);
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!Trim(line).empty()) HandleLine(nClient, line);
    }
}

bool CService::WriteTo(SClient& client) {
    while (!client.listOut.empty()) {
        const std::string& line = client.listOut.front();
        const ssize_t sent = send(client.iFd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        client.nOutBytes -= static_cast<size_t>(sent);
        if (static_cast<size_t>(sent) < line.size()) {
            client.listOut.front().erase(0, static_cast<size_t>(sent));
            return true;
        }
        client.listOut.pop_front();
    }
    return true;
}

void CService::CloseClient(uint64_t nClient) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_mapClients.find(nClient);
    if (it == m_mapClients.end()) return;
    close(it->second.iFd);
    // A request of it that runs goes on (a dial is not abandoned because its client left); what
    // it prints has nowhere to go.
    m_mapClients.erase(it);
}

void CService::EndTimedEvents() {
    const uint64_t now = MOXI_TickMs();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_mapClients) {
        SClient& client = entry.second;
        if (client.bEvents && client.nEventsUntilMs != 0 && now >= client.nEventsUntilMs) {
            client.bEvents = false;
            const json result{{"result", "events"}, {"ok", true}};
            QueueLocked(entry.first, AnswerLine(client.eventsId, "result", &result, std::string()));
            QueueLocked(entry.first, EndLine(client.eventsId, true, kExitOk));
        }
    }
}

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
        return bOk ? kExitOk : kExitFailed;
    }
    s.TendRedial();
    if (r.strCommand == "connect") {
        if (s.Settings().FindProfile(r.strProfile) == nullptr) {
            m_output.Error("connect: " + UnknownProfileText(s.Settings(), r.strProfile));
            *pbOk = false;
            return kExitUsage;
        }
        if (r.bNoWait && (r.nRetries != 0 || r.bPersist)) {
            m_output.Error("connect: --no-wait cannot be combined with --retry or --persist");
            *pbOk = false;
            return kExitUsage;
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
        *pbOk = iExit == kExitOk;
        return iExit;
    }
    return *pbOk ? kExitOk : kExitFailed;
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
        int iExit = kExitFailed;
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

int CService::Run() {
    for (const SProfile& profile : m_session.Settings().Profiles()) {
        if (profile.bAutoconnect) {
            m_strAutoconnect = profile.strName;
            break;
        }
    }
    m_iWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_iWakeFd < 0) {
        m_output.Error(std::string("eventfd: ") + std::strerror(errno));
        return kExitFailed;
    }
    std::thread worker;
    {
        // The worker's id is known before it may print (it takes this lock first), and before
        // the sink, which reads it on every thread, is set.
        std::lock_guard<std::mutex> jobLock(m_jobMutex);
        worker = std::thread([this] { Work(); });
        m_worker = worker.get_id();
    }
    m_output.SetSink(this);
    const json listening{{"info", "service"}, {"listening", true}, {"max_clients", m_config.nMaxClients}};
    m_output.Info("service: listening", &listening);
    // Under systemd (Type=notify) the unit is started from here on; elsewhere this does nothing.
    sd_notify(0, "READY=1\nSTATUS=listening");
    std::vector<pollfd> listPoll;
    std::vector<uint64_t> listIds;
    while (!Interrupted()) {
        listPoll.clear();
        listIds.clear();
        listPoll.push_back(pollfd{m_listen.Fd(), POLLIN, 0});
        listPoll.push_back(pollfd{m_iWakeFd, POLLIN, 0});
        bool bTimed = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_mapClients.begin(); it != m_mapClients.end();) {
                SClient& client = it->second;
                if (client.bClosing && client.listOut.empty()) {
                    close(client.iFd);
                    it = m_mapClients.erase(it);
                    continue;
                }
                short events = client.bClosing || client.nPending >= kMaxPendingRequests ? 0 : POLLIN;
                if (!client.listOut.empty()) events |= POLLOUT;
                listPoll.push_back(pollfd{client.iFd, events, 0});
                listIds.push_back(it->first);
                bTimed = bTimed || (client.bEvents && client.nEventsUntilMs != 0);
                ++it;
            }
        }
        const bool bVirtual = MOXI_ClockIsVirtual() != 0;
        int timeoutMs = -1;
        if (bTimed) timeoutMs = bVirtual ? 1 : static_cast<int>(kVirtualSliceMs);
        const int ready = poll(listPoll.data(), listPoll.size(), timeoutMs);
        if (ready < 0 && errno != EINTR) {
            m_output.Error(std::string("poll: ") + std::strerror(errno));
            break;
        }
        if (ready == 0 && bTimed && bVirtual) MOXI_Sleep(kVirtualSliceMs);
        if (ready > 0) {
            if ((listPoll[1].revents & POLLIN) != 0) {
                uint64_t count = 0;
                if (read(m_iWakeFd, &count, sizeof(count)) < 0) {
                }
            }
            for (size_t i = 0; i < listIds.size(); ++i) {
                const short revents = listPoll[i + 2].revents;
                if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadFrom(listIds[i]);
                std::lock_guard<std::mutex> lock(m_mutex);
                const auto it = m_mapClients.find(listIds[i]);
                if (it == m_mapClients.end()) continue;
                if ((revents & (POLLHUP | POLLERR)) != 0 && it->second.bClosing) {
                    close(it->second.iFd);
                    m_mapClients.erase(it);
                    continue;
                }
                if (!WriteTo(it->second)) {
                    close(it->second.iFd);
                    m_mapClients.erase(it);
                }
            }
            if ((listPoll[0].revents & POLLIN) != 0) Accept();
        }
        EndTimedEvents();
        // Lines that waited for the client's earlier requests to end.
        std::vector<uint64_t> listWaiting;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& entry : m_mapClients) {
                if (entry.second.nPending < kMaxPendingRequests && entry.second.strIn.find('\n') != std::string::npos) {
                    listWaiting.push_back(entry.first);
                }
            }
        }
        for (const uint64_t nClient : listWaiting) HandleBuffered(nClient);
        // Lines queued since the poll (by the worker or the delivery threads) go out now.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_mapClients.begin(); it != m_mapClients.end();) {
            if (!WriteTo(it->second)) {
                close(it->second.iFd);
                it = m_mapClients.erase(it);
            } else {
                ++it;
            }
        }
    }
    sd_notify(0, "STOPPING=1");
    // Stopped: the worker ends the request it runs (the signal cuts its waits short) and takes
    // no other; the session's teardown stops the redial and hangs up what it dialled.
    {
        std::lock_guard<std::mutex> jobLock(m_jobMutex);
        m_bStop = true;
    }
    WakeWaiter();
    worker.join();
    m_session.StopRedial("the service stops");
    // What the service dialled goes down before the plug-in does, and is seen to go down
    // (the teardown alone would hang up with no one listening).
    for (const std::string& profile : m_setDialled) {
        const json info{{"info", "service"}, {"hang_up", profile}};
        m_output.Info("service: stopping: hanging up " + ShowText(profile), &info);
        m_session.Disconnect(profile);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_mapClients) {
            WriteTo(entry.second);
            close(entry.second.iFd);
        }
        m_mapClients.clear();
    }
    m_output.SetSink(nullptr);
    {
        // A delivery thread that took the sink just before may still come: it finds no one.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bDetached = true;
    }
    // The wake-up descriptor stays open until the program ends, for that same late thread.
    const json stopping{{"info", "service"}, {"listening", false}};
    m_output.Info("service: stopped", &stopping);
    return kExitOk;
}

}  // namespace

int RunService(COutput& output, CHostSession& session, CListenSocket& listen, const SServiceConfig& config,
               const ErrorTextFunction& errorText) {
    // Kept until the program ends: the plug-in's threads, which outlive the service's loop until
    // the session's teardown, may still be inside the sink for a moment after it is cleared.
    static std::unique_ptr<CService> s_pService;
    s_pService = std::make_unique<CService>(output, session, listen, config, errorText);
    return s_pService->Run();
}

}  // namespace dialup_host
