// The remote-access records this library hands to the system, laid out as the system documents
// them for Windows 7 (the build's WINVER 0x0601), Unicode, packed to 4 bytes, for x64 and x86.
// The compiler's ras.h is older than that for some of them, so they are defined here and every
// size and offset is pinned. Each record's first fields are those of every older layout: a
// system that refuses a size (ERROR_INVALID_SIZE, 632) is given the next older documented one,
// as clients written for several Windows versions do; the fields this library reads and writes
// sit in the part all of them share.
#pragma once

#include <windows.h>

#include <cstddef>

namespace ras_records {

// Unicode text fields, in UTF-16 units with their NUL.
constexpr size_t kEntryName = 256 + 1;
constexpr size_t kDeviceType = 16 + 1;
constexpr size_t kDeviceName = 128 + 1;
constexpr size_t kPhoneNumber = 128 + 1;
constexpr size_t kCallbackNumber = 128 + 1;
constexpr size_t kAreaCode = 10 + 1;
constexpr size_t kPadType = 32 + 1;
constexpr size_t kX25Address = 200 + 1;
constexpr size_t kFacilities = 200 + 1;
constexpr size_t kUserData = 200 + 1;
constexpr size_t kUserName = 256 + 1;   // UNLEN + 1
constexpr size_t kPassword = 256 + 1;   // PWLEN + 1
constexpr size_t kDomain = 15 + 1;      // DNLEN + 1
constexpr size_t kDnsSuffix = 256;
constexpr size_t kPath = 260;           // MAX_PATH

#pragma pack(push, 4)

struct Ipv4Address {
    BYTE a, b, c, d;
};
struct Ipv6Address {
    BYTE bytes[16];
};
struct TunnelEndPoint {
    DWORD dwType;
    BYTE address[16];  // an IPv4 or an IPv6 address, after dwType
};

// RASCONNW
struct Connection {
    DWORD dwSize;
    void* hrasconn;
    wchar_t szEntryName[kEntryName];
    wchar_t szDeviceType[kDeviceType];
    wchar_t szDeviceName[kDeviceName];
    wchar_t szPhonebook[kPath];
    DWORD dwSubEntry;
    GUID guidEntry;
    DWORD dwFlags;
    LUID luid;
    GUID guidCorrelationId;  // from Windows 7
};

// RASCONNSTATUSW
struct ConnectionStatus {
    DWORD dwSize;
    DWORD rasconnstate;  // RASCONNSTATE
    DWORD dwError;
    wchar_t szDeviceType[kDeviceType];
    wchar_t szDeviceName[kDeviceName];
    wchar_t szPhoneNumber[kPhoneNumber];
    TunnelEndPoint localEndPoint;   // from Windows 7
    TunnelEndPoint remoteEndPoint;  // from Windows 7
    DWORD rasconnsubstate;          // from Windows 7
};

// RASENTRYW
struct Entry {
    DWORD dwSize;
    DWORD dwfOptions;
    DWORD dwCountryID;
    DWORD dwCountryCode;
    wchar_t szAreaCode[kAreaCode];
    wchar_t szLocalPhoneNumber[kPhoneNumber];
    DWORD dwAlternateOffset;
    Ipv4Address ipaddr;
    Ipv4Address ipaddrDns;
    Ipv4Address ipaddrDnsAlt;
    Ipv4Address ipaddrWins;
    Ipv4Address ipaddrWinsAlt;
    DWORD dwFrameSize;
    DWORD dwfNetProtocols;
    DWORD dwFramingProtocol;
    wchar_t szScript[kPath];
    wchar_t szAutodialDll[kPath];
    wchar_t szAutodialFunc[kPath];
    wchar_t szDeviceType[kDeviceType];
    wchar_t szDeviceName[kDeviceName];
    wchar_t szX25PadType[kPadType];
    wchar_t szX25Address[kX25Address];
    wchar_t szX25Facilities[kFacilities];
    wchar_t szX25UserData[kUserData];
    DWORD dwChannels;
    DWORD dwReserved1;
    DWORD dwReserved2;
    DWORD dwSubEntries;
    DWORD dwDialMode;
    DWORD dwDialExtraPercent;
    DWORD dwDialExtraSampleSeconds;
    DWORD dwHangUpExtraPercent;
    DWORD dwHangUpExtraSampleSeconds;
    DWORD dwIdleDisconnectSeconds;
    DWORD dwType;
    DWORD dwEncryptionType;
    DWORD dwCustomAuthKey;
    GUID guidId;
    wchar_t szCustomDialDll[kPath];
    DWORD dwVpnStrategy;
    DWORD dwfOptions2;
    DWORD dwfOptions3;
    wchar_t szDnsSuffix[kDnsSuffix];
    DWORD dwTcpWindowSize;
    wchar_t szPrerequisitePbk[kPath];
    wchar_t szPrerequisiteEntry[kEntryName];
    DWORD dwRedialCount;
    DWORD dwRedialPause;
    Ipv6Address ipv6addrDns;     // from Windows Vista
    Ipv6Address ipv6addrDnsAlt;  // from Windows Vista
    DWORD dwIPv4InterfaceMetric;  // from Windows Vista
    DWORD dwIPv6InterfaceMetric;  // from Windows Vista
    Ipv6Address ipv6addr;         // from Windows 7
    DWORD dwIPv6PrefixLength;     // from Windows 7
    DWORD dwNetworkOutageTime;    // from Windows 7
};

// RASDIALPARAMSW
struct DialParams {
    DWORD dwSize;
    wchar_t szEntryName[kEntryName];
    wchar_t szPhoneNumber[kPhoneNumber];
    wchar_t szCallbackNumber[kCallbackNumber];
    wchar_t szUserName[kUserName];
    wchar_t szPassword[kPassword];
    wchar_t szDomain[kDomain];
    DWORD dwSubEntry;
    ULONG_PTR dwCallbackId;
    DWORD dwIfIndex;  // from Windows 7
};

#pragma pack(pop)

static_assert(sizeof(wchar_t) == 2, "UTF-16 text fields");
static_assert(sizeof(GUID) == 16 && sizeof(LUID) == 8, "");
static_assert(sizeof(TunnelEndPoint) == 20, "");

// The layouts shared by x64 and x86 (no pointer-sized field).
static_assert(sizeof(ConnectionStatus) == 608, "RASCONNSTATUSW, Windows 7");
static_assert(offsetof(ConnectionStatus, rasconnstate) == 4, "");
static_assert(offsetof(ConnectionStatus, dwError) == 8, "");
static_assert(offsetof(ConnectionStatus, szDeviceType) == 12, "");
static_assert(offsetof(ConnectionStatus, szDeviceName) == 46, "");
static_assert(offsetof(ConnectionStatus, szPhoneNumber) == 304, "");
static_assert(offsetof(ConnectionStatus, localEndPoint) == 564, "the Windows XP / Vista record ends here");
static_assert(offsetof(ConnectionStatus, remoteEndPoint) == 584, "");
static_assert(offsetof(ConnectionStatus, rasconnsubstate) == 604, "");

static_assert(sizeof(Entry) == 5680, "RASENTRYW, Windows 7");
static_assert(offsetof(Entry, dwfOptions) == 4, "");
static_assert(offsetof(Entry, szAreaCode) == 16, "");
static_assert(offsetof(Entry, szLocalPhoneNumber) == 38, "");
static_assert(offsetof(Entry, dwAlternateOffset) == 296, "");
static_assert(offsetof(Entry, ipaddr) == 300, "");
static_assert(offsetof(Entry, dwFrameSize) == 320, "");
static_assert(offsetof(Entry, dwfNetProtocols) == 324, "");
static_assert(offsetof(Entry, dwFramingProtocol) == 328, "");
static_assert(offsetof(Entry, szScript) == 332, "");
static_assert(offsetof(Entry, szAutodialDll) == 852, "");
static_assert(offsetof(Entry, szAutodialFunc) == 1372, "");
static_assert(offsetof(Entry, szDeviceType) == 1892, "");
static_assert(offsetof(Entry, szDeviceName) == 1926, "");
static_assert(offsetof(Entry, szX25PadType) == 2184, "");
static_assert(offsetof(Entry, szX25Address) == 2250, "");
static_assert(offsetof(Entry, szX25Facilities) == 2652, "");
static_assert(offsetof(Entry, szX25UserData) == 3054, "");
static_assert(offsetof(Entry, dwChannels) == 3456, "");
static_assert(offsetof(Entry, dwSubEntries) == 3468, "");
static_assert(offsetof(Entry, dwIdleDisconnectSeconds) == 3492, "");
static_assert(offsetof(Entry, dwType) == 3496, "");
static_assert(offsetof(Entry, dwEncryptionType) == 3500, "");
static_assert(offsetof(Entry, dwCustomAuthKey) == 3504, "");
static_assert(offsetof(Entry, guidId) == 3508, "");
static_assert(offsetof(Entry, szCustomDialDll) == 3524, "");
static_assert(offsetof(Entry, dwVpnStrategy) == 4044, "");
static_assert(offsetof(Entry, dwfOptions2) == 4048, "");
static_assert(offsetof(Entry, dwfOptions3) == 4052, "");
static_assert(offsetof(Entry, szDnsSuffix) == 4056, "");
static_assert(offsetof(Entry, dwTcpWindowSize) == 4568, "");
static_assert(offsetof(Entry, szPrerequisitePbk) == 4572, "");
static_assert(offsetof(Entry, szPrerequisiteEntry) == 5092, "");
static_assert(offsetof(Entry, dwRedialCount) == 5608, "");
static_assert(offsetof(Entry, dwRedialPause) == 5612, "");
static_assert(offsetof(Entry, ipv6addrDns) == 5616, "the Windows XP record ends here");
static_assert(offsetof(Entry, ipv6addrDnsAlt) == 5632, "");
static_assert(offsetof(Entry, dwIPv4InterfaceMetric) == 5648, "");
static_assert(offsetof(Entry, dwIPv6InterfaceMetric) == 5652, "");
static_assert(offsetof(Entry, ipv6addr) == 5656, "the Windows Vista record ends here");
static_assert(offsetof(Entry, dwIPv6PrefixLength) == 5672, "");
static_assert(offsetof(Entry, dwNetworkOutageTime) == 5676, "");

static_assert(offsetof(DialParams, szEntryName) == 4, "");
static_assert(offsetof(DialParams, szPhoneNumber) == 518, "");
static_assert(offsetof(DialParams, szCallbackNumber) == 776, "");
static_assert(offsetof(DialParams, szUserName) == 1034, "");
static_assert(offsetof(DialParams, szPassword) == 1548, "");
static_assert(offsetof(DialParams, szDomain) == 2062, "");
static_assert(offsetof(DialParams, dwSubEntry) == 2096, "");
static_assert(offsetof(DialParams, dwCallbackId) == 2100, "");

static_assert(offsetof(Connection, hrasconn) == 4, "");
#if defined(_WIN64)
static_assert(sizeof(Connection) == 1388, "RASCONNW, Windows 7, x64");
static_assert(offsetof(Connection, szEntryName) == 12, "");
static_assert(offsetof(Connection, szDeviceType) == 526, "");
static_assert(offsetof(Connection, szDeviceName) == 560, "");
static_assert(offsetof(Connection, szPhonebook) == 818, "");
static_assert(offsetof(Connection, dwSubEntry) == 1340, "");
static_assert(offsetof(Connection, guidEntry) == 1344, "");
static_assert(offsetof(Connection, dwFlags) == 1360, "");
static_assert(offsetof(Connection, luid) == 1364, "");
static_assert(offsetof(Connection, guidCorrelationId) == 1372, "the Windows XP / Vista record ends here");
static_assert(sizeof(DialParams) == 2112, "RASDIALPARAMSW, Windows 7, x64");
static_assert(offsetof(DialParams, dwIfIndex) == 2108, "the older record ends here");
#else
static_assert(sizeof(Connection) == 1384, "RASCONNW, Windows 7, x86");
static_assert(offsetof(Connection, szEntryName) == 8, "");
static_assert(offsetof(Connection, szDeviceType) == 522, "");
static_assert(offsetof(Connection, szDeviceName) == 556, "");
static_assert(offsetof(Connection, szPhonebook) == 814, "");
static_assert(offsetof(Connection, dwSubEntry) == 1336, "");
static_assert(offsetof(Connection, guidEntry) == 1340, "");
static_assert(offsetof(Connection, dwFlags) == 1356, "the Windows 2000 record ends here");
static_assert(offsetof(Connection, luid) == 1360, "");
static_assert(offsetof(Connection, guidCorrelationId) == 1368, "the Windows XP / Vista record ends here");
static_assert(sizeof(DialParams) == 2108, "RASDIALPARAMSW, Windows 7, x86");
static_assert(offsetof(DialParams, dwIfIndex) == 2104, "the older record ends here");
#endif

// The documented sizes of each record, newest first: what a system that refuses the newest is
// offered next.
#if defined(_WIN64)
constexpr DWORD kConnectionSizes[] = {1388, 1372};
constexpr DWORD kDialParamsSizes[] = {2112, 2108};
#else
constexpr DWORD kConnectionSizes[] = {1384, 1368, 1356};
constexpr DWORD kDialParamsSizes[] = {2108, 2104};
#endif
constexpr DWORD kConnectionStatusSizes[] = {608, 564};
constexpr DWORD kEntrySizes[] = {5680, 5656, 5616};
static_assert(kConnectionSizes[0] == sizeof(Connection) && kConnectionStatusSizes[0] == sizeof(ConnectionStatus) &&
                  kEntrySizes[0] == sizeof(Entry) && kDialParamsSizes[0] == sizeof(DialParams),
              "the newest size is the record's own");

}  // namespace ras_records
