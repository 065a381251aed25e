// The commands as clients of a running service (dialup-host --service COMMAND): one request,
// and what the service answers printed as the command prints it, text or --json.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "Output.h"

namespace dialup_host {

// Sends the request and prints the answers; the exit status the service gave the request, 1
// when no service listens (with how to start one), the connection ends before the answer, or
// the service says nothing for silentBoundMs (0: no bound, for events, which may be quiet for
// as long as nothing happens).
int RunServiceClient(COutput& output, const std::string& strSocket, const nlohmann::json& request,
                     uint32_t silentBoundMs);

}  // namespace dialup_host
