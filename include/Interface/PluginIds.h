// Plug-in identifiers and interface numbers of the host's sibling services.
#pragma once

// Supplies both keys of an IPluginContainer::GetInterface lookup, the plug-in id text and the
// interface number. The network and data service ids differ only in their last character, so check
// that one whenever either is copied.
#define DIALUP_PLUGIN_GUID "0F376115-0CEA-44b9-A608-DBE8919A7301"
#define DEVICEMGR_PLUGIN_GUID "5D31EE0B-DA93-4641-BD21-7DCE3DB15D15"
#define NETSRV_PLUGIN_GUID "385BDF98-9AA3-4121-9FBB-CACB1CD9608C"
#define DATASERVICE_PLUGIN_GUID "385BDF98-9AA3-4121-9FBB-CACB1CD9608A"
#define ATSENDER_PLUGIN_GUID "AB349C02-A87F-4ef5-A54A-F178A9FABF39"
#define HOSTNOTICE_PLUGIN_GUID "4E335922-5B61-4594-A55A-7F89EEC67BC6"

constexpr int kDeviceMgrInterfaceNo = 1;
constexpr int kDeviceProductInterfaceNo = 2;
constexpr int kNetSrvInterfaceNo = 5;
constexpr int kDataServiceInterfaceNo = 6;
constexpr int kATSenderInterfaceNo = 0x1001;
constexpr int kHostNoticeInterfaceNo = 0x4111;
