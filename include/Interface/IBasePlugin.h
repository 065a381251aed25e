// The interfaces every plug-in and host object is built from. The host calls every operation
// by its position in the table: never reorder, insert or remove one.
#pragma once

#include "DialUpAbi.h"

// Root of every object handed across the boundary.
class IBaseInterface {
public:
    // Gives the object back. Objects the host owns (record sets) delete themselves; the plug-in
    // and the service ignore it. [any thread]
    virtual void DIALUP_CALL Release() = 0;
    // Last error of the object; 0 = no error. [any thread]
    virtual int32_t DIALUP_CALL GetErrorCode() = 0;
};

// The host is shutting the plug-in down. Delivered through either table of the plug-in.
class IDestroyEvent {
public:
    virtual void DIALUP_CALL OnDestroy() = 0;
};

// The host's plug-in container: the only way to reach the sibling services.
class IPluginContainer {
public:
    // Looks up interface `interfaceNo` of plug-in `pluginId`. The caller presets *out to null and
    // tests only *out; nothing is reference-counted and the caller keeps nothing. May throw.
    virtual int32_t DIALUP_CALL GetInterface(const char* pluginId, int32_t interfaceNo, void** out) = 0;
};

// The plug-in object that CreatePlugin hands out. IBaseInterface is the first base, so its two
// operations open the main table; IDestroyEvent has its own table.
class IBasePlugin : public IBaseInterface, public IDestroyEvent {
public:
    DIALUP_INTERFACE_DESTRUCTOR(IBasePlugin)
    // Stores the host container (a null one too). Must come before Initialize. [host main thread]
    virtual void DIALUP_CALL SetContainer(IPluginContainer* container) = 0;
    // Creates the dial-up service. 1 = success, 0 = an exception escaped the creation.
    virtual int32_t DIALUP_CALL Initialize() = 0;
    // Hands out interface `number` (0x4003: IDialUpService) through *out. 1 = found, 0 = not found.
    // The pointer is not reference-counted; Release on it is ignored. [any host thread]
    virtual int32_t DIALUP_CALL QueryInterface(int32_t number, void** out) = 0;
    virtual int32_t DIALUP_CALL Reserved1() = 0;
    // Plug-in identifier; owned by the module.
    virtual const char* DIALUP_CALL GetGUID() = 0;
    virtual int32_t DIALUP_CALL GetVersion() = 0;
    // Plug-in name; owned by the module.
    virtual const char* DIALUP_CALL GetName() = 0;
    virtual int32_t DIALUP_CALL Reserved2() = 0;
};

// Exported entry points of every plug-in module (plain C linkage, looked up by name).
typedef IBasePlugin*(DIALUP_CALL* CreatePluginFunction)();
typedef void(DIALUP_CALL* ReleasePluginFunction)();

// Interface number under which the plug-in hands out IDialUpService.
constexpr int32_t kDialUpServiceInterfaceNo = 0x4003;
