#include "DialUpPlugin.h"

#include <type_traits>

#include "DialUpServiceImpl.h"
#include "GlobalFunction.h"
#include "ThreadCancel.h"

static_assert(std::is_same<DialUpSettingsSource, SettingsSource>::value,
              "the host's settings source is the runtime library's, handed on unchanged");

namespace {
CDialUpPlugin* s_pPlugin = nullptr;
// Borrowed from the host and not deleted here; the rest of the plugin reaches it through
// GetPluginContainer.
IPluginContainer* g_pPluginContainer = nullptr;
}  // namespace

IPluginContainer* GetPluginContainer() { return g_pPluginContainer; }

CDialUpPlugin::~CDialUpPlugin() { g_pPluginContainer = nullptr; }

void DIALUP_CALL CDialUpPlugin::SetContainer(IPluginContainer* container) { g_pPluginContainer = container; }

int32_t DIALUP_CALL CDialUpPlugin::Initialize() {
    try {
        // A repeated call keeps the existing service, so pointers already handed out stay valid.
        if (m_pDialUpService == nullptr) {
            m_pDialUpService = CDialUpServiceImpl::CreateInstance();
        }
        m_nLastError = 0;
        return 1;
    } DIALUP_CATCH_ALL {
        return 0;
    }
}

int32_t DIALUP_CALL CDialUpPlugin::QueryInterface(int32_t number, void** out) {
    // An unknown number clears the output, so the caller is not left with an old pointer.
    if (number != kDialUpServiceInterfaceNo) {
        if (out != nullptr) {
            *out = nullptr;
        }
        m_nLastError = -1;
        return 0;
    }
    // Fails until Initialize has succeeded, and again after OnDestroy.
    if (m_pDialUpService == nullptr || out == nullptr) {
        return 0;
    }
    *out = static_cast<IDialUpService*>(m_pDialUpService);
    m_nLastError = 0;
    return 1;
}

int32_t DIALUP_CALL CDialUpPlugin::Reserved1() {
    m_nLastError = 0;
    return 1;
}

const char* DIALUP_CALL CDialUpPlugin::GetGUID() {
    m_nLastError = 0;
    return kPluginGuid;
}

int32_t DIALUP_CALL CDialUpPlugin::GetVersion() {
    m_nLastError = 0;
    return kPluginVersion;
}

const char* DIALUP_CALL CDialUpPlugin::GetName() {
    m_nLastError = 0;
    return kPluginName;
}

void DIALUP_CALL CDialUpPlugin::OnDestroy() {
    try {
        if (m_pDialUpService == nullptr) {
            return;
        }
        m_pDialUpService->OnDestroy();
        if (m_pDialUpService != nullptr) {
            // A dial-up callback may still be inside it; then the last one out destroys it.
            CDialUpServiceImpl::DestroyInstance(m_pDialUpService);
        }
        // Makes a second OnDestroy return early and lets a later Initialize create a new service.
        m_pDialUpService = nullptr;
    } DIALUP_CATCH_ALL {
    }
}

extern "C" {

IBasePlugin* DIALUP_CALL CreatePlugin() {
    // Repeated calls share one object without counting references, so a single ReleasePlugin ends
    // it for every holder.
    if (s_pPlugin != nullptr) {
        return s_pPlugin;
    }
    try {
        s_pPlugin = new CDialUpPlugin();
        return s_pPlugin;
    } DIALUP_CATCH_ALL {
        return nullptr;
    }
}

void DIALUP_CALL ReleasePlugin() {
    if (s_pPlugin == nullptr) {
        return;
    }
    try {
        delete s_pPlugin;
        // Lets the next CreatePlugin build a fresh object instead of returning the deleted one.
        s_pPlugin = nullptr;
    } DIALUP_CATCH_ALL {
    }
}

// The settings live in the runtime library, which the plug-in reads them through; a host that
// loads only this module reaches them here, by a plain C name.
void DIALUP_CALL DialUpSetSettingsSource(DialUpSettingsSource source, void* context) {
    CGlobalFunction::SetSettingsSource(source, context);
}

}  // extern "C"
