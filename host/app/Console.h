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

// A closed stdout would hand its number to the next file opened (the trace, the plug-in's
// own): keep it taken by the null device, and note the fault as a failed write would.
void KeepOutputTaken();

}  // namespace dialup_host
