// The C binding of the interfaces against the C++ interfaces themselves: every entry of every C
// table sits in the slot the C++ compiler gave the same operation (as the C compiler lays the
// table out, in c_binding_check.c), the destructor takes the same number of slots, the plug-in's
// destroy face is where the C helper looks for it, and every record has the same size. An entry
// added, dropped or moved on one side only shows as a row here.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "DialUpPlugin.h"
#include "DialUpPluginC.h"
#include "Interface/IATSender.h"
#include "Interface/IDataService.h"
#include "Interface/IDeviceMgr.h"
#include "Interface/IDialUpService.h"
#include "Interface/IHostNotice.h"
#include "Interface/INetSrv.h"
#include "Interface/PluginIds.h"
#include "SlotOf.h"
#include "c_binding_check.h"

namespace {

// The expected side of the comparison. Each key is the table and entry name spelled as the C side
// reports it, because the two sides are matched by string alone. SlotOf works out the value from
// the member pointer, so a row needs no edit when an operation moves, only when one is added,
// removed or renamed. Keys must be unique: the map keeps the first of two equal keys and drops the
// other row without a word.
std::map<std::string, long> CppSlots() {
    return {
        {"DialUpPluginTable.Release", SlotOf(&IBasePlugin::Release)},
        {"DialUpPluginTable.GetErrorCode", SlotOf(&IBasePlugin::GetErrorCode)},
        {"DialUpPluginTable.SetContainer", SlotOf(&IBasePlugin::SetContainer)},
        {"DialUpPluginTable.Initialize", SlotOf(&IBasePlugin::Initialize)},
        {"DialUpPluginTable.QueryInterface", SlotOf(&IBasePlugin::QueryInterface)},
        {"DialUpPluginTable.Reserved1", SlotOf(&IBasePlugin::Reserved1)},
        {"DialUpPluginTable.GetGUID", SlotOf(&IBasePlugin::GetGUID)},
        {"DialUpPluginTable.GetVersion", SlotOf(&IBasePlugin::GetVersion)},
        {"DialUpPluginTable.GetName", SlotOf(&IBasePlugin::GetName)},
        {"DialUpPluginTable.Reserved2", SlotOf(&IBasePlugin::Reserved2)},
        {"DialUpDestroyEventTable.OnDestroy", SlotOf(&IDestroyEvent::OnDestroy)},
        {"DialUpContainerTable.GetInterface", SlotOf(&IPluginContainer::GetInterface)},
        {"DialUpServiceTable.Release", SlotOf(&IDialUpService::Release)},
        {"DialUpServiceTable.GetErrorCode", SlotOf(&IDialUpService::GetErrorCode)},
        {"DialUpServiceTable.Connect", SlotOf(&IDialUpService::Connect)},
        {"DialUpServiceTable.Disconnect", SlotOf(&IDialUpService::Disconnect)},
        {"DialUpServiceTable.CancelConnect", SlotOf(&IDialUpService::CancelConnect)},
        {"DialUpServiceTable.GetConnectStatus", SlotOf(&IDialUpService::GetConnectStatus)},
        {"DialUpServiceTable.GetDeviceList", SlotOf(&IDialUpService::GetDeviceList)},
        {"DialUpServiceTable.RegisterNetConnectEvent", SlotOf(&IDialUpService::RegisterNetConnectEvent)},
        {"DialUpServiceTable.UnRegisterNetConnectEvent", SlotOf(&IDialUpService::UnRegisterNetConnectEvent)},
        {"DialUpServiceTable.IsReady", SlotOf(&IDialUpService::IsReady)},
        {"DialUpStatusTable.Release", SlotOf(&INetConnectStatus::Release)},
        {"DialUpStatusTable.GetErrorCode", SlotOf(&INetConnectStatus::GetErrorCode)},
        {"DialUpStatusTable.MoveFirst", SlotOf(&INetConnectStatus::MoveFirst)},
        {"DialUpStatusTable.MoveNext", SlotOf(&INetConnectStatus::MoveNext)},
        {"DialUpStatusTable.GetProfileName", SlotOf(&INetConnectStatus::GetProfileName)},
        {"DialUpStatusTable.GetDeviceName", SlotOf(&INetConnectStatus::GetDeviceName)},
        {"DialUpStatusTable.GetConnectState", SlotOf(&INetConnectStatus::GetConnectState)},
        {"DialUpStatusTable.GetDeviceType", SlotOf(&INetConnectStatus::GetDeviceType)},
        {"DialUpStatusTable.GetReserved", SlotOf(&INetConnectStatus::GetReserved)},
        {"DialUpDeviceListTable.Release", SlotOf(&INetConnectDeviceList::Release)},
        {"DialUpDeviceListTable.GetErrorCode", SlotOf(&INetConnectDeviceList::GetErrorCode)},
        {"DialUpDeviceListTable.MoveFirst", SlotOf(&INetConnectDeviceList::MoveFirst)},
        {"DialUpDeviceListTable.MoveNext", SlotOf(&INetConnectDeviceList::MoveNext)},
        {"DialUpDeviceListTable.GetDeviceName", SlotOf(&INetConnectDeviceList::GetDeviceName)},
        {"DialUpDeviceListTable.GetDeviceTypeName", SlotOf(&INetConnectDeviceList::GetDeviceTypeName)},
        {"DialUpDeviceListTable.GetConnectState", SlotOf(&INetConnectDeviceList::GetConnectState)},
        {"DialUpDeviceListTable.GetDeviceType", SlotOf(&INetConnectDeviceList::GetDeviceType)},
        {"DialUpDeviceListTable.GetReserved", SlotOf(&INetConnectDeviceList::GetReserved)},
        {"DialUpEventHandlerTable.OnNetConnectStatus", SlotOf(&INetConnectEvent::OnNetConnectStatus)},
        {"DialUpEventHandlerTable.OnNetConnectMessage", SlotOf(&INetConnectEvent::OnNetConnectMessage)},
        {"DialUpDeviceMgrEventTable.OnDeviceMgrEvent", SlotOf(&IDeviceMgrEvent::OnDeviceMgrEvent)},
        {"DialUpDeviceInitializeEventTable.OnDeviceInitializeEvent",
         SlotOf(&IDeviceInitializeEvent::OnDeviceInitializeEvent)},
        {"DialUpDeviceMgrTable.Release", SlotOf(&IDeviceMgr::Release)},
        {"DialUpDeviceMgrTable.GetErrorCode", SlotOf(&IDeviceMgr::GetErrorCode)},
        {"DialUpDeviceMgrTable.RegisterDeviceMgrEvent", SlotOf(&IDeviceMgr::RegisterDeviceMgrEvent)},
        {"DialUpDeviceMgrTable.UnRegisterDeviceMgrEvent", SlotOf(&IDeviceMgr::UnRegisterDeviceMgrEvent)},
        {"DialUpDeviceMgrTable.RegisterDeviceInitializeEvent", SlotOf(&IDeviceMgr::RegisterDeviceInitializeEvent)},
        {"DialUpDeviceMgrTable.UnRegisterDeviceInitializeEvent",
         SlotOf(&IDeviceMgr::UnRegisterDeviceInitializeEvent)},
        {"DialUpDeviceMgrTable.GetPortInfo", SlotOf(&IDeviceMgr::GetPortInfo)},
        {"DialUpDeviceProductTable.Release", SlotOf(&IDeviceProduct::Release)},
        {"DialUpDeviceProductTable.GetErrorCode", SlotOf(&IDeviceProduct::GetErrorCode)},
        {"DialUpDeviceProductTable.GetProductType", SlotOf(&IDeviceProduct::GetProductType)},
        {"DialUpNetSrvTable.Release", SlotOf(&INetSrv::Release)},
        {"DialUpNetSrvTable.GetErrorCode", SlotOf(&INetSrv::GetErrorCode)},
        {"DialUpNetSrvTable.GetServiceStatus", SlotOf(&INetSrv::GetServiceStatus)},
        {"DialUpNetSrvTable.GetNetworkMode", SlotOf(&INetSrv::GetNetworkMode)},
        {"DialUpDataServiceTable.Release", SlotOf(&IDataService::Release)},
        {"DialUpDataServiceTable.GetErrorCode", SlotOf(&IDataService::GetErrorCode)},
        {"DialUpDataServiceTable.DSSetAPN", SlotOf(&IDataService::DSSetAPN)},
        {"DialUpDataServiceTable.SetCdmaAuthInfo", SlotOf(&IDataService::SetCdmaAuthInfo)},
        {"DialUpDataServiceTable.SetQosInfo", SlotOf(&IDataService::SetQosInfo)},
        {"DialUpATSenderTable.Release", SlotOf(&IATSender::Release)},
        {"DialUpATSenderTable.GetErrorCode", SlotOf(&IATSender::GetErrorCode)},
        {"DialUpATSenderTable.StopAtSend", SlotOf(&IATSender::StopAtSend)},
        {"DialUpATSenderTable.SetPortNO", SlotOf(&IATSender::SetPortNO)},
        {"DialUpHostNoticeServiceTable.Release", SlotOf(&IHostNotice::Release)},
        {"DialUpHostNoticeServiceTable.GetErrorCode", SlotOf(&IHostNotice::GetErrorCode)},
        {"DialUpHostNoticeServiceTable.Notify", SlotOf(&IHostNotice::Notify)},
    };
}

}  // namespace

// The comparison runs both ways. Going from the C++ rows to the C entries finds those that are
// missing or moved. Going back finds C entries without a row, which the first pass cannot see: an
// extra entry at the end of a table shifts no other.
TEST(CBindingLayoutTest, EveryCTableEntrySitsInTheSlotOfItsOperation) {
    const std::map<std::string, long> expected = CppSlots();
    size_t count = 0;
    // The call returns the array and writes its length through the pointer, so count has to be
    // read after it.
    const DialUpCSlot* slots = DialUpCSlots(&count);
    std::map<std::string, long> actual;
    // The array is turned into a map for lookup by name. Assignment through the index operator
    // means that a name reported twice keeps its last slot.
    for (size_t i = 0; i < count; ++i) actual[slots[i].entry] = slots[i].slot;
    for (const auto& [entry, slot] : expected) {
        SCOPED_TRACE(entry);
        // A slot of -1 marks a member that has no place in the virtual table. The assertion ends
        // the whole test, so later rows and the reverse pass are not reached, whereas a wrong slot
        // further down is only recorded and the loop goes on.
        ASSERT_NE(slot, -1) << "not a virtual operation of the C++ interface";
        auto it = actual.find(entry);
        // This has to be fatal: the next statement reads through the iterator, which must not be
        // the end of the map.
        ASSERT_NE(it, actual.end()) << "missing from the C binding";
        EXPECT_EQ(it->second, slot);
    }
    for (const auto& [entry, slot] : actual) {
        // A map holds a key at most once, so count gives 1 for a known entry and 0 for a stray
        // one. The slot goes into the message to help find the stray entry in its table.
        EXPECT_EQ(expected.count(entry), 1u) << entry << " (slot " << slot << ") has no C++ operation to match";
    }
}

// Covers what the comparison by name cannot: the destructor has no named row, and the position of
// the second face belongs to the plug-in object, not to a table.
TEST(CBindingLayoutTest, DestructorSlotsAndTheDestroyFaceMatchTheCompiler) {
    // The number of destructor slots depends on the compiler: the Itanium C++ ABI uses two, the
    // Microsoft one uses one. The size check below builds on it. If GetReserved had slot 8 and the
    // destructor took two, the C table would have to hold 8 + 1 + 2 = 11 pointers.
    EXPECT_EQ(DIALUP_C_DESTRUCTOR_SLOT_COUNT, kDestructorSlotCount);
    // The record sets end with the destructor: the C tables are exactly that much longer.
    EXPECT_EQ(sizeof(DialUpStatusTable) / sizeof(void*),
              static_cast<size_t>(SlotOf(&INetConnectStatus::GetReserved) + 1 + kDestructorSlotCount));
    // A complete object is needed here, because the distance between its two base faces is fixed
    // by the concrete class and not by either interface.
    CDialUpPlugin plugin;
    // The static_cast must come first. It moves the address to the IBasePlugin part of the object,
    // while a reinterpret_cast straight from the plug-in would keep the object's own address,
    // which is right only if that base lies at offset zero.
    auto* asC = reinterpret_cast<DialUpPlugin*>(static_cast<IBasePlugin*>(&plugin));
    // Both sides become plain addresses. The expected one comes from the compiler's own base
    // conversion, so the C helper has to arrive at the same byte.
    EXPECT_EQ(reinterpret_cast<void*>(DialUpPluginDestroyFace(asC)),
              reinterpret_cast<void*>(static_cast<IDestroyEvent*>(&plugin)));
}

TEST(CBindingLayoutTest, RecordsHaveTheSizesOfTheCppRecords) {
    // The name serves as both lookup key and failure label, so it must be spelled as
    // DialUpCRecordSize knows it, without the prefix of the C type.
    const struct {
        const char* name;
        size_t size;
    } cases[] = {
        {"ProfileData", sizeof(ProfileData)}, {"DevicePort", sizeof(DevicePort)},
        {"DefinePDPContext", sizeof(DefinePDPContext)}, {"CdmaAuthInfo", sizeof(CdmaAuthInfo)},
        {"QosInfo", sizeof(QosInfo)}, {"HostNotice", sizeof(HostNotice)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A misspelt name cannot pass unnoticed: the lookup gives 0 for it, and sizeof is never 0.
        EXPECT_EQ(DialUpCRecordSize(c.name), c.size);
    }
    // Equal sizes do not prove equal order, since two fields of the same size could change places.
    // These offsets sample fields far into their records, which move as soon as the total size of
    // what precedes them changes.
    EXPECT_EQ(offsetof(DialUpProfileData, wszPassword), offsetof(ProfileData, wszPassword));
    EXPECT_EQ(offsetof(DialUpProfileData, bSkipApn), offsetof(ProfileData, bSkipApn));
    EXPECT_EQ(offsetof(DialUpDefinePDPContext, szPdpAddr), offsetof(DefinePDPContext, szPdpAddr));
    EXPECT_EQ(offsetof(DialUpQosInfo, iMaxDownlink), offsetof(QosInfo, iMaxDownlink));
    // Pins the answer for an unknown name, on which the size loop relies.
    EXPECT_EQ(DialUpCRecordSize("NoSuchRecord"), 0u);
    // The two GUIDs are separate definitions, so their characters are compared rather than their
    // addresses.
    EXPECT_STREQ(DIALUP_C_PLUGIN_GUID, DIALUP_PLUGIN_GUID);
    EXPECT_EQ(DIALUP_C_SERVICE_INTERFACE_NO, kDialUpServiceInterfaceNo);
}
