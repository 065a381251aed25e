#include "ProfileMapping.h"

#include <cstring>

#include "Text.h"

namespace dialup_host {

namespace {

template <size_t N>
void Put(WideChar (&field)[N], const std::string& strText, const char* pszName, std::vector<std::string>* pCut) {
    std::u16string wide;
    if (!Utf8ToUtf16(strText, &wide)) {
        wide.clear();  // the settings file was checked when it was read
    }
    if (!CopyToField(field, N, wide) && pCut != nullptr) {
        pCut->push_back(pszName);
    }
    // The wide copy of a password must not linger.
    for (char16_t& unit : wide) {
        volatile char16_t* pUnit = &unit;
        *pUnit = 0;
    }
}

}  // namespace

void FillProfileData(const SProfile& profile, ProfileData* pData, std::vector<std::string>* pCut) {
    std::memset(pData, 0, sizeof(*pData));
    Put(pData->wszProfileName, profile.strName, "profile name", pCut);
    Put(pData->wszText1, profile.strText1, "text1", pCut);
    Put(pData->wszDeviceName, profile.strDeviceName, "device_name", pCut);
    Put(pData->wszUserName, profile.strUserName, "user_name", pCut);
    Put(pData->wszPassword, profile.strPassword, "password", pCut);
    Put(pData->wszPhoneNumber, profile.strPhoneNumber, "phone_number", pCut);
    Put(pData->wszApn, profile.strApn, "apn", pCut);
    Put(pData->wszPdpAddress, profile.strPdpAddress, "pdp_address", pCut);
    Put(pData->wszText2, profile.arrText2To6[0], "text2", pCut);
    Put(pData->wszText3, profile.arrText2To6[1], "text3", pCut);
    Put(pData->wszText4, profile.arrText2To6[2], "text4", pCut);
    Put(pData->wszText5, profile.arrText2To6[3], "text5", pCut);
    Put(pData->wszText6, profile.arrText2To6[4], "text6", pCut);
    pData->bSkipApn = profile.bSkipApn ? 1 : 0;
    pData->bDialFlag1 = profile.bDialFlag1 ? 1 : 0;
    pData->bDialFlag2 = profile.bDialFlag2 ? 1 : 0;
}

void WipeProfileData(ProfileData* pData) {
    volatile unsigned char* pBytes = reinterpret_cast<volatile unsigned char*>(pData);
    for (size_t i = 0; i < sizeof(*pData); ++i) {
        pBytes[i] = 0;
    }
}

}  // namespace dialup_host
