// The remote-access backend against the scripted stand-in rasapi32.dll: what the plug-in would
// observe (reports, events, states, lists, texts) and what the system was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "OSDialUp/OS_DialUp_Interface.h"
#include "TestSupport.h"
#include "stand_in/RasStandIn.h"

namespace {

using dialup_test::WaitUntil;

// One call of a callback. The thread id lets a test tell the backend's reporting thread from its
// own.
struct Report {
    int32_t value;
    uint16_t error;
    DWORD thread;
};

// Guards both lists, which the backend's threads fill and the tests read. They are global because
// the callbacks receive no context pointer; for the same reason they outlive a test and have to be
// cleared in SetUp.
std::mutex g_reportMutex;
std::vector<Report> g_progress;
std::vector<Report> g_events;

void DIALUP_CALL OnProgress(int32_t value, uint16_t error) {
    std::lock_guard<std::mutex> lock(g_reportMutex);
    g_progress.push_back({value, error, GetCurrentThreadId()});
}
void DIALUP_CALL OnEvent(int32_t value, uint16_t error) {
    std::lock_guard<std::mutex> lock(g_reportMutex);
    g_events.push_back({value, error, GetCurrentThreadId()});
}
// Hands out a copy taken under the lock, so indexing and back() on the result cannot race with a
// new report.
std::vector<Report> Progress() {
    std::lock_guard<std::mutex> lock(g_reportMutex);
    return g_progress;
}
std::vector<Report> Events() {
    std::lock_guard<std::mutex> lock(g_reportMutex);
    return g_events;
}
// A dial is over when its latest report is Connected or Disconnected; an empty list means it has
// not ended. The list is not tied to one dial, so a test that dials again has to clear it first,
// or the wait succeeds at once on the earlier outcome.
bool ProgressEnded() {
    std::lock_guard<std::mutex> lock(g_reportMutex);
    return !g_progress.empty() &&
           (g_progress.back().value == OS_DIALUP_Connected || g_progress.back().value == OS_DIALUP_Disconnected);
}

// The stand-in's controls, found in the rasapi32.dll the backend loaded.
struct StandIn {
    RasStandInResetCall Reset = nullptr;
    RasStandInSetScriptCall SetScript = nullptr;
    RasStandInSetRefusalCall SetRefusal = nullptr;
    RasStandInSetHangUpLingerCall SetHangUpLinger = nullptr;
    RasStandInSetForeignConnectionsCall SetForeignConnections = nullptr;
    RasStandInSetEntryExtraCall SetEntryExtra = nullptr;
    RasStandInSetErrorStringFailsCall SetErrorStringFails = nullptr;
    RasStandInSetDialCallTimeCall SetDialCallTime = nullptr;
    RasStandInDropCall Drop = nullptr;
    RasStandInGetRecordCall GetRecord = nullptr;
    RasStandInSetSystemVersionCall SetSystemVersion = nullptr;

    // GetModuleHandleW only finds a module that is already loaded and takes no reference, so the
    // pointers are good for as long as that module stays loaded. The chain stops at the first
    // export it cannot find, leaving the later pointers null; a rasapi32.dll without these
    // exports, such as the system's own, gives false.
    bool Load() {
        HMODULE m = GetModuleHandleW(L"rasapi32.dll");
        if (m == nullptr) return false;
        auto find = [m](auto& fn, const char* name) {
            // For a reference parameter decltype names a reference type, so the reference is
            // stripped first. Each call then casts to the exact type of the field it fills.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(GetProcAddress(m, name)));
            return fn != nullptr;
        };
        return find(Reset, "RasStandIn_Reset") && find(SetScript, "RasStandIn_SetScript") &&
               find(SetRefusal, "RasStandIn_SetRefusal") && find(SetHangUpLinger, "RasStandIn_SetHangUpLinger") &&
               find(SetForeignConnections, "RasStandIn_SetForeignConnections") &&
               find(SetEntryExtra, "RasStandIn_SetEntryExtra") &&
               find(SetErrorStringFails, "RasStandIn_SetErrorStringFails") &&
               find(SetDialCallTime, "RasStandIn_SetDialCallTime") && find(Drop, "RasStandIn_Drop") &&
               find(GetRecord, "RasStandIn_GetRecord") && find(SetSystemVersion, "RasStandIn_SetSystemVersion");
    }
    // A snapshot: a record already fetched does not follow later calls, so the waiting lambdas
    // call this anew on each try.
    RasStandInRecord Record() const {
        auto r = std::make_unique<RasStandInRecord>();
        GetRecord(r.get());
        return *r;
    }
};

// Eleven steps, each a state, its error and a third value that holds the step back; the scripts
// with 60000 there use it to keep a dial from getting any further. The last state is Connected,
// which is what makes ProgressEnded true.
const std::vector<RasStandInStep> kFullDial = {
    {RASCS_OpenPort, 0, 1},         {RASCS_PortOpened, 0, 1},      {RASCS_ConnectDevice, 0, 1},
    {RASCS_DeviceConnected, 0, 1},  {RASCS_AllDevicesConnected, 0, 1}, {RASCS_Authenticate, 0, 1},
    {RASCS_AuthNotify, 0, 1},       {RASCS_AuthProject, 0, 1},     {RASCS_Authenticated, 0, 1},
    {RASCS_Projected, 0, 1},        {RASCS_Connected, 0, 1},
};

// Widens unit by unit, so it is meant for ASCII. At most units - 1 characters are copied and the
// terminator always follows.
void SetText(WideChar* field, size_t units, const char* text) {
    size_t i = 0;
    for (; text[i] != 0 && i + 1 < units; ++i) field[i] = static_cast<WideChar>(text[i]);
    field[i] = 0;
}

// Stops at the terminator or after 'units', so a field filled to its end is not read past. Only
// the low byte of each unit is kept, which is enough for the ASCII texts compared here.
std::string Narrow(const WideChar* text, size_t units) {
    std::string out;
    for (size_t i = 0; i < units && text[i] != 0; ++i) out += static_cast<char>(text[i]);
    return out;
}
std::string Narrow(const wchar_t* text, size_t units) {
    std::string out;
    for (size_t i = 0; i < units && text[i] != 0; ++i) out += static_cast<char>(text[i]);
    return out;
}

class RasDialUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_standIn.Load()) << "the stand-in rasapi32.dll is not the one loaded";
        m_standIn.Reset();
        {
            std::lock_guard<std::mutex> lock(g_reportMutex);
            g_progress.clear();
            g_events.clear();
        }
        ASSERT_EQ(OS_DIALUP_Init(), 0);
    }
    void TearDown() override {
        OS_DIALUP_Free();
        m_standIn.Reset();
    }

    // The tests compare these literals with what the system was given, and the password also
    // serves as the search text in the password test; changing a default means changing those
    // places too.
    DialParams Params(const char* profile = "Work line", const char* password = "Secr3tPw") {
        DialParams p{};
        SetText(p.wszProfileName, 256, profile);
        SetText(p.wszDeviceName, 256, "Stand-in Modem");
        SetText(p.wszUserName, 256, "alice");
        SetText(p.wszPassword, 256, password);
        SetText(p.wszPhoneNumber, 32, "*99#");
        return p;
    }

    // Runs a scripted dial to its final report. Connect is expected to return 0 even for a script
    // that fails, since with a callback the failure arrives as a report. EXPECT is used because
    // ASSERT cannot return from a function with a result. It does not clear g_progress.
    OS_DIALUP_HCONN Dial(const std::vector<RasStandInStep>& script) {
        m_standIn.SetScript(script.data(), static_cast<int>(script.size()));
        DialParams p = Params();
        OS_DIALUP_HCONN h = 0;
        uint32_t error = 0;
        EXPECT_EQ(OS_DIALUP_Connect(&p, 0, OnProgress, &h, &error), 0);
        EXPECT_NE(h, 0u);
        EXPECT_TRUE(WaitUntil(ProgressEnded)) << "no final report";
        return h;
    }

    StandIn m_standIn;
    dialup_test::TraceCapture m_traces;
};

TEST_F(RasDialUpTest, ReportsEveryStateInOrderFromAnotherThreadAndListsTheConnection) {
    const OS_DIALUP_HCONN h = Dial(kFullDial);
    const std::vector<Report> reports = Progress();
    // One report per scripted step; the check also keeps the indexing below in range.
    ASSERT_EQ(reports.size(), kFullDial.size());
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        // On a successful dial the backend's state numbers equal the system's RASCS values, so
        // they are compared directly.
        EXPECT_EQ(reports[i].value, static_cast<int32_t>(kFullDial[i].dwState));
        EXPECT_EQ(reports[i].error, 0);
        EXPECT_NE(reports[i].thread, GetCurrentThreadId());
    }
    DialUpStateInfo info{};
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_GetConnectionState(h, &info, &error), 0);
    EXPECT_EQ(info.enDialupState, OS_DIALUP_Connected);
    EXPECT_EQ(Narrow(info.wszConnDeviceType, 16), "Modem");
    EXPECT_EQ(Narrow(info.wszConnDeviceName, 288), "Stand-in Modem");

    OS_DIALUP_CONNECTIONS* block = nullptr;
    ASSERT_EQ(OS_DIALUP_EnumConnections(&block, &error), 0);
    ASSERT_NE(block, nullptr);
    // Asserted, not just expected, because the first handle and entry are read next.
    ASSERT_EQ(block->iCount, 1);
    EXPECT_EQ(block->hConn[0], h);
    EXPECT_EQ(Narrow(block->entries[0].wszProfileName, 250), "Work line");
    EXPECT_EQ(OS_DIALUP_ReleaseConnections(block, &error), 0);
    EXPECT_NE(OS_DIALUP_ReleaseConnections(block, &error), 0) << "a block is given back once";

    const RasStandInRecord record = m_standIn.Record();
    EXPECT_EQ(record.dwNotifierType, 2u);
    EXPECT_EQ(Narrow(record.wszDialEntry, RAS_MaxEntryName + 1), "Work line");
    EXPECT_EQ(Narrow(record.wszDialPhone, RAS_MaxPhoneNumber + 1), "*99#");
    EXPECT_EQ(Narrow(record.wszDialUser, UNLEN + 1), "alice");
    // The dial parameters do carry the password. The phone-book entry must not, which a separate
    // test checks.
    EXPECT_EQ(Narrow(record.wszDialPassword, PWLEN + 1), "Secr3tPw");
    EXPECT_EQ(OS_DIALUP_Disconnect(h, &error), 0);
}

// Each system error a modem dial produces reaches the callback as its own number, once, after
// the states before it; its text comes from the system, or from us when the system has none.
TEST_F(RasDialUpTest, EachDialErrorEndsTheDialWithItsNumberAndText) {
    const DWORD kErrors[] = {602, 603, 604, 606, 608, 609, 610, 615, 617, 618, 619, 621, 622, 623,
                             624, 625, 628, 629, 632, 633, 635, 638, 651, 652, 668, 676, 678, 679,
                             680, 691, 692, 711, 718, 720, 734, 756, 777, 797};
    for (DWORD e : kErrors) {
        SCOPED_TRACE(e);
        {
            // The previous round ended with Disconnected, which would satisfy ProgressEnded before
            // the new dial had reported anything.
            std::lock_guard<std::mutex> lock(g_reportMutex);
            g_progress.clear();
        }
        // The third step carries the error. With e = 678 the reports are OpeningPort, PortOpened
        // and then Disconnected with 678: the state in which the dial failed is not reported
        // itself.
        const OS_DIALUP_HCONN h = Dial({{RASCS_OpenPort, 0, 0}, {RASCS_PortOpened, 0, 0}, {RASCS_ConnectDevice, e, 0}});
        const std::vector<Report> reports = Progress();
        ASSERT_EQ(reports.size(), 3u);
        EXPECT_EQ(reports[0].value, OS_DIALUP_OpeningPort);
        EXPECT_EQ(reports[1].value, OS_DIALUP_PortOpened);
        EXPECT_EQ(reports[2].value, OS_DIALUP_Disconnected);
        EXPECT_EQ(reports[2].error, e);
        DialUpStateInfo info{};
        uint32_t error = 0;
        EXPECT_EQ(OS_DIALUP_GetConnectionState(h, &info, &error), 0);
        EXPECT_EQ(info.enDialupState, OS_DIALUP_Disconnected);
        // The failed dial's port is given back: the backend hangs it up.
        EXPECT_TRUE(WaitUntil([&] { return m_standIn.Record().lHangUpCalls >= 1; }));

        WideChar text[OS_DIALUP_ERROR_TEXT_BYTES / 2] = {};
        m_standIn.SetErrorStringFails(0);
        ASSERT_EQ(OS_DIALUP_GetErrorString(static_cast<int>(e), text, sizeof(text), &error), 0);
        EXPECT_EQ(Narrow(text, 256), "stand-in text " + std::to_string(e));
        m_standIn.SetErrorStringFails(1);
        ASSERT_EQ(OS_DIALUP_GetErrorString(static_cast<int>(e), text, sizeof(text), &error), 0);
        EXPECT_FALSE(Narrow(text, 256).empty()) << "our own text when the system has none";
        EXPECT_EQ(Narrow(text, 256).find("stand-in"), std::string::npos);
        m_standIn.Reset();
    }
}

// A failed dial's handle is hung up once: the backend does it itself, and the caller's hang-ups
// and Free after it do not call the system again (it may have handed the value to another
// connection by then).
TEST_F(RasDialUpTest, AFailedDialIsHungUpOnceWhateverFollows) {
    struct Case {
        const char* name;
        DWORD refusal;  // RasDialW refuses at once; 0: the dial fails with 678 on its way
    };
    const Case kCases[] = {{"failed on its way", 0}, {"refused at once", 633}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        m_standIn.Reset();
        {
            std::lock_guard<std::mutex> lock(g_reportMutex);
            g_progress.clear();
        }
        // With 0 the script runs and its second step fails with 678; with 633 the call itself is
        // refused and the script plays no part.
        m_standIn.SetRefusal(c.refusal);
        const OS_DIALUP_HCONN h = Dial({{RASCS_OpenPort, 0, 0}, {RASCS_ConnectDevice, 678, 0}});
        // The backend's own hang-up has to be seen first. Otherwise the Disconnect below could be
        // the one that is counted, and the test would not show who made it.
        EXPECT_TRUE(WaitUntil([&] { return m_standIn.Record().lHangUpCalls >= 1; }));
        uint32_t error = 0;
        // Hanging up a dial that has already ended is a success, also the second time; only a
        // handle the library does not know gives an error.
        EXPECT_EQ(OS_DIALUP_Disconnect(h, &error), 0);
        EXPECT_EQ(OS_DIALUP_Disconnect(h, &error), 0);
        EXPECT_EQ(OS_DIALUP_Free(), 0);
        EXPECT_EQ(m_standIn.Record().lHangUpCalls, 1);
        // The Free above was part of the check, and the next round and TearDown expect a running
        // library.
        ASSERT_EQ(OS_DIALUP_Init(), 0);
    }
}

TEST_F(RasDialUpTest, ADialTheSystemRefusesAtOnceFailsThroughTheCallbackAndGivesThePortBack) {
    m_standIn.SetRefusal(633);
    DialParams p = Params();
    OS_DIALUP_HCONN h = 0;
    uint32_t error = 0;
    // The refusal does not show in the result: with a callback Connect returns 0 and hands out a
    // handle, and 633 arrives as the only report.
    EXPECT_EQ(OS_DIALUP_Connect(&p, 0, OnProgress, &h, &error), 0);
    EXPECT_NE(h, 0u);
    ASSERT_TRUE(WaitUntil(ProgressEnded));
    const std::vector<Report> reports = Progress();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].value, OS_DIALUP_Disconnected);
    EXPECT_EQ(reports[0].error, 633);
    EXPECT_EQ(m_standIn.Record().lHangUpCalls, 1);

    // Without a callback the outcome is the result.
    h = 0;
    error = 0;
    // The same refusal now comes back both as the result and through the error parameter.
    EXPECT_EQ(OS_DIALUP_Connect(&p, 0, nullptr, &h, &error), 633);
    EXPECT_EQ(error, 633u);
}

TEST_F(RasDialUpTest, WithoutACallbackConnectReturnsTheOutcome) {
    m_standIn.SetScript(kFullDial.data(), static_cast<int>(kFullDial.size()));
    DialParams p = Params();
    OS_DIALUP_HCONN h = 0;
    uint32_t error = 0;
    // With no callback the call lasts until the dial has ended, so the state can be read straight
    // away without waiting.
    EXPECT_EQ(OS_DIALUP_Connect(&p, 0, nullptr, &h, &error), 0);
    DialUpStateInfo info{};
    ASSERT_EQ(OS_DIALUP_GetConnectionState(h, &info, &error), 0);
    EXPECT_EQ(info.enDialupState, OS_DIALUP_Connected);
}

TEST_F(RasDialUpTest, DisconnectReturnsOnlyOnceTheSystemHasLetTheHandleGo) {
    const OS_DIALUP_HCONN h = Dial(kFullDial);
    // Keeps the handle known to the system for a while after the hang-up, so Disconnect has
    // something to wait for.
    m_standIn.SetHangUpLinger(300);
    uint32_t error = 0;
    EXPECT_EQ(OS_DIALUP_Disconnect(h, &error), 0);
    LARGE_INTEGER frequency;
    LARGE_INTEGER now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    const int64_t returnedUs = now.QuadPart * 1000000 / frequency.QuadPart;
    const RasStandInRecord record = m_standIn.Record();
    // The wait repeats the status query, not the hang-up.
    EXPECT_EQ(record.lHangUpCalls, 1);
    EXPECT_GE(record.lStatusCallsAfterHangUp, 2) << "asked again while the system still knew the handle";
    ASSERT_NE(record.llHandleReleasedUs, 0) << "returned before the handle was gone";
    EXPECT_LE(record.llHandleReleasedUs, returnedUs);
    DialUpStateInfo info{};
    ASSERT_EQ(OS_DIALUP_GetConnectionState(h, &info, &error), 0);
    EXPECT_EQ(info.enDialupState, OS_DIALUP_Disconnected);
}

TEST_F(RasDialUpTest, HangingUpADialUnderWayEndsItOnceAsHungUp) {
    // The third step is held back far longer than the test runs, so the dial stays under way after
    // two reports.
    const RasStandInStep slow[] = {{RASCS_OpenPort, 0, 0}, {RASCS_PortOpened, 0, 0}, {RASCS_ConnectDevice, 0, 60000}};
    m_standIn.SetScript(slow, 3);
    DialParams p = Params();
    OS_DIALUP_HCONN h = 0;
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_Connect(&p, 0, OnProgress, &h, &error), 0);
    // Makes sure that the hang-up meets a dial that has started and not one still being set up.
    ASSERT_TRUE(WaitUntil([] { return Progress().size() == 2; }));
    EXPECT_EQ(OS_DIALUP_Disconnect(h, &error), 0);
    ASSERT_TRUE(WaitUntil(ProgressEnded));
    const std::vector<Report> reports = Progress();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].value, OS_DIALUP_Disconnected);
    // 631 marks a dial ended by the caller's hang-up; a failing step would have brought its own
    // number.
    EXPECT_EQ(reports[2].error, 631);
}

// A hang-up that comes while RasDialW has not yet handed out the system's handle is done once it
// has: the dial does not go on unreported, holding the port. Whether the system then starts the
// dial or refuses it, the caller hears of the dial's end once, as hung up.
TEST_F(RasDialUpTest, AHangUpBeforeTheSystemHandedOutItsHandleIsDoneOnceItHas) {
    const DWORD kRefusals[] = {0, 633};
    for (DWORD refusal : kRefusals) {
        SCOPED_TRACE(refusal);
        m_standIn.Reset();
        {
            std::lock_guard<std::mutex> lock(g_reportMutex);
            g_progress.clear();
        }
        m_standIn.SetScript(kFullDial.data(), static_cast<int>(kFullDial.size()));
        m_standIn.SetDialCallTime(200);
        m_standIn.SetRefusal(refusal);
        DialParams p = Params();
        // Written by Connect before it calls the system; read once the stand-in (under its lock)
        // has seen the call.
        OS_DIALUP_HCONN h = 0;
        // Connect needs a thread of its own, since it stays inside the held system call while this
        // thread hangs up.
        std::thread dialler([&] {
            uint32_t dialError = 0;
            OS_DIALUP_Connect(&p, 0, OnProgress, &h, &dialError);
        });
        // Calls are counted on entry here, so 1 means that Connect is inside the system call and
        // has not yet got a handle from it.
        ASSERT_TRUE(WaitUntil([&] { return m_standIn.Record().lDialCallsEntered == 1; }));
        uint32_t error = 0;
        // The library's handle has to be usable before the system's exists, or the caller could
        // not hang up at this point.
        EXPECT_NE(h, 0u);
        EXPECT_EQ(OS_DIALUP_Disconnect(h, &error), 0);
        dialler.join();
        ASSERT_TRUE(WaitUntil(ProgressEnded));
        EXPECT_TRUE(WaitUntil([&] { return m_standIn.Record().lHangUpCalls >= 1; }));
        EXPECT_EQ(m_standIn.Record().llConnectedReportedUs, 0) << "the dial went on";
        EXPECT_EQ(m_standIn.Record().lDialCalls, 1);
        DialUpStateInfo info{};
        ASSERT_EQ(OS_DIALUP_GetConnectionState(h, &info, &error), 0);
        EXPECT_EQ(info.enDialupState, OS_DIALUP_Disconnected);
        // A second report of that dial would have been queued before its Connect returned; the
        // reports go out in order, so once a later dial's have come, it would be among them.
        m_standIn.SetDialCallTime(0);
        m_standIn.SetRefusal(0);
        OS_DIALUP_HCONN later = 0;
        ASSERT_EQ(OS_DIALUP_Connect(&p, 0, OnProgress, &later, &error), 0);
        // Waits for Connected itself: ProgressEnded would already be true from the first dial's
        // Disconnected. back() is valid for the same reason, as that report is in the list.
        ASSERT_TRUE(WaitUntil([] { return Progress().back().value == OS_DIALUP_Connected; }));
        const std::vector<Report> reports = Progress();
        // One report of the dial that was hung up and eleven of the later one, twelve in all; a
        // second end of the first dial would make thirteen.
        ASSERT_EQ(reports.size(), 1u + kFullDial.size());
        EXPECT_EQ(reports[0].value, OS_DIALUP_Disconnected);
        EXPECT_EQ(reports[0].error, 631);
        EXPECT_EQ(reports[1].value, OS_DIALUP_OpeningPort);
    }
}

// Free ends a dial under way without a report (its delivery thread is gone when Free returns, so
// nothing can follow), and the library starts again.
TEST_F(RasDialUpTest, FreeHangsUpADialUnderWayWithoutAReportAndTheLibraryStartsAgain) {
    const RasStandInStep slow[] = {{RASCS_OpenPort, 0, 0}, {RASCS_PortOpened, 0, 0}, {RASCS_ConnectDevice, 0, 60000}};
    m_standIn.SetScript(slow, 3);
    DialParams p = Params();
    OS_DIALUP_HCONN h = 0;
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_Connect(&p, 0, OnProgress, &h, &error), 0);
    ASSERT_TRUE(WaitUntil([] { return Progress().size() == 2; }));
    EXPECT_EQ(OS_DIALUP_Free(), 0);
    EXPECT_EQ(m_standIn.Record().lHangUpCalls, 1);
    // Still the two from before Free: ending the dial added no third report.
    EXPECT_EQ(Progress().size(), 2u);
    // Zero means ready, so any other value says that the library is stopped.
    EXPECT_NE(OS_DIALUP_IsReady(), 0);

    ASSERT_EQ(OS_DIALUP_Init(), 0);
    EXPECT_EQ(OS_DIALUP_IsReady(), 0);
    {
        std::lock_guard<std::mutex> lock(g_reportMutex);
        g_progress.clear();
    }
    const OS_DIALUP_HCONN again = Dial(kFullDial);
    // The comparison spans a Free and an Init, so the numbering must not start again when the
    // library does.
    EXPECT_NE(again, h) << "handles are never reused";
    EXPECT_EQ(Progress().back().value, OS_DIALUP_Connected);
}

// Init and Free are serialised: two Free calls at once stop the library once (each returns when
// it is stopped), and an Init that comes while a Free is stopping it starts it again afterwards
// instead of answering for a library that is going away.
TEST_F(RasDialUpTest, FreeAndInitDuringAFreeAreSerialised) {
    const RasStandInStep slow[] = {{RASCS_OpenPort, 0, 0}, {RASCS_ConnectDevice, 0, 60000}};
    for (const bool initDuringFree : {false, true}) {
        SCOPED_TRACE(initDuringFree ? "Init during Free" : "two Free calls");
        // Only the first step gets through, hence the wait for a single report below.
        m_standIn.SetScript(slow, 2);
        m_standIn.SetHangUpLinger(300);  // Free's hang-up of the dial under way takes this long
        DialParams p = Params();
        OS_DIALUP_HCONN h = 0;
        uint32_t error = 0;
        ASSERT_EQ(OS_DIALUP_Connect(&p, 0, OnProgress, &h, &error), 0);
        ASSERT_TRUE(WaitUntil([] { return Progress().size() == 1; }));
        const LONG hangUpsBefore = m_standIn.Record().lHangUpCalls;
        // Starts at a value that Free does not return on success, so the final check cannot pass
        // unless the thread stored a result.
        int firstResult = -1;
        std::thread first([&] { firstResult = OS_DIALUP_Free(); });
        // Once the hang-up has been counted, the first Free is inside its lingering wait, so the
        // call made next really overlaps it.
        ASSERT_TRUE(WaitUntil([&] { return m_standIn.Record().lHangUpCalls == hangUpsBefore + 1; }));
        if (initDuringFree) {
            EXPECT_EQ(OS_DIALUP_Init(), 0);
            first.join();
            EXPECT_EQ(OS_DIALUP_IsReady(), 0) << "the Init that came during the Free left the library running";
            {
                std::lock_guard<std::mutex> lock(g_reportMutex);
                g_progress.clear();
            }
            // The new dial is to be hung up without the delay.
            m_standIn.SetHangUpLinger(0);
            Dial(kFullDial);
            EXPECT_EQ(Progress().back().value, OS_DIALUP_Connected);
        } else {
            EXPECT_EQ(OS_DIALUP_Free(), 0);
            EXPECT_NE(OS_DIALUP_IsReady(), 0) << "returned only once the library had stopped";
            first.join();
            // The second Free must not hang up the same dial again.
            EXPECT_EQ(m_standIn.Record().lHangUpCalls, hangUpsBefore + 1);
            // Both branches leave the library running, as the next round and TearDown expect.
            ASSERT_EQ(OS_DIALUP_Init(), 0);
        }
        EXPECT_EQ(firstResult, 0);
        m_standIn.Reset();
        {
            std::lock_guard<std::mutex> lock(g_reportMutex);
            g_progress.clear();
        }
    }
}

// A callback that calls Free or Init back gets an answer at once, also while another thread's
// Free waits for the callback's thread to end.
std::atomic<int> g_freeFromCallback{-1};
// These results are written on the callback's thread and read on the test's, hence atomic; -1
// means that the call was not made.
std::atomic<int> g_initFromCallback{-1};
// The callback has no context argument, so the test sets this before it dials.
const StandIn* g_pStandIn = nullptr;
void DIALUP_CALL CallsBack(int32_t value, uint16_t error) {
    // Recorded before anything that blocks: the test thread waits for this report and only then
    // calls the Free whose hang-up is awaited below.
    OnProgress(value, error);
    // Only the first state calls back; the other reports are just recorded.
    if (value != OS_DIALUP_OpeningPort) return;
    // Until the other thread's Free has hung the dial up: it then waits for this thread.
    WaitUntil([] { return g_pStandIn->Record().lHangUpCalls >= 1; });
    g_freeFromCallback = OS_DIALUP_Free();
    g_initFromCallback = OS_DIALUP_Init();
}

TEST_F(RasDialUpTest, FreeAndInitFromACallbackAnswerAtOnce) {
    const RasStandInStep slow[] = {{RASCS_OpenPort, 0, 0}, {RASCS_ConnectDevice, 0, 60000}};
    m_standIn.SetScript(slow, 2);
    g_pStandIn = &m_standIn;
    DialParams p = Params();
    OS_DIALUP_HCONN h = 0;
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_Connect(&p, 0, CallsBack, &h, &error), 0);
    ASSERT_TRUE(WaitUntil([] { return Progress().size() == 1; }));
    EXPECT_EQ(OS_DIALUP_Free(), 0);  // waits for the callback, which must not wait for it
    // The outer Free has returned, so the callback has finished and both results are stored. 87 is
    // the number this library also gives for bad parameters.
    EXPECT_EQ(g_freeFromCallback.load(), 87);
    EXPECT_EQ(g_initFromCallback.load(), 87) << "refused: the library is stopping";
    ASSERT_EQ(OS_DIALUP_Init(), 0);
}

TEST_F(RasDialUpTest, ALineDropRaisesTheEventAndTheConnectionIsDownAndNoLongerListed) {
    uint32_t error = 0;
    // Registered before the dial, so the event for the connection's coming up cannot be missed.
    ASSERT_EQ(OS_DIALUP_RegisterEvent(OnEvent, &error), 0);
    const OS_DIALUP_HCONN h = Dial(kFullDial);
    ASSERT_TRUE(WaitUntil([] {
        // The whole list is searched, because another event may already have followed the one
        // looked for.
        for (const Report& r : Events())
            if (r.value == OS_DIALUP_Connected) return true;
        return false;
    })) << "the connection's coming up is announced";
    m_standIn.Drop();
    ASSERT_TRUE(WaitUntil([] {
        for (const Report& r : Events())
            if (r.value == OS_DIALUP_Disconnected) return true;
        return false;
    }));
    DialUpStateInfo info{};
    ASSERT_EQ(OS_DIALUP_GetConnectionState(h, &info, &error), 0);
    EXPECT_EQ(info.enDialupState, OS_DIALUP_Disconnected);
    OS_DIALUP_CONNECTIONS* block = nullptr;
    ASSERT_EQ(OS_DIALUP_EnumConnections(&block, &error), 0);
    // A list without connections is still a block with a count of 0, and it is given back like any
    // other.
    EXPECT_EQ(block->iCount, 0);
    OS_DIALUP_ReleaseConnections(block, &error);
    EXPECT_EQ(OS_DIALUP_UnRegisterEvent(OnEvent, &error), 0);
}

TEST_F(RasDialUpTest, BuffersTheSystemFindsTooSmallAreGrownOnASecondCall) {
    // The entry becomes larger than the backend's first buffer, and the three foreign connections
    // plus our own make four records, too many for the first listing.
    m_standIn.SetEntryExtra(512);
    m_standIn.SetForeignConnections(3);
    const OS_DIALUP_HCONN h = Dial(kFullDial);
    ASSERT_EQ(Progress().back().value, OS_DIALUP_Connected) << "the entry read back on a second call";
    uint32_t error = 0;
    OS_DIALUP_CONNECTIONS* block = nullptr;
    ASSERT_EQ(OS_DIALUP_EnumConnections(&block, &error), 0);
    ASSERT_EQ(block->iCount, 1) << "our connection found among four";
    EXPECT_EQ(block->hConn[0], h);
    OS_DIALUP_ReleaseConnections(block, &error);
    const RasStandInRecord record = m_standIn.Record();
    // Of two calls one was too small, for the entry and for the listing alike. The counts run from
    // the Reset in SetUp, so any further call during the dial would show here as well.
    EXPECT_EQ(record.lEntryGetCalls, 2);
    EXPECT_EQ(record.lEntryGetTooSmall, 1);
    EXPECT_EQ(record.lEnumCalls, 2);
    EXPECT_EQ(record.lEnumTooSmall, 1);
}

TEST_F(RasDialUpTest, ThePhoneBookEntryAndTheTracesHoldNoPassword) {
    Dial(kFullDial);
    const RasStandInRecord record = m_standIn.Record();
    ASSERT_EQ(record.lEntrySetCalls, 1);
    ASSERT_GE(record.dwEntryBytes, sizeof(RASENTRYW));
    RASENTRYW entry;
    std::memcpy(&entry, record.entryBytes, sizeof(entry));
    EXPECT_EQ(Narrow(entry.szDeviceType, RAS_MaxDeviceType + 1), "modem");
    EXPECT_EQ(Narrow(entry.szDeviceName, RAS_MaxDeviceName + 1), "Stand-in Modem");
    EXPECT_EQ(Narrow(entry.szLocalPhoneNumber, RAS_MaxPhoneNumber + 1), "*99#");
    const std::wstring password = L"Secr3tPw";
    // Takes in all the bytes recorded, including any beyond the structure itself.
    const std::string bytes(reinterpret_cast<const char*>(record.entryBytes), record.dwEntryBytes);
    // The password as it would lie in memory as wide text: 8 characters, 16 bytes. The plain form
    // is searched for separately.
    const std::string wide(reinterpret_cast<const char*>(password.c_str()), password.size() * sizeof(wchar_t));
    EXPECT_EQ(bytes.find(wide), std::string::npos);
    EXPECT_EQ(bytes.find("Secr3tPw"), std::string::npos);
    // Without at least one trace from the backend the loop below would pass by checking nothing.
    ASSERT_TRUE(WaitUntil([&] { return !m_traces.Texts("OSDialUpRas").empty(); }));
    for (const std::string& line : m_traces.Texts()) EXPECT_EQ(line.find("Secr3tPw"), std::string::npos) << line;
}

// The sizes of the records the backend hands to the system, by the Windows version the system
// is: the documented ones, newest first; a system that refuses a size with ERROR_INVALID_SIZE
// gets the next older documented one, and everything still works.
struct SizeCase {
    DWORD winver;
    DWORD conn, status, entry, dialParams;
    LONG refusals;  // one per record kind that had to step down, per step
};
#if defined(_WIN64)
// The refusals add up from the steps. For 0x0600 each of the four record kinds steps down once,
// giving 4. For 0x0501 the entry steps twice, 5680 to 5656 to 5616, and the other three once,
// giving 5.
const SizeCase kSizeCases[] = {
    {0x0601, 1388, 608, 5680, 2112, 0},
    {0x0600, 1372, 564, 5656, 2108, 4},
    {0x0501, 1372, 564, 5616, 2108, 5},
};
#else
// On 32 bits the connection record and the dial parameters are each 4 bytes smaller; the status
// and entry sizes and the number of steps are the same.
const SizeCase kSizeCases[] = {
    {0x0601, 1384, 608, 5680, 2108, 0},
    {0x0600, 1368, 564, 5656, 2104, 4},
    {0x0501, 1368, 564, 5616, 2104, 5},
};
#endif

TEST_F(RasDialUpTest, TheRecordsHaveTheDocumentedSizesAndAnOlderSystemGetsItsOwn) {
    for (const SizeCase& c : kSizeCases) {
        SCOPED_TRACE(c.winver);
        // The library SetUp started is stopped and started again around the change of version, so
        // each round's Init and dial meet the system under test from the beginning.
        OS_DIALUP_Free();
        m_standIn.Reset();
        {
            std::lock_guard<std::mutex> lock(g_reportMutex);
            g_progress.clear();
        }
        m_standIn.SetSystemVersion(c.winver);
        ASSERT_EQ(OS_DIALUP_Init(), 0);
        const OS_DIALUP_HCONN h = Dial(kFullDial);
        ASSERT_EQ(Progress().back().value, OS_DIALUP_Connected);
        uint32_t error = 0;
        OS_DIALUP_CONNECTIONS* block = nullptr;
        ASSERT_EQ(OS_DIALUP_EnumConnections(&block, &error), 0);
        EXPECT_EQ(block->iCount, 1) << "listed at the size the system takes";
        OS_DIALUP_ReleaseConnections(block, &error);
        // With the handle lingering, Disconnect has to query the status, so that record's size is
        // put to use too.
        m_standIn.SetHangUpLinger(20);
        EXPECT_EQ(OS_DIALUP_Disconnect(h, &error), 0);
        const RasStandInRecord record = m_standIn.Record();
        EXPECT_EQ(record.dwConnSize, c.conn);
        EXPECT_EQ(record.dwStatusSize, c.status);
        EXPECT_EQ(record.dwEntrySize, c.entry);
        EXPECT_EQ(record.dwDialParamsSize, c.dialParams);
        // An exact count: a call that began again at the newest size after a smaller one had been
        // accepted would add refusals.
        EXPECT_EQ(record.lSizeRefusals, c.refusals);
        RASENTRYW entry;
        std::memcpy(&entry, record.entryBytes, sizeof(entry));
        EXPECT_EQ(Narrow(entry.szDeviceName, RAS_MaxDeviceName + 1), "Stand-in Modem");
        // Both older systems refuse 5680 first, so the same line is expected for each. The traces
        // add up over the rounds, hence at least one and not exactly one.
        if (c.refusals != 0) {
            EXPECT_GE(m_traces.Count("RasSetEntryPropertiesW refused RASENTRYW of 5680 bytes; the older documented size "
                                     "5656 follows"),
                      1);
        }
    }
}

// A system that takes none of the documented sizes: the dial fails once, with the system's 632.
TEST_F(RasDialUpTest, ASystemThatTakesNoDocumentedSizeFailsTheDialWith632) {
    OS_DIALUP_Free();
    // Older than every version in the table above, so even the smallest size is refused.
    m_standIn.SetSystemVersion(0x0400);
    ASSERT_EQ(OS_DIALUP_Init(), 0);
    Dial(kFullDial);
    const std::vector<Report> reports = Progress();
    // The entry cannot be written, so the dial ends before its first state, and the final report
    // is the only one.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].value, OS_DIALUP_Disconnected);
    EXPECT_EQ(reports[0].error, 632);
    EXPECT_EQ(m_standIn.Record().lDialCalls, 0) << "no dial without its phone-book entry";
    EXPECT_EQ(m_traces.Count("RasSetEntryPropertiesW refused RASENTRYW of 5616 bytes, the oldest documented size"), 1);
}

// A phone-book entry name may not hold some characters: the entry gets a cleaned name, the
// connection keeps the profile's own.
TEST_F(RasDialUpTest, AProfileNameNoEntryMayHoldIsCleanedForTheEntryOnly) {
    m_standIn.SetScript(kFullDial.data(), static_cast<int>(kFullDial.size()));
    DialParams p = Params("Work/line:2");
    OS_DIALUP_HCONN h = 0;
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_Connect(&p, 0, OnProgress, &h, &error), 0);
    ASSERT_TRUE(WaitUntil(ProgressEnded));
    ASSERT_EQ(Progress().back().value, OS_DIALUP_Connected);
    // Both '/' and ':' are replaced by '_', one for one.
    EXPECT_EQ(Narrow(m_standIn.Record().wszDialEntry, RAS_MaxEntryName + 1), "Work_line_2");
    OS_DIALUP_CONNECTIONS* block = nullptr;
    ASSERT_EQ(OS_DIALUP_EnumConnections(&block, &error), 0);
    ASSERT_EQ(block->iCount, 1);
    // The listing gives back the caller's spelling, so the library has to match the system's entry
    // name to the profile it was made for.
    EXPECT_EQ(Narrow(block->entries[0].wszProfileName, 250), "Work/line:2");
    OS_DIALUP_ReleaseConnections(block, &error);
}

TEST_F(RasDialUpTest, AProfileWithoutADeviceDialsTheCurrentModem) {
    OS_DIALUP_SetCurrentModemName("Other Modem");
    m_standIn.SetScript(kFullDial.data(), static_cast<int>(kFullDial.size()));
    DialParams p = Params();
    // An empty device name is how a profile says that it names no device.
    p.wszDeviceName[0] = 0;
    OS_DIALUP_HCONN h = 0;
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_Connect(&p, 0, OnProgress, &h, &error), 0);
    ASSERT_TRUE(WaitUntil(ProgressEnded));
    // The name is kept by the library and not by the profile, so it is cleared again before later
    // tests.
    OS_DIALUP_SetCurrentModemName(nullptr);
    const RasStandInRecord record = m_standIn.Record();
    RASENTRYW entry;
    std::memcpy(&entry, record.entryBytes, sizeof(entry));
    EXPECT_EQ(Narrow(entry.szDeviceName, RAS_MaxDeviceName + 1), "Other Modem");
    DialUpStateInfo info{};
    ASSERT_EQ(OS_DIALUP_GetConnectionState(h, &info, &error), 0);
    // The state names the modem that was really dialled, although the profile's field was empty.
    EXPECT_EQ(Narrow(info.wszConnDeviceName, 288), "Other Modem");
}

TEST_F(RasDialUpTest, BadInputFailsWithItsNumber) {
    uint32_t error = 0;
    OS_DIALUP_HCONN h = 0;
    EXPECT_EQ(OS_DIALUP_Connect(nullptr, 0, OnProgress, &h, &error), 87);
    DialParams empty = Params("");
    EXPECT_EQ(OS_DIALUP_Connect(&empty, 0, OnProgress, &h, &error), 87);
    DialParams p = Params();
    EXPECT_EQ(OS_DIALUP_Connect(&p, 0, OnProgress, nullptr, &error), 87);
    error = 0;
    // 4242 was never handed out, so the hang-up gives 6 both as its result and through the error
    // parameter.
    EXPECT_EQ(OS_DIALUP_Disconnect(4242, &error), 6);
    EXPECT_EQ(error, 6u);
    DialUpStateInfo info{};
    error = 0;
    // Unlike the other calls, this one returns -1 on failure and gives the number only through the
    // error parameter.
    EXPECT_EQ(OS_DIALUP_GetConnectionState(4242, &info, &error), -1);
    EXPECT_EQ(error, 6u);
    EXPECT_EQ(OS_DIALUP_GetConnectionState(1, nullptr, &error), -1);
    EXPECT_EQ(OS_DIALUP_EnumConnections(nullptr, &error), 87);
    EXPECT_EQ(OS_DIALUP_RegisterEvent(nullptr, &error), 87);
    // None of the refused calls got as far as the system.
    EXPECT_EQ(m_standIn.Record().lDialCalls, 0);
}

// The error text is cut to the caller's buffer and always terminated.
TEST_F(RasDialUpTest, ErrorTextsAreCutToTheBuffer) {
    struct Case {
        int bytes;
        int result;
        std::string text;
    };
    // The size is in bytes, and a unit takes two with one kept for the terminator: 8 bytes hold 4
    // units, so "sta". 2 bytes hold the terminator alone, which is a success with an empty text,
    // while 1 byte cannot hold even that and gives 87.
    const Case kCases[] = {
        {0, 87, ""}, {-2, 87, ""}, {1, 87, ""}, {2, 0, ""}, {4, 0, "s"}, {8, 0, "sta"}, {512, 0, "stand-in text 691"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.bytes);
        WideChar text[256];
        // Every unit starts as 'x', so one written beyond the stated size can be seen afterwards.
        std::fill(std::begin(text), std::end(text), static_cast<WideChar>('x'));
        uint32_t error = 0;
        // The sizes up to 0 come with a null buffer; size 1 has a real one, so there the refusal
        // rests on the size.
        EXPECT_EQ(OS_DIALUP_GetErrorString(691, c.bytes > 0 ? text : nullptr, c.bytes, &error), c.result);
        if (c.result == 0) {
            EXPECT_EQ(Narrow(text, 256), c.text);
            EXPECT_EQ(text[c.text.size()], 0);
            // At 512 bytes the buffer is the whole array and there is no unit after it to look at.
            // For 8 bytes the unit at index 4 must still be 'x'.
            if (c.bytes / 2 < 256) {
                EXPECT_EQ(text[c.bytes / 2], static_cast<WideChar>('x')) << "wrote past the buffer";
            }
        }
    }
}

}  // namespace
