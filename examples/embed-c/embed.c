/*
 * A host written in C that embeds the dial-up plug-in: it loads the module, gives it a container
 * with the sibling services it asks for (a device manager with one modem, a network service that
 * says packet service is usable, a UMTS device product), registers an event handler that prints
 * every message and status record, dials the profile "UMTS" on the simulated modem, hangs up and
 * tears down. Usage: embed-c [path of the plug-in module]
 *
 * C99 and POSIX (dlopen, a pthread mutex); DialUpPluginC.h brings the tables and records,
 * DialUpMessages.h (the meaning of every code), DialUpVersion.h and DialUpSettings.h.
 */
#include <DialUpPluginC.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#ifdef _WIN32
#include <windows.h>
#define LOAD(path) ((void*)LoadLibraryA(path))
#define SYMBOL(module, name) ((void*)GetProcAddress((HMODULE)(module), name))
#define UNLOAD(module) FreeLibrary((HMODULE)(module))
#else
#include <dlfcn.h>
#include <pthread.h>
/* RTLD_NOW resolves the module's symbols during the load, so an unresolved one fails here and not
   in the middle of a call. RTLD_LOCAL keeps its symbols from being used to resolve those of
   modules loaded later. */
#define LOAD(path) dlopen(path, RTLD_NOW | RTLD_LOCAL)
#define SYMBOL(module, name) dlsym(module, name)
#define UNLOAD(module) dlclose(module)
#endif

static void Wait(int ms) {
#ifdef _WIN32
    Sleep((DWORD)ms);
#else
    /* The nanosecond part has to stay below one billion, so whole seconds are split off: 1500 ms
       becomes 1 s and 500000000 ns. */
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
#endif
}

/* UTF-16 text to ASCII for printing; other characters show as '?'. */
static const char* Ascii(const DialUpWideChar* text, char* out, size_t size) {
    size_t i = 0;
    for (; text != NULL && text[i] != 0 && i + 1 < size; ++i) out[i] = text[i] < 128 ? (char)text[i] : '?';
    out[i] = '\0';
    return out;
}
static void PutWide(DialUpWideChar* field, size_t units, const char* text) {
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < units; ++i) field[i] = (DialUpWideChar)(unsigned char)text[i];
    field[i] = 0;
}

/* ---- the last connection state, written on the plug-in's threads, read by main ---- */
#ifdef _WIN32
static SRWLOCK g_stateLock = SRWLOCK_INIT;
#define LOCK_STATE() AcquireSRWLockExclusive(&g_stateLock)
#define UNLOCK_STATE() ReleaseSRWLockExclusive(&g_stateLock)
#else
static pthread_mutex_t g_stateLock = PTHREAD_MUTEX_INITIALIZER;
#define LOCK_STATE() pthread_mutex_lock(&g_stateLock)
#define UNLOCK_STATE() pthread_mutex_unlock(&g_stateLock)
#endif
static int g_lastState = DIALUP_STATE_NONE;
static void SetState(int state) {
    LOCK_STATE();
    g_lastState = state;
    UNLOCK_STATE();
}
static int LastState(void) {
    int state;
    LOCK_STATE();
    state = g_lastState;
    UNLOCK_STATE();
    return state;
}

/* ---- the event handler: what the plug-in tells the host, from its two delivery threads ---- */
static int32_t DIALUP_CALL OnStatus(DialUpEventHandler* self, DialUpStatus* status) {
    char name[256];
    bool more;
    (void)self;
    for (more = status->table->MoveFirst(status); more; more = status->table->MoveNext(status)) {
        const int state = status->table->GetConnectState(status);
        SetState(state);
        printf("status   %s: state %d (%s)\n", Ascii(status->table->GetProfileName(status), name, sizeof name),
               state, DialUpStateMeaning(state) != NULL ? DialUpStateMeaning(state) : "?");
    }
    fflush(stdout);
    return 0;
}
/* A four-digit code of the plug-in's, or the dial-up library's text for a failed dial. */
static int32_t DIALUP_CALL OnMessage(DialUpEventHandler* self, const DialUpWideChar* message) {
    char text[512];
    const int code = DialUpMessageCodeOf(message);
    (void)self;
    if (code != 0) {
        printf("message  %d  %s\n", code, DialUpMessageMeaning(code));
    } else {
        printf("message  error text: %s\n", Ascii(message, text, sizeof text));
    }
    fflush(stdout);
    return 0;
}
static const DialUpEventHandlerTable kHandlerTable = {OnStatus, OnMessage};
static DialUpEventHandler g_handler = {&kHandlerTable};

/* ---- the sibling services ---- */
static DialUpDeviceInitializeEvent* g_initSink;
/* The services are static objects, so a release has nothing to free. */
static void DIALUP_CALL Ignore(void* self) { (void)self; }
static int32_t DIALUP_CALL NoError(void* self) { (void)self; return 0; }
/* Accepts the sink and forgets it, as this host sends no such events. It fills two neighbouring
   slots of the table. */
static int32_t DIALUP_CALL AddMgrSink(DialUpDeviceMgr* s, DialUpDeviceMgrEvent* e) { (void)s; (void)e; return 0; }
/* Keeps the sink without owning it, so that main can announce the modem through it after
   Initialize. */
static int32_t DIALUP_CALL AddInitSink(DialUpDeviceMgr* s, DialUpDeviceInitializeEvent* e) {
    (void)s;
    g_initSink = e;
    return 0;
}
static int32_t DIALUP_CALL DropInitSink(DialUpDeviceMgr* s, DialUpDeviceInitializeEvent* e) {
    (void)s;
    /* Dropping a sink other than the stored one leaves the stored one in place. */
    if (g_initSink == e) g_initSink = NULL;
    return 0;
}
static bool DIALUP_CALL PortInfo(DialUpDeviceMgr* self, int32_t kind, DialUpDevicePort* out) {
    (void)self;
    /* Cleared before the kind is tested, so a refused kind also leaves a zeroed record behind. */
    memset(out, 0, sizeof *out);
    if (kind != DIALUP_C_PORT_KIND_MODEM) return false;
    strcpy(out->szDeviceName, "Simulated Modem");
    out->iPortNo = 3;
    return true;
}
static const DialUpDeviceMgrTable kDeviceMgrTable = {
    (void(DIALUP_CALL*)(DialUpDeviceMgr*))Ignore, (int32_t(DIALUP_CALL*)(DialUpDeviceMgr*))NoError, AddMgrSink,
    AddMgrSink, AddInitSink, DropInitSink, PortInfo};
static DialUpDeviceMgr g_deviceMgr = {&kDeviceMgrTable};

static int32_t DIALUP_CALL Umts(DialUpDeviceProduct* self) { (void)self; return DIALUP_C_PRODUCT_TYPE_UMTS; }
static const DialUpDeviceProductTable kProductTable = {
    (void(DIALUP_CALL*)(DialUpDeviceProduct*))Ignore, (int32_t(DIALUP_CALL*)(DialUpDeviceProduct*))NoError, Umts};
static DialUpDeviceProduct g_product = {&kProductTable};

/* Fills the last two slots of the table, so both queries get the same answer. Either pointer may
   be null. */
static int32_t DIALUP_CALL Usable(DialUpNetSrv* self, int32_t* status, int32_t* second) {
    (void)self;
    if (status) *status = DIALUP_C_SERVICE_STATUS_USABLE;
    if (second) *second = 0;
    return 0;
}
static const DialUpNetSrvTable kNetSrvTable = {(void(DIALUP_CALL*)(DialUpNetSrv*))Ignore,
                                               (int32_t(DIALUP_CALL*)(DialUpNetSrv*))NoError, Usable, Usable};
static DialUpNetSrv g_netSrv = {&kNetSrvTable};

/* Hands out the three services; everything else stays absent (*out left null). */
static int32_t DIALUP_CALL GetInterface(DialUpContainer* self, const char* id, int32_t number, void** out) {
    (void)self;
    /* The device manager and the device product share one plug-in id, so only the interface number
       tells them apart. The result is 0 even when nothing matches; the caller has to preset *out
       to null and test it afterwards. */
    if (strcmp(id, DIALUP_C_DEVICEMGR_GUID) == 0 && number == DIALUP_C_DEVICEMGR_INTERFACE_NO) *out = &g_deviceMgr;
    if (strcmp(id, DIALUP_C_DEVICEMGR_GUID) == 0 && number == DIALUP_C_DEVICEPRODUCT_INTERFACE_NO) *out = &g_product;
    if (strcmp(id, DIALUP_C_NETSRV_GUID) == 0 && number == DIALUP_C_NETSRV_INTERFACE_NO) *out = &g_netSrv;
    return 0;
}
static const DialUpContainerTable kContainerTable = {GetInterface};
static DialUpContainer g_container = {&kContainerTable};

/* ---- the plug-in's own settings: a fixed table here, the host's settings store in a real host ---- */
static const char* const kSettings[][3] = {
    {"PhoneDialUp", "active", "0"}, /* "1" would have the plug-in stop the host's AT sender around a dial */
    {"DoublePdp", "DoublePdp", "false"},
};
static int ReadSetting(void* context, const char* section, const char* key, char* buffer, int capacity) {
    size_t i;
    (void)context;
    for (i = 0; i < sizeof kSettings / sizeof kSettings[0]; ++i) {
        if (strcmp(kSettings[i][0], section) == 0 && strcmp(kSettings[i][1], key) == 0) {
            const int length = (int)strlen(kSettings[i][2]);
            if (buffer != NULL) memcpy(buffer, kSettings[i][2], (size_t)(length < capacity ? length : capacity));
            return length;
        }
    }
    return 0; /* not set: the plug-in's default */
}

/* Waits (bounded) until the last status record has the state wanted. */
static bool WaitForState(int state, int boundMs) {
    int waited;
    for (waited = 0; waited < boundMs; waited += 10) {
        if (LastState() == state) return true;
        Wait(10);
    }
    return LastState() == state;
}

/* The loader hands out addresses as data pointers; copied, not cast, to stay within ISO C. */
static void* Symbol(void* module, const char* name, void* function, size_t size) {
    void* symbol = SYMBOL(module, name);
    if (symbol != NULL) memcpy(function, &symbol, size);
    return symbol;
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : DIALUP_EXAMPLE_PLUGIN;
    void* module = LOAD(path);
    if (module == NULL) {
        fprintf(stderr, "cannot load the plug-in %s\n", path);
        return 1;
    }
    /* 1. The three functions the module exports. */
    DialUpCreatePluginFunction create = NULL;
    DialUpReleasePluginFunction release = NULL;
    DialUpSetSettingsSourceFunction setSettings = NULL;
    Symbol(module, DIALUP_C_CREATE_PLUGIN_NAME, &create, sizeof create);
    Symbol(module, DIALUP_C_RELEASE_PLUGIN_NAME, &release, sizeof release);
    Symbol(module, DIALUP_SET_SETTINGS_SOURCE_NAME, &setSettings, sizeof setSettings);
    DialUpPlugin* plugin = create != NULL && release != NULL && setSettings != NULL ? create() : NULL;
    if (plugin == NULL) {
        fprintf(stderr, "%s is not a plug-in module\n", path);
        return 1;
    }
    /* 2. Refuse a plug-in of another major version: its tables are not the ones compiled here. */
    const int32_t version = plugin->table->GetVersion(plugin);
    if (DIALUP_VERSION_MAJOR_OF(version) != DIALUP_VERSION_MAJOR) {
        fprintf(stderr, "the plug-in is version %d.%d; this host needs %d.x\n", (int)DIALUP_VERSION_MAJOR_OF(version),
                (int)DIALUP_VERSION_MINOR_OF(version), DIALUP_VERSION_MAJOR);
        release();
        return 1;
    }
    /* 3. Its settings, its container, then the service. */
    setSettings(ReadSetting, NULL);
    plugin->table->SetContainer(plugin, &g_container);
    void* found = NULL;
    if (plugin->table->Initialize(plugin) != 1 ||
        plugin->table->QueryInterface(plugin, DIALUP_C_SERVICE_INTERFACE_NO, &found) != 1 || found == NULL) {
        fprintf(stderr, "the plug-in gives no dial-up service\n");
        return 1;
    }
    DialUpService* service = (DialUpService*)found;
    printf("plug-in  %s version %d.%d\n", plugin->table->GetName(plugin), (int)DIALUP_VERSION_MAJOR_OF(version),
           (int)DIALUP_VERSION_MINOR_OF(version));
    /* 4. The handler, then the device manager's news that the modem is ready. */
    service->table->RegisterNetConnectEvent(service, &g_handler);
    if (g_initSink != NULL) g_initSink->table->OnDeviceInitializeEvent(g_initSink, DIALUP_C_EVENT_INIT_DEV_SUCCESS, NULL);

    /* 5. Dial, wait for the connection, hang up, wait for its end (each wait bounded). */
    DialUpProfileData profile;
    memset(&profile, 0, sizeof profile);
    PutWide(profile.wszProfileName, 256, "UMTS");
    PutWide(profile.wszPhoneNumber, 32, "*99#");
    PutWide(profile.wszApn, 128, "internet");
    int result = 0;
    if (!service->table->Connect(service, &profile, 0) || !WaitForState(DIALUP_C_STATE_CONNECTED, 20000)) {
        fprintf(stderr, "the dial did not come up\n");
        result = 1;
    } else if (service->table->Disconnect(service, profile.wszProfileName) != 1 ||
               !WaitForState(DIALUP_C_STATE_DISCONNECTED, 20000)) {
        fprintf(stderr, "the hang-up did not end the connection\n");
        result = 1;
    }
    /* 6. Tear down: no handler calls after UnRegister returns; the settings after ReleasePlugin. */
    service->table->UnRegisterNetConnectEvent(service, &g_handler);
    DialUpDestroyEvent* destroy = DialUpPluginDestroyFace(plugin);
    destroy->table->OnDestroy(destroy);
    release();
    setSettings(NULL, NULL);
    UNLOAD(module);
    printf(result == 0 ? "done: dialled, hung up, torn down\n" : "failed\n");
    return result;
}
