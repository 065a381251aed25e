// The plug-in's one tracing convention: fixed texts under a module name, and the fixed-format
// failure trace written when a bounded fill, copy or format reports failure.
#pragma once

#include "DialUpVersion.h"
#include "TraceSrv.h"

constexpr const char* kServiceModule = "CDialUpServiceImpl";

inline void ServiceTrace(int level, const char* text) { TraceSrv_Trace(level, kServiceModule, text); }

// "<line> : <build> : <file> : <function> : <what failed>", cut to 255 characters, level 2.
// `format` is one of the k...Failure formats below. The macro fills the build field with the
// product's version and the file with its path in the source tree (the build maps the checkout's
// own path away), so that two builds of the same source trace, and are, the same bytes.
void TraceFailure(const char* module, const char* format, int line, const char* compileTime, const char* file,
                  const char* function);

#define DIALUP_TRACE_FAILURE(module, format, function) \
    TraceFailure((module), (format), __LINE__, DIALUP_VERSION_STRING, __FILE__, (function))

constexpr const char* kMemsetFailure = "%d : %s : %s : %s : MOXI_memset  fail";
constexpr const char* kMemcpyFailure = "%d : %s : %s : %s : memcpy_s  fail";
constexpr const char* kSnprintfFailure = "%d : %s : %s : %s : _snprintf_s  fail";
constexpr const char* kGetPortInfoFailure = "%d : %s : %s : %s : GetPortInfo returned false";
constexpr const char* kDisconnectFailure = "%d : %s : %s : %s : OS_DIALUP_Disconnect Failed";
constexpr const char* kGetStateFailure = "%d : %s : %s : %s : OS_DIALUP_GetConnectionState returned Failure";
