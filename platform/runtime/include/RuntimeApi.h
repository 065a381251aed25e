// Export macro of the common runtime library.
#pragma once

#include "DialUpAbi.h"

#if defined(COMMON_RUNTIME_BUILD)
#define RUNTIME_API DIALUP_ABI_EXPORT
#else
#define RUNTIME_API DIALUP_ABI_IMPORT
#endif
