// Where the module that holds this code was loaded from.
#pragma once

#include "WideString.h"

// The directory of the module (the plug-in, or the program it is linked into), with no
// trailing separator; empty when the system cannot tell.
NarrowString ModuleDirectory();
