// What a connection manager does to a modem before the plug-in dials it: choose it by the name
// the profile gives, unlock its SIM with the profile's PIN, enable it and wait for it to
// register. Plain D-Bus calls on the caller's thread; every wait is bounded.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ModemDaemonFeed.h"

namespace mm_host {

// The daemon's GetManagedObjects, walked object by object: fn(object path, its Modem
// properties, its Modem3gpp properties or null) for each object with a Modem interface, until fn
// returns false. False when the daemon gave no objects, traced as "<what>: the modem service gave
// no objects (...)".
bool ForEachModemObject(GDBusConnection* connection, int timeoutMs, const char* what,
                        const std::function<bool(const char*, GVariant*, GVariant*)>& fn);

// The daemon's modems now, lowest index first; empty when they cannot be read.
std::vector<SModemInfo> ReadModems(GDBusConnection* connection, std::chrono::milliseconds bound);

// Whether name names this modem: its object path, its index, its equipment identifier, its
// primary port or any of its ports, its Device, its Model or "Manufacturer Model".
bool ModemMatches(const SModemInfo& modem, const std::string& name);

// waitChange(deadline): returns once the daemon announced a change or at deadline; false once
// the deadline has passed. registered(modemPath): whether the host's network service shows the
// modem's packet service usable.
SModemPreparation PrepareModem(GDBusConnection* connection, const SModemRequest& request,
                               const std::function<bool(std::chrono::steady_clock::time_point)>& waitChange,
                               const std::function<bool(const std::string&)>& registered);

}  // namespace mm_host
