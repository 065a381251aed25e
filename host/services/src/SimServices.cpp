// The small sibling services: product, network, data, AT sender and notices.
#include <algorithm>
#include <cstring>
#include <string>

#include "SimATSender.h"
#include "SimDataService.h"
#include "SimDeviceProduct.h"
#include "SimHostNotice.h"
#include "SimNetSrv.h"

// ---- CSimDeviceProduct

void DIALUP_CALL CSimDeviceProduct::Release() { EnterCall(EOp::Release, "IDeviceProduct::Release"); }

// Answers 0 without going through EnterCall, so whatever that hook does for the other calls does
// not happen here.
int32_t DIALUP_CALL CSimDeviceProduct::GetErrorCode() { return 0; }

int32_t DIALUP_CALL CSimDeviceProduct::GetProductType() {
    EnterCall(EOp::GetProductType, "GetProductType");
    return m_iProductType.load();
}

// ---- CSimNetSrv

void DIALUP_CALL CSimNetSrv::Release() { EnterCall(EOp::Release, "INetSrv::Release"); }

int32_t DIALUP_CALL CSimNetSrv::GetErrorCode() { return 0; }

// Each call takes one scripted status while any are left, and the last one taken stays in force.
// With {3, 5} scripted, successive calls report 3, 5, 5 and so on. An entry is used up even when
// the caller passes null for status.
int32_t DIALUP_CALL CSimNetSrv::GetServiceStatus(int32_t* status, int32_t* second) {
    EnterCall(EOp::GetServiceStatus, "GetServiceStatus");
    int32_t iStatus;
    {
        // Taking the entry and reading the status happen under one lock, so two concurrent callers
        // cannot receive the same scripted entry. The local copy lets the caller's memory be
        // written after the lock is released.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_queScriptedStatuses.empty()) {
            m_iServiceStatus = m_queScriptedStatuses.front();
            m_queScriptedStatuses.pop_front();
        }
        iStatus = m_iServiceStatus;
    }
    if (status != nullptr) {
        *status = iStatus;
    }
    if (second != nullptr) {
        *second = 0;
    }
    // The return code is set apart from the status, so a call can return any configured code and
    // still have filled both outputs.
    return m_iServiceStatusResult.load();
}

int32_t DIALUP_CALL CSimNetSrv::GetNetworkMode(int32_t* mode, int32_t* second) {
    EnterCall(EOp::GetNetworkMode, "GetNetworkMode");
    if (mode != nullptr) {
        *mode = m_iNetworkMode.load();
    }
    if (second != nullptr) {
        *second = 0;
    }
    return m_iNetworkModeResult.load();
}

// Pending scripted entries are dropped first; otherwise the next GetServiceStatus would replace
// the value set here with the front of the queue.
void CSimNetSrv::SetServiceStatus(int32_t iStatus) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queScriptedStatuses.clear();
    m_iServiceStatus = iStatus;
}

// Replaces whatever is left of an earlier script. The current status does not change until the
// next query takes the first entry, and an empty list simply leaves the current status in force.
void CSimNetSrv::ScriptServiceStatus(const std::vector<int32_t>& listStatuses) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queScriptedStatuses.assign(listStatuses.begin(), listStatuses.end());
}

// ---- CSimDataService

CSimDataService::~CSimDataService() { ClearRecords(); }

void DIALUP_CALL CSimDataService::Release() { EnterCall(EOp::Release, "IDataService::Release"); }

int32_t DIALUP_CALL CSimDataService::GetErrorCode() { return 0; }

// A null context is refused before anything is recorded or written to *out. Any other context is
// recorded even when the configured answer is false, so LastPdpContext shows what was asked, not
// what was accepted.
bool DIALUP_CALL CSimDataService::DSSetAPN(const DefinePDPContext* context, int32_t* out) {
    EnterCall(EOp::DSSetAPN, "DSSetAPN");
    if (context == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_optPdpContext = *context;
    }
    if (out != nullptr) {
        *out = m_iOutValue.load();
    }
    return m_bApnAnswer.load();
}

// Follows the same pattern as DSSetAPN. The recorded copy includes the password, which stays in
// memory until a later call overwrites it or ClearRecords wipes it.
bool DIALUP_CALL CSimDataService::SetCdmaAuthInfo(const CdmaAuthInfo* info, int32_t* out) {
    EnterCall(EOp::SetCdmaAuthInfo, "SetCdmaAuthInfo");
    if (info == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_optCdmaAuthInfo = *info;
    }
    if (out != nullptr) {
        *out = m_iOutValue.load();
    }
    return m_bCdmaAuthAnswer.load();
}

bool DIALUP_CALL CSimDataService::SetQosInfo(const QosInfo* qos, int32_t* out) {
    EnterCall(EOp::SetQosInfo, "SetQosInfo");
    if (qos == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_optQosInfo = *qos;
    }
    if (out != nullptr) {
        *out = m_iOutValue.load();
    }
    return m_bQosAnswer.load();
}

// Returns a copy made under the lock. It is empty until a non-null context has been passed, and
// again after ClearRecords.
std::optional<DefinePDPContext> CSimDataService::LastPdpContext() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_optPdpContext;
}

std::optional<CdmaAuthInfo> CSimDataService::LastCdmaAuthInfo() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_optCdmaAuthInfo;
}

std::optional<QosInfo> CSimDataService::LastQosInfo() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_optQosInfo;
}

// Also run by the destructor. The password has to be zeroed before the reset, because resetting an
// optional ends the value's life without clearing its bytes.
void CSimDataService::ClearRecords() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_optCdmaAuthInfo) {
        // volatile so the wipe of memory about to be dropped is not optimised away
        volatile char* pPassword = m_optCdmaAuthInfo->szPassword;
        // Covers the whole array rather than stopping at the terminator, so leftovers behind a
        // short password go too.
        for (size_t i = 0; i < sizeof(m_optCdmaAuthInfo->szPassword); ++i) {
            pPassword[i] = 0;
        }
    }
    m_optPdpContext.reset();
    m_optCdmaAuthInfo.reset();
    m_optQosInfo.reset();
}

// Prints the password only as a length: "abc" appears as "password of 3 characters". Both lengths
// are bounded by the array size, so a field filled to its end without a terminator is still read
// within bounds.
void PrintTo(const CdmaAuthInfo& info, std::ostream* pStream) {
    const size_t userLength = strnlen(info.szUserName, sizeof(info.szUserName));
    const size_t passwordLength = strnlen(info.szPassword, sizeof(info.szPassword));
    *pStream << "CdmaAuthInfo{user \"" << std::string(info.szUserName, userLength) << "\", password of "
             << passwordLength << " characters}";
}

// ---- CSimATSender

void DIALUP_CALL CSimATSender::Release() { EnterCall(EOp::Release, "IATSender::Release"); }

int32_t DIALUP_CALL CSimATSender::GetErrorCode() { return 0; }

void DIALUP_CALL CSimATSender::StopAtSend() { EnterCall(EOp::StopAtSend, "StopAtSend"); }

void DIALUP_CALL CSimATSender::SetPortNO(int32_t port) {
    EnterCall(EOp::SetPortNO, "SetPortNO");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listPortNumbers.push_back(port);
}

std::vector<int32_t> CSimATSender::PortNumbers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listPortNumbers;
}

// ---- CSimHostNotice

void DIALUP_CALL CSimHostNotice::Release() { EnterCall(EOp::Release, "IHostNotice::Release"); }

int32_t DIALUP_CALL CSimHostNotice::GetErrorCode() { return 0; }

// Every call leaves a record, even one with a null notice, which is stored with kind 0 and no
// text. bHasText tells a null text pointer from an empty string, since both leave strText empty.
bool DIALUP_CALL CSimHostNotice::Notify(int32_t reserved, const HostNotice* notice) {
    EnterCall(EOp::Notify, "Notify");
    SNotice record{reserved, 0, false, std::u16string()};
    if (notice != nullptr) {
        record.iKind = notice->iKind;
        if (notice->pwszText != nullptr) {
            record.bHasText = true;
            size_t length = 0;
            // The limit is tested before the character is read, so at most kMaxTextLength units
            // are looked at and longer text is cut there.
            while (length < kMaxTextLength && notice->pwszText[length] != 0) {
                ++length;
            }
            record.strText.assign(notice->pwszText, length);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listNotices.push_back(std::move(record));
    }
    return m_bAnswer.load();
}

std::vector<CSimHostNotice::SNotice> CSimHostNotice::Notices() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listNotices;
}

size_t CSimHostNotice::NoticeCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listNotices.size();
}
