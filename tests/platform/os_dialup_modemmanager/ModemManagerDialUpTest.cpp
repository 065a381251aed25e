// The modem-daemon backend of the OS dial-up library against the real daemon on a private bus
// and the AT modem emulator: what the plug-in would see through the callbacks and queries.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AtModemEmulator.h"
#include "GlobalFunction.h"
#include "ModemManagerSession.h"
#include "OSDialUp/OS_DialUp_Interface.h"
#include "TestSupport.h"
#include "TraceSrv.h"

// Exported by the library beside its table of OS_DIALUP_ functions.
extern "C" int DIALUP_CALL OS_DIALUP_MM_GetPppLink(const char* bearerPath, char* buffer, int bufferBytes);
extern "C" int DIALUP_CALL OS_DIALUP_MM_LeaveLinksUp(void);

using namespace dialup_test;

namespace {

constexpr int kBoundMs = 30000;
constexpr int kModemFailed = -1;    // MM_MODEM_STATE_FAILED
constexpr int kModemDisabled = 3;   // MM_MODEM_STATE_DISABLED
constexpr int kModemLocked = 2;     // MM_MODEM_STATE_LOCKED

// What the callbacks tell the tests. Entries are appended in the order of arrival and removed only
// by ClearRecord, so a count taken earlier stays valid as an index until the next clear. Every
// access holds the mutex, because reports can arrive while the test thread is reading.
struct CRecord {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int32_t, uint16_t>> progress;
    std::vector<std::pair<int32_t, uint16_t>> probeProgress;  // of a second dial, kept apart
    std::vector<int32_t> events;
};
// Global because the callbacks carry no context argument through which a test could pass its own
// record. It outlives the single test, so StartDaemon empties it before anything new is started.
CRecord g_record;

void DIALUP_CALL OnProgress(int32_t state, uint16_t error) {
    std::lock_guard<std::mutex> lock(g_record.mutex);
    g_record.progress.emplace_back(state, error);
    g_record.changed.notify_all();
}
// The probe dial of SyncWithTheLibrary ends in Disconnected as well. Recorded in progress, it
// would raise FinalReportCount from 1 to 2 for a dial that had correctly reported once.
void DIALUP_CALL OnProbeProgress(int32_t state, uint16_t error) {
    std::lock_guard<std::mutex> lock(g_record.mutex);
    g_record.probeProgress.emplace_back(state, error);
    g_record.changed.notify_all();
}
void DIALUP_CALL OnEvent(int32_t event, uint16_t) {
    std::lock_guard<std::mutex> lock(g_record.mutex);
    g_record.events.push_back(event);
    g_record.changed.notify_all();
}

// As the plug-in does: on every event, read the connections again from inside the callback.
std::vector<std::pair<int32_t, int32_t>> g_eventListings;  // (event, connections listed), under g_record.mutex
// The library is called before the record's lock is taken, so that lock is never held across a
// library call. A listing that fails is recorded as -1 and can't be mistaken for an empty one,
// which gives 0.
void DIALUP_CALL OnEventReadingConnections(int32_t event, uint16_t) {
    OS_DIALUP_CONNECTIONS* block = nullptr;
    uint32_t error = 0;
    int32_t listed = -1;
    if (OS_DIALUP_EnumConnections(&block, &error) == 0 && block != nullptr) {
        listed = block->iCount;
        OS_DIALUP_ReleaseConnections(block, &error);
    }
    std::lock_guard<std::mutex> lock(g_record.mutex);
    g_eventListings.emplace_back(event, listed);
    g_record.changed.notify_all();
}

// The predicate runs with g_record.mutex held, so it must not call EventCount or FinalReportCount,
// which lock the same non-recursive mutex. It is tested before the first sleep too, so a report
// that came in earlier ends the wait at once. After the time-out the result is whatever the
// predicate says then.
template <typename Pred>
bool WaitRecord(Pred pred) {
    std::unique_lock<std::mutex> lock(g_record.mutex);
    return g_record.changed.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return pred(g_record); });
}

// Makes every count taken before it useless as a starting point. DialConnected calls it, so a test
// takes its EventCount after that dial, not before.
void ClearRecord() {
    std::lock_guard<std::mutex> lock(g_record.mutex);
    g_record.progress.clear();
    g_record.probeProgress.clear();
    g_record.events.clear();
    g_eventListings.clear();
}

// Take this before the action whose event is awaited. Taken afterwards it may already include the
// event, and WaitEventAfter would then look past it until the time-out.
size_t EventCount() {
    std::lock_guard<std::mutex> lock(g_record.mutex);
    return g_record.events.size();
}

// True once an event of this value arrived after the first `after` events.
bool WaitEventAfter(size_t after, int32_t event) {
    // The start is clamped to the present size, since the record may be shorter than the count
    // given. With after = 3 and one event recorded, the search begins at the end and finds
    // nothing, where the unclamped iterator would lie outside the vector.
    return WaitRecord([&](CRecord& r) {
        return std::find(r.events.begin() + static_cast<std::ptrdiff_t>(std::min(after, r.events.size())),
                         r.events.end(), event) != r.events.end();
    });
}

// Takes no lock itself: it is meant for WaitRecord's predicate, where the lock is already held.
// The steps in between, such as 5 or 14, do not end a dial.
bool HasFinalReport(const CRecord& r) {
    return std::any_of(r.progress.begin(), r.progress.end(), [](const std::pair<int32_t, uint16_t>& p) {
        return p.first == OS_DIALUP_Connected || p.first == OS_DIALUP_Disconnected;
    });
}

// Counts the reports instead of looking for one, because a dial must end exactly once: 0 after a
// dial cut short by Free, 1 after a failure, and 2 would mean the same end was reported twice.
int FinalReportCount() {
    std::lock_guard<std::mutex> lock(g_record.mutex);
    return static_cast<int>(std::count_if(g_record.progress.begin(), g_record.progress.end(),
                                          [](const std::pair<int32_t, uint16_t>& p) {
                                              return p.first == OS_DIALUP_Connected ||
                                                     p.first == OS_DIALUP_Disconnected;
                                          }));
}

// units is the full capacity of the field, terminator included, and must be at least 1 because
// units - 1 would wrap at 0. Longer text is cut: a field of 32 takes 31 characters and the zero
// goes to index 31.
void SetField(WideChar* field, size_t units, const std::u16string& text) {
    const size_t n = std::min(units - 1, text.size());
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), field);
    field[n] = 0;
}

// The size is passed in bytes while the buffer counts characters, hence the division by two. The
// buffer starts zeroed, so a number for which nothing is written gives an empty string, and the
// comparison in the test fails readably.
std::u16string ErrorString(int number) {
    WideChar buffer[OS_DIALUP_ERROR_TEXT_BYTES / 2] = {};
    uint32_t error = 0;
    OS_DIALUP_GetErrorString(number, buffer, OS_DIALUP_ERROR_TEXT_BYTES, &error);
    return std::u16string(buffer);
}

// Everything not set here stays zero, so the user name and password are empty unless a test fills
// them. The default device name has to be the one under which the library finds the emulated
// modem; another name ends in "no modem of that name".
DialParams Params(const std::u16string& device = u"Emulated Modem") {
    DialParams p{};
    SetField(p.wszProfileName, 256, u"Office");
    SetField(p.wszDeviceName, 256, device);
    SetField(p.wszPhoneNumber, 32, u"*99#");
    SetField(p.wszApn, 128, u"internet");
    return p;
}

// Copies the handles out before the block goes back to the library. The loop is bounded by the
// array's capacity as well as by iCount, so a wrong count shows up as a failed comparison and not
// as a read past hConn.
std::vector<OS_DIALUP_HCONN> Listed() {
    std::vector<OS_DIALUP_HCONN> handles;
    OS_DIALUP_CONNECTIONS* block = nullptr;
    uint32_t error = 0;
    EXPECT_EQ(0, OS_DIALUP_EnumConnections(&block, &error));
    if (block == nullptr) return handles;
    for (int32_t i = 0; i < block->iCount && i < OS_DIALUP_MAX_CONNECTIONS; ++i) handles.push_back(block->hConn[i]);
    EXPECT_EQ(0, OS_DIALUP_ReleaseConnections(block, &error));
    return handles;
}

// Also asked about handles that were hung up or whose dial failed: the library has to keep
// answering for them with Disconnected. The device type is checked on each call, whatever the
// state.
int32_t State(OS_DIALUP_HCONN handle) {
    DialUpStateInfo info{};
    uint32_t error = 0;
    EXPECT_EQ(0, OS_DIALUP_GetConnectionState(handle, &info, &error));
    EXPECT_EQ(u"Modem", std::u16string(info.wszConnDeviceType));
    return info.enDialupState;
}

// A dial that must fail at once with "no such modem", with its own callback: its report comes
// after every report the library had queued before it, so once it is in nothing earlier is
// still on its way.
void SyncWithTheLibrary() {
    // The wait looks at the last probe report, and only ClearRecord removes those. A second call
    // without a clear in between would be satisfied by the first call's report and synchronise
    // nothing.
    const DialParams params = Params(u"no such modem");
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    if (OS_DIALUP_Connect(&params, 0, &OnProbeProgress, &handle, &error) != 0) return;  // no daemon: nothing queued
    EXPECT_TRUE(WaitRecord([](CRecord& r) {
        return !r.probeProgress.empty() && r.probeProgress.back().first == OS_DIALUP_Disconnected;
    }));
}

// The host's settings store as the library reads it: [ModemManager] dial_timeout_ms, when a
// test sets it; pppd_path, the stand-in pppd unless a test names another; a short
// ppp_stop_timeout_ms.
std::string g_strDialTimeoutMs;
std::string g_strPppdPath = DIALUP_STAND_IN_PPPD;
int ReadTestSetting(void*, const char* section, const char* key, char* buffer, int capacity) {
    if (std::string(section) != "ModemManager") return 0;
    static const std::string stopBound = "1000";
    const std::string* value = nullptr;
    if (std::string(key) == "dial_timeout_ms") value = &g_strDialTimeoutMs;
    if (std::string(key) == "pppd_path") value = &g_strPppdPath;
    if (std::string(key) == "ppp_stop_timeout_ms") value = &stopBound;
    if (std::string(key) == "link_record_dir") value = &dialup_test::TestRecordFolder();
    if (value == nullptr) return 0;
    const int length = static_cast<int>(value->size());
    if (buffer != nullptr) std::memcpy(buffer, value->data(), static_cast<size_t>(std::min(length, capacity)));
    return length;
}

// The daemon, its modems and the library for one test; everything is stopped by process id at
// the end, whatever the test did.
class ModemManagerDialUpBase : public ::testing::Test {
protected:
    void SetUp() override { CGlobalFunction::SetSettingsSource(&ReadTestSetting, nullptr); }
    void TearDown() override {
        uint32_t error = 0;
        OS_DIALUP_UnRegisterEvent(&OnEvent, &error);
        // A test may end with its connection up: hung up as a host does before it goes.
        if (OS_DIALUP_IsReady() == 0) {
            for (OS_DIALUP_HCONN handle : Listed()) OS_DIALUP_Disconnect(handle, &error);
        }
        OS_DIALUP_Free();
        // Whatever the test did, no bearer of ours is left connected in the daemon.
        if (m_session.Connection() != nullptr) {
            for (const std::string& modem : m_session.ModemPaths()) {
                for (const std::string& bearer : m_session.BearerPaths(modem)) {
                    EXPECT_TRUE(m_session.WaitForDaemon([&] { return !m_session.BearerConnected(bearer); }, 5000))
                        << bearer << " is left connected" << Log();
                }
            }
        }
        for (auto& modem : m_modems) modem->Stop();
        m_session.Stop();
        g_strDialTimeoutMs.clear();
        g_strPppdPath = DIALUP_STAND_IN_PPPD;
    }
    void StartDaemon(bool withPolicy) {
        ClearRecord();
        std::string reason;
        ASSERT_TRUE(m_session.StartBus(&reason)) << reason;
        if (withPolicy) {
            ASSERT_TRUE(m_session.StartPolicyService(&reason)) << reason;
        }
        ASSERT_TRUE(m_session.StartDaemon(&reason)) << reason;
    }
    // An emulated modem with the answers changed by overrides, added to the daemon; waits until
    // the daemon has probed it (modemState: disabled or better, or failed).
    CAtModemEmulator* AddModem(const std::map<std::string, AtReply>& overrides, int modemState = kModemDisabled) {
        const std::string socket = "abstract:dialup-backend-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                                   std::to_string(m_modems.size());
        m_modems.push_back(std::make_unique<CAtModemEmulator>(socket));
        CAtModemEmulator* modem = m_modems.back().get();
        for (const auto& [command, reply] : overrides) modem->SetReply(command, reply);
        std::string reason;
        EXPECT_TRUE(modem->Start(&reason)) << reason;
        EXPECT_TRUE(m_session.AddModem(socket, &m_strModemPath, &reason)) << reason;
        const bool probed = m_session.WaitForDaemon(
            [&] {
                const int state = m_session.ModemState(m_strModemPath);
                return modemState == kModemFailed ? state == kModemFailed : state >= modemState;
            },
            kBoundMs);
        EXPECT_TRUE(probed) << "modem state " << m_session.ModemState(m_strModemPath);
        m_strSocket = socket;
        return modem;
    }
    void InitLibrary() {
        ASSERT_EQ(0, OS_DIALUP_Init());
        EXPECT_EQ(0, OS_DIALUP_IsReady());
        uint32_t error = 0;
        ASSERT_EQ(0, OS_DIALUP_RegisterEvent(&OnEvent, &error));
    }
    // Dials with the progress callback and waits for its final report.
    OS_DIALUP_HCONN DialAndWait(const DialParams& params) {
        OS_DIALUP_HCONN handle = 0;
        uint32_t error = 0;
        EXPECT_EQ(0, OS_DIALUP_Connect(&params, 0, &OnProgress, &handle, &error));
        EXPECT_NE(0u, handle);
        EXPECT_TRUE(WaitRecord([](CRecord& r) { return HasFinalReport(r); })) << "the dial never ended";
        return handle;
    }
    OS_DIALUP_HCONN DialConnected() {
        ClearRecord();
        const OS_DIALUP_HCONN handle = DialAndWait(Params());
        {
            std::lock_guard<std::mutex> lock(g_record.mutex);
            EXPECT_FALSE(g_record.progress.empty());
            if (!g_record.progress.empty()) {
                EXPECT_EQ(OS_DIALUP_Connected, g_record.progress.back().first) << Log();
            }
        }
        EXPECT_TRUE(WaitEventAfter(0, OS_DIALUP_Connected));
        return handle;
    }
    // What the daemon and the modem did, for a failing assertion to show.
    std::string Log() {
        std::string all = "\ncommands:\n";
        for (const auto& modem : m_modems) {
            for (const auto& command : modem->Commands()) all += "  " + command + "\n";
        }
        const std::string log = m_session.DaemonLog();
        return all + "daemon log tail:\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }

    CModemManagerSession m_session;
    std::vector<std::unique_ptr<CAtModemEmulator>> m_modems;
    // Valid for one appearance of the modem in the daemon. After a daemon restart, or after the
    // modem was taken away and given back, it has to be read again.
    std::string m_strModemPath;  // of the modem added last
    std::string m_strSocket;     // of the modem added last
};

class ModemManagerDialUp : public ModemManagerDialUpBase {
protected:
    void SetUp() override {
        ModemManagerDialUpBase::SetUp();
        StartDaemon(false);
        if (HasFatalFailure()) return;
        AddModem({});
        InitLibrary();
    }
};

TEST_F(ModemManagerDialUp, DialsAndHangsUpThroughTheDaemon) {
    const DialParams params = Params();
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    ASSERT_EQ(0, OS_DIALUP_Connect(&params, 0, &OnProgress, &handle, &error));
    EXPECT_NE(0u, handle);
    ASSERT_TRUE(WaitRecord([](CRecord& r) { return !r.progress.empty() && r.progress.back().first == OS_DIALUP_Connected; }))
        << "the dial never reported Connected";
    {
        std::lock_guard<std::mutex> lock(g_record.mutex);
        // The whole sequence is compared, so a step that is missing, repeated, out of order or
        // carries an error fails the test, even though the dial did connect.
        const std::vector<std::pair<int32_t, uint16_t>> expected = {
            {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {14, 0}, {OS_DIALUP_Connected, 0}};
        EXPECT_EQ(expected, g_record.progress);
    }
    // The bearer the dial made is announced once, by the dial's end, not also as "added".
    EXPECT_TRUE(WaitRecord([](CRecord& r) { return r.events == std::vector<int32_t>{OS_DIALUP_Connected}; }));
    // A bound of 0 asks without waiting: the dial has ended, so its command must already be in the
    // modem's record.
    EXPECT_TRUE(m_modems.front().get()->WaitForCommand("ATD", 0)) << "the daemon never dialled";
    EXPECT_EQ(OS_DIALUP_Connected, State(handle));

    OS_DIALUP_CONNECTIONS* block = nullptr;
    ASSERT_EQ(0, OS_DIALUP_EnumConnections(&block, &error));
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(1, block->iCount);
    EXPECT_EQ(handle, block->hConn[0]);
    EXPECT_EQ(u"Office", std::u16string(block->entries[0].wszProfileName));
    EXPECT_EQ(0, OS_DIALUP_ReleaseConnections(block, &error));

    // The hang-up returns only when the connection is down, so the state is read directly
    // afterwards. The event travels through the callback and is waited for. Comparing the full
    // list also catches a second Disconnected that has come in by then.
    EXPECT_EQ(0, OS_DIALUP_Disconnect(handle, &error)) << Log();
    EXPECT_EQ(OS_DIALUP_Disconnected, State(handle));
    EXPECT_TRUE(WaitRecord([](CRecord& r) {
        return r.events == std::vector<int32_t>{OS_DIALUP_Connected, OS_DIALUP_Disconnected};
    }));
    EXPECT_TRUE(Listed().empty());
}

// A bearer that goes down without our hang-up. The daemon keeps a PPP bearer up whatever the
// modem says on its lines (it leaves the link to whoever runs PPP on the port, and ignores
// NO CARRIER, +CGEV deactivations and a dropped line), so the drop is made as that party makes
// it when its link ends: another client of the daemon disconnects the bearer.
TEST_F(ModemManagerDialUp, BearerDroppedOutsideTheLibraryIsReportedDown) {
    const OS_DIALUP_HCONN handle = DialConnected();
    // Exactly one bearer has to exist, otherwise bearers[0] might not be the one the library
    // dialled and the drop below would prove nothing.
    const std::vector<std::string> bearers = m_session.BearerPaths(m_strModemPath);
    ASSERT_EQ(1u, bearers.size());
    ASSERT_TRUE(m_session.BearerConnected(bearers[0]));
    ASSERT_EQ(std::vector<OS_DIALUP_HCONN>{handle}, Listed());

    const size_t before = EventCount();
    std::string reason;
    ASSERT_TRUE(m_session.DisconnectBearer(bearers[0], &reason)) << reason;
    EXPECT_TRUE(WaitEventAfter(before, OS_DIALUP_Disconnected)) << Log();
    EXPECT_EQ(OS_DIALUP_Disconnected, State(handle));
    EXPECT_TRUE(Listed().empty());
    uint32_t error = 0;
    EXPECT_EQ(0, OS_DIALUP_Disconnect(handle, &error)) << "a connection already down hangs up at once";

    // And the modem dials again on the same bearer.
    const OS_DIALUP_HCONN again = DialConnected();
    EXPECT_EQ(OS_DIALUP_Connected, State(again));
    // The earlier handle must not come back with the bearer: only the handle of the new dial may
    // be listed, although the daemon uses the same bearer for both.
    EXPECT_EQ(std::vector<OS_DIALUP_HCONN>{again}, Listed());
}

// Bearers of another client of the daemon: each change is announced, none is listed as ours.
TEST_F(ModemManagerDialUp, OtherClientsBearersAreAnnouncedNotListed) {
    std::string reason;
    // Nothing is dialled through the library in this test, so no dial enables the modem for the
    // steps below.
    ASSERT_TRUE(m_session.EnableModem(m_strModemPath, &reason)) << reason;
    struct Step {
        const char* name;
        std::function<bool(std::string*)> act;
        int32_t event;
    };
    // Filled by the first step and read by the other three through their reference captures, so
    // the steps can't be reordered. A step that fails ends the test, because the next would work
    // on a bearer that isn't there.
    std::string bearer;
    const Step steps[] = {
        {"created", [&](std::string* why) { return m_session.CreateBearer(m_strModemPath, "internet", &bearer, why); },
         OS_DIALUP_Connected},
        {"connected", [&](std::string* why) { return m_session.ConnectBearer(bearer, why); }, OS_DIALUP_Connected},
        {"disconnected", [&](std::string* why) { return m_session.DisconnectBearer(bearer, why); },
         OS_DIALUP_Disconnected},
        {"deleted", [&](std::string* why) { return m_session.DeleteBearer(m_strModemPath, bearer, why); },
         OS_DIALUP_Disconnected},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Two neighbouring steps share each event value: creating and connecting both give
        // Connected, disconnecting and deleting both give Disconnected. A fresh count per step
        // stops the earlier event from passing for the later one.
        const size_t before = EventCount();
        ASSERT_TRUE(step.act(&reason)) << reason << Log();
        EXPECT_TRUE(WaitEventAfter(before, step.event));
        EXPECT_TRUE(Listed().empty());
    }
}

TEST_F(ModemManagerDialUp, EventCallbackReadsTheConnectionsAsChanged) {
    uint32_t error = 0;
    // Registered beside OnEvent, not in its place: DialConnected waits for what OnEvent records,
    // so both callbacks have to be served.
    ASSERT_EQ(0, OS_DIALUP_RegisterEvent(&OnEventReadingConnections, &error));
    const OS_DIALUP_HCONN handle = DialConnected();
    // The listings are guarded by the record's mutex, which WaitRecord holds here, so the
    // predicate can ignore its argument. An event sent before the library updated its list would
    // be recorded as (Connected, 0) and never match.
    EXPECT_TRUE(WaitRecord([](CRecord&) {
        return g_eventListings == std::vector<std::pair<int32_t, int32_t>>{{OS_DIALUP_Connected, 1}};
    })) << "the Connected event came before the connection was listed";
    ASSERT_EQ(0, OS_DIALUP_Disconnect(handle, &error));
    EXPECT_TRUE(WaitRecord([](CRecord&) {
        return g_eventListings ==
               std::vector<std::pair<int32_t, int32_t>>{{OS_DIALUP_Connected, 1}, {OS_DIALUP_Disconnected, 0}};
    }));
    // TearDown takes off OnEvent only, so this callback has to be removed by the test that added
    // it.
    EXPECT_EQ(0, OS_DIALUP_UnRegisterEvent(&OnEventReadingConnections, &error));
}

TEST_F(ModemManagerDialUp, FreeDuringDialEndsItWithoutAReport) {
    CAtModemEmulator* modem = m_modems.front().get();
    // The star is the emulator's wildcard, not a digit: the key matches every command beginning
    // with ATD. The modem records the dial and stays silent, which holds the dial open for as long
    // as the test needs.
    modem->SetReply("ATD*", AtReply{{}, "", true});
    const DialParams params = Params();
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    ASSERT_EQ(0, OS_DIALUP_Connect(&params, 0, &OnProgress, &handle, &error));
    // Makes sure Free meets a dial the daemon is really waiting on, and not one that has yet to
    // reach the modem.
    ASSERT_TRUE(modem->WaitForCommand("ATD", kBoundMs)) << Log();
    EXPECT_EQ(0, OS_DIALUP_Free());
    // Free joined the callback thread: whatever it was going to report is in.
    EXPECT_EQ(0, FinalReportCount());
}

// The daemon makes the dial's bearer only once the modem is enabled and registered: a Free
// that comes before that must still leave nothing connected once the daemon gets there.
TEST_F(ModemManagerDialUp, FreeBeforeTheDaemonMadeTheBearerLeavesNothingConnected) {
    CAtModemEmulator* modem = m_modems.front().get();
    // One of the commands by which the daemon enables the modem, answered late.
    AtReply slow = CAtModemEmulator::RegisteredModemScript()["AT+CRC=1"];
    slow.iDelayMs = 1200;
    modem->SetReply("AT+CRC=1", slow);
    const DialParams params = Params();
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    ASSERT_EQ(0, OS_DIALUP_Connect(&params, 0, &OnProgress, &handle, &error));
    ASSERT_TRUE(modem->WaitForCommand("AT+CRC=1", kBoundMs)) << Log();
    ASSERT_TRUE(m_session.BearerPaths(m_strModemPath).empty()) << "the bearer came before Free";
    EXPECT_EQ(0, OS_DIALUP_Free());
    EXPECT_EQ(0, FinalReportCount());
    // Long enough for the daemon to enable the modem, make the bearer and connect it.
    const bool connected = m_session.WaitForDaemon(
        [&] {
            for (const std::string& bearer : m_session.BearerPaths(m_strModemPath)) {
                if (m_session.BearerConnected(bearer)) return true;
            }
            return false;
        },
        3000);
    EXPECT_FALSE(connected) << "the daemon connected the dial's bearer after Free" << Log();
}

TEST_F(ModemManagerDialUp, BlockingConnectReturnsOnlyWithTheOutcome) {
    struct BlockingCase {
        const char* name;
        AtReply dialReply;
        int expected;
    };
    const BlockingCase cases[] = {
        {"connects", {{}, "CONNECT"}, 0},
        {"no carrier", {{}, "NO CARRIER"}, 679},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearRecord();
        m_modems.front().get()->SetReply("ATD*", c.dialReply);
        const DialParams params = Params();
        OS_DIALUP_HCONN handle = 0;
        uint32_t error = 0;
        // Passing no callback selects the blocking form. The return value and the error output
        // must then both carry the outcome, 0 or 679 here.
        EXPECT_EQ(c.expected, OS_DIALUP_Connect(&params, 0, nullptr, &handle, &error)) << Log();
        EXPECT_EQ(static_cast<uint32_t>(c.expected), error);
        ASSERT_NE(0u, handle);
        // Returned with the outcome: the state says it at once, no waiting.
        EXPECT_EQ(c.expected == 0 ? OS_DIALUP_Connected : OS_DIALUP_Disconnected, State(handle));
        // Both sides are truth values. On success the list must be exactly this handle; after 679
        // the left side is false, so the handle must not be what is listed.
        EXPECT_EQ(c.expected == 0, Listed() == std::vector<OS_DIALUP_HCONN>{handle});
        // Also called for the dial that failed: hanging up a connection that is already down
        // counts as success.
        EXPECT_EQ(0, OS_DIALUP_Disconnect(handle, &error));
        EXPECT_TRUE(Listed().empty());
    }
}

TEST_F(ModemManagerDialUp, ModemPortGoneDuringDialEndsItWithOneFailure) {
    CAtModemEmulator* modem = m_modems.front().get();
    modem->SetReply("ATD*", AtReply{{}, "", true});
    TraceCapture traces;
    const DialParams params = Params();
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    ASSERT_EQ(0, OS_DIALUP_Connect(&params, 0, &OnProgress, &handle, &error));
    ASSERT_TRUE(modem->WaitForCommand("ATD", kBoundMs)) << Log();
    modem->DropClients();  // the modem pulled out while the daemon waits for the dial's answer
    ASSERT_TRUE(WaitRecord([](CRecord& r) { return HasFinalReport(r); })) << Log();
    {
        std::lock_guard<std::mutex> lock(g_record.mutex);
        // The daemon's own answer to the dial is a serial send error, as the trace below shows,
        // yet the user must be told that the modem was removed. The library therefore has to
        // prefer the modem's disappearance over the daemon's error name.
        EXPECT_EQ((std::pair<int32_t, uint16_t>{OS_DIALUP_Disconnected, 2008}), g_record.progress.back());
    }
    EXPECT_EQ(u"The modem was removed.", ErrorString(2008));
    const std::vector<TraceLine> lines = traces.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const TraceLine& l) {
        return l.level == 1 && l.text.find("org.freedesktop.ModemManager1.Error.Serial.SendFailed") != std::string::npos;
    }));
    EXPECT_EQ(OS_DIALUP_Disconnected, State(handle));
    EXPECT_TRUE(Listed().empty());
    // A second report could still be queued at this point, and counting now would miss it. The
    // daemon is still running, so the probe dial is accepted and its failure marks the end of the
    // queue.
    SyncWithTheLibrary();
    EXPECT_EQ(1, FinalReportCount());
}

// Each refusal made by the daemon itself from the modem's answers: the dial ends with one
// (0x2001, number) report, the number has its text, and the trace names what the daemon said.
struct RefusalCase {
    const char* name;
    std::map<std::string, AtReply> overrides;
    int modemState;        // what the probe leaves the modem in
    bool withUser;         // dial with a user name and password
    uint16_t expected;
    const char* text;
    const char* traced;    // the daemon's D-Bus error name or report, in the level-1 trace
};

class ModemManagerDialUpRefusals : public ModemManagerDialUpBase {};

TEST_F(ModemManagerDialUpRefusals, DaemonRefusalsEndTheDialWithTheMappedErrorAndItsText) {
    const std::string me = "org.freedesktop.ModemManager1.Error.MobileEquipment.";
    const AtReply denied{{"+CREG: 2,3"}, "OK"};
    const AtReply deniedPs{{"+CGREG: 2,3"}, "OK"};
    const RefusalCase cases[] = {
        {"no carrier", {{"ATD*", {{}, "NO CARRIER"}}}, kModemDisabled, false, 679, "The modem found no carrier.",
         "org.freedesktop.ModemManager1.Error.Connection.NoCarrier"},
        {"PDP authentication refused", {{"ATD*", {{}, "+CME ERROR: 149"}}}, kModemDisabled, true, 691,
         "The network refused the user name or password.", "MobileEquipment.PdpAuthFailure"},
        {"user authentication refused", {{"ATD*", {{}, "+CME ERROR: 129"}}}, kModemDisabled, true, 691,
         "The network refused the user name or password.", "MobileEquipment.UserAuthenticationFailed"},
        {"incorrect password", {{"ATD*", {{}, "+CME ERROR: 16"}}}, kModemDisabled, true, 691,
         "The network refused the user name or password.", "MobileEquipment.IncorrectPassword"},
        {"registration denied", {{"AT+CREG?", denied}, {"AT+CGREG?", deniedPs}}, kModemDisabled, false, 2003,
         "The network denied the registration.", "MobileEquipment.NetworkTimeout"},
        {"PLMN not allowed at the dial", {{"ATD*", {{}, "+CME ERROR: 111"}}}, kModemDisabled, false, 2003,
         "The network denied the registration.", "MobileEquipment.PlmnNotAllowed"},
        {"SIM missing at start", {{"AT+CPIN?", {{}, "+CME ERROR: 10"}}}, kModemFailed, false, 2001,
         "No SIM card is inserted in the modem.", "StateFailedReason sim-missing"},
        {"SIM gone at the dial", {{"ATD*", {{}, "+CME ERROR: 10"}}}, kModemDisabled, false, 2001,
         "No SIM card is inserted in the modem.", "MobileEquipment.SimNotInserted"},
        {"SIM asks for its PIN", {{"AT+CPIN?", {{"+CPIN: SIM PIN"}, "OK"}}}, kModemLocked, false, 2002,
         "The SIM card is locked: it needs its PIN.", "is locked by its SIM"},
        {"SIM asks for its PUK", {{"AT+CPIN?", {{"+CPIN: SIM PUK"}, "OK"}}}, kModemLocked, false, 2010,
         "The SIM card is blocked: it needs its PUK.", "is locked by its SIM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartDaemon(false);
        ASSERT_FALSE(HasFatalFailure());
        AddModem(c.overrides, c.modemState);
        InitLibrary();
        ASSERT_FALSE(HasFatalFailure());
        TraceCapture traces;
        DialParams params = Params();
        if (c.withUser) {
            SetField(params.wszUserName, 256, u"user");
            SetField(params.wszPassword, 256, u"secret");
        }
        const OS_DIALUP_HCONN handle = DialAndWait(params);
        {
            std::lock_guard<std::mutex> lock(g_record.mutex);
            ASSERT_FALSE(g_record.progress.empty());
            EXPECT_EQ((std::pair<int32_t, uint16_t>{OS_DIALUP_Disconnected, c.expected}), g_record.progress.back())
                << Log();
        }
        EXPECT_EQ(std::u16string(c.text, c.text + std::char_traits<char>::length(c.text)), ErrorString(c.expected));
        const std::vector<TraceLine> lines = traces.Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const TraceLine& l) {
            return l.level == 1 && l.text.find(c.traced) != std::string::npos &&
                   l.text.find("error " + std::to_string(c.expected)) != std::string::npos;
        })) << "no level-1 trace with " << c.traced;
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const TraceLine& l) {
            return l.text.find("secret") != std::string::npos;
        })) << "the password reached the trace";
        EXPECT_EQ(OS_DIALUP_Disconnected, State(handle));
        EXPECT_TRUE(Listed().empty());
        SyncWithTheLibrary();
        EXPECT_EQ(1, FinalReportCount());
        {
            std::lock_guard<std::mutex> lock(g_record.mutex);
            EXPECT_EQ(0, std::count(g_record.events.begin(), g_record.events.end(), OS_DIALUP_Connected));
        }
        TearDown();
        m_modems.clear();
        m_session.Stop();
    }
}

// Has no SetUp, because these tests differ in when the daemon, the modem and the library start
// relative to each other.
class ModemManagerDialUpLater : public ModemManagerDialUpBase {};

TEST_F(ModemManagerDialUpLater, ModemAddedAfterInitIsAnnouncedAndDialled) {
    StartDaemon(false);
    ASSERT_FALSE(HasFatalFailure());
    InitLibrary();
    ASSERT_FALSE(HasFatalFailure());
    const DialParams params = Params();
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    // The library starts well without a modem, since being ready depends on the daemon alone. The
    // missing modem shows only at the dial, as 2006 and not as the 2005 of a missing daemon.
    EXPECT_EQ(2006, OS_DIALUP_Connect(&params, 0, nullptr, &handle, &error)) << "no modem yet";
    EXPECT_EQ(u"No modem of that name is present.", ErrorString(2006));

    const size_t before = EventCount();
    AddModem({});
    // The arrival of a modem is announced with the same value as a connection, although nothing
    // has been dialled yet.
    ASSERT_TRUE(WaitEventAfter(before, OS_DIALUP_Connected)) << "the new modem was not announced";
    const OS_DIALUP_HCONN connected = DialConnected();
    EXPECT_EQ(OS_DIALUP_Connected, State(connected));
    EXPECT_EQ(std::vector<OS_DIALUP_HCONN>{connected}, Listed());
}

TEST_F(ModemManagerDialUpLater, DaemonRestartIsFollowedWithoutReInit) {
    StartDaemon(false);
    ASSERT_FALSE(HasFatalFailure());
    AddModem({});
    InitLibrary();
    ASSERT_FALSE(HasFatalFailure());
    const OS_DIALUP_HCONN handle = DialConnected();

    size_t before = EventCount();
    m_session.StopDaemon();
    EXPECT_TRUE(WaitEventAfter(before, OS_DIALUP_Disconnected));
    // The modem's removal may be told before the daemon's name is seen gone: waited for, not
    // taken as following from the event.
    EXPECT_TRUE(WaitUntil([] { return OS_DIALUP_IsReady() != 0; }, std::chrono::milliseconds(kBoundMs)));
    EXPECT_EQ(OS_DIALUP_Disconnected, State(handle));
    EXPECT_TRUE(Listed().empty());
    const DialParams params = Params();
    OS_DIALUP_HCONN refused = 0;
    uint32_t error = 0;
    EXPECT_EQ(2005, OS_DIALUP_Connect(&params, 0, &OnProgress, &refused, &error)) << "refused at once";
    EXPECT_EQ(2005u, error);

    std::string reason;
    before = EventCount();
    ASSERT_TRUE(m_session.StartDaemon(&reason)) << reason;
    EXPECT_TRUE(WaitUntil([] { return OS_DIALUP_IsReady() == 0; }, std::chrono::milliseconds(kBoundMs)));
    ASSERT_TRUE(m_session.AddModem(m_strSocket, &m_strModemPath, &reason)) << reason;
    ASSERT_TRUE(m_session.WaitModemState(m_strModemPath, kModemDisabled, kBoundMs));
    ASSERT_TRUE(WaitEventAfter(before, OS_DIALUP_Connected)) << "the modem of the new daemon was not announced";
    const OS_DIALUP_HCONN again = DialConnected();
    EXPECT_EQ(OS_DIALUP_Connected, State(again));
    EXPECT_EQ(std::vector<OS_DIALUP_HCONN>{again}, Listed());
}

// The daemon answers a stop only once the modem answers the dial it waits for, so it dies here.
TEST_F(ModemManagerDialUpLater, DaemonGoneDuringDialEndsItWithOneFailure) {
    StartDaemon(false);
    ASSERT_FALSE(HasFatalFailure());
    CAtModemEmulator* modem = AddModem({{"ATD*", AtReply{{}, "", true}}});
    InitLibrary();
    ASSERT_FALSE(HasFatalFailure());
    // Leaves an empty event list, so the wait from index 0 further down can be met only by
    // something that happened after this point.
    ClearRecord();
    const DialParams params = Params();
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    ASSERT_EQ(0, OS_DIALUP_Connect(&params, 0, &OnProgress, &handle, &error));
    ASSERT_TRUE(modem->WaitForCommand("ATD", kBoundMs)) << Log();
    m_session.KillDaemon();
    ASSERT_TRUE(WaitRecord([](CRecord& r) { return HasFinalReport(r); }));
    {
        std::lock_guard<std::mutex> lock(g_record.mutex);
        // The modem vanishes together with its daemon, but the dial must name the service (2005)
        // and not a removed modem (2008).
        EXPECT_EQ((std::pair<int32_t, uint16_t>{OS_DIALUP_Disconnected, 2005}), g_record.progress.back());
    }
    EXPECT_TRUE(WaitEventAfter(0, OS_DIALUP_Disconnected)) << "the modem's removal was not announced";
    EXPECT_EQ(OS_DIALUP_Disconnected, State(handle));
    EXPECT_TRUE(Listed().empty());
    // The daemon's own answer to the dial (no reply) comes after; it must not report again. Free
    // is bounded and takes it with it.
    EXPECT_EQ(0, OS_DIALUP_Free());
    // Counted after Free because SyncWithTheLibrary can't help here: without a daemon its dial is
    // refused at once and it returns without waiting.
    EXPECT_EQ(1, FinalReportCount());
}

// The daemon takes the modem away (Manager.InhibitDevice, which asks the policy service) as it
// does when the device is gone, and gives it back.
TEST_F(ModemManagerDialUpLater, ModemRemovedWhileConnectedIsReportedDownAndItsReturnAnnounced) {
    StartDaemon(true);
    ASSERT_FALSE(HasFatalFailure());
    AddModem({});
    InitLibrary();
    ASSERT_FALSE(HasFatalFailure());
    const OS_DIALUP_HCONN handle = DialConnected();

    size_t before = EventCount();
    // Handed to both calls, as by the second one the path in m_strModemPath is no longer among the
    // daemon's modems.
    std::string device;
    std::string reason;
    ASSERT_TRUE(m_session.InhibitModem(m_strModemPath, true, &device, &reason)) << reason;
    EXPECT_TRUE(WaitEventAfter(before, OS_DIALUP_Disconnected));
    // Waiting for an empty list here is what lets the later wait for one modem mean that it has
    // returned, and not that it never left.
    ASSERT_TRUE(m_session.WaitForDaemon([&] { return m_session.ModemPaths().empty(); }, kBoundMs));
    EXPECT_EQ(OS_DIALUP_Disconnected, State(handle));
    EXPECT_TRUE(Listed().empty());
    EXPECT_EQ(0, OS_DIALUP_IsReady()) << "the daemon itself is still there";

    before = EventCount();
    ASSERT_TRUE(m_session.InhibitModem(m_strModemPath, false, &device, &reason)) << reason;
    ASSERT_TRUE(m_session.WaitForDaemon([&] { return m_session.ModemPaths().size() == 1; }, kBoundMs));
    // The returned modem's path is read from the daemon, because the remaining helpers need the
    // current one.
    m_strModemPath = m_session.ModemPaths()[0];
    ASSERT_TRUE(m_session.WaitModemState(m_strModemPath, kModemDisabled, kBoundMs));
    ASSERT_TRUE(WaitEventAfter(before, OS_DIALUP_Connected)) << "the returned modem was not announced";
    const OS_DIALUP_HCONN again = DialConnected();
    EXPECT_EQ(std::vector<OS_DIALUP_HCONN>{again}, Listed());
}

// The dial's bound comes from the settings. A dial given up on, or hung up while it dials,
// leaves no bearer in the daemon: the one the daemon's dial made is deleted.
TEST_F(ModemManagerDialUp, ADialPastItsBoundFromTheSettingsFailsAndLeavesNoBearer) {
    g_strDialTimeoutMs = "1500";
    CAtModemEmulator* modem = m_modems.front().get();
    modem->SetReply("ATD*", AtReply{{}, "", true});
    const DialParams params = Params();
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    ASSERT_EQ(0, OS_DIALUP_Connect(&params, 0, &OnProgress, &handle, &error));
    ASSERT_TRUE(modem->WaitForCommand("ATD", kBoundMs)) << Log();
    // Not a timing assertion: without the setting the bound is 25 s, past this wait.
    std::unique_lock<std::mutex> lock(g_record.mutex);
    ASSERT_TRUE(g_record.changed.wait_for(lock, std::chrono::seconds(15), [] { return HasFinalReport(g_record); }))
        << "the bound of the settings was not kept";
    EXPECT_EQ((std::pair<int32_t, uint16_t>{OS_DIALUP_Disconnected, 2004}), g_record.progress.back());
    lock.unlock();
    // The modem connects after all, as the daemon's dial goes on: its bearer must not stay.
    modem->AnswerHeld("CONNECT");
    EXPECT_TRUE(m_session.WaitForDaemon([&] { return m_session.BearerPaths(m_strModemPath).empty(); }, kBoundMs))
        << "the given-up dial's bearer is left in the daemon" << Log();
    EXPECT_EQ(OS_DIALUP_Disconnected, State(handle));
    EXPECT_TRUE(Listed().empty());
}

TEST_F(ModemManagerDialUp, AHangUpWhileDiallingLeavesNoBearer) {
    CAtModemEmulator* modem = m_modems.front().get();
    modem->SetReply("ATD*", AtReply{{}, "", true});
    const DialParams params = Params();
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    ASSERT_EQ(0, OS_DIALUP_Connect(&params, 0, &OnProgress, &handle, &error));
    ASSERT_TRUE(modem->WaitForCommand("ATD", kBoundMs)) << Log();
    EXPECT_EQ(0, OS_DIALUP_Disconnect(handle, &error));
    modem->AnswerHeld("CONNECT");
    EXPECT_TRUE(m_session.WaitForDaemon([&] { return m_session.BearerPaths(m_strModemPath).empty(); }, kBoundMs))
        << "the hung-up dial's bearer is left in the daemon" << Log();
    SyncWithTheLibrary();
    EXPECT_EQ(0, FinalReportCount()) << "a dial hung up ends silently";
}

// As the plug-in does after an interruption: a hang-up made from inside the Connected report.
std::atomic<OS_DIALUP_HCONN> g_hangUpHandle{0};
std::atomic<int> g_hangUpResult{-1};
void DIALUP_CALL OnProgressHangingUp(int32_t state, uint16_t error) {
    if (state == OS_DIALUP_Connected) {
        uint32_t hangUpError = 0;
        g_hangUpResult = OS_DIALUP_Disconnect(g_hangUpHandle.load(), &hangUpError);
    }
    OnProgress(state, error);
}

TEST_F(ModemManagerDialUp, AHangUpFromTheConnectedReportTakesTheLinkDown) {
    const DialParams params = Params();
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    // The handle is known before the first report: Connect writes it before it dials.
    ASSERT_EQ(0, OS_DIALUP_Connect(&params, 0, &OnProgressHangingUp, &handle, &error));
    g_hangUpHandle = handle;
    ASSERT_TRUE(WaitRecord([](CRecord& r) { return HasFinalReport(r); })) << Log();
    EXPECT_EQ(0, g_hangUpResult.load());
    EXPECT_TRUE(WaitEventAfter(0, OS_DIALUP_Disconnected)) << "the link stayed up" << Log();
    EXPECT_EQ(OS_DIALUP_Disconnected, State(handle));
    EXPECT_TRUE(Listed().empty());
    EXPECT_TRUE(m_session.WaitForDaemon(
        [&] {
            for (const std::string& bearer : m_session.BearerPaths(m_strModemPath)) {
                if (m_session.BearerConnected(bearer)) return false;
            }
            return true;
        },
        kBoundMs));
}

// A hang-up that meets Free: the loop takes no job after its tear-down, so the hang-up is
// refused at once instead of waiting out its bound (55 s) for a job that never runs. The window
// is held open: the trace sink, on the loop thread at the end of its tear-down, starts the
// hang-up on another thread and holds the loop until that hang-up has been refused. The sink
// is called one line at a time, so the refused hang-up's own trace waits for the sink to return:
// the hang-up is known refused once its thread sleeps there (the only wait on its way).
struct CHangUpDuringFree {
    OS_DIALUP_HCONN handle = 0;
    std::mutex mutex;
    std::condition_variable done;
    bool bStarted = false;
    pid_t tid = 0;  // the hang-up's thread, once it is about to hang up
    bool bReturned = false;
    bool bHeldUntilRefused = false;
    int iResult = -1;
    std::thread thread;
};
CHangUpDuringFree g_hangUpDuringFree;

// Whether thread tid of this process sleeps now (state S in its stat).
bool Sleeps(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

void HangUpDuringFreeSink(void*, int, const char*, const char* text) {
    if (std::string(text) != "OS_DIALUP_Free: the loop stops") return;
    CHangUpDuringFree& h = g_hangUpDuringFree;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        if (h.bStarted) return;
        h.bStarted = true;
    }
    h.thread = std::thread([] {
        {
            std::lock_guard<std::mutex> lock(h.mutex);
            h.tid = static_cast<pid_t>(::syscall(SYS_gettid));
        }
        h.done.notify_all();
        uint32_t error = 0;
        const int result = OS_DIALUP_Disconnect(h.handle, &error);
        std::lock_guard<std::mutex> lock(h.mutex);
        h.iResult = result;
        h.bReturned = true;
        h.done.notify_all();
    });
    pid_t tid = 0;
    {
        std::unique_lock<std::mutex> lock(h.mutex);
        h.done.wait_for(lock, std::chrono::seconds(10), [] { return h.tid != 0; });
        tid = h.tid;
    }
    // Held (bounded) until the hang-up sleeps: in its trace of the refusal, behind this sink. A
    // hang-up whose job the loop took would sleep in its wait for that job instead, and the
    // check after Free finds it not returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tid != 0 && !Sleeps(tid) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.bHeldUntilRefused = tid != 0 && Sleeps(tid);
}

TEST_F(ModemManagerDialUp, AHangUpThatMeetsFreeIsRefusedAtOnce) {
    g_hangUpDuringFree.handle = DialConnected();
    TraceSrv_SetSink(&HangUpDuringFreeSink, nullptr);
    EXPECT_EQ(0, OS_DIALUP_Free());
    TraceSrv_SetSink(nullptr, nullptr);
    CHangUpDuringFree& h = g_hangUpDuringFree;
    std::unique_lock<std::mutex> lock(h.mutex);
    ASSERT_TRUE(h.bStarted) << "the tear-down was not seen";
    EXPECT_TRUE(h.bHeldUntilRefused) << "the hang-up did not come to a stop while the loop was held";
    // Refused: it returns as soon as its trace is written, far within its own bound.
    EXPECT_TRUE(h.done.wait_for(lock, std::chrono::seconds(10), [] { return h.bReturned; }))
        << "the hang-up waited for a loop that had stopped taking work";
    EXPECT_NE(0, h.iResult) << "not hung up: the library was stopping";
    lock.unlock();
    if (h.thread.joinable()) h.thread.join();
    // The link the test left up is taken down by another client, as the host's teardown would.
    for (const std::string& bearer : m_session.BearerPaths(m_strModemPath)) {
        std::string reason;
        if (m_session.BearerConnected(bearer)) m_session.DisconnectBearer(bearer, &reason);
    }
}

// Free from inside a callback while another thread is in Free: refused at once (it would wait
// for itself), and the other Free, which waits for that callback, goes on.
struct CFreeFromCallback {
    std::mutex mutex;
    std::condition_variable changed;
    bool bInCallback = false;
    bool bOtherFreeStopping = false;
    int iResult = -100;
};
CFreeFromCallback g_freeFromCallback;
void FreeFromCallbackSink(void*, int, const char*, const char* text) {
    if (std::string(text) != "OS_DIALUP_Free: the loop stops") return;
    std::lock_guard<std::mutex> lock(g_freeFromCallback.mutex);
    g_freeFromCallback.bOtherFreeStopping = true;
    g_freeFromCallback.changed.notify_all();
}
void DIALUP_CALL OnProgressFreeing(int32_t state, uint16_t error) {
    OnProgress(state, error);
    if (state != OS_DIALUP_Connected) return;
    CFreeFromCallback& f = g_freeFromCallback;
    {
        std::unique_lock<std::mutex> lock(f.mutex);
        f.bInCallback = true;
        f.changed.notify_all();
        // Held until the other thread's Free is under way (past its lifetime lock).
        f.changed.wait_for(lock, std::chrono::seconds(10), [] { return f.bOtherFreeStopping; });
    }
    const int result = OS_DIALUP_Free();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.iResult = result;
    f.changed.notify_all();
}

TEST_F(ModemManagerDialUp, FreeFromACallbackWhileAnotherThreadFreesIsRefusedWithoutADeadlock) {
    const DialParams params = Params();
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    ASSERT_EQ(0, OS_DIALUP_Connect(&params, 0, &OnProgressFreeing, &handle, &error));
    CFreeFromCallback& f = g_freeFromCallback;
    {
        std::unique_lock<std::mutex> lock(f.mutex);
        ASSERT_TRUE(f.changed.wait_for(lock, std::chrono::milliseconds(kBoundMs), [] { return f.bInCallback; }))
            << Log();
    }
    TraceSrv_SetSink(&FreeFromCallbackSink, nullptr);
    // Detached: a deadlock must fail the test, not hang it.
    auto promise = std::make_shared<std::promise<int>>();
    std::future<int> other = promise->get_future();
    std::thread([promise] { promise->set_value(OS_DIALUP_Free()); }).detach();
    const bool freed = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    TraceSrv_SetSink(nullptr, nullptr);
    ASSERT_TRUE(freed) << "the two Free calls deadlocked";
    EXPECT_EQ(0, other.get());
    std::lock_guard<std::mutex> lock(f.mutex);
    EXPECT_EQ(1, f.iResult) << "Free from a callback is refused";
    // The test leaves its link up; another client takes it down, as the host's teardown would.
    for (const std::string& bearer : m_session.BearerPaths(m_strModemPath)) {
        std::string reason;
        if (m_session.BearerConnected(bearer)) m_session.DisconnectBearer(bearer, &reason);
    }
}

// A text that is not valid UTF-16 (a lone surrogate) is refused, not read as "": an empty
// device name would dial the first modem, an empty password dial without one.
TEST_F(ModemManagerDialUp, TextsThatAreNotUtf16AreRefused) {
    struct FieldCase {
        const char* name;
        WideChar* (*field)(DialParams&);
    };
    const FieldCase cases[] = {
        {"device name", [](DialParams& p) -> WideChar* { return p.wszDeviceName; }},
        {"password", [](DialParams& p) -> WideChar* { return p.wszPassword; }},
        {"user name", [](DialParams& p) -> WideChar* { return p.wszUserName; }},
        {"APN", [](DialParams& p) -> WideChar* { return p.wszApn; }},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture traces;
        DialParams params = Params();
        WideChar* field = c.field(params);
        field[0] = u's';
        field[1] = 0xD83D;  // the first half of a pair, without its second
        field[2] = u'x';
        field[3] = 0;
        OS_DIALUP_HCONN handle = 0;
        uint32_t error = 0;
        EXPECT_EQ(87, OS_DIALUP_Connect(&params, 0, &OnProgress, &handle, &error));
        EXPECT_EQ(87u, error);
        EXPECT_TRUE(traces.Has(1, std::string("OS_DIALUP_Connect: the ") + c.name + " is not valid UTF-16 -> error 87"));
    }
    EXPECT_FALSE(m_modems.front()->WaitForCommand("ATD", 0)) << "nothing was dialled";
}

// A profile name longer than the connection list's entry is cut there, never between the two
// halves of a character.
TEST_F(ModemManagerDialUp, AProfileNameCutForTheListKeepsWholeCharacters) {
    DialParams params = Params();
    std::u16string name(248, u'a');
    name += u"\U0001F600";  // units 248 and 249: the entry keeps 249 units
    name += u"bcd";
    SetField(params.wszProfileName, 256, name);
    ClearRecord();
    DialAndWait(params);
    OS_DIALUP_CONNECTIONS* block = nullptr;
    uint32_t error = 0;
    ASSERT_EQ(0, OS_DIALUP_EnumConnections(&block, &error));
    ASSERT_NE(nullptr, block);
    ASSERT_EQ(1, block->iCount) << Log();
    EXPECT_EQ(std::u16string(248, u'a'), std::u16string(block->entries[0].wszProfileName));
    EXPECT_EQ(0, OS_DIALUP_ReleaseConnections(block, &error));
}

// After UnRegisterEvent returns, the callback is not running any more: the callback, held
// inside, looks whether the unregistering thread has come back while it still runs.
struct CUnregisterRace {
    std::mutex mutex;
    std::condition_variable changed;
    bool bInside = false;
    bool bUnregistering = false;
    bool bUnregisterReturned = false;
    bool bReturnedWhileInside = false;
    bool bLooked = false;
};
CUnregisterRace g_unregisterRace;
void DIALUP_CALL OnEventHeld(int32_t, uint16_t) {
    CUnregisterRace& u = g_unregisterRace;
    std::unique_lock<std::mutex> lock(u.mutex);
    if (u.bInside) return;
    u.bInside = true;
    u.changed.notify_all();
    u.changed.wait_for(lock, std::chrono::seconds(10), [] { return u.bUnregistering; });
    // Long enough for an UnRegister that does not wait to come back; it does not pass otherwise.
    u.changed.wait_for(lock, std::chrono::seconds(1), [] { return u.bUnregisterReturned; });
    u.bReturnedWhileInside = u.bUnregisterReturned;
    u.bLooked = true;
    u.changed.notify_all();
}

TEST_F(ModemManagerDialUp, UnRegisterEventReturnsOnlyOnceTheCallbackHasReturned) {
    uint32_t error = 0;
    ASSERT_EQ(0, OS_DIALUP_RegisterEvent(&OnEventHeld, &error));
    DialConnected();
    CUnregisterRace& u = g_unregisterRace;
    {
        std::unique_lock<std::mutex> lock(u.mutex);
        ASSERT_TRUE(u.changed.wait_for(lock, std::chrono::seconds(10), [] { return u.bInside; }));
        u.bUnregistering = true;
        u.changed.notify_all();
    }
    EXPECT_EQ(0, OS_DIALUP_UnRegisterEvent(&OnEventHeld, &error));
    std::unique_lock<std::mutex> lock(u.mutex);
    u.bUnregisterReturned = true;
    u.changed.notify_all();
    ASSERT_TRUE(u.changed.wait_for(lock, std::chrono::seconds(10), [] { return u.bLooked; }));
    EXPECT_FALSE(u.bReturnedWhileInside) << "UnRegisterEvent returned while its callback still ran";
}

// A slow modem: every answer of the dial comes late and CONNECT after a second and a half; the dial waits
// for it within its bound and connects.
TEST_F(ModemManagerDialUp, ASlowModemConnectsWithinTheBound) {
    g_strDialTimeoutMs = "20000";
    CAtModemEmulator* modem = m_modems.front().get();
    for (const char* command : {"AT+CGDCONT=?", "AT+CGDCONT?", "AT+CGACT?"}) {
        AtReply slow = CAtModemEmulator::RegisteredModemScript()[command];
        slow.iDelayMs = 400;
        modem->SetReply(command, slow);
    }
    modem->SetReply("ATD*", AtReply{{}, "CONNECT", false, 1500});
    const OS_DIALUP_HCONN handle = DialConnected();
    EXPECT_EQ(OS_DIALUP_Connected, State(handle));
    uint32_t error = 0;
    EXPECT_EQ(0, OS_DIALUP_Disconnect(handle, &error)) << Log();
}

TEST(ModemManagerDialUpAbsent, DaemonAbsentGivesAClearErrorAtOnce) {
    CModemManagerSession session;
    std::string reason;
    ASSERT_TRUE(session.StartBus(&reason)) << reason;  // a bus, but no modem service on it
    // Started after the private bus is up, so the time needed to launch it does not count against
    // the limit at the end.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(0, OS_DIALUP_Init());
    EXPECT_NE(0, OS_DIALUP_IsReady());
    // Left entirely zero, without even a device name. The result must still be 2005, so the
    // missing daemon has to be noticed before the search for a modem could answer 2006.
    DialParams params{};
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    EXPECT_EQ(2005, OS_DIALUP_Connect(&params, 0, &OnProgress, &handle, &error));
    EXPECT_EQ(2005u, error);
    EXPECT_EQ(2005, OS_DIALUP_Connect(&params, 0, nullptr, &handle, &error)) << "the blocking form as well";
    EXPECT_EQ(u"The modem service (ModemManager) is not running.", ErrorString(2005));
    EXPECT_EQ(0, OS_DIALUP_Free());
    // Not a timing assertion: a hang would be tens of seconds, the bus answers in milliseconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ModemManagerDialUpAbsent, NoBusAtAllGivesAClearErrorAtOnce) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/dialup-no-bus", 1);
    // Here even the bus connection fails, one step earlier than in the test above. Init has to
    // return an error for it, and Free must still succeed after an Init that failed.
    EXPECT_NE(0, OS_DIALUP_Init());
    EXPECT_NE(0, OS_DIALUP_IsReady());
    EXPECT_EQ(0, OS_DIALUP_Free());
}

// ---- PPP on the port the daemon hands over, with the stand-in pppd -------------------------------

// One stand-in pppd scenario: a private directory with the scenario, the stand-in's log and a
// wrapper the library runs as pppd (through [ModemManager] pppd_path).
class CPppScenario {
public:
    explicit CPppScenario(const std::string& lines) {
        char dir[] = "/tmp/dialup-ppp-test-XXXXXX";
        EXPECT_NE(nullptr, ::mkdtemp(dir));
        m_strDir = dir;
        m_strLog = m_strDir + "/log";
        std::ofstream(m_strDir + "/scenario") << lines << "\nlog=" << m_strLog << "\n";
        const std::string wrapper = m_strDir + "/pppd";
        std::ofstream(wrapper) << "#!/bin/sh\nexec '" << DIALUP_STAND_IN_PPPD << "' --scenario '" << m_strDir
                               << "/scenario' \"$@\"\n";
        ::chmod(wrapper.c_str(), 0700);
        g_strPppdPath = wrapper;
    }
    ~CPppScenario() {
        for (const char* name : {"/log", "/scenario", "/pppd"}) ::unlink((m_strDir + name).c_str());
        ::rmdir(m_strDir.c_str());
    }
    std::vector<std::string> Log() const {
        std::vector<std::string> lines;
        std::ifstream in(m_strLog);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool Logged(const std::string& line) const {
        const std::vector<std::string> lines = Log();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool WaitLogged(const std::string& line) const { return WaitUntil([&] { return Logged(line); }); }
    pid_t Pid() const {
        for (const std::string& line : Log()) {
            if (line.rfind("pid ", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(4)));
        }
        return -1;
    }
    std::vector<std::string> Args() const {
        std::vector<std::string> args;
        for (const std::string& line : Log()) {
            if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
        }
        return args;
    }

private:
    std::string m_strDir;
    std::string m_strLog;
};

DialParams PppParams() {
    DialParams p = Params();
    SetField(p.wszUserName, 256, u"alice");
    SetField(p.wszPassword, 256, u"s3cret-pw");
    return p;
}

// A PPP dial with a callback, returned once the (stand-in) pppd of its scenario runs: its pid,
// or -1 with a failure when the dial was refused or pppd did not start.
pid_t DialUntilPppdRuns(const CPppScenario& ppp, OS_DIALUP_HCONN* handle) {
    const DialParams params = PppParams();
    uint32_t error = 0;
    EXPECT_EQ(0, OS_DIALUP_Connect(&params, 0, &OnProgress, handle, &error)) << error;
    const bool runs = WaitUntil([&] { return ppp.Pid() > 0; });
    EXPECT_TRUE(runs) << "pppd did not start";
    return runs ? ppp.Pid() : -1;
}

bool Has(const std::vector<std::string>& args, const std::string& a, const std::string& b = std::string()) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == a && (b.empty() || (i + 1 < args.size() && args[i + 1] == b))) return true;
    }
    return false;
}

TEST_F(ModemManagerDialUp, PppDialRunsPppdAndIsConnectedOnlyOnceItsLinkIsUp) {
    CPppScenario ppp("mode=up\nlocal=10.64.9.1\npeer=10.64.9.2\ndns1=10.9.9.9\ndns2=10.9.9.10");
    TraceCapture trace;
    ClearRecord();
    const OS_DIALUP_HCONN handle = DialAndWait(PppParams());
    {
        std::lock_guard<std::mutex> lock(g_record.mutex);
        // Authenticating while pppd negotiates; connected after its hook reported.
        const std::vector<std::pair<int32_t, uint16_t>> expected = {
            {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {14, 0}, {OS_DIALUP_Connected, 0}};
        EXPECT_EQ(expected, g_record.progress) << Log();
    }
    // The hook's report is what brought the link up (the trace below names what it reported);
    // the stand-in notes the hook's exit once it has reaped it, which may come a moment after.
    EXPECT_TRUE(ppp.WaitLogged("hook 0")) << "pppd's hook did not run to its end";
    EXPECT_TRUE(trace.Has(3, "OS_DIALUP_Connect: handle " + std::to_string(handle) +
                                 ": the PPP link is up: interface ppp0, address 10.64.9.1, peer 10.64.9.2, dns "
                                 "10.9.9.9 10.9.9.10"));
    const std::vector<std::string> args = ppp.Args();
    ASSERT_FALSE(args.empty());
    // The port as the daemon names it (in its test mode, the emulator's socket).
    EXPECT_NE(std::string::npos, m_strSocket.find(args[0])) << args[0];
    for (const char* option : {"nodetach", "noauth", "noipdefault", "usepeerdns", "defaultroute"}) {
        EXPECT_TRUE(Has(args, option)) << option;
    }
    EXPECT_TRUE(Has(args, "user", "alice"));
    EXPECT_TRUE(Has(args, "plugin", "passwordfd.so"));
    EXPECT_TRUE(Has(args, "passwordfd"));
    EXPECT_TRUE(Has(args, "mtu", "1500"));
    // The password through its descriptor only: not an option, not in the environment.
    EXPECT_TRUE(ppp.Logged("password s3cret-pw"));
    EXPECT_TRUE(ppp.Logged("env-secret no"));
    EXPECT_TRUE(ppp.Logged("extra-fds 0")) << "a descriptor of the library leaked into pppd";
    for (const std::string& a : args) EXPECT_EQ(std::string::npos, a.find("s3cret")) << a;
    for (const std::string& line : trace.Texts()) EXPECT_EQ(std::string::npos, line.find("s3cret")) << line;
    EXPECT_TRUE(WaitEventAfter(0, OS_DIALUP_Connected));
    const std::vector<std::string> bearers = m_session.BearerPaths(m_strModemPath);
    ASSERT_EQ(1u, bearers.size());

    // Hang-up: pppd ended first, then the bearer.
    const pid_t pid = ppp.Pid();
    uint32_t error = 0;
    EXPECT_EQ(0, OS_DIALUP_Disconnect(handle, &error));
    EXPECT_TRUE(ppp.Logged("term")) << "pppd was not ended before the hang-up returned";
    EXPECT_EQ(-1, ::kill(pid, 0)) << "pppd was not waited for";
    EXPECT_TRUE(m_session.WaitForDaemon([&] { return !m_session.BearerConnected(bearers[0]); }, kBoundMs));
    EXPECT_EQ(OS_DIALUP_Disconnected, State(handle));
    EXPECT_TRUE(WaitRecord([](CRecord& r) {
        return r.events == std::vector<int32_t>{OS_DIALUP_Connected, OS_DIALUP_Disconnected};
    }));
}

// pppd ends before its link is up: the dial fails with the number for the way it ended, and the
// bearer the daemon made is gone.
TEST_F(ModemManagerDialUp, PppFailuresEndTheDialWithTheirOwnNumber) {
    struct PppCase {
        const char* name;
        std::string scenario;
        bool bMissing;
        int expected;
        std::u16string text;
    };
    const PppCase cases[] = {
        {"authentication refused", "mode=auth", false, 691, u"The network refused the user name or password."},
        {"modem hung up", "mode=exit:16", false, 629, u"The modem lost the carrier."},
        {"negotiation failed", "mode=exit:10", false, 720, u"The link found no network protocol to agree on."},
        {"other end", "mode=exit:1", false, 2012, u"The PPP program (pppd) ended the link."},
        {"pppd missing", "", true, 2011, u"The PPP program (pppd) could not be started."},
    };
    for (const PppCase& c : cases) {
        SCOPED_TRACE(c.name);
        CPppScenario ppp(c.scenario);
        if (c.bMissing) g_strPppdPath = "/nonexistent/pppd";
        ClearRecord();
        const size_t before = EventCount();
        DialAndWait(PppParams());
        {
            std::lock_guard<std::mutex> lock(g_record.mutex);
            ASSERT_FALSE(g_record.progress.empty());
            EXPECT_EQ(std::make_pair(OS_DIALUP_Disconnected, static_cast<uint16_t>(c.expected)),
                      g_record.progress.back())
                << Log();
            EXPECT_EQ(1, std::count_if(g_record.progress.begin(), g_record.progress.end(),
                                       [](const std::pair<int32_t, uint16_t>& p) {
                                           return p.first == OS_DIALUP_Connected || p.first == OS_DIALUP_Disconnected;
                                       }));
        }
        EXPECT_EQ(c.text, ErrorString(c.expected));
        EXPECT_TRUE(Listed().empty());
        EXPECT_TRUE(m_session.WaitForDaemon([&] { return m_session.BearerPaths(m_strModemPath).empty(); }, kBoundMs))
            << "the failed dial's bearer was left";
        // Its bearer's removal may be announced; a connection coming up may not.
        std::lock_guard<std::mutex> lock(g_record.mutex);
        EXPECT_EQ(0, std::count(g_record.events.begin() + static_cast<std::ptrdiff_t>(before), g_record.events.end(),
                                OS_DIALUP_Connected))
            << "a failed dial announced a connection";
    }
}

// A link that never comes up is bounded by the dial's bound: pppd is ended, the dial fails.
// The bound leaves the daemon's part of the dial time enough on a loaded machine, so that it is
// pppd's part that the bound ends.
TEST_F(ModemManagerDialUp, PppLinkThatNeverComesUpFailsAtTheDialsBound) {
    CPppScenario ppp("mode=silent");
    g_strDialTimeoutMs = "5000";
    ClearRecord();
    DialAndWait(PppParams());
    {
        std::lock_guard<std::mutex> lock(g_record.mutex);
        ASSERT_FALSE(g_record.progress.empty());
        EXPECT_EQ(std::make_pair(OS_DIALUP_Disconnected, static_cast<uint16_t>(2004)), g_record.progress.back());
    }
    EXPECT_GT(ppp.Pid(), 0) << "the daemon's part of the dial took the whole bound" << Log();
    EXPECT_TRUE(ppp.WaitLogged("term")) << Log();
    EXPECT_TRUE(m_session.WaitForDaemon([&] { return m_session.BearerPaths(m_strModemPath).empty(); }, kBoundMs));
}

// The line drops (pppd ends by itself): reported down, the bearer disconnected in the daemon,
// and the modem dials again.
TEST_F(ModemManagerDialUp, PppLineDroppedWhileUpIsADropAndTheBearerIsDisconnected) {
    CPppScenario ppp("mode=up");
    ClearRecord();
    const OS_DIALUP_HCONN handle = DialAndWait(PppParams());
    ASSERT_EQ(OS_DIALUP_Connected, State(handle)) << Log();
    ASSERT_TRUE(WaitEventAfter(0, OS_DIALUP_Connected));
    const std::vector<std::string> bearers = m_session.BearerPaths(m_strModemPath);
    ASSERT_EQ(1u, bearers.size());
    const size_t before = EventCount();
    ASSERT_EQ(0, ::kill(ppp.Pid(), SIGUSR1));
    EXPECT_TRUE(WaitEventAfter(before, OS_DIALUP_Disconnected));
    EXPECT_TRUE(m_session.WaitForDaemon([&] { return !m_session.BearerConnected(bearers[0]); }, kBoundMs))
        << "the bearer stayed connected after its link ended" << Log();
    EXPECT_EQ(OS_DIALUP_Disconnected, State(handle));
    EXPECT_TRUE(Listed().empty());
    {
        std::lock_guard<std::mutex> lock(g_record.mutex);
        EXPECT_EQ(1, std::count(g_record.events.begin() + static_cast<std::ptrdiff_t>(before), g_record.events.end(),
                                OS_DIALUP_Disconnected))
            << "one drop, one event";
    }
    uint32_t error = 0;
    EXPECT_EQ(0, OS_DIALUP_Disconnect(handle, &error)) << "a connection already down hangs up at once";
    ClearRecord();
    const OS_DIALUP_HCONN again = DialAndWait(PppParams());
    EXPECT_EQ(OS_DIALUP_Connected, State(again)) << Log();
}

// The bearer disconnected by another client of the daemon takes its PPP link down: reported
// down, and its pppd ended.
TEST_F(ModemManagerDialUp, PppBearerDisconnectedElsewhereEndsItsPppd) {
    CPppScenario ppp("mode=up");
    ClearRecord();
    const OS_DIALUP_HCONN handle = DialAndWait(PppParams());
    ASSERT_EQ(OS_DIALUP_Connected, State(handle)) << Log();
    const std::vector<std::string> bearers = m_session.BearerPaths(m_strModemPath);
    ASSERT_EQ(1u, bearers.size());
    const size_t before = EventCount();
    std::string reason;
    ASSERT_TRUE(m_session.DisconnectBearer(bearers[0], &reason)) << reason;
    EXPECT_TRUE(WaitEventAfter(before, OS_DIALUP_Disconnected));
    EXPECT_TRUE(ppp.WaitLogged("term")) << "pppd was left running on a bearer gone down";
    EXPECT_EQ(OS_DIALUP_Disconnected, State(handle));
}

// A pppd that ignores SIGTERM is killed after ppp_stop_timeout_ms; the hang-up still completes.
TEST_F(ModemManagerDialUp, PppHangUpKillsAPppdThatIgnoresSigterm) {
    CPppScenario ppp("mode=up\nignore_term=1");
    ClearRecord();
    const OS_DIALUP_HCONN handle = DialAndWait(PppParams());
    ASSERT_EQ(OS_DIALUP_Connected, State(handle)) << Log();
    const pid_t pid = ppp.Pid();
    const std::vector<std::string> bearers = m_session.BearerPaths(m_strModemPath);
    ASSERT_EQ(1u, bearers.size());
    uint32_t error = 0;
    EXPECT_EQ(0, OS_DIALUP_Disconnect(handle, &error));
    EXPECT_EQ(-1, ::kill(pid, 0)) << "pppd was not killed and waited for";
    EXPECT_FALSE(ppp.Logged("term"));
    EXPECT_TRUE(m_session.WaitForDaemon([&] { return !m_session.BearerConnected(bearers[0]); }, kBoundMs));
}

// Debian's own pppd takes every option the library gives, the passwordfd plug-in among them: it
// gets as far as the kernel's PPP device. The port is swapped for /dev/null, since the daemon's
// test-mode port (the emulator's socket) is no device; without /dev/ppp pppd ends with 4.
TEST_F(ModemManagerDialUp, DebiansPppdAcceptsTheOptionsAndThePasswordDescriptor) {
    if (::access("/usr/sbin/pppd", X_OK) != 0) {
        GTEST_SKIP() << "no /usr/sbin/pppd: apt-get install ppp";
    }
    CPppScenario ppp("");  // for its directory only
    const std::string wrapper = g_strPppdPath;
    std::ofstream(wrapper) << "#!/bin/sh\nshift\nexec /usr/sbin/pppd /dev/null \"$@\"\n";
    ::chmod(wrapper.c_str(), 0700);
    TraceCapture trace;
    ClearRecord();
    DialAndWait(PppParams());
    {
        std::lock_guard<std::mutex> lock(g_record.mutex);
        ASSERT_FALSE(g_record.progress.empty());
        EXPECT_EQ(OS_DIALUP_Disconnected, g_record.progress.back().first);
    }
    bool ended = false;
    for (const std::string& line : trace.Texts()) {
        if (line.find("pppd ended (exit status") == std::string::npos) continue;
        ended = true;
        EXPECT_EQ(std::string::npos, line.find("exit status 2")) << "pppd refused an option: " << line;
        if (::access("/dev/ppp", F_OK) != 0) {
            EXPECT_NE(std::string::npos, line.find("exit status 4")) << line;
        }
    }
    EXPECT_TRUE(ended) << "pppd did not run";
}

// A hang-up while pppd negotiates ends pppd and leaves no bearer; nothing is reported.
TEST_F(ModemManagerDialUp, PppHangUpWhileTheLinkComesUpEndsPppdSilently) {
    CPppScenario ppp("mode=silent");
    ClearRecord();
    OS_DIALUP_HCONN handle = 0;
    const pid_t pid = DialUntilPppdRuns(ppp, &handle);
    ASSERT_GT(pid, 0) << Log();
    uint32_t error = 0;
    EXPECT_EQ(0, OS_DIALUP_Disconnect(handle, &error));
    // A hang-up that comes while pppd is being started ends it just after; one that finds it
    // running ends it before it returns. Either way it ends on SIGTERM, long before the dial's
    // bound would end it.
    EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) == -1; }, std::chrono::milliseconds(3000))) << Log();
    EXPECT_TRUE(ppp.Logged("term"));
    EXPECT_TRUE(m_session.WaitForDaemon([&] { return m_session.BearerPaths(m_strModemPath).empty(); }, kBoundMs));
    SyncWithTheLibrary();
    EXPECT_EQ(0, FinalReportCount());
}

// A Free while pppd is still bringing the link up leaves nothing of that dial, also after
// OS_DIALUP_MM_LeaveLinksUp (a dial under way is no link to take over): pppd is ended and the
// bearer deleted, even when pppd's end comes after the loop has stopped.
TEST_F(ModemManagerDialUp, APppDialUnderWayEndsWithFreeAndIsNotLeftUpWithTheLinks) {
    for (const bool leaveUp : {false, true}) {
        SCOPED_TRACE(leaveUp ? "after LeaveLinksUp" : "a plain Free");
        CPppScenario ppp("mode=silent");
        ClearRecord();
        OS_DIALUP_HCONN handle = 0;
        const pid_t pid = DialUntilPppdRuns(ppp, &handle);
        ASSERT_GT(pid, 0) << Log();
        uint32_t error = 0;
        if (leaveUp) {
            ASSERT_EQ(0, OS_DIALUP_MM_LeaveLinksUp());
        }
        OS_DIALUP_UnRegisterEvent(&OnEvent, &error);
        EXPECT_EQ(0, OS_DIALUP_Free());
        // Ended before Free returns once the dial had it in its table; one just being started
        // then is ended as Free meets it (as a hang-up in that moment does).
        EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) == -1; }, std::chrono::milliseconds(3000)))
            << "the pppd of a dial under way was left running";
        EXPECT_TRUE(ppp.WaitLogged("term"));
        EXPECT_TRUE(m_session.WaitForDaemon([&] { return m_session.BearerPaths(m_strModemPath).empty(); }, kBoundMs))
            << "the bearer of a dial under way was left";
        InitLibrary();
        EXPECT_TRUE(Listed().empty());
    }
}

// A host that goes and leaves its links up: the hang-up answers 0 and leaves the bearer
// connected, Free leaves pppd running; the next Init lists the link under its entry name (from
// the link's record), and a hang-up then ends pppd and disconnects the bearer.
TEST_F(ModemManagerDialUp, PppLinkLeftUpAtFreeIsTakenOverByTheNextInit) {
    // pppd outlives the library as it does a host, held by this socket (closed at the end).
    const std::string lifeline = "dialup-backend-lifeline-" + std::to_string(::getpid());
    const int holder = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, lifeline.data(), lifeline.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + lifeline.size());
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&address), length));
    ASSERT_EQ(0, ::listen(holder, 4));
    CPppScenario ppp("mode=up\nlifeline=" + lifeline);
    ClearRecord();
    const OS_DIALUP_HCONN handle = DialAndWait(PppParams());
    ASSERT_EQ(OS_DIALUP_Connected, State(handle)) << Log();
    const std::vector<std::string> bearers = m_session.BearerPaths(m_strModemPath);
    ASSERT_EQ(1u, bearers.size());
    const pid_t pid = ppp.Pid();
    ASSERT_GT(pid, 0);

    ASSERT_EQ(0, OS_DIALUP_MM_LeaveLinksUp());
    uint32_t error = 0;
    EXPECT_EQ(0, OS_DIALUP_Disconnect(handle, &error));
    EXPECT_EQ(OS_DIALUP_Disconnected, State(handle)) << "the caller sees it hung up";
    EXPECT_TRUE(Listed().empty());
    OS_DIALUP_UnRegisterEvent(&OnEvent, &error);
    EXPECT_EQ(0, OS_DIALUP_Free());
    EXPECT_TRUE(m_session.BearerConnected(bearers[0])) << "the bearer was hung up" << Log();
    EXPECT_EQ(0, ::kill(pid, 0)) << "pppd was ended";
    EXPECT_FALSE(ppp.Logged("term"));

    InitLibrary();
    OS_DIALUP_CONNECTIONS* block = nullptr;
    ASSERT_EQ(0, OS_DIALUP_EnumConnections(&block, &error));
    ASSERT_EQ(1, block->iCount) << "the link left up is not listed";
    const OS_DIALUP_HCONN taken = block->hConn[0];
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(block->entries[0].wszProfileName)), u"Office");
    OS_DIALUP_ReleaseConnections(block, &error);
    EXPECT_EQ(OS_DIALUP_Connected, State(taken));
    char link[256] = {};
    EXPECT_EQ(0, OS_DIALUP_MM_GetPppLink(bearers[0].c_str(), link, sizeof(link)));
    EXPECT_EQ(std::string(link).rfind("ppp0 10.64.1.7 10.64.1.8 1500", 0), 0u) << link;
    const size_t before = EventCount();
    EXPECT_EQ(0, OS_DIALUP_Disconnect(taken, &error));
    EXPECT_TRUE(ppp.WaitLogged("term")) << "the pppd taken over was not ended";
    EXPECT_TRUE(m_session.WaitForDaemon([&] { return !m_session.BearerConnected(bearers[0]); }, kBoundMs)) << Log();
    EXPECT_TRUE(WaitEventAfter(before, OS_DIALUP_Disconnected));
    EXPECT_TRUE(Listed().empty());
    ::close(holder);
}

}  // namespace
