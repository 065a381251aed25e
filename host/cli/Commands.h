// The command set of dialup-host, shared by the command line, the interactive shell and
// scenario files.
#pragma once

namespace dialup_host {

// The whole program; returns its exit status: 0 success, 1 an operation failed, 2 a usage or
// configuration error, 130 ended by Ctrl-C.
int Main(int argc, char** argv);

}  // namespace dialup_host
