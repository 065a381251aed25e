#include "Service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Interrupt.h"
#include "MoxiRuntime.h"
#include "ServiceImpl.h"
#include "Text.h"
#include "TraceSrv.h"

namespace dialup_host {

using nlohmann::json;

std::string CService::PeerText(const SPeer& peer) {
    return "pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid) + " gid " + std::to_string(peer.gid);
}

void CService::Wake() {
    const uint64_t one = 1;
    if (write(m_iWakeFd, &one, sizeof(one)) < 0) {
        // Full means a wake-up is pending already.
    }
}

int CService::Run() {
    for (const SProfile& profile : m_session.Settings().Profiles()) {
        if (profile.bAutoconnect) {
            m_strAutoconnect = profile.strName;
            break;
        }
    }
    const bool bCanLeaveUp = m_session.CanLeaveLinksUp();
    if (!m_config.bHangUpOnStop && !bCanLeaveUp) {
        const json warning{{"info", "service"}, {"hang_up_on_stop", false}, {"warning", "links-end-with-the-program"}};
        m_output.Info("service: warning: hang_up_on_stop = false, but this backend's links cannot outlive the "
                      "program (the simulator): the connections are hung up at stop",
                      &warning);
    }
    // A connection up when the service starts (taken over by the backend after a restart) is
    // the service's now, as one it dialled: disconnect takes it down, and a stop hangs it up
    // unless hang_up_on_stop = false.
    for (const std::string& profile : m_session.ListedConnectedProfiles()) {
        const json held{{"info", "service"}, {"holds", profile}};
        m_output.Info("service: holds " + ShowText(profile) + ", up when it started", &held);
        m_setDialled.insert(profile);
    }
    m_iWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_iWakeFd < 0) {
        m_output.Error(std::string("eventfd: ") + std::strerror(errno));
        return kServiceExitFailed;
    }
    // A SIGTERM that comes after the loop's look at the flag and before its poll must still
    // end the poll, which waits without a bound while nothing is due.
    WakeOnInterrupt(m_iWakeFd);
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
    const bool bLeaveUp = !m_config.bHangUpOnStop && bCanLeaveUp;
    // What the service dialled goes down before the plug-in does, and is seen to go down
    // (the teardown alone would hang up with no one listening), unless it is to stay up.
    for (const std::string& profile : bLeaveUp ? std::set<std::string>() : m_setDialled) {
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
    if (bLeaveUp) {
        // Just before the plug-in's teardown, whose hang-ups the backend now answers without
        // hanging up: the links stay up for a later start to take over.
        for (const std::string& profile : m_setDialled) {
            const json info{{"info", "service"}, {"leave_up", profile}};
            m_output.Info("service: stopping: leaving " + ShowText(profile) + " up (hang_up_on_stop = false)", &info);
        }
        m_session.LeaveLinksUp();
    }
    // The wake-up descriptor stays open until the program ends, for that same late thread.
    const json stopping{{"info", "service"}, {"listening", false}};
    m_output.Info("service: stopped", &stopping);
    return kServiceExitOk;
}

int RunService(COutput& output, CHostSession& session, CListenSocket& listen, const SServiceConfig& config,
               const ErrorTextFunction& errorText) {
    // Kept until the program ends: the plug-in's threads, which outlive the service's loop until
    // the session's teardown, may still be inside the sink for a moment after it is cleared.
    static std::unique_ptr<CService> s_pService;
    s_pService = std::make_unique<CService>(output, session, listen, config, errorText);
    return s_pService->Run();
}


}  // namespace dialup_host
