// One of each simulated sibling service, registered in one container.
#pragma once

#include <cstdint>

#include "SimATSender.h"
#include "SimContainer.h"
#include "SimDataService.h"
#include "SimDeviceMgr.h"
#include "SimDeviceProduct.h"
#include "SimHostNotice.h"
#include "SimNetSrv.h"

enum class ESimService { DeviceMgr, DeviceProduct, NetSrv, DataService, ATSender, HostNotice };

class CSimHost {
public:
    // Every service registered under its plug-in id and interface number.
    CSimHost();
    CSimHost(const CSimHost&) = delete;
    CSimHost& operator=(const CSimHost&) = delete;

    CSimContainer& Container() { return m_container; }
    CSimDeviceMgr& DeviceMgr() { return m_deviceMgr; }
    CSimDeviceProduct& DeviceProduct() { return m_deviceProduct; }
    CSimNetSrv& NetSrv() { return m_netSrv; }
    CSimDataService& DataService() { return m_dataService; }
    CSimATSender& ATSender() { return m_atSender; }
    CSimHostNotice& HostNotice() { return m_hostNotice; }

    // A missing service: lookups of it leave *out as the caller preset it.
    void Unregister(ESimService service);
    void Register(ESimService service);

    static const char* GuidOf(ESimService service);
    static int32_t NumberOf(ESimService service);

private:
    // Declared first so it is destroyed last: the device manager's event thread may still be
    // delivering into a sink that looks services up while the services are torn down.
    CSimContainer m_container;
    CSimDeviceProduct m_deviceProduct;
    CSimNetSrv m_netSrv;
    CSimDataService m_dataService;
    CSimATSender m_atSender;
    CSimHostNotice m_hostNotice;
    CSimDeviceMgr m_deviceMgr;
};
