// A storm: host threads calling the service's operations at random, the simulated library
// bringing connections up and down and failing dials, and the device manager unplugging,
// replugging and hibernating the modem from its own thread, all at once. The choices are
// seeded (the seed is printed; DIALUP_STRESS_SEED repeats a run's choices, not its thread
// interleaving) and the number of rounds is bounded.
//
// Checked at the end, once everything is idle:
// - every Connect had exactly one outcome. Each Connect dials a profile of its own, so the final
//   record of its dial (state 8 connected, state 5 failed, named after the profile; Connect's own
//   failure record carries no name) can be told apart:
//   - at most one final record per dial, and only the one matching what the library answered;
//   - true only for a dial the library brought up, and then its state-8 record, unless a
//     CancelConnect ran meanwhile (the progress callback stays silent while a cancel is asked);
//   - a dial the library failed has its state-5 record, with the same exception;
//   - a dial that came up is reported as failed only when the device changed while it ran;
// - no handler was called after its UnRegisterNetConnectEvent returned;
// - the service lists exactly the library's connections on the modem (after a final connection
//   change);
// - no two dials ran at once;
// - the storm ended within its bound (a watchdog stops the program with a hint otherwise);
// - leaks are left to LeakSanitizer (the asan preset), data races to ThreadSanitizer.
//
// To see every dial's result, this program puts its own OS_DIALUP_Connect in front of the
// simulated library's.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include "ServiceFixture.h"

namespace {

using ConnectFunction = int(DIALUP_CALL*)(const DialParams*, int, OS_DIALUP_CALLBACK, OS_DIALUP_HCONN*, uint32_t*);

// What the library answered for every dial, by profile name (each Connect dials a profile of
// its own), and whether two dials ever ran at once.
std::mutex g_dialMutex;
std::map<std::u16string, int> g_dialResults;
std::atomic<int> g_dialsInside{0};
std::atomic<int> g_dialOverlaps{0};

std::u16string FieldText(const WideChar* field, size_t units) {
    size_t length = 0;
    while (length < units && field[length] != 0) {
        ++length;
    }
    return std::u16string(field, length);
}

}  // namespace

extern "C" int DIALUP_CALL OS_DIALUP_Connect(const DialParams* params, int connectType, OS_DIALUP_CALLBACK progress,
                                             OS_DIALUP_HCONN* handle, uint32_t* error) {
    if (g_dialsInside.fetch_add(1) != 0) {
        ++g_dialOverlaps;
    }
    static const auto library = reinterpret_cast<ConnectFunction>(dlsym(RTLD_NEXT, "OS_DIALUP_Connect"));
    const int result = library == nullptr ? -1 : library(params, connectType, progress, handle, error);
    g_dialsInside.fetch_sub(1);
    if (params != nullptr) {
        std::lock_guard<std::mutex> lock(g_dialMutex);
        g_dialResults[FieldText(params->wszProfileName, 256)] = result;
    }
    return result;
}

namespace {

using dialup_test::WaitUntil;

constexpr int kHostThreads = 4;
constexpr int kHostRounds = 400;
constexpr int kLibraryRounds = 500;
constexpr int kDeviceRounds = 60;
constexpr uint32_t kDialError = 720;
constexpr uint32_t kDialAborted = OSDIALUPSIM_ERROR_DIAL_ABORTED;
constexpr const char* kOtherModem = "Other Modem";
// Real time the whole storm may take before it counts as deadlocked.
constexpr std::chrono::seconds kStormBound(120);

// One counter orders every call, registration and outcome of the storm.
std::atomic<uint64_t> g_sequence{0};
uint64_t NextSequence() { return ++g_sequence; }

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

private:
    mutable std::mutex m_mutex;
    std::vector<SeenStatus> m_listStatuses;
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
    bool Overlaps(uint64_t otherBegin, uint64_t otherEnd) const { return begin < otherEnd && otherBegin < end; }
};

class StressTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        {
            std::lock_guard<std::mutex> lock(g_dialMutex);
            g_dialResults.clear();
        }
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
        std::mt19937 random(seed + static_cast<unsigned>(index));
        std::vector<std::u16string> dialled;
        bool bRegistered = false;
        for (int round = 0; round < kHostRounds; ++round) {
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
    }

    // The library: connections of the system coming and going, dialled connections dropping,
    // dials failing.
    void LibraryThread(unsigned seed, Activity& activity) {
        std::mt19937 random(seed + 101);
        std::vector<uint32_t> external;
        for (int round = 0; round < kLibraryRounds; ++round) {
            activity.Set("library", round);
            const int choice = static_cast<int>(random() % 100);
            if (choice < 30) {
                // Mostly on another device: one of the modem keeps it busy until it goes.
                const bool bOnModem = random() % 3 == 0;
                const std::string profile = "X" + std::to_string(round);
                external.push_back(
                    OSDIALUPSIM_AddExternalConnection(profile.c_str(), bOnModem ? kModemName : kOtherModem, "Modem"));
            } else if (choice < 60) {
                if (!external.empty()) {
                    const size_t which = random() % external.size();
                    OSDIALUPSIM_RemoveExternalConnection(external[which]);
                    external.erase(external.begin() + static_cast<std::ptrdiff_t>(which));
                }
            } else if (choice < 75) {
                OSDIALUPSIM_ScheduleDrop(OSDIALUPSIM_LAST_DIALLED, static_cast<uint32_t>(random() % 50));
            } else if (choice < 85) {
                OSDIALUPSIM_ScheduleDrop(OSDIALUPSIM_NEXT_DIALLED, static_cast<uint32_t>(random() % 50));
            } else {
                OSDIALUPSIM_SetDialFailure(static_cast<int>(random() % 8), kDialError, 1);
            }
            std::this_thread::yield();
        }
        for (uint32_t handle : external) {
            OSDIALUPSIM_RemoveExternalConnection(handle);
        }
        activity.Set("done", kLibraryRounds);
    }

    // The device manager: every event from its own thread; an unplug's span is noted from just
    // before it is posted until it has been delivered.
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
            if (choice == 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_listUnplugs.push_back(Interval{begin, NextSequence()});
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

    bool AnyOverlap(const std::vector<Interval>& spans, uint64_t begin, uint64_t end) const {
        return std::any_of(spans.begin(), spans.end(), [&](const Interval& span) { return span.Overlaps(begin, end); });
    }

    ObservingHandler m_observer;
    std::mutex m_mutex;
    std::vector<ConnectCall> m_listConnects;
    std::vector<Interval> m_listCancels;
    std::vector<Interval> m_listUnplugs;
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

    // Every record posted so far has reached the observer once a marker posted last arrives.
    Impl()->PostDialUpStatus(u"#sync#", u"", kConnectStateNone);
    ASSERT_TRUE(WaitUntil([&] {
        const auto statuses = m_observer.Statuses();
        return !statuses.empty() && statuses.back().profileName == u"#sync#";
    }));
    const std::vector<SeenStatus> statuses = m_observer.Statuses();
    const std::vector<std::u16string> messages = m_observer.Messages();
    std::map<std::u16string, int> dialledRecords;  // state 8 by profile
    std::map<std::u16string, int> failedRecords;   // state 5 by profile
    int connectedRecords = 0;
    for (const SeenStatus& seen : statuses) {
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

    // Every Connect: one result, and at most one final record of its dial, consistent with what
    // the library answered.
    std::map<std::u16string, int> dialResults;
    {
        std::lock_guard<std::mutex> lock(g_dialMutex);
        dialResults = g_dialResults;
    }
    EXPECT_EQ(g_dialOverlaps.load(), 0) << "two dials ran at once";
    int dials = 0;
    int connected = 0;
    for (const ConnectCall& call : m_listConnects) {
        SCOPED_TRACE(Narrow(call.profile));
        const int nDialled = dialledRecords[call.profile];
        const int nFailed = failedRecords[call.profile];
        const auto it = dialResults.find(call.profile);
        const bool bDialled = it != dialResults.end();
        const int library = bDialled ? it->second : -1;
        const bool bCancelled = AnyOverlap(m_listCancels, call.begin, call.end);
        const bool bUnplugged = AnyOverlap(m_listUnplugs, call.begin, call.end);
        dials += bDialled ? 1 : 0;
        connected += call.bResult ? 1 : 0;

        EXPECT_LE(nDialled + nFailed, 1) << "more than one final record for one dial";
        if (call.bResult) {
            // True means the library accepted the dial and it came up.
            EXPECT_TRUE(bDialled);
            EXPECT_EQ(library, 0);
            EXPECT_TRUE(nDialled == 1 || bCancelled) << "a successful dial without its state-8 record";
        }
        if (nDialled == 1) {
            EXPECT_EQ(library, 0) << "a state-8 record for a dial the library did not bring up";
        }
        if (nFailed == 1) {
            EXPECT_TRUE(bDialled && library != 0 && library != static_cast<int>(kDialAborted))
                << "a state-5 record for a dial the library did not fail";
        }
        if (bDialled && library == 0 && !call.bResult) {
            EXPECT_TRUE(bUnplugged) << "a dial that came up reported as failed without a device change";
        }
        if (bDialled && library != 0 && library != static_cast<int>(kDialAborted) && nFailed == 0) {
            EXPECT_TRUE(bCancelled) << "a failed dial without its state-5 record";
        }
    }
    EXPECT_EQ(dialResults.size(), static_cast<size_t>(dials)) << "a dial that no Connect made";
    EXPECT_GT(dials, 0) << "the storm dialled nothing: its outcome checks would be empty";
    std::printf("stress: %zu Connect calls, %d dials, %d came up, %zu cancels, %zu unplugs, %zu records\n",
                m_listConnects.size(), dials, connected, m_listCancels.size(), m_listUnplugs.size(), statuses.size());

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
