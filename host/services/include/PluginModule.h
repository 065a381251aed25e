// Loads a plug-in module the way the host does: by path, then its two entry points by name.
#pragma once

#include <string>

#include "Interface/IBasePlugin.h"

class CPluginModule {
public:
    enum class EError {
        None,
        FileMissing,    // nothing at the path
        LoadFailed,     // the file is there but the loader refused it
        SymbolMissing,  // loaded, but CreatePlugin or ReleasePlugin is not exported
    };

    CPluginModule() = default;
    // Unloads the module.
    ~CPluginModule();
    CPluginModule(const CPluginModule&) = delete;
    CPluginModule& operator=(const CPluginModule&) = delete;

    // Unloads any module loaded before. On failure nothing stays loaded and ErrorText() says why.
    bool Load(const std::string& strPath);
    void Unload();

    bool IsLoaded() const { return m_pHandle != nullptr; }
    EError Error() const { return m_error; }
    const std::string& ErrorText() const { return m_strError; }
    const std::string& Path() const { return m_strPath; }
    // Null unless loaded.
    CreatePluginFunction CreateFunction() const { return m_pfnCreate; }
    ReleasePluginFunction ReleaseFunction() const { return m_pfnRelease; }
    // Any other function the module exports by that name (DialUpSetSettingsSource); null when it
    // exports none or nothing is loaded.
    void* FindExport(const char* pszName) const;

    // The plug-in module built beside the running executable; empty when the executable's own
    // path cannot be found.
    static std::string DefaultPluginPath();
    // File name of the plug-in module on this platform.
    static const char* PluginFileName();

private:
    void Fail(EError error, const std::string& strText);

    void* m_pHandle = nullptr;
    CreatePluginFunction m_pfnCreate = nullptr;
    ReleasePluginFunction m_pfnRelease = nullptr;
    EError m_error = EError::None;
    std::string m_strError;
    std::string m_strPath;
};
