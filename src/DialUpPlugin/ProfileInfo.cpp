/*
 * Turns the host's fixed-size profile fields into strings and wipes secret texts before letting go
 * of them.
 */
#include "ProfileInfo.h"

#include "Memory.h"

namespace {

// N is deduced from the array, so the bound follows the field's declared size.
template <size_t N>
WideString FieldText(const WideChar (&field)[N]) {
    return ToWStringBounded(field, N);
}

}  // namespace

ProfileInfo::~ProfileInfo() { ClearSecret(wstrPassword); }

void FillProfileInfo(const ProfileData& data, ProfileInfo& info) {
    info.wstrProfileName = FieldText(data.wszProfileName);
    info.wstrText1 = FieldText(data.wszText1);
    info.wstrDeviceName = FieldText(data.wszDeviceName);
    info.wstrUserName = FieldText(data.wszUserName);
    info.wstrPassword = FieldText(data.wszPassword);
    info.wstrPhoneNumber = FieldText(data.wszPhoneNumber);
    info.wstrApn = FieldText(data.wszApn);
    info.wstrPdpAddress = FieldText(data.wszPdpAddress);
    info.wstrText2 = FieldText(data.wszText2);
    info.wstrText3 = FieldText(data.wszText3);
    info.wstrText4 = FieldText(data.wszText4);
    info.wstrText5 = FieldText(data.wszText5);
    info.wstrText6 = FieldText(data.wszText6);
    info.bSkipApn = data.bSkipApn != 0;
    // Packs two switches into one number: the first alone gives 1, the second alone 2, both 3.
    info.nDialFlags = (data.bDialFlag1 != 0 ? 1 : 0) + (data.bDialFlag2 != 0 ? 2 : 0);
}

void ClearSecret(WideString& text) {
    if (!text.empty()) {
        // Wiped before clear(), which resets the length but need not erase the characters. The
        // size is in characters, hence the scaling to bytes.
        SecureZero(&text[0], text.size() * sizeof(WideChar));
    }
    text.clear();
}

void ClearSecret(NarrowString& text) {
    if (!text.empty()) {
        SecureZero(&text[0], text.size());
    }
    text.clear();
}
