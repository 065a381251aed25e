// The dial-up service (interface number 0x4003 of the plug-in), its profile record and the
// event handler interface the host implements.
#pragma once

#include "Interface/INetConnectStatus.h"

// Connection profile handed over by the host. UTF-16 fields end at their first NUL inside the
// field; a producer may leave a field without one, so readers bound every read by the field.
struct ProfileData {
    WideChar wszProfileName[256];
    WideChar wszText1[16];
    WideChar wszDeviceName[256];
    WideChar wszUserName[256];
    WideChar wszPassword[256];
    WideChar wszPhoneNumber[32];
    WideChar wszApn[128];
    WideChar wszPdpAddress[32];
    WideChar wszText2[32];
    WideChar wszText3[32];
    WideChar wszText4[32];
    WideChar wszText5[32];
    WideChar wszText6[32];
    uint8_t bSkipApn;    // non-zero: leave the access point name out of the context definition
    uint8_t bDialFlag2;  // non-zero: adds 2 to the dial flags
    uint8_t bDialFlag1;  // non-zero: adds 1 to the dial flags
};
static_assert(offsetof(ProfileData, wszProfileName) == 0x000, "ProfileData is laid out by the host");
static_assert(offsetof(ProfileData, wszText1) == 0x200, "");
static_assert(offsetof(ProfileData, wszDeviceName) == 0x220, "");
static_assert(offsetof(ProfileData, wszUserName) == 0x420, "");
static_assert(offsetof(ProfileData, wszPassword) == 0x620, "");
static_assert(offsetof(ProfileData, wszPhoneNumber) == 0x820, "");
static_assert(offsetof(ProfileData, wszApn) == 0x860, "");
static_assert(offsetof(ProfileData, wszPdpAddress) == 0x960, "");
static_assert(offsetof(ProfileData, wszText2) == 0x9A0, "");
static_assert(offsetof(ProfileData, wszText3) == 0x9E0, "");
static_assert(offsetof(ProfileData, wszText4) == 0xA20, "");
static_assert(offsetof(ProfileData, wszText5) == 0xA60, "");
static_assert(offsetof(ProfileData, wszText6) == 0xAA0, "");
static_assert(offsetof(ProfileData, bSkipApn) == 0xAE0, "");
static_assert(offsetof(ProfileData, bDialFlag2) == 0xAE1, "");
static_assert(offsetof(ProfileData, bDialFlag1) == 0xAE2, "");
static_assert(sizeof(ProfileData) == 0xAE4, "nothing beyond 0xAE2 is read; the tail is padding");

// Connection states carried in status records (enConnectState).
constexpr int32_t kConnectStateNone = -1;
constexpr int32_t kConnectStateDisconnected = 0;
constexpr int32_t kConnectStateConnected = 1;
constexpr int32_t kConnectStateDialFailed = 5;
constexpr int32_t kConnectStateAlreadyConnected = 7;
constexpr int32_t kConnectStateDialled = 8;

// Implemented by the host; registered with RegisterNetConnectEvent. A root interface.
// Called on the service's delivery threads, one call at a time; may call back into the service.
class INetConnectEvent {
public:
    // One status notification. The set belongs to the service and is released after the call.
    virtual int32_t DIALUP_CALL OnNetConnectStatus(INetConnectStatus* pStatus) = 0;
    // One message text (a four-digit code or an error text), valid during the call only.
    virtual int32_t DIALUP_CALL OnNetConnectMessage(const WideChar* pwszMessage) = 0;
};

class INetConnectBase : public IBaseInterface {};

// The dial-up service. [any host thread unless said otherwise]
class IDialUpService : public INetConnectBase {
public:
    // Dials a profile; connectType 0 is a modem dial-up. True only when the OS dial-up library
    // accepted the dial; progress and outcome arrive through the event handlers.
    virtual bool DIALUP_CALL Connect(const ProfileData* pProfileData, int32_t connectType) = 0;
    // Hangs up the named connection (null or empty: the last dialled or the first known one).
    // 1 = hung up, 0 = any failure.
    virtual int32_t DIALUP_CALL Disconnect(const WideChar* pwszProfileName) = 0;
    // Abandons a dial in progress; the outcome arrives as a status record.
    virtual void DIALUP_CALL CancelConnect() = 0;
    // Snapshot of the active connections. The caller owns the result and ends it with
    // Release(); null when there is none or the snapshot cannot be made.
    virtual INetConnectStatus* DIALUP_CALL GetConnectStatus() = 0;
    // The installed modems. Owned by the caller (Release()); null when none is found.
    virtual INetConnectDeviceList* DIALUP_CALL GetDeviceList() = 0;
    // 1 when registered (newly or already), 0 for a null handler or a failure. The handler stays
    // the host's; it must outlive its registration.
    virtual int32_t DIALUP_CALL RegisterNetConnectEvent(INetConnectEvent* pEventHandler) = 0;
    // 1 whether or not it was registered, 0 for a null handler or a failure. Once this returns,
    // the handler is not called again.
    virtual int32_t DIALUP_CALL UnRegisterNetConnectEvent(INetConnectEvent* pEventHandler) = 0;
    // True when the OS dial-up library is ready to dial.
    virtual bool DIALUP_CALL IsReady() = 0;
};
