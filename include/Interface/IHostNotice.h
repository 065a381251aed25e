// The host's notice service: asks the user, answers whether Connect goes on.
#pragma once

#include "Interface/IBasePlugin.h"

// Built by the service for one call; valid only during that call.
struct HostNotice {
    int32_t iKind;             // 10001, 20001 or a dial-up error number
    const WideChar* pwszText;  // NUL-terminated
};
static_assert(offsetof(HostNotice, iKind) == 0, "HostNotice is read by the host");
static_assert(offsetof(HostNotice, pwszText) == alignof(const WideChar*), "");
static_assert(sizeof(HostNotice) == 2 * alignof(const WideChar*), "");

constexpr int32_t kHostNoticeNoDevice = 10001;
constexpr int32_t kHostNoticeNoNetRegister = 20001;

class IHostNotice : public IBaseInterface {
public:
    // True: the caller goes on. The record is valid only during the call.
    virtual bool DIALUP_CALL Notify(int32_t reserved, const HostNotice* notice) = 0;
};
