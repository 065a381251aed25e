// The AT port manager module, loaded by name ("SelvatMgr") around each call. Callers resolve its
// two functions by name; both take the AT port number and return kSelvatMgrSuccess when they
// succeeded.
#pragma once

#include "DialUpAbi.h"

constexpr int kSelvatMgrSuccess = 20000;

constexpr const char* kSelvatMgrModuleName = "SelvatMgr";
constexpr const char* kSelvatMgrOpenSymbol = "SELVATMGR_Open";
constexpr const char* kSelvatMgrCloseSymbol = "SELVATMGR_Close";

typedef int(DIALUP_CALL* SELVATMGR_OPEN_FUNCTION)(int port);
typedef int(DIALUP_CALL* SELVATMGR_CLOSE_FUNCTION)(int port);
