// Fills the host's ProfileData record with fuzzed bytes (fields left unterminated where the
// input runs out) and reads it the way Connect does, through FillProfileInfo.
#include <memory>

#include "FuzzSupport.h"
#include "ProfileInfo.h"

namespace {

template <size_t N>
void CheckField(const WideChar (&field)[N], const WideString& text) {
    const size_t length = dialup_fuzz::BoundedLength(field, N);
    FUZZ_CHECK(text.size() == length);
    FUZZ_CHECK(text.compare(0, length, field, length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dialup_fuzz::InputReader input(data, size);
    // A record of its own allocation, so that a read past its end is caught. What the input
    // does not cover is 'A' in every byte: no field it leaves is terminated.
    std::unique_ptr<ProfileData> record(new ProfileData);
    input.Fill(record.get(), sizeof(ProfileData), 'A');

    ProfileInfo info;
    FillProfileInfo(*record, info);

    CheckField(record->wszProfileName, info.wstrProfileName);
    CheckField(record->wszText1, info.wstrText1);
    CheckField(record->wszDeviceName, info.wstrDeviceName);
    CheckField(record->wszUserName, info.wstrUserName);
    CheckField(record->wszPassword, info.wstrPassword);
    CheckField(record->wszPhoneNumber, info.wstrPhoneNumber);
    CheckField(record->wszApn, info.wstrApn);
    CheckField(record->wszPdpAddress, info.wstrPdpAddress);
    CheckField(record->wszText2, info.wstrText2);
    CheckField(record->wszText3, info.wstrText3);
    CheckField(record->wszText4, info.wstrText4);
    CheckField(record->wszText5, info.wstrText5);
    CheckField(record->wszText6, info.wstrText6);
    FUZZ_CHECK(info.bSkipApn == (record->bSkipApn != 0));
    FUZZ_CHECK(info.nDialFlags == (record->bDialFlag1 != 0 ? 1 : 0) + (record->bDialFlag2 != 0 ? 2 : 0));

    ClearSecret(info.wstrPassword);
    FUZZ_CHECK(info.wstrPassword.empty());
    return 0;
}
