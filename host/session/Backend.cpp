/*
 * Picks a backend's pair of OS libraries, loads it and looks up the functions the program calls in
 * it. ParseBackend turns the user's text into a backend and LibraryDirectories lists where to
 * look. CBackendLibraries::Load then finds the pair, opens both files and fills the function
 * pointers that Sim and GetErrorString rely on. Libraries holds the one instance the process
 * shares, and Load has to succeed before the plug-in is opened, or the plug-in would bind to some
 * other pair.
 */
#include "Backend.h"

#include "SystemCalls.h"

namespace dialup_host {

namespace {

bool IsFile(const std::string& strPath) { return sim_system::IsRegularFile(strPath); }

// The pair's file names: the plug-in imports them by these names.
#if defined(_WIN32)
const char kDialUpFile[] = "OSDialUp.dll";
const char kAdaptFile[] = "OSAdapt.dll";
#else
const char kDialUpFile[] = "libOSDialUp.so";
const char kAdaptFile[] = "libOSAdapt.so";
#endif

// Kept loaded for the life of the process: the plug-in and its threads call into it until the
// very end, and unloading a library the plug-in is bound to would leave it calling nothing.
void* Open(const std::string& strPath, std::string* pError) {
    std::string strWhy;
    // Symbols are shared so that a plug-in opened later can resolve its references against this
    // library. The Windows side of OpenModule ignores the flag.
    void* pHandle = sim_system::OpenModule(strPath, true, &strWhy);
    if (pHandle == nullptr) {
        *pError = "cannot load " + strPath + ": " + strWhy;
    }
    return pHandle;
}

// Looks up one function and casts it to the type of the pointer it fills. The compiler cannot
// check that the name fits that type, so the two must be kept in step by hand. A missing name is
// stored as null and added to the list instead of ending the work, which lets one error name
// everything that is absent.
template <typename Function>
bool Take(void* pHandle, const char* pszName, Function* pFunction, std::vector<std::string>* pMissing) {
    *pFunction = reinterpret_cast<Function>(sim_system::FindFunction(pHandle, pszName));
    if (*pFunction == nullptr) {
        pMissing->push_back(pszName);
        return false;
    }
    return true;
}

// The directory beside the simulated pair that holds a backend's own pair.
const char* BackendDirectory(EBackend backend) { return backend == EBackend::Simulated ? "" : BackendName(backend); }

std::string JoinNames(const std::vector<std::string>& listNames) {
    std::string out;
    for (const std::string& name : listNames) {
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

}  // namespace

const char kNotOnModemManager[] = "not available on the modemmanager backend";

// The match is exact, including case. *pBackend is written only on success and *pWhy only on
// failure. Outside Windows "ras" is refused like any unknown word.
bool ParseBackend(const std::string& strText, EBackend* pBackend, std::string* pWhy) {
    if (strText == "simulated") {
        *pBackend = EBackend::Simulated;
        return true;
    }
    if (strText == "modemmanager") {
        *pBackend = EBackend::ModemManager;
        return true;
    }
#if defined(_WIN32)
    if (strText == "ras") {
        *pBackend = EBackend::Ras;
        return true;
    }
    *pWhy = "expected simulated, ras or modemmanager";
#else
    *pWhy = "expected simulated or modemmanager";
#endif
    return false;
}

// These names must agree with ParseBackend, and BackendDirectory also uses them as directory
// names, so changing one changes where Load looks for that backend's libraries.
const char* BackendName(EBackend backend) {
    switch (backend) {
    case EBackend::ModemManager:
        return "modemmanager";
    case EBackend::Ras:
        return "ras";
    case EBackend::Simulated:
        // Leaves the switch for the final return, which also gives a value outside the enumeration
        // a usable name.
        break;
    }
    return "simulated";
}

// Works in the order search, file checks, opening, lookup. m_bLoaded is set only after all of them
// succeed, so IsLoaded stays false after a failure.
bool CBackendLibraries::Load(EBackend backend, const std::vector<std::string>& listDirs,
                             std::vector<std::string>* pNotes, std::string* pError) {
    // A repeated request for the same backend succeeds without looking at listDirs again. A
    // different backend is refused, because the first pair stays loaded for good.
    if (m_bLoaded) {
        if (backend != m_enBackend) {
            *pError = std::string("the ") + BackendName(m_enBackend) + " backend is loaded already";
            return false;
        }
        return true;
    }
    std::string strBinDir;
    for (const std::string& candidate : listDirs) {
        // The simulator's dial-up file marks the directory for every backend, since the others sit
        // in subdirectories beside it. The first match wins, so the order of listDirs decides, and
        // empty entries are skipped.
        if (!candidate.empty() && IsFile(candidate + "/" + kDialUpFile)) {
            strBinDir = candidate;
            break;
        }
    }
    if (strBinDir.empty()) {
        std::string looked;
        for (const std::string& candidate : listDirs) {
            looked += (looked.empty() ? "" : ", ") + candidate;
        }
        *pError = std::string(kDialUpFile) + " is in none of " + (looked.empty() ? std::string("(no directory)") : looked);
        return false;
    }
    // With /opt/bin found on Linux, the simulated dial-up library is /opt/bin/libOSDialUp.so and
    // the ModemManager one is /opt/bin/modemmanager/libOSDialUp.so.
    const std::string dir = backend == EBackend::Simulated ? strBinDir : strBinDir + "/" + BackendDirectory(backend);
    const std::string dialUp = dir + "/" + kDialUpFile;
    std::string adapt = dir + "/" + kAdaptFile;
    if (!IsFile(dialUp)) {
        *pError = "the OS dial-up library of the " + std::string(BackendName(backend)) + " backend is not there: " + dialUp;
        return false;
    }
    // Only ModemManager may fall back; a Ras directory without its adaptation library fails at the
    // next check.
    if (backend == EBackend::ModemManager && !IsFile(adapt)) {
        // The daemon's own OS adaptation library is optional: the simulator's lists the ports
        // it is told of, which is enough for the plug-in to find the modem's port.
        pNotes->push_back("no " + adapt + ": the OS adaptation library is the simulator's, " + strBinDir + "/" +
                          kAdaptFile);
        adapt = strBinDir + "/" + kAdaptFile;
    }
    // Needed after the fallback as well, because the directory search tested only for the dial-up
    // file.
    if (!IsFile(adapt)) {
        *pError = "the OS adaptation library is not there: " + adapt;
        return false;
    }
    // Both files have been checked by now, so a missing one is reported before either library is
    // loaded. The dial-up library is opened first.
    void* pDialUp = Open(dialUp, pError);
    if (pDialUp == nullptr) return false;
    void* pAdapt = Open(adapt, pError);
    if (pAdapt == nullptr) return false;

    std::vector<std::string> missing;
    // Wanted from every backend, so it is looked up before the simulator's own controls. The
    // result shows in the missing list, which is why the return value is not used.
    Take(pDialUp, "OS_DIALUP_GetErrorString", &m_pfnGetErrorString, &missing);
    if (!missing.empty()) {
        *pError = dialUp + " is no OS dial-up library: it lacks " + JoinNames(missing);
        return false;
    }
    if (backend == EBackend::Simulated) {
        SSimControls& s = m_sim;
        Take(pDialUp, "OSDIALUPSIM_Reset", &s.pfnReset, &missing);
        Take(pDialUp, "OSDIALUPSIM_SetReady", &s.pfnSetReady, &missing);
        Take(pDialUp, "OSDIALUPSIM_SetProgressSteps", &s.pfnSetProgressSteps, &missing);
        Take(pDialUp, "OSDIALUPSIM_SetStepDelay", &s.pfnSetStepDelay, &missing);
        Take(pDialUp, "OSDIALUPSIM_SetDialFailure", &s.pfnSetDialFailure, &missing);
        Take(pDialUp, "OSDIALUPSIM_SetConnectFailure", &s.pfnSetConnectFailure, &missing);
        Take(pDialUp, "OSDIALUPSIM_SetDisconnectFailure", &s.pfnSetDisconnectFailure, &missing);
        Take(pDialUp, "OSDIALUPSIM_SetStateQueryFailure", &s.pfnSetStateQueryFailure, &missing);
        Take(pDialUp, "OSDIALUPSIM_SetEnumFailure", &s.pfnSetEnumFailure, &missing);
        Take(pDialUp, "OSDIALUPSIM_SetHangUpDelay", &s.pfnSetHangUpDelay, &missing);
        Take(pDialUp, "OSDIALUPSIM_SetHangUpNeverCompletes", &s.pfnSetHangUpNeverCompletes, &missing);
        Take(pDialUp, "OSDIALUPSIM_SetStateChanging", &s.pfnSetStateChanging, &missing);
        Take(pDialUp, "OSDIALUPSIM_SetForgetClosedHandles", &s.pfnSetForgetClosedHandles, &missing);
        Take(pDialUp, "OSDIALUPSIM_SetDeviceType", &s.pfnSetDeviceType, &missing);
        Take(pDialUp, "OSDIALUPSIM_ScheduleDrop", &s.pfnScheduleDrop, &missing);
        Take(pDialUp, "OSDIALUPSIM_SetTraffic", &s.pfnSetTraffic, &missing);
        Take(pDialUp, "OSDIALUPSIM_GetTraffic", &s.pfnGetTraffic, &missing);
        Take(pDialUp, "OSDIALUPSIM_WaitIdle", &s.pfnWaitIdle, &missing);
        // From here on the names come from the adaptation library, so they need its handle rather
        // than the dial-up one.
        Take(pAdapt, "OSADAPTSIM_Reset", &s.pfnAdaptReset, &missing);
        Take(pAdapt, "OSADAPTSIM_ClearDevices", &s.pfnAdaptClearDevices, &missing);
        Take(pAdapt, "OSADAPTSIM_AddDevice", &s.pfnAdaptAddDevice, &missing);
        Take(pAdapt, "OSADAPTSIM_AddPort", &s.pfnAdaptAddPort, &missing);
        if (!missing.empty()) {
            // Take has already stored the functions it did find. Clearing them all keeps the rule
            // that the controls are either complete or null.
            m_sim = SSimControls();
            *pError = "the simulated backend's libraries (" + dialUp + ", " + adapt +
                      ") lack the simulator's controls: " + JoinNames(missing);
            return false;
        }
    }
    m_enBackend = backend;
    m_strDialUpPath = dialUp;
    m_strAdaptPath = adapt;
    m_bLoaded = true;
    pNotes->push_back(std::string("backend ") + BackendName(backend) + ": " + dialUp + ", " + adapt);
    return true;
}

// True means only that the library's function was called. The error code that function reports is
// not passed on to the caller.
bool CBackendLibraries::GetErrorString(int iNumber, WideChar* pBuffer, int iBytes) const {
    if (m_pfnGetErrorString == nullptr) {
        return false;
    }
    uint32_t error = 0;
    m_pfnGetErrorString(iNumber, pBuffer, iBytes, &error);
    return true;
}

CBackendLibraries& Libraries() {
    // Built on the first call, and the language guarantees that this happens once even if several
    // threads arrive together.
    static CBackendLibraries s_libraries;
    return s_libraries;
}

std::string ProgramDirectory() { return sim_system::ExecutableDirectory(); }

// Load takes the first directory that fits, so the order here is a priority. A program in
// /opt/app/bin with the plug-in /opt/plug/libX.so gives /opt/app/bin, then /opt/plug. Repeated
// directories are not removed.
std::vector<std::string> LibraryDirectories(const std::string& strPluginPath) {
    std::vector<std::string> dirs;
    const std::string program = ProgramDirectory();
    if (!program.empty()) {
        dirs.push_back(program);
    }
    const size_t slash = strPluginPath.find_last_of(sim_system::PathSeparators());
    // An empty path has no separator either, so without this test it would add "." as if the
    // plug-in were in the current directory.
    if (!strPluginPath.empty()) {
        dirs.push_back(slash == std::string::npos ? std::string(".") : strPluginPath.substr(0, slash));
    }
#ifdef DIALUP_HOST_INSTALLED_LIBRARY_DIR
    // The installed location is relative to the program's directory, so it can be formed only when
    // that is known.
    if (!program.empty()) {
        dirs.push_back(program + "/" + DIALUP_HOST_INSTALLED_LIBRARY_DIR);
    }
#endif
    return dirs;
}

}  // namespace dialup_host
