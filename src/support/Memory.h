// Bounded fills and copies of fixed buffers.
#pragma once

#include <cstddef>

// Fills count bytes, or destSize bytes when count is larger (then false). Null dest or a
// negative destSize: writes nothing, false.
bool MOXI_memset(void* dest, int destSize, unsigned char value, unsigned int count);

// Zeroes destSize bytes, then copies at most destSize - 1 characters: always terminated,
// silently truncated. Null pointers or destSize <= 0: nothing.
void SafeStrCopy(char* dest, const char* src, int destSize);

// Overwrites memory in a way the compiler may not drop as a dead store: for copies of secrets.
void SecureZero(void* data, size_t bytes);
