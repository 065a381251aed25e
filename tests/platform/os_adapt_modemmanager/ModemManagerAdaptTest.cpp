// The modem-daemon backend of the OS adaptation library against the real daemon on a private bus
// and the AT modem emulator: the modem list a plug-in would enumerate, and every refusal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AtModemEmulator.h"
#include "FakeModemDaemon.h"
#include "ModemManagerSession.h"
#include "OS_Adapt.h"
#include "TestSupport.h"

using namespace dialup_test;

namespace {

// Upper limit in milliseconds for the daemon to report the ports of both modems.
constexpr int kBoundMs = 30000;
// Not zero, so cleared bytes and bytes never written can be told apart.
constexpr unsigned char kFill = 0xAB;
constexpr size_t kPortNameBytesForTest = sizeof(_OS_ADAPT_PORTINFO::szPortName);

// The daemon's own Modem.Ports names of a modem, read over the test's connection.
std::vector<std::string> DaemonPortNames(CModemManagerSession& session, const std::string& modemPath) {
    std::vector<std::string> names;
    VariantPtr reply(g_dbus_connection_call_sync(
        session.Connection(), "org.freedesktop.ModemManager1", modemPath.c_str(), "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.freedesktop.ModemManager1.Modem", "Ports"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    // A failed call gives the same empty list as a modem without ports, so a caller can simply
    // poll until names appear.
    if (!reply) return names;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    // The "(v)" format hands out a new reference, which this owner releases; the iteration below
    // must end before it does.
    VariantPtr owned(inner);
    GVariantIter iter;
    g_variant_iter_init(&iter, inner);
    // With &s the name is borrowed from the variant, so it is copied into the result before the
    // variant goes away.
    const gchar* name = nullptr;
    guint32 type = 0;
    while (g_variant_iter_next(&iter, "(&su)", &name, &type)) names.emplace_back(name);
    return names;
}

std::unique_ptr<_OS_ADAPT_DEVICEBUFFER> FilledBuffer() {
    std::unique_ptr<_OS_ADAPT_DEVICEBUFFER> buffer(new _OS_ADAPT_DEVICEBUFFER);
    // Covers the whole record, so even a single byte written by a refused call is found.
    std::memset(buffer.get(), kFill, sizeof(*buffer));
    return buffer;
}

bool Untouched(const _OS_ADAPT_DEVICEBUFFER& buffer) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&buffer);
    for (size_t i = 0; i < sizeof(buffer); ++i) {
        if (bytes[i] != kFill) return false;
    }
    return true;
}

bool AllZero(const char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Level, module and text must match on the same line; the text may be any part of it.
bool HasTraceOf(const TraceCapture& traces, int level, const std::string& part) {
    for (const TraceLine& line : traces.Lines()) {
        if (line.level == level && line.module == "OSAdaptModemManager" && line.text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class ModemManagerAdapt : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        ASSERT_TRUE(m_session.Start(&reason)) << reason;
        // Abstract socket names are shared between processes, so the process id keeps parallel
        // test runs apart.
        const std::string prefix = "abstract:dialup-adapt-" + std::to_string(::getpid()) + "-";
        for (const char* which : {"a", "b"}) {
            auto modem = std::make_unique<CAtModemEmulator>(prefix + which);
            // The emulator must be up before the daemon is told to add a modem on its socket.
            ASSERT_TRUE(modem->Start(&reason)) << reason;
            std::string path;
            ASSERT_TRUE(m_session.AddModem(prefix + which, &path, &reason)) << reason;
            // Held here so that the emulators live as long as the test; the daemon talks to them
            // throughout.
            m_modems.push_back(std::move(modem));
            m_paths.push_back(path);
        }
    }
    void TearDown() override {
        // Also runs when SetUp failed, in which case fewer than two emulators may have been
        // stored.
        for (auto& modem : m_modems) modem->Stop();
        m_session.Stop();
    }

    CModemManagerSession m_session;
    std::vector<std::unique_ptr<CAtModemEmulator>> m_modems;
    std::vector<std::string> m_paths;
};

TEST_F(ModemManagerAdapt, ListsEveryModemWithItsPortsAsTheDaemonNamesThem) {
    // The library lists the modems in the order of their numbers: Modem/0 before Modem/1.
    m_paths = m_session.ModemPaths();
    ASSERT_EQ(2u, m_paths.size());
    // The paths differ only in their number, so comparing lengths first sorts by number: Modem/9
    // comes before Modem/10, where plain text order would reverse them.
    std::sort(m_paths.begin(), m_paths.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    // The daemon fills Ports once it has probed the modem.
    std::vector<std::vector<std::string>> expected(2);
    // The lambda refills the list on each try, so the names compared later are those of the try
    // that found ports on both modems.
    ASSERT_TRUE(m_session.WaitForDaemon(
        [&] {
            for (size_t i = 0; i < 2; ++i) expected[i] = DaemonPortNames(m_session, m_paths[i]);
            return !expected[0].empty() && !expected[1].empty();
        },
        kBoundMs));
    auto buffer = FilledBuffer();
    ASSERT_EQ(kOSAdaptEnumSuccess, OS_ADAPT_EnumDevicePortInfo(kOSAdaptEnumKindModem, buffer.get()));
    ASSERT_EQ(2, buffer->iDeviceCount);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(m_paths[static_cast<size_t>(i)]);
        const _OS_ADAPT_DEVICEINFO& device = buffer->devices[i];
        const std::vector<std::string>& names = expected[static_cast<size_t>(i)];
        ASSERT_EQ(static_cast<int32_t>(names.size()), device.iPortCount);
        for (size_t j = 0; j < names.size(); ++j) {
            const _OS_ADAPT_PORTINFO& port = device.ports[j];
            // strnlen stops at the end of the field, so a name without a terminator fails the
            // comparison and is not read past its record.
            EXPECT_EQ(names[j], std::string(port.szPortName, strnlen(port.szPortName, sizeof(port.szPortName))));
            EXPECT_EQ(0, port.iReserved1);
            EXPECT_EQ(0, port.iReserved2);
            // Nothing of the old contents is left after the name.
            const size_t used = names[j].size();
            // The range starts right after the last character, so it proves the terminator as well
            // as the cleared rest.
            EXPECT_TRUE(AllZero(port.szPortName + used, sizeof(port.szPortName) - used));
        }
        EXPECT_TRUE(AllZero(device.szReserved1, sizeof(device.szReserved1)));
        EXPECT_TRUE(AllZero(device.szReserved2, sizeof(device.szReserved2)));
        // Slots past the port count must be zero as a whole, name and reserved fields alike.
        for (size_t j = names.size(); j < static_cast<size_t>(kOSAdaptMaxPorts); ++j) {
            EXPECT_TRUE(AllZero(reinterpret_cast<const char*>(&device.ports[j]), sizeof(device.ports[j])));
        }
    }
    // The first modem's port is the socket it was made from, whatever prefix the daemon shows.
    EXPECT_NE(std::string::npos, std::string(buffer->devices[0].ports[0].szPortName).find("dialup-adapt-"));
    // Guards against one modem's ports being written into both records.
    EXPECT_NE(std::string(buffer->devices[0].ports[0].szPortName), std::string(buffer->devices[1].ports[0].szPortName));
    // The 62 records behind the two modems must be cleared too, although the device count already
    // excludes them.
    EXPECT_TRUE(AllZero(reinterpret_cast<const char*>(&buffer->devices[2]),
                        sizeof(_OS_ADAPT_DEVICEINFO) * static_cast<size_t>(kOSAdaptMaxDevices - 2)));
}

TEST_F(ModemManagerAdapt, RefusesAnotherKindOrNoBufferAndLeavesTheBufferUntouched) {
    const int kinds[] = {0, 2, -1, INT_MAX, INT_MIN};
    for (int kind : kinds) {
        SCOPED_TRACE(kind);
        // A new capture for each kind, made before the call whose trace is looked for.
        TraceCapture traces;
        auto buffer = FilledBuffer();
        EXPECT_NE(kOSAdaptEnumSuccess, OS_ADAPT_EnumDevicePortInfo(kind, buffer.get()));
        EXPECT_TRUE(Untouched(*buffer));
        EXPECT_TRUE(HasTraceOf(traces, 1, "unknown kind " + std::to_string(kind)));
    }
    TraceCapture traces;
    EXPECT_NE(kOSAdaptEnumSuccess, OS_ADAPT_EnumDevicePortInfo(kOSAdaptEnumKindModem, nullptr));
    EXPECT_TRUE(HasTraceOf(traces, 1, "no buffer"));
}

TEST_F(ModemManagerAdapt, RefusesWhenTheDaemonStops) {
    // SetUp has already added two modems, so this covers a daemon that goes away after working,
    // with the bus still up.
    m_session.StopDaemon();
    TraceCapture traces;
    auto buffer = FilledBuffer();
    const int result = OS_ADAPT_EnumDevicePortInfo(kOSAdaptEnumKindModem, buffer.get());
    EXPECT_NE(kOSAdaptEnumSuccess, result);
    EXPECT_TRUE(Untouched(*buffer));
    EXPECT_TRUE(HasTraceOf(traces, 1, "not running")) << "result " << result;
}

// Uses no fixture, since SetUp would start the daemon that has to be absent here.
TEST(ModemManagerAdaptAbsent, DaemonAbsentOrNoBusIsRefusedAtOnceWithATrace) {
    {
        CModemManagerSession session;
        std::string reason;
        ASSERT_TRUE(session.StartBus(&reason)) << reason;  // a bus, but no modem service on it
        TraceCapture traces;
        auto buffer = FilledBuffer();
        EXPECT_NE(kOSAdaptEnumSuccess, OS_ADAPT_EnumDevicePortInfo(kOSAdaptEnumKindModem, buffer.get()));
        EXPECT_TRUE(Untouched(*buffer));
        // The expected text stops after "Error.", leaving open which D-Bus error the bus reports.
        // The lambda lists the captured traces and runs only if the check fails.
        EXPECT_TRUE(HasTraceOf(traces, 1, "is not running (org.freedesktop.DBus.Error.")) << [&] {
            std::string all;
            for (const std::string& text : traces.Texts()) all += text + "\n";
            return all;
        }();
    }
    // The first is a well-formed address with no socket behind it, the second cannot be parsed at
    // all; both must end in the same refusal.
    const char* noBus[] = {"unix:path=/nonexistent/dialup-no-bus", "not-an-address"};
    for (const char* address : noBus) {
        SCOPED_TRACE(address);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
        TraceCapture traces;
        auto buffer = FilledBuffer();
        EXPECT_NE(kOSAdaptEnumSuccess, OS_ADAPT_EnumDevicePortInfo(kOSAdaptEnumKindModem, buffer.get()));
        EXPECT_TRUE(Untouched(*buffer));
        EXPECT_TRUE(HasTraceOf(traces, 1, "no system bus"));
    }
}

struct SNameCase {
    std::string strName;
    size_t uKept;  // bytes of it the field keeps before its terminator
};

// Lengths at the field's capacity and around it, and a two-byte character the cut would split.
std::vector<SNameCase> NameCases() {
    // One character of two bytes in UTF-8. The field keeps at most 255 bytes: after 254 letters
    // only its first half would fit, so 254 are kept; after 253 letters it fits whole and 255 are
    // kept.
    const std::string twoBytes = "\xC3\xA9";
    return {
        {std::string(254, 'a'), 254}, {std::string(255, 'b'), 255}, {std::string(256, 'c'), 255},
        {std::string(257, 'd'), 255}, {std::string(), 0},           {std::string(254, 'e') + twoBytes, 254},
        {std::string(253, 'f') + twoBytes, 255},
    };
}

// More modems and ports than the records hold, names longer than their field, and objects that
// are no modems, from a stand-in daemon: the library clamps, cuts and skips, and says so.
TEST(ModemManagerAdaptLimits, ClampsModemsAndPortsAndCutsNamesOnACharacterBoundary) {
    CModemManagerSession session;
    std::string reason;
    ASSERT_TRUE(session.StartBus(&reason)) << reason;
    const std::vector<SNameCase> names = NameCases();
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    // Two more than fit: 66 modems, the number the trace below must name.
    const int kModems = kOSAdaptMaxDevices + 2;
    for (int n = kModems - 1; n >= 0; --n) {  // the daemon's own order is no promise
        std::vector<std::string> ports;
        // Modem 0 carries the seven name cases and then p7 to p16, 17 ports in all, one more than
        // a record holds. The other modems have one port named after their number, which later
        // shows which modem landed in which record.
        if (n == 0) {
            for (const SNameCase& c : names) ports.push_back(c.strName);
            while (ports.size() < static_cast<size_t>(kOSAdaptMaxPorts) + 1) ports.push_back("p" + std::to_string(ports.size()));
        } else {
            ports.push_back("m" + std::to_string(n));
        }
        GVariantBuilder interfaces;
        g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
        // The @ adds the finished dictionary as it is, and the builder takes over its floating
        // reference.
        g_variant_builder_add(&interfaces, "{s@a{sv}}", "org.freedesktop.ModemManager1.Modem", ModemWithPorts(ports));
        g_variant_builder_add(&objects, "{o@a{sa{sv}}}",
                              ("/org/freedesktop/ModemManager1/Modem/" + std::to_string(n)).c_str(),
                              g_variant_builder_end(&interfaces));
    }
    // A SIM object and a modem path without the modem interface: neither is listed.
    for (const char* path : {"/org/freedesktop/ModemManager1/SIM/0", "/org/freedesktop/ModemManager1/Modem/99"}) {
        GVariantBuilder interfaces;
        g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
        // Both objects carry only the Sim interface, so one fails by path and interface and the
        // other by interface alone. Counting either would turn the 66 in the trace into a larger
        // number.
        g_variant_builder_add(&interfaces, "{s@a{sv}}", "org.freedesktop.ModemManager1.Sim", ModemWithPorts({"x"}));
        g_variant_builder_add(&objects, "{o@a{sa{sv}}}", path, g_variant_builder_end(&interfaces));
    }
    // Declared after the session, so it is destroyed first and closes its connection while the bus
    // still runs.
    CFakeModemDaemon fake;
    ASSERT_TRUE(fake.Start(session.BusAddress(), g_variant_builder_end(&objects), "", &reason)) << reason;

    TraceCapture traces;
    auto buffer = FilledBuffer();
    ASSERT_EQ(kOSAdaptEnumSuccess, OS_ADAPT_EnumDevicePortInfo(kOSAdaptEnumKindModem, buffer.get()));
    EXPECT_EQ(kOSAdaptMaxDevices, buffer->iDeviceCount);
    // Level 2 marks a shortened but successful list; the refusals in these tests are looked for at
    // level 1.
    EXPECT_TRUE(HasTraceOf(traces, 2, "66 modems, the first 64 listed"));
    EXPECT_TRUE(HasTraceOf(traces, 2, "/org/freedesktop/ModemManager1/Modem/0 has 17 ports, the first 16 listed"));
    const _OS_ADAPT_DEVICEINFO& first = buffer->devices[0];
    ASSERT_EQ(kOSAdaptMaxPorts, first.iPortCount);
    // The name cases were added first, so case i sits in port i.
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE("name of " + std::to_string(names[i].strName.size()) + " bytes");
        const char* field = first.ports[i].szPortName;
        EXPECT_EQ(names[i].strName.substr(0, names[i].uKept), std::string(field, strnlen(field, kPortNameBytesForTest)));
        // For 254 letters and the two-byte character this is index 254, where half a character
        // would otherwise stand.
        EXPECT_EQ('\0', field[names[i].uKept]);
    }
    // The last slot holds the sixteenth port, so p16 is the one left out.
    EXPECT_EQ(std::string("p15"), first.ports[15].szPortName);
    // By number, not by text: Modem/10 after Modem/9, the last listed Modem/63.
    for (int n : {1, 9, 10, 63}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(1, buffer->devices[n].iPortCount);
        // The name must match the record's index, which fails if the modems stay in the descending
        // order they were added in or are sorted as text.
        EXPECT_EQ("m" + std::to_string(n), std::string(buffer->devices[n].ports[0].szPortName));
    }
}

TEST(ModemManagerAdaptLimits, ADaemonErrorIsRefusedWithItsNameAndTheBufferUntouched) {
    CModemManagerSession session;
    std::string reason;
    ASSERT_TRUE(session.StartBus(&reason)) << reason;
    CFakeModemDaemon fake;
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    ASSERT_TRUE(fake.Start(session.BusAddress(), g_variant_builder_end(&none), "org.freedesktop.DBus.Error.Failed",
                           &reason))
        << reason;
    TraceCapture traces;
    auto buffer = FilledBuffer();
    EXPECT_NE(kOSAdaptEnumSuccess, OS_ADAPT_EnumDevicePortInfo(kOSAdaptEnumKindModem, buffer.get()));
    EXPECT_TRUE(Untouched(*buffer));
    // The library has to pass on the error name the daemon sent; what follows the name is left
    // open.
    EXPECT_TRUE(HasTraceOf(traces, 1, "the modem service failed (org.freedesktop.DBus.Error.Failed"));
}

// A bus socket that takes the connection and never says a word: the call gives up on its own.
TEST(ModemManagerAdaptAbsent, ABusThatNeverAnswersIsRefusedWithinTheBound) {
    const std::string name = "dialup-adapt-silent-" + std::to_string(::getpid());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // On Linux a zero first byte in sun_path makes the name abstract, so the text starts at index
    // 1 and no file is created.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // All bytes within the length belong to an abstract name, so it must end with the last
    // character. Passing the full structure size would bind a name padded with zeros, which the
    // client would not find.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), length));
    // The kernel completes connections from the backlog without accept being called, so the client
    // connects and then waits for an answer that never comes.
    ASSERT_EQ(0, ::listen(fd, 4));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:abstract=" + name).c_str(), 1);
    TraceCapture traces;
    auto buffer = FilledBuffer();
    // No time is measured: a call that waited forever would hang the test here, so returning a
    // refusal is the proof.
    EXPECT_NE(kOSAdaptEnumSuccess, OS_ADAPT_EnumDevicePortInfo(kOSAdaptEnumKindModem, buffer.get()));
    EXPECT_TRUE(Untouched(*buffer));
    // A bus that stays silent is reported with the same text as one that cannot be reached.
    EXPECT_TRUE(HasTraceOf(traces, 1, "no system bus"));
    ::close(fd);
}

}  // namespace
