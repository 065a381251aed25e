// The modem's AT port, the modem names and the modem list.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "ModuleDirectory.h"
#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Interface/PluginIds.h"
#include "OS_AdaptSim.h"
#include "SelvatMgrControl.h"
#include "ServiceFixture.h"

namespace {

// While set, every successful enumeration leaves non-zero values in the two integers after
// each port name, as a real library may: a name read that runs past its field then shows.
std::atomic<bool> g_bDirtyPortReserved{false};

}  // namespace

// Placed in front of the simulated library's function; forwards to it.
extern "C" int DIALUP_CALL OS_ADAPT_EnumDevicePortInfo(int kind, _OS_ADAPT_DEVICEBUFFER* buffer) {
    using Enumerate = int(DIALUP_CALL*)(int, _OS_ADAPT_DEVICEBUFFER*);
    // RTLD_NEXT searches the objects that come after this one in lookup order, so the pointer
    // found is the next definition and not this function calling itself. The static keeps it, so
    // the search runs once.
    static const Enumerate s_real = reinterpret_cast<Enumerate>(dlsym(RTLD_NEXT, "OS_ADAPT_EnumDevicePortInfo"));
    // With no later definition there is nothing to forward to. Answering with the failure code
    // makes the caller see a failed enumeration instead of a call through a null pointer.
    if (s_real == nullptr) {
        return kOSAdaptEnumFailure;
    }
    const int result = s_real(kind, buffer);
    // The buffer is touched only after the success code, so a failed call is passed on exactly as
    // the library left it.
    if (result == kOSAdaptEnumSuccess && g_bDirtyPortReserved.load()) {
        // The loop covers the whole array of slots and ignores the reported counts, so slots
        // beyond a count carry the values too.
        for (_OS_ADAPT_DEVICEINFO& device : buffer->devices) {
            for (_OS_ADAPT_PORTINFO& port : device.ports) {
                // No byte of either value is zero, so neither integer can end a string by
                // accident. A name read that runs on past its field picks up "AAAABBBB".
                port.iReserved1 = 0x41414141;
                port.iReserved2 = 0x42424242;
            }
        }
    }
    return result;
}

namespace {

// Differs from kModemName, so the returned name alone tells whether port kind 0 or port kind 4 was
// read.
constexpr const char* kMmsPortName = "MMS Port";

// An AT sender that records the order of what it is told.
class OrderedATSender : public IATSender {
public:
    // The tests create this sender on the stack, so releasing it must free nothing.
    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    void DIALUP_CALL StopAtSend() override { Add("StopAtSend()"); }
    // The number is part of the recorded text, so detaching with -1 can be told apart from
    // attaching to a real port.
    void DIALUP_CALL SetPortNO(int32_t port) override { Add("SetPortNO(" + std::to_string(port) + ")"); }
    // Returns a copy made under the lock, so the caller can compare it while further calls are
    // still being recorded.
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_listCalls;
    }

private:
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listCalls.push_back(call);
    }
    // Mutable because the const Calls() has to lock it as well.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_listCalls;
};

// A common shape for two sources: the list object the service hands out and the records
// EnumModemList fills. Tests can hold both against the same expected vector.
struct SeenDevice {
    std::u16string name;
    std::u16string typeName;
    std::u16string reserved;
    int32_t state;
    int32_t type;
    // Compares the five fields, which lets googletest compare whole vectors, order included.
    bool operator==(const SeenDevice& other) const {
        return name == other.name && typeName == other.typeName && reserved == other.reserved &&
               state == other.state && type == other.type;
    }
};

// Googletest finds this overload through the argument's namespace and uses it in failure messages.
// Only the name and the state are printed, so two records that look alike in a message differ in
// type name, reserved text or type.
void PrintTo(const SeenDevice& device, std::ostream* os) {
    *os << "{" << std::string(device.name.begin(), device.name.end()) << ", state " << device.state << "}";
}

// Widens byte by byte, which is right for ASCII only. A UTF-8 name would turn into one character
// per byte, so the test with such a name writes its expected text as a UTF-16 literal.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The record expected for a port. State -1 is what a port carries when no listed connection uses
// its name; the type name is "DialUp", the reserved text is empty and the type is 0.
SeenDevice Modem(const std::string& name, int32_t state = -1) { return SeenDevice{Wide(name), u"DialUp", u"", state, 0}; }

}  // namespace

// Fixture for tests that call the service object directly through Impl() as well as through its
// interface. It puts a simulated AT port manager and a simulated enumeration library around the
// service, and its helpers turn lists and traces into values that can be compared.
class ModemPortTest : public ServiceTest {
protected:
    // The simulators are reset before the service is created, and ResetHost() runs last, so calls,
    // lookups and traces caused by the creation do not count in the test's exact figures.
    void SetUp() override {
        ServiceTest::SetUp();
        SELVATMGRSIM_Reset();
        OSADAPTSIM_Reset();
        CreateService();
        ResetHost();
    }

    void TearDown() override {
        // The flag is global to the process. Clearing it here, and not in the test that sets it,
        // keeps it from reaching later tests even when that test stops early at a failed ASSERT.
        g_bDirtyPortReserved.store(false);
        ServiceTest::TearDown();
        SELVATMGRSIM_Reset();
        OSADAPTSIM_Reset();
    }

    // Starts a fresh count within a test, as the table-driven tests do for each case. It does not
    // put back ports, registrations or settings, so a case that changes those must undo it itself.
    // Set a manager result after this call, because the manager simulation is reset here too.
    void ResetHost() {
        m_host.DeviceMgr().ResetCallCounts();
        m_host.ATSender().ResetCallCounts();
        m_host.Container().ClearLookups();
        SELVATMGRSIM_Reset();
        m_traces.Clear();
    }

    // A connection of the system on the device, listed by the service once its event is in.
    uint32_t AddConnection(const char* profile, const char* device = kModemName) {
        const uint32_t handle = OSDIALUPSIM_AddExternalConnection(profile, device, "Modem");
        // The event reaches the service asynchronously. Without this wait a test could look at the
        // service before the connection is listed.
        EXPECT_TRUE(WaitForLibraryIdle());
        return handle;
    }

    // Matches on the end of a trace, for messages whose beginning the tests do not fix.
    bool HasTraceEndingWith(int level, const std::string& tail) const {
        for (const dialup_test::TraceLine& line : m_traces.Lines()) {
            // The text must be longer than the tail, so a trace made of the tail alone does not
            // match. The size check also comes first to keep the subtraction in the compare from
            // wrapping below zero.
            if (line.level == level && line.text.size() > tail.size() &&
                line.text.compare(line.text.size() - tail.size(), tail.size(), tail) == 0) {
                return true;
            }
        }
        return false;
    }

    // Keeps the order in which the traces were collected, so a test can check both that nothing
    // else was traced and what came first.
    std::vector<std::string> TracesContaining(const std::string& part) const {
        std::vector<std::string> texts;
        for (const std::string& text : m_traces.Texts("CDialUpServiceImpl")) {
            if (text.find(part) != std::string::npos) {
                texts.push_back(text);
            }
        }
        return texts;
    }

    std::vector<SeenDevice> DeviceList() {
        std::vector<SeenDevice> devices;
        INetConnectDeviceList* pList = m_pService->GetDeviceList();
        // A null list becomes an empty vector. Tests that need to see the null itself call
        // GetDeviceList() directly.
        if (pList == nullptr) {
            return devices;
        }
        // The list already stands on its first record when it is handed out, so the record is read
        // before the first MoveNext(). A while loop on MoveNext() would skip it.
        do {
            const WideChar* reserved = pList->GetReserved();
            EXPECT_NE(reserved, nullptr);
            devices.push_back(SeenDevice{pList->GetDeviceName(), pList->GetDeviceTypeName(),
                                         reserved == nullptr ? u"(null)" : reserved, pList->GetConnectState(),
                                         pList->GetDeviceType()});
        } while (pList->MoveNext());
        // The strings have been copied into the vector by now, so the list can be given back. This
        // is the only release, and the early return for a null list does not need one.
        pList->Release();
        return devices;
    }

    // Runs the enumeration below the list interface. The returned count goes out separately, so a
    // test can compare it with the number of records.
    std::vector<SeenDevice> Enumerate(int* pCount = nullptr) {
        DeviceRecordList records;
        const int count = Impl()->EnumModemList(records);
        if (pCount != nullptr) {
            *pCount = count;
        }
        std::vector<SeenDevice> devices;
        for (const DeviceRecord& record : records) {
            EXPECT_EQ(record.wstrReserved1, u"");
            // The type is filled in as 0 because it is not read from the record; this makes the
            // result comparable with what Modem() builds.
            devices.push_back(SeenDevice{record.wstrDeviceName, record.wstrDeviceType, record.wstrReserved2,
                                         record.enConnectState, 0});
        }
        return devices;
    }

    // Dials the profile with the port release on and a manager that refuses to close it, so
    // Connect records the profile as the one last dialled and gives up before dialling.
    void DialAndGiveUpBeforeTheDial(const std::u16string& profileName) {
        m_settings.Set("PhoneDialUp", "active", "1");
        // Any answer other than 20000 makes CloseModemPort() return false, and Connect stops at
        // that point.
        SELVATMGRSIM_SetCloseResult(0);
        ProfileData data;
        // The loop below copies no terminator, so the zeroed struct supplies the one after the
        // name.
        std::memset(&data, 0, sizeof(data));
        for (size_t i = 0; i < profileName.size() && i < 255; ++i) {
            data.wszProfileName[i] = profileName[i];
        }
        // Both counters are compared as differences, because the helper can run several times in
        // one test and the counters need not start at zero. An unchanged dial count and one more
        // close prove that Connect got as far as the port and no further.
        const int dialsBefore = OSDIALUPSIM_GetCallCount("OS_DIALUP_Connect");
        const int closesBefore = SELVATMGRSIM_GetCloseCount();
        EXPECT_FALSE(m_pService->Connect(&data, 0));
        EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Connect"), dialsBefore);
        EXPECT_EQ(SELVATMGRSIM_GetCloseCount(), closesBefore + 1);
        // Puts back a manager that closes successfully and switches the port release off, so later
        // calls in the same test do not meet the refusal set up above.
        SELVATMGRSIM_SetCloseResult(20000);
        m_settings.Set("PhoneDialUp", "active", "0");
    }
};

// ---- the AT port ----

TEST_F(ModemPortTest, FindModemPortReturnsThePortNumberOfKindZero) {
    // A decoy: if the search took the wrong kind of port, the result would be 9 instead of
    // kModemPort.
    m_host.DeviceMgr().SetPort(4, kMmsPortName, 9);
    EXPECT_EQ(Impl()->FindModemPort(), kModemPort);
    EXPECT_TRUE(m_traces.Has(4, "CDialUpServiceImpl::FindModemPort(): Find modem port successfully!"));
    EXPECT_EQ(m_host.DeviceMgr().CallCount(EDeviceMgrOp::GetPortInfo), 1);
}

namespace {

// One way to make the port search fail, with the trace FindModemPort() must then leave.
struct NoPortCase {
    const char* name;
    std::function<void(CSimHost&)> breakIt;
    const char* trace;
};

}  // namespace

// CloseModemPort() and OpenModemPort() both start with FindModemPort(). When it yields -1 they
// trace their own failure and return false before they reach the manager or the AT sender.
TEST_F(ModemPortTest, WithoutAModemPortNothingIsOpenedClosedOrAttached) {
    const char* const kNoManager = "CDialUpServiceImpl::FindModemPort(): Find modem port: Get DeviceMgrInterface Failed";
    const NoPortCase cases[] = {
        {"device manager lookup yields null",
         [](CSimHost& host) {
             host.Container().SetBehaviour(DEVICEMGR_PLUGIN_GUID, kDeviceMgrInterfaceNo,
                                           CSimContainer::EBehaviour::Null);
         },
         kNoManager},
        {"device manager lookup throws",
         [](CSimHost& host) {
             host.Container().SetBehaviour(DEVICEMGR_PLUGIN_GUID, kDeviceMgrInterfaceNo,
                                           CSimContainer::EBehaviour::Throw);
         },
         kNoManager},
        {"no device manager", [](CSimHost& host) { host.Unregister(ESimService::DeviceMgr); }, kNoManager},
        {"no port of kind 0", [](CSimHost& host) { host.DeviceMgr().ClearPort(0); },
         "CDialUpServiceImpl::FindModemPort(): Find modem port: GetPortInfo Failed"},
    };
    for (const NoPortCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetHost();
        c.breakIt(m_host);
        EXPECT_EQ(Impl()->FindModemPort(), -1);
        EXPECT_TRUE(m_traces.Has(2, c.trace));
        EXPECT_FALSE(Impl()->CloseModemPort());
        EXPECT_TRUE(m_traces.Has(2, "CDialUpServiceImpl::CloseModemPort(): Find modem port failed!"));
        EXPECT_FALSE(Impl()->OpenModemPort());
        EXPECT_TRUE(m_traces.Has(2, "CDialUpServiceImpl::OpenModemPort(): Find modem port failed!"));
        // Still zero after one close and one open attempt, so neither went on with port -1.
        EXPECT_EQ(SELVATMGRSIM_GetCloseCount(), 0);
        EXPECT_EQ(SELVATMGRSIM_GetOpenCount(), 0);
        EXPECT_EQ(m_host.ATSender().CallCount(EATSenderOp::SetPortNO), 0);

        // Undoes every kind of breakage in the table, whichever one this case used, so the next
        // case starts from a working device manager with its modem port.
        m_host.Container().SetBehaviour(DEVICEMGR_PLUGIN_GUID, kDeviceMgrInterfaceNo,
                                        CSimContainer::EBehaviour::Normal);
        m_host.Register(ESimService::DeviceMgr);
        m_host.DeviceMgr().SetPort(0, kModemName, kModemPort);
    }
}

namespace {

struct ManagerCase {
    int result;
    bool bExpected;
};

}  // namespace

TEST_F(ModemPortTest, CloseModemPortSucceedsOnlyWhenTheManagerAnswers20000) {
    // The neighbours 0, 20001 and -1 show that the result is tested for equality with 20000;
    // neither "not zero" nor "at least 20000" would pass.
    const ManagerCase cases[] = {{20000, true}, {0, false}, {20001, false}, {-1, false}};
    for (const ManagerCase& c : cases) {
        SCOPED_TRACE("SELVATMGR_Close returns " + std::to_string(c.result));
        ResetHost();
        SELVATMGRSIM_SetCloseResult(c.result);
        EXPECT_EQ(Impl()->CloseModemPort(), c.bExpected);
        EXPECT_EQ(SELVATMGRSIM_GetCloseCount(), 1);
        EXPECT_EQ(SELVATMGRSIM_GetLastClosePort(), kModemPort);
        EXPECT_EQ(SELVATMGRSIM_GetOpenCount(), 0);
        // The two traces exclude each other: each case must leave exactly the one that belongs to
        // its result.
        EXPECT_EQ(m_traces.Has(4, "CDialUpServiceImpl::CloseModemPort(): Modem Port closed successfully"), c.bExpected);
        EXPECT_EQ(m_traces.Has(2, "CDialUpServiceImpl::CloseModemPort(): Close Modem Port faild!"), !c.bExpected);
    }
}

// The sender gets its port number only after the manager has answered 20000. On any other answer
// the number is not sent, so the sender is not pointed at a port that failed to open.
TEST_F(ModemPortTest, OpenModemPortReopensThenAttachesTheATSender) {
    const ManagerCase cases[] = {{20000, true}, {0, false}, {19999, false}};
    for (const ManagerCase& c : cases) {
        SCOPED_TRACE("SELVATMGR_Open returns " + std::to_string(c.result));
        ResetHost();
        // Taken just before the call so that only numbers added by this case are compared,
        // whatever the sender still holds from earlier cases.
        const size_t portsBefore = m_host.ATSender().PortNumbers().size();
        SELVATMGRSIM_SetOpenResult(c.result);
        EXPECT_EQ(Impl()->OpenModemPort(), c.bExpected);
        EXPECT_EQ(SELVATMGRSIM_GetOpenCount(), 1);
        EXPECT_EQ(SELVATMGRSIM_GetLastOpenPort(), kModemPort);
        EXPECT_EQ(SELVATMGRSIM_GetCloseCount(), 0);
        EXPECT_EQ(m_traces.Has(4, "CDialUpServiceImpl::OpenModemPort(): Modem Port reopened successfully"), c.bExpected);
        EXPECT_EQ(m_traces.Has(2, "CDialUpServiceImpl::OpenModemPort(): Reopen Modem Port faild!"), !c.bExpected);
        EXPECT_EQ(m_traces.Has(4, "CDialUpServiceImpl::OpenModemPort(): before SetPortNO(iModemPort)"), c.bExpected);
        const std::vector<int32_t> ports = m_host.ATSender().PortNumbers();
        const std::vector<int32_t> added(ports.begin() + static_cast<std::ptrdiff_t>(portsBefore), ports.end());
        EXPECT_EQ(added, c.bExpected ? std::vector<int32_t>{kModemPort} : std::vector<int32_t>{});
    }
}

// Attaching the sender is optional: the result of OpenModemPort() depends on the manager alone,
// and a missing sender only skips that step and its trace.
TEST_F(ModemPortTest, OpenModemPortWithoutATSenderStillSucceeds) {
    m_host.Unregister(ESimService::ATSender);
    EXPECT_TRUE(Impl()->OpenModemPort());
    EXPECT_EQ(SELVATMGRSIM_GetOpenCount(), 1);
    EXPECT_FALSE(m_traces.Has(4, "CDialUpServiceImpl::OpenModemPort(): before SetPortNO(iModemPort)"));
    m_host.Register(ESimService::ATSender);
}

// The order matters to the check: the sender must be told port -1 first and be stopped second.
// Comparing the whole vector also rules out further calls.
TEST_F(ModemPortTest, StopSendATDetachesTheSenderBeforeStoppingIt) {
    OrderedATSender sender;
    // Takes the place of the fixture's sender under the same plug-in id, so the service's next
    // lookup finds the recording one.
    m_host.Container().Register<IATSender>(ATSENDER_PLUGIN_GUID, kATSenderInterfaceNo, &sender);
    Impl()->StopSendAT();
    EXPECT_EQ(sender.Calls(), (std::vector<std::string>{"SetPortNO(-1)", "StopAtSend()"}));
    EXPECT_EQ(TracesContaining("StopSendAT"),
              (std::vector<std::string>{"CDialUpServiceImpl::StopSendAT(): entry",
                                        "CDialUpServiceImpl::StopSendAT(): before StopAtSend()"}));
    // The recording sender lives on this test's stack. Registering the standard one again keeps
    // the container from pointing at a destroyed object during teardown.
    m_host.Register(ESimService::ATSender);
}

TEST_F(ModemPortTest, StopSendATWithoutATSenderTracesOnlyItsEntry) {
    m_host.Unregister(ESimService::ATSender);
    Impl()->StopSendAT();
    EXPECT_EQ(TracesContaining("StopSendAT"), (std::vector<std::string>{"CDialUpServiceImpl::StopSendAT(): entry"}));
    m_host.Register(ESimService::ATSender);
    EXPECT_EQ(m_host.ATSender().CallCount(EATSenderOp::StopAtSend), 0);
}

// ---- the modem name ----

namespace {

// One combination of settings and profile, with the device name it must lead to. portReads is 1
// when only kind 0 is read and 2 when kind 4 is read after it.
struct NameCase {
    const char* name;
    const char* mmsProfile;  // null: no setting
    const char* doublePdp;   // null: no setting
    std::u16string profileName;
    const char* expected;
    int portReads;
};

}  // namespace

// The kind-4 name is used when the profile equals the MMS setting and the double packet-data
// setting is not exactly "true". The comparison is case-sensitive, so "TRUE" still gives the
// kind-4 name. An unnamed profile must not count as the MMS profile when that setting is missing
// or empty.
TEST_F(ModemPortTest, MmsProfileOnOneContextTakesTheNameOfPortKindFour) {
    m_host.DeviceMgr().SetPort(4, kMmsPortName, 9);
    const NameCase cases[] = {
        {"MMS profile, no double packet-data setting", "MMS", nullptr, u"MMS", kMmsPortName, 2},
        {"MMS profile, double packet-data \"true\"", "MMS", "true", u"MMS", kModemName, 1},
        {"MMS profile, double packet-data \"TRUE\"", "MMS", "TRUE", u"MMS", kMmsPortName, 2},
        {"another profile", "MMS", nullptr, u"Internet", kModemName, 1},
        {"no MMS setting, unnamed profile", nullptr, nullptr, u"", kModemName, 1},
        {"empty MMS setting, unnamed profile", "", nullptr, u"", kModemName, 1},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetHost();
        // ResetHost() leaves settings alone, so they are cleared here; a null entry in the table
        // then really means that the setting is absent.
        m_settings.Clear();
        if (c.mmsProfile != nullptr) {
            m_settings.Set("MMSSETTING", "PROFILE", c.mmsProfile);
        }
        if (c.doublePdp != nullptr) {
            m_settings.Set("DoublePdp", "DoublePdp", c.doublePdp);
        }
        EXPECT_EQ(Impl()->GetDeviceFromAT(c.profileName.c_str()), Wide(c.expected));
        EXPECT_EQ(m_host.DeviceMgr().CallCount(EDeviceMgrOp::GetPortInfo), c.portReads);
    }
}

TEST_F(ModemPortTest, FailedPortReadsGoOnWithWhatTheRecordHolds) {
    m_settings.Set("MMSSETTING", "PROFILE", "MMS");
    const std::string tail = " : GetDeviceFromAT : GetPortInfo returned false";

    // Only the kind-4 read fails: the modem's ordinary name stays.
    EXPECT_EQ(Impl()->GetDeviceFromAT(u"MMS"), Wide(kModemName));
    EXPECT_TRUE(HasTraceEndingWith(2, tail));

    // The kind-0 read fails: the name is empty, or the kind-4 name for the MMS profile.
    m_host.DeviceMgr().ClearPort(0);
    // Drops the trace of the kind-4 failure above, which has the same ending and would otherwise
    // satisfy the next check.
    m_traces.Clear();
    EXPECT_EQ(Impl()->GetDeviceFromAT(u"Internet"), u"");
    EXPECT_TRUE(HasTraceEndingWith(2, tail));
    m_host.DeviceMgr().SetPort(4, kMmsPortName, 9);
    EXPECT_EQ(Impl()->GetDeviceFromAT(u"MMS"), Wide(kMmsPortName));
}

TEST_F(ModemPortTest, GetDeviceFromATStoresTheNameAndANullProfileTouchesNothing) {
    AddConnection("Up Already");
    // The stored modem name is what lets IsConnected match a connection by its device.
    ASSERT_FALSE(Impl()->IsConnected(u"Nobody", nullptr));
    // Called for its side effect too: it stores the modem name, and the same IsConnected()
    // question that was false above becomes true.
    EXPECT_EQ(Impl()->GetDeviceFromAT(u"Internet"), Wide(kModemName));
    ASSERT_TRUE(Impl()->IsConnected(u"Nobody", nullptr));

    // The port now has a new name, so a null profile that refreshed the stored name would be
    // noticed: the connection on the old device would stop matching.
    m_host.DeviceMgr().SetPort(0, "Another Modem", kModemPort);
    ResetHost();
    EXPECT_EQ(Impl()->GetDeviceFromAT(nullptr), u"");
    EXPECT_TRUE(m_traces.Lines().empty());
    EXPECT_EQ(m_host.Container().LookupCount(), 0);
    EXPECT_EQ(m_host.DeviceMgr().CallCount(EDeviceMgrOp::GetPortInfo), 0);
    EXPECT_TRUE(Impl()->IsConnected(u"Nobody", nullptr));

    // A real profile does refresh the stored name. The open connection still runs on the old
    // device, so it no longer matches.
    EXPECT_EQ(Impl()->GetDeviceFromAT(u"Internet"), u"Another Modem");
    EXPECT_FALSE(Impl()->IsConnected(u"Nobody", nullptr));
}

namespace {

struct LookupCase {
    const char* name;
    CSimContainer::EBehaviour behaviour;
};

}  // namespace

// Both name functions turn a null interface and a throwing lookup into an empty name plus a trace,
// so callers do not have to handle an exception.
TEST_F(ModemPortTest, NameLookupsWithoutDeviceManagerGiveAnEmptyName) {
    const LookupCase cases[] = {{"null interface", CSimContainer::EBehaviour::Null},
                                {"throwing lookup", CSimContainer::EBehaviour::Throw}};
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetHost();
        m_host.Container().SetBehaviour(DEVICEMGR_PLUGIN_GUID, kDeviceMgrInterfaceNo, c.behaviour);
        EXPECT_EQ(Impl()->GetDeviceFromAT(u"Internet"), u"");
        EXPECT_TRUE(m_traces.Has(2, "GetDeviceFromAT: get IDeviceMgr interface failed"));
        EXPECT_EQ(Impl()->GetCurrentModemName(), "");
        EXPECT_TRUE(m_traces.Has(2, "GetCurrentModemName: get IDeviceMgr interface failed"));
    }
    m_host.Container().SetBehaviour(DEVICEMGR_PLUGIN_GUID, kDeviceMgrInterfaceNo, CSimContainer::EBehaviour::Normal);
}

// Here the lookup succeeds and the read itself throws. That takes a different path, with a level 1
// trace instead of the level 2 trace for a missing interface.
TEST_F(ModemPortTest, PortReadThatThrowsInGetDeviceFromATIsCaught) {
    m_host.DeviceMgr().SetThrow(EDeviceMgrOp::GetPortInfo, true);
    EXPECT_EQ(Impl()->GetDeviceFromAT(u"Internet"), u"");
    m_host.DeviceMgr().SetThrow(EDeviceMgrOp::GetPortInfo, false);
    EXPECT_TRUE(m_traces.Has(1, "GetDeviceFromAT: assert"));
}

TEST_F(ModemPortTest, UnterminatedDeviceNameIsReadUpToTheEndOfItsField) {
    // Every byte of the record non-zero, the port number included.
    DevicePort port;
    std::memset(&port, 'M', sizeof(port));
    // A value unlike the fill byte, so the last check proves that the number comes from its own
    // field and is not disturbed by the overlong name.
    port.iPortNo = 0x4E4E4E4E;
    m_host.DeviceMgr().SetPortRecord(0, port);
    // The expected length is 261 characters because no zero byte ends the name earlier. A longer
    // result would mean that the read had gone on into the neighbouring data.
    EXPECT_EQ(Impl()->GetDeviceFromAT(u"Internet"), std::u16string(261, u'M'));
    EXPECT_EQ(Impl()->GetCurrentModemName(), std::string(261, 'M'));
    EXPECT_EQ(Impl()->FindModemPort(), 0x4E4E4E4E);
}

namespace {

struct CurrentCase {
    const char* name;
    const char* mmsProfile;  // null: no setting
};

}  // namespace

// Until something has been dialled there is no profile to compare with the MMS setting, so even a
// set or empty MMS profile must not lead to a kind-4 read. The read count of 1 confirms it.
TEST_F(ModemPortTest, CurrentModemNameBeforeAnyDialReadsPortKindZeroOnly) {
    m_host.DeviceMgr().SetPort(4, kMmsPortName, 9);
    const CurrentCase cases[] = {{"no MMS setting", nullptr}, {"empty MMS setting", ""}, {"MMS setting", "MMS"}};
    for (const CurrentCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetHost();
        m_settings.Clear();
        if (c.mmsProfile != nullptr) {
            m_settings.Set("MMSSETTING", "PROFILE", c.mmsProfile);
        }
        EXPECT_EQ(Impl()->GetCurrentModemName(), kModemName);
        EXPECT_EQ(m_host.DeviceMgr().CallCount(EDeviceMgrOp::GetPortInfo), 1);
    }
}

namespace {

// A port and setting combination that applies after the MMS profile was dialled. bFailureTraced
// marks the case where the kind-4 read is tried and fails.
struct LastDialledCase {
    const char* name;
    const char* doublePdp;  // null: no setting
    bool bKindFourPort;
    const char* expected;
    bool bFailureTraced;
};

}  // namespace

// GetCurrentModemName() takes no profile; it goes by the one Connect recorded last. With the
// kind-4 port present it returns that name, with the port missing it keeps the kind-0 name and
// traces the failure, and with "true" for double packet data it does not try kind 4.
TEST_F(ModemPortTest, CurrentModemNameFollowsTheProfileLastDialled) {
    m_settings.Set("MMSSETTING", "PROFILE", "MMS");
    const LastDialledCase cases[] = {
        {"MMS on one context", nullptr, true, kMmsPortName, false},
        {"MMS on one context, kind-4 read fails", nullptr, false, kModemName, true},
        {"double packet-data \"true\"", "true", true, kModemName, false},
    };
    for (const LastDialledCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bKindFourPort) {
            m_host.DeviceMgr().SetPort(4, kMmsPortName, 9);
        }
        if (c.doublePdp != nullptr) {
            m_settings.Set("DoublePdp", "DoublePdp", c.doublePdp);
        }
        DialAndGiveUpBeforeTheDial(u"MMS");
        // Connect may leave counts and traces of its own; clearing them here ties the checks below
        // to GetCurrentModemName() alone. The profile recorded by the service is not affected.
        ResetHost();
        EXPECT_EQ(Impl()->GetCurrentModemName(), c.expected);
        EXPECT_EQ(HasTraceEndingWith(2, " : GetCurrentModemName : GetPortInfo returned false"), c.bFailureTraced);
        m_host.DeviceMgr().ClearPort(4);
        m_settings.Set("DoublePdp", "DoublePdp", "");
    }
}

// Shows that Connect itself performs the StopSendAT() sequence and the close when the port release
// is on, and that a refused close ends it without a dial.
TEST_F(ModemPortTest, ConnectReleasesThePortAfterStoppingTheSenderAndGivesUpWhenTheCloseFails) {
    OrderedATSender sender;
    m_host.Container().Register<IATSender>(ATSENDER_PLUGIN_GUID, kATSenderInterfaceNo, &sender);
    DialAndGiveUpBeforeTheDial(u"Internet");
    EXPECT_EQ(sender.Calls(), (std::vector<std::string>{"SetPortNO(-1)", "StopAtSend()"}));
    EXPECT_EQ(SELVATMGRSIM_GetLastClosePort(), kModemPort);
    EXPECT_TRUE(m_traces.Has(2, "CDialUpServiceImpl::CloseModemPort(): Close Modem Port faild!"));
    m_host.Register(ESimService::ATSender);
}

// ---- the modem list ----

TEST_F(ModemPortTest, ModemListHasOneRecordPerPortInDeviceThenPortOrder) {
    OSADAPTSIM_ClearDevices();
    ASSERT_EQ(OSADAPTSIM_AddDevice(), 0);
    ASSERT_EQ(OSADAPTSIM_AddDevice(), 1);
    ASSERT_EQ(OSADAPTSIM_AddPort(0, "Modem A"), 0);
    ASSERT_EQ(OSADAPTSIM_AddPort(0, "Modem B"), 1);
    // The two bytes are the UTF-8 form of U+00DC. The expected name holds that single character,
    // so names must be decoded as UTF-8 and not widened byte by byte.
    ASSERT_EQ(OSADAPTSIM_AddPort(1, "Modem \xC3\x9C"), 0);
    int count = 0;
    EXPECT_EQ(Enumerate(&count), (std::vector<SeenDevice>{Modem("Modem A"), Modem("Modem B"),
                                                          SeenDevice{u"Modem \u00DC", u"DialUp", u"", -1, 0}}));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(OSADAPTSIM_GetLastKind(), kOSAdaptEnumKindModem);
    // The same ports read through the list interface must give the same records in the same order
    // as the direct enumeration.
    EXPECT_EQ(DeviceList(), (std::vector<SeenDevice>{Modem("Modem A"), Modem("Modem B"),
                                                     SeenDevice{u"Modem \u00DC", u"DialUp", u"", -1, 0}}));
}

// A port takes over the state of a listed connection whose device has the same name. The three
// ports show that position does not matter, since the match is the second port, and that the
// unmatched ones keep -1.
TEST_F(ModemPortTest, PortNamedLikeAListedConnectionCarriesItsState) {
    AddConnection("Up Already");
    OSADAPTSIM_ClearDevices();
    ASSERT_EQ(OSADAPTSIM_AddDevice(), 0);
    ASSERT_EQ(OSADAPTSIM_AddPort(0, "Other Modem"), 0);
    ASSERT_EQ(OSADAPTSIM_AddPort(0, kModemName), 1);
    ASSERT_EQ(OSADAPTSIM_AddDevice(), 1);
    ASSERT_EQ(OSADAPTSIM_AddPort(1, "simulated modem"), 0);
    const std::vector<SeenDevice> expected{Modem("Other Modem"), Modem(kModemName, kConnectStateConnected),
                                           Modem("simulated modem")};
    EXPECT_EQ(Enumerate(), expected);
    EXPECT_EQ(DeviceList(), expected);
}

namespace {

struct EnumFailureCase {
    const char* name;
    int result;
};

}  // namespace

TEST_F(ModemPortTest, FailedEnumerationLeavesTheListEmpty) {
    // Only the success code counts as success, so zero and negative results must fail just like
    // the library's failure code.
    const EnumFailureCase cases[] = {{"failure code", kOSAdaptEnumFailure}, {"zero", 0}, {"negative", -1}};
    for (const EnumFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetHost();
        OSADAPTSIM_SetFailure(c.result);
        // Starts with two records, so an enumeration that returned early without clearing the list
        // would be caught.
        DeviceRecordList records(2);
        EXPECT_EQ(Impl()->EnumModemList(records), 0);
        EXPECT_TRUE(records.empty());
        EXPECT_TRUE(m_traces.Has(2, "CDialUpServiceImpl::EnumModemList fail"));
        // The interface reports the failure as a null list and traces a count of 0, so its caller
        // cannot tell it from a machine without a modem; the EnumModemList trace makes the
        // difference.
        EXPECT_EQ(m_pService->GetDeviceList(), nullptr);
        EXPECT_TRUE(m_traces.Has(4, "Modem list's count = 0"));
    }
    OSADAPTSIM_SetFailure(kOSAdaptEnumSuccess);
}

TEST_F(ModemPortTest, NoModemGivesNoDeviceList) {
    OSADAPTSIM_ClearDevices();
    // Starts at a value the call must not return, so the 0 checked below really comes from the
    // enumeration.
    int count = -1;
    EXPECT_TRUE(Enumerate(&count).empty());
    EXPECT_EQ(count, 0);
    EXPECT_EQ(m_pService->GetDeviceList(), nullptr);
    EXPECT_TRUE(m_traces.Has(4, "Modem list's count = 0"));
    EXPECT_FALSE(m_traces.Has(2, "CDialUpServiceImpl::EnumModemList fail"));
}

namespace {

// A buffer whose counts may not fit its arrays, and the port names that must still come out.
// configure runs after the simulator's reset.
struct CountCase {
    const char* name;
    std::function<void()> configure;
    std::vector<std::string> expected;
};

// Counts from zero: Numbered("Port ", 2) gives "Port 0" and "Port 1", matching the names the fill
// helpers use.
std::vector<std::string> Numbered(const std::string& prefix, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back(prefix + std::to_string(i));
    }
    return names;
}

// Every device slot listed, one port each.
void FillAllDevices() {
    OSADAPTSIM_ClearDevices();
    for (int i = 0; i < kOSAdaptMaxDevices; ++i) {
        const int device = OSADAPTSIM_AddDevice();
        OSADAPTSIM_AddPort(device, ("Device " + std::to_string(i)).c_str());
    }
}

// Device 0 with every port slot listed, device 1 with one port.
void FillAllPorts() {
    OSADAPTSIM_ClearDevices();
    OSADAPTSIM_AddDevice();
    for (int j = 0; j < kOSAdaptMaxPorts; ++j) {
        OSADAPTSIM_AddPort(0, ("Port " + std::to_string(j)).c_str());
    }
    OSADAPTSIM_AddDevice();
    OSADAPTSIM_AddPort(1, "Second");
}

// The first list is taken by value, so appending changes only the local copy that is returned.
std::vector<std::string> Concat(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

}  // namespace

// Counts come from the library and are used as loop limits, so each is cut to the range of its
// array: 65 devices become 64, 17 ports become 16, and negative counts become none.
TEST_F(ModemPortTest, CountsAreClampedToWhatTheBufferHolds) {
    const CountCase cases[] = {
        {"device count -1", [] { OSADAPTSIM_SetRawDeviceCount(-1); }, {}},
        {"device count INT_MIN", [] { OSADAPTSIM_SetRawDeviceCount(INT_MIN); }, {}},
        {"device count 65",
         [] {
             // The slots are filled first and the count is overridden afterwards, so every slot
             // the cut count admits has a name to check.
             FillAllDevices();
             OSADAPTSIM_SetRawDeviceCount(65);
         },
         Numbered("Device ", 64)},
        {"device count INT_MAX",
         [] {
             FillAllDevices();
             OSADAPTSIM_SetRawDeviceCount(INT_MAX);
         },
         Numbered("Device ", 64)},
        {"port count 17",
         [] {
             // Device 1 follows with one port. "Second" after the sixteenth port proves that the
             // limit applies to each device and that the walk goes on with the next one.
             FillAllPorts();
             OSADAPTSIM_SetRawPortCount(0, 17);
         },
         Concat(Numbered("Port ", 16), {"Second"})},
        {"port count 100000",
         [] {
             FillAllPorts();
             OSADAPTSIM_SetRawPortCount(0, 100000);
         },
         Concat(Numbered("Port ", 16), {"Second"})},
        {"port count -3",
         [] {
             FillAllPorts();
             // A negative port count empties only its own device; the next device is still listed.
             OSADAPTSIM_SetRawPortCount(0, -3);
         },
         {"Second"}},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        OSADAPTSIM_Reset();
        c.configure();
        std::vector<SeenDevice> expected;
        for (const std::string& name : c.expected) {
            expected.push_back(Modem(name));
        }
        int count = -1;
        EXPECT_EQ(Enumerate(&count), expected);
        EXPECT_EQ(count, static_cast<int>(expected.size()));
    }
}

TEST_F(ModemPortTest, UnterminatedPortNameIsReadUpToTheEndOfItsField) {
    // Makes the memory behind each name non-zero. With zeros there, a read past the field would
    // stop at once and go unnoticed.
    g_bDirtyPortReserved.store(true);
    OSADAPTSIM_ClearDevices();
    ASSERT_EQ(OSADAPTSIM_AddDevice(), 0);
    ASSERT_EQ(OSADAPTSIM_AddPort(0, "placeholder"), 0);
    ASSERT_EQ(OSADAPTSIM_AddPort(0, "Next"), 1);
    const std::string full(256, 'P');
    // Replaces the placeholder with 256 characters, which fill the field and leave no room for a
    // terminator. The name must come out with exactly that length, and "Next" must follow
    // undamaged.
    ASSERT_EQ(OSADAPTSIM_SetRawPortName(0, 0, full.c_str()), 0);
    EXPECT_EQ(Enumerate(), (std::vector<SeenDevice>{Modem(full), Modem("Next")}));
}

namespace {

// A directory of its own for the AT port manager, removed again at the end of the test.
class ManagerDirectory {
public:
    ManagerDirectory() {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/selvatmgr-XXXXXX";
        const char* made = mkdtemp(pattern);
        // A failed creation leaves the path empty; the test asserts on that before it uses the
        // directory.
        m_path = made != nullptr ? made : "";
    }
    ~ManagerDirectory() {
        // The file goes first because rmdir removes only an empty directory. When nothing was
        // installed the removal simply fails, and its result is ignored.
        std::remove((m_path + "/libSelvatMgr.so").c_str());
        rmdir(m_path.c_str());
    }
    // Puts the module built as `built` there under the manager's own name.
    bool Install(const std::string& built) {
        std::ifstream in(ModuleDirectory() + "/" + built, std::ios::binary);
        std::ofstream out(m_path + "/libSelvatMgr.so", std::ios::binary);
        out << in.rdbuf();
        // A source that could not be opened shows in the input stream, and a copy that wrote
        // nothing shows in the output stream. Both streams close on return, so the file is
        // complete on disk before the caller has it loaded.
        return in.good() && out.good();
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace

// Goes through three states of one directory: no manager, a manager without SELVATMGR_Close, and
// the open call on that same manager. The middle step also shows that a failed load is not
// remembered, since the module installed afterwards is found.
TEST_F(ModemPortTest, TheManagerIsLoadedFromTheConfiguredDirectoryOnly) {
    ManagerDirectory directory;
    ASSERT_FALSE(directory.Path().empty());
    m_settings.Set("SelvatMgr", "Directory", directory.Path());

    // Nothing there: the close counts as done, and the missing install shows in the traces,
    // even though a manager sits beside the plug-in.
    EXPECT_TRUE(Impl()->CloseModemPort());
    // The simulated manager counts its closes, so zero together with a true result means the close
    // was skipped and not carried out by another copy.
    EXPECT_EQ(SELVATMGRSIM_GetCloseCount(), 0);
    EXPECT_TRUE(m_traces.Has(
        2, "CDialUpServiceImpl: the AT port manager could not be loaded: " + directory.Path() + "/libSelvatMgr.so"));

    // A manager without the close function: done as well, and traced.
    ASSERT_TRUE(directory.Install("libSelvatMgrNoClose.so"));
    EXPECT_TRUE(Impl()->CloseModemPort());
    EXPECT_EQ(SELVATMGRSIM_GetCloseCount(), 0);
    EXPECT_TRUE(m_traces.Has(2, "CDialUpServiceImpl: the AT port manager lacks SELVATMGR_Close"));
    // The missing close function does not spoil the rest of the module: the open function is still
    // found and called once.
    EXPECT_TRUE(Impl()->OpenModemPort());
    EXPECT_EQ(SELVATMGRSIM_GetOpenCount(), 1);
}
