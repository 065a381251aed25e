// The host services fed from the modem daemon, against the real daemon on a private bus, the AT
// modem emulator and a logind mock: what the plug-in would read from the host services and the
// events its sinks would get.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AtModemEmulator.h"
#include "DevDataDef.h"
#include "Interface/IDeviceMgr.h"
#include "Interface/INetSrv.h"
#include "DbusMock.h"
#include "ModemDaemonFeed.h"
#include "ModemManagerSession.h"
#include "SimHost.h"
#include "TestSupport.h"

using namespace dialup_test;

namespace {

constexpr int kBoundMs = 30000;
// The same bound twice: the session helpers and D-Bus calls take milliseconds as an int, the waits
// of this file a chrono duration.
constexpr auto kBound = std::chrono::milliseconds(kBoundMs);
constexpr const char* kDaemon = "org.freedesktop.ModemManager1";

struct SEvent {
    int32_t iNumber;
    int32_t iPower;         // the power value of 6616, else -1
    std::string strPort;    // the modem port the device manager answered when the event arrived
    // The port is left out of the comparison, so a list of expected events may leave it empty;
    // tests that care about the port check strPort themselves.
    bool operator==(const SEvent& other) const { return iNumber == other.iNumber && iPower == other.iPower; }
};

// A sink of both kinds, as the plug-in registers them; it reads the modem port on every event,
// as the plug-in does on 6008.
class CEventSink : public IDeviceMgrEvent, public IDeviceInitializeEvent {
public:
    explicit CEventSink(CSimHost& host) : m_host(host) {}
    int32_t DIALUP_CALL OnDeviceMgrEvent(int32_t number, const int32_t* data) override {
        // The first value is kept for any event that brings data; without data the power is -1.
        Record(number, data != nullptr ? data[0] : -1);
        return 0;
    }
    int32_t DIALUP_CALL OnDeviceInitializeEvent(int32_t number, const void*) override {
        Record(number, -1);
        return 0;
    }
    // Hands out a copy made under the lock, so a test can go through it while further events
    // arrive.
    std::vector<SEvent> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    bool WaitForCount(size_t count) {
        // Counts events since the sink was made, not since this call. A test that has seen one
        // event waits for 2 next, and an event that came before the call still counts.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kBound, [&] { return m_events.size() >= count; });
    }

private:
    void Record(int32_t number, int32_t power) {
        DevicePort port{};
        // The port is read before m_mutex is taken, so no call into the host is made under the
        // sink's lock. Reading it inside the callback is what lets the tests prove that the port
        // changed before the event was delivered.
        const bool has = m_host.DeviceMgr().GetPortInfo(kPortKindModem, &port);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({number, power, has ? std::string(port.szDeviceName, strnlen(port.szDeviceName, 261)) : ""});
        m_changed.notify_all();
    }
    CSimHost& m_host;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SEvent> m_events;
};

std::string ModemPort(CSimHost& host, int32_t kind, int32_t* number = nullptr) {
    DevicePort port{};
    // No port of this kind gives an empty string and leaves number as it was, which is why callers
    // start it at -1.
    if (!host.DeviceMgr().GetPortInfo(kind, &port)) return std::string();
    if (number != nullptr) *number = port.iPortNo;
    return std::string(port.szDeviceName, strnlen(port.szDeviceName, sizeof(port.szDeviceName)));
}

int32_t ServiceStatus(CSimHost& host) {
    // Starts at -1 and the call's own result is not looked at, so -1 comes back when the host
    // writes nothing.
    int32_t status = -1;
    int32_t second = -1;
    host.NetSrv().GetServiceStatus(&status, &second);
    return status;
}

int32_t NetworkMode(CSimHost& host) {
    int32_t mode = -1;
    int32_t second = -1;
    host.NetSrv().GetNetworkMode(&mode, &second);
    return mode;
}

std::string StringProperty(GDBusConnection* connection, const std::string& path, const char* name) {
    // Asks the daemon directly, past the feed, so the tests have an independent value to compare
    // the host's answers with. A failed call and a property that is not a string both give an
    // empty string.
    VariantPtr reply(g_dbus_connection_call_sync(
        connection, kDaemon, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.ModemManager1.Modem", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    if (!reply) return std::string();
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    // Taking a "v" out of a variant gives a new reference, which has to be released here.
    VariantPtr owned(inner);
    return g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ? g_variant_get_string(inner, nullptr) : "";
}

// Each test gets its own bus, host and sink. The daemon, the logind mock and the feed are started
// by the test itself, because the order in which they appear is often what is being tested.
class ModemDaemonFeed : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        ASSERT_TRUE(m_session.StartBus(&reason)) << reason;
        // The sink is registered before a feed exists, so it misses none of the feed's events.
        m_host.DeviceMgr().RegisterDeviceMgrEvent(&m_sink);
        m_host.DeviceMgr().RegisterDeviceInitializeEvent(&m_sink);
    }
    void TearDown() override {
        // The feed goes first, while the bus and the host it works on are still there. The sink is
        // taken off next, and the session with its bus goes last, after the emulators and the mock
        // that depend on it.
        m_feed.reset();
        m_host.DeviceMgr().UnRegisterDeviceMgrEvent(&m_sink);
        m_host.DeviceMgr().UnRegisterDeviceInitializeEvent(&m_sink);
        for (auto& modem : m_modems) modem->Stop();
        m_logind.Stop();
        m_session.Stop();
    }
    void StartFeed() {
        m_feed = std::make_unique<CModemDaemonFeed>(m_host);
        std::string reason;
        // A failed assertion leaves this helper only; the test that called it runs on.
        ASSERT_TRUE(m_feed->Start(&reason)) << reason;
    }
    // An emulated modem made into a daemon modem; its object path.
    std::string AddModem(const char* which, const std::vector<std::pair<std::string, AtReply>>& replies = {}) {
        // Abstract socket names are not files and are shared by processes of the same network
        // namespace, so the process id keeps parallel runs apart and the suffix keeps the modems
        // of one test apart.
        const std::string socket = "abstract:dialup-feed-" + std::to_string(::getpid()) + "-" + which;
        auto modem = std::make_unique<CAtModemEmulator>(socket);
        // Replies are set before the emulator starts, because the daemon questions the modem as
        // soon as it is added.
        for (const auto& reply : replies) modem->SetReply(reply.first, reply.second);
        std::string reason;
        std::string path;
        // These are EXPECT and not ASSERT because the function returns a value, which a fatal
        // assertion does not allow. On failure the returned path is empty, and callers check for
        // that.
        EXPECT_TRUE(modem->Start(&reason)) << reason;
        EXPECT_TRUE(m_session.AddModem(socket, &path, &reason)) << reason;
        // The fixture keeps the emulator alive; it has to go on answering for as long as the
        // daemon uses the modem.
        m_modems.push_back(std::move(modem));
        // AddModem answers the newest path it sees, which need not be this one: take the modem
        // whose primary port is this socket.
        std::string own;
        EXPECT_TRUE(m_session.WaitForDaemon(
            [&] {
                for (const std::string& candidate : m_session.ModemPaths()) {
                    // substr(9) drops the leading "abstract:", which is not part of the port's
                    // name, so the rest can be looked for in PrimaryPort.
                    if (StringProperty(m_session.Connection(), candidate, "PrimaryPort").find(socket.substr(9)) !=
                        std::string::npos) {
                        own = candidate;
                        return true;
                    }
                }
                return false;
            },
            kBoundMs));
        return own;
    }

    std::string DaemonLogTail() const {
        const std::string log = m_session.DaemonLog();
        // Keeps the last 6000 bytes; a shorter log is given whole.
        return "daemon log tail:\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }

    CModemManagerSession m_session;
    CSimHost m_host;
    CEventSink m_sink{m_host};
    CDbusMock m_logind;
    std::vector<std::unique_ptr<CAtModemEmulator>> m_modems;
    std::unique_ptr<CModemDaemonFeed> m_feed;
};

TEST_F(ModemDaemonFeed, PortStatusModeAndProductFollowTheFirstModem) {
    std::string reason;
    ASSERT_TRUE(m_session.StartDaemon(&reason)) << reason;
    // Registered at home on UTRAN (access technology 2).
    const std::string path = AddModem("a", {{"AT+CREG?", {{"+CREG: 2,1,\"1A2B\",\"00C3D4E5\",2"}, "OK"}},
                                            {"AT+CGREG?", {{"+CGREG: 2,1,\"1A2B\",\"00C3D4E5\",2"}, "OK"}}});
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(m_session.WaitModemState(path, 3, kBoundMs)) << "modem never usable";
    // A port left from before, which the feed has to clear when it starts.
    m_host.DeviceMgr().SetPort(kPortKindSecondPdp, "left over", 9);
    StartFeed();
    EXPECT_TRUE(m_feed->DaemonPresent());
    const std::string primary = StringProperty(m_session.Connection(), path, "PrimaryPort");
    ASSERT_FALSE(primary.empty());
    // -1 cannot be mistaken for an answer, so the 0 expected below must have been written by the
    // host.
    int32_t number = -1;
    EXPECT_EQ(primary, ModemPort(m_host, kPortKindModem, &number));
    EXPECT_EQ(0, number) << "the socket's name ends in a letter: its position among the ports";
    EXPECT_EQ("", ModemPort(m_host, kPortKindSecondPdp)) << "no modem is found by a second port's name";
    EXPECT_EQ(0, m_host.DeviceProduct().GetProductType());
    EXPECT_NE(kServiceStatusUsable, ServiceStatus(m_host)) << "not registered before it is enabled";

    // Enabled, it registers.
    ASSERT_TRUE(m_session.EnableModem(path, &reason)) << reason;
    // The change travels from the modem through the daemon to the feed, so the tests wait for the
    // value instead of reading it once.
    EXPECT_TRUE(WaitUntil([&] { return ServiceStatus(m_host) == kServiceStatusUsable; }, kBound)) << DaemonLogTail();
    EXPECT_TRUE(WaitUntil([&] { return NetworkMode(m_host) == 5; }, kBound)) << NetworkMode(m_host);

    // The radio in use, as the modem announces it (+CREG's access technology), gives the mode.
    const struct {
        int act;
        int32_t mode;
    } radios[] = {{3, 10}, {0, 2}, {6, 14}, {5, 13}, {4, 12}, {7, 4}, {2, 5}};
    // Each mode differs from the one before it (5, then 10, 2, 14, 13, 12, 4 and 5 again), so a
    // wait cannot be met by the value left from the previous turn. Keep that when adding a row.
    for (const auto& radio : radios) {
        SCOPED_TRACE(radio.act);
        // For the first row the modem announces +CREG: 1,"1A2B","00C3D4E5",3. The same is sent as
        // +CGREG, so the two registrations do not contradict each other.
        const std::string tail = ",\"1A2B\",\"00C3D4E5\"," + std::to_string(radio.act);
        m_modems[0]->SendUnsolicited("+CREG: 1" + tail);
        m_modems[0]->SendUnsolicited("+CGREG: 1" + tail);
        EXPECT_TRUE(WaitUntil([&] { return NetworkMode(m_host) == radio.mode; }, kBound)) << NetworkMode(m_host);
    }

    // Registration as the modem announces it: usable at home and roaming only.
    const struct {
        int stat;
        bool usable;
    } registrations[] = {{0, false}, {5, true}, {3, false}, {1, true}, {2, false}, {5, true}, {4, false}};
    // Usable and not usable alternate, starting from the usable state reached above, so each turn
    // needs a real change. Two rows in a row with the same answer would let the second pass at
    // once.
    for (const auto& registration : registrations) {
        SCOPED_TRACE(registration.stat);
        const std::string stat = std::to_string(registration.stat);
        m_modems[0]->SendUnsolicited("+CREG: " + stat + ",\"1A2B\",\"00C3D4E5\",2");
        m_modems[0]->SendUnsolicited("+CGREG: " + stat + ",\"1A2B\",\"00C3D4E5\",2");
        EXPECT_TRUE(WaitUntil([&] { return (ServiceStatus(m_host) == kServiceStatusUsable) == registration.usable; },
                              kBound))
            << ServiceStatus(m_host) << "\n" << DaemonLogTail();
    }
    // The modem was there before the feed started, so it was not announced as an added device
    // either.
    EXPECT_TRUE(m_sink.Events().empty()) << "a property change is no device event";
}

struct SProductCase {
    const char* name;
    const char* gcap;
    int32_t iProductType;
};

// The modem's answer to AT+GCAP decides the capabilities the daemon sees, and those decide the
// product type.
TEST_F(ModemDaemonFeed, CurrentCapabilitiesGiveTheProductType) {
    const SProductCase cases[] = {
        {"umts", "+GCAP: +CGSM", 0},
        {"cdma", "+GCAP: +CIS707-A", kProductTypeCdma},
    };
    for (const SProductCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        ASSERT_TRUE(m_session.StartDaemon(&reason)) << reason;
        const std::string path = AddModem(c.name, {{"AT+GCAP", {{c.gcap}, "OK"}}});
        ASSERT_FALSE(path.empty());
        // The first case expects 0, so the type is set to -1 beforehand; a 0 can then only come
        // from the feed.
        m_host.DeviceProduct().SetProductType(-1);
        StartFeed();
        EXPECT_TRUE(WaitUntil([&] { return m_host.DeviceProduct().GetProductType() == c.iProductType; }, kBound))
            << m_host.DeviceProduct().GetProductType();
        // The feed and then the daemon end with each case, so the next case begins with a new
        // daemon that does not know this modem.
        m_feed.reset();
        m_session.StopDaemon();
    }
}

TEST_F(ModemDaemonFeed, ModemAddedAndRemovedReachTheSinksAfterThePortChanged) {
    std::string reason;
    ASSERT_TRUE(m_session.StartDaemon(&reason)) << reason;
    // Started with no modem present, so that the one added below is a change and raises an event.
    StartFeed();
    EXPECT_TRUE(m_feed->DaemonPresent());
    EXPECT_EQ("", ModemPort(m_host, kPortKindModem)) << "no modem yet";

    const std::string path = AddModem("a");
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(m_sink.WaitForCount(1));
    const std::string primary = StringProperty(m_session.Connection(), path, "PrimaryPort");
    {
        // events[0] holds the port as the sink read it during the event, not as it is now, so a
        // port set too late would show up here as empty.
        const std::vector<SEvent> events = m_sink.Events();
        EXPECT_EQ(kEventInitDevSuccess, events[0].iNumber);
        EXPECT_EQ(primary, events[0].strPort) << "the port is set before the event";
    }
    // The daemon going away removes its modems: the device is gone.
    m_session.StopDaemon();
    ASSERT_TRUE(m_sink.WaitForCount(2));
    const std::vector<SEvent> events = m_sink.Events();
    // Exactly two: losing the daemon brings one event for its modem and no further one.
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(kEventDeviceChanged, events[1].iNumber);
    EXPECT_EQ("", events[1].strPort) << "the port is cleared before the event";
    // Waited for separately, since the removal event may come before the feed notes that the
    // daemon is gone.
    EXPECT_TRUE(WaitUntil([&] { return !m_feed->DaemonPresent(); }, kBound));
    EXPECT_NE(kServiceStatusUsable, ServiceStatus(m_host));

    // After Stop nothing reaches the host: a daemon and a modem that come back go unseen.
    m_feed->Stop();
    ASSERT_TRUE(m_session.StartDaemon(&reason)) << reason;
    // Taken after Stop and before the new modem is added, so anything delivered from then on would
    // raise the count.
    const int delivered = m_host.DeviceMgr().DeliveredCount();
    m_modems.clear();
    ASSERT_FALSE(AddModem("b").empty());
    // Lets deliveries still under way finish first; otherwise the count could be compared before a
    // wrong event had arrived.
    EXPECT_TRUE(m_host.DeviceMgr().WaitIdle(5000));
    EXPECT_EQ(delivered, m_host.DeviceMgr().DeliveredCount());
    EXPECT_EQ("", ModemPort(m_host, kPortKindModem));
}

// One modem of two taken away from the daemon (inhibited, as a tool that flashes it does): the
// device is gone and the host's port moves to the modem that is left; the modem back is a new
// device, the first modem stays the one with the lowest number.
TEST_F(ModemDaemonFeed, AModemTakenAwayIsUnpluggedAndTheOtherTakesItsPlace) {
    std::string reason;
    // A second mock beside m_logind, because the daemon asks the policy service before it lets a
    // caller inhibit a device. It is up before the daemon starts and is stopped by its destructor
    // when the test body ends.
    CDbusMock policy;
    ASSERT_TRUE(policy.StartPolicyService(m_session.Connection(), &reason)) << reason;
    ASSERT_TRUE(m_session.StartDaemon(&reason)) << reason;
    const std::string first = AddModem("a");
    const std::string second = AddModem("b");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // Paths are compared as text, which agrees with their numbers while these have one digit:
    // "Modem/0" is less than "Modem/1", but "Modem/10" would be less than "Modem/2".
    ASSERT_LT(first, second);
    StartFeed();
    const std::string firstPort = StringProperty(m_session.Connection(), first, "PrimaryPort");
    const std::string secondPort = StringProperty(m_session.Connection(), second, "PrimaryPort");
    EXPECT_EQ(firstPort, ModemPort(m_host, kPortKindModem));

    // Read before the modem is inhibited, because its object leaves the bus then and the second
    // call still needs the name.
    const std::string device = StringProperty(m_session.Connection(), first, "Device");
    ASSERT_FALSE(device.empty());
    // Both calls use the session's connection: the daemon ties an inhibition to the caller that
    // asked for it, and the same caller has to lift it.
    auto inhibit = [&](bool on) {
        GError* rawError = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(m_session.Connection(), kDaemon, "/org/freedesktop/ModemManager1",
                                                     kDaemon, "InhibitDevice", g_variant_new("(sb)", device.c_str(), on),
                                                     nullptr, G_DBUS_CALL_FLAGS_NONE, kBoundMs, nullptr, &rawError));
        ErrorPtr error(rawError);
        EXPECT_TRUE(reply) << (error ? error->message : "?");
    };
    inhibit(true);
    ASSERT_TRUE(m_sink.WaitForCount(1)) << DaemonLogTail();
    EXPECT_EQ(kEventDeviceChanged, m_sink.Events()[0].iNumber);
    // The host showed the first modem's port until now, and during the event it already shows the
    // second's.
    EXPECT_EQ(secondPort, m_sink.Events()[0].strPort) << "the port moved before the event";

    inhibit(false);
    ASSERT_TRUE(m_sink.WaitForCount(2)) << DaemonLogTail();
    EXPECT_EQ(kEventInitDevSuccess, m_sink.Events()[1].iNumber);
    // The event announces a new device, yet the host's port stays put, because the modem still in
    // place now has the lowest number.
    EXPECT_EQ(secondPort, ModemPort(m_host, kPortKindModem)) << "the modem back has a higher number";
    // Ends the feed before the policy mock, which is local to this test.
    m_feed.reset();
}

// Before any dial the host services show the modem the default profile names, so that what
// the start and `status` show is the modem a plain `connect` dials; a name no modem has leaves
// them on the first.
TEST_F(ModemDaemonFeed, BeforeAnyDialTheModemTheDefaultProfileNamesIsFollowed) {
    std::string reason;
    ASSERT_TRUE(m_session.StartDaemon(&reason)) << reason;
    const std::string first = AddModem("a");
    const std::string second = AddModem("b");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const std::string firstPort = StringProperty(m_session.Connection(), first, "PrimaryPort");
    const std::string secondPort = StringProperty(m_session.Connection(), second, "PrimaryPort");
    const struct {
        const char* name;
        std::string deviceName;
        std::string expectedPort;
    } cases[] = {
        {"by port", secondPort, secondPort},
        {"by index", second.substr(second.rfind('/') + 1), secondPort},
        {"no such modem", "no such modem", firstPort},
        {"none named", "", firstPort},
    };
    // The index is the last part of the object path, so a path ending in "Modem/1" is named by
    // "1". The last two rows, an unknown name and none, fall back to the first modem.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_feed = std::make_unique<CModemDaemonFeed>(m_host);
        // The preference is given before Start, and the port is checked right after it without a
        // wait: when Start returns, the host already shows the chosen modem.
        m_feed->PreferModem(c.deviceName);
        ASSERT_TRUE(m_feed->Start(&reason)) << reason;
        EXPECT_EQ(c.expectedPort, ModemPort(m_host, kPortKindModem));
        m_feed.reset();
    }
}

TEST_F(ModemDaemonFeed, DaemonAbsentIsNoFailureAndItsModemIsFollowedOnceItAppears) {
    // A port left from before, to show that a start without a daemon clears it and does not merely
    // leave it alone.
    m_host.DeviceMgr().SetPort(kPortKindModem, "stale", 3);
    // Capturing begins before the feed starts, because the line looked for is written during the
    // start.
    TraceCapture traces;
    StartFeed();
    EXPECT_FALSE(m_feed->DaemonPresent());
    EXPECT_TRUE(traces.Has(3, "host services: no device"));
    EXPECT_EQ("", ModemPort(m_host, kPortKindModem)) << "no device while the daemon is absent";
    EXPECT_NE(kServiceStatusUsable, ServiceStatus(m_host));
    EXPECT_TRUE(m_feed->Bearers().empty());

    std::string reason;
    ASSERT_TRUE(m_session.StartDaemon(&reason)) << reason;
    // The feed has been running all along; it has to notice the daemon by itself, without a second
    // Start.
    EXPECT_TRUE(WaitUntil([&] { return m_feed->DaemonPresent(); }, kBound));
    // A port name that ends in digits gives its number, as ttyUSB12 would.
    const std::string path = AddModem("port12");
    // The event is waited for first, since the port is set before it and can then be read without
    // a wait.
    ASSERT_TRUE(m_sink.WaitForCount(1));
    EXPECT_EQ(kEventInitDevSuccess, m_sink.Events()[0].iNumber);
    int32_t number = -1;
    EXPECT_EQ(StringProperty(m_session.Connection(), path, "PrimaryPort"), ModemPort(m_host, kPortKindModem, &number));
    EXPECT_EQ(12, number);
}

TEST_F(ModemDaemonFeed, SleepAndWakeFromLogindAreThePowerEvents) {
    std::string reason;
    // logind is on the bus before the feed starts, so its power events are followed as soon as
    // Start returns. No modem daemon runs in this test, so there are no device events in between.
    ASSERT_TRUE(m_logind.StartLogind(m_session.Connection(), &reason)) << reason;
    StartFeed();
    EXPECT_TRUE(m_feed->PowerEventsFollowed());
    ASSERT_TRUE(m_logind.EmitPrepareForSleep(true, &reason)) << reason;
    // The sleep event has to arrive before the wake-up is sent, which fixes the order compared
    // below.
    ASSERT_TRUE(m_sink.WaitForCount(1));
    ASSERT_TRUE(m_logind.EmitPrepareForSleep(false, &reason)) << reason;
    ASSERT_TRUE(m_sink.WaitForCount(2));
    // PrepareForSleep(true) becomes hibernation and PrepareForSleep(false) the wake-up. The empty
    // ports are not compared.
    const std::vector<SEvent> expected = {{kEventDevicePowerManagement, kPowerHibernation, ""},
                                          {kEventDevicePowerManagement, kPowerWakeup, ""}};
    EXPECT_EQ(expected, m_sink.Events());
}

TEST_F(ModemDaemonFeed, WithoutLogindPowerEventsAreNotFollowed) {
    StartFeed();
    EXPECT_FALSE(m_feed->PowerEventsFollowed());
    // It is followed as soon as it appears.
    std::string reason;
    ASSERT_TRUE(m_logind.StartLogind(m_session.Connection(), &reason)) << reason;
    EXPECT_TRUE(WaitUntil([&] { return m_feed->PowerEventsFollowed(); }, kBound));
    m_logind.Stop();
    // The mock can come and go while the feed runs, and the feed's answer follows a moment later
    // in both directions.
    EXPECT_TRUE(WaitUntil([&] { return !m_feed->PowerEventsFollowed(); }, kBound));
}

TEST_F(ModemDaemonFeed, BearersShowADialMadeThroughTheDaemon) {
    std::string reason;
    ASSERT_TRUE(m_session.StartDaemon(&reason)) << reason;
    const std::string path = AddModem("a");
    ASSERT_TRUE(m_session.WaitModemState(path, 3, kBoundMs)) << "modem never usable";
    StartFeed();
    // A usable modem alone has no bearer, so the one found below comes from the dial.
    EXPECT_TRUE(m_feed->Bearers().empty());

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "apn", g_variant_new_string("internet"));
    GError* rawError = nullptr;
    // The dial goes straight to the daemon, past the feed, to show that the feed reports
    // connections it did not make itself. The call answers when the modem is connected, so it gets
    // the long bound.
    VariantPtr reply(g_dbus_connection_call_sync(m_session.Connection(), kDaemon, path.c_str(),
                                                 "org.freedesktop.ModemManager1.Modem.Simple", "Connect",
                                                 g_variant_new("(a{sv})", &properties), G_VARIANT_TYPE("(o)"),
                                                 G_DBUS_CALL_FLAGS_NONE, kBoundMs, nullptr, &rawError));
    ErrorPtr error(rawError);
    ASSERT_TRUE(reply) << (error ? error->message : "?") << "\n" << m_session.DaemonLog();
    const gchar* bearerPath = nullptr;
    // "&o" lends a pointer into reply instead of copying, so bearerPath is good for as long as
    // reply lives.
    g_variant_get(reply.get(), "(&o)", &bearerPath);

    // Read once, without waiting: a bearer must be visible as soon as Connect has answered.
    const std::vector<SBearerInfo> bearers = m_feed->Bearers();
    ASSERT_EQ(1u, bearers.size());
    EXPECT_EQ(bearerPath, bearers[0].strBearerPath);
    EXPECT_EQ(path, bearers[0].strModemPath);
    EXPECT_TRUE(bearers[0].bConnected);
    EXPECT_FALSE(bearers[0].strInterface.empty());
    EXPECT_EQ("ppp", bearers[0].strIpMethod);
}

// A modem with a network interface (a mock daemon of ours: the real one's test mode makes only
// PPP bearers): the bearer shows both families of its configuration, and, since the modem keeps
// no Stats, the byte counts of its interface from the kernel ("lo" here, which every namespace has).
TEST_F(ModemDaemonFeed, ANetPortBearerShowsBothFamiliesAndTheKernelsByteCounts) {
    CChildProcess mock;
    std::string reason;
    // The mock's output is sent to /dev/null. The descriptor is opened here just for the spawn and
    // closed again right after it, whether or not the spawn worked.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool spawned = mock.Spawn(
        {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", DIALUP_NETPORT_TEMPLATE, "-p",
         "{\"interface\": \"lo\", \"address4\": \"10.77.0.2\", \"prefix4\": 24, \"gateway4\": \"10.77.0.1\", "
         "\"dns4\": [\"10.77.0.53\"], \"mtu\": 1400, \"address6\": \"fd77::2\", \"prefix6\": 64, "
         "\"gateway6\": \"fd77::1\", \"dns6\": [\"fd77::53\"]}"},
        {"DBUS_SYSTEM_BUS_ADDRESS=" + m_session.BusAddress()}, quiet, &reason);
    if (quiet >= 0) ::close(quiet);
    ASSERT_TRUE(spawned) << reason;
    const char* modemPath = "/org/freedesktop/ModemManager1/Modem/0";
    // The wait ends early if the mock exits, so the second look at Running tells a mock that came
    // up from one that died.
    ASSERT_TRUE(m_session.WaitForDaemon([&] { return !m_session.ModemPaths().empty() || !mock.Running(); }, kBoundMs) &&
                mock.Running())
        << "the mock daemon did not come up";
    StartFeed();
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "apn", g_variant_new_string("internet"));
    GError* rawError = nullptr;
    // The mock answers the same Simple.Connect as the real daemon, so the feed finds the bearer by
    // the same path as in the test above.
    VariantPtr reply(g_dbus_connection_call_sync(m_session.Connection(), kDaemon, modemPath,
                                                 "org.freedesktop.ModemManager1.Modem.Simple", "Connect",
                                                 g_variant_new("(a{sv})", &properties), G_VARIANT_TYPE("(o)"),
                                                 G_DBUS_CALL_FLAGS_NONE, kBoundMs, nullptr, &rawError));
    ErrorPtr error(rawError);
    ASSERT_TRUE(reply) << (error ? error->message : "?");

    const std::vector<SBearerInfo> bearers = m_feed->Bearers();
    ASSERT_EQ(1u, bearers.size());
    const SBearerInfo& b = bearers[0];
    EXPECT_TRUE(b.bConnected);
    EXPECT_EQ("static", b.strIpMethod);
    EXPECT_EQ("lo", b.strInterface);
    EXPECT_EQ("10.77.0.2", b.strAddress);
    EXPECT_EQ(24u, b.uPrefix);
    EXPECT_EQ("10.77.0.1", b.strGateway);
    EXPECT_EQ("fd77::2", b.strAddress6);
    EXPECT_EQ(64u, b.uPrefix6);
    EXPECT_EQ("fd77::1", b.strGateway6);
    // The name servers of both families go into one list, IPv4 before IPv6.
    EXPECT_EQ((std::vector<std::string>{"10.77.0.53", "fd77::53"}), b.listDns);
    EXPECT_EQ(1400u, b.uMtu);
    // The traffic on "lo" is not known beforehand, so the test asks only for a count of 0 or more.
    EXPECT_GE(b.iRxBytes, 0) << "the kernel's count, where the daemon keeps none";
    EXPECT_GE(b.iTxBytes, 0);
    // The kernel's counters give bytes but no connection time, so the duration stays at -1.
    EXPECT_EQ(-1, b.iDurationSeconds);
    // Ends the feed while the mock, a local of this test, is still on the bus.
    m_feed.reset();
}

TEST(ModemDaemonFeedNoBus, NoBusIsAFailureWithAReason) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/dialup-no-bus", 1);
    // No fixture here: the environment, changed for the whole process, names a socket that does
    // not exist, and it is set before the feed is made so that Start finds it.
    CSimHost host;
    CModemDaemonFeed feed(host);
    std::string reason;
    EXPECT_FALSE(feed.Start(&reason));
    EXPECT_NE(std::string::npos, reason.find("no system bus")) << reason;
    EXPECT_FALSE(feed.DaemonPresent());
    EXPECT_FALSE(feed.PowerEventsFollowed());
    EXPECT_TRUE(feed.Bearers().empty());
    // Stop must be possible after a Start that failed, as a caller that cleans up in any case
    // would do; the destructor runs after it.
    feed.Stop();
}

}  // namespace
