// Ctrl-C: the signal handler only raises a flag; the main loop notices it, cancels what runs,
// tears the plug-in down and ends with status 128 + the signal (130 for Ctrl-C, 143 for SIGTERM).
#pragma once

namespace dialup_host {

// SIGINT (and SIGTERM) raise the flag, and the first one says on stderr that the orderly stop
// has begun. A second one ends the program at once: the orderly stop may wait on a plug-in that
// never answers (a hang-up that never completes). Blocking reads and waits are interrupted, not
// resumed. SIGPIPE is ignored. On Windows the console's Ctrl-C is SIGINT and its other events
// (Ctrl-Break, closing the window) are SIGTERM.
void InstallInterruptHandler();
bool Interrupted();
// The signal that raised the flag; 0 while it is down.
int InterruptSignal();
#if !defined(_WIN32)
// The handler also counts one on this eventfd (-1: none), for a loop that polls its own
// descriptors: set before that loop looks at the flag, so a signal that comes between its look
// and its poll still wakes the poll.
void WakeOnInterrupt(int iEventFd);
#endif

}  // namespace dialup_host
