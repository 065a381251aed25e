// The program's standard streams as the commands use them, alike on Linux and Windows: whether
// a person types the input, a bounded wait for more input, and a standard output that is kept
// taken when it was closed.
#pragma once

#include <cstddef>

namespace dialup_host {

// True when stdin is a terminal (a console on Windows), not a pipe or a file.
bool InputIsTerminal();

enum class EInput {
    Data,     // *pCount bytes were read
    Waiting,  // nothing arrived within the time; ask again
    End,      // the end of the input, or it cannot be read
};
// Waits at most timeoutMs for input and reads what there is, up to capacity bytes. Ctrl-C
// ends the wait early (Waiting), so the caller sees its flag.
EInput ReadInput(char* pBuffer, size_t capacity, int timeoutMs, size_t* pCount);

// An idle session sleeps until something happens instead of looking every few milliseconds:
// a report from the plug-in, Ctrl-C, a line typed, or the time something is due.
enum class EWake {
    Woken,     // WakeWaiter was called (since the last wait, or during this one)
    Input,     // stdin has input (or its end) to read
    TimedOut,  // timeoutMs of real time passed
};
// Wakes the thread in WaitForWake, or the next one to call it. Any thread may call it.
void WakeWaiter();
// The same from a signal handler: only async-signal-safe calls. Does nothing before the first
// WakeWaiter, WaitForWake or PrepareWaker.
void WakeWaiterFromSignal();
// Makes what WakeWaiterFromSignal needs; called before a signal handler is installed.
void PrepareWaker();
// Sleeps for real until woken, or (with bWatchInput) until stdin has input, or timeoutMs pass
// (-1: no bound). One thread waits at a time: the main loop of the program.
EWake WaitForWake(int timeoutMs, bool bWatchInput);

// A closed stdout would hand its number to the next file opened (the trace, the plug-in's
// own): keep it taken by the null device, and note the fault as a failed write would.
void KeepOutputTaken();

}  // namespace dialup_host
