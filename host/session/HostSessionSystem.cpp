// The parts of a host session that differ over the Windows system's dial-up service: the host's
// device manager learns the modem and its port from the system's modem list (SetupAPI), what the
// start shows, the modem a dial names, and the friendly names beside the ports in `devices`.
#include <algorithm>
#include <cctype>

#include "Backend.h"
#include "DevDataDef.h"
#include "HostSession.h"
#include "Text.h"
#include "TraceSrv.h"

#if defined(_WIN32)
#include "SystemModemList.h"
#endif

namespace dialup_host {

namespace {

using nlohmann::json;

#if defined(_WIN32)
// Modems read from the system at most; more are left out, with a note.
constexpr size_t kMaxSystemModems = 64;
#endif

std::string Shown(const std::string& strText) { return ShowText(strText, kMaxShownFieldChars); }

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool CHostSession::IsOverSystem() const { return Libraries().IsLoaded() && Libraries().Backend() == EBackend::Ras; }

bool CHostSession::ReadSystemModems() {
    m_listSystemModems.clear();
#if defined(_WIN32)
    std::vector<system_modems::SModem> modems;
    bool bTruncated = false;
    uint32_t nSystemError = 0;
    const system_modems::EListResult result =
        system_modems::ListModems(kMaxSystemModems, &modems, &bTruncated, &nSystemError);
    if (result != system_modems::EListResult::Ok) {
        m_output.Error("warning: the system's modem list could not be read (system error " +
                       std::to_string(nSystemError) + ")");
        TraceSrv_Trace(1, "dialup-host", ("system modem list failed: " + std::to_string(nSystemError)).c_str());
        return false;
    }
    if (bTruncated) {
        m_output.Error("warning: the system lists more than " + std::to_string(kMaxSystemModems) +
                       " modems; the first are used");
    }
    for (const system_modems::SModem& modem : modems) {
        SSystemModem entry;
        entry.strName = system_modems::ToUtf8(modem.strName);
        entry.strPort = system_modems::ToUtf8(modem.strPort);
        entry.iPortNo = system_modems::ComPortNumber(modem.strPort);
        if (entry.strName.empty()) entry.strName = entry.strPort.empty() ? "Modem" : "Modem on " + entry.strPort;
        m_listSystemModems.push_back(entry);
    }
    return true;
#else
    return false;
#endif
}

const CHostSession::SSystemModem* CHostSession::PickSystemModem(const std::string& strWanted) const {
    if (!strWanted.empty()) {
        for (const SSystemModem& modem : m_listSystemModems) {
            if (SameName(modem.strName, strWanted) || (!modem.strPort.empty() && SameName(modem.strPort, strWanted))) {
                return &modem;
            }
        }
    }
    // The first modem attached to a port, else the first one at all.
    for (const SSystemModem& modem : m_listSystemModems) {
        if (!modem.strPort.empty()) return &modem;
    }
    return m_listSystemModems.empty() ? nullptr : &m_listSystemModems.front();
}

void CHostSession::UseSystemModem(const SSystemModem* pModem) {
    m_host.DeviceMgr().ClearPort(kPortKindModem);
    m_host.DeviceMgr().ClearPort(kPortKindSecondPdp);
    m_strSystemModem.clear();
    if (pModem == nullptr) return;
    m_host.DeviceMgr().SetPort(kPortKindModem, pModem->strName, pModem->iPortNo);
    m_strSystemModem = pModem->strName;
    TraceSrv_Trace(2, "dialup-host",
                   ("device manager: system modem " + pModem->strName + " on " +
                    (pModem->strPort.empty() ? std::string("no port") : pModem->strPort))
                       .c_str());
}

bool CHostSession::FeedFromSystem() {
    if (!IsOverSystem()) return true;
    ReadSystemModems();
    const SProfile* pDefault = m_settings.FindProfile(m_settings.Host().strDefaultProfile);
    UseSystemModem(PickSystemModem(pDefault != nullptr ? pDefault->strDeviceName : std::string()));
    return true;
}

bool CHostSession::AnnounceSystemModem() {
    json info{{"info", "backend"}, {"backend", "ras"}, {"modems", m_listSystemModems.size()}};
    const SSystemModem* pModem = nullptr;
    for (const SSystemModem& modem : m_listSystemModems) {
        if (modem.strName == m_strSystemModem) pModem = &modem;
    }
    std::string text = "backend: ras, ";
    if (pModem == nullptr) {
        info["modem"] = false;
        text += "no modem installed (the system lists none)";
    } else {
        info["modem"] = true;
        info["name"] = pModem->strName;
        info["port"] = pModem->strPort;
        text += "modem " + Shown(pModem->strName) + " on " +
                (pModem->strPort.empty() ? std::string("no port") : Shown(pModem->strPort));
        if (m_listSystemModems.size() > 1) {
            text += " (" + std::to_string(m_listSystemModems.size()) + " modems installed)";
        }
    }
    m_output.Info(text, &info);
    if (pModem != nullptr) {
        AnnounceInitialisedModem();
    }
    return true;
}

void CHostSession::ChooseSystemModemFor(const SProfile& profile) {
    if (!IsOverSystem()) return;
    // Modems come and go: the list is read again for each dial.
    ReadSystemModems();
    const SSystemModem* pModem = PickSystemModem(profile.strDeviceName);
    if (pModem == nullptr) {
        m_output.Error("warning: the system has no modem installed; the dial has no device");
    } else if (!profile.strDeviceName.empty() && !SameName(pModem->strName, profile.strDeviceName) &&
               !SameName(pModem->strPort, profile.strDeviceName)) {
        m_output.Error("warning: profile " + Shown(profile.strName) + ": the system has no modem " +
                       Shown(profile.strDeviceName) + "; dialling " + Shown(pModem->strName));
    }
    UseSystemModem(pModem);
}

std::string CHostSession::SystemModemNameOfPort(const std::string& strPort) const {
    if (!IsOverSystem()) return std::string();
    for (const SSystemModem& modem : m_listSystemModems) {
        if (!modem.strPort.empty() && SameName(modem.strPort, strPort)) return modem.strName;
    }
    return std::string();
}

}  // namespace dialup_host
