// Loaded by the JLibrary tests: one exported C function with a known result.
#include "DialUpAbi.h"

extern "C" DIALUP_ABI_EXPORT int RuntimeTestModule_Answer(void) { return 42; }
