// The connection profile as wide strings, built by Connect from the host's ProfileData.
#pragma once

#include "Interface/IDialUpService.h"
#include "Memory.h"
#include "WideString.h"

struct ProfileInfo {
    WideString wstrProfileName;
    WideString wstrText1;
    WideString wstrDeviceName;
    WideString wstrUserName;
    WideString wstrPassword;
    WideString wstrPhoneNumber;
    WideString wstrApn;
    WideString wstrPdpAddress;
    WideString wstrText2;
    WideString wstrText3;
    WideString wstrText4;
    WideString wstrText5;
    WideString wstrText6;
    bool bSkipApn = false;
    int32_t nDialFlags = 0;

    ProfileInfo() = default;
    ProfileInfo(const ProfileInfo&) = delete;
    ProfileInfo& operator=(const ProfileInfo&) = delete;
    // The password is a secret: no copy of it outlives the dial.
    ~ProfileInfo();
};

// Every text is read up to its first NUL and never past its field, terminated or not.
void FillProfileInfo(const ProfileData& data, ProfileInfo& info);

void ClearSecret(WideString& text);
void ClearSecret(NarrowString& text);
