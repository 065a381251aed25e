// The plug-in object the host creates through CreatePlugin, and the module's container record.
#pragma once

#include "DialUpSettings.h"
#include "DialUpVersion.h"
#include "Interface/IBasePlugin.h"

class CDialUpServiceImpl;

// The host container last given to SetContainer; null before that and once the plug-in
// object is destroyed.
IPluginContainer* GetPluginContainer();

constexpr const char* kPluginGuid = "0F376115-0CEA-44b9-A608-DBE8919A7301";
// (major << 8) | minor, as DialUpVersion.h documents for hosts.
constexpr int32_t kPluginVersion = DIALUP_VERSION;
static_assert(kPluginVersion == 257, "1.1");
constexpr const char* kPluginName = "DialUpPlugin";

class CDialUpPlugin : public IBasePlugin {
public:
    CDialUpPlugin() = default;
    DIALUP_DESTRUCTOR_SLOT(CDialUpPlugin)

    void DIALUP_CALL Release() override {}
    int32_t DIALUP_CALL GetErrorCode() override { return m_nLastError; }
    void DIALUP_CALL SetContainer(IPluginContainer* container) override;
    int32_t DIALUP_CALL Initialize() override;
    int32_t DIALUP_CALL QueryInterface(int32_t number, void** out) override;
    int32_t DIALUP_CALL Reserved1() override;
    const char* DIALUP_CALL GetGUID() override;
    int32_t DIALUP_CALL GetVersion() override;
    const char* DIALUP_CALL GetName() override;
    int32_t DIALUP_CALL Reserved2() override { return 1; }
    // The main table's entry after Reserved2; the IDestroyEvent table forwards here too.
    void DIALUP_CALL OnDestroy() override;
    // After OnDestroy, so that on Windows its own slots trail the table instead of taking that one.
    DIALUP_IMPLEMENTATION_DESTRUCTOR(CDialUpPlugin);

private:
    CDialUpServiceImpl* m_pDialUpService = nullptr;
    int32_t m_nLastError = 0;
};

extern "C" {
DIALUP_ABI_EXPORT IBasePlugin* DIALUP_CALL CreatePlugin();
DIALUP_ABI_EXPORT void DIALUP_CALL ReleasePlugin();
DIALUP_ABI_EXPORT void DIALUP_CALL DialUpSetSettingsSource(DialUpSettingsSource source, void* context);
}
