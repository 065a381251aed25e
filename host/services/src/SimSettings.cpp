#include "SimSettings.h"

#if defined(_WIN32)
#include "IniReader.h"
#else
#include <ini.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "GlobalFunction.h"
#include "SystemCalls.h"
#include "ThreadCancel.h"

namespace {

// The store the runtime reads from. The runtime may call the source after it was replaced (it
// copies the hook before calling it), so the hook checks here that its store is still the one.
std::shared_mutex g_installMutex;
const CSimSettings* g_pInstalled = nullptr;

// Hands the parser one whole line at a time, so the parser's line numbers are the file's and
// a line the parser could not take in one piece is reported instead of being split in two.
struct SLineReader {
    const std::string* pText;
    size_t pos = 0;
    int iLine = 0;
    int iTooLongLine = 0;
    int iNulLine = 0;
    int iMaxLength = 0;
};

char* ReadLine(char* pBuffer, int capacity, void* pStream) {
    auto* pReader = static_cast<SLineReader*>(pStream);
    const std::string& text = *pReader->pText;
    if (pReader->pos >= text.size() || capacity <= 1) {
        return nullptr;
    }
    const size_t newline = text.find('\n', pReader->pos);
    const size_t end = newline == std::string::npos ? text.size() : newline + 1;
    const size_t length = end - pReader->pos;
    ++pReader->iLine;
    if (length > static_cast<size_t>(capacity - 1)) {
        pReader->iTooLongLine = pReader->iLine;
        pReader->iMaxLength = capacity - 1;
        return nullptr;
    }
    if (std::memchr(text.data() + pReader->pos, '\0', length) != nullptr) {
        pReader->iNulLine = pReader->iLine;
        return nullptr;
    }
    std::memcpy(pBuffer, text.data() + pReader->pos, length);
    pBuffer[length] = '\0';
    pReader->pos = end;
    return pBuffer;
}

struct SParse {
    std::map<std::pair<std::string, std::string>, std::string> mapValues;
    std::set<std::pair<std::string, std::string>> setSeen;
};

int OnValue(void* pUser, const char* pszSection, const char* pszName, const char* pszValue) {
    if (pszName == nullptr) {
        return 1;  // a section start without a key
    }
    auto* pParse = static_cast<SParse*>(pUser);
    try {
        std::pair<std::string, std::string> key(pszSection != nullptr ? pszSection : "", pszName);
        const std::string strValue = pszValue != nullptr ? pszValue : "";
        if (pParse->setSeen.insert(key).second) {
            pParse->mapValues[key] = strValue;
        } else {
            // Continuation lines arrive as the same key again: keep every line.
            pParse->mapValues[key] += "\n" + strValue;
        }
        return 1;
    } DIALUP_CATCH_ALL {
        return 0;
    }
}

bool ReadWholeFile(const std::string& strPath, std::string* pText, std::string* pWhy) {
    std::FILE* pFile = sim_system::OpenFile(strPath, "rb");
    if (pFile == nullptr) {
        *pWhy = std::strerror(errno);
        return false;
    }
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof(buffer), pFile)) > 0) {
        pText->append(buffer, count);
    }
    const bool bFailed = std::ferror(pFile) != 0;
    const int iError = errno;
    std::fclose(pFile);
    if (bFailed) {
        *pWhy = std::strerror(iError);
        return false;
    }
    return true;
}

// The system's INI library where there is one; ours, with the same rules, on Windows.
int ParseLines(SLineReader* pReader, SParse* pParse) {
#if defined(_WIN32)
    return sim_ini::ParseIniStream(&ReadLine, pReader, &OnValue, pParse);
#else
    return ini_parse_stream(&ReadLine, pReader, &OnValue, pParse);
#endif
}

}  // namespace

CSimSettings::~CSimSettings() { Uninstall(); }

void CSimSettings::Set(const std::string& strSection, const std::string& strKey, const std::string& strValue) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_mapValues[Key(strSection, strKey)] = strValue;
}

bool CSimSettings::LoadIniFile(const std::string& strPath, std::string* pError) {
    std::string strError;
    std::string strText;
    std::string strWhy;
    SParse parse;
    if (!ReadWholeFile(strPath, &strText, &strWhy)) {
        strError = "cannot read settings file " + strPath + ": " + strWhy;
    } else {
        SLineReader reader;
        reader.pText = &strText;
        const int iResult = ParseLines(&reader, &parse);
        // Reading stops at a line too long or holding a NUL, so an error the parser reports
        // always lies before it.
        if (iResult > 0) {
            strError = strPath + ": line " + std::to_string(iResult) + " is malformed";
        } else if (iResult < 0) {
            strError = strPath + ": the parser ran out of memory";
        } else if (reader.iTooLongLine != 0) {
            strError = strPath + ": line " + std::to_string(reader.iTooLongLine) + " is longer than " +
                       std::to_string(reader.iMaxLength) + " characters";
        } else if (reader.iNulLine != 0) {
            strError = strPath + ": line " + std::to_string(reader.iNulLine) + " holds a NUL character";
        }
    }
    if (!strError.empty()) {
        if (pError != nullptr) {
            *pError = strError;
        }
        return false;
    }
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    for (auto& entry : parse.mapValues) {
        m_mapValues[entry.first] = std::move(entry.second);
    }
    return true;
}

std::string CSimSettings::Get(const std::string& strSection, const std::string& strKey) const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const auto it = m_mapValues.find(Key(strSection, strKey));
    return it != m_mapValues.end() ? it->second : std::string();
}

bool CSimSettings::Has(const std::string& strSection, const std::string& strKey) const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_mapValues.count(Key(strSection, strKey)) != 0;
}

void CSimSettings::Clear() {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_mapValues.clear();
}

void CSimSettings::Install() {
    std::unique_lock<std::shared_mutex> lock(g_installMutex);
    g_pInstalled = this;
    CGlobalFunction::SetSettingsSource(&CSimSettings::ReadSetting, this);
}

void CSimSettings::Uninstall() {
    std::unique_lock<std::shared_mutex> lock(g_installMutex);
    if (g_pInstalled == this) {
        g_pInstalled = nullptr;
        CGlobalFunction::SetSettingsSource(nullptr, nullptr);
    }
}

bool CSimSettings::IsInstalled() const {
    std::shared_lock<std::shared_mutex> lock(g_installMutex);
    return g_pInstalled == this;
}

int CSimSettings::ReadSetting(void* pContext, const char* pszSection, const char* pszKey, char* pBuffer,
                              int capacity) {
    if (pszSection == nullptr || pszKey == nullptr) {
        return 0;
    }
    // Held through the read, so Uninstall cannot return while this store is being read.
    std::shared_lock<std::shared_mutex> installLock(g_installMutex);
    if (pContext == nullptr || g_pInstalled != pContext) {
        return 0;
    }
    const auto* pSelf = static_cast<const CSimSettings*>(pContext);
    std::shared_lock<std::shared_mutex> lock(pSelf->m_mutex);
    const auto it = pSelf->m_mapValues.find(Key(pszSection, pszKey));
    if (it == pSelf->m_mapValues.end()) {
        return 0;
    }
    const std::string& strValue = it->second;
    const size_t length = strValue.size() < static_cast<size_t>(INT_MAX) ? strValue.size() : INT_MAX;
    if (pBuffer != nullptr && capacity > 0) {
        const size_t room = static_cast<size_t>(capacity);
        std::memcpy(pBuffer, strValue.data(), length < room ? length : room);
    }
    return static_cast<int>(length);
}
