// Owned text types and the text helpers every part of the plug-in shares.
#pragma once

#include <string>

#include "DialUpAbi.h"

using WideString = std::u16string;  // owned UTF-16 text
using NarrowString = std::string;   // owned 8-bit text in the system's narrow encoding

// Device type name of dial-up (modem) connections and modems.
extern const WideString g_wstrDialUpType;

// Empty for null; otherwise a copy up to the terminating NUL.
WideString ToWString(const WideChar* text);
// A copy of a fixed field that stops at its first NUL or at the end of the field, whichever
// comes first: outside producers may leave a field unterminated.
WideString ToWStringBounded(const WideChar* field, size_t capacity);
NarrowString ToNarrowBounded(const char* field, size_t capacity);

// Two-call conversions through the runtime's code-page functions (code page 0 everywhere).
WideString MultiByteToWString(const char* text, int codePage);
NarrowString WStringToMultiByte(const WideChar* text, int codePage);
inline NarrowString WStringToMultiByte(const WideString& text, int codePage) {
    return WStringToMultiByte(text.c_str(), codePage);
}

// One value of the host's settings store; empty when the setting is not there.
WideString GetSettingValue(const WideString& section, const WideString& key);

// Same length and same code unit everywhere; case-sensitive.
inline bool IsWStringEqual(const WideString& left, const WideString& right) { return left == right; }

// Wide text from an ASCII literal, for fixed texts such as message codes and settings keys.
WideString WideFromAscii(const char* ascii);
