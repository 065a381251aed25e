// One run of the host: loads the plug-in the way a host does, wires it to the simulated
// container, sibling services, settings store and modem, drives it, and tears it down again on
// every way out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Console.h"
#include "EventLog.h"
#include "HostSettings.h"
#include "Interface/IDialUpService.h"
#include "Output.h"
#include "PluginModule.h"
#include "SimHost.h"
#include "SimSettings.h"
#include "Statistics.h"

#ifndef DIALUP_HOST_HAS_MM
#define DIALUP_HOST_HAS_MM 0
#endif

#if DIALUP_HOST_HAS_MM
class CModemDaemonFeed;
#endif

namespace dialup_host {

// "unknown profile: NAME (known: A, B)", for every place that refuses a name. NAME is the name
// as given; it and the known names are escaped and cut here.
std::string UnknownProfileText(const CHostSettings& settings, const std::string& strName);

class CHostSession {
public:
    CHostSession(COutput& output, CHostSettings& settings);
    // Tears down what Start brought up.
    ~CHostSession();
    CHostSession(const CHostSession&) = delete;
    CHostSession& operator=(const CHostSession&) = delete;

    // Loads and initialises the plug-in, registers the event handler and brings the modem up.
    // False when any of it failed (the reason is printed); what was brought up is torn down.
    // Without bNeedEvents a refused event handler is only a warning: enough to show what the
    // plug-in is.
    bool Start(const std::string& strPluginPath, bool bNeedEvents = true);
    // Unregisters the handler, destroys and releases the plug-in. Runs once; later calls do nothing.
    void Teardown();

    CEventLog& Log() { return m_log; }
    CHostSettings& Settings() { return m_settings; }

    // Commands: each prints its outcome and answers whether it succeeded.
    bool Info();
    // wait: until the dial has ended, as its own reports tell (connected, failed, refused),
    // bounded by the dial timeout; otherwise only until the dial is under way (Connect has
    // returned with the library dialling). True only for a dial that came up, or with !bWait
    // one that is under way.
    bool Connect(const std::string& strProfile, bool bWait);
    int32_t LastErrorNumber() const { return m_iLastErrorNumber; }
    // An empty name asks the service to choose (the connection it dialled, or the first one).
    bool Disconnect(const std::string& strProfile);
    bool Cancel();
    bool Status();
    bool Devices();
    bool Unplug();
    bool Replug();
    bool Hibernate();
    bool Wakeup();
    // The last dialled connection goes down by itself after afterMs of runtime clock.
    bool Drop(uint32_t afterMs);
    // Lets events print until Ctrl-C or forMs of runtime clock (0: until Ctrl-C).
    bool FollowEvents(uint32_t forMs);

    // Redial (HostSessionRedial.cpp). Dials and redials a failed dial up to nRetries times with
    // the back-off of [host] retry_*; with bPersist a link that drops later is redialled too,
    // while the session runs (TendRedial). Errors a redial cannot mend stop at once.
    bool ConnectWithRetry(const std::string& strProfile, uint32_t nRetries, bool bPersist);
    // Notes drops and, for a persisted link whose back-off is over, redials: called between
    // commands and while time passes. Paused while the system hibernates or the modem is out.
    void TendRedial();
    // Lets forMs of runtime clock pass, tending the redial; false on Ctrl-C.
    bool PassTime(uint32_t forMs);
    // Sleeps at most maxMs, less when the persisted link's redial is due sooner, until a report
    // arrives, Ctrl-C, or (with bWatchInput) stdin has input; the caller then tends the redial.
    // Under the virtual clock, time passes in slices of it; a shell waiting for its next line
    // lets none pass unless a redial is due.
    EWake IdleWait(uint32_t maxMs, bool bWatchInput);
    // A persisted link is no longer kept up (disconnect, cancel, Ctrl-C).
    void StopRedial(const std::string& strWhy);
    // The statistics of every connection seen, as the end of a session shows them.
    void ShowStatistics(bool bFinal);
    // The same as fields of the status result; nothing before the first connection.
    void AddStatistics(nlohmann::json* pResult, std::string* pText);

    // For the service (host/service/), whose requests run on a thread of their own while another
    // thread reads the clients. How long until the persisted link needs looking at (as IdleWait
    // counts it); UINT32_MAX when nothing is due.
    uint32_t RedialDueIn() const { return RedialDueInMs(); }
    // Asks the plug-in to abandon the dial in progress, from a thread other than the one whose
    // Connect waits for that dial's outcome (the plug-in's CancelConnect is safe on any host
    // thread); that Connect then reports how the dial ended.
    void CancelDialFromOutside() {
        m_bCancelledFromOutside.store(true);
        if (m_pService != nullptr) m_pService->CancelConnect();
    }
    // Whether the profile is still listed as up once a hang-up that may be on its way had its
    // time to show (bounded): a cancel sent while its dial ran may have come after the dial.
    bool StaysListedUp(const std::string& strProfile) { return WaitListedAs(strProfile, false); }
    // The profiles of the connections the plug-in lists as connected now (dialled in this run
    // or taken over by the backend at its start).
    std::vector<std::string> ListedConnectedProfiles() const;
    // Whether the loaded backend can leave its links up as the program goes (the daemon's
    // library can; the simulator's links end with the program).
    bool CanLeaveLinksUp() const;
    // Tells the backend, just before the teardown, to leave up the links that are up: the
    // teardown's hang-ups then leave them. False when it cannot.
    bool LeaveLinksUp();
    // At the end of a command other than serve: a link found up at the start (left up by an
    // earlier host, taken over by the backend) and still up is left up, as it was found; what
    // this run brought up goes down as before.
    void LeaveFoundLinksUp();
    // Whether a persisted link is being kept up (connect --persist, until disconnect or cancel).
    bool IsKeepingUp() const { return m_persist.bActive; }
    // Why a dial cannot go ahead now as the host's device manager sees the system ("" when it
    // can): no modem, or the system asleep.
    std::string WhyNoDialNow() { return RedialPauseReason(); }

private:
    // One call of the service's Connect on a thread of its own. bDone is set, under mutex,
    // once Connect has returned; bResult is then its answer.
    struct SDial {
        std::string strDialled;  // the profile name as the plug-in got it, as its records carry it
        SStreamPosition start;   // where the dial's own reports begin
        bool bBlocking = false;  // Connect runs the whole dial and answers with its outcome
        std::thread thread;
        std::mutex mutex;
        std::condition_variable cvDone;
        std::atomic<bool> bDone{false};
        std::atomic<bool> bResult{false};
    };
    // How a dial ended, as far as the host has heard.
    enum class EDialEnd { None, Connected, Failed, AlreadyConnected, Interrupted };
    struct SDialEnd {
        EDialEnd enEnd = EDialEnd::None;
        SStatusRecord record;  // the record that ended it
        std::string strReason;  // for a failure: the failure's message, as shown
    };

    // Waits at most timeoutMs of real time for the dial's Connect to return; not cut short by
    // Ctrl-C, since it runs while the program winds down.
    static bool WaitForReturn(SDial& dial, uint32_t timeoutMs);
    // After Connect has returned: how the dial named strProfile ended, from its own reports.
    SDialEnd WaitForDialEnd(const SDial& dial, const SStreamPosition& start, const std::string& strProfile,
                            bool bBlocking, uint32_t timeoutMs);
    bool ReportInterruptedDial(SDial& dial, const std::string& strProfile);
    // The error number of a failed dial started at start: its notice's, else its message code's;
    // 0 when neither tells.
    int32_t DialErrorNumber(const SStreamPosition& start) const;

    // Joins the threads of the Connect calls that have returned, so that a long session keeps
    // none of them.
    void ReapDials();
    // Whether the dial has not ended yet, as far as its Connect and its own reports tell.
    bool IsUnderWay(const SDial& dial) const;
    // The dial's own end among the reports, when it has come (its record in *pRecord).
    bool FindOwnEndOf(const SDial& dial, SStatusRecord* pRecord) const;
    // Whether the service lists a connection of the profile as up.
    bool IsListedConnected(const std::string& strProfile) const;
    // Whether a dial that has come up is listed, waiting (bounded) for the service's list to
    // hold it: the list follows the library's connection events, which may come a moment after
    // the dial's own end.
    bool WaitListed(const SDial& dial);
    // Waits, bounded, until the service lists the profile as up (bListed) or no longer does; the
    // answer is whether it does at the end.
    bool WaitListedAs(const std::string& strProfile, bool bListed);

    // Waits for the dials still running; cancels them first after Ctrl-C.
    void FinishDials();
    // Waits until the device manager, the OS dial-up library and the delivery threads are quiet.
    void Settle();
    bool WaitForInitReport(const SStreamPosition& since);
    // The device manager announces the plugged-in modem as initialised and the service's
    // answer is waited for (bounded); a warning when none comes.
    void AnnounceInitialisedModem();

    // Over the modem daemon (HostSessionDaemon.cpp): the feed of the host services from the
    // daemon, started before the plug-in initialises and stopped before it is destroyed.
    bool IsOverDaemon() const;
    bool StartFeed();
    void StopFeed();
    // Tells what the daemon shows and announces a modem it fed, as a host does at start.
    bool AnnounceDaemonModem();
    // Over the system's dial-up service (HostSessionSystem.cpp): the host's device manager
    // answers with a modem of the system's list (SetupAPI), read at the start and again before
    // each dial, so that the dial names a modem the system knows.
    struct SSystemModem {
        std::string strName;  // the friendly name
        std::string strPort;  // COM7; empty: none
        int32_t iPortNo = 0;  // 7; 0 when the port is not COMn
    };
    bool IsOverSystem() const;
    // False (with a warning) when the system's list cannot be read; the list is empty then.
    bool ReadSystemModems();
    // The modem named strWanted (by friendly name or port), else the first with a port, else
    // the first; null when the system has none.
    const SSystemModem* PickSystemModem(const std::string& strWanted) const;
    void UseSystemModem(const SSystemModem* pModem);
    bool FeedFromSystem();
    bool AnnounceSystemModem();
    void ChooseSystemModemFor(const SProfile& profile);
    // The friendly name of the system's modem on this port; empty when none or not over it.
    std::string SystemModemNameOfPort(const std::string& strPort) const;
    std::vector<SSystemModem> m_listSystemModems;
    std::string m_strSystemModem;  // the modem the device manager answers with now
    // The commands that steer the simulated modem: a clear failure over the daemon.
    bool RefuseOverDaemon(const std::string& strCommand);
    // Before a dial over the daemon, what a connection manager does to the modem: unlocks its
    // SIM with the profile's pin, enables it and waits (bounded by dial_timeout_ms) for it to
    // register. 0 when the dial may go ahead, else the dial-up error number with *pReason.
    int32_t PrepareDaemonModem(const SProfile& profile, std::string* pReason);
    // Of each modem and PIN the daemon refused in this run (a hash, not the PIN): never sent again.
    std::set<size_t> m_setRefusedPins;
    // The daemon's modems, one entry each, for the devices result ("modems") and its text; a
    // modem's state is the plug-in's for the device of its primary port, where it lists one.
    void AddDaemonModems(const nlohmann::json& devices, nlohmann::json* pResult, std::string* pText) const;
    // The connected bearers as the status result shows them; nothing on the simulator.
    void AddBearers(nlohmann::json* pResult, std::string* pText) const;

    COutput& m_output;
    CHostSettings& m_settings;
    // Set by CancelDialFromOutside until the next Connect: a hang-up of the dialled profile
    // then ends that dial's wait (a dial hung up by a cancel posts no failure of its own).
    std::atomic<bool> m_bCancelledFromOutside{false};
    // Declared first: the module is unloaded only after everything that runs its code is gone.
    CPluginModule m_module;
    CSimSettings m_store;
    CEventLog m_log;
    CSimHost m_host;
    IBasePlugin* m_pPlugin = nullptr;
    IDialUpService* m_pService = nullptr;
    bool m_bCreated = false;
    bool m_bTornDown = false;
    // The profiles listed as connected when the session started over the daemon, less those
    // hung up since (what LeaveFoundLinksUp leaves up).
    std::set<std::string> m_setFoundUp;
    bool m_bRegistered = false;
    bool m_bCancelSent = false;
    std::list<std::shared_ptr<SDial>> m_listDials;
    // The latest dial, kept after its thread is joined: a cancel asks how that one ended.
    std::shared_ptr<SDial> m_pLastDial;
    // The error number of the latest failed dial (0: none known), for a redial to judge.
    int32_t m_iLastErrorNumber = 0;
    // A link kept up by connect --persist.
    struct SPersist {
        bool bActive = false;
        std::string strProfile;
        bool bDown = false;     // dropped, a redial is due at nDueTickMs
        bool bPaused = false;   // hibernation or no modem
        uint32_t nRetry = 0;    // redials of this drop so far
        uint64_t nDueTickMs = 0;
    };
    SPersist m_persist;
    // How long until the persisted link needs looking at without a report to say so: its
    // redial due, or a pause that may end unannounced; UINT32_MAX when nothing is due.
    uint32_t RedialDueInMs() const;
    std::map<std::string, SLinkStats> m_mapStats;
    // A dial came up / was hung up from here: the statistics follow.
    // nDialStart: where the dial's own reports began; a drop may come before the dial's result.
    void NoteUp(const std::string& strProfile, size_t nDialStart);
    void NoteHungUp(const std::string& strProfile);
    // Counts the drops the status records tell of; true when the persisted link dropped.
    bool ScanForDrops();
    // Every connection's statistics now, as JSON items; their text lines are appended to *pText.
    nlohmann::json StatisticsNow(std::string* pText);
    // What the latest connection has carried, as the backend counts it, while it is up.
    void RefreshTraffic();
    // Bytes each way of the daemon's connected bearer, from its Stats; false when none tells.
    bool DaemonTraffic(int64_t* piRxBytes, int64_t* piTxBytes) const;
    std::string m_strLastUp;  // the profile of the latest dial that came up
    void RedialEvent(const std::string& strWhat, nlohmann::json object, const std::string& strText);
    // Waits for a hang-up in progress to end, bounded; false when one is still running.
    bool WaitNoHangUp();
    // Why a persisted redial waits now, as the host sees the system through its device manager
    // (the simulator's controls or the daemon's feed alike): "" when nothing stops it.
    std::string RedialPauseReason();
    // Waits while a --retry is paused, bounded by wait_timeout_ms; "" when it may go on, else
    // why it stops (Ctrl-C, or still paused at the bound).
    std::string WaitOutRetryPause(const std::string& strProfile, const std::string& strPause);
#if DIALUP_HOST_HAS_MM
    std::unique_ptr<CModemDaemonFeed> m_pFeed;
#endif
};

}  // namespace dialup_host
