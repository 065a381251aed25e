// dialup-host: loads the dial-up plug-in into a simulated host, asks it for its dial-up service
// and shuts it down again, as the connection manager does at start and exit.
//
//   dialup-host [--plugin PATH] [--trace FILE]
//
// Exit status: 0 = every step succeeded, 1 = a step failed, 2 = the plug-in module is missing.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "Interface/IDialUpService.h"
#include "PluginModule.h"
#include "SimHost.h"
#include "TraceSrv.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitModuleMissing = 2;
// Bound for the device manager's queued events to reach the plug-in before it is destroyed.
constexpr uint32_t kEventDrainMs = 2000;

struct SOptions {
    std::string strPluginPath;
    std::string strTracePath;
};

void PrintUsage(std::FILE* pStream) {
    std::fprintf(pStream, "usage: dialup-host [--plugin PATH] [--trace FILE]\n");
}

// 0 = parsed, otherwise the exit status to end with.
int ParseArguments(int argc, char** argv, SOptions* pOptions, bool* pbHelp) {
    for (int i = 1; i < argc; ++i) {
        const char* pszArg = argv[i];
        if (std::strcmp(pszArg, "--help") == 0 || std::strcmp(pszArg, "-h") == 0) {
            *pbHelp = true;
            return 0;
        }
        const bool bPlugin = std::strcmp(pszArg, "--plugin") == 0;
        const bool bTrace = std::strcmp(pszArg, "--trace") == 0;
        if (!bPlugin && !bTrace) {
            std::fprintf(stderr, "dialup-host: unknown argument: %s\n", pszArg);
            PrintUsage(stderr);
            return kExitFailed;
        }
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            std::fprintf(stderr, "dialup-host: %s needs a value\n", pszArg);
            PrintUsage(stderr);
            return kExitFailed;
        }
        (bPlugin ? pOptions->strPluginPath : pOptions->strTracePath) = argv[++i];
    }
    return 0;
}

const char* TextOrNull(const char* pszText) { return pszText != nullptr ? pszText : "(null)"; }

// The plug-in's life in the host: create, wire, initialise, query, destroy, release.
int RunPlugin(CPluginModule& module, CSimHost& host) {
    IBasePlugin* pPlugin = module.CreateFunction()();
    if (pPlugin == nullptr) {
        std::fprintf(stderr, "dialup-host: CreatePlugin returned no plug-in\n");
        module.ReleaseFunction()();
        return kExitFailed;
    }
    int iExit = kExitOk;
    pPlugin->SetContainer(&host.Container());
    if (pPlugin->Initialize() != 1) {
        std::fprintf(stderr, "dialup-host: Initialize failed\n");
        iExit = kExitFailed;
    } else {
        std::printf("guid: %s\n", TextOrNull(pPlugin->GetGUID()));
        std::printf("version: %d (0x%x)\n", static_cast<int>(pPlugin->GetVersion()),
                    static_cast<unsigned>(pPlugin->GetVersion()));
        std::printf("name: %s\n", TextOrNull(pPlugin->GetName()));
        void* pInterface = nullptr;
        const int32_t iFound = pPlugin->QueryInterface(kDialUpServiceInterfaceNo, &pInterface);
        if (iFound == 1 && pInterface != nullptr) {
            auto* pService = static_cast<IDialUpService*>(pInterface);
            std::printf("service 0x%x: obtained\n", static_cast<unsigned>(kDialUpServiceInterfaceNo));
            std::printf("IsReady: %s\n", pService->IsReady() ? "true" : "false");
        } else {
            std::printf("service 0x%x: not obtained\n", static_cast<unsigned>(kDialUpServiceInterfaceNo));
            iExit = kExitFailed;
        }
    }
    std::fflush(stdout);
    // Events the device manager still has queued must not reach a plug-in being destroyed.
    host.DeviceMgr().WaitIdle(kEventDrainMs);
    static_cast<IDestroyEvent*>(pPlugin)->OnDestroy();
    module.ReleaseFunction()();
    return iExit;
}

}  // namespace

int main(int argc, char** argv) {
    SOptions options;
    bool bHelp = false;
    const int iParse = ParseArguments(argc, argv, &options, &bHelp);
    if (iParse != 0) {
        return iParse;
    }
    if (bHelp) {
        PrintUsage(stdout);
        return kExitOk;
    }
    if (!options.strTracePath.empty() && TraceSrv_Open(options.strTracePath.c_str()) != 0) {
        std::fprintf(stderr, "dialup-host: cannot open the trace file %s\n", options.strTracePath.c_str());
        return kExitFailed;
    }
    if (options.strPluginPath.empty()) {
        options.strPluginPath = CPluginModule::DefaultPluginPath();
    }

    int iExit = kExitFailed;
    {
        // The module outlives the host: the host's event thread must stop before the plug-in's
        // code goes away.
        CPluginModule module;
        if (!module.Load(options.strPluginPath)) {
            std::fprintf(stderr, "dialup-host: %s\n", module.ErrorText().c_str());
            iExit = module.Error() == CPluginModule::EError::FileMissing ? kExitModuleMissing : kExitFailed;
        } else {
            std::printf("plug-in: %s\n", module.Path().c_str());
            CSimHost host;
            try {
                iExit = RunPlugin(module, host);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "dialup-host: the plug-in threw: %s\n", error.what());
                iExit = kExitFailed;
            } catch (...) {
                std::fprintf(stderr, "dialup-host: the plug-in threw\n");
                iExit = kExitFailed;
            }
        }
    }
    if (!options.strTracePath.empty()) {
        TraceSrv_Close();
    }
    return iExit;
}
