/*
 * Keeps a table of interface pointers by GUID and number, and answers GetInterface from it. Each
 * lookup is recorded first, then any behaviour set for that key is applied, and only then is the
 * table consulted. One mutex guards the table, the behaviours and the lookup records. The stored
 * pointers are raw and are never deleted here, so the registered objects must outlive their use.
 */
#include "SimContainer.h"

#include <stdexcept>

void CSimContainer::RegisterPointer(const std::string& strGuid, int32_t iNumber, void* pInterface) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapInterfaces[Key(strGuid, iNumber)] = pInterface;
}

void CSimContainer::Unregister(const std::string& strGuid, int32_t iNumber) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapInterfaces.erase(Key(strGuid, iNumber));
}

bool CSimContainer::IsRegistered(const std::string& strGuid, int32_t iNumber) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mapInterfaces.count(Key(strGuid, iNumber)) != 0;
}

// Normal is stored as the absence of an entry, which is also what GetInterface assumes for an
// unknown key.
void CSimContainer::SetBehaviour(const std::string& strGuid, int32_t iNumber, EBehaviour behaviour) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (behaviour == EBehaviour::Normal) {
        m_mapBehaviours.erase(Key(strGuid, iNumber));
    } else {
        m_mapBehaviours[Key(strGuid, iNumber)] = behaviour;
    }
}

// Holds only the latest kLookupRecordCapacity lookups; the counts below go on past that limit.
std::vector<CSimContainer::SLookup> CSimContainer::Lookups() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<SLookup>(m_dequeLookups.begin(), m_dequeLookups.end());
}

int CSimContainer::LookupCount(const std::string& strGuid, int32_t iNumber) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_mapLookupCounts.find(Key(strGuid, iNumber));
    return it != m_mapLookupCounts.end() ? it->second : 0;
}

int CSimContainer::LookupCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nLookups;
}

void CSimContainer::ClearLookups() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dequeLookups.clear();
    m_mapLookupCounts.clear();
    m_nLookups = 0;
}

// Returns 1 only when a registered pointer was written. An unknown key and the Null behaviour both
// return 0, but only Null overwrites *out.
int32_t DIALUP_CALL CSimContainer::GetInterface(const char* pluginId, int32_t interfaceNo, void** out) {
    const Key key(pluginId != nullptr ? pluginId : "", interfaceNo);
    void* pInterface = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the outcome is decided, so lookups that throw, find nothing or pass a
        // null out are counted too.
        m_dequeLookups.push_back(SLookup{key.first, key.second});
        if (m_dequeLookups.size() > kLookupRecordCapacity) {
            m_dequeLookups.pop_front();
        }
        ++m_mapLookupCounts[key];
        ++m_nLookups;
        const auto itBehaviour = m_mapBehaviours.find(key);
        const EBehaviour behaviour = itBehaviour != m_mapBehaviours.end() ? itBehaviour->second : EBehaviour::Normal;
        // Tested before the null check, so a throwing key throws even when out is null; unwinding
        // releases the lock.
        if (behaviour == EBehaviour::Throw) {
            throw std::runtime_error("GetInterface(" + key.first + ", " + std::to_string(interfaceNo) +
                                     ") failed on request");
        }
        if (out == nullptr) {
            return 0;
        }
        if (behaviour == EBehaviour::Null) {
            *out = nullptr;
            return 0;
        }
        const auto itInterface = m_mapInterfaces.find(key);
        if (itInterface == m_mapInterfaces.end()) {
            return 0;  // the caller's preset stays
        }
        pInterface = itInterface->second;
    }
    *out = pInterface;
    return 1;
}
