/*
 * Drives the dial-up service from the host's side and records what it reports. Setup prepares the
 * simulator, modem and settings, after which a service can be built through the plug-in's own
 * calls; teardown ends the service before the settings go. Handler calls pass a gate that can hold
 * them, then store copies under the mutex shared by gate, counter and lists. Tests poll those
 * copies while calls may still be arriving.
 */
#include "ServiceFixture.h"

#include "MoxiRuntime.h"

// Copies the texts out of the set, so the records do not depend on it after the call. The lock is
// taken only for the final store.
int32_t DIALUP_CALL RecordingHandler::OnNetConnectStatus(INetConnectStatus* pStatus) {
    PassGate();
    std::vector<SeenStatus> records;
    while (pStatus->GetProfileName() != nullptr) {
        records.push_back(SeenStatus{pStatus->GetProfileName(), pStatus->GetDeviceName(), pStatus->GetConnectState(),
                                     pStatus->GetDeviceType()});
        if (!pStatus->MoveNext()) {
            break;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listStatuses.push_back(records);
    return 0;
}

int32_t DIALUP_CALL RecordingHandler::OnNetConnectMessage(const WideChar* pwszMessage) {
    PassGate();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listMessages.push_back(pwszMessage);
    return 0;
}

std::vector<std::u16string> RecordingHandler::Messages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listMessages;
}

std::vector<std::vector<SeenStatus>> RecordingHandler::Statuses() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listStatuses;
}

bool RecordingHandler::WaitForMessages(size_t count) const {
    // The check locks the mutex through Messages(), so the caller must not hold it.
    return dialup_test::WaitUntil([&] { return Messages().size() >= count; });
}

bool RecordingHandler::WaitForStatuses(size_t count) const {
    return dialup_test::WaitUntil([&] { return Statuses().size() >= count; });
}

void RecordingHandler::CloseGate() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bGateClosed = true;
}

void RecordingHandler::OpenGate() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bGateClosed = false;
    }
    m_cvGate.notify_all();
}

int RecordingHandler::Entered() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nEntered;
}

void RecordingHandler::PassGate() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counted before the wait, so Entered() shows a call that is still blocked. Waiting gives up
    // the mutex, which lets OpenGate() in.
    ++m_nEntered;
    m_cvGate.wait(lock, [this] { return !m_bGateClosed; });
}

void ServiceTest::SetUp() {
    ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
    m_host.DeviceMgr().SetPort(0, kModemName, kModemPort);
    m_settings.Install();
}

void ServiceTest::TearDown() {
    DestroyService();
    m_settings.Uninstall();
    EXPECT_TRUE(WaitForLibraryIdle());
    OSDIALUPSIM_Reset();
}

void ServiceTest::CreateService(bool bWithContainer) {
    m_pPlugin = CreatePlugin();
    ASSERT_NE(m_pPlugin, nullptr);
    m_pPlugin->SetContainer(bWithContainer ? &m_host.Container() : nullptr);
    ASSERT_EQ(m_pPlugin->Initialize(), 1);
    void* pService = nullptr;
    ASSERT_EQ(m_pPlugin->QueryInterface(kDialUpServiceInterfaceNo, &pService), 1);
    m_pService = static_cast<IDialUpService*>(pService);
}

void ServiceTest::DestroyService() {
    if (m_pPlugin == nullptr) {
        return;
    }
    // The destroy event ends the service before the plug-in is released; both pointers are then
    // cleared, which makes a second call harmless.
    static_cast<IDestroyEvent*>(m_pPlugin)->OnDestroy();
    ReleasePlugin();
    m_pPlugin = nullptr;
    m_pService = nullptr;
}

std::vector<std::string> ServiceTest::CallsStartingWith(const std::string& prefix) {
    std::vector<std::string> calls;
    const int size = OSDIALUPSIM_GetCallRecordSize();
    for (int i = 0; i < size; ++i) {
        char line[512] = {0};
        // Searching backwards from position 0 can match only at the start of the line.
        if (OSDIALUPSIM_GetCallRecord(i, line, sizeof(line)) == 1 && std::string(line).rfind(prefix, 0) == 0) {
            calls.push_back(line);
        }
    }
    return calls;
}
