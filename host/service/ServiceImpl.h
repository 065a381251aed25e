// The service's one object, split by concern: Service.cpp its life (the loop over the clients,
// start and stop), ServiceClients.cpp the clients (reading requests, queueing answers, the
// sink the session prints through), ServiceRequests.cpp the worker that runs the requests
// against the session (and the autoconnect).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "HostSession.h"
#include "Output.h"
#include "Service.h"
#include "ServiceProtocol.h"
#include "ServiceSocket.h"

namespace dialup_host {

constexpr int kServiceExitOk = 0;
constexpr int kServiceExitFailed = 1;
constexpr int kServiceExitUsage = 2;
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
    nlohmann::json eventsId;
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
    bool Deliver(EKind enKind, const nlohmann::json* pObject, const std::string& strJsonLine, const std::string& strText) override;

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
    const ErrorTextFunction m_errorText;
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
    nlohmann::json m_currentId;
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


}  // namespace dialup_host
