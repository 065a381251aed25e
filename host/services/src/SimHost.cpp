/*
 * Owns the simulated services and publishes them in one container under the GUID and number of
 * each. The constructor registers all six, after which Unregister and Register can take a single
 * service away and bring it back. Both derive the key from GuidOf and NumberOf, so the two
 * mappings must stay in step with the switch in Register.
 */
#include "SimHost.h"

#include "Interface/PluginIds.h"

CSimHost::CSimHost() {
    for (ESimService service : {ESimService::DeviceMgr, ESimService::DeviceProduct, ESimService::NetSrv,
                                ESimService::DataService, ESimService::ATSender, ESimService::HostNotice}) {
        Register(service);
    }
}

// The template argument names the interface under which the service is published, not its concrete
// class. The container receives the address of a member, so its entries are valid only as long as
// this host.
void CSimHost::Register(ESimService service) {
    const char* pszGuid = GuidOf(service);
    const int32_t iNumber = NumberOf(service);
    switch (service) {
        case ESimService::DeviceMgr:
            m_container.Register<IDeviceMgr>(pszGuid, iNumber, &m_deviceMgr);
            break;
        case ESimService::DeviceProduct:
            m_container.Register<IDeviceProduct>(pszGuid, iNumber, &m_deviceProduct);
            break;
        case ESimService::NetSrv:
            m_container.Register<INetSrv>(pszGuid, iNumber, &m_netSrv);
            break;
        case ESimService::DataService:
            m_container.Register<IDataService>(pszGuid, iNumber, &m_dataService);
            break;
        case ESimService::ATSender:
            m_container.Register<IATSender>(pszGuid, iNumber, &m_atSender);
            break;
        case ESimService::HostNotice:
            m_container.Register<IHostNotice>(pszGuid, iNumber, &m_hostNotice);
            break;
    }
}

// Removes only the container entry; the service object and its state remain, and pointers handed
// out earlier still lead to it.
void CSimHost::Unregister(ESimService service) { m_container.Unregister(GuidOf(service), NumberOf(service)); }

const char* CSimHost::GuidOf(ESimService service) {
    switch (service) {
        case ESimService::DeviceMgr:
        // These two services share one GUID and are told apart only by their interface number.
        case ESimService::DeviceProduct:
            return DEVICEMGR_PLUGIN_GUID;
        case ESimService::NetSrv:
            return NETSRV_PLUGIN_GUID;
        case ESimService::DataService:
            return DATASERVICE_PLUGIN_GUID;
        case ESimService::ATSender:
            return ATSENDER_PLUGIN_GUID;
        case ESimService::HostNotice:
            return HOSTNOTICE_PLUGIN_GUID;
    }
    return "";
}

int32_t CSimHost::NumberOf(ESimService service) {
    switch (service) {
        case ESimService::DeviceMgr:
            return kDeviceMgrInterfaceNo;
        case ESimService::DeviceProduct:
            return kDeviceProductInterfaceNo;
        case ESimService::NetSrv:
            return kNetSrvInterfaceNo;
        case ESimService::DataService:
            return kDataServiceInterfaceNo;
        case ESimService::ATSender:
            return kATSenderInterfaceNo;
        case ESimService::HostNotice:
            return kHostNoticeInterfaceNo;
    }
    // Reached only for a value outside the cases above, as is the empty GUID in GuidOf.
    return -1;
}
