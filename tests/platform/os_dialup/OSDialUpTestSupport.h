// Shared pieces of the simulated dial-up library's tests: callbacks that record what they get,
// dial parameters and a fixture that runs every test on the virtual clock from a clean library.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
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

// The two ways of calling OS_DIALUP_Connect: without a progress callback the call returns the
// dial's outcome; with one it returns as soon as the dial is under way and the outcome arrives
// as reports to the callback.
enum class EDialForm { kBlocking, kWithCallback };
constexpr EDialForm kDialForms[] = {EDialForm::kBlocking, EDialForm::kWithCallback};
const char* FormName(EDialForm form);
// The progress callback the form passes: null or OnProgress.
OS_DIALUP_CALLBACK ProgressOf(EDialForm form);

// A blocking Connect on a thread of its own, so that the test can act while it dials. The
// scope's end lets held dials go and joins, so a failed expectation cannot leave it running.
class CBackgroundDial {
public:
    explicit CBackgroundDial(const std::u16string& profile);
    ~CBackgroundDial();
    CBackgroundDial(const CBackgroundDial&) = delete;
    CBackgroundDial& operator=(const CBackgroundDial&) = delete;

    bool HasReturned() const { return m_bReturned.load(); }
    // Waits until the Connect has returned and gives its result.
    int Join();
    // Readable once Join has returned.
    uint32_t Error() const { return m_nError; }
    OS_DIALUP_HCONN Handle() const { return m_hConn; }

private:
    DialParams m_params;
    OS_DIALUP_HCONN m_hConn = 0;
    uint32_t m_nError = 0;
    int m_iResult = 0;
    std::atomic<bool> m_bReturned{false};
    std::thread m_thread;
};

// Ends a test's dials before the locals their callbacks use go away, however the test ends:
// runs release (which opens whatever a test's callback waits on), lets held dials go, waits
// until the library is idle and drops the progress hook.
class CFinishDialsOnExit {
public:
    explicit CFinishDialsOnExit(std::function<void()> release = std::function<void()>());
    ~CFinishDialsOnExit();
    CFinishDialsOnExit(const CFinishDialsOnExit&) = delete;
    CFinishDialsOnExit& operator=(const CFinishDialsOnExit&) = delete;

private:
    std::function<void()> m_release;
};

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
