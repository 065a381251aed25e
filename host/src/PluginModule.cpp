/*
 * Loads a plug-in library at run time and keeps its handle together with the two entry points
 * looked up in it. Load either sets all three or leaves the object unloaded with an error code and
 * text. One object holds at most one module, since Load begins with Unload, and the destructor
 * ends with it. The function pointers lead into the module's code, so whatever the plug-in created
 * must be released before Unload.
 */
#include "PluginModule.h"

#include <sys/stat.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace {

// stat also succeeds for a directory, which then fails in the loader and is reported as
// LoadFailed.
bool FileExists(const std::string& strPath) {
    struct stat info;
    return stat(strPath.c_str(), &info) == 0;
}

#if defined(_WIN32)
std::string LastErrorText() {
    // Read before any other call, since later system calls may overwrite it.
    const DWORD dwError = GetLastError();
    char* pszText = nullptr;
    // With ALLOCATE_BUFFER the function allocates the text itself and stores its address in
    // pszText, hence the cast and the LocalFree below.
    const DWORD dwLength =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, dwError, 0, reinterpret_cast<LPSTR>(&pszText), 0, nullptr);
    std::string strText = dwLength != 0 && pszText != nullptr ? std::string(pszText, dwLength)
                                                              : "error " + std::to_string(dwError);
    LocalFree(pszText);
    // System messages end in a line break, which would split the one-line error text.
    while (!strText.empty() && (strText.back() == '\n' || strText.back() == '\r' || strText.back() == ' ')) {
        strText.pop_back();
    }
    return strText;
}

// GetProcAddress answers a generic function pointer; going through void(*)() keeps the cast to
// the real type free of a function-type mismatch warning.
template <class TFunction>
TFunction FindFunction(void* pHandle, const char* pszName) {
    FARPROC pfn = GetProcAddress(static_cast<HMODULE>(pHandle), pszName);
    return reinterpret_cast<TFunction>(reinterpret_cast<void (*)()>(pfn));
}
#else
std::string LastErrorText() {
    // dlerror clears the error it returns, so a second call would give null; the result is kept in
    // a variable.
    const char* pszError = dlerror();
    return pszError != nullptr ? pszError : "unknown error";
}

template <class TFunction>
TFunction FindFunction(void* pHandle, const char* pszName) {
    return reinterpret_cast<TFunction>(dlsym(pHandle, pszName));
}
#endif

void CloseModule(void* pHandle) {
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(pHandle));
#else
    dlclose(pHandle);
#endif
}

}  // namespace

CPluginModule::~CPluginModule() { Unload(); }

void CPluginModule::Fail(EError error, const std::string& strText) {
    m_error = error;
    m_strError = strText;
}

bool CPluginModule::Load(const std::string& strPath) {
    // The old module goes first, so a failed Load does not leave the previous plug-in in place.
    Unload();
    m_strPath = strPath;
    m_error = EError::None;
    m_strError.clear();
    if (strPath.empty() || !FileExists(strPath)) {
        Fail(EError::FileMissing, "plug-in module not found: " + (strPath.empty() ? "(no path)" : strPath));
        return false;
    }
#if defined(_WIN32)
    void* pHandle = LoadLibraryA(strPath.c_str());
#else
    // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL
    // keeps the module's symbols out of the lookup for libraries loaded later.
    void* pHandle = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    if (pHandle == nullptr) {
        Fail(EError::LoadFailed, "cannot load plug-in module " + strPath + ": " + LastErrorText());
        return false;
    }
    const auto pfnCreate = FindFunction<CreatePluginFunction>(pHandle, "CreatePlugin");
    const auto pfnRelease = FindFunction<ReleasePluginFunction>(pHandle, "ReleasePlugin");
    if (pfnCreate == nullptr || pfnRelease == nullptr) {
        std::string strMissing = pfnCreate == nullptr ? "CreatePlugin" : "";
        if (pfnRelease == nullptr) {
            strMissing += strMissing.empty() ? "ReleasePlugin" : " and ReleasePlugin";
        }
        // The handle is still only in a local variable, so Unload could not close it.
        CloseModule(pHandle);
        Fail(EError::SymbolMissing, "plug-in module " + strPath + " does not export " + strMissing);
        return false;
    }
    m_pHandle = pHandle;
    m_pfnCreate = pfnCreate;
    m_pfnRelease = pfnRelease;
    return true;
}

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
    std::string strExe;
#if defined(_WIN32)
    // The path may be longer than MAX_PATH: grow until it fits.
    std::string strBuffer(MAX_PATH, '\0');
    for (;;) {
        // A result equal to the buffer size means the path was cut. The buffer doubles from 260 up
        // to 33280, and if that is still too small the result is empty.
        const DWORD dwLength = GetModuleFileNameA(nullptr, &strBuffer[0], static_cast<DWORD>(strBuffer.size()));
        if (dwLength == 0) {
            return std::string();
        }
        if (dwLength < strBuffer.size()) {
            strExe.assign(strBuffer.data(), dwLength);
            break;
        }
        if (strBuffer.size() >= 32768) {
            return std::string();
        }
        strBuffer.resize(strBuffer.size() * 2);
    }
    const size_t slash = strExe.find_last_of("\\/");
#else
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
    // readlink cuts silently and adds no terminating zero, so a completely filled buffer counts as
    // too small and the length is passed on explicitly.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) {
        return std::string();
    }
    strExe.assign(buffer, static_cast<size_t>(length));
    const size_t slash = strExe.find_last_of('/');
#endif
    if (slash == std::string::npos) {
        return PluginFileName();
    }
    // The separator is kept: "/opt/app/host" gives "/opt/app/libDialUpPlugin.so".
    return strExe.substr(0, slash + 1) + PluginFileName();
}
