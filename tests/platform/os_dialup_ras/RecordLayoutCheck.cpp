// Compiled for x86 by the test os_dialup_ras_x86_layouts (the build itself is x64): the
// static_asserts of the remote-access records hold for both.
#include "RasRecords.h"

int main() { return sizeof(ras_records::Connection) == ras_records::kConnectionSizes[0] ? 0 : 1; }
