/*
 * Holds the settings and call records of the simulated port manager in one process-wide object. A
 * test sets the result to return, the module reports each open or close through the Record
 * functions, and the test then reads counts and ports back. Every access goes through that
 * object's mutex, so calls from different threads cannot mix within one operation.
 */
#include "SelvatMgrControl.h"

#include <limits>
#include <mutex>

#include "SelvatMgr.h"

namespace {

// One operation's configured result and call record.
struct CCallRecord {
    int m_iResult = kSelvatMgrSuccess;
    int m_iCount = 0;
    int m_iLastPort = -1;

    int Record(int port) {
        // Stops at the largest int, because signed overflow would be undefined.
        if (m_iCount < std::numeric_limits<int>::max()) {
            ++m_iCount;
        }
        m_iLastPort = port;
        // The configured result does not affect recording: a call set to fail is still counted.
        return m_iResult;
    }
};

class CSelvatMgrState {
public:
    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Fresh records bring back the member defaults, configured results included, and the
        // single lock keeps others from seeing only one half reset.
        m_open = CCallRecord();
        m_close = CCallRecord();
    }

    // Runs action on the open or the close record under the lock and returns what it returns.
    template <typename Action>
    int With(bool bOpen, Action action) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return action(bOpen ? m_open : m_close);
    }

private:
    std::mutex m_mutex;
    CCallRecord m_open;
    CCallRecord m_close;
};

CSelvatMgrState& State() {
    // Built on first use, with initialization that C++11 makes thread-safe, so it does not depend
    // on the order of static constructors.
    static CSelvatMgrState s_state;
    return s_state;
}

}  // namespace

extern "C" {

SELVATMGR_CONTROL_API void DIALUP_CALL SELVATMGRSIM_Reset(void) { State().Reset(); }

SELVATMGR_CONTROL_API void DIALUP_CALL SELVATMGRSIM_SetOpenResult(int result) {
    // The assignment is returned only because With needs an int; the value is dropped.
    State().With(true, [result](CCallRecord& record) { return record.m_iResult = result; });
}

SELVATMGR_CONTROL_API void DIALUP_CALL SELVATMGRSIM_SetCloseResult(int result) {
    State().With(false, [result](CCallRecord& record) { return record.m_iResult = result; });
}

SELVATMGR_CONTROL_API int DIALUP_CALL SELVATMGRSIM_GetOpenCount(void) {
    // Count and port are read under separate locks, so a call recorded between two getters can
    // make them describe different moments.
    return State().With(true, [](CCallRecord& record) { return record.m_iCount; });
}

SELVATMGR_CONTROL_API int DIALUP_CALL SELVATMGRSIM_GetCloseCount(void) {
    return State().With(false, [](CCallRecord& record) { return record.m_iCount; });
}

SELVATMGR_CONTROL_API int DIALUP_CALL SELVATMGRSIM_GetLastOpenPort(void) {
    return State().With(true, [](CCallRecord& record) { return record.m_iLastPort; });
}

SELVATMGR_CONTROL_API int DIALUP_CALL SELVATMGRSIM_GetLastClosePort(void) {
    return State().With(false, [](CCallRecord& record) { return record.m_iLastPort; });
}

SELVATMGR_CONTROL_API int DIALUP_CALL SELVATMGRSIM_RecordOpen(int port) {
    return State().With(true, [port](CCallRecord& record) { return record.Record(port); });
}

SELVATMGR_CONTROL_API int DIALUP_CALL SELVATMGRSIM_RecordClose(int port) {
    return State().With(false, [port](CCallRecord& record) { return record.Record(port); });
}

}  // extern "C"
