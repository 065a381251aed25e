// The AT port manager module. It keeps nothing itself: it is loaded and unloaded around every
// call, so each call is handed to the control library, which outlives it.
#include "SelvatMgr.h"

#include "SelvatMgrControl.h"

extern "C" {

DIALUP_ABI_EXPORT int DIALUP_CALL SELVATMGR_Open(int port) { return SELVATMGRSIM_RecordOpen(port); }

// Left out of the variant that stands for a manager without the close function.
#if !defined(SELVATMGR_WITHOUT_CLOSE)
DIALUP_ABI_EXPORT int DIALUP_CALL SELVATMGR_Close(int port) { return SELVATMGRSIM_RecordClose(port); }
#endif

}  // extern "C"
