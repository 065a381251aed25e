#include "Trace.h"

#include <cstdio>

void TraceFailure(const char* module, const char* format, int line, const char* compileTime, const char* file,
                  const char* function) {
    char text[256] = {0};
    // snprintf cuts at 255 characters and always terminates: a long path only shortens the line.
    std::snprintf(text, sizeof(text), format, line, compileTime, file, function);
    TraceSrv_Trace(2, module, text);
}
