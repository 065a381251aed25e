/*
 * The plug-in's interfaces for a host written in C: every interface is a struct of function
 * pointers in the order of its table, and every object handed across the boundary begins with
 * the address of its table. A C host calls `obj->table->Connect(obj, &profile, 0)` and needs no
 * slot numbers of its own; it implements its own objects (the container, the event handler, the
 * sibling services) by filling such tables.
 *
 * Destructor slots: where a C++ interface declares a virtual destructor inside its table, the
 * Windows compiler gives it one slot and g++ two. DIALUP_C_DESTRUCTOR_SLOTS stands there; a host
 * never calls those entries, and fills them with null in tables of its own.
 *
 * Threads: the event handler and the device-manager sinks are called on the plug-in's and the
 * device manager's threads; see the C++ headers under Interface/ for each operation's contract,
 * which this header follows one for one.
 *
 * C standard: C99 or later (the headers use `static inline`, `bool` and fixed-width integers;
 * the layout checks use _Static_assert from C11 on). C++: C++11 or later.
 *
 * The services the host's container hands out (GetInterface(id, number)): a host leaves *out
 * null for one it does not have, and the plug-in goes on without it as follows.
 *   needed for a dial (type 0, through the modem):
 *     device manager (DIALUP_C_DEVICEMGR_GUID, 1): GetPortInfo(DIALUP_C_PORT_KIND_MODEM) names
 *       the modem. Without it, or without a modem port, the handler gets DIALUP_MSG_NO_DEVICE
 *       (7528) and the host's notice service is asked (DIALUP_C_NOTICE_NO_DEVICE); no notice
 *       service, or its "no", refuses the dial: Connect returns false after a state-5 record.
 *     network service (DIALUP_C_NETSRV_GUID, 5): GetServiceStatus must give
 *       DIALUP_C_SERVICE_STATUS_USABLE (2). Without it, or with another status, the plug-in
 *       asks three times over about 1.5 s, then the handler gets DIALUP_MSG_NO_NETWORK (7539) and
 *       the notice service is asked (DIALUP_C_NOTICE_NO_NET_REGISTER); no answer refuses the dial
 *       as above. A CDMA device product skips this check.
 *   optional:
 *     device product (DIALUP_C_DEVICEMGR_GUID, 2): UMTS or CDMA; without it, UMTS.
 *     data service (DIALUP_C_DATASERVICE_GUID, 6): told the packet-data context, quality of service
 *       or CDMA credentials before a dial; without it the dial goes on with the modem's own.
 *     notice service (DIALUP_C_HOSTNOTICE_GUID, 0x4111): asked the two questions above and told each
 *       failed dial's error number and text; without it both questions are answered "no".
 *     AT sender (DIALUP_C_ATSENDER_GUID, 0x1001): stopped around a dial, only when the setting
 *       [PhoneDialUp] active is "1" (DialUpSettings.h); otherwise never asked for.
 *     the device manager's event sinks (Register...Event): device changes (6008, 6016) and power
 *       events (6616); without them a modem unplugged or a hibernation during a dial is not seen.
 * Message codes, states and error numbers: DialUpMessages.h. The version: DialUpVersion.h.
 */
#ifndef DIALUP_PLUGIN_C_H
#define DIALUP_PLUGIN_C_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "DialUpMessages.h"
#include "DialUpSettings.h"
#include "DialUpVersion.h"

#ifndef DIALUP_CALL
#if defined(_WIN32)
#define DIALUP_CALL __stdcall
#else
#define DIALUP_CALL
#endif
#endif

#if defined(__cplusplus)
#define DIALUP_C_STATIC_ASSERT(condition, text) static_assert(condition, text)
extern "C" {
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define DIALUP_C_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#else
/* C99: an array type of negative size where the condition fails, one name per line. */
#define DIALUP_C_STATIC_ASSERT_NAME2(line) DialUpLayoutCheck##line
#define DIALUP_C_STATIC_ASSERT_NAME(line) DIALUP_C_STATIC_ASSERT_NAME2(line)
#define DIALUP_C_STATIC_ASSERT(condition, text) \
    typedef char DIALUP_C_STATIC_ASSERT_NAME(__LINE__)[(condition) ? 1 : -1]
#endif

#if defined(_WIN32)
#define DIALUP_C_DESTRUCTOR_SLOTS void* (DIALUP_CALL * DeletingDestructor)(void* self, unsigned int flags);
#define DIALUP_C_DESTRUCTOR_SLOT_COUNT 1
#else
#define DIALUP_C_DESTRUCTOR_SLOTS \
    void (*CompleteDestructor)(void* self); \
    void (*DeletingDestructor)(void* self);
#define DIALUP_C_DESTRUCTOR_SLOT_COUNT 2
#endif

/* One UTF-16 code unit; text is NUL-terminated within its field. */
typedef uint16_t DialUpWideChar;

/* ---- identifiers and numbers ---- */
#define DIALUP_C_PLUGIN_GUID "0F376115-0CEA-44b9-A608-DBE8919A7301"
#define DIALUP_C_DEVICEMGR_GUID "5D31EE0B-DA93-4641-BD21-7DCE3DB15D15"
#define DIALUP_C_NETSRV_GUID "385BDF98-9AA3-4121-9FBB-CACB1CD9608C"
#define DIALUP_C_DATASERVICE_GUID "385BDF98-9AA3-4121-9FBB-CACB1CD9608A"
#define DIALUP_C_ATSENDER_GUID "AB349C02-A87F-4ef5-A54A-F178A9FABF39"
#define DIALUP_C_HOSTNOTICE_GUID "4E335922-5B61-4594-A55A-7F89EEC67BC6"

enum {
    DIALUP_C_SERVICE_INTERFACE_NO = 0x4003, /* IDialUpService, from the plug-in's QueryInterface */
    DIALUP_C_DEVICEMGR_INTERFACE_NO = 1,
    DIALUP_C_DEVICEPRODUCT_INTERFACE_NO = 2,
    DIALUP_C_NETSRV_INTERFACE_NO = 5,
    DIALUP_C_DATASERVICE_INTERFACE_NO = 6,
    DIALUP_C_ATSENDER_INTERFACE_NO = 0x1001,
    DIALUP_C_HOSTNOTICE_INTERFACE_NO = 0x4111
};

enum {
    DIALUP_C_STATE_NONE = -1,
    DIALUP_C_STATE_DISCONNECTED = 0,
    DIALUP_C_STATE_CONNECTED = 1,
    DIALUP_C_STATE_DIAL_FAILED = 5,
    DIALUP_C_STATE_ALREADY_CONNECTED = 7,
    DIALUP_C_STATE_DIALLED = 8
};

enum {
    DIALUP_C_EVENT_INIT_DEV_SUCCESS = 6008,
    DIALUP_C_EVENT_DEVICE_CHANGED = 6016,
    DIALUP_C_EVENT_POWER_MANAGEMENT = 6616,
    DIALUP_C_POWER_HIBERNATION = 0,
    DIALUP_C_POWER_WAKEUP = 1,
    DIALUP_C_PORT_KIND_MODEM = 0,
    DIALUP_C_PORT_KIND_SECOND_PDP = 4,
    DIALUP_C_SERVICE_STATUS_USABLE = 2,
    DIALUP_C_PRODUCT_TYPE_UMTS = 0,
    DIALUP_C_PRODUCT_TYPE_CDMA = 1,
    DIALUP_C_NOTICE_NO_DEVICE = 10001,
    DIALUP_C_NOTICE_NO_NET_REGISTER = 20001
};

/* ---- records ---- */
typedef struct DialUpProfileData {
    DialUpWideChar wszProfileName[256];
    DialUpWideChar wszText1[16];
    DialUpWideChar wszDeviceName[256];
    DialUpWideChar wszUserName[256];
    DialUpWideChar wszPassword[256];
    DialUpWideChar wszPhoneNumber[32];
    DialUpWideChar wszApn[128];
    DialUpWideChar wszPdpAddress[32];
    DialUpWideChar wszText2[32];
    DialUpWideChar wszText3[32];
    DialUpWideChar wszText4[32];
    DialUpWideChar wszText5[32];
    DialUpWideChar wszText6[32];
    uint8_t bSkipApn;
    uint8_t bDialFlag2;
    uint8_t bDialFlag1;
} DialUpProfileData;
DIALUP_C_STATIC_ASSERT(offsetof(DialUpProfileData, wszDeviceName) == 0x220, "profile layout");
DIALUP_C_STATIC_ASSERT(offsetof(DialUpProfileData, wszApn) == 0x860, "profile layout");
DIALUP_C_STATIC_ASSERT(offsetof(DialUpProfileData, bDialFlag1) == 0xAE2, "profile layout");
DIALUP_C_STATIC_ASSERT(sizeof(DialUpProfileData) == 0xAE4, "profile layout");

typedef struct DialUpDevicePort {
    char szDeviceName[261];
    int32_t iPortNo;
} DialUpDevicePort;
DIALUP_C_STATIC_ASSERT(sizeof(DialUpDevicePort) == 268, "port layout");
DIALUP_C_STATIC_ASSERT(offsetof(DialUpDevicePort, iPortNo) == 264, "port layout");

typedef struct DialUpDefinePDPContext {
    int32_t iCid;
    char szPdpType[256];
    char szApn[256];
    char szPdpAddr[256];
} DialUpDefinePDPContext;
DIALUP_C_STATIC_ASSERT(sizeof(DialUpDefinePDPContext) == 772, "context layout");

typedef struct DialUpCdmaAuthInfo {
    char szUserName[256];
    char szPassword[256];
} DialUpCdmaAuthInfo;
DIALUP_C_STATIC_ASSERT(sizeof(DialUpCdmaAuthInfo) == 512, "credentials layout");

typedef struct DialUpQosInfo {
    int32_t iCid;
    int32_t iTrafficClass;
    int32_t iMaxUplink;
    int32_t iMaxDownlink;
} DialUpQosInfo;
DIALUP_C_STATIC_ASSERT(sizeof(DialUpQosInfo) == 16, "QoS layout");

typedef struct DialUpHostNotice {
    int32_t iKind;
    const DialUpWideChar* pwszText;
} DialUpHostNotice;
DIALUP_C_STATIC_ASSERT(offsetof(DialUpHostNotice, pwszText) == sizeof(void*), "notice layout");

/* ---- objects: each begins with the address of its table ---- */
typedef struct DialUpPlugin DialUpPlugin;
typedef struct DialUpDestroyEvent DialUpDestroyEvent;
typedef struct DialUpContainer DialUpContainer;
typedef struct DialUpService DialUpService;
typedef struct DialUpStatus DialUpStatus;
typedef struct DialUpDeviceList DialUpDeviceList;
typedef struct DialUpEventHandler DialUpEventHandler;
typedef struct DialUpDeviceMgr DialUpDeviceMgr;
typedef struct DialUpDeviceMgrEvent DialUpDeviceMgrEvent;
typedef struct DialUpDeviceInitializeEvent DialUpDeviceInitializeEvent;
typedef struct DialUpDeviceProduct DialUpDeviceProduct;
typedef struct DialUpNetSrv DialUpNetSrv;
typedef struct DialUpDataService DialUpDataService;
typedef struct DialUpATSender DialUpATSender;
typedef struct DialUpHostNoticeService DialUpHostNoticeService;

/* The plug-in object from CreatePlugin. Its second table, the destroy face, sits right after the
 * main table's address: DialUpPluginDestroyFace() gives it. */
typedef struct DialUpPluginTable {
    void(DIALUP_CALL* Release)(DialUpPlugin* self);
    int32_t(DIALUP_CALL* GetErrorCode)(DialUpPlugin* self);
    DIALUP_C_DESTRUCTOR_SLOTS
    void(DIALUP_CALL* SetContainer)(DialUpPlugin* self, DialUpContainer* container);
    int32_t(DIALUP_CALL* Initialize)(DialUpPlugin* self);  /* 1 = success */
    int32_t(DIALUP_CALL* QueryInterface)(DialUpPlugin* self, int32_t number, void** out); /* 1 = found */
    int32_t(DIALUP_CALL* Reserved1)(DialUpPlugin* self);
    const char*(DIALUP_CALL* GetGUID)(DialUpPlugin* self);
    int32_t(DIALUP_CALL* GetVersion)(DialUpPlugin* self);
    const char*(DIALUP_CALL* GetName)(DialUpPlugin* self);
    int32_t(DIALUP_CALL* Reserved2)(DialUpPlugin* self);
} DialUpPluginTable;
struct DialUpPlugin {
    const DialUpPluginTable* table;
};

typedef struct DialUpDestroyEventTable {
    void(DIALUP_CALL* OnDestroy)(DialUpDestroyEvent* self);
} DialUpDestroyEventTable;
struct DialUpDestroyEvent {
    const DialUpDestroyEventTable* table;
};
static inline DialUpDestroyEvent* DialUpPluginDestroyFace(DialUpPlugin* plugin) {
    return (DialUpDestroyEvent*)((char*)plugin + sizeof(void*));
}

/* Exported by the module, looked up by these names. */
typedef DialUpPlugin*(DIALUP_CALL* DialUpCreatePluginFunction)(void);
typedef void(DIALUP_CALL* DialUpReleasePluginFunction)(void);
#define DIALUP_C_CREATE_PLUGIN_NAME "CreatePlugin"
#define DIALUP_C_RELEASE_PLUGIN_NAME "ReleasePlugin"

/* Implemented by the host: the only way for the plug-in to reach the sibling services. The
 * caller presets *out to null; leave it null for a service the host does not have. */
typedef struct DialUpContainerTable {
    int32_t(DIALUP_CALL* GetInterface)(DialUpContainer* self, const char* pluginId, int32_t interfaceNo,
                                       void** out);
} DialUpContainerTable;
struct DialUpContainer {
    const DialUpContainerTable* table;
};

typedef struct DialUpServiceTable {
    void(DIALUP_CALL* Release)(DialUpService* self);
    int32_t(DIALUP_CALL* GetErrorCode)(DialUpService* self);
    bool(DIALUP_CALL* Connect)(DialUpService* self, const DialUpProfileData* profile, int32_t connectType);
    int32_t(DIALUP_CALL* Disconnect)(DialUpService* self, const DialUpWideChar* profileName);
    void(DIALUP_CALL* CancelConnect)(DialUpService* self);
    DialUpStatus*(DIALUP_CALL* GetConnectStatus)(DialUpService* self);    /* Release() it */
    DialUpDeviceList*(DIALUP_CALL* GetDeviceList)(DialUpService* self);   /* Release() it */
    int32_t(DIALUP_CALL* RegisterNetConnectEvent)(DialUpService* self, DialUpEventHandler* handler);
    int32_t(DIALUP_CALL* UnRegisterNetConnectEvent)(DialUpService* self, DialUpEventHandler* handler);
    bool(DIALUP_CALL* IsReady)(DialUpService* self);
} DialUpServiceTable;
struct DialUpService {
    const DialUpServiceTable* table;
};

typedef struct DialUpStatusTable {
    void(DIALUP_CALL* Release)(DialUpStatus* self);
    int32_t(DIALUP_CALL* GetErrorCode)(DialUpStatus* self);
    bool(DIALUP_CALL* MoveFirst)(DialUpStatus* self);
    bool(DIALUP_CALL* MoveNext)(DialUpStatus* self);
    const DialUpWideChar*(DIALUP_CALL* GetProfileName)(DialUpStatus* self);
    const DialUpWideChar*(DIALUP_CALL* GetDeviceName)(DialUpStatus* self);
    int32_t(DIALUP_CALL* GetConnectState)(DialUpStatus* self);
    int32_t(DIALUP_CALL* GetDeviceType)(DialUpStatus* self);
    const DialUpWideChar*(DIALUP_CALL* GetReserved)(DialUpStatus* self);
    DIALUP_C_DESTRUCTOR_SLOTS
} DialUpStatusTable;
struct DialUpStatus {
    const DialUpStatusTable* table;
};

typedef struct DialUpDeviceListTable {
    void(DIALUP_CALL* Release)(DialUpDeviceList* self);
    int32_t(DIALUP_CALL* GetErrorCode)(DialUpDeviceList* self);
    bool(DIALUP_CALL* MoveFirst)(DialUpDeviceList* self);
    bool(DIALUP_CALL* MoveNext)(DialUpDeviceList* self);
    const DialUpWideChar*(DIALUP_CALL* GetDeviceName)(DialUpDeviceList* self);
    const DialUpWideChar*(DIALUP_CALL* GetDeviceTypeName)(DialUpDeviceList* self);
    int32_t(DIALUP_CALL* GetConnectState)(DialUpDeviceList* self);
    int32_t(DIALUP_CALL* GetDeviceType)(DialUpDeviceList* self);
    const DialUpWideChar*(DIALUP_CALL* GetReserved)(DialUpDeviceList* self);
    DIALUP_C_DESTRUCTOR_SLOTS
} DialUpDeviceListTable;
struct DialUpDeviceList {
    const DialUpDeviceListTable* table;
};

/* Implemented by the host. The status set and the text are valid during the call only. */
typedef struct DialUpEventHandlerTable {
    int32_t(DIALUP_CALL* OnNetConnectStatus)(DialUpEventHandler* self, DialUpStatus* status);
    int32_t(DIALUP_CALL* OnNetConnectMessage)(DialUpEventHandler* self, const DialUpWideChar* message);
} DialUpEventHandlerTable;
struct DialUpEventHandler {
    const DialUpEventHandlerTable* table;
};

/* ---- the sibling services a host provides through its container ---- */
typedef struct DialUpDeviceMgrEventTable {
    int32_t(DIALUP_CALL* OnDeviceMgrEvent)(DialUpDeviceMgrEvent* self, int32_t eventNumber, const int32_t* eventData);
} DialUpDeviceMgrEventTable;
struct DialUpDeviceMgrEvent {
    const DialUpDeviceMgrEventTable* table;
};

typedef struct DialUpDeviceInitializeEventTable {
    int32_t(DIALUP_CALL* OnDeviceInitializeEvent)(DialUpDeviceInitializeEvent* self, int32_t eventNumber,
                                                  const void* eventData);
} DialUpDeviceInitializeEventTable;
struct DialUpDeviceInitializeEvent {
    const DialUpDeviceInitializeEventTable* table;
};

typedef struct DialUpDeviceMgrTable {
    void(DIALUP_CALL* Release)(DialUpDeviceMgr* self);
    int32_t(DIALUP_CALL* GetErrorCode)(DialUpDeviceMgr* self);
    int32_t(DIALUP_CALL* RegisterDeviceMgrEvent)(DialUpDeviceMgr* self, DialUpDeviceMgrEvent* sink);
    int32_t(DIALUP_CALL* UnRegisterDeviceMgrEvent)(DialUpDeviceMgr* self, DialUpDeviceMgrEvent* sink);
    int32_t(DIALUP_CALL* RegisterDeviceInitializeEvent)(DialUpDeviceMgr* self, DialUpDeviceInitializeEvent* sink);
    int32_t(DIALUP_CALL* UnRegisterDeviceInitializeEvent)(DialUpDeviceMgr* self, DialUpDeviceInitializeEvent* sink);
    bool(DIALUP_CALL* GetPortInfo)(DialUpDeviceMgr* self, int32_t portKind, DialUpDevicePort* out);
} DialUpDeviceMgrTable;
struct DialUpDeviceMgr {
    const DialUpDeviceMgrTable* table;
};

typedef struct DialUpDeviceProductTable {
    void(DIALUP_CALL* Release)(DialUpDeviceProduct* self);
    int32_t(DIALUP_CALL* GetErrorCode)(DialUpDeviceProduct* self);
    int32_t(DIALUP_CALL* GetProductType)(DialUpDeviceProduct* self);
} DialUpDeviceProductTable;
struct DialUpDeviceProduct {
    const DialUpDeviceProductTable* table;
};

typedef struct DialUpNetSrvTable {
    void(DIALUP_CALL* Release)(DialUpNetSrv* self);
    int32_t(DIALUP_CALL* GetErrorCode)(DialUpNetSrv* self);
    int32_t(DIALUP_CALL* GetServiceStatus)(DialUpNetSrv* self, int32_t* status, int32_t* second);
    int32_t(DIALUP_CALL* GetNetworkMode)(DialUpNetSrv* self, int32_t* mode, int32_t* second);
} DialUpNetSrvTable;
struct DialUpNetSrv {
    const DialUpNetSrvTable* table;
};

typedef struct DialUpDataServiceTable {
    void(DIALUP_CALL* Release)(DialUpDataService* self);
    int32_t(DIALUP_CALL* GetErrorCode)(DialUpDataService* self);
    bool(DIALUP_CALL* DSSetAPN)(DialUpDataService* self, const DialUpDefinePDPContext* context, int32_t* out);
    bool(DIALUP_CALL* SetCdmaAuthInfo)(DialUpDataService* self, const DialUpCdmaAuthInfo* info, int32_t* out);
    bool(DIALUP_CALL* SetQosInfo)(DialUpDataService* self, const DialUpQosInfo* qos, int32_t* out);
} DialUpDataServiceTable;
struct DialUpDataService {
    const DialUpDataServiceTable* table;
};

typedef struct DialUpATSenderTable {
    void(DIALUP_CALL* Release)(DialUpATSender* self);
    int32_t(DIALUP_CALL* GetErrorCode)(DialUpATSender* self);
    void(DIALUP_CALL* StopAtSend)(DialUpATSender* self);
    void(DIALUP_CALL* SetPortNO)(DialUpATSender* self, int32_t port);
} DialUpATSenderTable;
struct DialUpATSender {
    const DialUpATSenderTable* table;
};

typedef struct DialUpHostNoticeServiceTable {
    void(DIALUP_CALL* Release)(DialUpHostNoticeService* self);
    int32_t(DIALUP_CALL* GetErrorCode)(DialUpHostNoticeService* self);
    bool(DIALUP_CALL* Notify)(DialUpHostNoticeService* self, int32_t reserved, const DialUpHostNotice* notice);
} DialUpHostNoticeServiceTable;
struct DialUpHostNoticeService {
    const DialUpHostNoticeServiceTable* table;
};

#if defined(__cplusplus)
}
#endif

#endif /* DIALUP_PLUGIN_C_H */
