// The modem-daemon backend of the OS dial-up library against the real daemon on a private bus
// and the AT modem emulator: what the plug-in would see through the callbacks and queries.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "AtModemEmulator.h"
#include "ModemManagerSession.h"
#include "OSDialUp/OS_DialUp_Interface.h"

using namespace dialup_test;

namespace {

constexpr int kBoundMs = 30000;

struct CRecord {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int32_t, uint16_t>> progress;
    std::vector<int32_t> events;
};
CRecord g_record;

void DIALUP_CALL OnProgress(int32_t state, uint16_t error) {
    std::lock_guard<std::mutex> lock(g_record.mutex);
    g_record.progress.emplace_back(state, error);
    g_record.changed.notify_all();
}
void DIALUP_CALL OnEvent(int32_t event, uint16_t) {
    std::lock_guard<std::mutex> lock(g_record.mutex);
    g_record.events.push_back(event);
    g_record.changed.notify_all();
}

template <typename Pred>
bool WaitRecord(Pred pred) {
    std::unique_lock<std::mutex> lock(g_record.mutex);
    return g_record.changed.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return pred(g_record); });
}

void SetField(WideChar* field, size_t units, const std::u16string& text) {
    const size_t n = std::min(units - 1, text.size());
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), field);
    field[n] = 0;
}

std::u16string ErrorString(int number) {
    WideChar buffer[OS_DIALUP_ERROR_TEXT_BYTES / 2] = {};
    uint32_t error = 0;
    OS_DIALUP_GetErrorString(number, buffer, OS_DIALUP_ERROR_TEXT_BYTES, &error);
    return std::u16string(buffer);
}

class ModemManagerDialUp : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_record.mutex);
            g_record.progress.clear();
            g_record.events.clear();
        }
        m_strSocket = "abstract:dialup-backend-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string reason;
        ASSERT_TRUE(m_session.Start(&reason)) << reason;
        m_pModem = std::make_unique<CAtModemEmulator>(m_strSocket);
        ASSERT_TRUE(m_pModem->Start(&reason)) << reason;
        ASSERT_TRUE(m_session.AddModem(m_strSocket, &m_strModemPath, &reason)) << reason;
        ASSERT_TRUE(m_session.WaitModemState(m_strModemPath, 3, kBoundMs)) << "modem never usable";
        ASSERT_EQ(0, OS_DIALUP_Init());
        EXPECT_EQ(0, OS_DIALUP_IsReady());
        uint32_t error = 0;
        ASSERT_EQ(0, OS_DIALUP_RegisterEvent(&OnEvent, &error));
    }
    void TearDown() override {
        uint32_t error = 0;
        OS_DIALUP_UnRegisterEvent(&OnEvent, &error);
        OS_DIALUP_Free();
        if (m_pModem) m_pModem->Stop();
        m_session.Stop();
    }
    DialParams Params() {
        DialParams p{};
        SetField(p.wszProfileName, 256, u"Office");
        SetField(p.wszDeviceName, 256, u"Emulated Modem");
        SetField(p.wszPhoneNumber, 32, u"*99#");
        SetField(p.wszApn, 128, u"internet");
        return p;
    }
    int32_t State(OS_DIALUP_HCONN handle) {
        DialUpStateInfo info{};
        uint32_t error = 0;
        EXPECT_EQ(0, OS_DIALUP_GetConnectionState(handle, &info, &error));
        EXPECT_EQ(u"Modem", std::u16string(info.wszConnDeviceType));
        EXPECT_EQ(u"Emulated Modem", std::u16string(info.wszConnDeviceName));
        return info.enDialupState;
    }

    CModemManagerSession m_session;
    std::string m_strSocket;
    std::unique_ptr<CAtModemEmulator> m_pModem;
    std::string m_strModemPath;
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
        const std::vector<std::pair<int32_t, uint16_t>> expected = {
            {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {14, 0}, {OS_DIALUP_Connected, 0}};
        EXPECT_EQ(expected, g_record.progress);
    }
    EXPECT_TRUE(WaitRecord([](CRecord& r) { return r.events == std::vector<int32_t>{OS_DIALUP_Connected}; }));
    EXPECT_TRUE(m_pModem->WaitForCommand("ATD", 0)) << "the daemon never dialled";
    EXPECT_EQ(OS_DIALUP_Connected, State(handle));

    OS_DIALUP_CONNECTIONS* block = nullptr;
    ASSERT_EQ(0, OS_DIALUP_EnumConnections(&block, &error));
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(1, block->iCount);
    EXPECT_EQ(handle, block->hConn[0]);
    EXPECT_EQ(u"Office", std::u16string(block->entries[0].wszProfileName));
    EXPECT_EQ(0, OS_DIALUP_ReleaseConnections(block, &error));

    EXPECT_EQ(0, OS_DIALUP_Disconnect(handle, &error)) << [&] {
        std::string all;
        for (const auto& command : m_pModem->Commands()) all += command + "\n";
        const std::string log = m_session.DaemonLog();
        return all + "daemon log tail:\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }();
    EXPECT_EQ(OS_DIALUP_Disconnected, State(handle));
    EXPECT_TRUE(WaitRecord([](CRecord& r) {
        return r.events == std::vector<int32_t>{OS_DIALUP_Connected, OS_DIALUP_Disconnected};
    }));
    block = nullptr;
    ASSERT_EQ(0, OS_DIALUP_EnumConnections(&block, &error));
    EXPECT_EQ(0, block->iCount);
    OS_DIALUP_ReleaseConnections(block, &error);
}

struct DialFailureCase {
    const char* name;
    AtReply dialReply;
    uint32_t expectedError;
};

TEST_F(ModemManagerDialUp, RefusedDialsReportTheMappedErrorAndItsText) {
    const DialFailureCase cases[] = {
        {"NO CARRIER", {{}, "NO CARRIER"}, 679},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_pModem->SetReply("ATD*", c.dialReply);
        const DialParams params = Params();
        OS_DIALUP_HCONN handle = 0;
        uint32_t error = 0;
        ASSERT_EQ(0, OS_DIALUP_Connect(&params, 0, &OnProgress, &handle, &error));
        ASSERT_TRUE(WaitRecord([](CRecord& r) { return !r.progress.empty() && r.progress.back().second != 0; }));
        {
            std::lock_guard<std::mutex> lock(g_record.mutex);
            EXPECT_EQ(OS_DIALUP_Disconnected, g_record.progress.back().first);
            EXPECT_EQ(c.expectedError, g_record.progress.back().second);
            EXPECT_TRUE(g_record.events.empty());
        }
        EXPECT_FALSE(ErrorString(static_cast<int>(c.expectedError)).empty());
        EXPECT_EQ(OS_DIALUP_Disconnected, State(handle));
        EXPECT_EQ(0, OS_DIALUP_Disconnect(handle, &error)) << "a failed dial hangs up at once";
    }
}

TEST(ModemManagerDialUpAbsent, DaemonAbsentGivesAClearErrorAtOnce) {
    CModemManagerSession session;
    std::string reason;
    ASSERT_TRUE(session.StartBus(&reason)) << reason;  // a bus, but no modem service on it
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(0, OS_DIALUP_Init());
    EXPECT_NE(0, OS_DIALUP_IsReady());
    DialParams params{};
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    EXPECT_EQ(2005, OS_DIALUP_Connect(&params, 0, &OnProgress, &handle, &error));
    EXPECT_EQ(2005u, error);
    EXPECT_EQ(u"The modem service (ModemManager) is not running.", ErrorString(2005));
    EXPECT_EQ(0, OS_DIALUP_Free());
    // Not a timing assertion: a hang would be tens of seconds, the bus answers in milliseconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ModemManagerDialUpAbsent, NoBusAtAllGivesAClearErrorAtOnce) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/dialup-no-bus", 1);
    EXPECT_NE(0, OS_DIALUP_Init());
    EXPECT_NE(0, OS_DIALUP_IsReady());
    EXPECT_EQ(0, OS_DIALUP_Free());
}

}  // namespace
