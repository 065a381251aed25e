// Read-only settings the runtime reads through CGlobalFunction::GetSetting.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <utility>

class CSimSettings {
public:
    CSimSettings() = default;
    // Uninstalls itself when it is the installed source.
    ~CSimSettings();
    CSimSettings(const CSimSettings&) = delete;
    CSimSettings& operator=(const CSimSettings&) = delete;

    // Sections and keys are case-sensitive as written.
    void Set(const std::string& strSection, const std::string& strKey, const std::string& strValue);
    // Merges an INI file into the store (a later value of a key replaces an earlier one). A key
    // repeated inside one file, like a continuation line, adds a line to its value. On failure
    // nothing changes and *pError (when given) says why: the file that cannot be read, or the
    // number of the first line that is malformed or too long.
    bool LoadIniFile(const std::string& strPath, std::string* pError);
    // Empty when missing.
    std::string Get(const std::string& strSection, const std::string& strKey) const;
    bool Has(const std::string& strSection, const std::string& strKey) const;
    void Clear();

    // Makes this store the runtime's settings source, replacing any other. Once Uninstall (or
    // the destructor) returns, the runtime no longer reads from this store.
    void Install();
    void Uninstall();
    bool IsInstalled() const;

private:
    using Key = std::pair<std::string, std::string>;
    using Map = std::map<Key, std::string>;

    static int ReadSetting(void* pContext, const char* pszSection, const char* pszKey, char* pBuffer, int capacity);

    mutable std::shared_mutex m_mutex;
    Map m_mapValues;
};
