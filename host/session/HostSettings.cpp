#include "HostSettings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "OSDialUp/OS_DialUp_Interface.h"
#include "SimSettings.h"
#include "Text.h"
#include "ValueParse.h"

namespace dialup_host {

namespace {

const char kProfilePrefix[] = "profile:";

// The longest profile name the plug-in hands back whole: the connection enumeration block's
// entry holds 250 units and the library terminates it, so status records, `disconnect` and
// `wait-for status` would see a longer name cut and stop matching it.
constexpr size_t kMaxProfileNameUnits =
    sizeof(OS_DIALUP_CONNENTRY::wszProfileName) / sizeof(WideChar) - 1;

// Keys whose values a message may never show.
bool IsSecretKey(const std::string& strKey) { return strKey == "password" || strKey == "pin"; }

const std::map<std::string, std::set<std::string>>& PluginSections() {
    static const std::set<std::string> s_speedKeys = {"MAXUL_2G", "MAXDL_2G", "MAXUL_3G", "MAXDL_3G"};
    static const std::map<std::string, std::set<std::string>> s_sections = {
        {"PhoneDialUp", {"active"}},
        {"MMSSETTING", {"PROFILE"}},
        {"DoublePdp", {"DoublePdp", "Quality"}},
        {"NETSPEED", s_speedKeys},
        {"WAPSPEED", s_speedKeys},
        // The modem daemon's dial-up library: the PPP program it runs on a modem's data port, the
        // DHCP client it runs on a modem's network interface, and where it keeps the records of
        // the links that are up.
        {"ModemManager",
         {"pppd_path", "ppp_stop_timeout_ms", "dhcp_client_path", "dhcp_stop_timeout_ms", "link_record_dir"}},
    };
    return s_sections;
}

bool IsProfileSection(const std::string& strSection) {
    return strSection.compare(0, sizeof(kProfilePrefix) - 1, kProfilePrefix) == 0;
}

std::string ProfileNameOf(const std::string& strSection) { return Trim(strSection.substr(sizeof(kProfilePrefix) - 1)); }

// One name for a section however it is spaced: [profile:P] and [profile: P ] are one profile.
std::string SectionKey(const std::string& strSection) {
    return IsProfileSection(strSection) ? kProfilePrefix + ProfileNameOf(strSection) : strSection;
}

bool IsKnownSection(const std::string& strSection) {
    return strSection == "host" || strSection == "modem" || strSection == "service" || IsProfileSection(strSection) ||
           PluginSections().count(strSection) != 0;
}

// What the reader knows while it goes through the file.
struct SParse {
    // First problem found: its line and message.
    int iErrorLine = 0;
    std::string strError;
    std::map<std::pair<std::string, std::string>, int> mapSeen;
    std::map<std::string, int> mapSections;
    std::vector<SProfile>* pProfiles = nullptr;
    SHostConfig* pHost = nullptr;
    SServiceConfig* pService = nullptr;
    CModemControl* pModem = nullptr;
    std::vector<SPluginSetting>* pPlugin = nullptr;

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
    std::u16string wide;
    if (!Utf8ToUtf16(strSection, &wide)) {
        parse.Error(iLine, "the section name is not valid UTF-8");
        return false;
    }
    const std::string shown = "[" + ShowText(strSection) + "]";
    if (!IsKnownSection(strSection)) {
        parse.Error(iLine, "unknown section " + shown +
                               " (known: [host], [modem], [service], [profile:NAME], [PhoneDialUp], [MMSSETTING], "
                               "[DoublePdp], [NETSPEED], [WAPSPEED], [ModemManager])");
        return false;
    }
    if (IsProfileSection(strSection)) {
        const std::string name = ProfileNameOf(strSection);
        std::u16string wideName;
        Utf8ToUtf16(name, &wideName);
        if (name.empty()) {
            parse.Error(iLine, shown + ": the profile has no name");
            return false;
        }
        if (wideName.size() > kMaxProfileNameUnits) {
            parse.Error(iLine, shown + ": the profile name is " + std::to_string(wideName.size()) +
                                   " UTF-16 units long; the plug-in carries back at most " +
                                   std::to_string(kMaxProfileNameUnits));
            return false;
        }
    }
    const std::string sectionKey = SectionKey(strSection);
    if (parse.mapSections.count(sectionKey) != 0) {
        parse.Error(iLine, "section " + shown + " given twice (first on line " +
                               std::to_string(parse.mapSections[sectionKey]) + ")");
        return false;
    }
    parse.mapSections[sectionKey] = iLine;
    if (IsProfileSection(strSection)) {
        SProfile profile;
        profile.strName = ProfileNameOf(strSection);
        profile.iLine = iLine;
        parse.pProfiles->push_back(profile);
    }
    return true;
}

// After a section header, a ';' or '#' starts a comment. In a value it is data: a password
// or an APN may hold one.
std::string WithoutComment(const std::string& strText) {
    for (size_t i = 0; i < strText.size(); ++i) {
        if (strText[i] == ';' || strText[i] == '#') {
            return strText.substr(0, i);
        }
    }
    return strText;
}

bool SetProfileKey(SProfile& profile, const std::string& strKey, const std::string& strValue, std::string* pWhy) {
    static const std::map<std::string, std::string SProfile::*> s_texts = {
        {"text1", &SProfile::strText1},
        {"device_name", &SProfile::strDeviceName},
        {"user_name", &SProfile::strUserName},
        {"password", &SProfile::strPassword},
        {"pin", &SProfile::strPin},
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
        if (strKey == "text" + std::to_string(i + 2)) {
            profile.arrText2To6[i] = strValue;
            return true;
        }
    }
    if (strKey == "skip_apn" || strKey == "dial_flag1" || strKey == "dial_flag2") {
        bool flag = false;
        if (!ParseBool(strValue, &flag)) {
            *pWhy = "expected true or false";
            return false;
        }
        (strKey == "skip_apn" ? profile.bSkipApn : strKey == "dial_flag1" ? profile.bDialFlag1 : profile.bDialFlag2) =
            flag;
        return true;
    }
    if (strKey == "autoconnect") {
        if (!ParseBool(strValue, &profile.bAutoconnect)) {
            *pWhy = "expected true or false";
            return false;
        }
        return true;
    }
    if (strKey == "connect_type") {
        if (!ParseInt(strValue, &profile.iConnectType)) {
            *pWhy = "expected a number (0: dial-up through the modem)";
            return false;
        }
        return true;
    }
    *pWhy = "unknown key (known: text1, device_name, user_name, password, pin, phone_number, apn, pdp_address, "
            "text2 to text6, skip_apn, dial_flag1, dial_flag2, connect_type, autoconnect)";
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
        if (!ParseUnsigned(strValue, &value) || value == 0) {
            *pWhy = "expected milliseconds above 0";
            return false;
        }
        (strKey == "dial_timeout_ms" ? host.nDialTimeoutMs : host.nWaitTimeoutMs) = value;
        return true;
    }
    if (strKey == "backend") {
        return ParseBackend(strValue, &host.enBackend, pWhy);
    }
    bool bRetryKey = false;
    const bool bRetrySet = SetRetryKey(host.retry, strKey, strValue, &bRetryKey, pWhy);
    if (bRetryKey) {
        return bRetrySet;
    }
    *pWhy = "unknown key (known: default_profile, notice_answer, dial_timeout_ms, wait_timeout_ms, backend, "
            "retry_first_wait_ms, retry_factor, retry_max_wait_ms, retry_attempts)";
    return false;
}

void SetValue(SParse& parse, int iLine, const std::string& rawSection, const std::string& key,
              const std::string& value) {
    const std::string section = SectionKey(rawSection);
    const std::string where = "[" + ShowText(section) + "] " + ShowText(key);
    std::u16string wide;
    if (!Utf8ToUtf16(value, &wide)) {
        parse.Error(iLine, where + ": the value is not valid UTF-8");
        return;
    }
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
    } else if (section == "service") {
        bOk = SetServiceKey(*parse.pService, key, value, &why);
    } else if (section == "modem") {
        bOk = parse.pModem->Set(key, value, &why);
        if (!bOk && why == "unknown key") {
            why = "unknown key (see the [modem] keys in examples/dialup.ini)";
        }
    } else if (IsProfileSection(section)) {
        bOk = SetProfileKey(parse.pProfiles->back(), key, value, &why);
    } else {
        const auto& keys = PluginSections().at(section);
        if (keys.count(key) == 0) {
            std::string known;
            for (const std::string& name : keys) {
                known += (known.empty() ? "" : ", ") + name;
            }
            why = "unknown key (known: " + known + ")";
            bOk = false;
        } else {
            parse.pPlugin->push_back(SPluginSetting{section, key, value});
        }
    }
    if (!bOk) {
        // A value is shown only for a key known to hold no secret: an unknown key may be a
        // misspelt password.
        const bool bUnknown = why.compare(0, 11, "unknown key") == 0;
        const bool bShowValue = !bUnknown && !IsSecretKey(key);
        parse.Error(iLine, where + (bShowValue ? " = " + ShowText(value) : "") + ": " + why);
    }
}

// Reads the file line by line: [section] headers, KEY = VALUE lines, comments starting with ';'
// or '#', blank lines. A line that cannot be read is never shown: it may be a password that
// lost its '='.
void ParseText(SParse& parse, const std::string& strText) {
    std::string section;
    bool bSectionUsable = false;
    size_t pos = 0;
    int iLine = 0;
    while (pos < strText.size() && parse.iErrorLine == 0) {
        const size_t newline = strText.find('\n', pos);
        const size_t end = newline == std::string::npos ? strText.size() : newline;
        std::string raw = strText.substr(pos, end - pos);
        pos = end + 1;
        ++iLine;
        if (iLine == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            raw.erase(0, 3);  // a UTF-8 byte order mark
        }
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
            if (close == std::string::npos || !Trim(WithoutComment(line.substr(close + 1))).empty()) {
                parse.Error(iLine, "malformed line: a section header is [NAME] alone on its line");
                break;
            }
            section = line.substr(1, close - 1);
            bSectionUsable = StartSection(parse, iLine, section);
            continue;
        }
        const size_t equals = line.find('=');
        const std::string key = equals == std::string::npos ? std::string() : Trim(line.substr(0, equals));
        if (key.empty()) {
            parse.Error(iLine, "malformed line: expected [SECTION], KEY = VALUE or a comment");
            break;
        }
        if (section.empty()) {
            parse.Error(iLine, ShowText(key) + ": a key outside any section");
            break;
        }
        if (bSectionUsable) {
            SetValue(parse, iLine, section, key, Trim(line.substr(equals + 1)));
        }
    }
}

// What the plug-in will not put between the quotes of a modem command.
bool HoldsCommandBreaker(const std::string& strText) {
    for (const char c : strText) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool CHostSettings::Load(const std::string& strPath, std::string* pError) {
    m_strPath = strPath;
    std::string text;
    std::string why;
    int iLine = 0;
    if (!ReadTextFile(strPath, &text, &why, &iLine)) {
        *pError = iLine != 0 ? ShowText(strPath, 256) + ":" + std::to_string(iLine) + ": the line is longer than " +
                                   std::to_string(kMaxTextLineBytes) + " bytes"
                             : "cannot read the settings file " + ShowText(strPath, 256) + ": " + why;
        return false;
    }
    SParse parse;
    parse.pProfiles = &m_listProfiles;
    parse.pHost = &m_host;
    parse.pService = &m_service;
    parse.pModem = &m_modem;
    parse.pPlugin = &m_listPluginSettings;
    ParseText(parse, text);
    if (parse.iErrorLine == 0 && !m_host.strDefaultProfile.empty() && FindProfile(m_host.strDefaultProfile) == nullptr) {
        parse.Error(parse.mapSeen[std::make_pair(std::string("host"), std::string("default_profile"))],
                    "[host] default_profile = " + ShowText(m_host.strDefaultProfile) + ": no such profile");
    }
    const std::string retryProblem = CheckRetrySettings(m_host.retry);
    if (parse.iErrorLine == 0 && !retryProblem.empty()) {
        // Named at the later of the two keys, the one that made them disagree.
        const int iMaxLine = parse.mapSeen[std::make_pair(std::string("host"), std::string("retry_max_wait_ms"))];
        const int iFirstLine = parse.mapSeen[std::make_pair(std::string("host"), std::string("retry_first_wait_ms"))];
        parse.Error(iMaxLine > iFirstLine ? iMaxLine : iFirstLine, "[host] " + retryProblem);
    }
    if (parse.iErrorLine != 0) {
        *pError = ShowText(strPath, 256) + ":" + std::to_string(parse.iErrorLine) + ": " + parse.strError;
        return false;
    }
    // The plug-in refuses to put a quote or a control character into the modem's PDP context
    // command; the dial then goes ahead without the APN or address, which only its trace says.
    for (const SProfile& profile : m_listProfiles) {
        const struct {
            const char* pszKey;
            const std::string& strValue;
            bool bUsed;
        } fields[] = {{"apn", profile.strApn, !profile.bSkipApn}, {"pdp_address", profile.strPdpAddress, true}};
        for (const auto& field : fields) {
            if (!field.bUsed || !HoldsCommandBreaker(field.strValue)) {
                continue;
            }
            const int iLine = parse.mapSeen[std::make_pair(kProfilePrefix + profile.strName, std::string(field.pszKey))];
            m_listWarnings.push_back(ShowText(strPath, 256) + ":" + std::to_string(iLine) + ": [profile:" +
                                     ShowText(profile.strName) + "] " + field.pszKey +
                                     " holds a quote or a control character: the plug-in will not set it on the "
                                     "modem and dials without it");
        }
    }
    if (m_host.strDefaultProfile.empty() && !m_listProfiles.empty()) {
        m_host.strDefaultProfile = m_listProfiles.front().strName;
    }
    return true;
}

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
    // The modem daemon's dial-up library bounds its dial by the same setting.
    store.Set("ModemManager", "dial_timeout_ms", std::to_string(m_host.nDialTimeoutMs));
}

}  // namespace dialup_host
