// The bearers of every modem the daemon exports, read straight from the bus.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <vector>

#include "ModemDaemonFeed.h"

namespace mm_host {

// Reads the daemon's objects, then each bearer's properties, all within bound; what the bound
// leaves unread is left out (and traced). Empty when the daemon does not answer.
std::vector<SBearerInfo> ReadBearers(GDBusConnection* connection, std::chrono::milliseconds bound);

// The name of a bearer's Ip4Config "method" (MMBearerIpMethod).
const char* IpMethodName(uint32_t method);

}  // namespace mm_host
