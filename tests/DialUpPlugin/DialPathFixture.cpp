/*
 * Builds a dial-up service for each test on simulated libraries and lets the test stop that
 * service at chosen points. Start registers HoldEvents before it creates the service, so a closed
 * hold stalls connection changes ahead of the service's own callback; a Gate does the same for
 * calls into the host's notice and network services. What the handler receives accumulates until a
 * new handler is made, and Settle reads it after pushing a marker through both queues. The hooks,
 * the settle flag and the hold are globals shared by the whole program, so SetUp and TearDown put
 * them back between tests.
 */
#include "DialPathFixture.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "Interface/PluginIds.h"
#include "SelvatMgrControl.h"

namespace dial_path_test {

const char* const kInCancel = "CDialUpServiceImpl::DialupCallBack(), in Cancel process!";

namespace {

using ConnectFunction = int(DIALUP_CALL*)(const DialParams*, int, OS_DIALUP_CALLBACK, OS_DIALUP_HCONN*, uint32_t*);
using DisconnectFunction = int(DIALUP_CALL*)(OS_DIALUP_HCONN, uint32_t*);

std::mutex g_hookMutex;
std::function<void()> g_beforeDial;  // on the Connect thread, before the library dials
std::function<void()> g_afterDial;   // on the Connect thread, once the library has answered

std::atomic<bool> g_bSettleHangUps{true};

struct EventHold {
    std::mutex mutex;
    std::condition_variable cv;
    bool bClosed = false;
    int nHeld = 0;
};
EventHold g_hold;

// A held call counts itself before it waits, and the count is not lowered on release; CloseEvents
// zeroes it, so WaitEventHeld answers for the latest closing.
void DIALUP_CALL HoldEvents(int32_t, uint16_t) {
    std::unique_lock<std::mutex> lock(g_hold.mutex);
    if (!g_hold.bClosed) {
        return;
    }
    ++g_hold.nHeld;
    g_hold.cv.notify_all();
    g_hold.cv.wait(lock, [] { return !g_hold.bClosed; });
}

}  // namespace

void SetDialHooks(std::function<void()> before, std::function<void()> after) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_beforeDial = std::move(before);
    g_afterDial = std::move(after);
}

int ConnectThroughDialHooks(const DialParams* params, int connectType, OS_DIALUP_CALLBACK progress,
                            OS_DIALUP_HCONN* handle, uint32_t* error) {
    std::function<void()> before;
    std::function<void()> after;
    {
        // The hooks are copied and then run without the lock, so a hook that blocks does not stall
        // SetDialHooks.
        std::lock_guard<std::mutex> lock(g_hookMutex);
        before = g_beforeDial;
        after = g_afterDial;
    }
    if (before) {
        before();
    }
    // This code is linked into the test executable, so the next definition is the library's.
    static const auto library = reinterpret_cast<ConnectFunction>(dlsym(RTLD_NEXT, "OS_DIALUP_Connect"));
    const int result = library == nullptr ? -1 : library(params, connectType, progress, handle, error);
    if (after) {
        after();
    }
    return result;
}

void SetHangUpsSettle(bool bSettle) { g_bSettleHangUps.store(bSettle); }

int DisconnectAndSettle(OS_DIALUP_HCONN handle, uint32_t* error) {
    static const auto library = reinterpret_cast<DisconnectFunction>(dlsym(RTLD_NEXT, "OS_DIALUP_Disconnect"));
    // Read before the call, because the library's thread may drop the connection before the call
    // returns. With 2 live, the wait below ends once the count reads 1 or less; a count taken
    // afterwards could already be 1, and the wait would run its full five seconds.
    const int live = OSDIALUPSIM_GetLiveConnectionCount();
    const int result = library == nullptr ? -1 : library(handle, error);
    if (result == 0 && live > 0 && g_bSettleHangUps.load()) {
        dialup_test::WaitUntil([live] { return OSDIALUPSIM_GetLiveConnectionCount() < live; }, std::chrono::seconds(5));
    }
    return result;
}

void CloseEvents() {
    std::lock_guard<std::mutex> lock(g_hold.mutex);
    g_hold.bClosed = true;
    g_hold.nHeld = 0;
}

void OpenEvents() {
    {
        std::lock_guard<std::mutex> lock(g_hold.mutex);
        // Changed under the lock so that a waiter cannot test the old value and then sleep through
        // the notification.
        g_hold.bClosed = false;
    }
    g_hold.cv.notify_all();
}

bool WaitEventHeld() {
    return dialup_test::WaitUntil([] {
        std::lock_guard<std::mutex> lock(g_hold.mutex);
        return g_hold.nHeld > 0;
    });
}

// Counts the caller before blocking it, which lets WaitEntered see a call that is still inside.
// Nothing closes a gate again, so after Open later callers pass straight through.
void Gate::Pass() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_nEntered;
    m_cv.wait(lock, [this] { return m_bOpen; });
}

void Gate::Open() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bOpen = true;
    }
    m_cv.notify_all();
}

bool Gate::WaitEntered() {
    return dialup_test::WaitUntil([this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nEntered > 0;
    });
}

bool DIALUP_CALL GatedNotice::Notify(int32_t, const HostNotice*) {
    m_gate.Pass();
    return true;
}

int32_t DIALUP_CALL GatedNetSrv::GetServiceStatus(int32_t* status, int32_t* second) {
    m_gate.Pass();
    *status = kServiceStatusUsable;
    *second = 0;
    return 0;
}

int32_t DIALUP_CALL GatedNetSrv::GetNetworkMode(int32_t* mode, int32_t* second) {
    *mode = 0;
    *second = 0;
    return 0;
}

void DialPathTest::SetUp() {
    ServiceTest::SetUp();
    SetDialHooks(nullptr, nullptr);
    SetHangUpsSettle(true);
    SELVATMGRSIM_Reset();
    Start();
}

void DialPathTest::TearDown() {
    SetDialHooks(nullptr, nullptr);
    // The event thread and the CancelConnect thread must be able to finish before the base
    // teardown: the hold is opened first, and resetting m_cancel joins its thread.
    OpenEvents();
    SetHangUpsSettle(false);
    m_cancel.reset();
    ServiceTest::TearDown();
    SELVATMGRSIM_Reset();
}

void DialPathTest::Start(bool bWithContainer) {
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_RegisterEvent(&HoldEvents, &error), 0);
    CreateService(bWithContainer);
    m_handler = std::make_unique<Handler>();
    ASSERT_EQ(m_pService->RegisterNetConnectEvent(m_handler.get()), 1);
    // Reset with the new handler: DeliverAllPosted waits for exactly this many markers, and the
    // new handler has seen none.
    m_nSyncs = 0;
    Forget();
}

void DialPathTest::Restart(bool bWithContainer) {
    OpenEvents();
    // The teardown's hang-ups need no settling: it may take down a connection that has
    // already gone while others are still up.
    SetHangUpsSettle(false);
    DestroyService();
    ASSERT_TRUE(WaitForLibraryIdle());
    ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
    SELVATMGRSIM_Reset();
    SetHangUpsSettle(true);
    Start(bWithContainer);
}

void DialPathTest::Forget() {
    OSDIALUPSIM_ClearCallRecord();
    m_traces.Clear();
    m_clock.ResetSleeps();
}

Delivered DialPathTest::Settle() {
    // Idle comes first, so that records posted by connection changes are queued ahead of the
    // marker.
    EXPECT_TRUE(WaitForLibraryIdle());
    EXPECT_TRUE(DeliverAllPosted(*Impl(), *m_handler, m_nSyncs));
    Delivered delivered;
    for (const std::u16string& message : m_handler->Messages()) {
        if (message != kSync) {
            delivered.messages.push_back(message);
        }
    }
    for (const auto& set : m_handler->Statuses()) {
        // An empty set has no first record to test and is kept, shown as an empty string.
        if (set.empty() || set[0].profileName != kSync) {
            delivered.statuses.push_back(Show(set));
        }
    }
    return delivered;
}

Delivered DialPathTest::SettleSince(const Delivered& before) {
    const Delivered now = Settle();
    Delivered since;
    // Both lists must come from the same handler, as `before` is skipped by length: 3 messages
    // then and 5 now leave the last 2. After a Restart the old lengths mean nothing.
    since.messages.assign(now.messages.begin() + static_cast<long>(before.messages.size()), now.messages.end());
    since.statuses.assign(now.statuses.begin() + static_cast<long>(before.statuses.size()), now.statuses.end());
    return since;
}

uint32_t DialPathTest::AddConnection(const char* profile, const char* deviceType) {
    const uint32_t handle = OSDIALUPSIM_AddExternalConnection(profile, kModemName, deviceType);
    EXPECT_NE(handle, 0u);
    EXPECT_TRUE(WaitForLibraryIdle());
    return handle;
}

int DialPathTest::ListedCount() {
    INetConnectStatus* status = m_pService->GetConnectStatus();
    if (status == nullptr) {
        return 0;
    }
    int count = 0;
    for (bool bMore = status->MoveFirst(); bMore; bMore = status->MoveNext()) {
        ++count;
    }
    status->Release();
    return count;
}

int DialPathTest::Index(const std::string& text) const {
    const std::vector<std::string> texts = m_traces.Texts();
    const auto it = std::find(texts.begin(), texts.end(), text);
    return it == texts.end() ? -1 : static_cast<int>(it - texts.begin());
}

// Calls the progress callback as a probe and checks whether it added the cancel trace. Each probe
// leaves its traces in the record, so a test that counts traces calls Forget() afterwards.
bool DialPathTest::CancelRequested() {
    const int before = m_traces.Count(kInCancel);
    CDialUpServiceImpl::DialupCallBack(kNoProgressState, 0);
    return m_traces.Count(kInCancel) > before;
}

void DialPathTest::RaiseCancel() {
    m_cancel = std::make_unique<Background>([this] { m_pService->CancelConnect(); });
    ASSERT_TRUE(dialup_test::WaitUntil([this] { return CancelRequested(); }));
}

void DialPathTest::UseHostNotice(IHostNotice* pNotice) {
    m_host.Container().Register<IHostNotice>(HOSTNOTICE_PLUGIN_GUID, kHostNoticeInterfaceNo, pNotice);
}

void DialPathTest::UseNetSrv(INetSrv* pNetSrv) {
    m_host.Container().Register<INetSrv>(NETSRV_PLUGIN_GUID, kNetSrvInterfaceNo, pNetSrv);
}

void DialPathTest::RestoreHostServices() {
    UseHostNotice(&m_host.HostNotice());
    UseNetSrv(&m_host.NetSrv());
    m_host.NetSrv().SetServiceStatus(kServiceStatusUsable);
}

}  // namespace dial_path_test
