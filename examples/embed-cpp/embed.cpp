// A host written in C++ that embeds the dial-up plug-in: it loads the module, gives it a
// container with the sibling services it asks for (a device manager with one modem, a network
// service that says packet service is usable, a UMTS device product), registers an event handler
// that prints every message and status record, dials the profile "UMTS" on the simulated modem,
// hangs up and tears down. Usage: embed-cpp [path of the plug-in module]
//
// C++11 or later is enough for the headers; the example uses C++17.
#include <DialUpAbi.h>
#include <DialUpMessages.h>
#include <DialUpSettings.h>
#include <DialUpVersion.h>
#include <Interface/IDeviceMgr.h>
#include <Interface/IDialUpService.h>
#include <Interface/INetSrv.h>
#include <Interface/PluginIds.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// A null text gives an empty string. The test is made per UTF-16 unit, so a character outside the
// basic plane, such as an emoji, prints as two question marks.
std::string Ascii(const WideChar* text) {
    std::string out;
    for (size_t i = 0; text != nullptr && text[i] != 0; ++i) out += text[i] < 128 ? static_cast<char>(text[i]) : '?';
    return out;
}
// N comes from the array itself, so the bound can't disagree with the field. A text of N or more
// characters is cut to N - 1, leaving room for the terminator.
template <size_t N>
void PutWide(WideChar (&field)[N], const char* text) {
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < N; ++i) field[i] = static_cast<unsigned char>(text[i]);
    field[i] = 0;
}

// Prints what the plug-in reports, and lets main wait for a connection state.
class CHandler : public INetConnectEvent {
public:
    int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus* status) override {
        for (bool more = status->MoveFirst(); more; more = status->MoveNext()) {
            std::printf("status   %s: state %d\n", Ascii(status->GetProfileName()).c_str(), status->GetConnectState());
            std::lock_guard<std::mutex> lock(m_mutex);
            m_iState = status->GetConnectState();
            m_changed.notify_all();
        }
        std::fflush(stdout);
        return 0;
    }
    // A four-digit code of the plug-in's, or the dial-up library's text for a failed dial.
    int32_t DIALUP_CALL OnNetConnectMessage(const WideChar* message) override {
        const int code = DialUpMessageCodeOf(message);
        if (code != 0) {
            std::printf("message  %d  %s\n", code, DialUpMessageMeaning(code));
        } else {
            std::printf("message  error text: %s\n", Ascii(message).c_str());
        }
        std::fflush(stdout);
        return 0;
    }
    bool WaitForState(int32_t state, std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] { return m_iState == state; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex. It starts at none, so a wait for connected or disconnected cannot
    // succeed before a record arrives.
    int32_t m_iState = kConnectStateNone;
};

class CDeviceMgr : public IDeviceMgr {
public:
    // Nothing to free: the object is a member of the container and ends with it.
    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    int32_t DIALUP_CALL RegisterDeviceMgrEvent(IDeviceMgrEvent*) override { return 0; }
    int32_t DIALUP_CALL UnRegisterDeviceMgrEvent(IDeviceMgrEvent*) override { return 0; }
    // Keeps one sink, not owned; a later registration replaces it.
    int32_t DIALUP_CALL RegisterDeviceInitializeEvent(IDeviceInitializeEvent* sink) override {
        m_pInitSink = sink;
        return 0;
    }
    int32_t DIALUP_CALL UnRegisterDeviceInitializeEvent(IDeviceInitializeEvent* sink) override {
        // Only the stored sink is cleared, so AnnounceModem does not call one that has been
        // withdrawn.
        if (m_pInitSink == sink) m_pInitSink = nullptr;
        return 0;
    }
    bool DIALUP_CALL GetPortInfo(int32_t kind, DevicePort* out) override {
        // Zeroed before the kind is tested, so a refused kind still gives a blank record.
        std::memset(out, 0, sizeof(*out));
        if (kind != kPortKindModem) return false;
        std::strcpy(out->szDeviceName, "Simulated Modem");
        out->iPortNo = 3;
        return true;
    }
    // Tells the service the modem is initialised, as a device manager does at start-up.
    void AnnounceModem() {
        if (m_pInitSink != nullptr) m_pInitSink->OnDeviceInitializeEvent(kEventInitDevSuccess, nullptr);
    }

private:
    IDeviceInitializeEvent* m_pInitSink = nullptr;
};

class CProduct : public IDeviceProduct {
public:
    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    int32_t DIALUP_CALL GetProductType() override { return 0; }  // UMTS
};

class CNetSrv : public INetSrv {
public:
    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    int32_t DIALUP_CALL GetServiceStatus(int32_t* status, int32_t* second) override { return Answer(status, second); }
    int32_t DIALUP_CALL GetNetworkMode(int32_t* mode, int32_t* second) override { return Answer(mode, second); }

private:
    // Both queries end here and get the same value. Either pointer may be null when the caller
    // does not want that part.
    static int32_t Answer(int32_t* value, int32_t* second) {
        if (value != nullptr) *value = kServiceStatusUsable;
        if (second != nullptr) *second = 0;
        return 0;
    }
};

// Hands out the three services; everything else stays absent (*out left null).
class CContainer : public IPluginContainer {
public:
    int32_t DIALUP_CALL GetInterface(const char* id, int32_t number, void** out) override {
        // A null id becomes an empty string, and the comparisons below then go by characters, not
        // by addresses.
        const std::string plugin = id != nullptr ? id : "";
        // The cast to the exact interface comes before the conversion to void*, because the
        // receiver can only turn the pointer back into that same type. The interface number
        // separates the two services that share this plug-in id.
        if (plugin == DEVICEMGR_PLUGIN_GUID && number == kDeviceMgrInterfaceNo) *out = static_cast<IDeviceMgr*>(&m_deviceMgr);
        if (plugin == DEVICEMGR_PLUGIN_GUID && number == kDeviceProductInterfaceNo) *out = static_cast<IDeviceProduct*>(&m_product);
        if (plugin == NETSRV_PLUGIN_GUID && number == kNetSrvInterfaceNo) *out = static_cast<INetSrv*>(&m_netSrv);
        return 0;
    }
    // Held by value, so the pointers handed out stay valid just as long as the container does.
    CDeviceMgr m_deviceMgr;
    CProduct m_product;
    CNetSrv m_netSrv;
};

// The plug-in's own settings: a fixed table here, the host's settings store in a real host.
// Called from the plug-in's threads: the value's length, and the value when a buffer is given.
int ReadSetting(void*, const char* section, const char* key, char* buffer, int capacity) {
    struct Setting {
        const char* section;
        const char* key;
        const char* value;
    };
    static const Setting kSettings[] = {
        {"PhoneDialUp", "active", "0"},  // "1": stop the host's AT sender around a dial
        {"DoublePdp", "DoublePdp", "false"},
    };
    for (const Setting& setting : kSettings) {
        if (std::strcmp(setting.section, section) == 0 && std::strcmp(setting.key, key) == 0) {
            const int length = static_cast<int>(std::strlen(setting.value));
            if (buffer != nullptr) std::memcpy(buffer, setting.value, static_cast<size_t>(std::min(length, capacity)));
            return length;
        }
    }
    return 0;  // not set: the plug-in's default
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : DIALUP_EXAMPLE_PLUGIN;
#ifdef _WIN32
    HMODULE module = LoadLibraryA(path);
    auto symbol = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); };
#else
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    auto symbol = [&](const char* name) { return dlsym(module, name); };
#endif
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load the plug-in %s\n", path);
        return 1;
    }
    // 1. The three functions the module exports.
    auto create = reinterpret_cast<CreatePluginFunction>(symbol("CreatePlugin"));
    auto release = reinterpret_cast<ReleasePluginFunction>(symbol("ReleasePlugin"));
    auto setSettings = reinterpret_cast<DialUpSetSettingsSourceFunction>(symbol(DIALUP_SET_SETTINGS_SOURCE_NAME));
    IBasePlugin* plugin = create != nullptr && release != nullptr && setSettings != nullptr ? create() : nullptr;
    if (plugin == nullptr) {
        std::fprintf(stderr, "%s is not a plug-in module\n", path);
        return 1;
    }
    // 2. Refuse a plug-in of another major version: its tables are not the ones compiled here.
    const int32_t version = plugin->GetVersion();
    if (DIALUP_VERSION_MAJOR_OF(version) != DIALUP_VERSION_MAJOR) {
        std::fprintf(stderr, "the plug-in is version %d.%d; this host needs %d.x\n", DIALUP_VERSION_MAJOR_OF(version),
                     DIALUP_VERSION_MINOR_OF(version), DIALUP_VERSION_MAJOR);
        release();
        return 1;
    }
    // 3. Its settings, its container, then the service.
    setSettings(&ReadSetting, nullptr);
    CContainer container;
    CHandler handler;
    plugin->SetContainer(&container);
    void* found = nullptr;
    if (plugin->Initialize() != 1 || plugin->QueryInterface(kDialUpServiceInterfaceNo, &found) != 1 || !found) {
        std::fprintf(stderr, "the plug-in gives no dial-up service\n");
        return 1;
    }
    auto* service = static_cast<IDialUpService*>(found);
    std::printf("plug-in  %s version %d.%d\n", plugin->GetName(), DIALUP_VERSION_MAJOR_OF(version),
                DIALUP_VERSION_MINOR_OF(version));
    // 4. The handler, then the device manager's news that the modem is ready.
    service->RegisterNetConnectEvent(&handler);
    container.m_deviceMgr.AnnounceModem();

    // 5. Dial, wait for the connection, hang up, wait for its end (each wait bounded).
    ProfileData profile{};
    PutWide(profile.wszProfileName, "UMTS");
    PutWide(profile.wszPhoneNumber, "*99#");
    PutWide(profile.wszApn, "internet");
    int result = 0;
    if (!service->Connect(&profile, 0) || !handler.WaitForState(kConnectStateConnected, std::chrono::seconds(20))) {
        std::fprintf(stderr, "the dial did not come up\n");
        result = 1;
    } else if (service->Disconnect(profile.wszProfileName) != 1 ||
               !handler.WaitForState(kConnectStateDisconnected, std::chrono::seconds(20))) {
        std::fprintf(stderr, "the hang-up did not end the connection\n");
        result = 1;
    }
    // 6. Tear down: no handler calls after UnRegister returns; the settings after ReleasePlugin.
    service->UnRegisterNetConnectEvent(&handler);
    static_cast<IDestroyEvent*>(plugin)->OnDestroy();
    release();
    setSettings(nullptr, nullptr);
#ifdef _WIN32
    FreeLibrary(module);
#else
    dlclose(module);
#endif
    std::printf(result == 0 ? "done: dialled, hung up, torn down\n" : "failed\n");
    return result;
}
