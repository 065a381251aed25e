// The device manager fills a DevicePort record for the modem port (and, for the MMS profile
// dialled on the second context, for the second port). The simulated device manager hands
// fuzzed records over as given, and the service reads them through its real code: the modem
// name (GetDeviceFromAT) and the port number (FindModemPort).
#include <memory>

#include "DevDataDef.h"
#include "DialUpPlugin.h"
#include "DialUpServiceImpl.h"
#include "FuzzSupport.h"
#include "GlobalFunction.h"
#include "Interface/PluginIds.h"
#include "SimHost.h"
#include "SimSettings.h"

namespace {

struct World {
    CSimHost host;
    CSimSettings settings;
    CDialUpPlugin plugin;
    CDialUpServiceImpl* service = nullptr;

    World() {
        settings.Set("MMSSETTING", "PROFILE", "MMS");
        settings.Install();
        plugin.SetContainer(&host.Container());
        plugin.Initialize();
        void* pService = nullptr;
        plugin.QueryInterface(kDialUpServiceInterfaceNo, &pService);
        service = static_cast<CDialUpServiceImpl*>(static_cast<IDialUpService*>(pService));
    }
};

World& TheWorld() {
    // Lives for the whole run: the service is built once, as a host builds it once.
    static World* world = new World();
    return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& world = TheWorld();
    FUZZ_CHECK(world.service != nullptr);
    dialup_fuzz::InputReader input(data, size);
    const uint8_t flags = input.Byte();

    DevicePort modemPort;
    input.Fill(&modemPort, sizeof(modemPort), 'M');
    world.host.DeviceMgr().SetPortRecord(kPortKindModem, modemPort);
    DevicePort secondPort;
    input.Fill(&secondPort, sizeof(secondPort), 'S');
    if ((flags & 2) != 0) {
        world.host.DeviceMgr().SetPortRecord(kPortKindSecondPdp, secondPort);
    } else {
        world.host.DeviceMgr().ClearPort(kPortKindSecondPdp);
    }
    const bool mms = (flags & 1) != 0;
    const bool useSecond = mms && (flags & 2) != 0;

    const WideString name = world.service->GetDeviceFromAT(mms ? u"MMS" : u"Internet");
    const DevicePort& expected = useSecond ? secondPort : modemPort;
    const size_t length = dialup_fuzz::BoundedLength(expected.szDeviceName, sizeof(expected.szDeviceName));
    const std::string narrow(expected.szDeviceName, length);
    FUZZ_CHECK(name == MultiByteToWString(narrow.c_str(), 0));

    FUZZ_CHECK(world.service->FindModemPort() == modemPort.iPortNo);
    return 0;
}
