// Ctrl-C: the signal handler only raises a flag; the main loop notices it, cancels what runs,
// tears the plug-in down and ends with status 130.
#pragma once

namespace dialup_host {

// SIGINT (and SIGTERM) raise the flag. Blocking reads and waits are interrupted, not resumed.
// SIGPIPE is ignored.
void InstallInterruptHandler();
bool Interrupted();

}  // namespace dialup_host
