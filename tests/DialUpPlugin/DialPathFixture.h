// The fixture of the dial-path tests (Connect, Disconnect, CancelConnect and the dial-up
// callbacks): a service with a recording handler, a bounded sync with its delivery queues,
// the stand-ins that hold a call where a test needs it to wait, and the call-record helpers.
//
// A test program that puts its own OS_DIALUP_Connect or OS_DIALUP_Disconnect in front of the
// simulated library's keeps that function in its own file (an interposed symbol must be
// defined in the executable) and hands the call to ConnectThroughDialHooks or
// DisconnectAndSettle below.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DialPathTestSupport.h"
#include "Interface/IHostNotice.h"
#include "Interface/INetSrv.h"
#include "ServiceFixture.h"

namespace dial_path_test {

// What the progress callback traces while a cancel request stands.
extern const char* const kInCancel;
// Not a progress state: the progress callback only shows whether a cancel is under way.
constexpr int32_t kNoProgressState = 6;

// Runs `before` on the Connect thread before the library dials and `after` once it has
// answered; null for nothing. Only a program that interposes OS_DIALUP_Connect sees them.
void SetDialHooks(std::function<void()> before, std::function<void()> after);
// The body of an interposed OS_DIALUP_Connect: the hooks around the library's own one.
int ConnectThroughDialHooks(const DialParams* params, int connectType, OS_DIALUP_CALLBACK progress,
                            OS_DIALUP_HCONN* handle, uint32_t* error);

// Whether DisconnectAndSettle waits for the library to take the connection down.
void SetHangUpsSettle(bool bSettle);
// The body of an interposed OS_DIALUP_Disconnect. The simulated library finishes a hang-up on
// a thread of its own, while the service's polls under the virtual clock cost no real time:
// 200 of them can pass before that thread has run. While hang-ups settle, this hands the call
// on and waits (bounded, real time) until a connection has gone, as 100 ms of real sleep would.
int DisconnectAndSettle(OS_DIALUP_HCONN handle, uint32_t* error);

// A connection-change callback registered ahead of the service's: while closed, the library's
// event thread waits in it, so the service keeps its picture of the connections and the
// changes queue up behind.
void CloseEvents();
void OpenEvents();
// Whether a connection change has reached the closed hold.
bool WaitEventHeld();

// Holds every caller until opened; counts the callers that reached it.
class Gate {
public:
    void Pass();
    void Open();
    bool WaitEntered();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bOpen = false;
    int m_nEntered = 0;
};

// A host notice service that keeps the user's answer (yes) until its gate opens.
class GatedNotice : public IHostNotice {
public:
    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    bool DIALUP_CALL Notify(int32_t, const HostNotice*) override;
    Gate m_gate;
};

// A network service whose status answer (usable) takes until its gate opens.
class GatedNetSrv : public INetSrv {
public:
    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    int32_t DIALUP_CALL GetServiceStatus(int32_t* status, int32_t* second) override;
    int32_t DIALUP_CALL GetNetworkMode(int32_t* mode, int32_t* second) override;
    Gate m_gate;
};

class DialPathTest : public ServiceTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A service with the recording handler registered and the records started afresh.
    void Start(bool bWithContainer = true);
    // A new service on libraries back at their defaults, for table rows that need a clean start.
    void Restart(bool bWithContainer = true);
    // Starts the records of calls, sleeps and traces afresh.
    void Forget();

    // Everything the handler received, once everything queued so far has been delivered.
    Delivered Settle();
    // What arrived after `before`.
    Delivered SettleSince(const Delivered& before);

    // A connection of the system on the service's modem, once the service lists it.
    uint32_t AddConnection(const char* profile, const char* deviceType = "Modem");
    // Connections the service lists now.
    int ListedCount();
    // Position of the first trace with exactly this text; -1 when there is none.
    int Index(const std::string& text) const;

    // Whether a cancel request is raised now, as the progress callback sees it.
    bool CancelRequested();
    // Starts CancelConnect on a thread of its own (m_cancel) and returns once its request is
    // raised; the rest of it waits for the operation that holds the service's connect lock.
    void RaiseCancel();

    // Puts a stand-in in front of the host's own notice or network service...
    void UseHostNotice(IHostNotice* pNotice);
    void UseNetSrv(INetSrv* pNetSrv);
    // ...and gives the host's own back, its network usable again.
    void RestoreHostServices();

    static std::string Handle(uint32_t handle) { return "(handle=" + std::to_string(handle) + ")"; }
    static std::vector<std::string> HangUps() { return CallsStartingWith("OS_DIALUP_Disconnect"); }
    static std::vector<std::string> Queries() { return CallsStartingWith("OS_DIALUP_GetConnectionState"); }

    std::unique_ptr<Handler> m_handler;
    std::unique_ptr<Background> m_cancel;
    long m_nSyncs = 0;
};

}  // namespace dial_path_test
