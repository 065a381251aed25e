// The OS adaptation library fills the device enumeration buffer. The stand-in library writes
// fuzzed counts and port names into it as given, and the service lists the modems through its
// real code (EnumModemList): counts clamped to the buffer, names read within their fields.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DialUpServiceImpl.h"
#include "FuzzSupport.h"
#include "OSAdapt/OS_Adapt_Interface.h"
#include "OS_AdaptSim.h"

namespace {

CDialUpServiceImpl* TheService() {
    // Built once without a host container: the modem list needs nothing from the host.
    static CDialUpServiceImpl* service = CDialUpServiceImpl::CreateInstance();
    return service;
}

int32_t Clamp(int32_t count, int32_t maximum) { return count < 0 ? 0 : (count > maximum ? maximum : count); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CDialUpServiceImpl* service = TheService();
    FUZZ_CHECK(service != nullptr);
    dialup_fuzz::InputReader input(data, size);

    OSADAPTSIM_ClearDevices();
    OSADAPTSIM_SetFailure(kOSAdaptEnumSuccess);
    const int32_t deviceCount = input.Int32();
    OSADAPTSIM_SetRawDeviceCount(deviceCount);

    // Then records of (device slot, port count, port slot, 256 name bytes) while input lasts.
    std::map<int, int32_t> portCounts;
    std::map<std::pair<int, int>, std::string> names;
    while (input.Remaining() > 0) {
        const int device = input.Byte() % kOSAdaptMaxDevices;
        const int32_t portCount = input.Int32();
        const int port = input.Byte() % kOSAdaptMaxPorts;
        char name[256];
        input.Fill(name, sizeof(name), 'N');
        FUZZ_CHECK(OSADAPTSIM_SetRawPortCount(device, portCount) == 0);
        FUZZ_CHECK(OSADAPTSIM_SetRawPortName(device, port, name) == 0);
        portCounts[device] = portCount;
        names[std::make_pair(device, port)] = std::string(name, sizeof(name));
    }

    // What the list must hold: the clamped counts, and each name read up to its first NUL
    // within its 256 bytes (slots without a raw name stay zero-filled, so their name is empty).
    std::vector<WideString> expected;
    const int32_t devices = Clamp(deviceCount, kOSAdaptMaxDevices);
    for (int32_t i = 0; i < devices; ++i) {
        const auto count = portCounts.find(i);
        const int32_t ports = Clamp(count == portCounts.end() ? 0 : count->second, kOSAdaptMaxPorts);
        for (int32_t j = 0; j < ports; ++j) {
            const auto name = names.find(std::make_pair(i, j));
            const std::string bytes = name == names.end() ? std::string() : name->second;
            const std::string text(bytes.data(), dialup_fuzz::BoundedLength(bytes.data(), bytes.size()));
            expected.push_back(MultiByteToWString(text.c_str(), 0));
        }
    }

    DeviceRecordList modems;
    const int listed = service->EnumModemList(modems);
    FUZZ_CHECK(listed >= 0);
    FUZZ_CHECK(static_cast<size_t>(listed) == modems.size());
    FUZZ_CHECK(modems.size() == expected.size());
    size_t index = 0;
    for (const DeviceRecord& record : modems) {
        FUZZ_CHECK(record.wstrDeviceName == expected[index]);
        FUZZ_CHECK(record.wstrDeviceType == g_wstrDialUpType);
        FUZZ_CHECK(record.enConnectState == -1);
        ++index;
    }
    return 0;
}
