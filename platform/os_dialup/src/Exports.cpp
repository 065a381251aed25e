// The exported C functions: the OS dial-up library itself and the simulator's control surface.
// Each library function leaves one line in the call record before it does anything, so that a
// test can see calls that were refused as well.
#include <string>
#include <vector>

#include "DialUpSim.h"
#include "OSDialUp/OS_DialUp_Interface.h"
#include "OSDialUpSim.h"
#include "SimText.h"

using os_dialup_sim::CDialUpSim;

namespace {

// Texts in the call record are cut to this many UTF-16 units: a summary, not a copy.
constexpr size_t kRecordTextUnits = 64;

// Cuts before converting, so the limit counts UTF-16 units and not bytes: a text of 100 units is
// recorded as its first 64, and those may take more than 64 bytes once they are UTF-8. An empty
// text still gives a pair of quotes, which keeps it distinct from the bare word null.
std::string Quoted(const std::u16string& text) {
    std::u16string cut = text.size() > kRecordTextUnits ? text.substr(0, kRecordTextUnits) : text;
    std::string narrow = os_dialup_sim::Utf16ToUtf8(cut);
    // Works on the UTF-8 bytes. The cast matters where char is signed: a byte such as 0xC3 would
    // compare as -61, fall below 0x20 and be replaced, which would ruin every non-ASCII character.
    for (char& c : narrow) {
        // Keep every record on one readable line whatever the caller passed.
        if (static_cast<unsigned char>(c) < 0x20 || c == '"') {
            // A quote inside the text is replaced as well, so the only quotes in the result are
            // the two that enclose it.
            c = '?';
        }
    }
    return "\"" + narrow + "\"";
}

// The size is a count of WideChar units, not bytes, and has to match the capacity of the array it
// is given with.
std::string Field(const WideChar* field, size_t units) {
    return Quoted(os_dialup_sim::FieldText(field, units));
}

std::string SetOrNull(bool bSet) { return bSet ? "set" : "null"; }

// Runs before the simulator has looked at the arguments, so it has to cope with a null params
// itself. With any other value it reads all the text fields of the structure, even for a dial that
// Connect then refuses.
std::string DescribeDial(const DialParams* params, int connectType, OS_DIALUP_CALLBACK progress) {
    std::string text;
    if (params == nullptr) {
        text = "params=null";
    } else {
        // The password is described by its length only: it must never reach a record.
        const size_t passwordLength = os_dialup_sim::FieldText(params->wszPassword, 256).size();
        text = "profile=" + Field(params->wszProfileName, 256) + ", device=" + Field(params->wszDeviceName, 256) +
               ", phone=" + Field(params->wszPhoneNumber, 32) + ", apn=" + Field(params->wszApn, 128) +
               ", user=" + Field(params->wszUserName, 256) + ", password=(" + std::to_string(passwordLength) +
               " chars)";
    }
    // Added for a null params too, so a refused dial still shows its type and whether a progress
    // callback was given.
    text += ", type=" + std::to_string(connectType) + ", progress=" + SetOrNull(progress != nullptr);
    return text;
}

CDialUpSim& Sim() { return CDialUpSim::Instance(); }

// Stops the library's threads when the module goes away without Free having been called.
struct CUnloadGuard {
    CUnloadGuard() = default;
    CUnloadGuard(const CUnloadGuard&) = delete;
    CUnloadGuard& operator=(const CUnloadGuard&) = delete;
    // Runs with the destruction of the module's static objects. Threads still executing the
    // library's code at that point would be left running in code that is about to be unmapped.
    ~CUnloadGuard() { Sim().ShutdownForUnload(); }
};
// Nothing refers to this object by name; it exists for its destructor. Removing it as unused would
// leave the threads running at unload.
CUnloadGuard g_unloadGuard;

}  // namespace

extern "C" {

// ---- the OS dial-up library ---------------------------------------------------------------

OS_DIALUP_API int DIALUP_CALL OS_DIALUP_Init(void) {
    Sim().RecordCall("OS_DIALUP_Init", "");
    return Sim().Init();
}

OS_DIALUP_API int DIALUP_CALL OS_DIALUP_Free(void) {
    Sim().RecordCall("OS_DIALUP_Free", "");
    return Sim().Free();
}

OS_DIALUP_API int DIALUP_CALL OS_DIALUP_IsReady(void) {
    Sim().RecordCall("OS_DIALUP_IsReady", "");
    return Sim().IsReady();
}

OS_DIALUP_API int DIALUP_CALL OS_DIALUP_RegisterEvent(OS_DIALUP_CALLBACK callback, uint32_t* error) {
    // Only the presence of the callback is recorded, not its address, which could differ from one
    // run to the next and make records hard to compare.
    Sim().RecordCall("OS_DIALUP_RegisterEvent", "callback=" + SetOrNull(callback != nullptr));
    return Sim().RegisterEvent(callback, error);
}

OS_DIALUP_API int DIALUP_CALL OS_DIALUP_UnRegisterEvent(OS_DIALUP_CALLBACK callback, uint32_t* error) {
    Sim().RecordCall("OS_DIALUP_UnRegisterEvent", "callback=" + SetOrNull(callback != nullptr));
    return Sim().UnRegisterEvent(callback, error);
}

OS_DIALUP_API int DIALUP_CALL OS_DIALUP_Connect(const DialParams* params, int connectType, OS_DIALUP_CALLBACK progress,
                                                OS_DIALUP_HCONN* handle, uint32_t* error) {
    Sim().RecordCall("OS_DIALUP_Connect", DescribeDial(params, connectType, progress));
    return Sim().Connect(params, connectType, progress, handle, error);
}

OS_DIALUP_API int DIALUP_CALL OS_DIALUP_Disconnect(OS_DIALUP_HCONN handle, uint32_t* error) {
    Sim().RecordCall("OS_DIALUP_Disconnect", "handle=" + std::to_string(handle));
    return Sim().Disconnect(handle, error);
}

OS_DIALUP_API int DIALUP_CALL OS_DIALUP_GetConnectionState(OS_DIALUP_HCONN handle, DialUpStateInfo* info,
                                                           uint32_t* error) {
    Sim().RecordCall("OS_DIALUP_GetConnectionState", "handle=" + std::to_string(handle));
    return Sim().GetConnectionState(handle, info, error);
}

OS_DIALUP_API int DIALUP_CALL OS_DIALUP_EnumConnections(OS_DIALUP_CONNECTIONS** block, uint32_t* error) {
    Sim().RecordCall("OS_DIALUP_EnumConnections", "");
    return Sim().EnumConnections(block, error);
}

OS_DIALUP_API int DIALUP_CALL OS_DIALUP_ReleaseConnections(OS_DIALUP_CONNECTIONS* block, uint32_t* error) {
    Sim().RecordCall("OS_DIALUP_ReleaseConnections", "block=" + SetOrNull(block != nullptr));
    return Sim().ReleaseConnections(block, error);
}

// Answered here without the simulator's state; only the call record involves it. The error code is
// both returned and stored in *error on a bad buffer, while a successful call leaves *error as it
// was, so callers have to go by the return value.
OS_DIALUP_API int DIALUP_CALL OS_DIALUP_GetErrorString(int errorNumber, WideChar* buffer, int bufferBytes,
                                                       uint32_t* error) {
    Sim().RecordCall("OS_DIALUP_GetErrorString",
                     "number=" + std::to_string(errorNumber) + ", bytes=" + std::to_string(bufferBytes));
    // Checked before the buffer, because the buffer check reports through this pointer.
    if (error == nullptr) {
        return static_cast<int>(OSDIALUPSIM_ERROR_INVALID_PARAMETER);
    }
    // Room for at least the NUL, or nothing is written at all.
    if (buffer == nullptr || bufferBytes < static_cast<int>(sizeof(WideChar))) {
        *error = OSDIALUPSIM_ERROR_INVALID_PARAMETER;
        // Negative sizes end here too: sizeof is cast to int, so the comparison is signed.
        // Unsigned, a size of -1 would count as a huge buffer and pass.
        return static_cast<int>(OSDIALUPSIM_ERROR_INVALID_PARAMETER);
    }
    const char* text = os_dialup_sim::ErrorText(errorNumber);
    // A number without a text is not an error: the caller gets an empty string and 0. The capacity
    // handed on below is in whole units, so with a two-byte WideChar a buffer of 7 bytes counts as
    // 3 units.
    const std::string narrow = text != nullptr ? text : "";
    // Our texts are ASCII: one byte is one UTF-16 unit.
    os_dialup_sim::CopyToField(buffer, static_cast<size_t>(bufferBytes) / sizeof(WideChar),
                               std::u16string(narrow.begin(), narrow.end()));
    return 0;
}

OS_DIALUP_API int DIALUP_CALL OS_DIALUP_SetCurrentModemName(const char* modemName) {
    std::string argument = "name=null";
    if (modemName != nullptr) {
        const size_t bytes = os_dialup_sim::BoundedLength(modemName, OSDIALUPSIM_MAX_MODEM_NAME);
        // Goes through UTF-16 because Quoted measures its cut in those units. Only the record uses
        // this converted and shortened form; the simulator gets the caller's own pointer, null
        // included.
        argument = "name=" + Quoted(os_dialup_sim::Utf8ToUtf16(modemName, bytes));
    }
    Sim().RecordCall("OS_DIALUP_SetCurrentModemName", argument);
    return Sim().SetCurrentModemName(modemName);
}

// ---- control surface ----------------------------------------------------------------------

OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_Reset(void) { return Sim().Reset(); }

OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetReady(int ready) {
    // Configure runs the lambda while it holds the state mutex, which is not recursive. Here and
    // in the setters below, the lambda may therefore only change the config and must not call back
    // into the simulator.
    Sim().Configure([&](os_dialup_sim::SConfig& config) { config.bReady = ready != 0; });
}

OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_SetProgressSteps(const int32_t* states, int count) {
    // A count of 0 is valid, even with a null array, and sets an empty list of steps. A refused
    // call leaves the steps set earlier in place.
    if (count < 0 || count > OSDIALUPSIM_MAX_PROGRESS_STEPS || (count > 0 && states == nullptr)) {
        return 1;
    }
    // Copied before the lock is taken, so the mutex is held only for the move, and the caller may
    // reuse its array as soon as the call returns.
    std::vector<int32_t> steps(states, states + count);
    Sim().Configure([&](os_dialup_sim::SConfig& config) { config.vecSteps = std::move(steps); });
    return 0;
}

OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetStepDelay(uint32_t ms) {
    Sim().Configure([&](os_dialup_sim::SConfig& config) { config.nStepDelayMs = ms; });
}

// The index is not compared with the configured steps, so the failure can be set before or after
// them. A refused negative index changes neither the step nor the fault.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_SetDialFailure(int stepIndex, uint32_t error, int count) {
    if (stepIndex < 0) {
        return 1;
    }
    // Step and fault change under one lock, so a dial cannot combine the new step with the
    // previous error or count.
    Sim().Configure([&](os_dialup_sim::SConfig& config) {
        config.iFailStep = stepIndex;
        config.faultDial.Set(error, count);
    });
    return 0;
}

OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetConnectFailure(uint32_t error, int count) {
    // Here and in the other failure setters a count of 2 covers the next two calls, a negative
    // count covers every call, and 0 switches the fault off.
    Sim().Configure([&](os_dialup_sim::SConfig& config) { config.faultConnect.Set(error, count); });
}

OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetDisconnectFailure(uint32_t error, int count) {
    Sim().Configure([&](os_dialup_sim::SConfig& config) { config.faultDisconnect.Set(error, count); });
}

OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetHangUpDelay(uint32_t ms) {
    Sim().Configure([&](os_dialup_sim::SConfig& config) { config.nHangUpDelayMs = ms; });
}

OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetHangUpNeverCompletes(int enabled) {
    // Kept apart from the hang-up delay, so switching this off again leaves the configured delay
    // as it was.
    Sim().Configure([&](os_dialup_sim::SConfig& config) { config.bHangUpNeverCompletes = enabled != 0; });
}

OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_HoldDials(int hold) {
    Sim().Configure([&](os_dialup_sim::SConfig& config) { config.bHoldDials = hold != 0; });
    // Has to follow the change. A held dial woken earlier would find the flag still set and go
    // back to waiting, with nothing to wake it on release.
    Sim().NotifyChanged();
}

OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetDialsHeld(void) { return Sim().DialsHeld(); }

OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_HoldFinalReports(int hold) {
    // Independent of HoldDials: that one stops a dial before its outcome, this one stops a dial
    // that has ended before it tells its callback. Releasing one does not release the other.
    Sim().Configure([&](os_dialup_sim::SConfig& config) { config.bHoldFinalReports = hold != 0; });
    Sim().NotifyChanged();
}

OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetFinalReportsHeld(void) { return Sim().FinalReportsHeld(); }

OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetEventDelay(uint32_t ms) {
    Sim().Configure([&](os_dialup_sim::SConfig& config) { config.nEventDelayMs = ms; });
}

OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_HoldEvents(int hold) {
    Sim().Configure([&](os_dialup_sim::SConfig& config) { config.bHoldEvents = hold != 0; });
    // Wakes the event thread, so that events left in the queue during the hold go out on release
    // and not only when something else changes.
    Sim().NotifyChanged();
}

OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetStateChanging(int count) {
    // A plain count and not an SFault, because there is no error code to go with it.
    Sim().Configure([&](os_dialup_sim::SConfig& config) { config.iStateChanging = count; });
}

OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetStateQueryFailure(uint32_t error, int count) {
    Sim().Configure([&](os_dialup_sim::SConfig& config) { config.faultStateQuery.Set(error, count); });
}

OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetForgetClosedHandles(int enabled) {
    Sim().Configure([&](os_dialup_sim::SConfig& config) { config.bForgetClosed = enabled != 0; });
}

OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetEnumFailure(uint32_t error, int count) {
    Sim().Configure([&](os_dialup_sim::SConfig& config) { config.faultEnum.Set(error, count); });
}

OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_SetDeviceType(const char* deviceType) {
    if (deviceType == nullptr) {
        return 1;
    }
    // Two limits in different measures: at most 256 bytes are read, then the result is cut in
    // UTF-16 units. For example, 256 bytes of two-byte characters become 128 units before the
    // second limit applies.
    std::u16string type = os_dialup_sim::Utf8ToUtf16(deviceType, os_dialup_sim::BoundedLength(deviceType, 256));
    if (type.size() > OSDIALUPSIM_MAX_DEVICE_TYPE) {
        type.resize(OSDIALUPSIM_MAX_DEVICE_TYPE);
    }
    // Moving from a captured reference works because Configure runs the lambda before it returns,
    // while type is still alive.
    Sim().Configure([&](os_dialup_sim::SConfig& config) { config.strDeviceType = std::move(type); });
    return 0;
}

OSDIALUPSIM_API uint32_t DIALUP_CALL OSDIALUPSIM_AddExternalConnection(const char* profileName, const char* deviceName,
                                                                       const char* deviceType) {
    return Sim().AddExternal(profileName, deviceName, deviceType);
}

OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_RemoveExternalConnection(uint32_t handle) {
    return Sim().RemoveExternal(handle);
}

OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_ScheduleDrop(uint32_t handle, uint32_t afterMs) {
    return Sim().ScheduleDrop(handle, afterMs);
}

OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_SetTraffic(uint32_t rxBytesPerSecond, uint32_t txBytesPerSecond,
                                                        uint32_t bytesPerPacket) {
    // All three values change under one lock, so a traffic query cannot mix new rates with the old
    // packet size.
    Sim().Configure([&](os_dialup_sim::SConfig& config) {
        config.nRxBytesPerSecond = rxBytesPerSecond;
        config.nTxBytesPerSecond = txBytesPerSecond;
        config.nBytesPerPacket = bytesPerPacket;
    });
}

OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetTraffic(uint32_t handle, OSDIALUPSIM_TRAFFIC* traffic) {
    return Sim().GetTraffic(handle, traffic);
}

// Returns the full length of the name in bytes, without the NUL, whatever the buffer holds. A null
// buffer therefore asks for the length alone; a name of 5 bytes needs a buffer of 6, and a result
// not below bufferBytes means it did not fit.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetCurrentModemName(char* buffer, int bufferBytes) {
    const std::string name = Sim().ModemName();
    if (buffer != nullptr && bufferBytes > 0) {
        os_dialup_sim::CopyToBuffer(buffer, static_cast<size_t>(bufferBytes), name);
    }
    return static_cast<int>(name.size());
}

OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetLiveConnectionCount(void) { return Sim().LiveConnectionCount(); }

OSDIALUPSIM_API uint32_t DIALUP_CALL OSDIALUPSIM_GetLastDialledHandle(void) { return Sim().LastDialledHandle(); }

OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetOutstandingEnumBlocks(void) { return Sim().OutstandingBlocks(); }

OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetRegisteredCallbackCount(void) {
    return Sim().RegisteredCallbackCount();
}

// 0 stands for two cases: a null summary, or no dial to report.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetLastDialParams(OSDIALUPSIM_DIALSUMMARY* summary) {
    if (summary == nullptr) {
        return 0;
    }
    return Sim().LastDialSummary(summary) ? 1 : 0;
}

// Counts go by the exact name given to RecordCall, such as OS_DIALUP_Connect. The control
// functions here do not record themselves, so using them does not disturb the counts.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetCallCount(const char* functionName) {
    return Sim().CallCount(functionName);
}

OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetCallRecordSize(void) { return Sim().CallRecordSize(); }

// Unlike the modem name query, this returns 1 or 0 and not a length. With a null buffer it only
// tells whether the index has a line.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_GetCallRecord(int index, char* buffer, int bufferBytes) {
    std::string line;
    if (!Sim().CallRecordLine(index, line)) {
        return 0;
    }
    if (buffer != nullptr && bufferBytes > 0) {
        os_dialup_sim::CopyToBuffer(buffer, static_cast<size_t>(bufferBytes), line);
    }
    return 1;
}

OSDIALUPSIM_API void DIALUP_CALL OSDIALUPSIM_ClearCallRecord(void) { Sim().ClearCallRecord(); }

// Gives 1 once the library is idle and 0 when the timeout ran out first. A dial or event still on
// hold keeps it from becoming idle, so release holds before waiting.
OSDIALUPSIM_API int DIALUP_CALL OSDIALUPSIM_WaitIdle(uint32_t timeoutMs) { return Sim().WaitIdle(timeoutMs) ? 1 : 0; }

}  // extern "C"
