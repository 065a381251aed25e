// The C run-time's bounded functions with their Windows meaning. Windows has its own; on other
// systems the common runtime library provides them.
#pragma once

#include <cstddef>

#if defined(_WIN32)
#include <stdio.h>
#include <string.h>
#else
#include "RuntimeApi.h"

extern "C" {
// 0 on success. count 0: nothing, 0. Null dest or src, or count > destSize: dest is zeroed
// (when it exists) and a non-zero error is returned.
RUNTIME_API int memcpy_s(void* dest, size_t destSize, const void* src, size_t count);
// Copies at most count characters of src and a NUL. 0 on success; when they do not fit,
// dest becomes the empty text and a non-zero error is returned.
RUNTIME_API int strncpy_s(char* dest, size_t destSize, const char* src, size_t count);
// Writes at most count characters and a NUL; -1 when the text was cut or did not fit
// (then, if count >= bufferSize, the buffer holds the empty text).
RUNTIME_API int _snprintf_s(char* buffer, size_t bufferSize, size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
}
#endif
