// The tables of virtual operations that cross a module boundary, checked in the running program:
// for every class of ours that a host or the plug-in calls by position, the slot the compiler gave
// each operation against the slot the other side calls. A destructor that takes two slots where
// the host expects one, or an operation that the compiler appended in the wrong place, shows as
// a row off by one or two.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "DialUpPlugin.h"
#include "DialUpServiceImpl.h"
#include "NetConnectStatusImpl.h"
#include "SimATSender.h"
#include "SimContainer.h"
#include "SimDataService.h"
#include "SimDeviceMgr.h"
#include "SimDeviceProduct.h"
#include "SimHostNotice.h"
#include "SimNetSrv.h"
#include "SlotOf.h"

namespace {

// Each test lists the operations of a class as rows that pair the slot read from the compiled
// class with a slot written out by hand, and a shared helper compares them. SlotOf works on the
// member pointer alone, so the slot rows need no object; one address check further down does. Rows
// behind a virtual destructor add kDestructor to their number, so one list serves builds whose
// destructor takes a different number of slots. C++ gives no pointer to a destructor, so its own
// position is checked only on Windows, where the classes have a named DeletingDestructor.
struct SlotCase {
    // Label for the failure message only; nothing ties it to the member pointer beside it, so the
    // two must be kept in step by hand.
    const char* operation;
    // What SlotOf returned. An operation that is no longer virtual gives -1, which matches no
    // expected slot and so fails its row.
    long actual;
    // Written as a number rather than computed from the row's place in the list, so leaving out a
    // row, as non-Windows builds do for DeletingDestructor, does not move the ones after it.
    long expected;
};

// Both traces are in scope when a comparison fails, so the report names the class and the
// operation beside the two numbers. An empty list passes without checking anything.
void CheckSlots(const char* className, const std::vector<SlotCase>& slots) {
    SCOPED_TRACE(className);
    for (const SlotCase& slot : slots) {
        SCOPED_TRACE(slot.operation);
        // EXPECT rather than ASSERT, so the remaining rows are still compared. The pattern of
        // failures then tells the cause: one extra entry makes each later row one too high, while
        // two swapped operations fail just their own two rows.
        EXPECT_EQ(slot.actual, slot.expected);
    }
}

// Slots the destructor takes where a table holds one.
constexpr long kDestructor = kDestructorSlotCount;

}  // namespace

// The destructor sits between GetErrorCode and SetContainer, so each row from SetContainer on
// carries the offset. With kDestructor at 1, SetContainer is expected in slot 3 and OnDestroy in
// slot 11, the numbers the C host calls; with 2 they would be 4 and 12.
TEST(TableLayoutTest, PluginMainTableEndsWithOnDestroyAfterReserved2) {
    // OnDestroy comes from the second base, yet overriding it gives it an entry of its own at the
    // end of the main table. Were it only inherited, &CDialUpPlugin::OnDestroy would have the type
    // of a pointer to a member of IDestroyEvent, and the row would read slot 0.
    CheckSlots("CDialUpPlugin", {
                                    {"Release", SlotOf(&CDialUpPlugin::Release), 0},
                                    {"GetErrorCode", SlotOf(&CDialUpPlugin::GetErrorCode), 1},
#if defined(_WIN32)
                                    {"DeletingDestructor", SlotOf(&CDialUpPlugin::DeletingDestructor), 2},
#endif
                                    {"SetContainer", SlotOf(&CDialUpPlugin::SetContainer), 2 + kDestructor},
                                    {"Initialize", SlotOf(&CDialUpPlugin::Initialize), 3 + kDestructor},
                                    {"QueryInterface", SlotOf(&CDialUpPlugin::QueryInterface), 4 + kDestructor},
                                    {"Reserved1", SlotOf(&CDialUpPlugin::Reserved1), 5 + kDestructor},
                                    {"GetGUID", SlotOf(&CDialUpPlugin::GetGUID), 6 + kDestructor},
                                    {"GetVersion", SlotOf(&CDialUpPlugin::GetVersion), 7 + kDestructor},
                                    {"GetName", SlotOf(&CDialUpPlugin::GetName), 8 + kDestructor},
                                    {"Reserved2", SlotOf(&CDialUpPlugin::Reserved2), 9 + kDestructor},
                                    {"OnDestroy", SlotOf(&CDialUpPlugin::OnDestroy), 10 + kDestructor},
                                });
    // The destroy face is the second base, right after the main table's address, with a table of
    // its own whose one entry is OnDestroy.
    CDialUpPlugin plugin;
    // The static_cast moves the pointer to the base subobject, and the difference in bytes is that
    // base's offset: 8 with 64-bit pointers, 4 with 32-bit ones. A data member added to the first
    // base would push the second one further on, and a host that adds one pointer size to the
    // object's address would then read the wrong word as a table address.
    EXPECT_EQ(reinterpret_cast<const char*>(static_cast<IDestroyEvent*>(&plugin)) -
                  reinterpret_cast<const char*>(&plugin),
              static_cast<ptrdiff_t>(sizeof(void*)));
    // Naming the interface instead of the class makes SlotOf read the interface's own numbering.
    // The same operation therefore has two valid positions: 0 through this face and 10 +
    // kDestructor through the main table.
    EXPECT_EQ(SlotOf(&IDestroyEvent::OnDestroy), 0);
}

// Here the destructor follows the ten service operations, so slots 0 to 9 are the same whatever it
// takes, and only the two event operations shift. With kDestructor at 1 they are expected in slots
// 11 and 12.
TEST(TableLayoutTest, ServiceMainTableHoldsTheDestructorThenTheEventOperations) {
    CheckSlots("CDialUpServiceImpl",
               {
                   {"Release", SlotOf(&CDialUpServiceImpl::Release), 0},
                   {"GetErrorCode", SlotOf(&CDialUpServiceImpl::GetErrorCode), 1},
                   {"Connect", SlotOf(&CDialUpServiceImpl::Connect), 2},
                   {"Disconnect", SlotOf(&CDialUpServiceImpl::Disconnect), 3},
                   {"CancelConnect", SlotOf(&CDialUpServiceImpl::CancelConnect), 4},
                   {"GetConnectStatus", SlotOf(&CDialUpServiceImpl::GetConnectStatus), 5},
                   {"GetDeviceList", SlotOf(&CDialUpServiceImpl::GetDeviceList), 6},
                   {"RegisterNetConnectEvent", SlotOf(&CDialUpServiceImpl::RegisterNetConnectEvent), 7},
                   {"UnRegisterNetConnectEvent", SlotOf(&CDialUpServiceImpl::UnRegisterNetConnectEvent), 8},
                   {"IsReady", SlotOf(&CDialUpServiceImpl::IsReady), 9},
#if defined(_WIN32)
                   {"DeletingDestructor", SlotOf(&CDialUpServiceImpl::DeletingDestructor), 10},
#endif
                   {"OnDeviceMgrEvent", SlotOf(&CDialUpServiceImpl::OnDeviceMgrEvent), 10 + kDestructor},
                   {"OnDeviceInitializeEvent", SlotOf(&CDialUpServiceImpl::OnDeviceInitializeEvent), 11 + kDestructor},
               });
    // Each event face is a root interface of one operation.
    EXPECT_EQ(SlotOf(&IDeviceMgrEvent::OnDeviceMgrEvent), 0);
    // A face with a single operation leaves no room for a virtual destructor declared ahead of it:
    // that would move the operation off slot 0 and fail this check.
    EXPECT_EQ(SlotOf(&IDeviceInitializeEvent::OnDeviceInitializeEvent), 0);
}

// With the destructor last, no getter's slot depends on its size, so no row here adds kDestructor.
// A getter added after it would need that term.
TEST(TableLayoutTest, RecordSetsEndWithTheDestructor) {
    CheckSlots("CNetConnectStatusImpl",
               {
                   {"Release", SlotOf(&CNetConnectStatusImpl::Release), 0},
                   {"GetErrorCode", SlotOf(&CNetConnectStatusImpl::GetErrorCode), 1},
                   {"MoveFirst", SlotOf(&CNetConnectStatusImpl::MoveFirst), 2},
                   {"MoveNext", SlotOf(&CNetConnectStatusImpl::MoveNext), 3},
                   {"GetProfileName", SlotOf(&CNetConnectStatusImpl::GetProfileName), 4},
                   {"GetDeviceName", SlotOf(&CNetConnectStatusImpl::GetDeviceName), 5},
                   {"GetConnectState", SlotOf(&CNetConnectStatusImpl::GetConnectState), 6},
                   {"GetDeviceType", SlotOf(&CNetConnectStatusImpl::GetDeviceType), 7},
                   {"GetReserved", SlotOf(&CNetConnectStatusImpl::GetReserved), 8},
#if defined(_WIN32)
                   {"DeletingDestructor", SlotOf(&CNetConnectStatusImpl::DeletingDestructor), 9},
#endif
               });
    // The two record sets agree except in slots 4 and 5: the status set has GetProfileName then
    // GetDeviceName, the device list GetDeviceName then GetDeviceTypeName. GetDeviceName is thus 5
    // in one and 4 in the other, so rows can't be copied across unchanged.
    CheckSlots("CNetConnectDeviceListImpl",
               {
                   {"Release", SlotOf(&CNetConnectDeviceListImpl::Release), 0},
                   {"GetErrorCode", SlotOf(&CNetConnectDeviceListImpl::GetErrorCode), 1},
                   {"MoveFirst", SlotOf(&CNetConnectDeviceListImpl::MoveFirst), 2},
                   {"MoveNext", SlotOf(&CNetConnectDeviceListImpl::MoveNext), 3},
                   {"GetDeviceName", SlotOf(&CNetConnectDeviceListImpl::GetDeviceName), 4},
                   {"GetDeviceTypeName", SlotOf(&CNetConnectDeviceListImpl::GetDeviceTypeName), 5},
                   {"GetConnectState", SlotOf(&CNetConnectDeviceListImpl::GetConnectState), 6},
                   {"GetDeviceType", SlotOf(&CNetConnectDeviceListImpl::GetDeviceType), 7},
                   {"GetReserved", SlotOf(&CNetConnectDeviceListImpl::GetReserved), 8},
#if defined(_WIN32)
                   {"DeletingDestructor", SlotOf(&CNetConnectDeviceListImpl::DeletingDestructor), 9},
#endif
               });
}

// The simulated host's objects stand in for the host's own, which the plug-in calls by slot.
TEST(TableLayoutTest, SimulatedHostServicesFollowTheirInterfaces) {
    // The container has no Release or GetErrorCode in front, unlike the other simulated classes in
    // this test, so its lookup operation is the very first entry.
    CheckSlots("CSimContainer", {{"GetInterface", SlotOf(&CSimContainer::GetInterface), 0}});
    // These rows use plain numbers with no destructor term. A virtual destructor placed ahead of a
    // listed operation would shift it and fail the row; one placed after the last listed operation
    // would go unnoticed here.
    CheckSlots("CSimDeviceMgr",
               {
                   {"Release", SlotOf(&CSimDeviceMgr::Release), 0},
                   {"GetErrorCode", SlotOf(&CSimDeviceMgr::GetErrorCode), 1},
                   {"RegisterDeviceMgrEvent", SlotOf(&CSimDeviceMgr::RegisterDeviceMgrEvent), 2},
                   {"UnRegisterDeviceMgrEvent", SlotOf(&CSimDeviceMgr::UnRegisterDeviceMgrEvent), 3},
                   {"RegisterDeviceInitializeEvent", SlotOf(&CSimDeviceMgr::RegisterDeviceInitializeEvent), 4},
                   {"UnRegisterDeviceInitializeEvent", SlotOf(&CSimDeviceMgr::UnRegisterDeviceInitializeEvent), 5},
                   {"GetPortInfo", SlotOf(&CSimDeviceMgr::GetPortInfo), 6},
               });
    CheckSlots("CSimNetSrv", {
                                 {"Release", SlotOf(&CSimNetSrv::Release), 0},
                                 {"GetErrorCode", SlotOf(&CSimNetSrv::GetErrorCode), 1},
                                 {"GetServiceStatus", SlotOf(&CSimNetSrv::GetServiceStatus), 2},
                                 {"GetNetworkMode", SlotOf(&CSimNetSrv::GetNetworkMode), 3},
                             });
    CheckSlots("CSimDataService", {
                                      {"Release", SlotOf(&CSimDataService::Release), 0},
                                      {"GetErrorCode", SlotOf(&CSimDataService::GetErrorCode), 1},
                                      {"DSSetAPN", SlotOf(&CSimDataService::DSSetAPN), 2},
                                      {"SetCdmaAuthInfo", SlotOf(&CSimDataService::SetCdmaAuthInfo), 3},
                                      {"SetQosInfo", SlotOf(&CSimDataService::SetQosInfo), 4},
                                  });
    // StopAtSend comes before SetPortNO; exchanging their declarations would still compile, and
    // only the slot numbers would show it.
    CheckSlots("CSimATSender", {
                                   {"Release", SlotOf(&CSimATSender::Release), 0},
                                   {"GetErrorCode", SlotOf(&CSimATSender::GetErrorCode), 1},
                                   {"StopAtSend", SlotOf(&CSimATSender::StopAtSend), 2},
                                   {"SetPortNO", SlotOf(&CSimATSender::SetPortNO), 3},
                               });
    CheckSlots("CSimHostNotice", {
                                     {"Release", SlotOf(&CSimHostNotice::Release), 0},
                                     {"GetErrorCode", SlotOf(&CSimHostNotice::GetErrorCode), 1},
                                     {"Notify", SlotOf(&CSimHostNotice::Notify), 2},
                                 });
    CheckSlots("CSimDeviceProduct", {
                                        {"Release", SlotOf(&CSimDeviceProduct::Release), 0},
                                        {"GetErrorCode", SlotOf(&CSimDeviceProduct::GetErrorCode), 1},
                                        {"GetProductType", SlotOf(&CSimDeviceProduct::GetProductType), 2},
                                    });
}
