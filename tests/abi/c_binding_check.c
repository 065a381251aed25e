/*
 * The C binding header as a C compiler sees it: every table entry's slot, computed here in C and
 * compared by the layout test with the slot the C++ compiler gave the same operation.
 */
#include "DialUpMessages.h"
#include "DialUpPluginC.h"
#include "DialUpSettings.h"
#include "DialUpVersion.h"

#include "c_binding_check.h"

/* Builds one row from a table type and a member: the # operator turns both into text, joined by a
   dot, and offsetof gives the byte offset that is divided by the pointer size. An entry at byte 16
   with 8-byte pointers is slot 2. The division holds only while a table consists of pointer-sized
   entries. A member that is renamed in the header stops the build here, while a new one is
   reported only once it gets a row in the list; a separate lookup gives record sizes, so layouts
   can be compared as well. */
#define SLOT(Table, member) \
    { #Table "." #member, (long)(offsetof(Table, member) / sizeof(void*)) }

/* The order of rows carries no meaning, because each slot comes from the struct layout and not
   from the position in this array. */
static const DialUpCSlot kSlots[] = {
    SLOT(DialUpPluginTable, Release),
    SLOT(DialUpPluginTable, GetErrorCode),
    SLOT(DialUpPluginTable, SetContainer),
    SLOT(DialUpPluginTable, Initialize),
    SLOT(DialUpPluginTable, QueryInterface),
    SLOT(DialUpPluginTable, Reserved1),
    SLOT(DialUpPluginTable, GetGUID),
    SLOT(DialUpPluginTable, GetVersion),
    SLOT(DialUpPluginTable, GetName),
    SLOT(DialUpPluginTable, Reserved2),
    SLOT(DialUpDestroyEventTable, OnDestroy),
    SLOT(DialUpContainerTable, GetInterface),
    SLOT(DialUpServiceTable, Release),
    SLOT(DialUpServiceTable, GetErrorCode),
    SLOT(DialUpServiceTable, Connect),
    SLOT(DialUpServiceTable, Disconnect),
    SLOT(DialUpServiceTable, CancelConnect),
    SLOT(DialUpServiceTable, GetConnectStatus),
    SLOT(DialUpServiceTable, GetDeviceList),
    SLOT(DialUpServiceTable, RegisterNetConnectEvent),
    SLOT(DialUpServiceTable, UnRegisterNetConnectEvent),
    SLOT(DialUpServiceTable, IsReady),
    SLOT(DialUpStatusTable, Release),
    SLOT(DialUpStatusTable, GetErrorCode),
    SLOT(DialUpStatusTable, MoveFirst),
    SLOT(DialUpStatusTable, MoveNext),
    SLOT(DialUpStatusTable, GetProfileName),
    SLOT(DialUpStatusTable, GetDeviceName),
    SLOT(DialUpStatusTable, GetConnectState),
    SLOT(DialUpStatusTable, GetDeviceType),
    SLOT(DialUpStatusTable, GetReserved),
    SLOT(DialUpDeviceListTable, Release),
    SLOT(DialUpDeviceListTable, GetErrorCode),
    SLOT(DialUpDeviceListTable, MoveFirst),
    SLOT(DialUpDeviceListTable, MoveNext),
    SLOT(DialUpDeviceListTable, GetDeviceName),
    SLOT(DialUpDeviceListTable, GetDeviceTypeName),
    SLOT(DialUpDeviceListTable, GetConnectState),
    SLOT(DialUpDeviceListTable, GetDeviceType),
    SLOT(DialUpDeviceListTable, GetReserved),
    SLOT(DialUpEventHandlerTable, OnNetConnectStatus),
    SLOT(DialUpEventHandlerTable, OnNetConnectMessage),
    SLOT(DialUpDeviceMgrEventTable, OnDeviceMgrEvent),
    SLOT(DialUpDeviceInitializeEventTable, OnDeviceInitializeEvent),
    SLOT(DialUpDeviceMgrTable, Release),
    SLOT(DialUpDeviceMgrTable, GetErrorCode),
    SLOT(DialUpDeviceMgrTable, RegisterDeviceMgrEvent),
    SLOT(DialUpDeviceMgrTable, UnRegisterDeviceMgrEvent),
    SLOT(DialUpDeviceMgrTable, RegisterDeviceInitializeEvent),
    SLOT(DialUpDeviceMgrTable, UnRegisterDeviceInitializeEvent),
    SLOT(DialUpDeviceMgrTable, GetPortInfo),
    SLOT(DialUpDeviceProductTable, Release),
    SLOT(DialUpDeviceProductTable, GetErrorCode),
    SLOT(DialUpDeviceProductTable, GetProductType),
    SLOT(DialUpNetSrvTable, Release),
    SLOT(DialUpNetSrvTable, GetErrorCode),
    SLOT(DialUpNetSrvTable, GetServiceStatus),
    SLOT(DialUpNetSrvTable, GetNetworkMode),
    SLOT(DialUpDataServiceTable, Release),
    SLOT(DialUpDataServiceTable, GetErrorCode),
    SLOT(DialUpDataServiceTable, DSSetAPN),
    SLOT(DialUpDataServiceTable, SetCdmaAuthInfo),
    SLOT(DialUpDataServiceTable, SetQosInfo),
    SLOT(DialUpATSenderTable, Release),
    SLOT(DialUpATSenderTable, GetErrorCode),
    SLOT(DialUpATSenderTable, StopAtSend),
    SLOT(DialUpATSenderTable, SetPortNO),
    SLOT(DialUpHostNoticeServiceTable, Release),
    SLOT(DialUpHostNoticeServiceTable, GetErrorCode),
    SLOT(DialUpHostNoticeServiceTable, Notify),
};

/* The count must point to writable storage, as it is written without a null check. It is taken
   from the array itself, so adding a row needs no other change. */
const DialUpCSlot* DialUpCSlots(size_t* count) {
    *count = sizeof(kSlots) / sizeof(kSlots[0]);
    /* The array has static storage: it stays valid for the whole run and the caller must not free
       it. */
    return kSlots;
}

/* Names are matched whole and with case, without the DialUp prefix of the C types: "QosInfo" finds
   DialUpQosInfo, "DialUpQosInfo" finds nothing. The name must be a terminated string, not null. */
size_t DialUpCRecordSize(const char* name) {
    static const struct {
        const char* name;
        size_t size;
    } kSizes[] = {
        {"ProfileData", sizeof(DialUpProfileData)},     {"DevicePort", sizeof(DialUpDevicePort)},
        {"DefinePDPContext", sizeof(DialUpDefinePDPContext)}, {"CdmaAuthInfo", sizeof(DialUpCdmaAuthInfo)},
        {"QosInfo", sizeof(DialUpQosInfo)},             {"HostNotice", sizeof(DialUpHostNotice)},
    };
    size_t i;
    for (i = 0; i < sizeof(kSizes) / sizeof(kSizes[0]); ++i) {
        const char* a = kSizes[i].name;
        const char* b = name;
        /* Walks the common prefix and stops at the first difference or at the end of the listed
           name. If the caller's name ends first, its terminator differs from the listed character,
           so neither string is read past its end. */
        while (*a != '\0' && *a == *b) {
            ++a;
            ++b;
        }
        /* The characters are equal here only when both strings have ended. For "QosInfoX" the
           listed name is at its terminator while the caller's is at X, so a mere prefix is no
           match. */
        if (*a == *b) return kSizes[i].size;
    }
    /* No type has size 0 in standard C, so this cannot be confused with a real record. */
    return 0;
}
