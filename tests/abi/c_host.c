/*
 * A host written in plain C, the way a host built with the platform's own compiler sees the
 * plug-in: it loads DialUpPlugin.dll by path, finds the two entry points by name and calls
 * every operation by its slot number in the object's table, with no C++ header in sight.
 * A table in which an operation sits one slot off (a destructor taking two slots, say) shows
 * as a wrong answer here. The destroy event goes once through each of the plug-in's tables, in
 * two lifetimes of the plug-in object.
 *
 * Usage: c_host [path of DialUpPlugin.dll]; without one the module beside this program is used.
 * Prints what it finds; exits 0 when everything answers as expected, 1 otherwise.
 */
#include <windows.h>

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define DIALUP_CALL __stdcall

/* One entry of an object's table. Each is cast to its real type right before the call. */
typedef void(DIALUP_CALL* Slot)(void);

/* Every object handed across the boundary starts with the address of its table. */
typedef struct Object {
    const Slot* table;
} Object;

/* ---- the plug-in's tables ---- */

enum {
    kPluginRelease = 0,
    kPluginGetErrorCode = 1,
    kPluginDeletingDestructor = 2, /* never called by a host */
    kPluginSetContainer = 3,
    kPluginInitialize = 4,
    kPluginQueryInterface = 5,
    kPluginReserved1 = 6,
    kPluginGetGUID = 7,
    kPluginGetVersion = 8,
    kPluginGetName = 9,
    kPluginReserved2 = 10,
    kPluginOnDestroy = 11,
    kDestroyOnDestroy = 0 /* slot of the second table, the destroy face */
};

enum {
    kServiceRelease = 0,
    kServiceGetErrorCode = 1,
    kServiceConnect = 2,
    kServiceDisconnect = 3,
    kServiceCancelConnect = 4,
    kServiceGetConnectStatus = 5,
    kServiceGetDeviceList = 6,
    kServiceRegister = 7,
    kServiceUnRegister = 8,
    kServiceIsReady = 9,
    kServiceDeletingDestructor = 10, /* never called by a host */
    kServiceOnDeviceMgrEvent = 11,
    kServiceOnDeviceInitializeEvent = 12
};

/* Device events as the device manager numbers them. */
enum { kEventDeviceChanged = 6016, kEventDevicePowerManagement = 6616, kPowerWakeup = 1 };

/* A record set: Release, GetErrorCode, MoveFirst, MoveNext, then its getters. */
enum { kRecordRelease = 0, kStatusGetConnectState = 6, kStatusGetDeviceType = 7 };

typedef void(DIALUP_CALL* VoidCall)(Object* self);
typedef int32_t(DIALUP_CALL* IntCall)(Object* self);
typedef bool(DIALUP_CALL* BoolCall)(Object* self);
typedef const char*(DIALUP_CALL* TextCall)(Object* self);
typedef Object*(DIALUP_CALL* ObjectCall)(Object* self);
typedef void(DIALUP_CALL* SetContainerCall)(Object* self, Object* container);
typedef int32_t(DIALUP_CALL* QueryInterfaceCall)(Object* self, int32_t number, void** out);
typedef bool(DIALUP_CALL* ConnectCall)(Object* self, const void* profile, int32_t connectType);
typedef int32_t(DIALUP_CALL* DisconnectCall)(Object* self, const uint16_t* profileName);
typedef int32_t(DIALUP_CALL* HandlerCall)(Object* self, Object* handler);
typedef int32_t(DIALUP_CALL* DeviceMgrEventCall)(Object* self, int32_t eventNumber, const int32_t* eventData);
typedef int32_t(DIALUP_CALL* DeviceInitializeEventCall)(Object* self, int32_t eventNumber, const void* eventData);

typedef Object*(DIALUP_CALL* CreatePluginCall)(void);
typedef void(DIALUP_CALL* ReleasePluginCall)(void);

static const char* const kPluginGuid = "0F376115-0CEA-44b9-A608-DBE8919A7301";
static const char* const kDeviceMgrGuid = "5D31EE0B-DA93-4641-BD21-7DCE3DB15D15";

static int g_mismatches = 0;

static void Check(bool ok, const char* what, const char* found) {
    printf("%-64s %s%s\n", what, found, ok ? "" : "   <-- MISMATCH");
    if (!ok) {
        ++g_mismatches;
    }
}

static void CheckInt(const char* what, long long found, long long expected) {
    char text[64];
    snprintf(text, sizeof(text), "%lld", found);
    Check(found == expected, what, text);
}

static void CheckText(const char* what, const char* found, const char* expected) {
    Check(found != NULL && strcmp(found, expected) == 0, what, found != NULL ? found : "(null)");
}

static void CheckPointer(const char* what, const void* found, bool expectNull) {
    Check((found == NULL) == expectNull, what, found == NULL ? "null" : "an object");
}

/* ---- a container with nothing in it ---- */

typedef struct Container {
    const Slot* table;
    volatile LONG lookups;
    volatile LONG deviceMgrLookups;
} Container;

static int32_t DIALUP_CALL ContainerGetInterface(Container* self, const char* pluginId, int32_t interfaceNo,
                                                 void** out) {
    InterlockedIncrement(&self->lookups);
    if (pluginId != NULL && strcmp(pluginId, kDeviceMgrGuid) == 0 && interfaceNo == 1) {
        InterlockedIncrement(&self->deviceMgrLookups);
    }
    if (out != NULL) {
        *out = NULL; /* nothing found */
    }
    return 0;
}

static const Slot kContainerTable[1] = {(Slot)ContainerGetInterface};

/* ---- an event handler: OnNetConnectStatus, OnNetConnectMessage ---- */

#define kMaxSeen 16

typedef struct Handler {
    const Slot* table;
    volatile LONG messages;
    volatile LONG statuses;
    char messageText[kMaxSeen][16];
    int32_t states[kMaxSeen];
    int32_t deviceTypes[kMaxSeen];
} Handler;

/* Called on the plug-in's delivery threads, one call at a time; each entry is written before
 * its count is raised, so a reader that sees the count sees the entry. */
static int32_t DIALUP_CALL HandlerOnStatus(Handler* self, Object* status) {
    const LONG index = self->statuses;
    if (index < kMaxSeen && status != NULL) {
        self->states[index] = ((IntCall)status->table[kStatusGetConnectState])(status);
        self->deviceTypes[index] = ((IntCall)status->table[kStatusGetDeviceType])(status);
    }
    InterlockedIncrement(&self->statuses);
    return 0;
}

static int32_t DIALUP_CALL HandlerOnMessage(Handler* self, const uint16_t* message) {
    const LONG index = self->messages;
    if (index < kMaxSeen) {
        size_t i = 0;
        for (; message != NULL && message[i] != 0 && i + 1 < sizeof(self->messageText[index]); ++i) {
            self->messageText[index][i] = message[i] < 0x80 ? (char)message[i] : '?';
        }
        self->messageText[index][i] = '\0';
    }
    InterlockedIncrement(&self->messages);
    return 0;
}

static const Slot kHandlerTable[2] = {(Slot)HandlerOnStatus, (Slot)HandlerOnMessage};

/* Waits (bounded, real time) until the handler has seen that many of each. */
static bool WaitForHandler(Handler* handler, LONG messages, LONG statuses) {
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (handler->messages < messages || handler->statuses < statuses) {
        if (GetTickCount64() > deadline) {
            return false;
        }
        Sleep(1);
    }
    return true;
}

/* ---- the run ---- */

static bool ModuleBesideThisProgram(char* path, DWORD capacity) {
    const DWORD length = GetModuleFileNameA(NULL, path, capacity);
    if (length == 0 || length >= capacity) {
        return false;
    }
    char* slash = strrchr(path, '\\');
    char* other = strrchr(path, '/');
    if (other != NULL && (slash == NULL || other > slash)) {
        slash = other;
    }
    const char* const name = "DialUpPlugin.dll";
    const size_t directory = slash != NULL ? (size_t)(slash - path) + 1 : 0;
    if (directory + strlen(name) + 1 > capacity) {
        return false;
    }
    strcpy(path + directory, name);
    return true;
}

static void RunService(Object* service, Handler* handler, Handler* witness) {
    const Slot* table = service->table;
    char text[64];

    ((VoidCall)table[kServiceRelease])(service); /* ignored by the service */
    CheckInt("service slot 0 Release, then slot 1 GetErrorCode", ((IntCall)table[kServiceGetErrorCode])(service), 0);
    CheckInt("service slot 7 RegisterNetConnectEvent(handler)",
             ((HandlerCall)table[kServiceRegister])(service, (Object*)handler), 1);
    CheckInt("service slot 7 RegisterNetConnectEvent(null)", ((HandlerCall)table[kServiceRegister])(service, NULL), 0);
    CheckInt("service slot 9 IsReady", ((BoolCall)table[kServiceIsReady])(service), 1);
    CheckInt("service slot 2 Connect(null, 0)", ((ConnectCall)table[kServiceConnect])(service, NULL, 0), 0);
    CheckInt("service slot 3 Disconnect(null)", ((DisconnectCall)table[kServiceDisconnect])(service, NULL), 0);
    ((VoidCall)table[kServiceCancelConnect])(service);
    printf("%-64s %s\n", "service slot 4 CancelConnect", "returned");
    CheckPointer("service slot 5 GetConnectStatus (no connection)",
                 ((ObjectCall)table[kServiceGetConnectStatus])(service), true);
    Object* devices = ((ObjectCall)table[kServiceGetDeviceList])(service);
    printf("%-64s %s\n", "service slot 6 GetDeviceList", devices != NULL ? "a device list" : "null (no modem)");
    if (devices != NULL) {
        ((VoidCall)devices->table[kRecordRelease])(devices); /* the host's to end */
    }

    /* What the three requests reported, through the handler's two slots. */
    const bool delivered = WaitForHandler(handler, 2, 3);
    Check(delivered, "handler slots 0 and 1 called", delivered ? "yes" : "not within 20 s");
    if (delivered) {
        CheckText("handler slot 1 OnNetConnectMessage, first (Connect)", handler->messageText[0], "7527");
        CheckText("handler slot 1 OnNetConnectMessage, second (Disconnect)", handler->messageText[1], "7530");
        CheckInt("handler slot 0 OnNetConnectStatus, first: state (dial failed)", handler->states[0], 5);
        CheckInt("handler slot 0 OnNetConnectStatus, first: device type (dial-up)", handler->deviceTypes[0], 0);
        CheckInt("handler slot 0 OnNetConnectStatus, second: state", handler->states[1], 0);
        CheckInt("handler slot 0 OnNetConnectStatus, third: state", handler->states[2], 0);
    }
    CheckInt("service slot 8 UnRegisterNetConnectEvent(handler)",
             ((HandlerCall)table[kServiceUnRegister])(service, (Object*)handler), 1);

    /* Removed: the next report reaches a second handler, and the first one no more. */
    const LONG messages = handler->messages;
    const LONG statuses = handler->statuses;
    CheckInt("service slot 7 RegisterNetConnectEvent(second handler)",
             ((HandlerCall)table[kServiceRegister])(service, (Object*)witness), 1);
    ((ConnectCall)table[kServiceConnect])(service, NULL, 0);
    const bool witnessed = WaitForHandler(witness, 1, 1);
    Check(witnessed, "second handler told of the next Connect", witnessed ? "yes" : "not within 20 s");
    snprintf(text, sizeof(text), "%ld", (long)(handler->messages - messages + handler->statuses - statuses));
    Check(handler->messages == messages && handler->statuses == statuses,
          "first handler's calls after its UnRegisterNetConnectEvent", text);
    CheckInt("service slot 8 UnRegisterNetConnectEvent(second handler)",
             ((HandlerCall)table[kServiceUnRegister])(service, (Object*)witness), 1);

    /* The two event operations follow the destructor's one slot. A wake-up changes nothing; a
     * device change reports the last connection as down. */
    CheckInt("service slot 7 RegisterNetConnectEvent(second handler) again",
             ((HandlerCall)table[kServiceRegister])(service, (Object*)witness), 1);
    const LONG witnessStatuses = witness->statuses;
    const int32_t wakeup[1] = {kPowerWakeup};
    CheckInt("service slot 11 OnDeviceMgrEvent(power, wake-up)",
             ((DeviceMgrEventCall)table[kServiceOnDeviceMgrEvent])(service, kEventDevicePowerManagement, wakeup), 1);
    const DeviceInitializeEventCall onDeviceInitialize =
        (DeviceInitializeEventCall)table[kServiceOnDeviceInitializeEvent];
    CheckInt("service slot 12 OnDeviceInitializeEvent(device changed)",
             onDeviceInitialize(service, kEventDeviceChanged, NULL), 1);
    const bool changed = WaitForHandler(witness, witness->messages, witnessStatuses + 1);
    Check(changed, "  second handler told of the device change", changed ? "yes" : "not within 20 s");
    if (changed && witnessStatuses < kMaxSeen) {
        CheckInt("  handler slot 0 OnNetConnectStatus: state", witness->states[witnessStatuses], 0);
    }
    CheckInt("service slot 9 IsReady after the events", ((BoolCall)table[kServiceIsReady])(service), 1);
    CheckInt("service slot 8 UnRegisterNetConnectEvent(second handler) again",
             ((HandlerCall)table[kServiceUnRegister])(service, (Object*)witness), 1);
}

/* ---- the destroy event, through either table ---- */

typedef enum DestroyWay { kThroughMainTable, kThroughDestroyFace } DestroyWay;

static void DeliverDestroy(Object* plugin, DestroyWay way) {
    if (way == kThroughMainTable) {
        ((VoidCall)plugin->table[kPluginOnDestroy])(plugin);
        return;
    }
    /* The destroy face is the second base: its table address follows the first one. */
    Object* destroyFace = (Object*)((char*)plugin + sizeof(void*));
    ((VoidCall)destroyFace->table[kDestroyOnDestroy])(destroyFace);
}

/* Sends the destroy event through one table; the service must be torn down and no longer handed
 * out, and the plug-in object must live on. The same event through the other table then finds
 * nothing left to end. */
static void CheckDestroy(Object* plugin, Container* container, DestroyWay way) {
    const Slot* table = plugin->table;
    const LONG lookups = container->deviceMgrLookups;
    DeliverDestroy(plugin, way);
    printf("%-64s %s\n", way == kThroughMainTable ? "plug-in slot 11 OnDestroy" : "destroy face slot 0 OnDestroy",
           "returned");
    CheckInt("  the teardown looked for the device manager again", container->deviceMgrLookups, lookups + 1);
    Object* after = (Object*)&g_mismatches;
    CheckInt("  slot 5 QueryInterface(0x4003) afterwards",
             ((QueryInterfaceCall)table[kPluginQueryInterface])(plugin, 0x4003, (void**)&after), 0);
    const bool untouched = after == (Object*)&g_mismatches;
    Check(untouched, "    out pointer left as it was", untouched ? "yes" : "no");
    CheckText("  slot 9 GetName afterwards (the object lives on)", ((TextCall)table[kPluginGetName])(plugin),
              "DialUpPlugin");

    DeliverDestroy(plugin, way == kThroughMainTable ? kThroughDestroyFace : kThroughMainTable);
    printf("%-64s %s\n", "  then OnDestroy through the other table", "returned");
    CheckInt("  it found nothing left to end", container->deviceMgrLookups, lookups + 1);
}

int main(int argc, char** argv) {
    char path[MAX_PATH * 2];
    if (argc > 1) {
        snprintf(path, sizeof(path), "%s", argv[1]);
    } else if (!ModuleBesideThisProgram(path, sizeof(path))) {
        printf("cannot find this program's own path\n");
        return 1;
    }
    printf("loading %s\n", path);
    HMODULE module = LoadLibraryA(path);
    if (module == NULL) {
        printf("LoadLibraryA failed: error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    /* Through Slot, the generic function pointer type, to the real one. */
    const CreatePluginCall createPlugin = (CreatePluginCall)(Slot)GetProcAddress(module, "CreatePlugin");
    const ReleasePluginCall releasePlugin = (ReleasePluginCall)(Slot)GetProcAddress(module, "ReleasePlugin");
    Check(createPlugin != NULL, "GetProcAddress CreatePlugin", createPlugin != NULL ? "found" : "missing");
    Check(releasePlugin != NULL, "GetProcAddress ReleasePlugin", releasePlugin != NULL ? "found" : "missing");
    if (createPlugin == NULL || releasePlugin == NULL) {
        FreeLibrary(module);
        return 1;
    }

    Object* plugin = createPlugin();
    CheckPointer("CreatePlugin", plugin, false);
    if (plugin == NULL) {
        FreeLibrary(module);
        return 1;
    }
    CheckInt("CreatePlugin again gives the same object", createPlugin() == plugin, 1);
    const Slot* table = plugin->table;

    ((VoidCall)table[kPluginRelease])(plugin); /* ignored by the plug-in */
    CheckInt("plug-in slot 0 Release, then slot 1 GetErrorCode", ((IntCall)table[kPluginGetErrorCode])(plugin), 0);
    CheckText("plug-in slot 7 GetGUID", ((TextCall)table[kPluginGetGUID])(plugin), kPluginGuid);
    CheckInt("plug-in slot 8 GetVersion", ((IntCall)table[kPluginGetVersion])(plugin), 257);
    CheckText("plug-in slot 9 GetName", ((TextCall)table[kPluginGetName])(plugin), "DialUpPlugin");
    CheckInt("plug-in slot 6 Reserved1", ((IntCall)table[kPluginReserved1])(plugin), 1);
    CheckInt("plug-in slot 10 Reserved2", ((IntCall)table[kPluginReserved2])(plugin), 1);

    void* out = (void*)&g_mismatches;
    CheckInt("plug-in slot 5 QueryInterface(0x4003) before Initialize",
             ((QueryInterfaceCall)table[kPluginQueryInterface])(plugin, 0x4003, &out), 0);
    Check(out == (void*)&g_mismatches, "  out pointer left as it was", out == (void*)&g_mismatches ? "yes" : "no");
    CheckInt("plug-in slot 5 QueryInterface(5)", ((QueryInterfaceCall)table[kPluginQueryInterface])(plugin, 5, &out),
             0);
    CheckPointer("  out pointer", out, true);
    CheckInt("  slot 1 GetErrorCode", ((IntCall)table[kPluginGetErrorCode])(plugin), -1);

    static Container container = {kContainerTable, 0, 0};
    ((SetContainerCall)table[kPluginSetContainer])(plugin, (Object*)&container);
    printf("%-64s %s\n", "plug-in slot 3 SetContainer(container with nothing)", "returned");
    CheckInt("plug-in slot 4 Initialize", ((IntCall)table[kPluginInitialize])(plugin), 1);
    CheckInt("  the service asked the container for the device manager", container.deviceMgrLookups, 1);

    Object* service = NULL;
    CheckInt("plug-in slot 5 QueryInterface(0x4003)",
             ((QueryInterfaceCall)table[kPluginQueryInterface])(plugin, 0x4003, (void**)&service), 1);
    CheckPointer("  service", service, false);
    CheckInt("  slot 1 GetErrorCode", ((IntCall)table[kPluginGetErrorCode])(plugin), 0);

    if (service != NULL) {
        static Handler handler = {kHandlerTable, 0, 0, {{0}}, {0}, {0}};
        static Handler witness = {kHandlerTable, 0, 0, {{0}}, {0}, {0}};
        RunService(service, &handler, &witness);
    }

    CheckDestroy(plugin, &container, kThroughMainTable);
    releasePlugin();
    printf("%-64s %s\n", "ReleasePlugin", "returned");

    /* A second lifetime, ended through the other table. */
    plugin = createPlugin();
    CheckPointer("CreatePlugin after ReleasePlugin", plugin, false);
    if (plugin != NULL) {
        table = plugin->table;
        const LONG lookups = container.deviceMgrLookups;
        ((SetContainerCall)table[kPluginSetContainer])(plugin, (Object*)&container);
        CheckInt("plug-in slot 4 Initialize", ((IntCall)table[kPluginInitialize])(plugin), 1);
        CheckInt("  the service asked the container for the device manager", container.deviceMgrLookups, lookups + 1);
        service = NULL;
        CheckInt("plug-in slot 5 QueryInterface(0x4003)",
                 ((QueryInterfaceCall)table[kPluginQueryInterface])(plugin, 0x4003, (void**)&service), 1);
        CheckPointer("  service", service, false);
        CheckDestroy(plugin, &container, kThroughDestroyFace);
        releasePlugin();
        printf("%-64s %s\n", "ReleasePlugin", "returned");
    }
    FreeLibrary(module);

    printf("%s: %d mismatch%s\n", g_mismatches == 0 ? "PASSED" : "FAILED", g_mismatches, g_mismatches == 1 ? "" : "es");
    return g_mismatches == 0 ? 0 : 1;
}
