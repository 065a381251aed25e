// The host program's settings file: connection profiles, the plug-in's own settings, the
// simulated modem and the host's answers. An INI file:
//
//   [host]            default_profile, notice_answer, dial_timeout_ms, wait_timeout_ms, backend,
//                     retry_first_wait_ms, retry_factor, retry_max_wait_ms, retry_attempts
//   [service]         socket, group, max_clients, client_queue_bytes, hang_up_on_stop,
//                     client_wait_ms (dialup-host serve and its clients)
//   [profile:NAME]    one connection profile; keys name the ProfileData fields
//   [modem]           the simulated modem's behaviour and faults (CModemControl keys)
//   [PhoneDialUp] [MMSSETTING] [DoublePdp] [NETSPEED] [WAPSPEED]
//                     the plug-in's settings, handed to it unchanged
//   [ModemManager]    pppd_path, ppp_stop_timeout_ms, dhcp_client_path, dhcp_stop_timeout_ms,
//                     link_record_dir: for the daemon backend's library, unchanged
//
// Every error names the file, the line and, where there is one, the key; it shows a value only
// for a key known to hold no secret, and never a line it could not read. The file is at most
// kMaxTextFileBytes, each line at most kMaxTextLineBytes (Text.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Backend.h"
#include "ModemControl.h"
#include "Redial.h"

class CSimSettings;

namespace dialup_host {

struct SProfile {
    std::string strName;
    int iLine = 0;
    std::string strText1;
    std::string strDeviceName;
    std::string strUserName;
    std::string strPassword;
    // The SIM's PIN, sent through the modem daemon when the SIM asks for it; a secret like the
    // password: never shown, traced or echoed. Not part of the plug-in's record.
    std::string strPin;
    std::string strPhoneNumber;
    std::string strApn;
    std::string strPdpAddress;
    std::string arrText2To6[5];
    bool bSkipApn = false;
    bool bDialFlag1 = false;
    bool bDialFlag2 = false;
    // Dialled by `dialup-host serve` when it starts and whenever the modem appears, and kept up
    // as connect --persist keeps a link, until a disconnect. Not part of the plug-in's record.
    bool bAutoconnect = false;
    int32_t iConnectType = 0;
};

struct SHostConfig {
    std::string strDefaultProfile;
    bool bNoticeAnswer = false;
    uint32_t nDialTimeoutMs = 60000;
    uint32_t nWaitTimeoutMs = 20000;
    // Which libraries the plug-in runs over; --backend wins over it.
    EBackend enBackend = EBackend::Simulated;
    // The back-off of connect --retry and --persist.
    SRetrySettings retry;
};

// [service]: what `dialup-host serve` listens on and who may talk to it (host/service/).
struct SServiceConfig {
    // Empty: /run/dialup-host/socket for root, else $XDG_RUNTIME_DIR/dialup-host/socket.
    std::string strSocket;
    // The socket's group; empty: none, and only the service's own user (root) may connect.
    std::string strGroup;
    uint32_t nMaxClients = 32;
    // What may wait for a client that does not read before it is dropped. Events are a few
    // hundred bytes: the default holds thousands, past what the socket's own buffer holds.
    uint32_t nClientQueueBytes = 1024 * 1024;
    // At SIGTERM: hang up the connections the service holds (true), or leave them up for a
    // later start to take over (false; only a backend whose links outlive the program can).
    bool bHangUpOnStop = true;
    // How long a client (--service) waits for the service to say something before it gives
    // up; 0: the longest of the dial's, the wait's and the redial's bounds, and 30 s more.
    uint32_t nClientWaitMs = 0;
};
// False with *pWhy for an unknown key or a bad value (host/service/ServiceSettings.cpp).
bool SetServiceKey(SServiceConfig& service, const std::string& strKey, const std::string& strValue, std::string* pWhy);

// One setting of the plug-in's sections.
struct SPluginSetting {
    std::string strSection;
    std::string strKey;
    std::string strValue;
};

class CHostSettings {
public:
    // False with *pError ("FILE:LINE: ...") when the file cannot be read or is malformed.
    bool Load(const std::string& strPath, std::string* pError);

    const std::string& Path() const { return m_strPath; }
    const std::vector<SProfile>& Profiles() const { return m_listProfiles; }
    const SProfile* FindProfile(const std::string& strName) const;
    const SHostConfig& Host() const { return m_host; }
    const SServiceConfig& Service() const { return m_service; }
    CModemControl& Modem() { return m_modem; }
    const std::vector<SPluginSetting>& PluginSettings() const { return m_listPluginSettings; }
    // What the file holds that loads but will not work as meant ("FILE:LINE: ..."), for the
    // program to show before it starts.
    const std::vector<std::string>& Warnings() const { return m_listWarnings; }
    // Hands the plug-in's settings to the settings store the plug-in reads.
    void FillStore(CSimSettings& store) const;

private:
    std::string m_strPath;
    std::vector<SProfile> m_listProfiles;
    SHostConfig m_host;
    SServiceConfig m_service;
    CModemControl m_modem;
    std::vector<SPluginSetting> m_listPluginSettings;
    std::vector<std::string> m_listWarnings;
};

}  // namespace dialup_host
