// A storm: host threads calling the service's operations at random, the simulated library
// bringing connections up and down, failing and refusing dials and holding dials under way, and
// the device manager unplugging, replugging and hibernating the modem from its own thread, all at
// once. The choices are seeded (the seed is printed; DIALUP_STRESS_SEED repeats a run's choices,
// not its thread interleaving; DIALUP_STRESS_TIMELINE=<file> writes a run's timeline for reading
// a failure) and the number of rounds is bounded.
//
// A dial the library accepts goes on after Connect has returned: its steps and its outcome arrive
// on the library's thread while the host threads go on calling. The library thread makes sure of
// that now and then by holding the dials under way (before their final state, or with the
// connection up and its report not yet given) until the host threads have made a few more calls.
// A dial lasts from its Connect until its final report has been handled, or, when none comes,
// until it was hung up.
//
// Checked at the end, once everything is idle:
// - every dial had exactly one outcome. Each Connect dials a profile of its own, so the final
//   record of its dial (state 8 connected, state 5 failed, named after the profile; Connect's own
//   failure record carries no name) can be told apart:
//   - at most one final record per dial, and only the one matching how the library ended it;
//   - Connect is true only for a dial the library accepted, and false for an accepted one only
//     when the device changed or the system hibernated during the call;
//   - a dial the library accepted has its final record, unless a CancelConnect ran while it was
//     under way (the progress callback stays silent while a cancel is asked, and the cancel
//     reports the dial as disconnected instead);
//   - a dial the library refused has no final record (Connect's own carries no name);
//   - a dial that came up is reported as failed only when the device changed or the system
//     hibernated while it was under way, or when a later Connect hung it up before its report
//     came (a new dial ends the one under way);
// - no handler was called after its UnRegisterNetConnectEvent returned;
// - the service lists exactly the library's connections on the modem (after a final connection
//   change);
// - no two dials ran at once: every report of a dial arrived before the next dial began;
// - the storm ended within its bound (a watchdog stops the program with a hint otherwise);
// - leaks are left to LeakSanitizer (the asan preset), data races to ThreadSanitizer.
//
// To see every dial as the library saw it, this program puts its own OS_DIALUP_Connect and
// OS_DIALUP_Disconnect in front of the simulated library's, and hands the library a progress
// callback of its own for each dial, which notes every report and passes it on to the service's.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ServiceFixture.h"

namespace {

using ConnectFunction = int(DIALUP_CALL*)(const DialParams*, int, OS_DIALUP_CALLBACK, OS_DIALUP_HCONN*, uint32_t*);
using DisconnectFunction = int(DIALUP_CALL*)(OS_DIALUP_HCONN, uint32_t*);

constexpr int kHostThreads = 4;
constexpr int kHostRounds = 400;
constexpr int kLibraryRounds = 500;
constexpr int kDeviceRounds = 60;
constexpr uint32_t kDialError = 720;
constexpr const char* kOtherModem = "Other Modem";
// Real time the whole storm may take before it counts as deadlocked.
constexpr std::chrono::seconds kStormBound(120);
// Every Connect dials at most once.
constexpr size_t kMaxDials = static_cast<size_t>(kHostThreads) * kHostRounds;

// One counter orders every call, registration, report and outcome of the storm.
std::atomic<uint64_t> g_sequence{0};
uint64_t NextSequence() { return ++g_sequence; }

// What the calling thread is doing, for the record of a hang-up: a host thread's operation, or
// a dial's progress report.
thread_local int t_hostThread = -1;
thread_local const char* t_doing = nullptr;

std::string Doing() {
    if (t_hostThread >= 0) {
        return "host thread " + std::to_string(t_hostThread) + " in " + (t_doing != nullptr ? t_doing : "?");
    }
    return t_doing != nullptr ? t_doing : "a thread of the service or the device manager";
}

// One report of a dial's progress, as the library gave it to the dial's callback.
struct DialReport {
    int32_t state;
    uint16_t error;
    uint64_t entered;   // before the service's callback was called
    uint64_t returned;  // once the service's callback had returned
};

// A report that ends its dial: a failure, or the final Connected or Disconnected.
bool IsFinalReport(const DialReport& report) {
    return report.error != 0 || report.state == OS_DIALUP_Connected || report.state == OS_DIALUP_Disconnected;
}

// One dial, as the library saw it.
struct DialRecord {
    std::u16string profile;
    uint64_t begin = 0;     // OS_DIALUP_Connect entered
    uint64_t returned = 0;  // OS_DIALUP_Connect returned
    int result = -1;        // what OS_DIALUP_Connect answered: 0 accepted
    OS_DIALUP_HCONN handle = 0;
    OS_DIALUP_CALLBACK service = nullptr;  // the progress callback the service gave
    std::vector<DialReport> reports;
};

struct HangUpRecord {
    OS_DIALUP_HCONN handle;
    uint64_t begin;
    uint64_t end;
    int result;
    std::string by;
};

// Every dial in the order the service made them, every hang-up the service asked for, and
// whether two calls of OS_DIALUP_Connect ever ran at once.
std::mutex g_dialMutex;
std::vector<DialRecord> g_dials;
std::vector<HangUpRecord> g_hangUps;
std::atomic<int> g_untrackedDials{0};
std::atomic<int> g_dialsInside{0};
std::atomic<int> g_dialOverlaps{0};

std::u16string FieldText(const WideChar* field, size_t units) {
    size_t length = 0;
    while (length < units && field[length] != 0) {
        ++length;
    }
    return std::u16string(field, length);
}

// The library's progress callback carries no user data: each dial gets a function of its own,
// which knows the dial by its number.
void ForwardReport(size_t index, int32_t state, uint16_t error) {
    OS_DIALUP_CALLBACK service = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_dialMutex);
        service = g_dials[index].service;
    }
    t_doing = "a dial's progress report";
    const uint64_t entered = NextSequence();
    if (service != nullptr) {
        service(state, error);
    }
    const uint64_t returned = NextSequence();
    std::lock_guard<std::mutex> lock(g_dialMutex);
    g_dials[index].reports.push_back(DialReport{state, error, entered, returned});
}

template <size_t Index>
void DIALUP_CALL ReportOfDial(int32_t state, uint16_t error) {
    ForwardReport(Index, state, error);
}

template <size_t... Index>
constexpr std::array<OS_DIALUP_CALLBACK, sizeof...(Index)> MakeReportCallbacks(std::index_sequence<Index...>) {
    return {{&ReportOfDial<Index>...}};
}

const std::array<OS_DIALUP_CALLBACK, kMaxDials> kReportCallbacks =
    MakeReportCallbacks(std::make_index_sequence<kMaxDials>{});

}  // namespace

extern "C" int DIALUP_CALL OS_DIALUP_Connect(const DialParams* params, int connectType, OS_DIALUP_CALLBACK progress,
                                             OS_DIALUP_HCONN* handle, uint32_t* error) {
    if (g_dialsInside.fetch_add(1) != 0) {
        ++g_dialOverlaps;
    }
    static const auto library = reinterpret_cast<ConnectFunction>(dlsym(RTLD_NEXT, "OS_DIALUP_Connect"));
    size_t index = kMaxDials;
    OS_DIALUP_CALLBACK given = progress;
    if (params != nullptr) {
        // Noted before the library is called: the first report may come before it returns.
        std::lock_guard<std::mutex> lock(g_dialMutex);
        if (g_dials.size() < kMaxDials) {
            index = g_dials.size();
            DialRecord record;
            record.profile = FieldText(params->wszProfileName, 256);
            record.begin = NextSequence();
            record.service = progress;
            g_dials.push_back(record);
            if (progress != nullptr) {
                given = kReportCallbacks[index];
            }
        } else {
            ++g_untrackedDials;
        }
    }
    const int result = library == nullptr ? -1 : library(params, connectType, given, handle, error);
    g_dialsInside.fetch_sub(1);
    if (index < kMaxDials) {
        std::lock_guard<std::mutex> lock(g_dialMutex);
        g_dials[index].result = result;
        g_dials[index].handle = handle != nullptr ? *handle : 0;
        g_dials[index].returned = NextSequence();
    }
    return result;
}

extern "C" int DIALUP_CALL OS_DIALUP_Disconnect(OS_DIALUP_HCONN handle, uint32_t* error) {
    static const auto library = reinterpret_cast<DisconnectFunction>(dlsym(RTLD_NEXT, "OS_DIALUP_Disconnect"));
    const uint64_t begin = NextSequence();
    const int result = library == nullptr ? -1 : library(handle, error);
    const uint64_t end = NextSequence();
    std::lock_guard<std::mutex> lock(g_dialMutex);
    g_hangUps.push_back(HangUpRecord{handle, begin, end, result, Doing()});
    return result;
}

namespace {

using dialup_test::WaitUntil;

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) {
        out += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return out;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

ProfileData MakeProfile(const std::u16string& name) {
    ProfileData data;
    std::memset(&data, 0, sizeof(data));
    std::memcpy(data.wszProfileName, name.data(), std::min<size_t>(name.size(), 255) * sizeof(WideChar));
    return data;
}

// What a participant of the storm is doing now, for the watchdog's report.
struct Activity {
    std::atomic<const char*> what{"starting"};
    std::atomic<int> round{0};
    void Set(const char* text, int n) {
        what.store(text);
        round.store(n);
        t_doing = text;
    }
};

// Sees everything for the whole storm: registered first, never removed.
class ObservingHandler : public INetConnectEvent {
public:
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus* pStatus) override {
        std::vector<SeenStatus> records;
        for (bool bMore = pStatus->MoveFirst(); bMore; bMore = pStatus->MoveNext()) {
            records.push_back(SeenStatus{pStatus->GetProfileName(), pStatus->GetDeviceName(),
                                         pStatus->GetConnectState(), pStatus->GetDeviceType()});
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listStatuses.insert(m_listStatuses.end(), records.begin(), records.end());
        m_listDelivered.insert(m_listDelivered.end(), records.size(), NextSequence());
        return 0;
    }
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar* pwszMessage) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listMessages.push_back(pwszMessage);
        return 0;
    }
    std::vector<SeenStatus> Statuses() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_listStatuses;
    }
    std::vector<std::u16string> Messages() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_listMessages;
    }
    // When each record of Statuses() was delivered.
    std::vector<uint64_t> Delivered() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_listDelivered;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<SeenStatus> m_listStatuses;
    std::vector<uint64_t> m_listDelivered;
    std::vector<std::u16string> m_listMessages;
};

// A host thread's own handler: notes the sequence number of every call it gets, and now and
// then asks the service for its connections from inside the call, as a host may.
class SequencedHandler : public INetConnectEvent {
public:
    virtual ~SequencedHandler() = default;
    explicit SequencedHandler(IDialUpService* pService) : m_pService(pService) {}
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus*) override {
        Note();
        if (++m_nStatusCalls % 7 == 0) {
            if (INetConnectStatus* status = m_pService->GetConnectStatus()) {
                status->Release();
            }
        }
        return 0;
    }
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar*) override {
        Note();
        return 0;
    }
    std::vector<uint64_t> Calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_listCalls;
    }

    // Written by the owning host thread only.
    struct Change {
        uint64_t sequence;  // registration: when the call began; removal: when it had returned
        bool bRegistered;
    };
    std::vector<Change> changes;

private:
    void Note() {
        const uint64_t sequence = NextSequence();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listCalls.push_back(sequence);
    }
    IDialUpService* m_pService;
    mutable std::mutex m_mutex;
    std::vector<uint64_t> m_listCalls;
    std::atomic<int> m_nStatusCalls{0};
};

struct ConnectCall {
    std::u16string profile;
    uint64_t begin;
    uint64_t end;
    bool bResult;
};

struct Interval {
    uint64_t begin;
    uint64_t end;
    const char* what = "";
    bool Overlaps(uint64_t otherBegin, uint64_t otherEnd) const { return begin < otherEnd && otherBegin < end; }
};

class StressTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        {
            std::lock_guard<std::mutex> lock(g_dialMutex);
            g_dials.clear();
            g_dials.reserve(kMaxDials);
            g_hangUps.clear();
        }
        g_untrackedDials.store(0);
        g_dialOverlaps.store(0);
        CreateService();
        ASSERT_EQ(m_pService->RegisterNetConnectEvent(&m_observer), 1);
    }

    static unsigned Seed() {
        if (const char* text = std::getenv("DIALUP_STRESS_SEED")) {
            return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
        }
        return std::random_device{}();
    }

    // One host thread: kHostRounds operations chosen at random.
    void HostThread(int index, unsigned seed, SequencedHandler& handler, Activity& activity) {
        t_hostThread = index;
        std::mt19937 random(seed + static_cast<unsigned>(index));
        std::vector<std::u16string> dialled;
        bool bRegistered = false;
        for (int round = 0; round < kHostRounds; ++round) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_listHostCalls.push_back(NextSequence());
            }
            ++m_nHostCalls;
            const int choice = static_cast<int>(random() % 100);
            if (choice < 25) {
                activity.Set("Connect", round);
                const std::u16string profile = Wide("T" + std::to_string(index) + "-" + std::to_string(round));
                const ProfileData data = MakeProfile(profile);
                const uint64_t begin = NextSequence();
                const bool bResult = m_pService->Connect(&data, 0);
                const uint64_t end = NextSequence();
                dialled.push_back(profile);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_listConnects.push_back(ConnectCall{profile, begin, end, bResult});
            } else if (choice < 38) {
                activity.Set("Disconnect", round);
                const int which = static_cast<int>(random() % 3);
                if (which == 0 || dialled.empty()) {
                    m_pService->Disconnect(nullptr);
                } else if (which == 1) {
                    m_pService->Disconnect(dialled.back().c_str());
                } else {
                    m_pService->Disconnect(dialled[random() % dialled.size()].c_str());
                }
            } else if (choice < 46) {
                activity.Set("CancelConnect", round);
                const uint64_t begin = NextSequence();
                m_pService->CancelConnect();
                const uint64_t end = NextSequence();
                std::lock_guard<std::mutex> lock(m_mutex);
                m_listCancels.push_back(Interval{begin, end});
            } else if (choice < 66) {
                activity.Set("GetConnectStatus", round);
                if (INetConnectStatus* status = m_pService->GetConnectStatus()) {
                    for (bool bMore = status->MoveFirst(); bMore; bMore = status->MoveNext()) {
                        EXPECT_NE(status->GetProfileName(), nullptr);
                    }
                    status->Release();
                }
            } else if (choice < 83) {
                activity.Set("RegisterNetConnectEvent", round);
                handler.changes.push_back(SequencedHandler::Change{NextSequence(), true});
                EXPECT_EQ(m_pService->RegisterNetConnectEvent(&handler), 1);
                bRegistered = true;
            } else {
                activity.Set("UnRegisterNetConnectEvent", round);
                EXPECT_EQ(m_pService->UnRegisterNetConnectEvent(&handler), 1);
                handler.changes.push_back(SequencedHandler::Change{NextSequence(), false});
                bRegistered = false;
            }
            std::this_thread::yield();
        }
        if (bRegistered) {
            EXPECT_EQ(m_pService->UnRegisterNetConnectEvent(&handler), 1);
            handler.changes.push_back(SequencedHandler::Change{NextSequence(), false});
        }
        activity.Set("done", kHostRounds);
        ++m_nHostThreadsDone;
    }

    bool HostThreadsDone() const { return m_nHostThreadsDone.load() == kHostThreads; }

    // Holds the dials under way (hold: OSDIALUPSIM_HoldDials or OSDIALUPSIM_HoldFinalReports)
    // until one of them waits at the hold and the host threads have gone on to make a few more
    // calls, then lets them go. Each wait is bounded, so a storm whose host threads are blocked
    // or done is not held up.
    void HoldDialsUnderWay(void(DIALUP_CALL* hold)(int), int(DIALUP_CALL* held)(), int callsMeanwhile) {
        hold(1);
        constexpr std::chrono::milliseconds kHoldBound(500);
        if (WaitUntil([&] { return held() > 0 || HostThreadsDone(); }, kHoldBound) && held() > 0) {
            ++m_nHoldsThatHeld;
            const int before = m_nHostCalls.load();
            WaitUntil([&] { return m_nHostCalls.load() >= before + callsMeanwhile || HostThreadsDone(); }, kHoldBound);
        }
        hold(0);
    }

    // The library: connections of the system coming and going, dialled connections dropping,
    // dials failing, refused or held while they are under way.
    void LibraryThread(unsigned seed, Activity& activity) {
        std::mt19937 random(seed + 101);
        std::vector<uint32_t> external;
        for (int round = 0; round < kLibraryRounds; ++round) {
            activity.Set("library", round);
            // Holds come at random, and at fixed rounds from the first on as well: on a loaded
            // machine the host threads may be done before this thread reaches its later rounds,
            // and a storm without a dial held under way checks little of what it is for.
            const int drawn = static_cast<int>(random() % 100);
            const int choice = round % 50 == 0 ? 90 + (round / 50) % 10 : drawn;
            if (choice < 27) {
                // Mostly on another device: one of the modem keeps it busy until it goes.
                const bool bOnModem = random() % 3 == 0;
                const std::string profile = "X" + std::to_string(round);
                external.push_back(
                    OSDIALUPSIM_AddExternalConnection(profile.c_str(), bOnModem ? kModemName : kOtherModem, "Modem"));
            } else if (choice < 54) {
                if (!external.empty()) {
                    const size_t which = random() % external.size();
                    OSDIALUPSIM_RemoveExternalConnection(external[which]);
                    external.erase(external.begin() + static_cast<std::ptrdiff_t>(which));
                }
            } else if (choice < 66) {
                OSDIALUPSIM_ScheduleDrop(OSDIALUPSIM_LAST_DIALLED, static_cast<uint32_t>(random() % 50));
            } else if (choice < 76) {
                OSDIALUPSIM_ScheduleDrop(OSDIALUPSIM_NEXT_DIALLED, static_cast<uint32_t>(random() % 50));
            } else if (choice < 86) {
                OSDIALUPSIM_SetDialFailure(static_cast<int>(random() % 8), kDialError, 1);
            } else if (choice < 90) {
                OSDIALUPSIM_SetConnectFailure(kDialError, 1);
            } else {
                // The calls a host makes while its dial is under way: before the dial's final
                // state, or with the connection up and the final report still to come.
                const int callsMeanwhile = 1 + static_cast<int>(random() % 8);
                if (choice < 95) {
                    activity.Set("library, holding the dials before their final state", round);
                    HoldDialsUnderWay(&OSDIALUPSIM_HoldDials, &OSDIALUPSIM_GetDialsHeld, callsMeanwhile);
                } else {
                    activity.Set("library, holding the final reports of the dials", round);
                    HoldDialsUnderWay(&OSDIALUPSIM_HoldFinalReports, &OSDIALUPSIM_GetFinalReportsHeld, callsMeanwhile);
                }
            }
            std::this_thread::yield();
        }
        OSDIALUPSIM_SetConnectFailure(0, 0);
        for (uint32_t handle : external) {
            OSDIALUPSIM_RemoveExternalConnection(handle);
        }
        activity.Set("done", kLibraryRounds);
    }

    // The device manager: every event from its own thread; the span of an unplug or a
    // hibernation (each ends the dial under way) is noted from just before it is posted until it
    // has been delivered.
    void DeviceThread(unsigned seed, Activity& activity) {
        std::mt19937 random(seed + 202);
        CSimDeviceMgr& deviceMgr = m_host.DeviceMgr();
        for (int round = 0; round < kDeviceRounds; ++round) {
            activity.Set("device manager", round);
            const int choice = static_cast<int>(random() % 4);
            const uint64_t begin = NextSequence();
            if (choice == 0) {
                deviceMgr.Unplug();
            } else if (choice == 1) {
                deviceMgr.Replug();
            } else if (choice == 2) {
                deviceMgr.Hibernate();
            } else {
                deviceMgr.Wakeup();
            }
            EXPECT_TRUE(deviceMgr.WaitIdle(20000));
            if (choice == 0 || choice == 2) {
                std::lock_guard<std::mutex> lock(m_mutex);
                const char* const what = choice == 0 ? "an unplug" : "a hibernation";
                m_listInterruptions.push_back(Interval{begin, NextSequence(), what});
            }
            std::this_thread::yield();
        }
        activity.Set("done", kDeviceRounds);
    }

    // The profiles of the library's connections that are up on the modem.
    static std::vector<std::string> LibraryConnectionsOnTheModem() {
        std::vector<std::string> profiles;
        OS_DIALUP_CONNECTIONS* block = nullptr;
        uint32_t error = 0;
        if (OS_DIALUP_EnumConnections(&block, &error) != 0 || block == nullptr) {
            return profiles;
        }
        for (int32_t i = 0; i < std::min(block->iCount, OS_DIALUP_MAX_CONNECTIONS); ++i) {
            DialUpStateInfo info;
            std::memset(&info, 0, sizeof(info));
            if (OS_DIALUP_GetConnectionState(block->hConn[i], &info, &error) == 0 &&
                info.enDialupState == OS_DIALUP_Connected &&
                Narrow(FieldText(info.wszConnDeviceName, 288)) == kModemName) {
                profiles.push_back(Narrow(FieldText(block->entries[i].wszProfileName, 256)));
            }
        }
        OS_DIALUP_ReleaseConnections(block, &error);
        std::sort(profiles.begin(), profiles.end());
        return profiles;
    }

    std::vector<std::string> ServiceConnections() {
        std::vector<std::string> profiles;
        if (INetConnectStatus* status = m_pService->GetConnectStatus()) {
            for (bool bMore = status->MoveFirst(); bMore; bMore = status->MoveNext()) {
                profiles.push_back(Narrow(status->GetProfileName()));
            }
            status->Release();
        }
        std::sort(profiles.begin(), profiles.end());
        return profiles;
    }

    // The storm's timeline, one event a line, ordered by sequence number: an interleaving cannot be
    // replayed, so a failure is read from here (set DIALUP_STRESS_TIMELINE to a file name).
    void WriteTimeline(const std::vector<DialRecord>& dials, const std::vector<HangUpRecord>& hangUps,
                       const std::vector<SeenStatus>& statuses, const std::vector<uint64_t>& delivered) const {
        const char* const path = std::getenv("DIALUP_STRESS_TIMELINE");
        if (path == nullptr) {
            return;
        }
        std::multimap<uint64_t, std::string> events;
        auto span = [](uint64_t begin, uint64_t end) { return std::to_string(begin) + ".." + std::to_string(end); };
        for (const ConnectCall& call : m_listConnects) {
            events.emplace(call.begin, "Connect " + Narrow(call.profile) + " " + span(call.begin, call.end) + " -> " +
                                           (call.bResult ? "true" : "false"));
        }
        for (const DialRecord& dial : dials) {
            events.emplace(dial.begin, "  dial " + Narrow(dial.profile) + " handle " + std::to_string(dial.handle) +
                                           " result " + std::to_string(dial.result));
            for (const DialReport& report : dial.reports) {
                events.emplace(report.entered, "  report of " + Narrow(dial.profile) + " state " +
                                                   std::to_string(report.state) + " error " +
                                                   std::to_string(report.error) + " " +
                                                   span(report.entered, report.returned));
            }
        }
        for (const HangUpRecord& hangUp : hangUps) {
            events.emplace(hangUp.begin, "  hang-up of handle " + std::to_string(hangUp.handle) + " by " + hangUp.by +
                                             " " + span(hangUp.begin, hangUp.end));
        }
        for (const Interval& cancel : m_listCancels) {
            events.emplace(cancel.begin, "CancelConnect " + span(cancel.begin, cancel.end));
        }
        for (const Interval& interruption : m_listInterruptions) {
            events.emplace(interruption.begin,
                           std::string(interruption.what) + " " + span(interruption.begin, interruption.end));
        }
        for (size_t i = 0; i < statuses.size() && i < delivered.size(); ++i) {
            events.emplace(delivered[i], "    record " + Narrow(statuses[i].profileName) + " state " +
                                             std::to_string(statuses[i].state) + " delivered");
        }
        if (FILE* file = std::fopen(path, "w")) {
            for (const auto& event : events) {
                std::fprintf(file, "%llu %s\n", static_cast<unsigned long long>(event.first), event.second.c_str());
            }
            std::fclose(file);
        }
    }

    bool AnyOverlap(const std::vector<Interval>& spans, uint64_t begin, uint64_t end) const {
        return std::any_of(spans.begin(), spans.end(), [&](const Interval& span) { return span.Overlaps(begin, end); });
    }

    ObservingHandler m_observer;
    std::mutex m_mutex;
    std::vector<ConnectCall> m_listConnects;
    std::vector<Interval> m_listCancels;
    std::vector<Interval> m_listInterruptions;  // unplugs and hibernations
    std::vector<uint64_t> m_listHostCalls;       // when each host operation began
    std::atomic<int> m_nHostCalls{0};
    std::atomic<int> m_nHostThreadsDone{0};
    std::atomic<int> m_nHoldsThatHeld{0};
};

}  // namespace

TEST_F(StressTest, HostCallsLibraryCallbacksAndDeviceEventsAtOnceKeepEveryInvariant) {
    const unsigned seed = Seed();
    std::printf("stress seed %u (set DIALUP_STRESS_SEED=%u to repeat its choices)\n", seed, seed);
    std::fflush(stdout);
    SCOPED_TRACE("seed " + std::to_string(seed));
    RecordProperty("seed", static_cast<int>(seed & 0x7FFFFFFF));

    std::vector<std::unique_ptr<SequencedHandler>> handlers;
    for (int i = 0; i < kHostThreads; ++i) {
        handlers.push_back(std::make_unique<SequencedHandler>(m_pService));
    }
    std::vector<Activity> activities(kHostThreads + 2);

    // The storm runs under a watchdog: a deadlock stops the program with what every participant
    // was doing, rather than hanging the run.
    std::atomic<bool> bStormOver{false};
    std::thread storm([&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < kHostThreads; ++i) {
            threads.emplace_back([&, i] { HostThread(i, seed, *handlers[i], activities[i]); });
        }
        threads.emplace_back([&] { LibraryThread(seed, activities[kHostThreads]); });
        threads.emplace_back([&] { DeviceThread(seed, activities[kHostThreads + 1]); });
        for (std::thread& thread : threads) {
            thread.join();
        }
        bStormOver.store(true);
    });
    if (!WaitUntil([&] { return bStormOver.load(); }, kStormBound)) {
        std::fprintf(stderr, "The storm did not end within %lld s (seed %u): deadlocked. Participants:\n",
                     static_cast<long long>(kStormBound.count()), seed);
        for (size_t i = 0; i < activities.size(); ++i) {
            std::fprintf(stderr, "  participant %zu: %s, round %d\n", i, activities[i].what.load(),
                         activities[i].round.load());
        }
        std::fprintf(stderr, "For a dump of every thread: gdb -p %d -batch -ex 'thread apply all bt'\n",
                     static_cast<int>(getpid()));
        std::fflush(stderr);
        std::abort();
    }
    storm.join();

    // Everything settles: the library's work, the device manager's events, then one final
    // connection change, after which the service's picture is rebuilt from the library's.
    ASSERT_TRUE(WaitForLibraryIdle());
    ASSERT_TRUE(m_host.DeviceMgr().WaitIdle(20000));
    OSDIALUPSIM_AddExternalConnection("Final", kModemName, "Modem");
    ASSERT_TRUE(WaitForLibraryIdle());
    EXPECT_EQ(ServiceConnections(), LibraryConnectionsOnTheModem());
    EXPECT_NE(ServiceConnections(), std::vector<std::string>{}) << "the final connection is listed";
    EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 0);

    // Every record and text posted so far has reached the observer once a marker posted last
    // arrives on each queue.
    Impl()->PostSendingString(u"#sync#");
    Impl()->PostDialUpStatus(u"#sync#", u"", kConnectStateNone);
    ASSERT_TRUE(WaitUntil([&] {
        const auto statuses = m_observer.Statuses();
        const auto messages = m_observer.Messages();
        return !statuses.empty() && statuses.back().profileName == u"#sync#" && !messages.empty() &&
               messages.back() == u"#sync#";
    })) << [&] {
        // What arrived last instead, to tell a lost marker from something posted after it.
        const auto statuses = m_observer.Statuses();
        const auto messages = m_observer.Messages();
        std::string text = std::to_string(statuses.size()) + " records, the last:";
        for (size_t i = statuses.size() > 4 ? statuses.size() - 4 : 0; i < statuses.size(); ++i) {
            text += " " + Narrow(statuses[i].profileName) + "/" + std::to_string(statuses[i].state);
        }
        text += "; " + std::to_string(messages.size()) + " texts, the last:";
        for (size_t i = messages.size() > 4 ? messages.size() - 4 : 0; i < messages.size(); ++i) {
            text += " " + Narrow(messages[i]);
        }
        return text;
    }();
    const std::vector<SeenStatus> statuses = m_observer.Statuses();
    const std::vector<uint64_t> delivered = m_observer.Delivered();
    const std::vector<std::u16string> messages = m_observer.Messages();
    std::map<std::u16string, int> dialledRecords;  // state 8 by profile
    std::map<std::u16string, int> failedRecords;   // state 5 by profile
    std::map<std::u16string, std::string> finalRecords;  // both, as "state@delivered", for failure messages
    int connectedRecords = 0;
    int namelessFailures = 0;  // Connect's own failure records
    for (size_t i = 0; i < statuses.size(); ++i) {
        const SeenStatus& seen = statuses[i];
        namelessFailures += seen.state == kConnectStateDialFailed && seen.profileName.empty() ? 1 : 0;
        const bool bNamedFailure = seen.state == kConnectStateDialFailed && !seen.profileName.empty();
        if (seen.state == kConnectStateDialled || bNamedFailure) {
            finalRecords[seen.profileName] += " " + std::to_string(seen.state) + "@" + std::to_string(delivered[i]);
        }
        const std::vector<int32_t> known{kConnectStateDisconnected, kConnectStateConnected, kConnectStateDialFailed,
                                         kConnectStateAlreadyConnected, kConnectStateDialled, kConnectStateNone};
        EXPECT_NE(std::find(known.begin(), known.end(), seen.state), known.end()) << seen.state;
        if (seen.state == kConnectStateDialled) {
            ++dialledRecords[seen.profileName];
            ++connectedRecords;
        } else if (seen.state == kConnectStateDialFailed && !seen.profileName.empty()) {
            ++failedRecords[seen.profileName];
        }
    }
    // The progress callback posts "7523" and the state-8 record together.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), u"7523"), connectedRecords);

    // Every dial as the library saw it: whether it accepted it, how it reported its end, and
    // who hung it up.
    std::vector<DialRecord> dialRecords;
    std::vector<HangUpRecord> hangUps;
    {
        std::lock_guard<std::mutex> lock(g_dialMutex);
        dialRecords = g_dials;
        hangUps = g_hangUps;
    }
    EXPECT_EQ(g_untrackedDials.load(), 0) << "more dials than Connect calls";
    EXPECT_EQ(g_dialOverlaps.load(), 0) << "two calls of OS_DIALUP_Connect ran at once";
    struct DialEnd {
        const DialReport* final = nullptr;     // the report that ended it, if one came
        const HangUpRecord* hangUp = nullptr;  // the first hang-up of its handle, if any
        uint64_t lastReport = 0;               // when its last report had been handled
        uint64_t end = 0;                      // when it was over for the service
        bool bCameUp = false;
        // Hung up by another Connect: a new dial ends the one under way, which then counts as
        // failed, even when the library had already brought it up and its report was on its way.
        bool bEndedByAConnect = false;
    };
    auto endOf = [&](const DialRecord& dial) {
        DialEnd ended;
        for (const DialReport& report : dial.reports) {
            ended.lastReport = std::max(ended.lastReport, report.returned);
            if (IsFinalReport(report) && ended.final == nullptr) {
                ended.final = &report;
            }
        }
        for (const HangUpRecord& hangUp : hangUps) {
            if (dial.result == 0 && hangUp.handle == dial.handle && hangUp.begin > dial.begin) {
                ended.hangUp = &hangUp;
                break;
            }
        }
        ended.bCameUp = ended.final != nullptr && ended.final->error == 0 && ended.final->state == OS_DIALUP_Connected;
        for (const HangUpRecord& hangUp : hangUps) {
            if (dial.result != 0 || hangUp.handle != dial.handle || hangUp.begin < dial.returned) {
                continue;
            }
            ended.bEndedByAConnect |=
                std::any_of(m_listConnects.begin(), m_listConnects.end(), [&](const ConnectCall& call) {
                    return call.profile != dial.profile && call.begin < hangUp.begin && hangUp.end < call.end;
                });
        }
        ended.end = dial.result != 0          ? dial.returned
                    : ended.final != nullptr  ? ended.final->returned
                    : ended.hangUp != nullptr ? ended.hangUp->end
                                              : UINT64_MAX;
        return ended;
    };
    // The dials in the order they began, so a dial's neighbours can be named.
    auto describe = [&](const DialRecord& dial, const DialEnd& ended) {
        std::string text = Narrow(dial.profile) + ": ";
        if (dial.result != 0) {
            text += "refused by the library (" + std::to_string(dial.result) + ")";
        } else if (ended.final == nullptr) {
            text += "no final report";
        } else {
            text += "final report (state " + std::to_string(ended.final->state) + ", error " +
                    std::to_string(ended.final->error) + ")";
        }
        if (ended.hangUp != nullptr) {
            text += ", hung up by " + ended.hangUp->by + " at " + std::to_string(ended.hangUp->begin);
            if (ended.final != nullptr && ended.hangUp->begin < ended.final->returned) {
                text += " before its final report was handled";
            }
        }
        text += "; begun at " + std::to_string(dial.begin) + ", final records:" +
                (finalRecords.count(dial.profile) != 0 ? finalRecords.at(dial.profile) : std::string(" none"));
        const auto self = std::find_if(dialRecords.begin(), dialRecords.end(),
                                       [&](const DialRecord& other) { return &other == &dial; });
        if (self != dialRecords.end() && self + 1 != dialRecords.end() && (self + 1)->begin < ended.end) {
            text += "; the next dial (" + Narrow((self + 1)->profile) + ") began at " +
                    std::to_string((self + 1)->begin) + ", while this one was under way";
        }
        for (auto earlier = dialRecords.begin(); earlier != self && self != dialRecords.end(); ++earlier) {
            if (earlier->result == 0 && endOf(*earlier).end > dial.begin) {
                text += "; an earlier dial (" + Narrow(earlier->profile) + ") was still under way when this one began";
            }
        }
        const uint64_t until = dial.result == 0 ? ended.end : dial.returned;
        for (const Interval& span : m_listCancels) {
            if (span.Overlaps(dial.begin, until)) {
                text += "; a cancel ran " + std::to_string(span.begin) + ".." + std::to_string(span.end);
            }
        }
        for (const Interval& span : m_listInterruptions) {
            if (span.Overlaps(dial.begin, until)) {
                text += std::string("; ") + span.what + " ran " + std::to_string(span.begin) + ".." +
                        std::to_string(span.end);
            }
        }
        return text;
    };
    WriteTimeline(dialRecords, hangUps, statuses, delivered);
    std::map<std::u16string, size_t> dialOfProfile;
    for (size_t i = 0; i < dialRecords.size(); ++i) {
        dialOfProfile[dialRecords[i].profile] = i;
    }

    // No two dials at once: when a dial begins, the one before it has had its last report, was
    // hung up first, or is no longer dialling (its connection came up in the library, its report
    // on the way; or the library ended it and its final report was being handled). A report that
    // the library still makes of an earlier dial is that dial's own (every dial has a callback of
    // its own) and may come or still run after the next dial began; the record checks below make
    // sure it never speaks for that next dial, nor hangs it up.
    for (size_t i = 1; i < dialRecords.size(); ++i) {
        const DialEnd before = endOf(dialRecords[i - 1]);
        const bool bHungUpFirst = before.hangUp != nullptr && before.hangUp->begin < dialRecords[i].begin;
        const bool bEndedFirst = before.final != nullptr && before.final->entered < dialRecords[i].begin;
        EXPECT_TRUE(before.lastReport < dialRecords[i].begin || bHungUpFirst || before.bCameUp || bEndedFirst)
            << "a dial began while the one before it was still live: " << describe(dialRecords[i - 1], before)
            << "; the next dial is " << Narrow(dialRecords[i].profile) << ", begun at " << dialRecords[i].begin;
    }

    std::vector<uint64_t> hostCalls;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        hostCalls = m_listHostCalls;
    }
    std::sort(hostCalls.begin(), hostCalls.end());
    // Every Connect: one result, and exactly one final record of its dial, consistent with how
    // the library ended it.
    int accepted = 0;
    int reportedByConnect = 0;  // accepted dials that Connect itself may have reported, without a name
    int cameUp = 0;
    int reportedAfterConnect = 0;  // dials whose end arrived after their Connect had returned
    int callsWhileUnderWay = 0;    // host calls begun after a Connect returned, before its dial ended
    for (const ConnectCall& call : m_listConnects) {
        SCOPED_TRACE(Narrow(call.profile));
        const int nDialled = dialledRecords[call.profile];
        const int nFailed = failedRecords[call.profile];
        const auto it = dialOfProfile.find(call.profile);
        if (it == dialOfProfile.end()) {
            // Connect gave up before it dialled: nothing of a dial is reported under its name.
            EXPECT_FALSE(call.bResult) << "true without a dial";
            EXPECT_EQ(nDialled + nFailed, 0) << "a final record for a Connect that did not dial";
            continue;
        }
        const DialRecord& dial = dialRecords[it->second];
        const DialEnd ended = endOf(dial);
        const std::string how = describe(dial, ended);
        EXPECT_GE(dial.begin, call.begin);
        EXPECT_LE(dial.returned, call.end);
        if (dial.result != 0) {
            EXPECT_FALSE(call.bResult) << "true for a dial the library refused";
            EXPECT_TRUE(dial.reports.empty()) << how;
            // Connect reports it (with no profile name), unless a device change or hibernation
            // during the call took the report (state 5, named).
            EXPECT_EQ(nDialled, 0) << "a state-8 record for a dial the library refused: " << how;
            EXPECT_LE(nFailed, AnyOverlap(m_listInterruptions, call.begin, call.end) ? 1 : 0)
                << "a state-5 record for a dial the library refused: " << how;
            continue;
        }
        ++accepted;
        cameUp += ended.bCameUp ? 1 : 0;
        const uint64_t dialEnd = ended.end;
        EXPECT_NE(dialEnd, UINT64_MAX) << "an accepted dial that neither reported its end nor was hung up: " << how;
        const bool bCancelled = AnyOverlap(m_listCancels, call.begin, dialEnd);
        const bool bInterruptedCall = AnyOverlap(m_listInterruptions, call.begin, call.end);
        const bool bInterrupted = AnyOverlap(m_listInterruptions, call.begin, dialEnd);
        if (ended.final != nullptr && ended.final->returned > call.end) {
            ++reportedAfterConnect;
        }
        if (dialEnd != UINT64_MAX && dialEnd > call.end) {
            callsWhileUnderWay += static_cast<int>(std::lower_bound(hostCalls.begin(), hostCalls.end(), dialEnd) -
                                                   std::upper_bound(hostCalls.begin(), hostCalls.end(), call.end));
        }

        EXPECT_LE(nDialled + nFailed, 1) << "more than one final record for one dial: " << how;
        if (!call.bResult) {
            EXPECT_TRUE(bInterruptedCall) << "false for an accepted dial without a device change: " << how;
        }
        if (nDialled == 1) {
            EXPECT_TRUE(ended.bCameUp) << "a state-8 record for a dial the library did not bring up: " << how;
        }
        if (nFailed == 1) {
            // A cancel under way at any time of the dial ends it as a failed dial too, even one
            // that began before the dial did.
            EXPECT_TRUE((ended.final != nullptr && !ended.bCameUp) || bInterrupted || bCancelled ||
                        ended.bEndedByAConnect)
                << "a state-5 record for a dial that neither failed nor was interrupted or cancelled: " << how;
        }
        if (ended.bCameUp && nFailed == 1) {
            EXPECT_TRUE(bInterrupted || bCancelled || ended.bEndedByAConnect)
                << "a dial that came up reported as failed without a device change or a cancel: " << how;
        }
        if (!call.bResult && nDialled + nFailed == 0) {
            // A device change during the call: Connect reports the dial with its own record.
            ++reportedByConnect;
        } else if (!bCancelled) {
            EXPECT_GE(nDialled + nFailed, 1) << "an accepted dial without its final record: " << how;
        }
    }
    EXPECT_GE(namelessFailures, reportedByConnect) << "an accepted dial that Connect gave up without a record";
    EXPECT_EQ(dialRecords.size(), dialOfProfile.size()) << "two dials of one profile";
    for (const DialRecord& dial : dialRecords) {
        EXPECT_TRUE(std::any_of(m_listConnects.begin(), m_listConnects.end(),
                                [&](const ConnectCall& call) { return call.profile == dial.profile; }))
            << "a dial that no Connect made: " << Narrow(dial.profile);
    }
    EXPECT_GT(accepted, 0) << "the storm dialled nothing: its outcome checks would be empty";
    // The storm is about dials that go on after their Connect: it must have had some, and host
    // calls made meanwhile, or its checks say nothing about them.
    EXPECT_GT(reportedAfterConnect, 0) << "no dial reported its end after its Connect returned";
    EXPECT_GT(callsWhileUnderWay, 0) << "no host call was made while a dial was under way";
    EXPECT_GT(m_nHoldsThatHeld.load(), 0) << "the library never held a dial under way";
    std::printf("stress: %zu Connect calls, %zu dials, %d accepted, %d came up, %d ended after their Connect, "
                "%d host calls during dials, %d holds, %zu cancels, %zu interruptions, %zu records\n",
                m_listConnects.size(), dialRecords.size(), accepted, cameUp, reportedAfterConnect,
                callsWhileUnderWay, m_nHoldsThatHeld.load(), m_listCancels.size(), m_listInterruptions.size(),
                statuses.size());

    // No handler call after the removal of that handler had returned: the latest change of its
    // registration before each call must be a registration.
    for (size_t i = 0; i < handlers.size(); ++i) {
        SCOPED_TRACE("handler of host thread " + std::to_string(i));
        const auto& changes = handlers[i]->changes;
        for (uint64_t call : handlers[i]->Calls()) {
            const SequencedHandler::Change* latest = nullptr;
            for (const SequencedHandler::Change& change : changes) {
                if (change.sequence < call) {
                    latest = &change;
                }
            }
            ASSERT_NE(latest, nullptr) << "called before it was ever registered";
            EXPECT_TRUE(latest->bRegistered) << "called at " << call << " after its removal returned at "
                                             << latest->sequence;
        }
    }

    // The teardown after a storm is as quick as after a quiet run: it hangs up what is listed
    // (each hang-up waited for at most 200 polls of 100 ms) and has nothing left to kill.
    const uint64_t before = m_clock.NowMs();
    const size_t listed = ServiceConnections().size();
    DestroyService();
    EXPECT_FALSE(m_traces.Has(1, "CDialUpServiceImpl::OnDestroy() : a notification thread was killed"));
    EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::OnDestroy() succed!"));
    EXPECT_LE(m_clock.NowMs() - before, 1000u + listed * 200u * 100u);
    EXPECT_EQ(OSDIALUPSIM_GetRegisteredCallbackCount(), 0);
}

// The interleaving behind most of what the storm can find about a dial's outcome, played out on
// purpose: a host dials a second profile while its first dial is still under way (held before
// its final state, or up in the library with its report and the connection change still to
// come). However the service deals with the second Connect (it may refuse it while a dial is
// under way), each dial ends with exactly one final record of its own, consistent with how the
// library ended it, and the first dial's reports are over before the second dial begins: the
// progress callback cannot tell one dial's report from another's.
TEST_F(StressTest, ASecondConnectWhileTheFirstDialIsUnderWayLeavesEachDialOneOutcomeOfItsOwn) {
    const struct {
        const char* name;
        bool bHoldFinalReport;  // false: the first dial is held before its final state
    } cases[] = {
        {"the first dial before its final state", false},
        {"the first dial up, its report and the connection change still to come", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DestroyService();
        ASSERT_TRUE(WaitForLibraryIdle());
        ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
        {
            std::lock_guard<std::mutex> lock(g_dialMutex);
            g_dials.clear();
            g_hangUps.clear();
        }
        CreateService();
        ObservingHandler observer;
        ASSERT_EQ(m_pService->RegisterNetConnectEvent(&observer), 1);
        auto hold = [&](int bHold) {
            if (c.bHoldFinalReport) {
                OSDIALUPSIM_HoldFinalReports(bHold);
                OSDIALUPSIM_HoldEvents(bHold);
            } else {
                OSDIALUPSIM_HoldDials(bHold);
            }
        };

        hold(1);
        const ProfileData first = MakeProfile(u"First");
        EXPECT_TRUE(m_pService->Connect(&first, 0));
        ASSERT_TRUE(WaitUntil([&] {
            return (c.bHoldFinalReport ? OSDIALUPSIM_GetFinalReportsHeld() : OSDIALUPSIM_GetDialsHeld()) == 1;
        }));
        const ProfileData second = MakeProfile(u"Second");
        t_doing = "the second Connect";
        const bool bSecond = m_pService->Connect(&second, 0);
        t_doing = nullptr;
        hold(0);
        EXPECT_TRUE(WaitForLibraryIdle());
        Impl()->PostDialUpStatus(u"#sync#", u"", kConnectStateNone);
        EXPECT_TRUE(WaitUntil([&] {
            const auto statuses = observer.Statuses();
            return !statuses.empty() && statuses.back().profileName == u"#sync#";
        }));

        std::vector<DialRecord> dials;
        std::vector<HangUpRecord> hangUps;
        {
            std::lock_guard<std::mutex> lock(g_dialMutex);
            dials = g_dials;
            hangUps = g_hangUps;
        }
        auto dialOf = [&](const std::u16string& profile) -> const DialRecord* {
            for (const DialRecord& dial : dials) {
                if (dial.profile == profile) {
                    return &dial;
                }
            }
            return nullptr;
        };
        auto recordsOf = [&](const std::u16string& profile, int32_t state) {
            const auto statuses = observer.Statuses();
            return std::count_if(statuses.begin(), statuses.end(), [&](const SeenStatus& seen) {
                return seen.profileName == profile && seen.state == state;
            });
        };
        // How the library ended a dial: its final report, if one came, and who hung it up.
        auto describe = [&](const DialRecord& dial) {
            std::string text;
            for (const DialReport& report : dial.reports) {
                if (IsFinalReport(report)) {
                    text += "final report (state " + std::to_string(report.state) + ", error " +
                            std::to_string(report.error) + ") at " + std::to_string(report.returned) + "; ";
                }
            }
            for (const HangUpRecord& hangUp : hangUps) {
                if (hangUp.handle == dial.handle) {
                    text += "hung up by " + hangUp.by + " at " + std::to_string(hangUp.begin) + "; ";
                }
            }
            return text.empty() ? std::string("no final report, not hung up") : text;
        };
        auto cameUp = [](const DialRecord& dial) {
            return std::any_of(dial.reports.begin(), dial.reports.end(), [](const DialReport& report) {
                return report.error == 0 && report.state == OS_DIALUP_Connected;
            });
        };

        const DialRecord* firstDial = dialOf(u"First");
        ASSERT_NE(firstDial, nullptr);
        const std::string firstEnd = describe(*firstDial);
        EXPECT_EQ(recordsOf(u"First", kConnectStateDialled) + recordsOf(u"First", kConnectStateDialFailed), 1)
            << "the first dial: " << firstEnd;
        if (recordsOf(u"First", kConnectStateDialled) != 0) {
            EXPECT_TRUE(cameUp(*firstDial)) << "a state-8 record for a first dial that did not come up: " << firstEnd;
        }
        const DialRecord* secondDial = dialOf(u"Second");
        if (secondDial == nullptr || secondDial->result != 0) {
            EXPECT_FALSE(bSecond);
            EXPECT_EQ(recordsOf(u"Second", kConnectStateDialled) + recordsOf(u"Second", kConnectStateDialFailed), 0);
        } else {
            const std::string secondEnd = describe(*secondDial);
            EXPECT_TRUE(bSecond);
            EXPECT_EQ(recordsOf(u"Second", kConnectStateDialled) + recordsOf(u"Second", kConnectStateDialFailed), 1)
                << "the second dial: " << secondEnd << " the first dial: " << firstEnd;
            EXPECT_EQ(recordsOf(u"Second", kConnectStateDialled), cameUp(*secondDial) ? 1 : 0)
                << "the second dial: " << secondEnd << " the first dial: " << firstEnd;
            // The first dial's late reports, if any, spoke for the first dial only: the counts
            // above hold whatever order the two dials' reports came in.
        }
        DestroyService();
    }
}
