/*
 * Asks the system which module contains the address of this very function, then cuts the file name
 * off the path it reports.
 */
#include "ModuleDirectory.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

NarrowString ModuleDirectory() {
#if defined(_WIN32)
    HMODULE self = nullptr;
    // The lookup leaves the module's reference count alone, so the handle must not be freed.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&ModuleDirectory), &self)) {
        return NarrowString();
    }
    char path[MAX_PATH] = {0};
    const DWORD length = GetModuleFileNameA(self, path, MAX_PATH);
    const NarrowString full(path, length);
    const size_t slash = full.find_last_of("\\/");
#else
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ModuleDirectory), &info) == 0 || info.dli_fname == nullptr) {
        return NarrowString();
    }
    NarrowString full(info.dli_fname);
    if (full.find('/') == NarrowString::npos) {
        // Code linked into the program itself is reported without a path.
        char path[4096] = {0};
        // readlink adds no terminator, so the string is built from the returned length; a failure
        // leaves it empty.
        const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
        full = length > 0 ? NarrowString(path, static_cast<size_t>(length)) : NarrowString();
    }
    const size_t slash = full.find_last_of('/');
#endif
    // "/opt/app/lib.so" gives "/opt/app"; a path with no separator gives an empty result.
    return slash == NarrowString::npos ? NarrowString() : full.substr(0, slash);
}
