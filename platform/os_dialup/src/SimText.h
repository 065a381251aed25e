// Text helpers of the simulator: conversions between the UTF-16 records and the UTF-8 control
// surface, bounded field copies and the library's own error texts.
#pragma once

#include <cstddef>
#include <string>

#include "DialUpAbi.h"

namespace os_dialup_sim {

// The text of a fixed-size UTF-16 field: up to its first NUL, or the whole field when the
// producer left it unterminated.
std::u16string FieldText(const WideChar* field, size_t capacity);

// Lenient conversions: malformed input becomes U+FFFD instead of being rejected, because the
// texts come from callers we do not control and only ever end up in records and fields.
std::string Utf16ToUtf8(const std::u16string& text);
std::u16string Utf8ToUtf16(const char* text, size_t bytes);

// Bytes of text up to its NUL, looking at no more than maxBytes.
size_t BoundedLength(const char* text, size_t maxBytes);
// Length of the longest prefix of text[0, bytes) that does not end inside a UTF-8 sequence.
size_t Utf8Boundary(const char* text, size_t bytes);

// Copies text into a UTF-16 field of capacity units, cut so that the NUL always fits and a
// surrogate pair is never split. Nothing is written when capacity is 0.
void CopyToField(WideChar* field, size_t capacity, const std::u16string& text);
// The same for a narrow buffer of capacity bytes, cut on a UTF-8 boundary.
void CopyToBuffer(char* buffer, size_t capacity, const std::string& text);

// Our text for an error number, or null when the library has none.
const char* ErrorText(int errorNumber);

}  // namespace os_dialup_sim
