// The module's entry point: loading and unloading do nothing beyond the constant texts, so
// every load and unload notification is accepted. CreatePlugin and ReleasePlugin come from
// the core library, linked in whole.
#if defined(_WIN32)
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

