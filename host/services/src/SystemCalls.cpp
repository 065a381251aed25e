/*
 * Puts file checks, file opening, the program's own path and library loading behind one set of
 * functions, with a Windows and a POSIX body chosen at compile time. Callers pass paths as UTF-8
 * strings; the Windows side converts them with Widen on the way in and Narrow on the way out. A
 * handle from OpenModule is what FindFunction and CloseModule work on. ExecutableDirectory is
 * common to both sides and builds on the ExecutablePath and PathSeparators of the platform.
 */
#include "SystemCalls.h"

#include <sys/stat.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace sim_system {

#if defined(_WIN32)

// Converts in two passes, one to measure and one to fill. The length is passed explicitly, so no
// terminator is counted: the two UTF-8 bytes of "é" give a length of 1. Empty text is handled
// first because the system call treats a zero length as an error. A failed conversion also gives
// an empty string.
std::wstring Widen(const std::string& strText) {
    if (strText.empty()) return std::wstring();
    const int iLength = MultiByteToWideChar(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), nullptr, 0);
    if (iLength <= 0) return std::wstring();
    std::wstring strWide(static_cast<size_t>(iLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), &strWide[0], iLength);
    return strWide;
}

std::string Narrow(const std::wstring& strText) {
    if (strText.empty()) return std::string();
    const int iLength = WideCharToMultiByte(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), nullptr, 0,
                                            nullptr, nullptr);
    if (iLength <= 0) return std::string();
    std::string strNarrow(static_cast<size_t>(iLength), '\0');
    WideCharToMultiByte(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), &strNarrow[0], iLength, nullptr,
                        nullptr);
    return strNarrow;
}

namespace {

std::string LastErrorText() {
    // Read before anything else, since any later system call may overwrite the thread's last
    // error.
    const DWORD dwError = GetLastError();
    wchar_t* pszText = nullptr;
    const DWORD dwLength =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, dwError, 0, reinterpret_cast<LPWSTR>(&pszText), 0, nullptr);
    std::string strText = dwLength != 0 && pszText != nullptr ? Narrow(std::wstring(pszText, dwLength))
                                                              : "error " + std::to_string(dwError);
    // The system allocated this buffer because of FORMAT_MESSAGE_ALLOCATE_BUFFER, so it must be
    // given back with LocalFree, which accepts the null left by a failed call.
    LocalFree(pszText);
    // System messages usually end in a line break, which would split the one-line errors they are
    // put into.
    while (!strText.empty() && (strText.back() == '\n' || strText.back() == '\r' || strText.back() == ' ')) {
        strText.pop_back();
    }
    return strText;
}

}  // namespace

const char* PathSeparators() { return "\\/"; }

// Any existing path without the directory attribute counts as a file here.
bool IsRegularFile(const std::string& strPath) {
    const DWORD dwAttributes = GetFileAttributesW(Widen(strPath).c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool PathExists(const std::string& strPath) { return GetFileAttributesW(Widen(strPath).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::FILE* OpenFile(const std::string& strPath, const char* pszMode) {
    return _wfopen(Widen(strPath).c_str(), Widen(pszMode).c_str());
}

std::string ExecutablePath() {
    // The path may be longer than MAX_PATH: grow until it fits (the limit of a long path).
    std::wstring strBuffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD dwLength = GetModuleFileNameW(nullptr, &strBuffer[0], static_cast<DWORD>(strBuffer.size()));
        if (dwLength == 0) return std::string();
        // A path that does not fit is cut and the returned length equals the buffer size, so only
        // a smaller length proves that the path is whole. Resizing then drops the unused tail.
        if (dwLength < strBuffer.size()) {
            strBuffer.resize(dwLength);
            break;
        }
        // Checked after the attempt, so the sizes tried run 260, 520, 1040 and on to 33280, the
        // first one past the limit, before giving up.
        if (strBuffer.size() >= 32768) return std::string();
        strBuffer.resize(strBuffer.size() * 2);
    }
    // One separator inside the program: the paths it builds and shows use '/', which every
    // Windows file call takes as well.
    std::string strPath = Narrow(strBuffer);
    for (char& c : strPath) {
        if (c == '\\') c = '/';
    }
    return strPath;
}

void* OpenModule(const std::string& strPath, bool /*bShareSymbols*/, std::string* pError) {
    const std::wstring wide = Widen(strPath);
    // A module named by its path finds its own libraries beside it first (a backend's pair in
    // bin/ras takes what sits there), then the program's directory and the system's; never the
    // current directory. A system without these flags loads as before.
    HMODULE hModule = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // Only the error for unknown flags leads to the plain load. Any other failure keeps its own
    // error code for LastErrorText.
    if (hModule == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
        hModule = LoadLibraryW(wide.c_str());
    }
    if (hModule == nullptr) {
        *pError = LastErrorText();
    }
    return reinterpret_cast<void*>(hModule);
}

void CloseModule(void* pHandle) { FreeLibrary(static_cast<HMODULE>(pHandle)); }

TAnyFunction FindFunction(void* pHandle, const char* pszName) {
    // GetProcAddress answers a generic function pointer; going through void(*)() keeps the cast
    // to the real type free of a function-type mismatch warning.
    const FARPROC pfn = GetProcAddress(static_cast<HMODULE>(pHandle), pszName);
    return reinterpret_cast<TAnyFunction>(reinterpret_cast<void (*)()>(pfn));
}

#else

const char* PathSeparators() { return "/"; }

// stat follows symbolic links, so a link to a regular file counts as one.
bool IsRegularFile(const std::string& strPath) {
    struct stat info;
    return stat(strPath.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool PathExists(const std::string& strPath) {
    struct stat info;
    return stat(strPath.c_str(), &info) == 0;
}

std::FILE* OpenFile(const std::string& strPath, const char* pszMode) { return std::fopen(strPath.c_str(), pszMode); }

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
    // readlink adds no terminator and cuts a long path silently, so a completely filled buffer is
    // treated as too small, and the string is built from the returned length.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) {
        return std::string();
    }
    return std::string(buffer, static_cast<size_t>(length));
}

void* OpenModule(const std::string& strPath, bool bShareSymbols, std::string* pError) {
    // Clears any older loader error, so that the text read after a failure belongs to this dlopen.
    dlerror();
    // RTLD_NOW resolves the library's undefined functions at once, so a missing one fails here
    // rather than at its first call. RTLD_GLOBAL lets libraries loaded later bind to this one's
    // symbols.
    void* pHandle = dlopen(strPath.c_str(), RTLD_NOW | (bShareSymbols ? RTLD_GLOBAL : RTLD_LOCAL));
    if (pHandle == nullptr) {
        const char* pszError = dlerror();
        *pError = pszError != nullptr ? pszError : "unknown loader error";
    }
    return pHandle;
}

void CloseModule(void* pHandle) { dlclose(pHandle); }

TAnyFunction FindFunction(void* pHandle, const char* pszName) {
    return reinterpret_cast<TAnyFunction>(dlsym(pHandle, pszName));
}

#endif

// "/opt/app/bin/host" gives "/opt/app/bin", and a bare name gives ".". An unknown program path
// stays empty, so callers can tell it from the current directory.
std::string ExecutableDirectory() {
    const std::string strPath = ExecutablePath();
    if (strPath.empty()) return std::string();
    const size_t slash = strPath.find_last_of(PathSeparators());
    return slash == std::string::npos ? std::string(".") : strPath.substr(0, slash);
}

}  // namespace sim_system
