// Event handlers, the two notification queues and their workers, and the host notice.
//
// To run the service short of memory, this program replaces the global allocation functions
// with ones that can fail a chosen allocation of one thread, and puts its own TraceSrv_Trace in
// front of the trace library's, so that a trace line (which the test's capture allocates for) is
// never the allocation that fails.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Interface/PluginIds.h"
#include "NetConnectStatusImpl.h"
#include "SelvatMgrControl.h"
#include "ServiceFixture.h"
#include "TraceSrv.h"

namespace {

// 0: no failure; n: the n-th allocation of this thread from now on, traces not counted, fails.
thread_local int t_nFailAllocation = 0;
// Advances only while a failure is armed and no trace is running, because the test in Allocate
// stops at the first condition that does not hold.
thread_local int t_nAllocations = 0;
// A depth, raised and lowered by TraceSrv_Trace. While it is above zero, allocations on this
// thread are neither counted nor failed.
thread_local int t_nInTrace = 0;
// Shared by all threads and never set back, so a test compares it with the value it read
// beforehand.
std::atomic<int> g_nFailedAllocations{0};

// Every operator new form replaced below ends up here. With a failure armed for n = 2, the first
// allocation makes the count 1 and goes through, the second makes it 2 and throws, and the third
// succeeds again because the failure has disarmed itself.
void* Allocate(std::size_t size) {
    if (t_nFailAllocation > 0 && t_nInTrace == 0 && ++t_nAllocations == t_nFailAllocation) {
        // Disarmed before the throw, so that code running while the exception unwinds, or in its
        // handler, can allocate normally.
        t_nFailAllocation = 0;
        g_nFailedAllocations.fetch_add(1);
        throw std::bad_alloc();
    }
    // malloc may answer a request for zero bytes with null, but operator new must return a
    // non-null pointer, so at least one byte is asked for.
    void* const memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

// The nothrow forms report failure as null. The exception has to be caught here, since leaving a
// noexcept function with one ends the program; a forced failure therefore shows up as null to
// callers of these forms.
void* AllocateNoThrow(std::size_t size) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Fails the n-th allocation this thread makes while it lives.
class AllocationFailure {
public:
    // The count goes back to zero before the failure is armed, so n is relative to this point. The
    // state belongs to the constructing thread: a worker of the service running at the same time
    // is not affected. Only one instance may live on a thread at a time, since they would share
    // the same counters.
    explicit AllocationFailure(int n) {
        t_nAllocations = 0;
        t_nFailAllocation = n;
    }
    // Needed when the scope made fewer than n allocations: the armed failure would otherwise hit
    // some later, unrelated allocation of this thread.
    ~AllocationFailure() { t_nFailAllocation = 0; }
    AllocationFailure(const AllocationFailure&) = delete;
    AllocationFailure& operator=(const AllocationFailure&) = delete;
};

}  // namespace

// These definitions replace the library's for the whole program, not just for this test. The array
// and nothrow forms are given too, so that their allocations are counted like the plain ones and
// every block comes from malloc, which the deletes below rely on.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
// The replacements are one matched pair over malloc and free; once g++ has inlined them into
// each other's callers it takes the free for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// free accepts null, so deleting a null pointer needs no check. The size that the sized forms
// receive is of no use to free and is ignored.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

extern "C" void DIALUP_CALL TraceSrv_Trace(int level, const char* module, const char* text) {
    using TraceFunction = void(DIALUP_CALL*)(int, const char*, const char*);
    // Raised before the lookup below, so that whatever dlsym and the first-time initialisation
    // allocate is left out of the count as well.
    ++t_nInTrace;
    // RTLD_NEXT asks for the next definition after this one in the search order, which is the
    // trace library's; a plain lookup could find this function again and recurse. The static is
    // initialised once, even if several threads trace at the same time. If nothing is found, the
    // trace is dropped.
    static const auto library = reinterpret_cast<TraceFunction>(dlsym(RTLD_NEXT, "TraceSrv_Trace"));
    if (library != nullptr) {
        library(level, module, text);
    }
    --t_nInTrace;
}

// Found by argument-dependent lookup, so they live beside SeenStatus.
static bool operator==(const SeenStatus& left, const SeenStatus& right) {
    // The vectors of records in the EXPECT_EQ checks are compared element by element through this,
    // so a record matches only if all four fields do.
    return left.profileName == right.profileName && left.deviceName == right.deviceName &&
           left.state == right.state && left.deviceType == right.deviceType;
}

// GoogleTest calls this to show a record in a failure message. The names are converted because a
// narrow stream cannot print the wide strings as text.
static void PrintTo(const SeenStatus& status, std::ostream* os) {
    *os << "{" << WStringToMultiByte(status.profileName, 0) << ", " << WStringToMultiByte(status.deviceName, 0)
        << ", state " << status.state << ", type " << status.deviceType << "}";
}

namespace {

// These texts must match what the service traces, character for character. Some tests compare the
// complete list of traces, so rewording a trace in the service means changing it here too.
const char* const kRegisterBegin = "CDialUpServiceImpl::RegisterNetConnectEvent() begin!";
const char* const kRegisterNew = "CDialUpServiceImpl::RegisterNetConnectEvent() pEventHandler is not existed!";
const char* const kUnregisterBegin = "CDialUpServiceImpl::UnRegisterNetConnectEvent() begin!";
const char* const kUnregisterEnd = "CDialUpServiceImpl::UnRegisterNetConnectEvent() success end!";
const char* const kStartMsgThread = "CDialUpServiceImpl::PostSendingString() :m_pSendConnectMsgThread->StartThread";
const char* const kPostStatusBegin = "CDialUpServiceImpl::PostSendingStatus() begin!";
const char* const kPostStatusEnd = "CDialUpServiceImpl::PostSendingStatus() end!";
const char* const kMsgHandlerException = "CDialUpServiceImpl::DoSendConnectMsgThread() : event handler exception";
const char* const kStatusHandlerException = "CDialUpServiceImpl::DoSendConnectStatusThread() : event handler exception";
const char* const kReopenSuccess = "CDialUpServiceImpl::DoSendConnectStatusThread(): reopen modem port successful!";

// The number is the plain decimal value of the state, so a state of 1 gives a text ending in ":
// 1".
std::string StateTrace(int32_t state) {
    return "CDialUpServiceImpl::DoSendConnectStatusThread() : " + std::to_string(state);
}

ConnectStatus MakeRecord(const WideString& profile, const WideString& device, int32_t state) {
    ConnectStatus record;
    record.wstrProfileName = profile;
    record.wstrDeviceName = device;
    // The type is fixed, which is why the expectations for records made here all carry
    // kDeviceTypeDialUp.
    record.wstrDeviceType = g_wstrDialUpType;
    record.enConnectState = state;
    return record;
}

// A record set that counts its release, so a test can tell when the status worker is done
// with it even when nobody listens.
class ReleaseCountingStatus : public CNetConnectStatusImpl {
public:
    // The counter is only referred to, and the status worker may release the set long after the
    // post returned. The counter must therefore outlive the set, so tests wait for the count or
    // destroy the service before the counter goes out of scope.
    explicit ReleaseCountingStatus(std::atomic<int>& released) : m_released(released) {}
    void DIALUP_CALL Release() override {
        // Counted first, because the object may no longer exist once the base class has released
        // it. A test that sees the count knows that the worker has finished using the records.
        m_released.fetch_add(1);
        CNetConnectStatusImpl::Release();
    }

private:
    std::atomic<int>& m_released;
};

// The two callbacks throw different kinds of exception, one derived from std::exception and one
// not, so that each worker is tried with its own kind. The call is counted before the throw, so
// failed calls are included.
class ThrowingHandler : public INetConnectEvent {
public:
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus*) override {
        m_nCalls.fetch_add(1);
        throw std::runtime_error("host handler failed");
    }
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar*) override {
        m_nCalls.fetch_add(1);
        // A plain int is not caught by a handler for std::exception, so the message worker has to
        // catch everything to survive this.
        throw 42;
    }
    std::atomic<int> m_nCalls{0};
};

// Counts how many handler calls run at the same moment, across every instance sharing the
// counters. Each call lingers a little so that an overlap has a chance to show.
class OverlapHandler : public INetConnectEvent {
public:
    // Both counters belong to the test and are shared by its handlers, so an overlap between two
    // different handlers is noticed as well as one within a single handler.
    OverlapHandler(std::atomic<int>& inside, std::atomic<int>& maxInside) : m_inside(inside), m_maxInside(maxInside) {}
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus*) override {
        Visit();
        m_nStatuses.fetch_add(1);
        return 0;
    }
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar*) override {
        Visit();
        m_nMessages.fetch_add(1);
        return 0;
    }
    std::atomic<int> m_nStatuses{0};
    std::atomic<int> m_nMessages{0};

private:
    void Visit() {
        // fetch_add returns the value before the addition, so one is added to include this call:
        // the first visitor gets 1, a second one overlapping it gets 2.
        const int now = m_inside.fetch_add(1) + 1;
        int seen = m_maxInside.load();
        // Raises the maximum without losing a larger value from another thread. A failed exchange
        // reloads seen, and the loop ends once the stored value is at least now. With a stored 1
        // and now = 2, it stores 2; if another thread stored 3 first, it stops and leaves the 3.
        while (now > seen && !m_maxInside.compare_exchange_weak(seen, now)) {
        }
        for (int i = 0; i < 200; ++i) {
            std::this_thread::yield();
        }
        m_inside.fetch_sub(1);
    }
    std::atomic<int>& m_inside;
    std::atomic<int>& m_maxInside;
};

// Notes every call that begins after the test declared the handler gone.
class LateCallDetector : public INetConnectEvent {
public:
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus*) override {
        Visit();
        return 0;
    }
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar*) override {
        Visit();
        return 0;
    }
    std::atomic<bool> m_bGone{false};
    std::atomic<int> m_nCalls{0};
    std::atomic<int> m_nLateCalls{0};

private:
    void Visit() {
        // The flag is read on entry, so a call that began before the test raised it does not count
        // as late, even if it ends afterwards.
        if (m_bGone.load()) {
            m_nLateCalls.fetch_add(1);
        }
        m_nCalls.fetch_add(1);
        // Gives other threads a chance to run while the call is still in progress, which makes a
        // removal that does not wait more likely to be caught.
        std::this_thread::yield();
    }
};

// Both kinds of notification go into one counter and nothing is stored, so a test can compare the
// count with the total number of items posted.
class CountingHandler : public INetConnectEvent {
public:
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus*) override {
        m_nCalls.fetch_add(1);
        return 0;
    }
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar*) override {
        m_nCalls.fetch_add(1);
        return 0;
    }
    std::atomic<int> m_nCalls{0};
};

// On the notification "go" it calls back into the service: a hang-up, a status query, a new
// registration and two removals, one of them itself.
class ReentrantHandler : public RecordingHandler {
public:
    // bOnStatus chooses which worker's thread the calls back into the service are made from. None
    // of the pointers is owned; service, newcomer and victim must outlive this handler's
    // registration.
    ReentrantHandler(IDialUpService* service, bool bOnStatus, INetConnectEvent* newcomer, INetConnectEvent* victim)
        : m_pService(service), m_bOnStatus(bOnStatus), m_pNewcomer(newcomer), m_pVictim(victim) {}

    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus* pStatus) override {
        // Decided before the base class records the set, because recording walks it to the end and
        // the current record would then no longer be the first. The null check comes before the
        // string is built, which null would not allow. A snapshot for \"Office\" at registration
        // is not \"go\" and triggers nothing.
        const bool bGo = m_bOnStatus && pStatus->GetProfileName() != nullptr &&
                         std::u16string(pStatus->GetProfileName()) == u"go";
        RecordingHandler::OnNetConnectStatus(pStatus);
        if (bGo) {
            Act();
        }
        return 0;
    }
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar* pwszMessage) override {
        // Recorded before acting, so the \"go\" itself is already in the list when the test sees
        // m_bDone.
        RecordingHandler::OnNetConnectMessage(pwszMessage);
        if (!m_bOnStatus && std::u16string(pwszMessage) == u"go") {
            Act();
        }
        return 0;
    }

    // Written before m_bDone is raised, read after it is seen.
    int32_t m_iDisconnect = -1;
    std::u16string m_strListedProfile;
    // The results start at -1, which is neither of the values the test expects (0 and 1), so a
    // call that was never made cannot pass for one that was.
    int32_t m_iRegister = -1;
    int32_t m_iUnregisterOther = -1;
    int32_t m_iUnregisterSelf = -1;
    std::atomic<bool> m_bDone{false};

private:
    // Runs on a worker's thread in the middle of a delivery. A service that held a lock needed by
    // these calls, or that made a removal wait for the delivery in progress even from inside it,
    // would hang here, and the test would time out waiting for m_bDone.
    void Act() {
        // Comes before the registration of the newcomer on purpose. What this hang-up reports is
        // only queued while the present delivery runs, so the newcomer, registered a moment later,
        // still receives it.
        m_iDisconnect = m_pService->Disconnect(u"Nobody");
        if (INetConnectStatus* pStatus = m_pService->GetConnectStatus()) {
            if (pStatus->GetProfileName() != nullptr) {
                m_strListedProfile = pStatus->GetProfileName();
            }
            // The set from GetConnectStatus belongs to the caller and has to be given back. The
            // profile name was copied into a string first, as the pointer may not outlast the set.
            pStatus->Release();
        }
        m_iRegister = m_pService->RegisterNetConnectEvent(m_pNewcomer);
        m_iUnregisterOther = m_pService->UnRegisterNetConnectEvent(m_pVictim);
        // Its own removal comes last, so that the other calls are made by a handler that is still
        // registered.
        m_iUnregisterSelf = m_pService->UnRegisterNetConnectEvent(this);
        // Stored after all results. A thread that loads true from this atomic also sees the plain
        // fields written before it, so they need no lock.
        m_bDone.store(true);
    }

    IDialUpService* m_pService;
    bool m_bOnStatus;
    INetConnectEvent* m_pNewcomer;
    INetConnectEvent* m_pVictim;
};

// Handlers are locals of the tests, so a test that leaves one registered destroys the service
// itself before the handler goes.
class NotificationTest : public ServiceTest {
protected:
    // A connection on the current modem that the service has listed and already reported, so
    // that no report of it is still on its way to a handler registered afterwards.
    void BringUpConnection(const char* profile) {
        // The probe is registered before the connection is added, so it cannot miss the report,
        // and is removed again before it goes out of scope. A failing ASSERT_ here leaves only
        // this helper, not the test that called it.
        RecordingHandler probe;
        ASSERT_EQ(m_pService->RegisterNetConnectEvent(&probe), 1);
        ASSERT_NE(OSDIALUPSIM_AddExternalConnection(profile, kModemName, "Modem"), 0u);
        ASSERT_TRUE(WaitForLibraryIdle());
        ASSERT_TRUE(probe.WaitForStatuses(1));
        ASSERT_EQ(m_pService->UnRegisterNetConnectEvent(&probe), 1);
    }
};

// What a handler should see of a connection brought up by BringUpConnection(\"Office\"), compared
// by value with the recorded snapshots.
const SeenStatus kOfficeUp{u"Office", u"Simulated Modem", kConnectStateConnected, kDeviceTypeDialUp};

}  // namespace

TEST_F(NotificationTest, RegisteringTwiceGivesTwoSnapshotsButOneEntry) {
    CreateService();
    BringUpConnection("Office");
    m_traces.Clear();

    RecordingHandler handler;
    EXPECT_EQ(m_pService->RegisterNetConnectEvent(&handler), 1);
    // There is no wait here: the snapshot has to be delivered by the time the registration
    // returns.
    EXPECT_EQ(handler.Statuses(), (std::vector<std::vector<SeenStatus>>{{kOfficeUp}}));
    EXPECT_EQ(m_pService->RegisterNetConnectEvent(&handler), 1);
    EXPECT_EQ(handler.Statuses(), (std::vector<std::vector<SeenStatus>>{{kOfficeUp}, {kOfficeUp}}));
    // The trace for a new entry comes only from the first registration, while the success trace
    // comes from both. That separates one entry with two snapshots from two entries.
    EXPECT_EQ(m_traces.Count(kRegisterNew), 1);
    EXPECT_EQ(m_traces.Count("CDialUpServiceImpl::RegisterNetConnectEvent() success end!"), 2);

    // One entry: every text arrives once.
    Impl()->PostSendingString(u"7500");
    Impl()->PostSendingString(u"7501");
    ASSERT_TRUE(handler.WaitForMessages(2));
    EXPECT_EQ(handler.Messages(), (std::vector<std::u16string>{u"7500", u"7501"}));

    // And one removal takes it out.
    EXPECT_EQ(m_pService->UnRegisterNetConnectEvent(&handler), 1);
    // The absence of a call cannot be waited for, so a second handler shows when 7502 has been
    // delivered. Handlers are called in the order of registration, so the first one, if still
    // listed, would have received it earlier and its count would be 3.
    RecordingHandler witness;
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&witness), 1);
    Impl()->PostSendingString(u"7502");
    ASSERT_TRUE(witness.WaitForMessages(1));
    EXPECT_EQ(handler.Messages().size(), 2u);
    DestroyService();
}

TEST_F(NotificationTest, RegisteringWithNoConnectionGivesNoSnapshot) {
    CreateService();
    RecordingHandler handler;
    EXPECT_EQ(m_pService->RegisterNetConnectEvent(&handler), 1);
    EXPECT_TRUE(handler.Statuses().empty());
    // Not even a call with an empty record set is made; Entered() would count one.
    EXPECT_EQ(handler.Entered(), 0);
    DestroyService();
}

TEST_F(NotificationTest, NullHandlersAreRefused) {
    CreateService();
    m_traces.Clear();
    EXPECT_EQ(m_pService->RegisterNetConnectEvent(nullptr), 0);
    // A null handler gives 0 on both calls. The trace list below also shows that the removal stops
    // before its success trace.
    EXPECT_EQ(m_pService->UnRegisterNetConnectEvent(nullptr), 0);
    EXPECT_EQ(m_traces.Texts(),
              (std::vector<std::string>{kRegisterBegin, "Event Handler = 0", kUnregisterBegin,
                                        "CDialUpServiceImpl::UnRegisterNetConnectEvent() : 0 == pEventHandler"}));
    EXPECT_TRUE(m_traces.Has(2, "Event Handler = 0"));
}

TEST_F(NotificationTest, RemovingAnUnknownHandlerChangesNothing) {
    CreateService();
    RecordingHandler registered;
    RecordingHandler stranger;
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&registered), 1);
    m_traces.Clear();

    // Removing a handler that is not registered counts as success: the result is 1 and the end
    // trace is written, just as for a real removal. A caller cannot tell the two apart.
    EXPECT_EQ(m_pService->UnRegisterNetConnectEvent(&stranger), 1);
    EXPECT_EQ(m_traces.Texts(), (std::vector<std::string>{kUnregisterBegin, kUnregisterEnd}));

    Impl()->PostSendingString(u"7503");
    ASSERT_TRUE(registered.WaitForMessages(1));
    EXPECT_EQ(registered.Messages(), (std::vector<std::u16string>{u"7503"}));
    EXPECT_TRUE(stranger.Messages().empty());
    DestroyService();
}

TEST_F(NotificationTest, AnEmptyTextIsDroppedWithoutStartingTheWorker) {
    CreateService();
    RecordingHandler handler;
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&handler), 1);
    m_traces.Clear();

    Impl()->PostSendingString(u"");
    // Not a single trace is written for an empty text, so neither a worker was started nor
    // anything queued with a message about it.
    EXPECT_TRUE(m_traces.Texts().empty());

    Impl()->PostSendingString(u"7504");
    // The worker is started by the first text that is really queued. The count is read without
    // waiting, so the trace must be written by the posting thread.
    EXPECT_EQ(m_traces.Count(kStartMsgThread), 1);
    Impl()->PostSendingString(u"7505");
    ASSERT_TRUE(handler.WaitForMessages(2));
    EXPECT_EQ(handler.Messages(), (std::vector<std::u16string>{u"7504", u"7505"}));
    DestroyService();
}

TEST_F(NotificationTest, ANullRecordSetIsIgnoredAfterTheBeginTrace) {
    CreateService();
    RecordingHandler handler;
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&handler), 1);
    m_traces.Clear();

    // The end trace is missing because the post gives up once it sees null. The record set posted
    // next must be the only one the handler gets, which shows that null did not reach the queue as
    // an empty entry.
    Impl()->PostSendingStatus(nullptr);
    EXPECT_EQ(m_traces.Texts(), (std::vector<std::string>{kPostStatusBegin}));

    Impl()->PostDialUpStatus(u"After", u"Modem", kConnectStateConnected);
    ASSERT_TRUE(handler.WaitForStatuses(1));
    EXPECT_EQ(handler.Statuses(), (std::vector<std::vector<SeenStatus>>{
                                      {{u"After", u"Modem", kConnectStateConnected, kDeviceTypeDialUp}}}));
    DestroyService();
}

// Memory runs out while a record set is posted. Whichever allocation of the post fails, the
// record set is released exactly once: by the post when it never reached the queue, otherwise by
// the worker that delivers it (started by the next post when the failed one could not start it).
TEST_F(NotificationTest, ARecordSetThatCannotBeQueuedForLackOfMemoryIsReleased) {
    // Keeps the loop finite if the post never gets through without reaching the failing
    // allocation. If a post makes 3 allocations, rounds 1 to 3 fail one each, round 4 fails none
    // and breaks with failing at 4. If every round fails, the loop leaves failing at 17 and the
    // check on the upper limit reports it.
    constexpr int kMostAllocations = 16;
    int failing = 1;
    for (; failing <= kMostAllocations; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " of the post fails");
        CreateService();
        RecordingHandler handler;
        ASSERT_EQ(m_pService->RegisterNetConnectEvent(&handler), 1);
        std::atomic<int> released{0};
        // Both sets are built before any failure is armed, so their own allocations are not part
        // of the count. The unique_ptr frees the set should adding the record throw; after
        // release() the post takes over ownership.
        const auto makeStatus = [&released](const WideString& profile) {
            std::unique_ptr<CNetConnectStatusImpl> pStatus(new ReleaseCountingStatus(released));
            pStatus->AddStatus(MakeRecord(profile, u"Simulated Modem", kConnectStateConnected));
            return pStatus.release();
        };
        INetConnectStatus* const pShort = makeStatus(u"Short of memory");
        INetConnectStatus* const pAfter = makeStatus(u"Memory back");

        const int failedBefore = g_nFailedAllocations.load();
        {
            // Lives only for this one post, so the failure hits neither the preparations nor the
            // second post.
            const AllocationFailure failure(failing);
            EXPECT_NO_THROW(Impl()->PostSendingStatus(pShort));
        }
        // The counter has moved only if the chosen allocation was reached. This is also how the
        // loop finds out that it has tried them all.
        const bool bFailed = g_nFailedAllocations.load() > failedBefore;
        // This post has memory again. If the first set was queued but its worker could not be
        // started, this one starts it, and both sets get released.
        Impl()->PostSendingStatus(pAfter);
        EXPECT_TRUE(dialup_test::WaitUntil([&] { return released.load() == 2; }));
        // Only one delivery is certain, that of the second set. Whether the first one arrives too
        // depends on which allocation failed.
        EXPECT_TRUE(handler.WaitForStatuses(1));
        DestroyService();
        // Checked again after the service is gone, because a set released by the post but left in
        // the queue would be released a second time during the shutdown.
        EXPECT_EQ(released.load(), 2);
        if (!bFailed) {
            break;  // the post made fewer allocations than this: every one has failed once
        }
    }
    EXPECT_GT(failing, 1) << "no allocation of the post was made to fail";
    EXPECT_LE(failing, kMostAllocations) << "the post still allocated after " << kMostAllocations;
}

TEST_F(NotificationTest, PostDialUpStatusDeliversOneDialUpRecord) {
    CreateService();
    RecordingHandler handler;
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&handler), 1);
    m_traces.Clear();

    Impl()->PostDialUpStatus(u"Work", u"ADSL Box", kConnectStateAlreadyConnected);
    // Both traces are counted right after the call without waiting, so they have to come from the
    // posting thread and not from the worker.
    EXPECT_EQ(m_traces.Count(kPostStatusBegin), 1);
    EXPECT_EQ(m_traces.Count(kPostStatusEnd), 1);
    ASSERT_TRUE(handler.WaitForStatuses(1));
    // The record is of the dial-up kind whatever the device.
    EXPECT_EQ(handler.Statuses(), (std::vector<std::vector<SeenStatus>>{
                                      {{u"Work", u"ADSL Box", kConnectStateAlreadyConnected, kDeviceTypeDialUp}}}));
    DestroyService();
}

TEST_F(NotificationTest, EveryHandlerStartsOnTheFirstRecord) {
    CreateService();
    // Each recording handler walks the set to its end.
    RecordingHandler first;
    RecordingHandler second;
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&first), 1);
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&second), 1);
    m_traces.Clear();

    std::unique_ptr<CNetConnectStatusImpl> pStatus(new CNetConnectStatusImpl());
    pStatus->AddStatus(MakeRecord(u"Home", u"Modem A", kConnectStateConnected));
    pStatus->AddStatus(MakeRecord(u"Work", u"Modem B", kConnectStateDisconnected));
    pStatus->AddStatus(MakeRecord(u"Away", u"Modem C", kConnectStateDialFailed));
    Impl()->PostSendingStatus(pStatus.release());

    // Waiting for the second handler is enough: it is called after the first, so the first has its
    // set already.
    ASSERT_TRUE(second.WaitForStatuses(1));
    const std::vector<SeenStatus> all = {{u"Home", u"Modem A", kConnectStateConnected, kDeviceTypeDialUp},
                                         {u"Work", u"Modem B", kConnectStateDisconnected, kDeviceTypeDialUp},
                                         {u"Away", u"Modem C", kConnectStateDialFailed, kDeviceTypeDialUp}};
    EXPECT_EQ(first.Statuses(), (std::vector<std::vector<SeenStatus>>{all}));
    EXPECT_EQ(second.Statuses(), (std::vector<std::vector<SeenStatus>>{all}));
    // One trace per handler, each with the state of the first record: two handlers, two traces. No
    // record here has kConnectStateNone, so a trace with it would mean that a handler's turn did
    // not start on a record.
    EXPECT_EQ(m_traces.Count(StateTrace(kConnectStateConnected)), 2);
    EXPECT_EQ(m_traces.Count(StateTrace(kConnectStateNone)), 0);
    DestroyService();
}

struct ReopenCase {
    const char* active;  // null: the setting is not there
    int32_t state;
    // At most 3, the size of the handler array in the test.
    int handlers;
    int expectedOpens;
};

TEST_F(NotificationTest, TheModemPortIsReopenedOncePerRecordSetThatReportsADownConnection) {
    // The rows vary three things. Only the exact text \"1\" switches the reopening on, so \"01\",
    // an empty text and a missing setting do not. Only the disconnected and dial-failed states ask
    // for it. The number of handlers makes no difference: with none the port is still opened once,
    // and with three it is not opened three times.
    const ReopenCase cases[] = {
        {"1", kConnectStateDisconnected, 0, 1},  {"1", kConnectStateDisconnected, 1, 1},
        {"1", kConnectStateDisconnected, 3, 1},  {"1", kConnectStateDialFailed, 0, 1},
        {"1", kConnectStateDialFailed, 1, 1},    {"1", kConnectStateDialFailed, 3, 1},
        {"1", kConnectStateConnected, 0, 0},     {"1", kConnectStateConnected, 3, 0},
        {"1", kConnectStateDialled, 1, 0},       {"1", kConnectStateDialled, 3, 0},
        {"01", kConnectStateDisconnected, 1, 0}, {"01", kConnectStateDialFailed, 3, 0},
        {"", kConnectStateDisconnected, 3, 0},   {"", kConnectStateDialFailed, 0, 0},
        {nullptr, kConnectStateDisconnected, 1, 0},
    };
    for (const ReopenCase& c : cases) {
        SCOPED_TRACE(std::string("active=") + (c.active == nullptr ? "(none)" : "\"" + std::string(c.active) + "\"") +
                     " state=" + std::to_string(c.state) + " handlers=" + std::to_string(c.handlers));
        // The open count and the settings would otherwise carry over from the row before. The
        // setting is written before the service is created, so the result does not depend on when
        // the service reads it.
        SELVATMGRSIM_Reset();
        m_settings.Clear();
        if (c.active != nullptr) {
            m_settings.Set("PhoneDialUp", "active", c.active);
        }
        CreateService();
        RecordingHandler handlers[3];
        for (int i = 0; i < c.handlers; ++i) {
            ASSERT_EQ(m_pService->RegisterNetConnectEvent(&handlers[i]), 1);
        }
        m_traces.Clear();

        std::atomic<int> released{0};
        std::unique_ptr<CNetConnectStatusImpl> pStatus(new ReleaseCountingStatus(released));
        pStatus->AddStatus(MakeRecord(u"Office", u"Simulated Modem", c.state));
        // A second record in a different state from the down ones. In the connected row with three
        // handlers both records have the traced state, yet 3 traces are expected and not 6, so
        // only the first record is traced for each handler.
        pStatus->AddStatus(MakeRecord(u"Home", u"Simulated Modem", kConnectStateConnected));
        Impl()->PostSendingStatus(pStatus.release());
        // With no handler registered, the release is the only sign that the worker is done. It
        // comes after the reopening and the handler calls, so all counts below are final.
        ASSERT_TRUE(dialup_test::WaitUntil([&] { return released.load() == 1; }));

        EXPECT_EQ(SELVATMGRSIM_GetOpenCount(), c.expectedOpens);
        EXPECT_EQ(m_traces.Count(kReopenSuccess), c.expectedOpens);
        if (c.expectedOpens > 0) {
            EXPECT_EQ(SELVATMGRSIM_GetLastOpenPort(), kModemPort);
        }
        // The state trace comes once per handler, and not at all when nobody listens.
        EXPECT_EQ(m_traces.Count(StateTrace(c.state)), c.handlers);
        // Goes over all three handlers, so those left unregistered are checked to have received
        // nothing.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(handlers[i].Statuses().size(), i < c.handlers ? 1u : 0u);
        }
        DestroyService();
    }
}

TEST_F(NotificationTest, AFailedReopenIsTracedAndTheHandlerStillCalled) {
    SELVATMGRSIM_Reset();
    // A result of 1 from the open call makes the service take the failure path. Exactly one open
    // is expected below, so a failed attempt is not repeated.
    SELVATMGRSIM_SetOpenResult(1);
    m_settings.Set("PhoneDialUp", "active", "1");
    CreateService();
    RecordingHandler handler;
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&handler), 1);

    Impl()->PostDialUpStatus(u"Office", u"Simulated Modem", kConnectStateDisconnected);
    ASSERT_TRUE(handler.WaitForStatuses(1));
    EXPECT_EQ(SELVATMGRSIM_GetOpenCount(), 1);
    EXPECT_TRUE(m_traces.Has(2, "CDialUpServiceImpl::DoSendConnectStatusThread(): reopen modem port failed after "
                                "connection disconnected"));
    EXPECT_EQ(m_traces.Count(kReopenSuccess), 0);
    SELVATMGRSIM_Reset();
    DestroyService();
}

TEST_F(NotificationTest, AHandlerExceptionDropsNoNotification) {
    CreateService();
    ThrowingHandler thrower;
    RecordingHandler handler;
    // The thrower is registered first, so each exception happens before the other handler's turn
    // and would cost it the notification if it ended the delivery.
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&thrower), 1);
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&handler), 1);

    Impl()->PostSendingString(u"7500");
    Impl()->PostSendingString(u"7501");
    Impl()->PostDialUpStatus(u"One", u"Modem", kConnectStateDialled);
    Impl()->PostDialUpStatus(u"Two", u"Modem", kConnectStateDisconnected);

    ASSERT_TRUE(handler.WaitForMessages(2));
    ASSERT_TRUE(handler.WaitForStatuses(2));
    EXPECT_EQ(handler.Messages(), (std::vector<std::u16string>{u"7500", u"7501"}));
    EXPECT_EQ(handler.Statuses(), (std::vector<std::vector<SeenStatus>>{
                                      {{u"One", u"Modem", kConnectStateDialled, kDeviceTypeDialUp}},
                                      {{u"Two", u"Modem", kConnectStateDisconnected, kDeviceTypeDialUp}}}));
    // Two texts and two record sets make four calls, and each worker traces two exceptions. No
    // separate wait is needed, since the thrower is called before the handler whose counts were
    // waited for.
    EXPECT_EQ(thrower.m_nCalls.load(), 4);
    EXPECT_EQ(m_traces.Count(kMsgHandlerException), 2);
    EXPECT_EQ(m_traces.Count(kStatusHandlerException), 2);
    EXPECT_TRUE(m_traces.Has(1, kMsgHandlerException));
    EXPECT_TRUE(m_traces.Has(1, kStatusHandlerException));

    // The thrower stays registered and the workers keep running.
    Impl()->PostSendingString(u"7502");
    ASSERT_TRUE(handler.WaitForMessages(3));
    EXPECT_EQ(thrower.m_nCalls.load(), 5);
    DestroyService();
}

struct BlockedCase {
    const char* name;
    // Chooses which of the two workers is held inside the handler; the other one then has to cope
    // with the handler being busy.
    bool blockInStatus;
};

TEST_F(NotificationTest, PostingNeverWaitsForAHandlerThatIsBusy) {
    const BlockedCase cases[] = {{"blocked in a message", false}, {"blocked in a status", true}};
    for (const BlockedCase& c : cases) {
        SCOPED_TRACE(c.name);
        CreateService();
        RecordingHandler handler;
        ASSERT_EQ(m_pService->RegisterNetConnectEvent(&handler), 1);
        // The next call stays inside the handler until the gate is opened. Entered() reaching 1
        // shows that a worker is really held there before the posting starts.
        handler.CloseGate();
        if (c.blockInStatus) {
            Impl()->PostDialUpStatus(u"First", u"Modem", kConnectStateDialled);
        } else {
            Impl()->PostSendingString(u"7500");
        }
        ASSERT_TRUE(dialup_test::WaitUntil([&] { return handler.Entered() == 1; }));

        std::atomic<bool> bPosted{false};
        // Posting is done on a thread of its own so that a post that blocks makes the wait below
        // fail instead of hanging the test.
        std::thread poster([&] {
            Impl()->PostSendingString(u"7501");
            Impl()->PostDialUpStatus(u"Second", u"Modem", kConnectStateDisconnected);
            Impl()->PostSendingString(u"7502");
            bPosted.store(true);
        });
        EXPECT_TRUE(dialup_test::WaitUntil([&] { return bPosted.load(); }));
        // Both queues hold items by now, but neither worker has entered the handler a second time:
        // the other worker has to wait for the running call as well.
        EXPECT_EQ(handler.Entered(), 1);
        // Opened before the join, so that a poster that was blocked after all can finish and the
        // join returns.
        handler.OpenGate();
        poster.join();

        // Held in a message, the totals are 7500, 7501 and 7502 plus one status. Held in a status,
        // they are 7501 and 7502 plus the two statuses First and Second.
        const size_t messages = c.blockInStatus ? 2 : 3;
        const size_t statuses = c.blockInStatus ? 2 : 1;
        ASSERT_TRUE(handler.WaitForMessages(messages));
        ASSERT_TRUE(handler.WaitForStatuses(statuses));
        std::vector<std::u16string> expectedMessages = {u"7501", u"7502"};
        if (!c.blockInStatus) {
            expectedMessages.insert(expectedMessages.begin(), u"7500");
        }
        EXPECT_EQ(handler.Messages(), expectedMessages);
        EXPECT_EQ(handler.Statuses().back(), (std::vector<SeenStatus>{
                                                 {u"Second", u"Modem", kConnectStateDisconnected, kDeviceTypeDialUp}}));
        DestroyService();
    }
}

struct ReentryCase {
    const char* name;
    bool onStatus;
};

TEST_F(NotificationTest, AHandlerMayCallBackIntoTheService) {
    const ReentryCase cases[] = {{"from a message", false}, {"from a status", true}};
    for (const ReentryCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WaitForLibraryIdle());
        // Each round adds \"Office\" again, so the simulated connections of the previous round
        // have to go first; the library must be idle before it is reset.
        ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
        CreateService();
        BringUpConnection("Office");

        RecordingHandler newcomer;
        RecordingHandler victim;
        ReentrantHandler reentrant(m_pService, c.onStatus, &newcomer, &victim);
        // Registered before the victim, so it is called first for \"go\". It removes the victim in
        // that call, and the victim must then miss even the notification that is already being
        // delivered.
        ASSERT_EQ(m_pService->RegisterNetConnectEvent(&reentrant), 1);
        ASSERT_EQ(m_pService->RegisterNetConnectEvent(&victim), 1);
        // Both got the snapshot of the connection; only what follows matters.
        ASSERT_EQ(reentrant.Statuses().size(), 1u);
        ASSERT_EQ(victim.Statuses().size(), 1u);

        if (c.onStatus) {
            Impl()->PostDialUpStatus(u"go", u"", kConnectStateConnected);
        } else {
            Impl()->PostSendingString(u"go");
        }
        ASSERT_TRUE(dialup_test::WaitUntil([&] { return reentrant.m_bDone.load(); }));
        // 0 is the answer for a profile that is not connected. The hang-up is still reported to
        // the handlers, as the newcomer's lists show.
        EXPECT_EQ(reentrant.m_iDisconnect, 0);
        EXPECT_EQ(reentrant.m_strListedProfile, u"Office");
        EXPECT_EQ(reentrant.m_iRegister, 1);
        EXPECT_EQ(reentrant.m_iUnregisterOther, 1);
        EXPECT_EQ(reentrant.m_iUnregisterSelf, 1);

        // The hang-up of an unknown profile reported "7530" and a down record; both reach the
        // handler registered from inside the notification, and so does what comes next.
        Impl()->PostSendingString(u"after");
        Impl()->PostDialUpStatus(u"after", u"", kConnectStateConnected);
        // Two messages: the 7530 from the hang-up and \"after\". Three record sets: the snapshot
        // from its registration, the down record for \"Nobody\", and \"after\". The \"go\" is in
        // neither list, since a handler added during a delivery does not join that delivery.
        ASSERT_TRUE(newcomer.WaitForMessages(2));
        ASSERT_TRUE(newcomer.WaitForStatuses(3));
        EXPECT_EQ(newcomer.Messages(), (std::vector<std::u16string>{u"7530", u"after"}));
        EXPECT_EQ(newcomer.Statuses(),
                  (std::vector<std::vector<SeenStatus>>{
                      {kOfficeUp},
                      {{u"Nobody", u"", kConnectStateDisconnected, kDeviceTypeDialUp}},
                      {{u"after", u"", kConnectStateConnected, kDeviceTypeDialUp}}}));

        // The handler saw only the notification it acted on; the one it removed, nothing.
        if (c.onStatus) {
            EXPECT_TRUE(reentrant.Messages().empty());
            // The snapshot from the registration and the \"go\" make two. In the other case the
            // \"go\" is a message, so the snapshot is the only record set.
            EXPECT_EQ(reentrant.Statuses().size(), 2u);
        } else {
            EXPECT_EQ(reentrant.Messages(), (std::vector<std::u16string>{u"go"}));
            EXPECT_EQ(reentrant.Statuses().size(), 1u);
        }
        EXPECT_TRUE(victim.Messages().empty());
        EXPECT_EQ(victim.Statuses().size(), 1u);
        DestroyService();
    }
}

TEST_F(NotificationTest, OneHandlerCallAtATimeAcrossBothWorkers) {
    CreateService();
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    OverlapHandler first(inside, maxInside);
    // Given the same counters as the first, so that calls to different handlers are not allowed to
    // overlap either.
    OverlapHandler second(inside, maxInside);
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&first), 1);
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&second), 1);

    constexpr int kEach = 100;
    std::thread texts([&] {
        for (int i = 0; i < kEach; ++i) {
            Impl()->PostSendingString(u"7502");
        }
    });
    std::thread statuses([&] {
        for (int i = 0; i < kEach; ++i) {
            Impl()->PostDialUpStatus(u"P", u"D", kConnectStateConnected);
        }
    });
    texts.join();
    statuses.join();
    // Each handler should get 100 texts and 100 record sets, 400 visits in total. The counts go up
    // after a visit has ended, so no visit is still running when the maximum is read.
    ASSERT_TRUE(dialup_test::WaitUntil([&] {
        return first.m_nMessages.load() == kEach && first.m_nStatuses.load() == kEach &&
               second.m_nMessages.load() == kEach && second.m_nStatuses.load() == kEach;
    }));
    EXPECT_EQ(maxInside.load(), 1);
    DestroyService();
}

TEST_F(NotificationTest, EachQueueDeliversInPostingOrder) {
    CreateService();
    RecordingHandler first;
    RecordingHandler second;
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&first), 1);
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&second), 1);

    const std::vector<std::u16string> codes = {u"7500", u"7501", u"7502", u"7503", u"7504",
                                               u"7505", u"7515", u"7522", u"7523", u"7536"};
    std::vector<std::vector<SeenStatus>> expectedStatuses;
    for (size_t i = 0; i < codes.size(); ++i) {
        Impl()->PostSendingString(codes[i]);
        // Gives each record its own name, P0 to P9, so that a swapped pair would be noticed. This
        // works for up to ten codes, as it adds the index to a single digit.
        const std::u16string profile = u"P" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        Impl()->PostDialUpStatus(profile, u"Modem", static_cast<int32_t>(i % 2));
        expectedStatuses.push_back({{profile, u"Modem", static_cast<int32_t>(i % 2), kDeviceTypeDialUp}});
    }
    // The lists are compared separately because only the order within each queue is promised. How
    // texts and record sets mix depends on the two workers.
    for (RecordingHandler* handler : {&first, &second}) {
        ASSERT_TRUE(handler->WaitForMessages(codes.size()));
        ASSERT_TRUE(handler->WaitForStatuses(codes.size()));
        EXPECT_EQ(handler->Messages(), codes);
        EXPECT_EQ(handler->Statuses(), expectedStatuses);
    }
    DestroyService();
}

TEST_F(NotificationTest, NoCallReachesAHandlerOnceItsRemovalReturned) {
    CreateService();
    CountingHandler witness;
    LateCallDetector detector;
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&witness), 1);
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&detector), 1);

    std::atomic<bool> bStop{false};
    std::thread poster([&] {
        int posted = 0;
        while (!bStop.load()) {
            Impl()->PostSendingString(u"7502");
            Impl()->PostDialUpStatus(u"P", u"D", kConnectStateConnected);
            posted += 2;
            // Keep a few items in flight, no more.
            dialup_test::WaitUntil([&] { return bStop.load() || witness.m_nCalls.load() >= posted - 8; });
        }
    });
    // The removal comes only after 20 calls, while both workers are busy delivering.
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return detector.m_nCalls.load() >= 20; }));
    EXPECT_EQ(m_pService->UnRegisterNetConnectEvent(&detector), 1);
    // Raised only after the removal has returned, so any call that starts from here on breaks the
    // promise.
    detector.m_bGone.store(true);
    const int mark = witness.m_nCalls.load();
    // The witness is called once per item and about ten items at most are under way, so 40 more
    // calls mean that many items posted after the removal have been delivered too.
    EXPECT_TRUE(dialup_test::WaitUntil([&] { return witness.m_nCalls.load() >= mark + 40; }));
    bStop.store(true);
    poster.join();
    EXPECT_EQ(detector.m_nLateCalls.load(), 0);
    DestroyService();
}

TEST_F(NotificationTest, ARemovalWaitsForTheDeliveryInProgress) {
    CreateService();
    RecordingHandler busy;
    LateCallDetector detector;
    // Registered first so that, while its gate is closed, the delivery is held before it gets to
    // the detector.
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&busy), 1);
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(&detector), 1);
    busy.CloseGate();
    Impl()->PostSendingString(u"7500");
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return busy.Entered() == 1; }));

    // The removal starts while the text is being delivered to the handler before the detector.
    m_traces.Clear();
    std::thread remover([&] {
        // Runs on its own thread because the removal is expected to block until the gate opens.
        EXPECT_EQ(m_pService->UnRegisterNetConnectEvent(&detector), 1);
        detector.m_bGone.store(true);
    });
    // The begin trace shows that the removal has been entered. Opening the gate earlier could let
    // the delivery finish before there was anything to wait for it.
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return m_traces.Count(kUnregisterBegin) == 1; }));
    busy.OpenGate();
    remover.join();

    // Its arrival at the remaining handler shows that deliveries go on after the removal, while
    // the detector stays at the one call from 7500.
    Impl()->PostSendingString(u"7501");
    ASSERT_TRUE(busy.WaitForMessages(2));
    // The delivery in progress was finished before the removal returned, and nothing came after.
    EXPECT_EQ(detector.m_nCalls.load(), 1);
    EXPECT_EQ(detector.m_nLateCalls.load(), 0);
    DestroyService();
}

struct NoticeCase {
    bool answer;
    int32_t reserved;
    int32_t kind;
    std::u16string text;
};

TEST_F(NotificationTest, SendHostNoticeHandsTheNoticeOverAndReturnsTheAnswer) {
    CreateService();
    // The rows mix both answers with several kinds and texts, so a fixed return value or a swapped
    // argument would be noticed. The last two add an empty text and a reserved value other than 0,
    // which must be passed on unchanged.
    const NoticeCase cases[] = {
        {true, 0, kHostNoticeNoDevice, u"IDS_NO_DEVICE"},
        {false, 0, kHostNoticeNoNetRegister, u"IDS_NO_NETREGISTER"},
        {false, 0, 691, u"The remote network refused the user name or password."},
        {true, 0, 619, u""},
        {true, 3, 628, u"reserved passed as given"},
    };
    // The simulated host keeps the notices of earlier rows, so the expected number grows by one
    // with each row and only the last entry is compared.
    size_t sent = 0;
    for (const NoticeCase& c : cases) {
        SCOPED_TRACE("kind=" + std::to_string(c.kind) + " answer=" + std::to_string(c.answer));
        m_host.HostNotice().SetAnswer(c.answer);
        // Cleared for each row, so the single lookup expected below belongs to this notice: the
        // service is looked up anew every time and not kept from the call before.
        m_host.Container().ClearLookups();
        EXPECT_EQ(Impl()->SendHostNotice(c.reserved, c.kind, c.text), c.answer);
        ++sent;
        EXPECT_EQ(m_host.Container().LookupCount(HOSTNOTICE_PLUGIN_GUID, kHostNoticeInterfaceNo), 1);
        const std::vector<CSimHostNotice::SNotice> notices = m_host.HostNotice().Notices();
        ASSERT_EQ(notices.size(), sent);
        EXPECT_EQ(notices.back().iReserved, c.reserved);
        EXPECT_EQ(notices.back().iKind, c.kind);
        // An empty text still has to arrive as a text and not as null, which the row with kind 619
        // checks.
        EXPECT_TRUE(notices.back().bHasText);
        EXPECT_EQ(notices.back().strText, c.text);
    }
}

TEST_F(NotificationTest, SendHostNoticeWithoutANoticeServiceReturnsFalse) {
    CreateService();
    const struct {
        // The order of the two rows matters: the first takes the notice service away, and the
        // second registers it again before making its lookup return null.
        const char* name;
        bool unregister;
    } cases[] = {{"not registered", true}, {"lookup gives null", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unregister) {
            m_host.Unregister(ESimService::HostNotice);
        } else {
            m_host.Register(ESimService::HostNotice);
            m_host.Container().SetBehaviour(HOSTNOTICE_PLUGIN_GUID, kHostNoticeInterfaceNo,
                                            CSimContainer::EBehaviour::Null);
        }
        EXPECT_FALSE(Impl()->SendHostNotice(0, kHostNoticeNoDevice, u"IDS_NO_DEVICE"));
        EXPECT_EQ(m_host.HostNotice().NoticeCount(), 0u);
        EXPECT_EQ(m_host.HostNotice().CallCount(EHostNoticeOp::Notify), 0);
    }
}

TEST_F(NotificationTest, SendHostNoticeWithoutAContainerCallsNothing) {
    CreateService(false);
    // Creating the service may have caused lookups of its own; clearing them leaves only those
    // made by SendHostNotice to be counted.
    m_host.Container().ClearLookups();
    EXPECT_FALSE(Impl()->SendHostNotice(0, kHostNoticeNoNetRegister, u"IDS_NO_NETREGISTER"));
    EXPECT_EQ(m_host.Container().LookupCount(), 0);
    EXPECT_EQ(m_host.HostNotice().CallCount(EHostNoticeOp::Notify), 0);
}
