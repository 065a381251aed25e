// dialup-host serve: one session (the plug-in, its connections and their redials) held for as
// long as the service runs, and clients on a Unix-domain socket that send it requests.
//
// Threads: the main thread reads and writes the clients (poll, non-blocking sockets) and never
// blocks on the session; one worker runs the requests against the session, one at a time in
// the order they came; the plug-in's delivery threads report events. What the session prints
// reaches clients through the output's sink (COutput::SetSink).
#pragma once

#include <functional>
#include <string>

#include "HostSession.h"
#include "ServiceSocket.h"

namespace dialup_host {

// The text of an error number, as the error-text command prints it; its exit status.
using ErrorTextFunction = std::function<int(COutput&, const std::string&)>;

// Runs the service on an opened socket until SIGTERM or Ctrl-C; the exit status (0 when it
// was stopped that way).
int RunService(COutput& output, CHostSession& session, CListenSocket& listen, const SServiceConfig& config,
               const ErrorTextFunction& errorText);

}  // namespace dialup_host
