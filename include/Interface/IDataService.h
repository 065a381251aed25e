// The host's data service and the packet-data records it takes.
#pragma once

#include "Interface/IBasePlugin.h"

// Packet-data context definition. Text fields are quoted narrow texts or all zero.
struct DefinePDPContext {
    int32_t iCid;           // context number, 1 or 2
    char szPdpType[256];    // "\"ip\"" and zeros
    char szApn[256];        // "\"<apn>\"" NUL, or all zero
    char szPdpAddr[256];    // "\"<address>\"" NUL, or all zero
};
static_assert(sizeof(DefinePDPContext) == 772, "DefinePDPContext is read by the data service");
static_assert(offsetof(DefinePDPContext, szPdpType) == 4, "");
static_assert(offsetof(DefinePDPContext, szApn) == 260, "");
static_assert(offsetof(DefinePDPContext, szPdpAddr) == 516, "");

// CDMA credentials; each text at most 255 characters and a NUL, the rest zero.
struct CdmaAuthInfo {
    char szUserName[256];
    char szPassword[256];
};
static_assert(sizeof(CdmaAuthInfo) == 512, "CdmaAuthInfo is read by the data service");
static_assert(offsetof(CdmaAuthInfo, szPassword) == 256, "");

struct QosInfo {
    int32_t iCid;
    int32_t iTrafficClass;
    int32_t iMaxUplink;
    int32_t iMaxDownlink;
};
static_assert(sizeof(QosInfo) == 16, "QosInfo is shared with the data service");
static_assert(offsetof(QosInfo, iTrafficClass) == 4, "");
static_assert(offsetof(QosInfo, iMaxUplink) == 8, "");
static_assert(offsetof(QosInfo, iMaxDownlink) == 12, "");

class IDataService : public IBaseInterface {
public:
    // True when the modem took the context.
    virtual bool DIALUP_CALL DSSetAPN(const DefinePDPContext* context, int32_t* out) = 0;
    // True when the modem took the credentials.
    virtual bool DIALUP_CALL SetCdmaAuthInfo(const CdmaAuthInfo* info, int32_t* out) = 0;
    // Result not used by the service.
    virtual bool DIALUP_CALL SetQosInfo(const QosInfo* qos, int32_t* out) = 0;
};
