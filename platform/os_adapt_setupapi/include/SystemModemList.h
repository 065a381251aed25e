// The system's modems as SetupAPI lists them: each modem present with its friendly name and the
// port it is attached to. Read by the SetupAPI adaptation library, and by a host that feeds its
// device manager from the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace system_modems {

struct SModem {
    std::wstring strName;  // SPDRP_FRIENDLYNAME, else SPDRP_DEVICEDESC; empty when neither reads
    std::wstring strPort;  // the driver key's "AttachedTo", else "PortName"; empty: no port
};

enum class EListResult {
    Ok,
    NoDeviceList,  // SetupDiGetClassDevsW failed
    SystemError,   // SetupDiEnumDeviceInfo failed other than at the list's end
};

// The modems present, in the system's order, at most maxModems (bTruncated set when there were
// more). *pSystemError gets the system's number on a failure; *pModems is then left as it was.
// Every name and port is read bounded (255 units).
EListResult ListModems(size_t maxModems, std::vector<SModem>* pModems, bool* pbTruncated, uint32_t* pSystemError);

// The number of a port named COMn (1 .. 255, any case), else 0.
int32_t ComPortNumber(const std::wstring& strPort);

// Wide text to UTF-8, cut on a character boundary so that it fits `bytes` with its NUL; the
// whole field is cleared first.
void CopyUtf8(const wchar_t* pszText, char* pField, size_t bytes);
std::string ToUtf8(const std::wstring& strText);

}  // namespace system_modems
