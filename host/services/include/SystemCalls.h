// The few operating-system calls the simulated host and the dialup-host program make, one
// function each, so that the rest of the code is the same on Linux and Windows. Paths are UTF-8
// everywhere; on Windows they are widened to UTF-16 at the call, so a path outside the ANSI
// code page still works.
#pragma once

#include <cstdio>
#include <string>

namespace sim_system {

// A module's exported function before it is cast to its real type.
using TAnyFunction = void (*)();

#if defined(_WIN32)
// Malformed UTF-8 becomes U+FFFD rather than failing: the path is then not found, and the
// error names it as given.
std::wstring Widen(const std::string& strText);
std::string Narrow(const std::wstring& strText);
#endif

// The characters that end a directory name in a path on this platform.
const char* PathSeparators();
bool IsRegularFile(const std::string& strPath);
bool PathExists(const std::string& strPath);
// fopen for a UTF-8 path.
std::FILE* OpenFile(const std::string& strPath, const char* pszMode);

// The running program's full path, directories separated by '/'; empty when it cannot be found.
std::string ExecutablePath();
// Its directory; empty when the path cannot be found.
std::string ExecutableDirectory();

// Loads a module by path now. bShareSymbols makes its symbols available to modules loaded
// later (POSIX; Windows binds imports by module name regardless). Null with *pError on failure.
void* OpenModule(const std::string& strPath, bool bShareSymbols, std::string* pError);
void CloseModule(void* pHandle);
// Null when the module does not export the name.
TAnyFunction FindFunction(void* pHandle, const char* pszName);

}  // namespace sim_system
