// Shared pieces of the simulated dial-up library's tests: callbacks that record what they get,
// dial parameters and a fixture that runs every test on the virtual clock from a clean library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OSDialUp/OS_DialUp_Interface.h"
#include "OSDialUpSim.h"
#include "TestSupport.h"

namespace os_dialup_test {

// Real-time bound of every wait for the library: generous, it only matters when a test fails.
constexpr uint32_t kIdleMs = 20000;

struct SReport {
    int32_t iValue;
    uint16_t nError;
    std::thread::id idThread;
};

// What one callback was called with. A hook set by the test runs inside the callback, outside
// the log's own lock, so it may call back into the library.
class CCallbackLog {
public:
    using Hook = std::function<void(int32_t value, uint16_t error)>;

    void Add(int32_t value, uint16_t error);
    std::vector<SReport> Reports() const;
    std::vector<int32_t> Values() const;
    void SetHook(Hook hook);
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<SReport> m_vecReports;
    Hook m_hook;
};

CCallbackLog& EventLog();
CCallbackLog& OtherEventLog();
CCallbackLog& ProgressLog();

void DIALUP_CALL OnEvent(int32_t value, uint16_t error);
void DIALUP_CALL OnOtherEvent(int32_t value, uint16_t error);
void DIALUP_CALL OnProgress(int32_t value, uint16_t error);

DialParams MakeParams(const std::u16string& profile, const std::u16string& device = u"USB Modem",
                      const std::u16string& password = u"secret");

// Text of a NUL-terminated UTF-16 field; the whole field if the NUL is missing.
std::u16string FieldText(const WideChar* field, size_t capacity);

// Every line of the call record.
std::vector<std::string> CallRecord();

class OSDialUpTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Dials to completion and expects it to come up.
    OS_DIALUP_HCONN Dial(const std::u16string& profile = u"Internet", const std::u16string& device = u"USB Modem");
    // Connection state, or kNoState when the query does not answer 0.
    static constexpr int32_t kNoState = -100;
    int32_t StateOf(OS_DIALUP_HCONN handle);
    void Register(OS_DIALUP_CALLBACK callback = &OnEvent);

    dialup_test::VirtualClock m_clock;
};

}  // namespace os_dialup_test
