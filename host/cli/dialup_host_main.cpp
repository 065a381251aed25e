// dialup-host: a command-line host for the dial-up plug-in. It loads the built plug-in the way
// a connection manager does (by path, CreatePlugin, SetContainer, Initialize, QueryInterface
// 0x4003), wires it to a simulated host and modem, and drives it: a demo, single commands, an
// interactive shell and scenario files. `dialup-host --help` lists everything.
#include "Commands.h"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "SystemCalls.h"

// The arguments as UTF-8, like every path inside the program: the narrow argv of a Windows
// program holds the ANSI code page, which cannot spell every file name.
int main() {
    int iCount = 0;
    wchar_t** ppszWide = CommandLineToArgvW(GetCommandLineW(), &iCount);
    if (ppszWide == nullptr) {
        std::fprintf(stderr, "dialup-host: cannot read the command line (error %lu)\n", GetLastError());
        return 2;
    }
    std::vector<std::string> listArgs;
    for (int i = 0; i < iCount; ++i) {
        listArgs.push_back(sim_system::Narrow(ppszWide[i]));
    }
    LocalFree(ppszWide);
    std::vector<char*> listPointers;
    for (std::string& arg : listArgs) {
        listPointers.push_back(&arg[0]);
    }
    listPointers.push_back(nullptr);
    return dialup_host::Main(iCount, listPointers.data());
}
#else
int main(int argc, char** argv) { return dialup_host::Main(argc, argv); }
#endif
