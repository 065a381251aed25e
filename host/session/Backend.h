// Which OS dial-up and OS adaptation libraries the plug-in runs over. The program links
// neither: it loads the chosen pair by full path before the plug-in, so that the plug-in's own
// references to libOSDialUp.so and libOSAdapt.so bind to that pair (the loader reuses a loaded
// library whose SONAME matches; Windows reuses a loaded OSDialUp.dll and OSAdapt.dll by module
// name alike). The simulator's control functions are taken from the loaded
// simulator by name; over the modem daemon there are none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DialUpAbi.h"
#include "OSDialUp/OS_DialUp_Interface.h"
#include "OSDialUpSim.h"
#include "OS_AdaptSim.h"

namespace dialup_host {

// Ras is the Windows system's dial-up service; ModemManager the Linux modem daemon.
enum class EBackend { Simulated, ModemManager, Ras };

// "simulated" or "modemmanager", and on Windows "ras". False with *pWhy naming them when the
// text is none of them.
bool ParseBackend(const std::string& strText, EBackend* pBackend, std::string* pWhy);
const char* BackendName(EBackend backend);

// The simulator's control surface, as far as the program steers it. All set or all null.
struct SSimControls {
    decltype(&OSDIALUPSIM_Reset) pfnReset = nullptr;
    decltype(&OSDIALUPSIM_SetReady) pfnSetReady = nullptr;
    decltype(&OSDIALUPSIM_SetProgressSteps) pfnSetProgressSteps = nullptr;
    decltype(&OSDIALUPSIM_SetStepDelay) pfnSetStepDelay = nullptr;
    decltype(&OSDIALUPSIM_SetDialFailure) pfnSetDialFailure = nullptr;
    decltype(&OSDIALUPSIM_SetConnectFailure) pfnSetConnectFailure = nullptr;
    decltype(&OSDIALUPSIM_SetDisconnectFailure) pfnSetDisconnectFailure = nullptr;
    decltype(&OSDIALUPSIM_SetStateQueryFailure) pfnSetStateQueryFailure = nullptr;
    decltype(&OSDIALUPSIM_SetEnumFailure) pfnSetEnumFailure = nullptr;
    decltype(&OSDIALUPSIM_SetHangUpDelay) pfnSetHangUpDelay = nullptr;
    decltype(&OSDIALUPSIM_SetHangUpNeverCompletes) pfnSetHangUpNeverCompletes = nullptr;
    decltype(&OSDIALUPSIM_SetStateChanging) pfnSetStateChanging = nullptr;
    decltype(&OSDIALUPSIM_SetForgetClosedHandles) pfnSetForgetClosedHandles = nullptr;
    decltype(&OSDIALUPSIM_SetDeviceType) pfnSetDeviceType = nullptr;
    decltype(&OSDIALUPSIM_ScheduleDrop) pfnScheduleDrop = nullptr;
    decltype(&OSDIALUPSIM_WaitIdle) pfnWaitIdle = nullptr;
    decltype(&OSDIALUPSIM_SetTraffic) pfnSetTraffic = nullptr;
    decltype(&OSDIALUPSIM_GetTraffic) pfnGetTraffic = nullptr;
    decltype(&OSADAPTSIM_Reset) pfnAdaptReset = nullptr;
    decltype(&OSADAPTSIM_ClearDevices) pfnAdaptClearDevices = nullptr;
    decltype(&OSADAPTSIM_AddDevice) pfnAdaptAddDevice = nullptr;
    decltype(&OSADAPTSIM_AddPort) pfnAdaptAddPort = nullptr;
};

// The error the commands that steer the simulated modem give on another backend.
extern const char kNotOnModemManager[];

// The loaded pair. Loaded once per process and kept until it ends: the plug-in holds on to it.
class CBackendLibraries {
public:
    // Loads the pair of the backend from the first of listDirs that holds the simulated pair
    // (the libraries the plug-in binds to by default): simulated from that directory,
    // modemmanager from its modemmanager/ directory, ras from its ras/ directory. False with *pError when a library is
    // missing or is not the library it should be. *pNotes gets what a trace should keep (the
    // files loaded, a fallback).
    bool Load(EBackend backend, const std::vector<std::string>& listDirs, std::vector<std::string>* pNotes,
              std::string* pError);

    bool IsLoaded() const { return m_bLoaded; }
    EBackend Backend() const { return m_enBackend; }
    // Null unless the simulator is loaded.
    const SSimControls* Sim() const { return m_bLoaded && m_enBackend == EBackend::Simulated ? &m_sim : nullptr; }
    // The loaded OS dial-up library's error text; false when nothing is loaded.
    bool GetErrorString(int iNumber, WideChar* pBuffer, int iBytes) const;
    const std::string& DialUpPath() const { return m_strDialUpPath; }
    const std::string& AdaptPath() const { return m_strAdaptPath; }

private:
    bool m_bLoaded = false;
    EBackend m_enBackend = EBackend::Simulated;
    SSimControls m_sim;
    decltype(&OS_DIALUP_GetErrorString) m_pfnGetErrorString = nullptr;
    std::string m_strDialUpPath;
    std::string m_strAdaptPath;
};

// The pair this process loaded.
CBackendLibraries& Libraries();

// The directory of the running program; empty when it cannot be found.
std::string ProgramDirectory();
// Where the platform libraries may be, in order: beside the program (the build tree), beside
// the plug-in module (a host's libraries sit beside its plug-in), and where an install puts
// them relative to the program.
std::vector<std::string> LibraryDirectories(const std::string& strPluginPath);

}  // namespace dialup_host
