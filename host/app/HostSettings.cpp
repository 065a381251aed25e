/*
 * Turns an INI-style text into dial-up profiles, host options, modem keys and settings for the
 * plug-in's store. Load reads the whole file and ParseText walks it line by line: StartSection
 * judges each header, then SetValue sends each key to the target its section names. They share one
 * SParse that points into the object being loaded, so values land there as they are read, and a
 * failed load leaves in place those set before the error. Parsing ends at the first error, which
 * Load returns as path:line: message. FillStore is a separate step after loading.
 */
#include "HostSettings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "SimSettings.h"
#include "Text.h"
#include "ValueParse.h"

namespace dialup_host {

namespace {

// An array, not a pointer, so that sizeof gives its length; the code below subtracts 1 for the
// closing NUL, which leaves 8 characters.
const char kProfilePrefix[] = "profile:";

// The sections passed on to the plug-in's store, with the keys accepted in each. Both are matched
// exactly, case included. Adding a key here is enough for SetValue to take it and to list it in
// its error text.
const std::map<std::string, std::set<std::string>>& PluginSections() {
    static const std::set<std::string> s_speedKeys = {"MAXUL_2G", "MAXDL_2G", "MAXUL_3G", "MAXDL_3G"};
    static const std::map<std::string, std::set<std::string>> s_sections = {
        {"PhoneDialUp", {"active"}},
        {"MMSSETTING", {"PROFILE"}},
        {"DoublePdp", {"DoublePdp", "Quality"}},
        {"NETSPEED", s_speedKeys},
        {"WAPSPEED", s_speedKeys},
    };
    return s_sections;
}

// A name shorter than the prefix compares unequal, so "prof" is no profile section. "profile:"
// alone does pass, and StartSection refuses it for its empty name.
bool IsProfileSection(const std::string& strSection) {
    return strSection.compare(0, sizeof(kProfilePrefix) - 1, kProfilePrefix) == 0;
}

// Call it only when IsProfileSection holds, since substr throws when the text is shorter than the
// prefix. "profile: Work " gives "Work".
std::string ProfileNameOf(const std::string& strSection) { return Trim(strSection.substr(sizeof(kProfilePrefix) - 1)); }

// The text between the brackets arrives untrimmed, so "[ host ]" is unknown.
bool IsKnownSection(const std::string& strSection) {
    return strSection == "host" || strSection == "modem" || IsProfileSection(strSection) ||
           PluginSections().count(strSection) != 0;
}

// What the reader knows while it goes through the file.
struct SParse {
    // First problem found: its line and message.
    int iErrorLine = 0;
    // Holds a message only when iErrorLine is not 0.
    std::string strError;
    // (section, key) to the line that gave it. It catches repeats and later tells Load where
    // default_profile stood.
    std::map<std::pair<std::string, std::string>, int> mapSeen;
    std::map<std::string, int> mapSections;
    // These four targets are borrowed, not owned; Load sets them before ParseText runs, and
    // nothing here checks them for null.
    std::vector<SProfile>* pProfiles = nullptr;
    SHostConfig* pHost = nullptr;
    CModemControl* pModem = nullptr;
    std::vector<SPluginSetting>* pPlugin = nullptr;

    // Keeps the error with the lowest line number, and the first one reported when two share a
    // line. Lines count from 1, so 0 can mean that there is none.
    void Error(int iLineNo, const std::string& strText) {
        if (iErrorLine == 0 || iLineNo < iErrorLine) {
            iErrorLine = iLineNo;
            strError = strText;
        }
    }
};

// A section header: checks it and starts a profile for [profile:NAME]. False when it is not
// one of ours (reported).
bool StartSection(SParse& parse, int iLine, const std::string& strSection) {
    if (!IsKnownSection(strSection)) {
        parse.Error(iLine, "unknown section [" + strSection +
                               "] (known: [host], [modem], [profile:NAME], [PhoneDialUp], [MMSSETTING], "
                               "[DoublePdp], [NETSPEED], [WAPSPEED])");
        return false;
    }
    if (IsProfileSection(strSection) && ProfileNameOf(strSection).empty()) {
        parse.Error(iLine, "[" + strSection + "]: the profile has no name");
        return false;
    }
    if (parse.mapSections.count(strSection) != 0) {
        parse.Error(iLine, "section [" + strSection + "] given twice (first on line " +
                               std::to_string(parse.mapSections[strSection]) + ")");
        return false;
    }
    parse.mapSections[strSection] = iLine;
    // The new profile goes to the end of the list, where SetValue finds it through back() for the
    // keys that follow.
    if (IsProfileSection(strSection)) {
        SProfile profile;
        profile.strName = ProfileNameOf(strSection);
        profile.iLine = iLine;
        parse.pProfiles->push_back(profile);
    }
    return true;
}

// A ';' at the start of a value or after a blank starts a comment.
std::string WithoutComment(const std::string& strText) {
    for (size_t i = 0; i < strText.size(); ++i) {
        // The test for i == 0 comes first, so that strText[i - 1] is never read before the start.
        // "a;b" stays whole, while "a ;b" becomes "a " and the caller trims it.
        if (strText[i] == ';' && (i == 0 || strText[i - 1] == ' ' || strText[i - 1] == '\t')) {
            return strText.substr(0, i);
        }
    }
    return strText;
}

// Returns false with the reason in *pWhy; SetValue adds the section, the key and the line. Text
// keys map to pointers to members, so one assignment serves them all.
bool SetProfileKey(SProfile& profile, const std::string& strKey, const std::string& strValue, std::string* pWhy) {
    static const std::map<std::string, std::string SProfile::*> s_texts = {
        {"text1", &SProfile::strText1},
        {"device_name", &SProfile::strDeviceName},
        {"user_name", &SProfile::strUserName},
        {"password", &SProfile::strPassword},
        {"phone_number", &SProfile::strPhoneNumber},
        {"apn", &SProfile::strApn},
        {"pdp_address", &SProfile::strPdpAddress},
    };
    const auto itText = s_texts.find(strKey);
    if (itText != s_texts.end()) {
        profile.*(itText->second) = strValue;
        return true;
    }
    for (int i = 0; i < 5; ++i) {
        // text2 to text6 fill slots 0 to 4: for "text4" the match comes at i = 2.
        if (strKey == "text" + std::to_string(i + 2)) {
            profile.arrText2To6[i] = strValue;
            return true;
        }
    }
    if (strKey == "skip_apn" || strKey == "dial_flag1" || strKey == "dial_flag2") {
        // Parsed into a local first, so a refused value leaves the profile's flag as it was.
        bool flag = false;
        if (!ParseBool(strValue, &flag)) {
            *pWhy = "expected true or false";
            return false;
        }
        (strKey == "skip_apn" ? profile.bSkipApn : strKey == "dial_flag1" ? profile.bDialFlag1 : profile.bDialFlag2) =
            flag;
        return true;
    }
    if (strKey == "connect_type") {
        if (!ParseInt(strValue, &profile.iConnectType)) {
            *pWhy = "expected a number (0: dial-up through the modem)";
            return false;
        }
        return true;
    }
    *pWhy = "unknown key (known: text1, device_name, user_name, password, phone_number, apn, pdp_address, "
            "text2 to text6, skip_apn, dial_flag1, dial_flag2, connect_type)";
    return false;
}

bool SetHostKey(SHostConfig& host, const std::string& strKey, const std::string& strValue, std::string* pWhy) {
    if (strKey == "default_profile") {
        host.strDefaultProfile = strValue;
        return true;
    }
    if (strKey == "notice_answer") {
        if (!ParseBool(strValue, &host.bNoticeAnswer)) {
            *pWhy = "expected true or false";
            return false;
        }
        return true;
    }
    if (strKey == "dial_timeout_ms" || strKey == "wait_timeout_ms") {
        uint32_t value = 0;
        // Zero is refused along with text that is not a number, and the timeout then keeps its
        // earlier value.
        if (!ParseUnsigned(strValue, &value) || value == 0) {
            *pWhy = "expected milliseconds above 0";
            return false;
        }
        (strKey == "dial_timeout_ms" ? host.nDialTimeoutMs : host.nWaitTimeoutMs) = value;
        return true;
    }
    *pWhy = "unknown key (known: default_profile, notice_answer, dial_timeout_ms, wait_timeout_ms)";
    return false;
}

void SetValue(SParse& parse, int iLine, const std::string& section, const std::string& key, const std::string& value) {
    const std::string where = "[" + section + "] " + key;
    // Serves only the UTF-8 check; the value is stored as the bytes read from the file.
    std::u16string wide;
    if (!Utf8ToUtf16(value, &wide)) {
        parse.Error(iLine, where + ": the value is not valid UTF-8");
        return;
    }
    // The section is part of the key, so MAXUL_2G may stand in both NETSPEED and WAPSPEED, but
    // only once in each.
    const auto seenKey = std::make_pair(section, key);
    const auto itSeen = parse.mapSeen.find(seenKey);
    if (itSeen != parse.mapSeen.end()) {
        parse.Error(iLine, where + ": given twice (first on line " + std::to_string(itSeen->second) + ")");
        return;
    }
    parse.mapSeen[seenKey] = iLine;
    std::string why;
    bool bOk = true;
    if (section == "host") {
        bOk = SetHostKey(*parse.pHost, key, value, &why);
    } else if (section == "modem") {
        bOk = parse.pModem->Set(key, value, &why);
        // Depends on the exact text that Set gives as its reason; any other reason is passed on
        // unchanged.
        if (!bOk && why == "unknown key") {
            why = "unknown key (see the [modem] keys in examples/dialup.ini)";
        }
    } else if (IsProfileSection(section)) {
        bOk = SetProfileKey(parse.pProfiles->back(), key, value, &why);
    } else {
        // at() finds the section because StartSection accepted it and the branches above took the
        // other known kinds.
        const auto& keys = PluginSections().at(section);
        if (keys.count(key) == 0) {
            std::string known;
            for (const std::string& name : keys) {
                known += (known.empty() ? "" : ", ") + name;
            }
            why = "unknown key (known: " + known + ")";
            bOk = false;
        } else {
            // Only the key's name is checked here; the value is kept as text, in file order.
            parse.pPlugin->push_back(SPluginSetting{section, key, value});
        }
    }
    if (!bOk) {
        // The value of a password never appears in a message.
        const bool bSecret = key == "password";
        parse.Error(iLine, where + (bSecret ? "" : " = " + value) + ": " + why);
    }
}

// Reads the file line by line: [section] headers, KEY = VALUE lines, comments starting with ';'
// or '#', blank lines. Nothing limits the length of a line.
void ParseText(SParse& parse, const std::string& strText) {
    std::string section;
    bool bSectionUsable = false;
    size_t pos = 0;
    int iLine = 0;
    // StartSection and SetValue report errors through parse alone, so this condition is what ends
    // the loop after one of them.
    while (pos < strText.size() && parse.iErrorLine == 0) {
        const size_t newline = strText.find('\n', pos);
        const size_t end = newline == std::string::npos ? strText.size() : newline;
        std::string raw = strText.substr(pos, end - pos);
        // Without a final newline, end is the text's size and pos goes one past it, which ends the
        // loop after the last line.
        pos = end + 1;
        ++iLine;
        if (iLine == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            raw.erase(0, 3);  // a UTF-8 byte order mark
        }
        // Comes before the comment test, so a NUL is refused in comment lines too.
        if (raw.find('\0') != std::string::npos) {
            parse.Error(iLine, "the line holds a NUL character");
            break;
        }
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            const size_t close = line.find(']');
            // Only blanks or a comment may follow the first ']': "[host] ; main" passes, "[host]
            // x" does not.
            if (close == std::string::npos || !Trim(WithoutComment(line.substr(close + 1))).empty()) {
                parse.Error(iLine, "malformed line: " + line);
                break;
            }
            section = line.substr(1, close - 1);
            bSectionUsable = StartSection(parse, iLine, section);
            continue;
        }
        // Splits at the first '=', so "password = a=b" gives the value "a=b".
        const size_t equals = line.find('=');
        const std::string key = equals == std::string::npos ? std::string() : Trim(line.substr(0, equals));
        // Covers both a line without '=' and one with nothing before it.
        if (key.empty()) {
            parse.Error(iLine, "malformed line: " + line);
            break;
        }
        if (section.empty()) {
            parse.Error(iLine, key + ": a key outside any section");
            break;
        }
        if (bSectionUsable) {
            // The comment is cut before trimming, so the blank in front of ';' goes too. "apn ="
            // passes on an empty value.
            SetValue(parse, iLine, section, key, Trim(WithoutComment(line.substr(equals + 1))));
        }
    }
}

bool ReadWholeFile(const std::string& strPath, std::string* pText, std::string* pWhy) {
    std::FILE* pFile = std::fopen(strPath.c_str(), "rb");
    if (pFile == nullptr) {
        *pWhy = std::strerror(errno);
        return false;
    }
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof(buffer), pFile)) > 0) {
        pText->append(buffer, count);
    }
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart and
    // must be asked before fclose.
    const bool bFailed = std::ferror(pFile) != 0;
    std::fclose(pFile);
    if (bFailed) {
        *pWhy = "read error";
        return false;
    }
    return true;
}

}  // namespace

bool CHostSettings::Load(const std::string& strPath, std::string* pError) {
    m_strPath = strPath;
    std::string text;
    std::string why;
    if (!ReadWholeFile(strPath, &text, &why)) {
        *pError = "cannot read the settings file " + strPath + ": " + why;
        return false;
    }
    SParse parse;
    parse.pProfiles = &m_listProfiles;
    parse.pHost = &m_host;
    parse.pModem = &m_modem;
    parse.pPlugin = &m_listPluginSettings;
    ParseText(parse, text);
    // Checked only after the whole file is read, because [host] may stand above the profile it
    // names.
    if (parse.iErrorLine == 0 && !m_host.strDefaultProfile.empty() && FindProfile(m_host.strDefaultProfile) == nullptr) {
        parse.Error(parse.mapSeen[std::make_pair(std::string("host"), std::string("default_profile"))],
                    "[host] default_profile = " + m_host.strDefaultProfile + ": no such profile");
    }
    if (parse.iErrorLine != 0) {
        *pError = strPath + ":" + std::to_string(parse.iErrorLine) + ": " + parse.strError;
        return false;
    }
    // With no default given, the first profile in the file becomes it; without profiles the name
    // stays empty.
    if (m_host.strDefaultProfile.empty() && !m_listProfiles.empty()) {
        m_host.strDefaultProfile = m_listProfiles.front().strName;
    }
    return true;
}

// Matches the name exactly and returns null when there is none. The pointer leads into the profile
// list, so it must not be kept while profiles are being added.
const SProfile* CHostSettings::FindProfile(const std::string& strName) const {
    for (const SProfile& profile : m_listProfiles) {
        if (profile.strName == strName) {
            return &profile;
        }
    }
    return nullptr;
}

void CHostSettings::FillStore(CSimSettings& store) const {
    for (const SPluginSetting& setting : m_listPluginSettings) {
        store.Set(setting.strSection, setting.strKey, setting.strValue);
    }
}

}  // namespace dialup_host
