// The host's plug-in container, simulated: a registry of sibling services that tests can
// make fail, and that counts every lookup and records the latest ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Interface/IBasePlugin.h"

class CSimContainer : public IPluginContainer {
public:
    // What a lookup of one (plug-in, interface) pair does.
    enum class EBehaviour {
        Normal,  // the registered pointer, or *out left untouched when none is registered
        Null,    // *out set to null, whatever is registered
        Throw,   // std::runtime_error
    };

    struct SLookup {
        std::string strGuid;
        int32_t iNumber;
    };

    CSimContainer() = default;
    CSimContainer(const CSimContainer&) = delete;
    CSimContainer& operator=(const CSimContainer&) = delete;

    // Registers pInterface under (guid, number), replacing an earlier registration. The pointer
    // is stored as the interface type the caller names, so a lookup hands out exactly what a
    // cast to that interface gives, even for a class with several bases.
    template <class TInterface>
    void Register(const std::string& strGuid, int32_t iNumber, TInterface* pInterface) {
        RegisterPointer(strGuid, iNumber, static_cast<void*>(pInterface));
    }
    void Unregister(const std::string& strGuid, int32_t iNumber);
    bool IsRegistered(const std::string& strGuid, int32_t iNumber) const;
    void SetBehaviour(const std::string& strGuid, int32_t iNumber, EBehaviour behaviour);

    // The plug-in looks its siblings up on every dial, so a host that runs for long would grow
    // without end if every lookup were kept: the counts are exact, the record keeps the latest.
    static constexpr size_t kLookupRecordCapacity = 4096;

    // The latest lookups (at most kLookupRecordCapacity), oldest first; a null plug-in id is
    // recorded as an empty text.
    std::vector<SLookup> Lookups() const;
    // Every lookup since the start or the last ClearLookups, of one pair or of all.
    int LookupCount(const std::string& strGuid, int32_t iNumber) const;
    int LookupCount() const;
    void ClearLookups();

    // 1 when *out was set to a registered pointer, 0 otherwise.
    int32_t DIALUP_CALL GetInterface(const char* pluginId, int32_t interfaceNo, void** out) override;

private:
    using Key = std::pair<std::string, int32_t>;

    void RegisterPointer(const std::string& strGuid, int32_t iNumber, void* pInterface);

    mutable std::mutex m_mutex;
    std::map<Key, void*> m_mapInterfaces;
    std::map<Key, EBehaviour> m_mapBehaviours;
    std::deque<SLookup> m_dequeLookups;  // the latest, oldest first
    std::map<Key, int> m_mapLookupCounts;
    int m_nLookups = 0;
};
