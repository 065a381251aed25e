// The service's picture of the connections on the current modem, and state queries.
#include <algorithm>
#include <memory>

#include "DialUpServiceImpl.h"
#include "Memory.h"
#include "NetConnectStatusImpl.h"
#include "Trace.h"
#include "ThreadCancel.h"

namespace {

// The comparison is case-sensitive: "Modem" and "modem" are both accepted, but "MODEM" would come
// out as "Unknown".
WideString MapDeviceType(const WideString& osType) {
    if (osType == u"PPPoE") {
        return u"ADSL";
    }
    if (osType == u"Modem" || osType == u"modem") {
        return g_wstrDialUpType;
    }
    return u"Unknown";
}

}  // namespace

// Fills out with the connections that the library reports as Connected on the current modem, and
// returns how many there are. Zero stands for none, for a failed enumeration and for an exception
// alike. After an exception out may still hold records added before it, so go by the return value.
// m_connectStatusMutex stays locked during the library calls.
DIALUP_CATCHES_THREAD_CANCEL int CDialUpServiceImpl::EnumConnections(ConnectStatusList& out) {
    JMutexLock lock(m_connectStatusMutex);
    ServiceTrace(4, "EnumConnections: start");
    // Outside the try: a walk that throws must still give the block back to the library.
    uint32_t error = 0;
    // Non-null exactly while there is something to give back, which is how the handler at the end
    // knows whether to release it.
    OS_DIALUP_CONNECTIONS* block = nullptr;
    try {
        out.clear();
        if (OS_DIALUP_EnumConnections(&block, &error) != 0) {
            ServiceTrace(4, "EnumConnections: get total connections is zero");
            return 0;
        }
        // The block cannot describe more connections than its handle array holds.
        const int32_t count = block == nullptr ? 0 : std::min(block->iCount, OS_DIALUP_MAX_CONNECTIONS);
        for (int32_t i = 0; i < count; ++i) {
            DialUpStateInfo info;
            // Cleared for each entry, so that the state and device name of one connection are
            // never taken for those of the next.
            if (!MOXI_memset(&info, sizeof(info), 0, sizeof(info))) {
                DIALUP_TRACE_FAILURE(kServiceModule, kMemsetFailure, "EnumConnections");
            }
            if (OS_DIALUP_GetConnectionState(block->hConn[i], &info, &error) != 0) {
                DIALUP_TRACE_FAILURE(kServiceModule, kGetStateFailure, "EnumConnections");
            }
            if (info.enDialupState != OS_DIALUP_Connected) {
                ServiceTrace(4, "EnumConnections() OS_DIALUP_Connected != enStatus.enDialupState");
                continue;
            }
            const WideString modemName = MultiByteToWString(GetCurrentModemName().c_str(), 0);
            // The bound is a count of characters, not bytes: an array of 64 WideChar gives 64. It
            // stops the read at the end of the array if there is no terminator.
            const WideString deviceName =
                ToWStringBounded(info.wszConnDeviceName, sizeof(info.wszConnDeviceName) / sizeof(WideChar));
            // A connection that is up on another device is left out, so the list describes the
            // current modem only.
            if (!IsWStringEqual(deviceName, modemName)) {
                continue;
            }
            const WideString osType =
                ToWStringBounded(info.wszConnDeviceType, sizeof(info.wszConnDeviceType) / sizeof(WideChar));
            ConnectStatus record;
            // The name comes from entries and the handle from hConn; the same index ties the two
            // arrays together.
            record.wstrProfileName = ToWStringBounded(block->entries[i].wszProfileName,
                                                      sizeof(block->entries[i].wszProfileName) / sizeof(WideChar));
            record.wstrDeviceName = deviceName;
            record.wstrDeviceType = MapDeviceType(osType);
            record.hRasConn = block->hConn[i];
            record.enConnectState = kConnectStateConnected;
            ServiceTrace(4, "EnumConnections() device name and device type:");
            ServiceTrace(4, WStringToMultiByte(deviceName, 0).c_str());
            // The library's own type text is traced, not the mapped one, so a type that ended up
            // as "Unknown" can still be identified.
            ServiceTrace(4, WStringToMultiByte(osType, 0).c_str());
            out.push_back(record);
        }
        OS_DIALUP_ReleaseConnections(block, &error);
        // Reset so that an exception after this point does not release the block a second time.
        block = nullptr;
        ServiceTrace(4, "EnumConnections: end");
        return static_cast<int>(out.size());
    } DIALUP_CATCH_ALL {
        if (block != nullptr) {
            OS_DIALUP_ReleaseConnections(block, &error);
        }
        ServiceTrace(1, "EnumConnections: failed");
        return 0;
    }
}

// Searches the whole list for the profile name first and only then for a connection on the current
// modem, so an exact name wins wherever it stands. A true result can therefore describe a
// different profile; callers that care must read the record. When nothing matches, record is left
// untouched, and Disconnect relies on that to keep the name it was given.
bool CDialUpServiceImpl::IsConnected(const WideChar* profileName, ConnectStatus* record) {
    try {
        ConnectStatusList connections;
        NarrowString modemName;
        {
            // List and modem name are copied under one lock so that they belong together; the
            // comparisons then run without it.
            JMutexLock lock(m_connectStatusMutex);
            connections = m_listConnectStatus;
            modemName = m_strModemName;
        }
        if (profileName == nullptr || *profileName == 0 || connections.empty()) {
            ServiceTrace(2, "IsConnected: the current connect is 0");
            return false;
        }
        const WideString wanted(profileName);
        for (const ConnectStatus& connection : connections) {
            if (IsWStringEqual(connection.wstrProfileName, wanted)) {
                if (record != nullptr) {
                    *record = connection;
                }
                ServiceTrace(4, "IsConnected: find status as connected");
                return true;
            }
        }
        // Without this test an empty modem name would match any record whose device name is empty.
        if (!modemName.empty()) {
            for (const ConnectStatus& connection : connections) {
                if (WStringToMultiByte(connection.wstrDeviceName, 0) == modemName) {
                    if (record != nullptr) {
                        *record = connection;
                    }
                    ServiceTrace(4, "IsConnected: find Device status as connected");
                    return true;
                }
            }
        }
        return false;
    } DIALUP_CATCH_ALL {
        ServiceTrace(1, "IsConnected: assert");
        return false;
    }
}

// Returns the library's own state value, not one of the kConnectState values. A handle that cannot
// be queried counts as Disconnected, so callers testing for Connected treat it as gone.
int32_t CDialUpServiceImpl::QueryConnectState(OS_DIALUP_HCONN handle) {
    DialUpStateInfo info;
    if (!MOXI_memset(&info, sizeof(info), 0, sizeof(info))) {
        DIALUP_TRACE_FAILURE(kServiceModule, kMemsetFailure, "QueryConnectState");
    }
    uint32_t error = 0;
    if (OS_DIALUP_GetConnectionState(handle, &info, &error) == 0) {
        return info.enDialupState;
    }
    ServiceTrace(1, "Query state failed, return Disconnected");
    return OS_DIALUP_Disconnected;
}

// Null means either no connections or a failure. Otherwise the caller takes over the object, a
// snapshot of the list; until then the unique_ptr frees it if filling it throws.
INetConnectStatus* DIALUP_CALL CDialUpServiceImpl::GetConnectStatus() {
    try {
        const ConnectStatusList connections = CopyConnectStatusList();
        if (connections.empty()) {
            ServiceTrace(4, "connect status's count = 0");
            return nullptr;
        }
        std::unique_ptr<CNetConnectStatusImpl> pStatus(new CNetConnectStatusImpl());
        pStatus->SetStatusList(connections);
        return pStatus.release();
    } DIALUP_CATCH_ALL {
        return nullptr;
    }
}

// Gives the text for a library error number. 7538 is returned as its own digits without asking the
// library, and a number the library has no text for yields "7536". Only an exception produces an
// empty string.
WideString CDialUpServiceImpl::GetRasErrorString(int32_t errorNumber) {
    try {
        WideChar buffer[OS_DIALUP_ERROR_TEXT_BYTES / sizeof(WideChar)];
        if (!MOXI_memset(buffer, sizeof(buffer), 0, sizeof(buffer))) {
            DIALUP_TRACE_FAILURE(kServiceModule, kMemsetFailure, "GetRasErrorString");
        }
        if (errorNumber == 7538) {
            ServiceTrace(4, "GetRasErrorString: Error message sent :7538");
            return u"7538";
        }
        uint32_t error = 0;
        // The call's result is not checked. The buffer was zeroed beforehand, so if nothing is
        // written the text is empty and "7536" is returned. The size passed here is in bytes,
        // while the bounded copy below takes characters.
        OS_DIALUP_GetErrorString(errorNumber, buffer, sizeof(buffer), &error);
        // The library may fill the whole buffer without a terminator: never read past it.
        const WideString text = ToWStringBounded(buffer, sizeof(buffer) / sizeof(WideChar));
        return text.empty() ? WideString(u"7536") : text;
    } DIALUP_CATCH_ALL {
        return WideString();
    }
}
