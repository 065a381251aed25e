#include "DialUpSim.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include "MoxiRuntime.h"
#include "SimText.h"

namespace os_dialup_sim {

namespace {

constexpr uint32_t kInvalidParameter = OSDIALUPSIM_ERROR_INVALID_PARAMETER;
constexpr uint32_t kUnknownHandle = OSDIALUPSIM_ERROR_UNKNOWN_HANDLE;
constexpr uint32_t kNoMemory = OSDIALUPSIM_ERROR_NO_MEMORY;
constexpr uint32_t kDialAborted = OSDIALUPSIM_ERROR_DIAL_ABORTED;

// How long Free and Reset wait for the library's threads before they give up on them. Only a
// caller's callback that does not return can hold them up that long.
constexpr std::chrono::milliseconds kStopBound(5000);
// Under real time a configured delay is slept in slices of this size, so that stopping the
// library never waits for more than one slice.
constexpr uint32_t kSleepSliceMs = 20;

// Longest texts accepted from the control surface, in UTF-16 units; they match the fields
// the connection's texts end up in.
constexpr size_t kMaxProfileUnits = 255;
constexpr size_t kMaxDeviceNameUnits = 287;
constexpr size_t kMaxInputBytes = 4096;

// Set on every thread the library starts: such a thread must never wait for the library's own
// threads, because it may be one of them.
thread_local bool t_bLibraryThread = false;
thread_local bool t_bEventThread = false;

int AsResult(uint32_t error) { return static_cast<int>(error); }

std::u16string InputText(const char* text, size_t maxUnits) {
    if (text == nullptr) {
        return std::u16string();
    }
    std::u16string wide = Utf8ToUtf16(text, BoundedLength(text, kMaxInputBytes));
    if (wide.size() > maxUnits) {
        size_t keep = maxUnits;
        if (keep > 0 && wide[keep - 1] >= 0xD800 && wide[keep - 1] <= 0xDBFF) {
            --keep;
        }
        wide.resize(keep);
    }
    return wide;
}

OSDIALUPSIM_DIALSUMMARY Summarize(const DialParams& params, int connectType) {
    OSDIALUPSIM_DIALSUMMARY summary{};
    auto copy = [](char* buffer, size_t capacity, const WideChar* field, size_t units) {
        CopyToBuffer(buffer, capacity, Utf16ToUtf8(FieldText(field, units)));
    };
    copy(summary.szProfileName, sizeof(summary.szProfileName), params.wszProfileName, 256);
    copy(summary.szDeviceName, sizeof(summary.szDeviceName), params.wszDeviceName, 256);
    copy(summary.szPhoneNumber, sizeof(summary.szPhoneNumber), params.wszPhoneNumber, 32);
    copy(summary.szApn, sizeof(summary.szApn), params.wszApn, 128);
    copy(summary.szUserName, sizeof(summary.szUserName), params.wszUserName, 256);
    summary.iPasswordLength = static_cast<int32_t>(FieldText(params.wszPassword, 256).size());
    summary.iConnectType = connectType;
    summary.iDialFlags = params.nDialFlags;
    summary.bSkipApn = params.bSkipApn != 0 ? 1 : 0;
    return summary;
}

}  // namespace

void SFault::Set(uint32_t error, int count) {
    nError = error;
    iCount = error == 0 ? 0 : count;
}

bool SFault::Take() {
    if (iCount == 0 || nError == 0) {
        return false;
    }
    if (iCount > 0) {
        --iCount;
    }
    return true;
}

CDialUpSim& CDialUpSim::Instance() {
    // Never destroyed: a thread that outlived a bounded stop may still touch it while the
    // process ends.
    static CDialUpSim* s_pSim = new CDialUpSim();
    return *s_pSim;
}

// ---- exported functions -------------------------------------------------------------------

int CDialUpSim::Init() {
    // Everything starts on demand, so that a caller that never initialises still works.
    return 0;
}

int CDialUpSim::Free() {
    if (t_bLibraryThread) {
        return 1;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    return StopAll(lock) ? 0 : 1;
}

int CDialUpSim::IsReady() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config.bReady ? 0 : 1;
}

int CDialUpSim::RegisterEvent(OS_DIALUP_CALLBACK callback, uint32_t* error) {
    if (error == nullptr) {
        return AsResult(kInvalidParameter);
    }
    if (callback == nullptr) {
        *error = kInvalidParameter;
        return AsResult(kInvalidParameter);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::find(m_vecCallbacks.begin(), m_vecCallbacks.end(), callback) == m_vecCallbacks.end()) {
        m_vecCallbacks.push_back(callback);
    }
    return 0;
}

int CDialUpSim::UnRegisterEvent(OS_DIALUP_CALLBACK callback, uint32_t* error) {
    if (error == nullptr) {
        return AsResult(kInvalidParameter);
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = std::find(m_vecCallbacks.begin(), m_vecCallbacks.end(), callback);
    if (callback == nullptr || it == m_vecCallbacks.end()) {
        *error = kInvalidParameter;
        return AsResult(kInvalidParameter);
    }
    m_vecCallbacks.erase(it);
    // On the event thread the call in flight is our caller itself (or another callback whose
    // delivery cannot overlap ours); anywhere else, wait until the callback has returned.
    if (!t_bEventThread) {
        m_cvChanged.wait(lock, [&] { return m_pfnInFlight != callback; });
    }
    return 0;
}

int CDialUpSim::Connect(const DialParams* params, int connectType, OS_DIALUP_CALLBACK progress,
                        OS_DIALUP_HCONN* handle, uint32_t* error) {
    if (handle != nullptr) {
        *handle = 0;
    }
    if (error == nullptr) {
        return AsResult(kInvalidParameter);
    }
    if (params == nullptr || handle == nullptr) {
        *error = kInvalidParameter;
        return AsResult(kInvalidParameter);
    }
    const OSDIALUPSIM_DIALSUMMARY summary = Summarize(*params, connectType);

    SDialPlan plan;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastDial = summary;
        m_bHaveLastDial = true;
        if (m_config.faultConnect.Take()) {
            *error = m_config.faultConnect.nError;
            return AsResult(*error);
        }
        SConnection connection;
        connection.hConn = NewHandleLocked();
        connection.strProfile = FieldText(params->wszProfileName, 256);
        connection.strDeviceName = FieldText(params->wszDeviceName, 256);
        if (connection.strDeviceName.empty()) {
            connection.strDeviceName = Utf8ToUtf16(m_strModemName.data(), m_strModemName.size());
        }
        connection.strDeviceType = m_config.strDeviceType;
        connection.iState = OS_DIALUP_OpeningPort;

        plan.hConn = connection.hConn;
        plan.vecSteps = m_config.vecSteps;
        plan.nDelayMs = m_config.nStepDelayMs;
        if (m_config.faultDial.Take()) {
            plan.bFail = true;
            plan.nFailStep = std::min(static_cast<size_t>(m_config.iFailStep), plan.vecSteps.size());
            plan.nFailError = m_config.faultDial.nError;
        }
        plan.nGeneration = m_nGeneration.load();

        m_mapConnections.emplace(connection.hConn, std::move(connection));
        m_hLastDialled = plan.hConn;
        ++m_nDialsInFlight;
    }

    // The handle is the caller's before the first progress report, so that a progress callback
    // can already hang it up.
    *handle = plan.hConn;

    if (progress != nullptr) {
        // Like a real dialler given a notifier: the call returns as soon as the dial is under
        // way, and the steps, the outcome and any failure arrive through the callback on the
        // dial's own thread.
        std::vector<std::thread> finished;
        bool bStarted = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            bStarted = StartWorkerLocked([this, plan, progress] { RunDial(plan, progress); });
            if (!bStarted) {
                AbandonDialLocked(plan.hConn);
            }
            finished = TakeFinishedWorkersLocked();
        }
        for (std::thread& thread : finished) {
            thread.join();
        }
        if (!bStarted) {
            *handle = 0;
            *error = kNoMemory;
            return AsResult(kNoMemory);
        }
        return 0;
    }

    // Without a notifier the call blocks until the dial ends and returns its outcome.
    uint32_t result = kDialAborted;
    try {
        std::thread dial([&] { result = RunDial(plan, nullptr); });
        dial.join();
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(m_mutex);
        AbandonDialLocked(plan.hConn);
        result = kNoMemory;
    }
    if (result != 0) {
        *error = result;
        return AsResult(result);
    }
    return 0;
}

void CDialUpSim::AbandonDialLocked(OS_DIALUP_HCONN handle) {
    if (SConnection* connection = FindLocked(handle)) {
        CloseLocked(*connection, false);
    }
    --m_nDialsInFlight;
    m_cvChanged.notify_all();
}

int CDialUpSim::Disconnect(OS_DIALUP_HCONN handle, uint32_t* error) {
    if (error == nullptr) {
        return AsResult(kInvalidParameter);
    }
    std::vector<std::thread> finished;
    uint32_t result = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SConnection* connection = FindLocked(handle);
        if (connection == nullptr || (connection->bClosed && m_config.bForgetClosed)) {
            result = kUnknownHandle;
        } else if (m_config.faultDisconnect.Take()) {
            result = m_config.faultDisconnect.nError;
        } else if (connection->bClosed || connection->bHangingUp || connection->bAbortDial) {
            // Already down or on its way down: nothing more to do.
        } else if (connection->iState != OS_DIALUP_Connected) {
            // Still dialling: the dial stops before its next step and reports the abort.
            connection->bAbortDial = true;
            m_cvChanged.notify_all();
        } else {
            connection->bHangingUp = true;
            if (!m_config.bHangUpNeverCompletes && m_config.nHangUpDelayMs == 0) {
                // Without a delay the connection is down before the caller's first state query,
                // as with a library that hangs up synchronously; the change is still announced on
                // the event thread. A worker thread here would race the caller's polls, which
                // cost no real time under the virtual clock.
                CloseLocked(*connection, true);
            } else if (!m_config.bHangUpNeverCompletes) {
                const uint32_t delay = m_config.nHangUpDelayMs;
                const uint64_t generation = m_nGeneration.load();
                if (!StartWorkerLocked([this, handle, delay, generation] { RunHangUp(handle, delay, generation); })) {
                    // No thread to finish it later: finish it now rather than never.
                    CloseLocked(*connection, true);
                }
            }
        }
        finished = TakeFinishedWorkersLocked();
    }
    for (std::thread& thread : finished) {
        thread.join();
    }
    if (result != 0) {
        *error = result;
    }
    return AsResult(result);
}

int CDialUpSim::GetConnectionState(OS_DIALUP_HCONN handle, DialUpStateInfo* info, uint32_t* error) {
    // Failures answer -1 so that they can never be read as 1, "the state is changing".
    if (error == nullptr) {
        return -1;
    }
    if (info == nullptr) {
        *error = kInvalidParameter;
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const SConnection* connection = FindLocked(handle);
    if (connection == nullptr || (connection->bClosed && m_config.bForgetClosed)) {
        *error = kUnknownHandle;
        return -1;
    }
    if (m_config.iStateChanging != 0) {
        if (m_config.iStateChanging > 0) {
            --m_config.iStateChanging;
        }
        return 1;
    }
    if (m_config.faultStateQuery.Take()) {
        *error = m_config.faultStateQuery.nError;
        return -1;
    }
    info->enDialupState = connection->bClosed ? OS_DIALUP_Disconnected : connection->iState;
    CopyToField(info->wszConnDeviceType, sizeof(info->wszConnDeviceType) / sizeof(WideChar),
                connection->strDeviceType);
    CopyToField(info->wszConnDeviceName, sizeof(info->wszConnDeviceName) / sizeof(WideChar),
                connection->strDeviceName);
    return 0;
}

int CDialUpSim::EnumConnections(OS_DIALUP_CONNECTIONS** block, uint32_t* error) {
    if (error == nullptr) {
        if (block != nullptr) {
            *block = nullptr;
        }
        return AsResult(kInvalidParameter);
    }
    if (block == nullptr) {
        *error = kInvalidParameter;
        return AsResult(kInvalidParameter);
    }
    *block = nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_config.faultEnum.Take()) {
        *error = m_config.faultEnum.nError;
        return AsResult(*error);
    }
    auto* result = new (std::nothrow) OS_DIALUP_CONNECTIONS();
    if (result == nullptr) {
        *error = kNoMemory;
        return AsResult(kNoMemory);
    }
    int32_t count = 0;
    for (const auto& entry : m_mapConnections) {
        if (count == OS_DIALUP_MAX_CONNECTIONS) {
            break;
        }
        if (!entry.second.IsUp()) {
            continue;
        }
        result->hConn[count] = entry.first;
        CopyToField(result->entries[count].wszProfileName,
                    sizeof(result->entries[count].wszProfileName) / sizeof(WideChar), entry.second.strProfile);
        ++count;
    }
    result->iCount = count;
    try {
        m_setBlocks.insert(result);
    } catch (const std::bad_alloc&) {
        delete result;
        *error = kNoMemory;
        return AsResult(kNoMemory);
    }
    *block = result;
    return 0;
}

int CDialUpSim::ReleaseConnections(OS_DIALUP_CONNECTIONS* block, uint32_t* error) {
    if (error == nullptr) {
        return AsResult(kInvalidParameter);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only our own blocks are freed: anything else is not ours to delete.
        if (block == nullptr || m_setBlocks.erase(block) == 0) {
            *error = kInvalidParameter;
            return AsResult(kInvalidParameter);
        }
    }
    delete block;
    return 0;
}

int CDialUpSim::SetCurrentModemName(const char* modemName) {
    if (modemName == nullptr) {
        return AsResult(kInvalidParameter);
    }
    size_t length = BoundedLength(modemName, OSDIALUPSIM_MAX_MODEM_NAME);
    if (length == OSDIALUPSIM_MAX_MODEM_NAME && modemName[length] != '\0') {
        length = Utf8Boundary(modemName, length);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strModemName.assign(modemName, length);
    return 0;
}

void CDialUpSim::RecordCall(const char* function, const std::string& arguments) {
    std::string line = function;
    line += '(';
    line += arguments;
    line += ')';
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_mapCallCounts[function];
    ++m_nCallsTotal;
    m_dequeCalls.push_back(std::move(line));
    if (m_dequeCalls.size() > OSDIALUPSIM_CALL_RECORD_CAPACITY) {
        m_dequeCalls.pop_front();
    }
}

// ---- control surface ----------------------------------------------------------------------

int CDialUpSim::Reset() {
    if (t_bLibraryThread) {
        return 1;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool bStopped = StopAll(lock);
    m_config = SConfig();
    m_mapConnections.clear();
    m_dequeClosed.clear();
    m_hLastDialled = 0;
    m_strModemName.clear();
    m_dequeCalls.clear();
    m_mapCallCounts.clear();
    m_nCallsTotal = 0;
    m_bHaveLastDial = false;
    m_lastDial = OSDIALUPSIM_DIALSUMMARY{};
    return bStopped ? 0 : 1;
}

uint32_t CDialUpSim::AddExternal(const char* profileName, const char* deviceName, const char* deviceType) {
    SConnection connection;
    connection.strProfile = InputText(profileName, kMaxProfileUnits);
    connection.strDeviceName = InputText(deviceName, kMaxDeviceNameUnits);
    connection.strDeviceType = InputText(deviceType, OSDIALUPSIM_MAX_DEVICE_TYPE);
    if (connection.strDeviceType.empty()) {
        connection.strDeviceType = u"Modem";
    }
    connection.iState = OS_DIALUP_Connected;
    connection.nUpSinceMs = MOXI_TickMs();
    connection.bExternal = true;
    std::lock_guard<std::mutex> lock(m_mutex);
    connection.hConn = NewHandleLocked();
    const OS_DIALUP_HCONN handle = connection.hConn;
    m_mapConnections.emplace(handle, std::move(connection));
    QueueEventLocked(OS_DIALUP_Connected);
    return handle;
}

int CDialUpSim::RemoveExternal(uint32_t handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SConnection* connection = FindLocked(handle);
    if (connection == nullptr || !connection->bExternal || !connection->IsUp()) {
        return 1;
    }
    CloseLocked(*connection, true);
    return 0;
}

int CDialUpSim::ScheduleDrop(uint32_t handle, uint32_t afterMs) {
    std::vector<std::thread> finished;
    int result = 1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (handle == OSDIALUPSIM_NEXT_DIALLED) {
            m_dequeDropNext.push_back(afterMs);
            return 0;
        }
        if (handle == OSDIALUPSIM_LAST_DIALLED) {
            handle = m_hLastDialled;
        }
        const SConnection* connection = FindLocked(handle);
        if (connection != nullptr && connection->IsUp()) {
            const uint64_t generation = m_nGeneration.load();
            const uint64_t announced = m_nEventsQueued;
            result = StartWorkerLocked([this, handle, afterMs, generation, announced] {
                         RunDrop(handle, afterMs, generation, announced);
                     })
                         ? 0
                         : 1;
        }
        finished = TakeFinishedWorkersLocked();
    }
    for (std::thread& thread : finished) {
        thread.join();
    }
    return result;
}

int CDialUpSim::GetTraffic(uint32_t handle, OSDIALUPSIM_TRAFFIC* traffic) {
    if (traffic == nullptr) {
        return 1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (handle == OSDIALUPSIM_LAST_DIALLED) {
        handle = m_hLastDialled;
    }
    const SConnection* connection = FindLocked(handle);
    if (connection == nullptr || !connection->IsUp()) {
        return 1;
    }
    const uint64_t now = MOXI_TickMs();
    const uint64_t upMs = now >= connection->nUpSinceMs ? now - connection->nUpSinceMs : 0;
    const uint64_t packetBytes = m_config.nBytesPerPacket == 0 ? 1 : m_config.nBytesPerPacket;
    traffic->nRxBytes = upMs * m_config.nRxBytesPerSecond / 1000;
    traffic->nTxBytes = upMs * m_config.nTxBytesPerSecond / 1000;
    traffic->nRxPackets = (traffic->nRxBytes + packetBytes - 1) / packetBytes;
    traffic->nTxPackets = (traffic->nTxBytes + packetBytes - 1) / packetBytes;
    traffic->nUpMs = upMs;
    return 0;
}

std::string CDialUpSim::ModemName() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strModemName;
}

int CDialUpSim::LiveConnectionCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(std::count_if(m_mapConnections.begin(), m_mapConnections.end(),
                                          [](const auto& entry) { return entry.second.IsUp(); }));
}

uint32_t CDialUpSim::LastDialledHandle() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hLastDialled;
}

int CDialUpSim::OutstandingBlocks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_setBlocks.size());
}

int CDialUpSim::RegisteredCallbackCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_vecCallbacks.size());
}

bool CDialUpSim::LastDialSummary(OSDIALUPSIM_DIALSUMMARY* summary) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bHaveLastDial) {
        return false;
    }
    *summary = m_lastDial;
    return true;
}

int CDialUpSim::CallCount(const char* function) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (function == nullptr) {
        return m_nCallsTotal;
    }
    auto it = m_mapCallCounts.find(std::string(function, BoundedLength(function, 256)));
    return it == m_mapCallCounts.end() ? 0 : it->second;
}

int CDialUpSim::CallRecordSize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_dequeCalls.size());
}

bool CDialUpSim::CallRecordLine(int index, std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || static_cast<size_t>(index) >= m_dequeCalls.size()) {
        return false;
    }
    line = m_dequeCalls[static_cast<size_t>(index)];
    return true;
}

void CDialUpSim::ClearCallRecord() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dequeCalls.clear();
    m_mapCallCounts.clear();
    m_nCallsTotal = 0;
}

bool CDialUpSim::WaitIdle(uint32_t timeoutMs) {
    if (t_bLibraryThread) {
        return false;
    }
    std::vector<std::thread> finished;
    bool bIdle = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        bIdle = m_cvChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return IsIdleLocked(); });
        finished = TakeFinishedWorkersLocked();
    }
    for (std::thread& thread : finished) {
        thread.join();
    }
    return bIdle;
}

void CDialUpSim::ShutdownForUnload() {
    if (t_bLibraryThread) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    StopAll(lock);
}

// ---- library threads ----------------------------------------------------------------------

uint32_t CDialUpSim::RunDial(const SDialPlan& plan, OS_DIALUP_CALLBACK progress) {
    t_bLibraryThread = true;
    const size_t nSteps = plan.vecSteps.size();
    uint32_t result = kDialAborted;
    // Every configured state, then the final Connected report (index nSteps).
    for (size_t i = 0; i <= nSteps; ++i) {
        const bool bSlept = SleepFor(plan.nDelayMs, plan.nGeneration, plan.hConn);
        if (i == nSteps) {
            WaitWhileHeld(plan);
        }
        int32_t state = OS_DIALUP_Disconnected;
        uint16_t reportError = 0;
        bool bFinished = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            SConnection* connection = FindLocked(plan.hConn);
            if (!bSlept || plan.nGeneration != m_nGeneration.load() || connection == nullptr ||
                connection->bClosed || connection->bAbortDial) {
                // Hung up or the library was stopped: the caller asked for it, so no report. A
                // hang-up is still announced as a connection change, as for a connection that
                // was up.
                if (connection != nullptr && !connection->bClosed) {
                    const bool bHungUp = connection->bAbortDial && plan.nGeneration == m_nGeneration.load();
                    CloseLocked(*connection, false);
                    if (bHungUp) {
                        QueueEventLocked(OS_DIALUP_Disconnected);
                    }
                }
                result = kDialAborted;
                break;
            }
            if (plan.bFail && i == plan.nFailStep) {
                state = i < nSteps ? plan.vecSteps[i] : OS_DIALUP_Disconnected;
                reportError = static_cast<uint16_t>(plan.nFailError);
                CloseLocked(*connection, false);
                result = plan.nFailError;
                bFinished = true;
            } else if (i < nSteps) {
                state = plan.vecSteps[i];
                connection->iState = state;
            } else {
                // Up before the caller hears so, so that a progress callback querying the
                // connection already finds it Connected.
                state = OS_DIALUP_Connected;
                connection->iState = OS_DIALUP_Connected;
                connection->nUpSinceMs = MOXI_TickMs();
                QueueEventLocked(OS_DIALUP_Connected);
                if (!m_dequeDropNext.empty()) {
                    const uint32_t afterMs = m_dequeDropNext.front();
                    m_dequeDropNext.pop_front();
                    const OS_DIALUP_HCONN handle = plan.hConn;
                    const uint64_t generation = plan.nGeneration;
                    const uint64_t announced = m_nEventsQueued;
                    StartWorkerLocked([this, handle, afterMs, generation, announced] {
                        RunDrop(handle, afterMs, generation, announced);
                    });
                }
                result = 0;
                bFinished = true;
            }
        }
        if (bFinished && progress != nullptr && !WaitWhileFinalReportHeld(plan)) {
            // Reset or Free ended the hold: the library was stopped, nobody is told any more.
            break;
        }
        if (progress != nullptr) {
            progress(state, reportError);
        }
        if (bFinished) {
            break;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_nDialsInFlight;
    m_cvChanged.notify_all();
    return result;
}

void CDialUpSim::RunHangUp(OS_DIALUP_HCONN handle, uint32_t delayMs, uint64_t generation) {
    SleepFor(delayMs, generation, 0);
    std::lock_guard<std::mutex> lock(m_mutex);
    SConnection* connection = FindLocked(handle);
    if (connection != nullptr && connection->bHangingUp && !connection->bClosed) {
        // A hang-up cut short by Free still completes; only nobody is told any more.
        CloseLocked(*connection, generation == m_nGeneration.load());
    }
}

void CDialUpSim::RunDrop(OS_DIALUP_HCONN handle, uint32_t afterMs, uint64_t generation, uint64_t announced) {
    {
        // Under the virtual clock the delay costs no real time, and a drop that overtook the
        // delivery of the Connected event would make the connection come and go unseen. A hold
        // of the events is a test's own reordering; a stop ends the wait as it ends the drop.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cvChanged.wait_for(lock, kStopBound, [&] {
            return m_nEventsDelivered >= announced || m_config.bHoldEvents || !m_pEventThread ||
                   generation != m_nGeneration.load();
        });
    }
    if (!SleepFor(afterMs, generation, 0)) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (generation != m_nGeneration.load()) {
        return;
    }
    SConnection* connection = FindLocked(handle);
    if (connection != nullptr && connection->IsUp()) {
        CloseLocked(*connection, true);
    }
}

void CDialUpSim::RunEvents(std::shared_ptr<SEventThread> self) {
    t_bLibraryThread = true;
    t_bEventThread = true;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cvChanged.wait(lock, [&] { return self->bStop || (!m_dequeEvents.empty() && !m_config.bHoldEvents); });
        if (self->bStop) {
            break;
        }
        if (m_config.nEventDelayMs > 0) {
            // A real library announces a change a moment after it happened. The event stays
            // queued meanwhile, so the library is not idle until it is delivered.
            const uint32_t delay = m_config.nEventDelayMs;
            m_bDelivering = true;
            lock.unlock();
            MOXI_Sleep(delay);
            lock.lock();
            if (self->bStop || m_dequeEvents.empty()) {
                if (m_pEventThread == self) {
                    m_bDelivering = false;
                }
                m_cvChanged.notify_all();
                continue;
            }
        }
        const int32_t event = m_dequeEvents.front();
        m_dequeEvents.pop_front();
        m_bDelivering = true;
        // Callbacks registered during this delivery get the next event; ones removed during it
        // are skipped.
        const std::vector<OS_DIALUP_CALLBACK> callbacks = m_vecCallbacks;
        for (OS_DIALUP_CALLBACK callback : callbacks) {
            if (self->bStop) {
                break;
            }
            if (std::find(m_vecCallbacks.begin(), m_vecCallbacks.end(), callback) == m_vecCallbacks.end()) {
                continue;
            }
            m_pfnInFlight = callback;
            lock.unlock();
            callback(event, OS_DIALUP_ERROR_SUCCED);
            lock.lock();
            // A thread given up on by StopAll no longer owns the delivery state.
            if (m_pEventThread == self) {
                m_pfnInFlight = nullptr;
            }
            m_cvChanged.notify_all();
        }
        if (m_pEventThread == self) {
            m_bDelivering = false;
        }
        ++m_nEventsDelivered;
        m_cvChanged.notify_all();
    }
    self->bExited = true;
    m_cvChanged.notify_all();
}

void CDialUpSim::WaitWhileHeld(const SDialPlan& plan) {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_nDialsHeld;
    m_cvChanged.notify_all();
    // Real time: a test holds a dial to act while it runs, and releases it; the bound only
    // keeps a forgotten hold from stopping the library for good.
    m_cvChanged.wait_for(lock, kStopBound, [&] {
        const SConnection* connection = FindLocked(plan.hConn);
        return !m_config.bHoldDials || plan.nGeneration != m_nGeneration.load() || connection == nullptr ||
               connection->bClosed || connection->bAbortDial;
    });
    --m_nDialsHeld;
}

bool CDialUpSim::WaitWhileFinalReportHeld(const SDialPlan& plan) {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_nFinalReportsHeld;
    m_cvChanged.notify_all();
    m_cvChanged.wait_for(lock, kStopBound,
                         [&] { return !m_config.bHoldFinalReports || plan.nGeneration != m_nGeneration.load(); });
    --m_nFinalReportsHeld;
    return plan.nGeneration == m_nGeneration.load();
}

int CDialUpSim::FinalReportsHeld() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nFinalReportsHeld;
}

void CDialUpSim::NotifyChanged() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cvChanged.notify_all();
}

int CDialUpSim::DialsHeld() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nDialsHeld;
}

bool CDialUpSim::SleepFor(uint32_t ms, uint64_t generation, OS_DIALUP_HCONN watched) {
    if (ms > 0 && MOXI_ClockIsVirtual() != 0) {
        MOXI_Sleep(ms);
    } else {
        uint32_t left = ms;
        while (left > 0 && generation == m_nGeneration.load()) {
            if (watched != 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                const SConnection* connection = FindLocked(watched);
                if (connection == nullptr || connection->bClosed || connection->bAbortDial) {
                    break;
                }
            }
            const uint32_t slice = std::min(left, kSleepSliceMs);
            MOXI_Sleep(slice);
            left -= slice;
        }
    }
    return generation == m_nGeneration.load();
}

// ---- helpers, m_mutex held ----------------------------------------------------------------

OS_DIALUP_HCONN CDialUpSim::NewHandleLocked() {
    // 0 means "no connection" and the all-ones value is reserved by the control surface.
    OS_DIALUP_HCONN handle = m_hNext;
    while (handle == 0 || handle == OSDIALUPSIM_NEXT_DIALLED || m_mapConnections.count(handle) != 0) {
        ++handle;
    }
    m_hNext = handle + 1;
    return handle;
}

SConnection* CDialUpSim::FindLocked(OS_DIALUP_HCONN handle) {
    if (handle == 0) {
        return nullptr;
    }
    auto it = m_mapConnections.find(handle);
    return it == m_mapConnections.end() ? nullptr : &it->second;
}

void CDialUpSim::CloseLocked(SConnection& connection, bool bRaiseEvent) {
    const bool bWasUp = connection.IsUp();
    connection.iState = OS_DIALUP_Disconnected;
    connection.bClosed = true;
    connection.bHangingUp = false;
    if (bWasUp && bRaiseEvent) {
        QueueEventLocked(OS_DIALUP_Disconnected);
    }
    m_dequeClosed.push_back(connection.hConn);
    // connection may be erased below; it is not used any more.
    while (m_dequeClosed.size() > OSDIALUPSIM_CLOSED_CAPACITY) {
        m_mapConnections.erase(m_dequeClosed.front());
        m_dequeClosed.pop_front();
    }
}

void CDialUpSim::QueueEventLocked(int32_t event) {
    if (!m_pEventThread) {
        auto thread = std::make_shared<SEventThread>();
        try {
            thread->thread = std::thread([this, thread] { RunEvents(thread); });
        } catch (const std::system_error&) {
            // Without a thread nobody could deliver it; dropping it keeps WaitIdle truthful.
            return;
        }
        m_pEventThread = thread;
    }
    m_dequeEvents.push_back(event);
    ++m_nEventsQueued;
    m_cvChanged.notify_all();
}

bool CDialUpSim::StartWorkerLocked(std::function<void()> body) {
    auto worker = std::make_shared<SWorker>();
    try {
        worker->thread = std::thread([this, worker, body] {
            t_bLibraryThread = true;
            body();
            std::lock_guard<std::mutex> lock(m_mutex);
            worker->bDone = true;
            --m_nTimersInFlight;
            m_cvChanged.notify_all();
        });
    } catch (const std::system_error&) {
        return false;
    }
    ++m_nTimersInFlight;
    m_listWorkers.push_back(worker);
    return true;
}

bool CDialUpSim::IsIdleLocked() const {
    return m_nDialsInFlight == 0 && m_nTimersInFlight == 0 && m_dequeEvents.empty() && !m_bDelivering;
}

std::vector<std::thread> CDialUpSim::TakeFinishedWorkersLocked() {
    std::vector<std::thread> finished;
    for (auto it = m_listWorkers.begin(); it != m_listWorkers.end();) {
        if ((*it)->bDone) {
            finished.push_back(std::move((*it)->thread));
            it = m_listWorkers.erase(it);
        } else {
            ++it;
        }
    }
    return finished;
}

bool CDialUpSim::StopAll(std::unique_lock<std::mutex>& lock) {
    // Work started before this point sees the new generation and stops at its next check.
    ++m_nGeneration;
    m_vecCallbacks.clear();
    // Events dropped here are never delivered: count them as done, or a drop waiting for the
    // delivery of an event queued before the stop would wait out its whole bound.
    m_nEventsDelivered += m_dequeEvents.size();
    m_dequeEvents.clear();
    m_dequeDropNext.clear();
    const std::shared_ptr<SEventThread> events = m_pEventThread;
    if (events) {
        events->bStop = true;
    }
    m_cvChanged.notify_all();
    const bool bStopped = m_cvChanged.wait_for(lock, kStopBound, [&] {
        return m_nDialsInFlight == 0 && m_nTimersInFlight == 0 && (!events || events->bExited);
    });

    std::vector<std::thread> finished = TakeFinishedWorkersLocked();
    // Workers still running after the bound are left to finish on their own; they only touch
    // this object, which is never destroyed, and they still count as in flight until then.
    std::vector<std::thread> abandoned;
    for (auto& worker : m_listWorkers) {
        abandoned.push_back(std::move(worker->thread));
    }
    m_listWorkers.clear();
    std::thread eventThread;
    const bool bEventsExited = events && events->bExited;
    if (events && m_pEventThread == events) {
        eventThread = std::move(events->thread);
        m_pEventThread.reset();
        m_pfnInFlight = nullptr;
        m_bDelivering = false;
    }
    lock.unlock();
    for (std::thread& thread : finished) {
        thread.join();
    }
    for (std::thread& thread : abandoned) {
        thread.detach();
    }
    if (eventThread.joinable()) {
        if (bEventsExited) {
            eventThread.join();
        } else {
            eventThread.detach();
        }
    }
    lock.lock();
    m_cvChanged.notify_all();
    return bStopped;
}

}  // namespace os_dialup_sim
