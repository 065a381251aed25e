// Settings store access and text conversion of the common runtime library.
#pragma once

#include "RuntimeApi.h"

// Where GetSetting reads from: set by the host. Writes at most capacity bytes of the UTF-8
// value (no terminator needed) and returns the value's length in bytes; a missing key is
// length 0. May be called from any thread.
typedef int (*SettingsSource)(void* context, const char* section, const char* key, char* buffer, int capacity);

class RUNTIME_API CGlobalFunction {
public:
    // Two-call pattern: with a null buffer returns n, the capacity the value needs in code
    // units; then writes at most `capacity` code units into buffer (terminated when they fit).
    static int GetSetting(const WideChar* section, const WideChar* key, WideChar* buffer, int capacity);
    // Code page 0 is the system's narrow encoding (UTF-8 on Linux, the ANSI code page on
    // Windows); code page 65001 is UTF-8 everywhere, malformed input giving the same text on
    // both. Same two-call pattern; a negative result means the text cannot be converted.
    static int MultiByteToWideChar(const char* text, WideChar* dest, int destCapacity, int codePage);
    static int WideCharToMultiByte(const WideChar* text, char* dest, int destCapacity, int codePage);

    static void SetSettingsSource(SettingsSource source, void* context);
};
