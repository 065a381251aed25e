/* What the C side of the binding check hands to the C++ layout test. */
#ifndef DIALUP_C_BINDING_CHECK_H
#define DIALUP_C_BINDING_CHECK_H

#include <stddef.h>

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct DialUpCSlot {
    const char* entry; /* "Table.member" */
    long slot;
} DialUpCSlot;

/* Every table entry of the C binding, with the slot the C compiler placed it in. */
const DialUpCSlot* DialUpCSlots(size_t* count);
/* sizeof of a record of the C binding, by its C++ name; 0 for a name it does not know. */
size_t DialUpCRecordSize(const char* name);

#if defined(__cplusplus)
}
#endif

#endif
