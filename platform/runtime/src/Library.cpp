/*
 * Loads a shared library by name and looks up symbols in it, through LoadLibrary on Windows and
 * dlopen elsewhere. The constructor picks the search: a bare name becomes the platform's file name
 * and is tried beside this runtime first, while anything else goes to the loader as given. A
 * failed load shows only as a null handle, which makes resolve return null and unload do nothing.
 */
#include <string>

#include "JLibrary.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// A dot also rules a name out, so "SelvatMgr" is bare but "libfoo.so" and "./foo" are passed on
// unchanged.
bool IsBareName(const std::string& name) {
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find('.') == std::string::npos;
}

std::string PlatformFileName(const std::string& name) {
#if defined(_WIN32)
    return name + ".dll";
#else
    return "lib" + name + ".so";
#endif
}

// Directory of this runtime library, with a trailing separator; empty when unknown.
std::string RuntimeDirectory() {
#if defined(_WIN32)
    HMODULE self = nullptr;
    // The function's own address identifies the module it is linked into, and the unchanged
    // reference count means there is no handle to release.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&RuntimeDirectory), &self)) {
        return std::string();
    }
    char path[MAX_PATH] = {0};
    DWORD length = GetModuleFileNameA(self, path, MAX_PATH);
    std::string full(path, length);
    size_t slash = full.find_last_of("\\/");
#else
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&RuntimeDirectory), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    std::string full(info.dli_fname);
    size_t slash = full.find_last_of('/');
#endif
    // Keeping the separator lets a file name be appended directly: "/opt/app/librt.so" gives
    // "/opt/app/".
    return slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
}

void* OpenLibrary(const std::string& path) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
#else
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

}  // namespace

JLibrary::JLibrary(const char* name) {
    if (name == nullptr || *name == '\0') {
        return;
    }
    std::string requested(name);
    if (IsBareName(requested)) {
        std::string file = PlatformFileName(requested);
        std::string beside = RuntimeDirectory();
        if (!beside.empty()) {
            m_handle = OpenLibrary(beside + file);
        }
        // Also reached when the directory is unknown; the loader then applies its own search path.
        if (m_handle == nullptr) {
            m_handle = OpenLibrary(file);
        }
        return;
    }
    m_handle = OpenLibrary(requested);
}

JLibrary::~JLibrary() { unload(); }

void* JLibrary::resolve(const char* symbol) {
    if (m_handle == nullptr || symbol == nullptr) {
        return nullptr;
    }
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_handle), symbol));
#else
    return dlsym(m_handle, symbol);
#endif
}

void JLibrary::unload() {
    if (m_handle == nullptr) {
        return;
    }
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(m_handle));
#else
    dlclose(m_handle);
#endif
    // Clearing the handle keeps the destructor from closing it again after an explicit unload.
    m_handle = nullptr;
}
