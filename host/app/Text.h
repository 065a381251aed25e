// UTF-8 <-> UTF-16 conversion for what the host reads from its settings and shows of the
// plug-in's records.
#pragma once

#include <cstddef>
#include <string>

#include "DialUpAbi.h"

namespace dialup_host {

// False (and *pOut unspecified) when strText is not valid UTF-8.
bool Utf8ToUtf16(const std::string& strText, std::u16string* pOut);
// Reads at most maxUnits units or up to the first NUL; a lone surrogate becomes U+FFFD.
// A null text gives the empty string.
std::string Utf16ToUtf8(const WideChar* pText, size_t maxUnits);
std::string Utf16ToUtf8(const std::u16string& strText);
// Copies strText into a field of `capacity` units, always NUL-terminated: at most capacity - 1
// units, never half a surrogate pair. Returns false when the text had to be cut.
bool CopyToField(WideChar* pField, size_t capacity, const std::u16string& strText);

}  // namespace dialup_host
