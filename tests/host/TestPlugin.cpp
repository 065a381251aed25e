// A minimal plug-in module for the loader and dialup-host tests. It records the order of the
// host's calls and prints it when released, so a test of the host program can check the
// sequence from the program's output. Built a second time without ReleasePlugin.
#include <cstdio>
#include <mutex>
#include <string>

#include "Interface/IDeviceMgr.h"
#include "Interface/IDialUpService.h"
#include "Interface/PluginIds.h"

namespace {

// Guards g_strEvents and also g_pPlugin. It is not recursive, so Record must not be called with it
// held; CreatePlugin and ReleasePlugin hold it and touch the string directly instead.
std::mutex g_mutex;
std::string g_strEvents;

void Record(const std::string& strEvent) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The space goes in front of each event but the first: "SetContainer" followed by "Initialize"
    // gives "SetContainer Initialize".
    g_strEvents += g_strEvents.empty() ? strEvent : " " + strEvent;
}

class CTestService : public IDialUpService {
public:
    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    bool DIALUP_CALL Connect(const ProfileData*, int32_t) override { return false; }
    int32_t DIALUP_CALL Disconnect(const WideChar*) override { return 0; }
    void DIALUP_CALL CancelConnect() override {}
    INetConnectStatus* DIALUP_CALL GetConnectStatus() override { return nullptr; }
    INetConnectDeviceList* DIALUP_CALL GetDeviceList() override { return nullptr; }
    int32_t DIALUP_CALL RegisterNetConnectEvent(INetConnectEvent*) override { return 0; }
    int32_t DIALUP_CALL UnRegisterNetConnectEvent(INetConnectEvent*) override { return 0; }
    bool DIALUP_CALL IsReady() override { return true; }
};

class CTestPlugin : public IBasePlugin {
public:
    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return 0; }
    void DIALUP_CALL OnDestroy() override { Record("OnDestroy"); }
    void DIALUP_CALL SetContainer(IPluginContainer* container) override {
        m_pContainer = container;
        Record(container != nullptr ? "SetContainer" : "SetContainer(null)");
    }
    int32_t DIALUP_CALL Initialize() override {
        // Proves the container is a live registry: the device manager must be found in it.
        void* pDeviceMgr = nullptr;
        if (m_pContainer != nullptr) {
            m_pContainer->GetInterface(DEVICEMGR_PLUGIN_GUID, kDeviceMgrInterfaceNo, &pDeviceMgr);
        }
        Record(pDeviceMgr != nullptr ? "Initialize(devicemgr)" : "Initialize");
        return 1;
    }
    int32_t DIALUP_CALL QueryInterface(int32_t number, void** out) override {
        Record("QueryInterface(" + std::to_string(number) + ")");
        // The call is recorded before this check, so a refused query shows in the sequence too. A
        // refusal returns 0 and leaves *out as it was.
        if (number != kDialUpServiceInterfaceNo || out == nullptr) {
            return 0;
        }
        *out = static_cast<IDialUpService*>(&m_service);
        return 1;
    }
    int32_t DIALUP_CALL Reserved1() override { return 0; }
    const char* DIALUP_CALL GetGUID() override { return "TEST-PLUGIN-GUID"; }
    int32_t DIALUP_CALL GetVersion() override { return 0x0101; }
    const char* DIALUP_CALL GetName() override { return "Test plug-in"; }
    int32_t DIALUP_CALL Reserved2() override { return 0; }

private:
    IPluginContainer* m_pContainer = nullptr;
    // Part of the plug-in object, so the pointer handed out by QueryInterface is valid only until
    // ReleasePlugin deletes the plug-in. Release on the service frees nothing.
    CTestService m_service;
};

CTestPlugin* g_pPlugin = nullptr;

}  // namespace

extern "C" {

DIALUP_ABI_EXPORT IBasePlugin* DIALUP_CALL CreatePlugin() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // One instance per module: a second call returns the same object and keeps the events so far.
    // Only a create that makes a new object starts an empty record.
    if (g_pPlugin == nullptr) {
        g_pPlugin = new CTestPlugin();
        g_strEvents.clear();
    }
    return g_pPlugin;
}

#if !defined(TEST_PLUGIN_WITHOUT_RELEASE)
DIALUP_ABI_EXPORT void DIALUP_CALL ReleasePlugin() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The last event is added by the format string because Record would lock g_mutex again. After
    // SetContainer and OnDestroy the line ends in "SetContainer OnDestroy ReleasePlugin".
    std::printf("test plug-in calls: %s ReleasePlugin\n", g_strEvents.c_str());
    // A redirected stdout is buffered in blocks, so without the flush the line could appear later
    // than the release it reports.
    std::fflush(stdout);
    delete g_pPlugin;
    g_pPlugin = nullptr;
}
#endif
}  // extern "C"
