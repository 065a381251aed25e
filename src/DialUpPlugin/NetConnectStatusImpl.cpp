/*
 * Copies records into a vector and hands them out one at a time through an iterator that marks the
 * current one. The status set and the device list work alike: a fill appends and rewinds,
 * MoveFirst and MoveNext shift the iterator, and the getters read through Current(), falling back
 * to a default when it stands at the end. The texts they return point into the stored records, so
 * they last only until the next fill or Release.
 */
#include "NetConnectStatusImpl.h"

#include <new>
#include "ThreadCancel.h"

// The match is exact, so "adsl" in lower case gets the code for other types.
int32_t DeviceTypeCode(const WideString& deviceType) {
    if (deviceType == u"ADSL") {
        return kDeviceTypeAdsl;
    }
    if (deviceType == g_wstrDialUpType) {
        return kDeviceTypeDialUp;
    }
    return kDeviceTypeOther;
}

namespace {

template <class Vector, class Iterator>
bool MoveNextIn(Vector& records, Iterator& current) {
    // Stepping past the end would be undefined, so a finished or empty set stays where it is. With
    // two records, the first call after MoveFirst answers true and the second and later ones
    // false.
    if (current == records.end()) {
        return false;
    }
    ++current;
    return current != records.end();
}

template <class Vector, class List>
void AppendAll(Vector& records, const List& list) {
    try {
        // Growing the vector can move its records and invalidate the iterator, so a caller has to
        // reposition it after this returns.
        for (const auto& record : list) {
            records.push_back(record);
        }
    } catch (const std::bad_alloc&) {
        // Keep what was copied: a partial snapshot is still a true one.
    }
}

}  // namespace

// ---- CNetConnectStatusImpl ----

CNetConnectStatusImpl::CNetConnectStatusImpl() : m_itCurrent(m_vecRecords.end()) {}

CNetConnectStatusImpl::~CNetConnectStatusImpl() = default;

void DIALUP_CALL CNetConnectStatusImpl::Release() {
    try {
        // The object must have come from new, and neither it nor a text obtained from it may be
        // used afterwards.
        delete this;
    } DIALUP_CATCH_ALL {
    }
}

bool DIALUP_CALL CNetConnectStatusImpl::MoveFirst() {
    m_itCurrent = m_vecRecords.begin();
    return m_itCurrent != m_vecRecords.end();
}

bool DIALUP_CALL CNetConnectStatusImpl::MoveNext() { return MoveNextIn(m_vecRecords, m_itCurrent); }

// Null stands for "no current record": an empty set, or one walked past its last record. Each
// getter tests for it before reading a field.
const ConnectStatus* CNetConnectStatusImpl::Current() const {
    return m_itCurrent == m_vecRecords.end() ? nullptr : &*m_itCurrent;
}

const WideChar* DIALUP_CALL CNetConnectStatusImpl::GetProfileName() {
    const ConnectStatus* record = Current();
    return record == nullptr ? nullptr : record->wstrProfileName.c_str();
}

const WideChar* DIALUP_CALL CNetConnectStatusImpl::GetDeviceName() {
    const ConnectStatus* record = Current();
    return record == nullptr ? nullptr : record->wstrDeviceName.c_str();
}

int32_t DIALUP_CALL CNetConnectStatusImpl::GetConnectState() {
    const ConnectStatus* record = Current();
    return record == nullptr ? kConnectStateNone : record->enConnectState;
}

int32_t DIALUP_CALL CNetConnectStatusImpl::GetDeviceType() {
    const ConnectStatus* record = Current();
    // With no current record the answer is the dial-up code, not the code for other types.
    return record == nullptr ? kDeviceTypeDialUp : DeviceTypeCode(record->wstrDeviceType);
}

void CNetConnectStatusImpl::AddStatus(const ConnectStatus& record) {
    // Adds to what is already held: two calls leave two records in call order, with the cursor
    // back on the first.
    AppendAll(m_vecRecords, ConnectStatusList{record});
    MoveFirst();
}

void CNetConnectStatusImpl::SetStatusList(const ConnectStatusList& list) {
    AppendAll(m_vecRecords, list);
    MoveFirst();
}

// ---- CNetConnectDeviceListImpl ----

CNetConnectDeviceListImpl::CNetConnectDeviceListImpl() : m_itCurrent(m_vecRecords.end()) {}

CNetConnectDeviceListImpl::~CNetConnectDeviceListImpl() = default;

void DIALUP_CALL CNetConnectDeviceListImpl::Release() {
    try {
        delete this;
    } DIALUP_CATCH_ALL {
    }
}

bool DIALUP_CALL CNetConnectDeviceListImpl::MoveFirst() {
    m_itCurrent = m_vecRecords.begin();
    return m_itCurrent != m_vecRecords.end();
}

bool DIALUP_CALL CNetConnectDeviceListImpl::MoveNext() { return MoveNextIn(m_vecRecords, m_itCurrent); }

const DeviceRecord* CNetConnectDeviceListImpl::Current() const {
    return m_itCurrent == m_vecRecords.end() ? nullptr : &*m_itCurrent;
}

const WideChar* DIALUP_CALL CNetConnectDeviceListImpl::GetDeviceName() {
    const DeviceRecord* record = Current();
    return record == nullptr ? nullptr : record->wstrDeviceName.c_str();
}

const WideChar* DIALUP_CALL CNetConnectDeviceListImpl::GetDeviceTypeName() {
    const DeviceRecord* record = Current();
    return record == nullptr ? nullptr : record->wstrDeviceType.c_str();
}

int32_t DIALUP_CALL CNetConnectDeviceListImpl::GetConnectState() {
    const DeviceRecord* record = Current();
    return record == nullptr ? 0 : record->enConnectState;
}

int32_t DIALUP_CALL CNetConnectDeviceListImpl::GetDeviceType() {
    const DeviceRecord* record = Current();
    return record == nullptr ? kDeviceTypeDialUp : DeviceTypeCode(record->wstrDeviceType);
}

const WideChar* DIALUP_CALL CNetConnectDeviceListImpl::GetReserved() {
    const DeviceRecord* record = Current();
    return record == nullptr ? nullptr : record->wstrReserved2.c_str();
}

void CNetConnectDeviceListImpl::SetDeviceList(const DeviceRecordList& list) {
    // Earlier records are kept, so a second call extends the list instead of replacing it.
    AppendAll(m_vecRecords, list);
    MoveFirst();
}
