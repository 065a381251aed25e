// Destroying the plug-in while the service is busy: a dial under way on a host thread,
// connection changes and device events still arriving, a device initialisation still running,
// and a host handler that never returns.
//
// What must hold in every case: the teardown ends within its bound (virtual-clock readings),
// nothing still runs inside the service once the plug-in is gone, and a late callback of the
// OS dial-up library finds no instance.
//
// A device initialisation runs on a thread of the service's own; to hold it at a known point,
// this program puts its own OS_DIALUP_SetCurrentModemName (called only by that thread) in
// front of the simulated library's. To hold a post between reading a worker's pointer and using
// it, it puts its own JThread::IsRunning, JMutex::Lock and JMutex::Unlock in front of the
// runtime's.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Interface/IHostNotice.h"
#include "Interface/PluginIds.h"
#include "JMutex.h"
#include "JSignal.h"
#include "JThread.h"
#include "ServiceFixture.h"

namespace {

// Holds the next device initialisation inside OS_DIALUP_SetCurrentModemName until released.
struct ModemNameHold {
    std::atomic<bool> bArmed{false};
    std::atomic<bool> bEntered{false};
    std::atomic<bool> bReleased{false};
    JSignal release;  // set once per hold: a set nobody waits for would let the next hold through

    void Reset() {
        bArmed.store(false);
        bEntered.store(false);
        bReleased.store(false);
    }
    void Release() {
        if (bEntered.load() && !bReleased.exchange(true)) {
            release.Set();
        }
    }
};
ModemNameHold g_modemNameHold;

using SetModemNameFunction = int(DIALUP_CALL*)(const char*);

}  // namespace

extern "C" int DIALUP_CALL OS_DIALUP_SetCurrentModemName(const char* modemName) {
    if (g_modemNameHold.bArmed.exchange(false)) {
        g_modemNameHold.bEntered.store(true);
        g_modemNameHold.release.Wait(JSignal::kInfinite);
    }
    static const auto library =
        reinterpret_cast<SetModemNameFunction>(dlsym(RTLD_NEXT, "OS_DIALUP_SetCurrentModemName"));
    return library == nullptr ? -1 : library(modemName);
}

namespace {

// The runtime's own definition of a function this program puts in front of it.
template <class Function>
Function NextDefinition(const char* symbol) {
    void* const found = dlsym(RTLD_NEXT, symbol);
    if (found == nullptr) {
        std::fprintf(stderr, "%s not found behind this program's own definition\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

const char* const kMsgThreadDeleted = "CDialUpServiceImpl::OnDestroy() : delete m_pSendConnectMsgThread succed!";

// Holds the next JThread::IsRunning of one thread (a progress report that has just queued its
// message) until the teardown has either deleted the message worker or waits for a lock that the
// held thread has, whichever the service lets happen first. The held call then reports whether
// it would have used a deleted thread object, instead of using it.
struct PostHold {
    std::atomic<std::thread::id> holder{};
    std::atomic<bool> bArmed{false};
    std::atomic<bool> bEntered{false};
    std::atomic<bool> bContended{false};
    std::atomic<bool> bUsedDeletedWorker{false};
    std::atomic<const dialup_test::TraceCapture*> pTraces{nullptr};
    std::mutex mutex;
    std::vector<const JMutex*> held;  // the holder's JMutexes, once per level of re-entry

    bool IsHolder() const { return holder.load() == std::this_thread::get_id(); }
    bool WorkerDeleted() const {
        const dialup_test::TraceCapture* traces = pTraces.load();
        return traces != nullptr && traces->Count(kMsgThreadDeleted) > 0;
    }
    void Reset() {
        holder.store(std::thread::id());
        bArmed.store(false);
        bEntered.store(false);
        bContended.store(false);
        bUsedDeletedWorker.store(false);
        pTraces.store(nullptr);
        std::lock_guard<std::mutex> lock(mutex);
        held.clear();
    }
};
PostHold g_postHold;

}  // namespace

int JMutex::Lock() NO_THREAD_SAFETY_ANALYSIS {
    static const auto library = NextDefinition<int (*)(JMutex*)>("_ZN6JMutex4LockEv");
    if (g_postHold.holder.load() == std::thread::id()) {
        return library(this);
    }
    if (g_postHold.IsHolder()) {
        const int result = library(this);
        std::lock_guard<std::mutex> lock(g_postHold.mutex);
        g_postHold.held.push_back(this);
        return result;
    }
    {
        std::lock_guard<std::mutex> lock(g_postHold.mutex);
        if (std::find(g_postHold.held.begin(), g_postHold.held.end(), this) != g_postHold.held.end()) {
            g_postHold.bContended.store(true);
        }
    }
    return library(this);
}

int JMutex::Unlock() NO_THREAD_SAFETY_ANALYSIS {
    static const auto library = NextDefinition<int (*)(JMutex*)>("_ZN6JMutex6UnlockEv");
    if (g_postHold.IsHolder()) {
        std::lock_guard<std::mutex> lock(g_postHold.mutex);
        auto it = std::find(g_postHold.held.begin(), g_postHold.held.end(), this);
        if (it != g_postHold.held.end()) {
            g_postHold.held.erase(it);
        }
    }
    return library(this);
}

bool JThread::IsRunning() {
    static const auto library = NextDefinition<bool (*)(JThread*)>("_ZN7JThread9IsRunningEv");
    if (g_postHold.IsHolder() && g_postHold.bArmed.exchange(false)) {
        g_postHold.bEntered.store(true);
        dialup_test::WaitUntil([] { return g_postHold.bContended.load() || g_postHold.WorkerDeleted(); });
        if (g_postHold.WorkerDeleted()) {
            g_postHold.bUsedDeletedWorker.store(true);
            return true;  // "running": the post then leaves the object alone
        }
    }
    return library(this);
}

namespace {

using dialup_test::WaitUntil;

constexpr const char* kOtherModem = "Other Modem";
constexpr const char* kTraceModule = "CDialUpServiceImpl";
// A teardown that kills nothing polls no worker: it costs the hang-ups it makes, no more.
constexpr uint64_t kUnkilledBoundMs = 1000;
// A hang-up is waited for with at most 200 state queries 100 ms apart.
constexpr uint64_t kHangUpWaitMs = 200 * 100;
// The stop procedure kills a worker after 4 to 5 seconds of its calendar clock (whole seconds,
// polled every 80 ms).
constexpr uint64_t kKillLowMs = 4000;
constexpr uint64_t kKillHighMs = 5100;
constexpr uint64_t kStopPollMs = 80;
// How long the teardown waits for a dial-up callback still inside the service.
constexpr uint64_t kCallbackDrainMs = 10000;
const char* const kCallbackNotReturned = "CDialUpServiceImpl::OnDestroy() : a dial-up callback did not return";
const char* const kServiceKeptForCallback =
    "CDialUpServiceImpl::DestroyInstance() : a dial-up callback is still inside, the service is freed when it leaves";
const char* const kServiceFreedByCallback = "CDialUpServiceImpl::LeaveGate() : the last dial-up callback out freed the service";
// Real time allowed for a teardown before the program is stopped as deadlocked.
constexpr std::chrono::seconds kTeardownWatchdog(60);

// Every handler call and every teardown milestone takes a number from one counter, so the
// order between them can be compared afterwards.
std::atomic<uint64_t> g_sequence{0};
uint64_t NextSequence() { return ++g_sequence; }

ProfileData MakeProfile(const std::u16string& name) {
    ProfileData data;
    std::memset(&data, 0, sizeof(data));
    std::memcpy(data.wszProfileName, name.data(), std::min<size_t>(name.size(), 255) * sizeof(WideChar));
    return data;
}

// A handler that notes the sequence number of every call it receives.
class SequencedHandler : public INetConnectEvent {
public:
    virtual ~SequencedHandler() = default;
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus*) override {
        Note();
        return 0;
    }
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar*) override {
        Note();
        return 0;
    }
    uint64_t LastCall() const { return m_nLast.load(); }
    int Calls() const { return m_nCalls.load(); }

private:
    void Note() {
        m_nLast.store(NextSequence());
        ++m_nCalls;
    }
    std::atomic<uint64_t> m_nLast{0};
    std::atomic<int> m_nCalls{0};
};

// A handler whose first status call never returns on its own: it waits on a signal nobody sets,
// a wait that a killed thread leaves by unwinding.
class StuckStatusHandler : public INetConnectEvent {
public:
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus*) override {
        if (!m_bEntered.exchange(true)) {
            m_never.Wait(JSignal::kInfinite);
        }
        return 0;
    }
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar*) override { return 0; }
    std::atomic<bool> m_bEntered{false};

private:
    JSignal m_never;
};

// The host's notice shown as a dialog on the thread that runs the teardown: it cannot be
// answered before the teardown has returned.
class DialogNotice : public IHostNotice {
public:
    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    bool DIALUP_CALL Notify(int32_t, const HostNotice*) override {
        m_bShown.store(true);
        m_answer.Wait(JSignal::kInfinite);
        return true;
    }
    void Answer() {
        if (!m_bAnswered.exchange(true)) {
            m_answer.Set();
        }
    }
    bool Shown() const { return m_bShown.load(); }

private:
    std::atomic<bool> m_bShown{false};
    std::atomic<bool> m_bAnswered{false};
    JSignal m_answer;
};

// Answers the dialog when it goes out of scope, so that a failed assertion never leaves a
// thread waiting in it.
struct AnswerOnExit {
    DialogNotice& notice;
    ~AnswerOnExit() { notice.Answer(); }
};

// Runs a body on a thread of its own; joined at the latest when it goes out of scope.
class Background {
public:
    explicit Background(std::function<void()> body)
        : m_thread([this, body] {
              body();
              m_bDone.store(true);
          }) {}
    ~Background() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    bool Done() const { return m_bDone.load(); }

private:
    std::atomic<bool> m_bDone{false};
    std::thread m_thread;
};

// Connections of another modem coming and going, and the library's two callbacks called as a
// late library thread would call them, until stopped. Nothing here sleeps, so the virtual
// clock only moves for the service's own waits.
class Churn {
public:
    Churn() : m_thread([this] { Run(); }) {}
    ~Churn() { Stop(); }
    Churn(const Churn&) = delete;
    Churn& operator=(const Churn&) = delete;

    void Stop() {
        m_bStop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    int Rounds() const { return m_nRounds.load(); }

private:
    void Run() {
        while (!m_bStop.load()) {
            const uint32_t handle = OSDIALUPSIM_AddExternalConnection("Churn", kOtherModem, "Modem");
            CDialUpServiceImpl::RegisterCallBack(OS_DIALUP_Connected, 0);
            CDialUpServiceImpl::DialupCallBack(OS_DIALUP_OpeningPort, 0);
            OSDIALUPSIM_RemoveExternalConnection(handle);
            CDialUpServiceImpl::RegisterCallBack(OS_DIALUP_Disconnected, 0);
            ++m_nRounds;
            std::this_thread::yield();
        }
    }

    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nRounds{0};
    std::thread m_thread;
};

class TeardownUnderLoadTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        g_modemNameHold.Reset();
        CreateService();
        ASSERT_EQ(m_pService->RegisterNetConnectEvent(&m_handler), 1);
    }

    void TearDown() override {
        g_modemNameHold.bArmed.store(false);
        g_modemNameHold.Release();
        ServiceTest::TearDown();
        g_postHold.Reset();
    }

    // Destroys the plug-in on a thread of its own while `whileWaiting` runs on this one, and
    // stops the program (it cannot go on safely with a teardown stuck inside the service) when
    // the teardown does not end in kTeardownWatchdog of real time. Returns the virtual time the
    // teardown took; m_nTornDown is its sequence number once it has returned.
    uint64_t DestroyUnderWatch(const std::function<void()>& whileWaiting = nullptr) {
        const uint64_t before = m_clock.NowMs();
        {
            Background teardown([this] {
                DestroyService();
                m_nTornDown.store(NextSequence());
                m_traceCountAtTeardown = m_traces.Lines().size();
            });
            if (whileWaiting) {
                whileWaiting();
            }
            if (!WaitUntil([&] { return teardown.Done(); }, kTeardownWatchdog)) {
                std::fprintf(stderr,
                             "Teardown did not end within %lld s: it is deadlocked. For a dump of every thread: "
                             "gdb -p %d -batch -ex 'thread apply all bt'\n",
                             static_cast<long long>(kTeardownWatchdog.count()), static_cast<int>(getpid()));
                std::fflush(stderr);
                std::abort();
            }
        }
        return m_clock.NowMs() - before;
    }

    // Texts the service traced after the teardown returned.
    std::vector<std::string> TracesAfterTeardown() const {
        std::vector<std::string> texts;
        const std::vector<dialup_test::TraceLine> lines = m_traces.Lines();
        for (size_t i = m_traceCountAtTeardown; i < lines.size(); ++i) {
            if (lines[i].module == kTraceModule) {
                texts.push_back(lines[i].text);
            }
        }
        return texts;
    }

    // Index of the first (or last) call record line starting with prefix; -1 when none does.
    static int CallIndex(const std::string& prefix, bool bLast) {
        int found = -1;
        const int size = OSDIALUPSIM_GetCallRecordSize();
        for (int i = 0; i < size; ++i) {
            char line[512] = {0};
            if (OSDIALUPSIM_GetCallRecord(i, line, sizeof(line)) == 1 && std::string(line).rfind(prefix, 0) == 0) {
                found = i;
                if (!bLast) {
                    break;
                }
            }
        }
        return found;
    }

    // Index of the last call record line that contains text; -1 when none does.
    static int LastCallMentioning(const std::string& text) {
        int found = -1;
        const int size = OSDIALUPSIM_GetCallRecordSize();
        for (int i = 0; i < size; ++i) {
            char line[512] = {0};
            if (OSDIALUPSIM_GetCallRecord(i, line, sizeof(line)) == 1 &&
                std::string(line).find(text) != std::string::npos) {
                found = i;
            }
        }
        return found;
    }

    // What a clean teardown leaves behind, however busy the service was.
    void ExpectNothingLeftBehind() {
        EXPECT_EQ(CDialUpServiceImpl::PeekInstance(), nullptr);
        EXPECT_EQ(OSDIALUPSIM_GetRegisteredCallbackCount(), 0);
        EXPECT_EQ(m_host.DeviceMgr().DeviceMgrSinkCount(), 0u);
        EXPECT_EQ(m_host.DeviceMgr().InitializeSinkCount(), 0u);
        EXPECT_TRUE(WaitForLibraryIdle());
        EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 0);
        // A late library thread finds no service: only the entry traces of the two callbacks.
        const size_t before = m_traces.Texts(kTraceModule).size();
        CDialUpServiceImpl::RegisterCallBack(OS_DIALUP_Disconnected, 0);
        CDialUpServiceImpl::DialupCallBack(OS_DIALUP_Connected, 0);
        const std::vector<std::string> texts = m_traces.Texts(kTraceModule);
        EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end()),
                  (std::vector<std::string>{"CDialUpServiceImpl::RegisterCallBack() begin!",
                                            "CDialUpServiceImpl::DialupCallBack() begin!",
                                            "CDialUpServiceImpl::DialupCallBack(), in Cancel process!"}));
    }

    SequencedHandler m_handler;
    std::atomic<uint64_t> m_nTornDown{0};
    size_t m_traceCountAtTeardown = 0;
};

}  // namespace

// A dial the library still holds, before its final state, when the plug-in is destroyed: the
// teardown abandons it, and nothing of it runs inside the service once the service is gone.
// - A dial given a progress callback goes on after its Connect has returned (true: the library
//   accepted it); the teardown hangs it up before it lets the library go, and the dial's last
//   report never comes.
// - A blocking dial (connection type 1, no callback) keeps its Connect inside the library with
//   the service's connect lock; the teardown hangs the dial up and lets that Connect leave
//   (false: the library gave up on it) before the service goes, so the host thread never runs
//   inside a destroyed object.
TEST_F(TeardownUnderLoadTest, ADialUnderWayIsAbandonedAndItsConnectReturnsBeforeTheServiceGoes) {
    const struct {
        const char* name;
        int32_t connectType;
        bool bListedConnection;  // a connection of the modem listed, so teardown hangs it up too
    } cases[] = {
        {"modem dial", 0, false},
        {"dial of another type", 2, false},
        {"dial of another type beside a listed connection", 2, true},
        {"blocking dial", 1, false},
        {"blocking dial beside a listed connection", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool bBlocking = c.connectType == 1;
        if (m_pPlugin == nullptr) {
            ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
            CreateService();
            ASSERT_EQ(m_pService->RegisterNetConnectEvent(&m_handler), 1);
        }
        m_traces.Clear();
        uint32_t listed = 0;
        if (c.bListedConnection) {
            listed = OSDIALUPSIM_AddExternalConnection("Listed", kModemName, "Modem");
            ASSERT_TRUE(WaitForLibraryIdle());
        }
        OSDIALUPSIM_HoldDials(1);
        std::atomic<int> result{-1};
        ProfileData profile = MakeProfile(u"Held");
        std::memcpy(profile.wszDeviceName, u"Simulated Modem", 15 * sizeof(WideChar));
        Background connect([&] {
            result.store(m_pService->Connect(&profile, c.connectType) ? 1 : 0);
        });
        ASSERT_TRUE(WaitUntil([] { return OSDIALUPSIM_GetDialsHeld() == 1; }));
        const uint32_t dialled = OSDIALUPSIM_GetLastDialledHandle();
        ASSERT_NE(dialled, 0u);
        if (!bBlocking) {
            // Accepted and still under way: its Connect is over before the teardown begins.
            ASSERT_TRUE(WaitUntil([&] { return connect.Done(); }));
            EXPECT_EQ(result.load(), 1);
            EXPECT_EQ(OSDIALUPSIM_GetDialsHeld(), 1);
        }
        OSDIALUPSIM_ClearCallRecord();

        const uint64_t took = DestroyUnderWatch();
        // The abandoned dial's own hang-up wait, and the listed connection's, at most.
        EXPECT_LE(took, kUnkilledBoundMs + (c.bListedConnection ? 2 : 1) * kHangUpWaitMs);
        EXPECT_TRUE(WaitUntil([&] { return connect.Done(); }));
        // A blocking dial that the library gave up on is not reported as a success.
        EXPECT_EQ(result.load(), bBlocking ? 0 : 1);
        EXPECT_LT(m_handler.LastCall(), m_nTornDown.load());
        EXPECT_EQ(OSDIALUPSIM_GetDialsHeld(), 0);

        // The teardown hung the dial up, and the last call about that handle came before the
        // library was let go. A blocking Connect made its own last calls about it (its hang-up
        // and the wait for it) after that hang-up: it had ended before the service went.
        const std::string handle = "(handle=" + std::to_string(dialled) + ")";
        const int hangUp = CallIndex("OS_DIALUP_Disconnect" + handle, false);
        const int lastUse = LastCallMentioning(handle);
        const int freed = CallIndex("OS_DIALUP_Free", false);
        EXPECT_NE(hangUp, -1);
        EXPECT_NE(freed, -1);
        EXPECT_LT(hangUp, freed) << "the dial was not hung up before the library was let go";
        EXPECT_LT(lastUse, freed) << "the dial's handle was still used when the library was let go";
        if (bBlocking) {
            EXPECT_GT(lastUse, hangUp) << "the Connect did not go on after its dial was hung up";
        } else {
            // Hung up before its final state, the dial never reported its end.
            EXPECT_EQ(m_traces.Count("DialupCallBack: OS_DIALUP_Connected"), 0);
            EXPECT_EQ(m_traces.Count("DialupCallBack: connect not success"), 0);
        }
        for (const std::string& text : TracesAfterTeardown()) {
            EXPECT_TRUE(text == "CDialUpServiceImpl::DialupCallBack() begin!" ||
                        text == "CDialUpServiceImpl::DialupCallBack(), in Cancel process!")
                << "traced after teardown: " << text;
        }
        if (c.bListedConnection) {
            EXPECT_NE(CallIndex("OS_DIALUP_Disconnect(handle=" + std::to_string(listed) + ")", false), -1);
        }
        EXPECT_TRUE(WaitForLibraryIdle());
        EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0);
        EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::OnDestroy() succed!"));
        ExpectNothingLeftBehind();
    }
}

// A dial whose last reports are still to come when the plug-in is destroyed: held before its final
// state, or with its connection already up (or failed) in the library and the report that says
// so not yet given. Let go at once, while the teardown hangs up, or only when the teardown lets
// the library go, its reports reach no handler after the teardown and nothing of the service
// once it has begun to let go; the dial has at most one final record, and none when its report
// came after the teardown had begun; its connection does not outlive the service.
TEST_F(TeardownUnderLoadTest, TheLastReportsOfADialStillUnderWayReachNothingAfterTheTeardown) {
    enum class Release { kAtOnce, kWhileHangingUp, kWithTheLibrary };
    const struct {
        const char* name;
        bool bHoldFinalReport;  // false: held before the final state (OSDIALUPSIM_HoldDials)
        bool bFails;            // the library fails the dial instead of its final Connected
        Release release;
    } cases[] = {
        {"held before its final state, let go as the teardown begins", false, false, Release::kAtOnce},
        {"held before its final state until the library is let go", false, false, Release::kWithTheLibrary},
        {"up, its report let go as the teardown begins", true, false, Release::kAtOnce},
        {"up, its report let go while the teardown hangs it up", true, false, Release::kWhileHangingUp},
        {"up, its report held until the library is let go", true, false, Release::kWithTheLibrary},
        {"failed, its error report let go as the teardown begins", true, true, Release::kAtOnce},
        {"failed, its error report held until the library is let go", true, true, Release::kWithTheLibrary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (m_pPlugin == nullptr) {
            ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
            CreateService();
            ASSERT_EQ(m_pService->RegisterNetConnectEvent(&m_handler), 1);
        }
        RecordingHandler recorder;
        ASSERT_EQ(m_pService->RegisterNetConnectEvent(&recorder), 1);
        m_traces.Clear();
        auto hold = [&](int bHold) {
            if (c.bHoldFinalReport) {
                OSDIALUPSIM_HoldFinalReports(bHold);
            } else {
                OSDIALUPSIM_HoldDials(bHold);
            }
        };
        auto held = [&] {
            return c.bHoldFinalReport ? OSDIALUPSIM_GetFinalReportsHeld() : OSDIALUPSIM_GetDialsHeld();
        };
        if (c.bFails) {
            ASSERT_EQ(OSDIALUPSIM_SetDialFailure(7, 720, 1), 0);
        }
        hold(1);
        const ProfileData profile = MakeProfile(u"Held");
        EXPECT_TRUE(m_pService->Connect(&profile, 0));
        ASSERT_TRUE(WaitUntil([&] { return held() == 1; }));
        const uint32_t dialled = OSDIALUPSIM_GetLastDialledHandle();
        ASSERT_NE(dialled, 0u);
        if (c.bHoldFinalReport && !c.bFails) {
            // Up in the library: the connection change lists it, so the teardown hangs it up.
            ASSERT_TRUE(WaitUntil([&] {
                INetConnectStatus* status = m_pService->GetConnectStatus();
                const bool bListed = status != nullptr && status->MoveFirst() && status->GetProfileName() != nullptr &&
                                     std::u16string(status->GetProfileName()) == u"Held";
                if (status != nullptr) {
                    status->Release();
                }
                return bListed;
            }));
        }
        const int hangUpsBefore = m_traces.Count("Disconnect: begin");

        const uint64_t took = DestroyUnderWatch([&] {
            if (c.release == Release::kAtOnce) {
                hold(0);
            } else if (c.release == Release::kWhileHangingUp) {
                EXPECT_TRUE(WaitUntil([&] { return m_traces.Count("Disconnect: begin") > hangUpsBefore; }));
                hold(0);
            }
        });
        hold(0);
        // One hang-up waited for at most: the listed connection's.
        EXPECT_LE(took, kUnkilledBoundMs + kHangUpWaitMs);
        EXPECT_LT(m_handler.LastCall(), m_nTornDown.load());
        EXPECT_EQ(held(), 0);
        EXPECT_TRUE(WaitForLibraryIdle());
        EXPECT_EQ(OSDIALUPSIM_GetLiveConnectionCount(), 0) << "the dial's connection outlived the service";

        int finalRecords = 0;
        for (const auto& set : recorder.Statuses()) {
            for (const SeenStatus& seen : set) {
                if (seen.profileName == u"Held" &&
                    (seen.state == kConnectStateDialled || seen.state == kConnectStateDialFailed)) {
                    ++finalRecords;
                }
            }
        }
        EXPECT_LE(finalRecords, 1) << "more than one final record for one dial";
        const std::vector<std::u16string> messages = recorder.Messages();
        EXPECT_LE(std::count(messages.begin(), messages.end(), u"7523"), 1);
        if (c.release != Release::kAtOnce) {
            // Its report came once the teardown had closed the service to the library's callbacks.
            EXPECT_EQ(finalRecords, 0);
            EXPECT_EQ(m_traces.Count("DialupCallBack: OS_DIALUP_Connected"), 0);
            EXPECT_EQ(m_traces.Count("DialupCallBack: connect not success"), 0);
        }
        for (const std::string& text : TracesAfterTeardown()) {
            EXPECT_TRUE(text == "CDialUpServiceImpl::RegisterCallBack() begin!" ||
                        text == "CDialUpServiceImpl::DialupCallBack() begin!" ||
                        text == "CDialUpServiceImpl::DialupCallBack(), in Cancel process!")
                << "traced after teardown: " << text;
        }
        const std::string handle = "(handle=" + std::to_string(dialled) + ")";
        const int freed = CallIndex("OS_DIALUP_Free", false);
        EXPECT_NE(freed, -1);
        EXPECT_LT(LastCallMentioning(handle), freed) << "the dial's handle was still used when the library was let go";
        EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::OnDestroy() succed!"));
        ExpectNothingLeftBehind();
    }
}

// A failed dial's report that came in before the teardown began is still inside when the
// teardown reaches the library: held in the host's notice, it has yet to hang up the dial's port
// and read the error text. The teardown waits for it before it lets the library go, so neither
// call reaches a library already let go.
TEST_F(TeardownUnderLoadTest, AFailureReportInsideWhenTheTeardownBeginsEndsBeforeTheLibraryIsLetGo) {
    DialogNotice notice;
    m_host.Container().Register<IHostNotice>(HOSTNOTICE_PLUGIN_GUID, kHostNoticeInterfaceNo, &notice);
    const AnswerOnExit answerOnExit{notice};
    ASSERT_EQ(OSDIALUPSIM_SetDialFailure(7, 720, 1), 0);
    OSDIALUPSIM_HoldFinalReports(1);
    const ProfileData profile = MakeProfile(u"Held");
    EXPECT_TRUE(m_pService->Connect(&profile, 0));
    ASSERT_TRUE(WaitUntil([] { return OSDIALUPSIM_GetFinalReportsHeld() == 1; }));
    const std::string handle = "(handle=" + std::to_string(OSDIALUPSIM_GetLastDialledHandle()) + ")";
    OSDIALUPSIM_HoldFinalReports(0);
    ASSERT_TRUE(WaitUntil([&] { return notice.Shown(); }));

    const uint64_t took = DestroyUnderWatch([&] {
        // Answered once the teardown has let the library go, or is waiting for this report.
        EXPECT_TRUE(WaitUntil([&] { return m_traces.Count("CDialUpServiceImpl::All thread deleted succed!") > 0; }));
        const uint64_t threadsDeleted = m_clock.NowMs();
        EXPECT_TRUE(WaitUntil([&] {
            return CallIndex("OS_DIALUP_Free", false) != -1 || m_clock.NowMs() > threadsDeleted;
        }));
        notice.Answer();
    });
    EXPECT_LT(took, kCallbackDrainMs);
    EXPECT_EQ(m_traces.Count(kCallbackNotReturned), 0);
    const int freed = CallIndex("OS_DIALUP_Free", false);
    ASSERT_NE(freed, -1);
    EXPECT_LT(CallIndex("OS_DIALUP_Disconnect" + handle, true), freed);
    EXPECT_LT(CallIndex("OS_DIALUP_GetErrorString", true), freed);
    EXPECT_LT(LastCallMentioning(handle), freed) << "the dial's handle was still used when the library was let go";
    EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::OnDestroy() succed!"));
    ExpectNothingLeftBehind();
}

// Connection changes, progress reports and device events keep coming while the plug-in is
// destroyed; none of them reaches the service once its teardown has begun to let go.
TEST_F(TeardownUnderLoadTest, CallbacksAndDeviceEventsArrivingDuringTeardownReachNoDestroyedObject) {
    // Connections of the modem, which the teardown hangs up and waits for.
    std::vector<uint32_t> listed;
    for (const char* profile : {"First", "Second"}) {
        listed.push_back(OSDIALUPSIM_AddExternalConnection(profile, kModemName, "Modem"));
    }
    ASSERT_TRUE(WaitForLibraryIdle());
    OSDIALUPSIM_ClearCallRecord();

    Churn churn;
    ASSERT_TRUE(WaitUntil([&] { return churn.Rounds() > 10; }));
    // A device initialisation starts just ahead of the teardown; power events keep coming.
    ASSERT_TRUE(m_host.DeviceMgr().Replug());
    std::atomic<bool> bStopDevice{false};
    Background device([&] {
        while (!bStopDevice.load()) {
            m_host.DeviceMgr().Wakeup();
            m_host.DeviceMgr().PostDeviceMgrEvent(kEventDevicePowerManagement, {2});
            m_host.DeviceMgr().WaitIdle(1000);
        }
    });

    const uint64_t took = DestroyUnderWatch();
    // Keep the load up a little past the teardown: late events must find nothing.
    const int roundsAtTeardown = churn.Rounds();
    EXPECT_TRUE(WaitUntil([&] { return churn.Rounds() > roundsAtTeardown + 20; }));
    churn.Stop();
    bStopDevice.store(true);
    EXPECT_TRUE(WaitUntil([&] { return device.Done(); }));

    // Each hang-up polls for the end of its connection, at most kHangUpWaitMs; nothing waits
    // longer and nothing is killed.
    EXPECT_LE(took, kUnkilledBoundMs + 2 * kHangUpWaitMs);
    EXPECT_FALSE(m_traces.Has(1, "CDialUpServiceImpl::OnDestroy() : a notification thread was killed"));
    for (uint32_t handle : listed) {
        EXPECT_NE(CallIndex("OS_DIALUP_Disconnect(handle=" + std::to_string(handle) + ")", false), -1);
    }
    EXPECT_LT(m_handler.LastCall(), m_nTornDown.load());
    for (const std::string& text : TracesAfterTeardown()) {
        EXPECT_TRUE(text == "CDialUpServiceImpl::RegisterCallBack() begin!" ||
                    text == "CDialUpServiceImpl::DialupCallBack() begin!" ||
                    text == "CDialUpServiceImpl::DialupCallBack(), in Cancel process!")
            << "traced after teardown: " << text;
    }
    ExpectNothingLeftBehind();
}

// A device initialisation that is still running when the plug-in is destroyed still uses the
// OS dial-up library and posts what it found: it must be over before the library is let go and
// before the service frees what is queued.
TEST_F(TeardownUnderLoadTest, ADeviceInitialisationStillRunningEndsBeforeTheLibraryIsLetGo) {
    // Nothing is listed, so nothing in the teardown itself moves the virtual clock: it moves only
    // when the teardown waits for the initialisation.
    g_modemNameHold.bArmed.store(true);
    ASSERT_TRUE(m_host.DeviceMgr().Replug());
    ASSERT_TRUE(WaitUntil([] { return g_modemNameHold.bEntered.load(); }));
    ASSERT_TRUE(m_host.DeviceMgr().WaitIdle(5000));
    OSDIALUPSIM_ClearCallRecord();

    const uint64_t before = m_clock.NowMs();
    const uint64_t took = DestroyUnderWatch([&] {
        // Let the initialisation go once the teardown is done with the library or waits for it.
        EXPECT_TRUE(WaitUntil([&] {
            return m_traces.Count("CDialUpServiceImpl::OnDestroy() succed!") > 0 || m_clock.NowMs() >= before + 160;
        }));
        g_modemNameHold.Release();
    });
    EXPECT_LE(took, kKillHighMs);
    const int enumerated = CallIndex("OS_DIALUP_EnumConnections", true);
    const int freed = CallIndex("OS_DIALUP_Free", false);
    EXPECT_NE(freed, -1);
    // Under the virtual clock the teardown's wait for it lasts only a moment of real time; a
    // machine too busy to run it meanwhile sees it killed instead, before it enumerates.
    if (enumerated != -1) {
        EXPECT_LT(enumerated, freed) << "the initialisation used the library after it was let go";
    }
    EXPECT_FALSE(m_traces.Has(1, "InitThread: exception"));
    ExpectNothingLeftBehind();
}

// A modem that never answers keeps the device initialisation inside the OS dial-up library. The
// teardown kills it within its bound; the kill unwinds through every catch-all on that thread,
// and one that swallowed the unwind would abort the whole host.
TEST_F(TeardownUnderLoadTest, AnInitialisationStuckInTheLibraryIsKilledWithoutEndingTheHost) {
    g_modemNameHold.bArmed.store(true);
    ASSERT_TRUE(m_host.DeviceMgr().Replug());
    ASSERT_TRUE(WaitUntil([] { return g_modemNameHold.bEntered.load(); }));
    ASSERT_TRUE(m_host.DeviceMgr().WaitIdle(5000));
    OSDIALUPSIM_ClearCallRecord();

    const uint64_t took = DestroyUnderWatch();  // never released: only a kill ends it
    EXPECT_GE(took, kKillLowMs);
    EXPECT_LE(took, kKillHighMs);
    EXPECT_NE(CallIndex("OS_DIALUP_Free", false), -1);
    EXPECT_EQ(CallIndex("OS_DIALUP_EnumConnections", true), -1) << "the killed initialisation went on";
    EXPECT_FALSE(m_traces.Has(1, "InitThread: exception"));
    g_modemNameHold.Reset();
    ExpectNothingLeftBehind();
}

// A handler that never returns holds the status worker inside its call, while messages keep
// coming for the other worker, which then waits for the handler lock. The stop procedure kills
// the stuck worker as the last resort; neither worker may outlive the service.
TEST_F(TeardownUnderLoadTest, AHandlerThatNeverReturnsIsKilledWithinItsBoundWhileCallbacksKeepArriving) {
    StuckStatusHandler stuck;
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&stuck), 1);
    Impl()->PostDialUpStatus(u"Blocked", u"", kConnectStateDisconnected);
    ASSERT_TRUE(WaitUntil([&] { return stuck.m_bEntered.load(); }));

    Churn churn;
    ASSERT_TRUE(WaitUntil([&] { return churn.Rounds() > 10; }));
    const int callsBefore = m_handler.Calls();

    const uint64_t took = DestroyUnderWatch();
    churn.Stop();
    // One bound for the worker stuck in the handler; the one behind it may cost a second bound
    // (it cannot be killed while it waits for the lock) and a few polls while it leaves, never a
    // third bound.
    EXPECT_GE(took, kKillLowMs);
    EXPECT_LE(took, 2 * kKillHighMs + 10 * kStopPollMs);
    EXPECT_TRUE(m_traces.Has(1, "CDialUpServiceImpl::OnDestroy() : a notification thread was killed"));
    EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::OnDestroy() succed!"));
    // Nothing more reached the other handler once the status worker was stuck (it holds the
    // handler lock), and nothing at all after the teardown.
    EXPECT_EQ(m_handler.Calls(), callsBefore);
    EXPECT_LT(m_handler.LastCall(), m_nTornDown.load());
    ExpectNothingLeftBehind();
}

// A progress report that is already inside the service when the teardown begins queues its
// message and then looks at the message worker, while the teardown stops and deletes that
// worker. Held between the two, the report must find either a worker that still exists or none.
TEST_F(TeardownUnderLoadTest, APostRacingTheTeardownNeverTouchesTheDeletedMessageWorker) {
    g_postHold.pTraces.store(&m_traces);
    Background progress([] {
        g_postHold.holder.store(std::this_thread::get_id());
        g_postHold.bArmed.store(true);
        CDialUpServiceImpl::DialupCallBack(OS_DIALUP_OpeningPort, 0);
        g_postHold.holder.store(std::thread::id());
    });
    ASSERT_TRUE(WaitUntil([] { return g_postHold.bEntered.load(); }));

    const uint64_t took = DestroyUnderWatch();
    EXPECT_TRUE(WaitUntil([&] { return progress.Done(); }));
    EXPECT_FALSE(g_postHold.bUsedDeletedWorker.load()) << "the post used the message worker after it was deleted";
    EXPECT_LE(took, kUnkilledBoundMs);
    EXPECT_EQ(m_traces.Count(kCallbackNotReturned), 0);
    EXPECT_LT(m_handler.LastCall(), m_nTornDown.load());
    ExpectNothingLeftBehind();
}

// A dial error asks the host's notice service, and a host whose notice is a dialog on the thread
// that runs the teardown cannot answer it first. The teardown waits its one bound for that
// callback and goes on; the service stays allocated until the callback has left it, and a fresh
// service built meanwhile neither finds the old one nor waits for its callback.
TEST_F(TeardownUnderLoadTest, ACallbackStillInsideAfterTheDrainBoundKeepsItsServiceUntilItLeaves) {
    DialogNotice notice;
    m_host.Container().Register<IHostNotice>(HOSTNOTICE_PLUGIN_GUID, kHostNoticeInterfaceNo, &notice);
    const CDialUpServiceImpl* const first = Impl();
    Background dialError([] { CDialUpServiceImpl::DialupCallBack(OS_DIALUP_ConnectDevice, 678); });
    const AnswerOnExit answerOnExit{notice};
    ASSERT_TRUE(WaitUntil([&] { return notice.Shown(); }));

    const uint64_t took = DestroyUnderWatch();
    const uint64_t firstTornDown = m_nTornDown.load();
    // One bound: not one in the teardown and another one in the destructor.
    EXPECT_GE(took, kCallbackDrainMs);
    EXPECT_LT(took, 2 * kCallbackDrainMs);
    EXPECT_EQ(m_traces.Count(kCallbackNotReturned), 1);
    EXPECT_TRUE(m_traces.Has(1, kServiceKeptForCallback));
    EXPECT_FALSE(dialError.Done());

    CreateService();
    EXPECT_NE(Impl(), first);
    const uint64_t tookFresh = DestroyUnderWatch();
    EXPECT_LE(tookFresh, kUnkilledBoundMs);
    EXPECT_EQ(m_traces.Count(kCallbackNotReturned), 1);
    EXPECT_FALSE(m_traces.Has(2, kServiceFreedByCallback));

    notice.Answer();
    EXPECT_TRUE(WaitUntil([&] { return dialError.Done(); }));
    EXPECT_TRUE(m_traces.Has(2, kServiceFreedByCallback));
    EXPECT_LT(m_handler.LastCall(), firstTornDown);
    ExpectNothingLeftBehind();
}
