/*
 * A host written in plain C that runs the plug-in over the remote-access backend, on the scripted
 * stand-in rasapi32.dll: it dials and hangs up through the plug-in's service and checks the
 * messages and the status records the plug-in hands its event handler.
 *
 * How the plug-in comes to bind to bin/ras/OSDialUp.dll and not the simulator's bin/OSDialUp.dll:
 * the loader resolves a DLL's imports by module name from the modules already loaded first, in
 * whatever directory they were found. So this program (which lives in bin/ras) loads
 * bin/ras/OSDialUp.dll and bin/ras/OSAdapt.dll by full path BEFORE it loads bin/DialUpPlugin.dll,
 * and loads the plug-in with LOAD_WITH_ALTERED_SEARCH_PATH, under which the plug-in's own
 * directory, bin/, would otherwise give it the simulator. That this held is checked below: the
 * OSDialUp.dll loaded is the one from bin/ras, and the stand-in saw the dial.
 *
 * Exits 0 and prints "PASSED: 0 mismatches" when everything answers as expected.
 */
#include <windows.h>

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "DialUpPluginC.h"

/* The stand-in's controls used here (see stand_in/RasStandIn.h). */
typedef struct StandInStep {
    DWORD dwState;
    DWORD dwError;
    DWORD dwDelayMs;
} StandInStep;
typedef void(WINAPI* StandInResetCall)(void);
typedef void(WINAPI* StandInSetScriptCall)(const StandInStep* steps, int count);
typedef void(WINAPI* StandInSetHangUpLingerCall)(DWORD ms);

/* Raised by Check alone; it decides the last line printed and the exit code. */
static int g_mismatches = 0;

/* Prints one line for each check, passed or not, and counts a failure without stopping, so a
   single run shows all the mismatches it reaches. */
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

/* ---- the host services a dial asks for: the modem's port, the network's state ---- */
static const char* const kModemName = "Stand-in Modem";

/* The device manager is a static object with no reference count, so a release has nothing to free.
   The same holds for the network service below. */
static void DIALUP_CALL DeviceMgrRelease(DialUpDeviceMgr* self) { (void)self; }
static int32_t DIALUP_CALL DeviceMgrGetErrorCode(DialUpDeviceMgr* self) {
    (void)self;
    return 0;
}
static int32_t DIALUP_CALL DeviceMgrRegisterEvent(DialUpDeviceMgr* self, DialUpDeviceMgrEvent* sink) {
    (void)self;
    (void)sink;
    return 1;
}
static int32_t DIALUP_CALL DeviceMgrRegisterInitializeEvent(DialUpDeviceMgr* self, DialUpDeviceInitializeEvent* sink) {
    (void)self;
    (void)sink;
    return 1;
}
static bool DIALUP_CALL DeviceMgrGetPortInfo(DialUpDeviceMgr* self, int32_t portKind, DialUpDevicePort* out) {
    (void)self;
    if (out == NULL || portKind != DIALUP_C_PORT_KIND_MODEM) {
        return false;
    }
    /* Zeroed first, so the fields not set here reach the plug-in as 0 and not as leftovers in its
       buffer. */
    memset(out, 0, sizeof(*out));
    snprintf(out->szDeviceName, sizeof(out->szDeviceName), "%s", kModemName);
    out->iPortNo = 3;
    return true;
}
/* The entries are matched by position, so they must follow the order of the members in
   DialUpDeviceMgrTable. Each registering function fills two neighbouring slots, because it keeps
   no sink and answers 1 whatever it is given. */
static const DialUpDeviceMgrTable kDeviceMgrTable = {
    DeviceMgrRelease,         DeviceMgrGetErrorCode,          DeviceMgrRegisterEvent, DeviceMgrRegisterEvent,
    DeviceMgrRegisterInitializeEvent, DeviceMgrRegisterInitializeEvent, DeviceMgrGetPortInfo};
static DialUpDeviceMgr g_deviceMgr = {&kDeviceMgrTable};

static void DIALUP_CALL NetSrvRelease(DialUpNetSrv* self) { (void)self; }
static int32_t DIALUP_CALL NetSrvGetErrorCode(DialUpNetSrv* self) {
    (void)self;
    return 0;
}
/* Either pointer may be null; the service is reported as usable whenever there is a place to write
   it. */
static int32_t DIALUP_CALL NetSrvGetServiceStatus(DialUpNetSrv* self, int32_t* status, int32_t* second) {
    (void)self;
    if (status != NULL) {
        *status = DIALUP_C_SERVICE_STATUS_USABLE;
    }
    if (second != NULL) {
        *second = 0;
    }
    return 1;
}
static int32_t DIALUP_CALL NetSrvGetNetworkMode(DialUpNetSrv* self, int32_t* mode, int32_t* second) {
    (void)self;
    if (mode != NULL) {
        *mode = 0;
    }
    if (second != NULL) {
        *second = 0;
    }
    return 1;
}
static const DialUpNetSrvTable kNetSrvTable = {NetSrvRelease, NetSrvGetErrorCode, NetSrvGetServiceStatus,
                                               NetSrvGetNetworkMode};
static DialUpNetSrv g_netSrv = {&kNetSrvTable};

/* The plug-in finds its host services here. The identifier and the interface number must both
   match; anything else leaves null in the out pointer and returns 0. The pointers given out refer
   to static objects, so they stay valid for the whole run. */
static int32_t DIALUP_CALL ContainerGetInterface(DialUpContainer* self, const char* pluginId, int32_t interfaceNo,
                                                 void** out) {
    (void)self;
    if (out == NULL) {
        return 0;
    }
    *out = NULL;
    if (pluginId != NULL && strcmp(pluginId, DIALUP_C_DEVICEMGR_GUID) == 0 &&
        interfaceNo == DIALUP_C_DEVICEMGR_INTERFACE_NO) {
        *out = &g_deviceMgr;
    } else if (pluginId != NULL && strcmp(pluginId, DIALUP_C_NETSRV_GUID) == 0 &&
               interfaceNo == DIALUP_C_NETSRV_INTERFACE_NO) {
        *out = &g_netSrv;
    }
    return *out != NULL ? 1 : 0;
}
static const DialUpContainerTable kContainerTable = {ContainerGetInterface};

/* ---- an event handler that keeps what it is told ---- */
#define kMaxSeen 48

/* The table must stay the first member: the plug-in holds this object as a DialUpEventHandler
   pointer, and the callbacks cast that pointer back to Handler. The counts go on rising past
   kMaxSeen, while the arrays keep only the first 48 entries, so readers must check both limits. */
typedef struct Handler {
    const DialUpEventHandlerTable* table;
    volatile LONG messages;
    volatile LONG statuses;
    char messageText[kMaxSeen][16];
    int32_t states[kMaxSeen];
    char profiles[kMaxSeen][32];
} Handler;

/* Copies UTF-16 text into a char buffer that always ends in a zero, with each unit from 0x80 up
   turned into a question mark. At most capacity - 1 characters are kept, so a message is cut at 15
   and a profile name at 31. Null text gives an empty string; capacity must be at least 1. */
static void Narrow(const DialUpWideChar* text, char* out, size_t capacity) {
    size_t i = 0;
    for (; text != NULL && text[i] != 0 && i + 1 < capacity; ++i) {
        out[i] = text[i] < 0x80 ? (char)text[i] : '?';
    }
    out[i] = '\0';
}

/* Called on the plug-in's delivery threads, one call at a time; each entry is written before its
 * count is raised. */
static int32_t DIALUP_CALL HandlerOnStatus(DialUpEventHandler* self, DialUpStatus* status) {
    Handler* handler = (Handler*)self;
    const LONG index = handler->statuses;
    if (index < kMaxSeen && status != NULL) {
        handler->states[index] = status->table->GetConnectState(status);
        Narrow(status->table->GetProfileName(status), handler->profiles[index], sizeof(handler->profiles[index]));
    }
    /* The count is raised even when nothing was stored. The interlocked call also makes the entry
       above visible to the thread that polls the count in WaitForState. */
    InterlockedIncrement(&handler->statuses);
    return 0;
}

static int32_t DIALUP_CALL HandlerOnMessage(DialUpEventHandler* self, const DialUpWideChar* message) {
    Handler* handler = (Handler*)self;
    const LONG index = handler->messages;
    if (index < kMaxSeen) {
        Narrow(message, handler->messageText[index], sizeof(handler->messageText[index]));
    }
    InterlockedIncrement(&handler->messages);
    return 0;
}
static const DialUpEventHandlerTable kHandlerTable = {HandlerOnStatus, HandlerOnMessage};

/* Waits (bounded) until the handler has seen a status of that state after `from`. */
static bool WaitForState(Handler* handler, LONG from, int32_t state) {
    const ULONGLONG deadline = GetTickCount64() + 20000;
    for (;;) {
        /* The count is read once for each pass, so the loop below looks only at entries that were
           complete at that moment. */
        const LONG seen = handler->statuses;
        for (LONG i = from; i < seen && i < kMaxSeen; ++i) {
            if (handler->states[i] == state) {
                return true;
            }
        }
        /* Tested after the scan, so the entries are looked at least once, and a state that arrives
           during the last sleep is still found. */
        if (GetTickCount64() > deadline) {
            return false;
        }
        Sleep(1);
    }
}

/* Widens character by character, so the text has to be plain ASCII. The size is in units and
   includes the ending zero: a field of 32 units takes 31 characters and cuts the rest. */
static void SetWide(DialUpWideChar* field, size_t units, const char* text) {
    size_t i = 0;
    for (; text[i] != 0 && i + 1 < units; ++i) {
        field[i] = (DialUpWideChar)text[i];
    }
    field[i] = 0;
}

/* The directory of this program, with its trailing separator. */
static bool OwnDirectory(wchar_t* path, DWORD capacity) {
    const DWORD length = GetModuleFileNameW(NULL, path, capacity);
    /* A length equal to the capacity means the path was cut short, and a cut path would name the
       wrong directory. */
    if (length == 0 || length >= capacity) {
        return false;
    }
    wchar_t* slash = wcsrchr(path, L'\\');
    wchar_t* other = wcsrchr(path, L'/');
    /* The path may mix both separators, so the later one wins: in C:\a/b\c.exe that is the
       backslash before c.exe. */
    if (other != NULL && (slash == NULL || other > slash)) {
        slash = other;
    }
    if (slash == NULL) {
        return false;
    }
    slash[1] = 0;
    return true;
}

/* Loads by full path, so the search order plays no part in which file is taken. It returns null
   when the path does not fit the buffer or the load fails; the caller owns the module and frees
   it. */
static HMODULE LoadFrom(const wchar_t* directory, const wchar_t* name, DWORD flags) {
    wchar_t path[MAX_PATH * 2];
    if (swprintf(path, sizeof(path) / sizeof(path[0]), L"%ls%ls", directory, name) < 0) {
        return NULL;
    }
    HMODULE module = LoadLibraryExW(path, NULL, flags);
    printf("loading %ls: %s\n", path, module != NULL ? "loaded" : "failed");
    return module;
}

static void RunDial(DialUpService* service, Handler* handler, HMODULE standIn) {
    const StandInResetCall reset = (StandInResetCall)(void (*)(void))GetProcAddress(standIn, "RasStandIn_Reset");
    const StandInSetScriptCall setScript =
        (StandInSetScriptCall)(void (*)(void))GetProcAddress(standIn, "RasStandIn_SetScript");
    const StandInSetHangUpLingerCall setLinger =
        (StandInSetHangUpLingerCall)(void (*)(void))GetProcAddress(standIn, "RasStandIn_SetHangUpLinger");
    Check(reset != NULL && setScript != NULL && setLinger != NULL, "the stand-in's controls", reset ? "found" : "missing");
    if (reset == NULL || setScript == NULL || setLinger == NULL) {
        return;
    }
    /* RASCS_ states, in the order a modem dial reports them. */
    static const StandInStep kScript[] = {
        {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {14, 0, 1}, {0x2000, 0, 1},
    };
    static const char* const kMessages[] = {"7500", "7501", "7502", "7503", "7504", "7505", "7515", "7523"};
    setScript(kScript, (int)(sizeof(kScript) / sizeof(kScript[0])));
    setLinger(50);

    const DialUpServiceTable* table = service->table;
    CheckInt("service IsReady", table->IsReady(service), 1);
    CheckInt("service RegisterNetConnectEvent(handler)",
             table->RegisterNetConnectEvent(service, (DialUpEventHandler*)handler), 1);

    static DialUpProfileData profile;
    memset(&profile, 0, sizeof(profile));
    SetWide(profile.wszProfileName, 256, "Work line");
    SetWide(profile.wszDeviceName, 256, "Stand-in Modem");
    SetWide(profile.wszUserName, 256, "alice");
    SetWide(profile.wszPassword, 256, "Secr3tPw");
    SetWide(profile.wszPhoneNumber, 32, "*99#");
    /* Connect type 0: a modem dial, on the modem the device manager names, reported step by step. */
    const LONG firstMessage = handler->messages;
    const LONG firstStatus = handler->statuses;
    table->Connect(service, &profile, 0);
    const bool dialled = WaitForState(handler, firstStatus, DIALUP_C_STATE_DIALLED);
    Check(dialled, "status record: dialled", dialled ? "yes" : "not within 20 s");
    const LONG messages = handler->messages - firstMessage;
    CheckInt("messages of the dial", messages, (long long)(sizeof(kMessages) / sizeof(kMessages[0])));
    for (LONG i = 0; i < messages && i < (LONG)(sizeof(kMessages) / sizeof(kMessages[0])); ++i) {
        char what[64];
        snprintf(what, sizeof(what), "  message %ld (expected %s)", (long)i, kMessages[i]);
        Check(strcmp(handler->messageText[firstMessage + i], kMessages[i]) == 0, what,
              handler->messageText[firstMessage + i]);
    }
    for (LONG i = firstStatus; i < handler->statuses && i < kMaxSeen; ++i) {
        if (handler->states[i] == DIALUP_C_STATE_DIALLED) {
            Check(strcmp(handler->profiles[i], "Work line") == 0, "  its profile", handler->profiles[i]);
        }
    }

    /* The service's list follows the system's connection event, which comes on a thread of its
       own and may come after the dial's last report: the list is read once the host has been
       told the connection is up. */
    const bool listed = WaitForState(handler, firstStatus, DIALUP_C_STATE_CONNECTED);
    Check(listed, "status record: connected", listed ? "yes" : "not within 20 s");
    DialUpStatus* status = table->GetConnectStatus(service);
    Check(status != NULL, "service GetConnectStatus", status != NULL ? "a status set" : "null");
    if (status != NULL) {
        char name[32];
        CheckInt("  MoveFirst", status->table->MoveFirst(status), 1);
        Narrow(status->table->GetProfileName(status), name, sizeof(name));
        Check(strcmp(name, "Work line") == 0, "  profile", name);
        CheckInt("  state", status->table->GetConnectState(status), DIALUP_C_STATE_CONNECTED);
        status->table->Release(status);
    }

    static DialUpWideChar profileName[256];
    SetWide(profileName, 256, "Work line");
    const LONG beforeHangUp = handler->statuses;
    table->Disconnect(service, profileName);
    const bool down = WaitForState(handler, beforeHangUp, DIALUP_C_STATE_DISCONNECTED);
    Check(down, "status record after Disconnect: disconnected", down ? "yes" : "not within 20 s");
    status = table->GetConnectStatus(service);
    Check(status == NULL, "service GetConnectStatus after Disconnect", status == NULL ? "null" : "a status set");
    if (status != NULL) {
        status->table->Release(status);
    }
    CheckInt("service UnRegisterNetConnectEvent(handler)",
             table->UnRegisterNetConnectEvent(service, (DialUpEventHandler*)handler), 1);
    reset();
}

int main(void) {
    wchar_t directory[MAX_PATH * 2];
    wchar_t parent[MAX_PATH * 2];
    if (!OwnDirectory(directory, MAX_PATH * 2)) {
        printf("cannot find this program's own directory\n");
        return 1;
    }
    /* The result is, for example, C:\x\bin\ras\..\, which leads to bin without cutting the text. */
    if (swprintf(parent, MAX_PATH * 2, L"%ls..\\", directory) < 0) {
        return 1;
    }
    HMODULE dialUp = LoadFrom(directory, L"OSDialUp.dll", 0);
    HMODULE adapt = LoadFrom(directory, L"OSAdapt.dll", 0);
    HMODULE plugin = LoadFrom(parent, L"DialUpPlugin.dll", LOAD_WITH_ALTERED_SEARCH_PATH);
    if (dialUp == NULL || adapt == NULL || plugin == NULL) {
        printf("FAILED: a module did not load (error %lu)\n", (unsigned long)GetLastError());
        return 1;
    }
    Check(GetModuleHandleW(L"OSDialUp.dll") == dialUp, "the plug-in's OSDialUp.dll is bin/ras's",
          GetModuleHandleW(L"OSDialUp.dll") == dialUp ? "yes" : "no");
    /* Asks for the module already loaded and does not load one, so it shows which rasapi32.dll
       this process really has. The system's library has no RasStandIn_Reset export, which tells
       the two apart. */
    HMODULE standIn = GetModuleHandleW(L"rasapi32.dll");
    const bool scripted = standIn != NULL && GetProcAddress(standIn, "RasStandIn_Reset") != NULL;
    Check(scripted, "rasapi32.dll is the stand-in", scripted ? "yes" : "no");

    const DialUpCreatePluginFunction createPlugin =
        (DialUpCreatePluginFunction)(void (*)(void))GetProcAddress(plugin, DIALUP_C_CREATE_PLUGIN_NAME);
    const DialUpReleasePluginFunction releasePlugin =
        (DialUpReleasePluginFunction)(void (*)(void))GetProcAddress(plugin, DIALUP_C_RELEASE_PLUGIN_NAME);
    if (createPlugin == NULL || releasePlugin == NULL || !scripted) {
        printf("FAILED: entry points or stand-in missing\n");
        return 1;
    }
    DialUpPlugin* object = createPlugin();
    if (object == NULL) {
        printf("FAILED: CreatePlugin gave null\n");
        return 1;
    }
    static DialUpContainer container = {&kContainerTable};
    /* The container is handed over before Initialize, so the plug-in can already ask it for the
       device manager and the network service while it starts. */
    object->table->SetContainer(object, &container);
    CheckInt("plug-in Initialize", object->table->Initialize(object), 1);
    DialUpService* service = NULL;
    CheckInt("plug-in QueryInterface(service)",
             object->table->QueryInterface(object, DIALUP_C_SERVICE_INTERFACE_NO, (void**)&service), 1);
    if (service != NULL) {
        /* Static, so both counts start at zero and the object outlives any delivery thread that
           still holds its address. */
        static Handler handler;
        handler.table = &kHandlerTable;
        RunDial(service, &handler, standIn);
    }
    /* The object is destroyed and the plug-in released while its code is still loaded; the modules
       then go in the reverse order of loading, the plug-in before the two DLLs it was bound to. */
    DialUpPluginDestroyFace(object)->table->OnDestroy(DialUpPluginDestroyFace(object));
    releasePlugin();
    FreeLibrary(plugin);
    FreeLibrary(adapt);
    FreeLibrary(dialUp);
    printf("%s: %d mismatch%s\n", g_mismatches == 0 ? "PASSED" : "FAILED", g_mismatches, g_mismatches == 1 ? "" : "es");
    return g_mismatches == 0 ? 0 : 1;
}
