// The module's entry point: loading and unloading do nothing beyond the constant texts, so
// every load and unload notification is accepted.
#if defined(_WIN32)
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

// Keeps the exported entry points of the core library in the module.
#include "DialUpPlugin.h"

namespace {
[[maybe_unused]] const void* const kExports[] = {reinterpret_cast<const void*>(&CreatePlugin),
                                                 reinterpret_cast<const void*>(&ReleasePlugin)};
}
