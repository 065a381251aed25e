// The connection enumeration block and the per-connection state record are filled by the OS
// dial-up library. This reads fuzzed ones the way the service's enumeration does: the count
// clamped to what the handle array holds, every text read up to its first NUL and never past
// its field, and the texts converted to narrow text as they are traced.
#include <algorithm>
#include <memory>

#include "FuzzSupport.h"
#include "OSDialUp/OS_DialUp_Interface.h"
#include "WideString.h"

namespace {

template <size_t N>
WideString ReadField(const WideChar (&field)[N]) {
    const WideString text = ToWStringBounded(field, N);
    FUZZ_CHECK(text.size() == dialup_fuzz::BoundedLength(field, N));
    FUZZ_CHECK(text.compare(0, text.size(), field, text.size()) == 0);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dialup_fuzz::InputReader input(data, size);
    const uint8_t fill = input.Byte();

    // Each record in an allocation of its own size, so that reading past it is caught.
    std::unique_ptr<OS_DIALUP_CONNECTIONS> block(new OS_DIALUP_CONNECTIONS);
    input.Fill(block.get(), sizeof(OS_DIALUP_CONNECTIONS), fill);

    const int32_t count = std::min(block->iCount, OS_DIALUP_MAX_CONNECTIONS);
    FUZZ_CHECK(count <= OS_DIALUP_MAX_CONNECTIONS);
    const WideString modemName = MultiByteToWString("Simulated Modem", 0);
    int matches = 0;
    for (int32_t i = 0; i < count; ++i) {
        std::unique_ptr<DialUpStateInfo> info(new DialUpStateInfo);
        input.Fill(info.get(), sizeof(DialUpStateInfo), fill);

        const WideString deviceName = ReadField(info->wszConnDeviceName);
        const WideString deviceType = ReadField(info->wszConnDeviceType);
        const WideString profileName = ReadField(block->entries[i].wszProfileName);
        FUZZ_CHECK(deviceName.size() <= 288 && deviceType.size() <= 16 && profileName.size() <= 250);
        const OS_DIALUP_HCONN handle = block->hConn[i];
        (void)handle;

        // The service traces the names as narrow text and compares the device with the modem.
        (void)WStringToMultiByte(deviceName, 0);
        (void)WStringToMultiByte(deviceType, 0);
        if (info->enDialupState == OS_DIALUP_Connected && IsWStringEqual(deviceName, modemName)) {
            ++matches;
        }
    }
    FUZZ_CHECK(matches <= OS_DIALUP_MAX_CONNECTIONS);
    return 0;
}
