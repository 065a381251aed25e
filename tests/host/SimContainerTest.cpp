/*
 * Checks a container that hands out interface pointers by GUID and number, and the simulated host
 * that registers its services in it. A lookup answers 1 and writes the pointer, or answers 0; a
 * behaviour set for the pair can make it write null or throw instead. Out pointers often start at
 * a marker address, so that "left alone" and "set to null" can be told apart. Lookups are also
 * recorded and counted, successful or not, and the later tests hold the container to that under
 * overflow and from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Interface/PluginIds.h"
#include "SimContainer.h"
#include "SimHost.h"

namespace {

// Two interfaces in one object: the second base lives at an offset, so handing out the object's
// address instead of the interface's would be visible.
class IFirst {
public:
    virtual int First() = 0;
};
class ISecond {
public:
    virtual int Second() = 0;
};
class CBoth : public IFirst, public ISecond {
public:
    int First() override { return 1; }
    int Second() override { return 2; }
};

// A marker that is only ever compared, never followed. Being neither null nor a real object, it
// shows whether a lookup wrote to its out pointer at all.
void* const kPreset = reinterpret_cast<void*>(0x1234);

TEST(SimContainer, RegisteredLookupHandsOutTheInterfacePointer) {
    CSimContainer container;
    CBoth both;
    // The interface is named explicitly, so the pointer is converted to ISecond before its type is
    // lost in a void*.
    container.Register<ISecond>("G", 7, &both);

    void* pOut = nullptr;
    EXPECT_EQ(container.GetInterface("G", 7, &pOut), 1);
    // Asserted, not just expected, because the call below goes through this pointer and would be
    // undefined with a wrong one.
    ASSERT_EQ(pOut, static_cast<void*>(static_cast<ISecond*>(&both)));
    EXPECT_NE(pOut, static_cast<void*>(&both));
    // A void* may only be cast back to the type it was made from, here ISecond; casting it to
    // CBoth would miss the offset.
    EXPECT_EQ(static_cast<ISecond*>(pOut)->Second(), 2);
}

struct SLookupCase {
    const char* pszName;
    bool bRegistered;
    CSimContainer::EBehaviour behaviour;
    int32_t iExpectedResult;
    bool bExpectThrow;
    // What the out pointer must hold afterwards: the marker it started with, null, or the
    // registered interface.
    enum EOut { Preset, Null, Registered } expectedOut;
};

class SimContainerLookup : public ::testing::TestWithParam<SLookupCase> {};

TEST_P(SimContainerLookup, AnswersAsConfigured) {
    const SLookupCase& testCase = GetParam();
    CSimContainer container;
    CBoth both;
    if (testCase.bRegistered) {
        container.Register<IFirst>("G", 1, &both);
    }
    // Set whether or not the pair is registered: the rows show that Null and Throw win over a
    // registration and also work without one.
    container.SetBehaviour("G", 1, testCase.behaviour);

    void* pOut = kPreset;
    // A throwing lookup returns nothing, so iExpectedResult is not looked at for those rows.
    if (testCase.bExpectThrow) {
        EXPECT_THROW(container.GetInterface("G", 1, &pOut), std::runtime_error);
    } else {
        EXPECT_EQ(container.GetInterface("G", 1, &pOut), testCase.iExpectedResult);
    }
    switch (testCase.expectedOut) {
        case SLookupCase::Preset:
            EXPECT_EQ(pOut, kPreset);
            break;
        case SLookupCase::Null:
            EXPECT_EQ(pOut, nullptr);
            break;
        case SLookupCase::Registered:
            EXPECT_EQ(pOut, static_cast<void*>(static_cast<IFirst*>(&both)));
            break;
    }
    // Failed and thrown lookups are recorded too.
    EXPECT_EQ(container.LookupCount("G", 1), 1);
}

using B = CSimContainer::EBehaviour;
// The two unregistered rows without a throw both answer 0 but differ in the out pointer: Normal
// leaves it as it was, Null overwrites it with null.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimContainerLookup,
    ::testing::Values(SLookupCase{"registered", true, B::Normal, 1, false, SLookupCase::Registered},
                      SLookupCase{"unregistered", false, B::Normal, 0, false, SLookupCase::Preset},
                      SLookupCase{"nullRegistered", true, B::Null, 0, false, SLookupCase::Null},
                      SLookupCase{"nullUnregistered", false, B::Null, 0, false, SLookupCase::Null},
                      SLookupCase{"throwRegistered", true, B::Throw, 0, true, SLookupCase::Preset},
                      SLookupCase{"throwUnregistered", false, B::Throw, 0, true, SLookupCase::Preset}),
    [](const ::testing::TestParamInfo<SLookupCase>& info) { return std::string(info.param.pszName); });

TEST(SimContainer, BehaviourIsPerPairAndCanBeReset) {
    CSimContainer container;
    CBoth both;
    container.Register<IFirst>("G", 1, &both);
    // The same object stands under two numbers of one GUID, so the different answers below can
    // only come from the behaviour of the pair.
    container.Register<IFirst>("G", 2, &both);
    container.SetBehaviour("G", 1, B::Throw);

    void* pOut = nullptr;
    EXPECT_EQ(container.GetInterface("G", 2, &pOut), 1);
    EXPECT_THROW(container.GetInterface("G", 1, &pOut), std::runtime_error);
    container.SetBehaviour("G", 1, B::Normal);
    // The lookup of number 2 has already filled pOut; without clearing it the last check would
    // pass on that old pointer.
    pOut = nullptr;
    EXPECT_EQ(container.GetInterface("G", 1, &pOut), 1);
    EXPECT_NE(pOut, nullptr);
}

TEST(SimContainer, RecordsEveryLookupInOrder) {
    CSimContainer container;
    void* pOut = nullptr;
    container.GetInterface("A", 1, &pOut);
    container.GetInterface("B", 2, &pOut);
    container.GetInterface("A", 1, &pOut);
    // A null GUID is accepted as a key and recorded as an empty string.
    container.GetInterface(nullptr, 3, &pOut);
    container.GetInterface("A", 1, nullptr);  // a null out is survived and still counted

    const std::vector<CSimContainer::SLookup> listLookups = container.Lookups();
    ASSERT_EQ(listLookups.size(), 5u);
    EXPECT_EQ(listLookups[1].strGuid, "B");
    EXPECT_EQ(listLookups[1].iNumber, 2);
    EXPECT_EQ(listLookups[3].strGuid, "");
    EXPECT_EQ(container.LookupCount("A", 1), 3);
    // The GUID alone is not enough for a match: "A" was looked up three times, but never with the
    // number 2.
    EXPECT_EQ(container.LookupCount("A", 2), 0);
    EXPECT_EQ(container.LookupCount(), 5);
    container.ClearLookups();
    EXPECT_EQ(container.LookupCount(), 0);
}

// A plug-in looks its siblings up on every dial: a long-running host keeps the latest lookups and
// exact counts, not every lookup ever made.
TEST(SimContainer, KeepsTheLatestLookupsAndCountsEveryOne) {
    CSimContainer container;
    const int capacity = static_cast<int>(CSimContainer::kLookupRecordCapacity);
    void* pOut = nullptr;
    // Each lookup uses its own number, so an entry's number tells its place in the sequence.
    for (int i = 0; i < 3 * capacity; ++i) {
        container.GetInterface("A", i, &pOut);
    }
    container.GetInterface("B", 7, &pOut);

    const std::vector<CSimContainer::SLookup> listLookups = container.Lookups();
    ASSERT_EQ(listLookups.size(), CSimContainer::kLookupRecordCapacity);
    // With a capacity of 100, for example, 301 lookups are made at places 0 to 300 and the last
    // 100 are kept. The oldest kept is then number 201, the last of "A" is 299, and "B" closes the
    // list.
    EXPECT_EQ(listLookups.front().iNumber, 2 * capacity + 1);
    EXPECT_EQ(listLookups[listLookups.size() - 2].iNumber, 3 * capacity - 1);
    EXPECT_EQ(listLookups.back().strGuid, "B");
    EXPECT_EQ(container.LookupCount(), 3 * capacity + 1);
    EXPECT_EQ(container.LookupCount("A", 0), 1);  // let go of in the record, still counted
    EXPECT_EQ(container.LookupCount("B", 7), 1);
    container.ClearLookups();
    EXPECT_EQ(container.LookupCount(), 0);
    // Clearing drops the counts per pair as well as the total and the record.
    EXPECT_EQ(container.LookupCount("A", 0), 0);
    EXPECT_TRUE(container.Lookups().empty());
}

TEST(SimContainer, UnregisterLeavesThePresetAgain) {
    CSimContainer container;
    CBoth both;
    container.Register<IFirst>("G", 1, &both);
    EXPECT_TRUE(container.IsRegistered("G", 1));
    container.Unregister("G", 1);
    EXPECT_FALSE(container.IsRegistered("G", 1));
    void* pOut = kPreset;
    EXPECT_EQ(container.GetInterface("G", 1, &pOut), 0);
    EXPECT_EQ(pOut, kPreset);
}

TEST(SimContainer, ConcurrentLookupsAreAllCounted) {
    CSimContainer container;
    CBoth both;
    container.Register<IFirst>("G", 1, &both);
    constexpr int kThreads = 8;
    constexpr int kLookups = 500;
    std::atomic<int> iFound{0};
    std::vector<std::thread> listThreads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; the
        // container and the counter are shared by reference.
        listThreads.emplace_back([&container, &iFound, t] {
            for (int i = 0; i < kLookups; ++i) {
                void* pOut = nullptr;
                // Threads with an even t ask for number 1, which is registered, and those with an
                // odd t for number 2, which is not. A hit adds 1 and a miss 0, so the sum counts
                // the hits.
                iFound += container.GetInterface("G", 1 + (t % 2), &pOut);
                if (i == kLookups / 2) {
                    container.SetBehaviour("H", t, B::Null);  // writers race the readers too
                }
            }
        });
    }
    // All threads are joined before the totals are read, and before the locals they refer to go
    // out of scope.
    for (std::thread& thread : listThreads) {
        thread.join();
    }
    EXPECT_EQ(container.LookupCount(), kThreads * kLookups);
    // Four of the eight threads find their interface 500 times each: 2000 hits among 4000 lookups.
    EXPECT_EQ(iFound.load(), kThreads / 2 * kLookups);
}

struct SServiceCase {
    ESimService service;
    const char* pszGuid;
    int32_t iNumber;
};

// The interface pointer a lookup must hand out, and the same object as its IBaseInterface.
struct SServicePointers {
    void* pInterface;
    IBaseInterface* pBase;
};

// Callers name the interface explicitly, so that the void* is made from exactly that interface
// pointer and can be compared with what a lookup wrote. The second member converts the same
// pointer to its base, which may be another address.
template <class TInterface>
SServicePointers PointersOf(TInterface* pInterface) {
    return SServicePointers{static_cast<void*>(pInterface), pInterface};
}

// Fetches the expected object from the host directly, not through the container, so that the
// lookup is checked against an independent source.
SServicePointers PointersOf(CSimHost& host, ESimService service) {
    switch (service) {
        case ESimService::DeviceMgr:
            return PointersOf<IDeviceMgr>(&host.DeviceMgr());
        case ESimService::DeviceProduct:
            return PointersOf<IDeviceProduct>(&host.DeviceProduct());
        case ESimService::NetSrv:
            return PointersOf<INetSrv>(&host.NetSrv());
        case ESimService::DataService:
            return PointersOf<IDataService>(&host.DataService());
        case ESimService::ATSender:
            return PointersOf<IATSender>(&host.ATSender());
        case ESimService::HostNotice:
            return PointersOf<IHostNotice>(&host.HostNotice());
    }
    // Reached only for a value that is none of the enumerators above; the null pointers would then
    // fail the comparison.
    return SServicePointers{nullptr, nullptr};
}

class SimHostServices : public ::testing::TestWithParam<SServiceCase> {};

// Takes each service through its whole registration: found under its id, removed, and registered
// again as the same object.
TEST_P(SimHostServices, RegisteredUnderItsIdAndRemovable) {
    const SServiceCase& testCase = GetParam();
    CSimHost host;
    EXPECT_STREQ(CSimHost::GuidOf(testCase.service), testCase.pszGuid);
    EXPECT_EQ(CSimHost::NumberOf(testCase.service), testCase.iNumber);

    void* pOut = nullptr;
    IPluginContainer& container = host.Container();
    ASSERT_EQ(container.GetInterface(testCase.pszGuid, testCase.iNumber, &pOut), 1);
    const SServicePointers expected = PointersOf(host, testCase.service);
    EXPECT_EQ(pOut, expected.pInterface);
    // Through the base of every service: Release does nothing and there is no error.
    IBaseInterface* pBase = expected.pBase;
    pBase->Release();
    // Released twice on purpose: the object must stay usable, as the lookup after the new
    // registration expects the same pointer again.
    pBase->Release();
    EXPECT_EQ(pBase->GetErrorCode(), 0);

    host.Unregister(testCase.service);
    // Set back to the marker, since the successful lookup above left a valid pointer that would
    // hide a write.
    pOut = kPreset;
    EXPECT_EQ(container.GetInterface(testCase.pszGuid, testCase.iNumber, &pOut), 0);
    EXPECT_EQ(pOut, kPreset);
    host.Register(testCase.service);
    EXPECT_EQ(container.GetInterface(testCase.pszGuid, testCase.iNumber, &pOut), 1);
    EXPECT_EQ(pOut, expected.pInterface);
}

// The numbers are written out instead of using the named constants, so a changed constant fails
// here. DeviceMgr and DeviceProduct share one GUID and are told apart by their numbers alone.
INSTANTIATE_TEST_SUITE_P(All, SimHostServices,
                         ::testing::Values(SServiceCase{ESimService::DeviceMgr, DEVICEMGR_PLUGIN_GUID, 1},
                                           SServiceCase{ESimService::DeviceProduct, DEVICEMGR_PLUGIN_GUID, 2},
                                           SServiceCase{ESimService::NetSrv, NETSRV_PLUGIN_GUID, 5},
                                           SServiceCase{ESimService::DataService, DATASERVICE_PLUGIN_GUID, 6},
                                           SServiceCase{ESimService::ATSender, ATSENDER_PLUGIN_GUID, 0x1001},
                                           SServiceCase{ESimService::HostNotice, HOSTNOTICE_PLUGIN_GUID,
                                                        0x4111}));

TEST(SimHost, UnregisteringOneServiceKeepsTheOthers) {
    CSimHost host;
    host.Unregister(ESimService::NetSrv);
    void* pOut = nullptr;
    EXPECT_EQ(host.Container().GetInterface(NETSRV_PLUGIN_GUID, kNetSrvInterfaceNo, &pOut), 0);
    EXPECT_EQ(host.Container().GetInterface(DATASERVICE_PLUGIN_GUID, kDataServiceInterfaceNo, &pOut), 1);
    EXPECT_EQ(host.Container().GetInterface(DEVICEMGR_PLUGIN_GUID, kDeviceProductInterfaceNo, &pOut), 1);
}

}  // namespace
