/*
 * Loads a plug-in module, resolves its two required exports and keeps the handle for later
 * lookups. Load either fills the handle and both function pointers or leaves all three null with
 * an error code and text set. Unload closes the module and is also run by the destructor and at
 * the start of each Load, so one object holds at most one module.
 */
#include "PluginModule.h"

#include "SystemCalls.h"

namespace {

template <class TFunction>
TFunction FindFunction(void* pHandle, const char* pszName) {
    return reinterpret_cast<TFunction>(sim_system::FindFunction(pHandle, pszName));
}

void CloseModule(void* pHandle) { sim_system::CloseModule(pHandle); }

}  // namespace

CPluginModule::~CPluginModule() { Unload(); }

void CPluginModule::Fail(EError error, const std::string& strText) {
    m_error = error;
    m_strError = strText;
}

// The previous module is gone even when the new path fails. The path is stored before any check,
// so it names the last attempt rather than a loaded module.
bool CPluginModule::Load(const std::string& strPath) {
    Unload();
    m_strPath = strPath;
    m_error = EError::None;
    m_strError.clear();
    if (strPath.empty() || !sim_system::PathExists(strPath)) {
        Fail(EError::FileMissing, "plug-in module not found: " + (strPath.empty() ? "(no path)" : strPath));
        return false;
    }
    std::string strWhy;
    void* pHandle = sim_system::OpenModule(strPath, false, &strWhy);
    if (pHandle == nullptr) {
        Fail(EError::LoadFailed, "cannot load plug-in module " + strPath + ": " + strWhy);
        return false;
    }
    const auto pfnCreate = FindFunction<CreatePluginFunction>(pHandle, "CreatePlugin");
    const auto pfnRelease = FindFunction<ReleasePluginFunction>(pHandle, "ReleasePlugin");
    if (pfnCreate == nullptr || pfnRelease == nullptr) {
        std::string strMissing = pfnCreate == nullptr ? "CreatePlugin" : "";
        if (pfnRelease == nullptr) {
            strMissing += strMissing.empty() ? "ReleasePlugin" : " and ReleasePlugin";
        }
        // The handle is not yet in the member here, so Unload would not close it.
        CloseModule(pHandle);
        Fail(EError::SymbolMissing, "plug-in module " + strPath + " does not export " + strMissing);
        return false;
    }
    m_pHandle = pHandle;
    m_pfnCreate = pfnCreate;
    m_pfnRelease = pfnRelease;
    return true;
}

// The function pointers lead into the module's code and must not outlive the handle. The error and
// path stay as they were.
void CPluginModule::Unload() {
    if (m_pHandle != nullptr) {
        CloseModule(m_pHandle);
    }
    m_pHandle = nullptr;
    m_pfnCreate = nullptr;
    m_pfnRelease = nullptr;
}

const char* CPluginModule::PluginFileName() {
#if defined(_WIN32)
    return "DialUpPlugin.dll";
#else
    return "libDialUpPlugin.so";
#endif
}

std::string CPluginModule::DefaultPluginPath() {
    const std::string strDir = sim_system::ExecutableDirectory();
    if (strDir.empty()) {
        return std::string();
    }
    // Joined with '/' because ExecutableDirectory returns that separator on each platform.
    return strDir + "/" + PluginFileName();
}

void* CPluginModule::FindExport(const char* pszName) const {
    if (m_pHandle == nullptr || pszName == nullptr) return nullptr;
    return reinterpret_cast<void*>(sim_system::FindFunction(m_pHandle, pszName));
}
