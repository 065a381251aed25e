// The host's AT command sender.
#pragma once

#include "Interface/IBasePlugin.h"

class IATSender : public IBaseInterface {
public:
    virtual void DIALUP_CALL StopAtSend() = 0;
    // -1 detaches the sender from the port; a port number attaches it.
    virtual void DIALUP_CALL SetPortNO(int32_t port) = 0;
};
