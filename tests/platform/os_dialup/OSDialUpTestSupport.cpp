/*
 * Records what the library's callbacks report and gives each test a clean library to dial with. A
 * report enters through one of three plain callback functions, is stored in that callback's log
 * and is then passed to the hook the test may have set. The logs live as long as the process, so
 * the fixture clears them before and after each test. Dials left running are ended by scope
 * objects, which let held dials go before they wait, since waiting first could block.
 */
#include "OSDialUpTestSupport.h"

#include <utility>

namespace os_dialup_test {

// The hook is copied under the lock and called after it, so it may use this same log without
// locking the mutex twice. The report is stored first, which lets the hook find its own report
// there.
void CCallbackLog::Add(int32_t value, uint16_t error) {
    Hook hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecReports.push_back(SReport{value, error, std::this_thread::get_id()});
        hook = m_hook;
    }
    if (hook) {
        hook(value, error);
    }
}

std::vector<SReport> CCallbackLog::Reports() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecReports;
}

std::vector<int32_t> CCallbackLog::Values() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<int32_t> values;
    for (const SReport& report : m_vecReports) {
        values.push_back(report.iValue);
    }
    return values;
}

void CCallbackLog::SetHook(Hook hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

void CCallbackLog::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecReports.clear();
    m_hook = nullptr;
}

CCallbackLog& EventLog() {
    static CCallbackLog s_log;
    return s_log;
}

CCallbackLog& OtherEventLog() {
    static CCallbackLog s_log;
    return s_log;
}

CCallbackLog& ProgressLog() {
    static CCallbackLog s_log;
    return s_log;
}

// The callback type carries no context argument, so each log needs a function of its own to tell
// its reports apart.
void DIALUP_CALL OnEvent(int32_t value, uint16_t error) { EventLog().Add(value, error); }
void DIALUP_CALL OnOtherEvent(int32_t value, uint16_t error) { OtherEventLog().Add(value, error); }
void DIALUP_CALL OnProgress(int32_t value, uint16_t error) { ProgressLog().Add(value, error); }

namespace {

// Cuts the text to capacity - 1 units, so a 32-unit field takes 31 and the NUL. The capacity must
// be at least 1, because the NUL is written in any case.
void Put(WideChar* field, size_t capacity, const std::u16string& text) {
    size_t i = 0;
    for (; i < text.size() && i + 1 < capacity; ++i) {
        field[i] = text[i];
    }
    field[i] = 0;
}

}  // namespace

DialParams MakeParams(const std::u16string& profile, const std::u16string& device, const std::u16string& password) {
    DialParams params{};
    Put(params.wszProfileName, 256, profile);
    Put(params.wszDeviceName, 256, device);
    Put(params.wszUserName, 256, u"user@carrier");
    Put(params.wszPassword, 256, password);
    Put(params.wszPhoneNumber, 32, u"*99#");
    Put(params.wszApn, 128, u"internet.carrier");
    params.nDialFlags = 3;
    return params;
}

std::u16string FieldText(const WideChar* field, size_t capacity) {
    size_t length = 0;
    while (length < capacity && field[length] != 0) {
        ++length;
    }
    return std::u16string(field, length);
}

std::vector<std::string> CallRecord() {
    std::vector<std::string> lines;
    const int size = OSDIALUPSIM_GetCallRecordSize();
    for (int i = 0; i < size; ++i) {
        char line[1024];
        if (OSDIALUPSIM_GetCallRecord(i, line, sizeof(line)) == 1) {
            lines.emplace_back(line);
        }
    }
    return lines;
}

const char* FormName(EDialForm form) { return form == EDialForm::kBlocking ? "blocking" : "with a callback"; }

OS_DIALUP_CALLBACK ProgressOf(EDialForm form) { return form == EDialForm::kBlocking ? nullptr : &OnProgress; }

CBackgroundDial::CBackgroundDial(const std::u16string& profile) : m_params(MakeParams(profile)) {
    m_thread = std::thread([this] {
        m_iResult = OS_DIALUP_Connect(&m_params, 1, nullptr, &m_hConn, &m_nError);
        // Set last, so a true value means the Connect is over. The result fields are not atomic
        // and are to be read after Join.
        m_bReturned = true;
    });
}

// Destroying a joinable std::thread ends the process, so the join cannot be skipped. After an
// earlier Join there is nothing left to do here.
CBackgroundDial::~CBackgroundDial() {
    if (m_thread.joinable()) {
        OSDIALUPSIM_HoldDials(0);
        m_thread.join();
    }
}

int CBackgroundDial::Join() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
    return m_iResult;
}

CFinishDialsOnExit::CFinishDialsOnExit(std::function<void()> release) : m_release(std::move(release)) {}

// The release comes first because a callback blocked by the test would keep the library from
// becoming idle. The hook is dropped last, as reports may still arrive until then.
CFinishDialsOnExit::~CFinishDialsOnExit() {
    if (m_release) {
        m_release();
    }
    OSDIALUPSIM_HoldDials(0);
    EXPECT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    ProgressLog().SetHook(nullptr);
}

void OSDialUpTest::SetUp() {
    EventLog().Clear();
    OtherEventLog().Clear();
    ProgressLog().Clear();
    ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
}

// Waiting first keeps late reports out of the next test's logs. The block count is read before the
// reset, while it still reflects the test.
void OSDialUpTest::TearDown() {
    EXPECT_EQ(OSDIALUPSIM_WaitIdle(kIdleMs), 1);
    EXPECT_EQ(OSDIALUPSIM_GetOutstandingEnumBlocks(), 0);
    EXPECT_EQ(OSDIALUPSIM_Reset(), 0);
    EventLog().Clear();
    OtherEventLog().Clear();
    ProgressLog().Clear();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value, so the caller may
// get handle 0 after a failure.
OS_DIALUP_HCONN OSDialUpTest::Dial(const std::u16string& profile, const std::u16string& device) {
    DialParams params = MakeParams(profile, device);
    OS_DIALUP_HCONN handle = 0;
    uint32_t error = 0;
    EXPECT_EQ(OS_DIALUP_Connect(&params, 1, nullptr, &handle, &error), 0);
    EXPECT_EQ(error, 0u);
    EXPECT_NE(handle, 0u);
    return handle;
}

int32_t OSDialUpTest::StateOf(OS_DIALUP_HCONN handle) {
    DialUpStateInfo info{};
    uint32_t error = 0;
    if (OS_DIALUP_GetConnectionState(handle, &info, &error) != 0) {
        return kNoState;
    }
    return info.enDialupState;
}

void OSDialUpTest::Register(OS_DIALUP_CALLBACK callback) {
    uint32_t error = 0;
    ASSERT_EQ(OS_DIALUP_RegisterEvent(callback, &error), 0);
}

}  // namespace os_dialup_test
