// The service's clients: their requests read and checked, their answers queued and written,
// and the sink through which what the session prints reaches them.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Interrupt.h"
#include "MoxiRuntime.h"
#include "ServiceImpl.h"
#include "Text.h"
#include "TraceSrv.h"
#include "ValueParse.h"

namespace dialup_host {

using nlohmann::json;

// A line for a client that is gone or closing is silently discarded, so callers need not look the
// client up first. Client numbers start at 1, so 0 matches none.
void CService::QueueLocked(uint64_t nClient, const std::string& strLine) {
    const auto it = m_mapClients.find(nClient);
    if (it == m_mapClients.end() || it->second.bClosing) return;
    SClient& client = it->second;
    // The bound is on the total with the new line in it, and reaching it exactly is still allowed:
    // with a bound of 1000 and 900 bytes waiting, a line of 100 is queued and one of 101 drops the
    // client.
    if (client.nOutBytes + strLine.size() > m_config.nClientQueueBytes) {
        // It does not read: what waits for it goes, and one last line says why.
        client.listOut.clear();
        client.nOutBytes = 0;
        client.listOut.push_back(AnswerLine(nullptr, "dropped", nullptr,
                                            "dropped: more than " + std::to_string(m_config.nClientQueueBytes) +
                                                " bytes waited for this client to read them"));
        // Set after the last line is queued, because from here on QueueLocked takes nothing more
        // for this client. Clearing bEvents stops Deliver and EndTimedEvents from picking it as a
        // follower.
        client.bClosing = true;
        client.bEvents = false;
        return;
    }
    client.nOutBytes += strLine.size();
    client.listOut.push_back(strLine);
}

// For callers that do not hold m_mutex. The mutex is not recursive, so code already under it must
// call QueueLocked instead.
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
        // Parsing without exceptions: a line that is not JSON leaves pObject null, and the clients
        // then get the text alone.
        parsed = json::parse(strJsonLine, nullptr, false);
        if (!parsed.is_discarded()) pObject = &parsed;
    }
    const char* pszKind = enKind == EKind::Event    ? "event"
                          : enKind == EKind::Result ? "result"
                          : enKind == EKind::Info   ? "info"
                                                    : "error";
    // The thread tells whose output this is: results, commentary and errors belong to the running
    // request when the worker prints them, while events may come from other threads.
    const bool bWorker = std::this_thread::get_id() == m_worker;
    bool bTaken = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bDetached) return false;
        if (enKind == EKind::Event) {
            for (auto& entry : m_mapClients) {
                // Each follower gets the event under the id of its own events request. QueueLocked
                // never erases a client, so it may be called while the map is walked.
                if (entry.second.bEvents) QueueLocked(entry.first, AnswerLine(entry.second.eventsId, "event", pObject, strText));
            }
        }
        // What a request prints goes to its client; the events of its time too, as a one-shot
        // command prints them.
        if (m_nCurrentClient != 0 && (bWorker || enKind == EKind::Event)) {
            // A client that follows events under id 7 and runs a connect under id 8 gets an event
            // once, under 7; the connect's result still goes out under 8.
            const auto it = m_mapClients.find(m_nCurrentClient);
            // A client that follows the events has this one already.
            if (it != m_mapClients.end() && !(enKind == EKind::Event && it->second.bEvents)) {
                QueueLocked(m_nCurrentClient, AnswerLine(m_currentId, pszKind, pObject, strText));
            }
            // Taken means that a connected client got the output of its own request. If that
            // client has left, the answer is false, as it is for events even when clients received
            // them.
            bTaken = bWorker && enKind != EKind::Event && it != m_mapClients.end();
        }
    }
    Wake();
    // Events and what no request printed also go to the service's own output (its journal).
    return bTaken;
}

void CService::Accept() {
    for (;;) {
        // The flags are given here because an accepted socket does not inherit them on Linux.
        // ReadFrom's recv relies on the socket not blocking: one silent client would otherwise
        // hold up all the others.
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
            // Clients that are closing but not yet erased still count. With a limit of 4 and four
            // entries in the map, the next connection is refused.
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
            // Printed with m_mutex released: output can come back through Deliver, which takes
            // that mutex itself, and would deadlock if it were held here.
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
        // Numbers count up and are not reused, unlike descriptors, so a late answer for a closed
        // client cannot reach a newer one that got the same descriptor.
        m_mapClients.emplace(m_nNextClient++, std::move(client));
    }
}

// Sorts a line three ways: a malformed request is answered at once, events is switched on here
// without the worker, and everything else becomes a job for the worker.
void CService::HandleLine(uint64_t nClient, const std::string& strLine) {
    SRequest request;
    std::string why;
    if (!ParseRequest(strLine, &request, &why)) {
        // The id is still null when the line was refused before a usable one was read. The end
        // line follows even a refusal, so a client can wait for it in every case.
        Queue(nClient, AnswerLine(request.id, "error", nullptr, why));
        Queue(nClient, EndLine(request.id, false, kServiceExitUsage));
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
            // The deadline is absolute on the runtime clock: for_ms 5000 at tick 120000 gives
            // 125000, which EndTimedEvents compares with the present tick.
            client.nEventsUntilMs = request.nForMs == 0 ? 0 : MOXI_TickMs() + request.nForMs;
            const std::string text = request.nForMs == 0 ? "following events until this client goes"
                                                         : "following events for " + std::to_string(request.nForMs) + " ms";
            QueueLocked(nClient, AnswerLine(request.id, "info", nullptr, text));
        }
    }
    // No job is made and nPending is not raised, so following events uses up none of the client's
    // pending requests. The end line of a timed one comes from EndTimedEvents.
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
        // Counted before the job can be seen by the worker, which lowers the count when the
        // request ends. The other way round, a quick job could end first, find zero to lower, and
        // leave the count one too high for good.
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
            // At the front, so that it runs right after the connect it cuts short: another connect
            // waiting in the list would overwrite the outcome that RunJob reads for this cancel.
            m_listJobs.push_front(job);
        } else {
            m_listJobs.push_back(job);
        }
    }
    // Called with both mutexes released, since neither may be held while the session is called.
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
    // A count of zero means the client has shut its sending side. That closes the connection along
    // with whatever is still queued for it, so a client must keep its side open until its end line
    // has come.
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

// Takes one line per turn under the lock and handles it with the lock released, as HandleLine
// takes m_mutex itself. The client is looked up afresh each turn because it may have begun closing
// in between.
void CService::HandleBuffered(uint64_t nClient) {
    for (;;) {
        std::string line;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_mapClients.find(nClient);
            if (it == m_mapClients.end() || it->second.bClosing) return;
            SClient& client = it->second;
            // The remaining lines stay in strIn for a later call, which need not wait for new
            // bytes from the socket.
            if (client.nPending >= kMaxPendingRequests) return;
            const size_t newline = client.strIn.find('\n');
            // Half a line may wait; one past the bound will never be a request.
            const bool bTooLong = newline == std::string::npos ? client.strIn.size() > kMaxRequestLineBytes
                                                               : newline > kMaxRequestLineBytes;
            if (bTooLong) {
                QueueLocked(nClient, AnswerLine(nullptr, "error", nullptr,
                                                "the request line is longer than " +
                                                    std::to_string(kMaxRequestLineBytes) + " bytes; the connection is closed"));
                QueueLocked(nClient, EndLine(nullptr, false, kServiceExitUsage));
                // Only after both lines are queued, since QueueLocked ignores a closing client.
                client.bClosing = true;
                client.strIn.clear();
                return;
            }
            if (newline == std::string::npos) return;
            line = client.strIn.substr(0, newline);
            client.strIn.erase(0, newline + 1);
        }
        // Lines ending in CR LF are accepted too, and blank lines are skipped without an answer.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!Trim(line).empty()) HandleLine(nClient, line);
    }
}

// False means the connection failed; true means the queue is empty or the socket takes no more for
// now. It takes no lock itself, and other threads append to listOut, so the caller must hold
// m_mutex.
bool CService::WriteTo(SClient& client) {
    while (!client.listOut.empty()) {
        const std::string& line = client.listOut.front();
        // MSG_NOSIGNAL turns a write to a departed client into an error return; the SIGPIPE raised
        // otherwise ends the process by default.
        const ssize_t sent = send(client.iFd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        client.nOutBytes -= static_cast<size_t>(sent);
        if (static_cast<size_t>(sent) < line.size()) {
            // The unsent tail stays at the front: of a line of 100 bytes with 60 sent, 40 remain
            // for the next round, and nothing can slip in between them.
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
    // Closed and erased under one lock, so no other thread finds an entry whose descriptor is
    // already closed. Jobs of this client stay in the list, and Work decides which of them still
    // run.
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
            // Cleared first, so the result and end lines are queued once and no event follows
            // them.
            client.bEvents = false;
            const json result{{"result", "events"}, {"ok", true}};
            QueueLocked(entry.first, AnswerLine(client.eventsId, "result", &result, std::string()));
            QueueLocked(entry.first, EndLine(client.eventsId, true, kServiceExitOk));
        }
    }
}

}  // namespace dialup_host
