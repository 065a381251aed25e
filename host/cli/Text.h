// UTF-8 <-> UTF-16 conversion for what the host reads from its settings and shows of the
// plug-in's records; the bounded reading of its text files, and the one way a message shows
// text that came from outside.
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

// Outside text (a line of a file, a name, a word typed at the shell) as a message shows it:
// control characters and bytes that are not UTF-8 written as escapes (\x1b, \n, \u009b), and
// at most maxChars characters of it, followed by "... (N bytes)" when it is longer. Every
// message that echoes such text goes through here, so that a hostile file can neither drive the
// terminal nor flood it.
std::string ShowText(const std::string& strText, size_t maxChars = 64);

// How much of a name or a text of the plug-in a message shows. A name, APN, number or device
// name is bounded by its field (the longest, a device name, 287 units), so it shows whole and
// only escaped; a message or error text of the plug-in, or a path, is cut past this.
constexpr size_t kMaxShownFieldChars = 300;

// Limits of the files the host reads (settings, scenarios): far above any real file, low enough
// that /dev/zero or a file of one endless line is refused at once instead of filling memory.
constexpr size_t kMaxTextFileBytes = 1024 * 1024;
constexpr size_t kMaxTextLineBytes = 4096;

// Reads a text file whole. False with *pWhy (without the path) when it cannot be read, is
// larger than kMaxTextFileBytes, or has a line longer than kMaxTextLineBytes; *piLine is then
// that line's number (else 0).
bool ReadTextFile(const std::string& strPath, std::string* pText, std::string* pWhy, int* piLine);

}  // namespace dialup_host
