// A service built the way a host builds it, against the simulated host and platform, with
// the virtual clock on and traces captured.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DialUpPlugin.h"
#include "DialUpServiceImpl.h"
#include "Interface/IDialUpService.h"
#include "OSDialUpSim.h"
#include "SimHost.h"
#include "SimSettings.h"
#include "TestSupport.h"

// What a handler saw of one status record.
struct SeenStatus {
    std::u16string profileName;
    std::u16string deviceName;
    int32_t state;
    int32_t deviceType;
};

// A host event handler that records what reaches it. It can be made to block inside a call
// until the test opens its gate.
class RecordingHandler : public INetConnectEvent {
public:
    // Tests own handlers through smart pointers; the interface itself has no destructor.
    virtual ~RecordingHandler() = default;
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus* pStatus) override;
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar* pwszMessage) override;

    std::vector<std::u16string> Messages() const;
    std::vector<std::vector<SeenStatus>> Statuses() const;
    bool WaitForMessages(size_t count) const;
    bool WaitForStatuses(size_t count) const;

    // Calls block on entry until OpenGate(); Entered() counts calls that reached the gate.
    void CloseGate();
    void OpenGate();
    int Entered() const;

private:
    void PassGate();

    mutable std::mutex m_mutex;
    std::condition_variable m_cvGate;
    bool m_bGateClosed = false;
    int m_nEntered = 0;
    std::vector<std::u16string> m_listMessages;
    std::vector<std::vector<SeenStatus>> m_listStatuses;
};

class ServiceTest : public ::testing::Test {
protected:
    static constexpr const char* kModemName = "Simulated Modem";
    static constexpr int32_t kModemPort = 3;

    void SetUp() override;
    void TearDown() override;

    // CreatePlugin, SetContainer, Initialize, QueryInterface(0x4003).
    void CreateService(bool bWithContainer = true);
    // OnDestroy through the destroy face, then ReleasePlugin.
    void DestroyService();
    CDialUpServiceImpl* Impl() const { return static_cast<CDialUpServiceImpl*>(m_pService); }
    // The connections the library and the service agree on, once every event is delivered.
    bool WaitForLibraryIdle() const { return OSDIALUPSIM_WaitIdle(20000) == 1; }
    // Every OS dial-up call recorded so far whose line starts with prefix.
    static std::vector<std::string> CallsStartingWith(const std::string& prefix);

    dialup_test::VirtualClock m_clock;
    dialup_test::TraceCapture m_traces;
    CSimHost m_host;
    CSimSettings m_settings;
    IBasePlugin* m_pPlugin = nullptr;
    IDialUpService* m_pService = nullptr;
};
