// The plug-in, unchanged and loaded by path as a host loads it, over the modem-daemon backend of
// the OS dial-up library: the real daemon on a private bus and the AT modem emulator. This
// executable links that backend and sits beside it, so the plug-in's own reference to the OS
// dial-up library binds to it. What is checked is what a host's event handler receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AtModemEmulator.h"
#include "Interface/IDialUpService.h"
#include "Interface/INetConnectStatus.h"
#include "ModemManagerSession.h"
#include "OSDialUp/OS_DialUp_Interface.h"
#include "PluginModule.h"
#include "SimHost.h"
#include "SimSettings.h"

#ifndef DIALUP_PLUGIN_PATH
#error "DIALUP_PLUGIN_PATH names the plug-in module under test"
#endif

using namespace dialup_test;

namespace {

// Upper limit in milliseconds for each wait on the handler and for the modem to become usable. A
// wait ends as soon as its condition holds, so the full 30 seconds are spent only when something
// never arrives.
constexpr int kBoundMs = 30000;
// The name the emulated modem gives as its model, which the backend finds it by.
const char kModemName[] = "Emulated Modem";
const std::u16string kProfile = u"Office";
// Must spell the same name as kModemName: the fixture gives the narrow form to the device manager,
// while this one goes into the dialled profile and is compared with the device name in the
// reported records.
const std::u16string kModem = u"Emulated Modem";

// A copy of one row of a status set. The strings are owned, so a record stays valid after the
// plug-in's status object has moved on or gone.
struct SRecord {
    std::u16string strProfile;
    std::u16string strDevice;
    int32_t iState;
    int32_t iDeviceType;
};

// A null pointer becomes an empty string, so a missing name shows up as a failed comparison
// instead of a crash.
std::u16string Text(const WideChar* pText) { return pText != nullptr ? std::u16string(pText) : std::u16string(); }

// Matches the whole text against the codes a dial passes through. 7523 is left out on purpose: a
// message that is not progress is therefore either the connected code or an error text, and the
// refused-dial test recognises the end of a dial that way.
bool IsProgressCode(const std::u16string& text) {
    static const std::vector<std::u16string> s_codes = {u"7500", u"7501", u"7502", u"7503", u"7504",
                                                        u"7505", u"7515", u"7522"};
    for (const std::u16string& code : s_codes) {
        if (code == text) return true;
    }
    return false;
}

// Used for failure output only. Each UTF-16 unit outside ASCII becomes one '?', so a surrogate
// pair prints as two.
std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) out += unit < 0x80 ? static_cast<char>(unit) : '?';
    return out;
}

// The host's handler: every message and status set, in the order each arrives.
class CRecordingHandler : public INetConnectEvent {
public:
    // Reads the rows before taking the lock, so the plug-in's object is never called with m_mutex
    // held. A null or empty status is still stored, as an empty set; SetUp depends on this,
    // because it waits for exactly such a set.
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus* pStatus) override {
        std::vector<SRecord> set;
        if (pStatus != nullptr && pStatus->MoveFirst()) {
            do {
                set.push_back(SRecord{Text(pStatus->GetProfileName()), Text(pStatus->GetDeviceName()),
                                      pStatus->GetConnectState(), pStatus->GetDeviceType()});
            } while (set.size() < 64 && pStatus->MoveNext());
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listStatuses.push_back(set);
        m_cvChanged.notify_all();
        return 0;
    }
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar* pwszMessage) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listMessages.push_back(Text(pwszMessage));
        m_cvChanged.notify_all();
        return 0;
    }

    // Waits, bounded, until pred holds over what has arrived.
    bool WaitFor(const std::function<bool(const std::vector<std::u16string>&,
                                          const std::vector<std::vector<SRecord>>&)>& pred) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate runs with m_mutex held, so it must use only the lists passed to it.
        // Calling Messages(), Statuses() or StatusCount() from it would lock the same
        // non-recursive mutex again. After a timeout the result is whatever the predicate gives at
        // that moment.
        return m_cvChanged.wait_for(lock, std::chrono::milliseconds(kBoundMs),
                                    [&] { return pred(m_listMessages, m_listStatuses); });
    }
    // Returns a copy, so a test can index and iterate while the plug-in's threads go on appending.
    std::vector<std::u16string> Messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_listMessages;
    }
    std::vector<std::vector<SRecord>> Statuses() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_listStatuses;
    }
    // Taken just before an action, this count is the index of the first set that the action can
    // produce.
    size_t StatusCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_listStatuses.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cvChanged;
    std::vector<std::u16string> m_listMessages;
    std::vector<std::vector<SRecord>> m_listStatuses;
};

// Looks only at sets from index 'from' on and only at records of kProfile. With from = 1, the
// empty set that SetUp received at index 0 is skipped; a start beyond the end simply gives false.
bool HasRecord(const std::vector<std::vector<SRecord>>& statuses, size_t from, int32_t iState) {
    for (size_t i = from; i < statuses.size(); ++i) {
        for (const SRecord& record : statuses[i]) {
            if (record.iState == iState && record.strProfile == kProfile) return true;
        }
    }
    return false;
}

// Renders everything received on two lines for a failed assertion; a dialled record reads
// "{Office@Emulated Modem:8 }".
std::string Dump(const std::vector<std::u16string>& messages, const std::vector<std::vector<SRecord>>& statuses) {
    std::string out = "messages:";
    for (const std::u16string& message : messages) out += " [" + Narrow(message) + "]";
    out += "\nstatus sets:";
    for (const std::vector<SRecord>& set : statuses) {
        out += " {";
        for (const SRecord& record : set) {
            out += Narrow(record.strProfile) + "@" + Narrow(record.strDevice) + ":" + std::to_string(record.iState) + " ";
        }
        out += "}";
    }
    return out;
}

// 'units' is the size of the field including the terminator and must be at least 1, since units -
// 1 would wrap at 0. A longer text is cut: the 32-unit phone number keeps at most 31.
void SetField(WideChar* pField, size_t units, const std::u16string& text) {
    const size_t n = std::min(units - 1, text.size());
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), pField);
    pField[n] = 0;
}

class PluginOverModemManager : public ::testing::Test {
protected:
    // The order matters: the daemon runs and the emulator is started before AddModem names the
    // emulator's socket, and the settings are installed before the plug-in is loaded and
    // initialised. If an ASSERT stops this half-way, googletest skips the test body but still runs
    // TearDown, which is why that one checks its pointers.
    void SetUp() override {
        // The process id and the test's name keep the abstract socket address apart from those of
        // other tests and of other runs on the same machine.
        m_strSocket = "abstract:dialup-plugin-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string reason;
        ASSERT_TRUE(m_session.Start(&reason)) << reason;
        m_pModem = std::make_unique<CAtModemEmulator>(m_strSocket);
        ASSERT_TRUE(m_pModem->Start(&reason)) << reason;
        std::string modemPath;
        ASSERT_TRUE(m_session.AddModem(m_strSocket, &modemPath, &reason)) << reason;
        ASSERT_TRUE(m_session.WaitModemState(modemPath, 3, kBoundMs)) << "modem never usable";

        // The device manager names the modem's port as the daemon knows the modem.
        m_host.DeviceMgr().SetPort(kPortKindModemNumber, kModemName, 1);
        // The emulated modem's port carries no real PPP: the stand-in pppd plays the link.
        m_settings.Set("ModemManager", "pppd_path", DIALUP_STAND_IN_PPPD);
        m_settings.Set("ModemManager", "link_record_dir", dialup_test::TestRecordFolder().c_str());
        m_settings.Install();
        ASSERT_TRUE(m_module.Load(DIALUP_PLUGIN_PATH)) << m_module.ErrorText();
        // The first call fetches the module's create function and the second runs it.
        // ReleaseFunction in TearDown is its counterpart.
        m_pPlugin = m_module.CreateFunction()();
        ASSERT_NE(m_pPlugin, nullptr);
        m_pPlugin->SetContainer(&m_host.Container());
        ASSERT_EQ(1, m_pPlugin->Initialize());
        void* pService = nullptr;
        ASSERT_EQ(1, m_pPlugin->QueryInterface(kDialUpServiceInterfaceNo, &pService));
        m_pService = static_cast<IDialUpService*>(pService);
        ASSERT_EQ(1, m_pService->RegisterNetConnectEvent(&m_handler));
        // Set only once the registration has succeeded, so TearDown never unregisters a handler
        // that was not accepted.
        m_bRegistered = true;
        // The modem announced as initialised, as at a host's start: the service answers with
        // the connections already up, none.
        m_host.DeviceMgr().Replug();
        // Each test therefore starts with at least one status set recorded, which is why the tests
        // count from StatusCount() and not from zero.
        ASSERT_TRUE(m_handler.WaitFor([](const auto&, const auto& statuses) { return !statuses.empty(); }));
        EXPECT_TRUE(m_handler.Statuses().front().empty());
    }
    // Goes backwards through SetUp: the handler is unregistered first, the plug-in is destroyed
    // and released next, and the settings, emulator and daemon go last, as the plug-in works over
    // them. The handler cannot be left to its destructor, because m_handler is the last member and
    // so the first to be destroyed.
    void TearDown() override {
        if (m_pService != nullptr && m_bRegistered) {
            m_pService->UnRegisterNetConnectEvent(&m_handler);
        }
        m_host.DeviceMgr().WaitIdle(5000);
        if (m_pPlugin != nullptr) {
            static_cast<IDestroyEvent*>(m_pPlugin)->OnDestroy();
            m_module.ReleaseFunction()();
        }
        m_settings.Uninstall();
        if (m_pModem) m_pModem->Stop();
        m_session.Stop();
    }
    // The data is value-initialised, so every field not set here is zero. The caller owns it and
    // passes Connect only a raw pointer.
    std::unique_ptr<ProfileData> Profile() {
        std::unique_ptr<ProfileData> data(new ProfileData{});
        SetField(data->wszProfileName, 256, kProfile);
        SetField(data->wszDeviceName, 256, kModem);
        SetField(data->wszPhoneNumber, 32, u"*99#");
        SetField(data->wszApn, 128, u"internet");
        return data;
    }
    // The last 4000 characters at most: a log of 5000 starts at offset 1000, a shorter one is
    // returned whole.
    std::string DaemonLogTail() {
        const std::string log = m_session.DaemonLog();
        return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    // Asks the service directly instead of reading the recorded events, so it checks the plug-in's
    // current list. The loop has no early exit, so each set obtained reaches its Release; a null
    // set counts as not listed.
    bool IsListed() {
        INetConnectStatus* pStatus = m_pService->GetConnectStatus();
        if (pStatus == nullptr) return false;
        bool bListed = false;
        if (pStatus->MoveFirst()) {
            do {
                bListed = bListed || (Text(pStatus->GetProfileName()) == kProfile &&
                                      pStatus->GetConnectState() == kConnectStateConnected);
            } while (pStatus->MoveNext());
        }
        pStatus->Release();
        return bListed;
    }

    static constexpr int32_t kPortKindModemNumber = 0;
    CModemManagerSession m_session;
    std::string m_strSocket;
    std::unique_ptr<CAtModemEmulator> m_pModem;
    CSimHost m_host;
    CSimSettings m_settings;
    CPluginModule m_module;
    // Not owned through a smart pointer: the plug-in goes back through the module's release
    // function, and m_pService was obtained from it, so neither may be used after that.
    IBasePlugin* m_pPlugin = nullptr;
    IDialUpService* m_pService = nullptr;
    bool m_bRegistered = false;
    CRecordingHandler m_handler;
};

TEST_F(PluginOverModemManager, DialsAndHangsUpWithTheFullEventStream) {
    const size_t before = m_handler.StatusCount();
    const std::unique_ptr<ProfileData> profile = Profile();
    ASSERT_TRUE(m_pService->Connect(profile.get(), 0)) << DaemonLogTail();
    // The dial's own report (8) and the connection-change report (1) come from two threads.
    ASSERT_TRUE(m_handler.WaitFor([&](const auto& messages, const auto& statuses) {
        // All three conditions are needed, since with two reporting threads neither record implies
        // that the other, or the last message, has arrived.
        return !messages.empty() && messages.back() == u"7523" && HasRecord(statuses, before, kConnectStateDialled) &&
               HasRecord(statuses, before, kConnectStateConnected);
    })) << Dump(m_handler.Messages(), m_handler.Statuses()) << "\n" << DaemonLogTail();
    EXPECT_TRUE(m_pModem->WaitForCommand("ATD", 0)) << "the plug-in's dial never reached the modem";

    const std::vector<std::u16string> expectedMessages = {u"7500", u"7501", u"7502", u"7503",
                                                          u"7504", u"7505", u"7515", u"7523"};
    // The list is compared from its very start, so a message posted during SetUp would fail here
    // too.
    EXPECT_EQ(expectedMessages, m_handler.Messages());
    const std::vector<std::vector<SRecord>> statuses = m_handler.Statuses();
    // Exactly two sets, each with one record: a repeated report or a merged set fails.
    ASSERT_EQ(before + 2, statuses.size()) << Dump(m_handler.Messages(), statuses);
    std::vector<int32_t> states;
    for (size_t i = before; i < statuses.size(); ++i) {
        ASSERT_EQ(1u, statuses[i].size());
        const SRecord& record = statuses[i][0];
        EXPECT_EQ(kProfile, record.strProfile);
        EXPECT_EQ(kModem, record.strDevice);
        EXPECT_EQ(kDeviceTypeDialUp, record.iDeviceType);
        states.push_back(record.iState);
    }
    // The two threads may report in either order, so the states are sorted and compared with 1, 8.
    std::sort(states.begin(), states.end());
    EXPECT_EQ((std::vector<int32_t>{kConnectStateConnected, kConnectStateDialled}), states);
    EXPECT_TRUE(IsListed());

    const size_t beforeHangUp = m_handler.StatusCount();
    ASSERT_EQ(1, m_pService->Disconnect(kProfile.c_str())) << DaemonLogTail();
    ASSERT_TRUE(m_handler.WaitFor([&](const auto&, const auto& all) {
        return HasRecord(all, beforeHangUp, kConnectStateDisconnected);
    })) << Dump(m_handler.Messages(), m_handler.Statuses());
    const std::vector<std::vector<SRecord>> afterHangUp = m_handler.Statuses();
    // The number of sets after the hang-up is left open; what is fixed is that each record in them
    // is a disconnection.
    for (size_t i = beforeHangUp; i < afterHangUp.size(); ++i) {
        for (const SRecord& record : afterHangUp[i]) {
            EXPECT_EQ(kConnectStateDisconnected, record.iState) << "only hang-up reports follow the hang-up";
            EXPECT_EQ(kModem, record.strDevice);
        }
    }
    EXPECT_EQ(expectedMessages, m_handler.Messages()) << "the hang-up posts no message";
    EXPECT_FALSE(IsListed());
}

// The backend's text of an error number. Calling the backend from here also keeps this
// executable bound to it, and so the plug-in loaded later.
std::u16string LibraryText(int iNumber) {
    // The constant counts bytes, hence the division. The zero fill makes a failed call yield an
    // empty string, which then fails the comparison with the expected text.
    WideChar buffer[OS_DIALUP_ERROR_TEXT_BYTES / sizeof(WideChar)] = {};
    uint32_t error = 0;
    OS_DIALUP_GetErrorString(iNumber, buffer, OS_DIALUP_ERROR_TEXT_BYTES, &error);
    return std::u16string(buffer);
}

struct SRefusalCase {
    const char* pszName;
    AtReply dialReply;
    int iError;              // the mapped error number
    std::u16string strText;  // its text, as the plug-in delivers it
};

TEST_F(PluginOverModemManager, RefusedDialReportsTheMappedErrorAndAFailureRecord) {
    const SRefusalCase cases[] = {
        {"NO CARRIER", {{}, "NO CARRIER"}, 679, u"The modem found no carrier."},
    };
    for (const SRefusalCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        m_pModem->SetReply("ATD*", c.dialReply);
        // Both positions are taken afresh in each round, so a further case in the table would be
        // judged on its own messages and sets.
        const size_t messagesBefore = m_handler.Messages().size();
        const size_t before = m_handler.StatusCount();
        const std::unique_ptr<ProfileData> profile = Profile();
        // The library accepted the dial; the failure comes through its reports.
        ASSERT_TRUE(m_pService->Connect(profile.get(), 0));
        ASSERT_TRUE(m_handler.WaitFor([&](const auto& messages, const auto& statuses) {
            return HasRecord(statuses, before, kConnectStateDialFailed) && messages.size() > messagesBefore &&
                   !IsProgressCode(messages.back());
        })) << Dump(m_handler.Messages(), m_handler.Statuses()) << "\n" << DaemonLogTail();

        const std::vector<std::u16string> messages = m_handler.Messages();
        // At least 7500, 7501 and the closing error text.
        ASSERT_GE(messages.size(), messagesBefore + 3u) << Dump(messages, m_handler.Statuses());
        EXPECT_EQ(u"7500", messages[messagesBefore]);
        EXPECT_EQ(u"7501", messages[messagesBefore + 1]);
        // Stops one short of the end, because the last message is the error text. The first
        // message has no predecessor in this dial, so the order is compared from the second on.
        // Comparing as text works because the codes all have four digits: "7505" < "7515".
        for (size_t i = messagesBefore; i + 1 < messages.size(); ++i) {
            EXPECT_TRUE(IsProgressCode(messages[i])) << Narrow(messages[i]);
            if (i > messagesBefore) {
                EXPECT_LT(messages[i - 1], messages[i]) << "progress goes forward";
            }
        }
        // First the backend's own text for the number, then the text the plug-in delivered; a
        // failure shows which of the two differs.
        EXPECT_EQ(c.strText, LibraryText(c.iError));
        EXPECT_EQ(c.strText, messages.back());
        for (const std::u16string& message : messages) {
            EXPECT_NE(u"7523", message) << "a refused dial never reports connected";
        }
        const std::vector<std::vector<SRecord>> statuses = m_handler.Statuses();
        for (size_t i = before; i < statuses.size(); ++i) {
            for (const SRecord& record : statuses[i]) {
                EXPECT_EQ(kConnectStateDialFailed, record.iState);
                EXPECT_EQ(kProfile, record.strProfile);
            }
        }
        EXPECT_FALSE(IsListed());
    }
}

}  // namespace
