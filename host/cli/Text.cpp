/*
 * Converts between UTF-8 and UTF-16, fills fixed-size UTF-16 fields, escapes text for messages and
 * reads text files within limits. Utf8ToUtf16 is the strict judge of what counts as UTF-8:
 * ShowText decodes one character at a time through it and writes a byte that fails as an escape.
 * The other direction never fails but substitutes U+FFFD for a lone surrogate. ReadTextFile checks
 * sizes only, so its text may still hold invalid UTF-8.
 */
#include "Text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "SystemCalls.h"

namespace dialup_host {

namespace {

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The lead byte carries the length and the top bits, each further byte six bits: U+20AC becomes E2
// 82 AC. The code is not checked here; Utf16ToUtf8 replaces lone surrogates before calling.
void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

bool Utf8ToUtf16(const std::string& strText, std::u16string* pOut) {
    pOut->clear();
    const size_t size = strText.size();
    for (size_t i = 0; i < size;) {
        const auto lead = static_cast<unsigned char>(strText[i]);
        char32_t code = 0;
        size_t length = 0;
        if (lead < 0x80) {
            code = lead;
            length = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1F;
            length = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0F;
            length = 3;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07;
            length = 4;
        } else {
            // Reached by a continuation byte without a lead (80 to BF) and by F8 to FF.
            return false;
        }
        // Must come before the loop below, which reads length - 1 bytes past the lead. A sequence
        // cut off by the end of the text is refused.
        if (i + length > size) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(strText[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static const char32_t s_minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
        // The minimum is indexed by sequence length: C0 80 decodes to 0 in two bytes, below 0x80,
        // and is refused.
        if (code < s_minimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        if (code >= 0x10000) {
            // The remaining 20 bits are split into two halves of ten: U+1F600 leaves 0xF600, which
            // gives D83D and DE00.
            code -= 0x10000;
            *pOut += static_cast<char16_t>(0xD800 + (code >> 10));
            *pOut += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            *pOut += static_cast<char16_t>(code);
        }
        i += length;
    }
    return true;
}

std::string Utf16ToUtf8(const WideChar* pText, size_t maxUnits) {
    std::string out;
    if (pText == nullptr) {
        return out;
    }
    for (size_t i = 0; i < maxUnits && pText[i] != 0; ++i) {
        const char32_t unit = pText[i];
        // The bound is tested before the next unit is read, so a high surrogate in the last unit
        // of a field without a NUL counts as lone.
        if (IsHighSurrogate(unit) && i + 1 < maxUnits && IsLowSurrogate(pText[i + 1])) {
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(pText[i + 1]) - 0xDC00));
            ++i;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

// The pointer form stops at the first NUL, so text after an embedded NUL is dropped here as well.
std::string Utf16ToUtf8(const std::u16string& strText) { return Utf16ToUtf8(strText.c_str(), strText.size()); }

bool CopyToField(WideChar* pField, size_t capacity, const std::u16string& strText) {
    // With no room even for the NUL nothing is written, and capacity - 1 below would wrap around.
    if (capacity == 0) {
        return strText.empty();
    }
    size_t count = strText.size();
    bool bCut = false;
    if (count > capacity - 1) {
        count = capacity - 1;
        bCut = true;
        // The cut fell between the halves of a pair, so the first half goes too: with capacity 4,
        // a pair at units 2 and 3 leaves two units copied.
        if (count > 0 && IsHighSurrogate(strText[count - 1])) {
            --count;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        pField[i] = strText[i];
    }
    // Zeroes the whole rest of the field, not just one terminator, so nothing of a longer earlier
    // value remains. At least one unit is always left for this.
    for (size_t i = count; i < capacity; ++i) {
        pField[i] = 0;
    }
    return !bCut;
}

namespace {

// The length of the UTF-8 sequence at strText[i] and its code point; 0 when it is not one.
size_t DecodeUtf8At(const std::string& strText, size_t i, char32_t* pCode) {
    std::u16string ignored;
    const auto lead = static_cast<unsigned char>(strText[i]);
    const size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    // Utf8ToUtf16 does the validation, on this one sequence alone; its converted output is not
    // needed. The index i must be inside the text.
    if (length == 0 || i + length > strText.size() || !Utf8ToUtf16(strText.substr(i, length), &ignored)) {
        return 0;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
    char32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(strText[i + k]) & 0x3F);
    }
    *pCode = code;
    return length;
}

void AppendEscape(std::string& out, const char* pszFormat, unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof(buffer), pszFormat, value);
    out += buffer;
}

}  // namespace

std::string ShowText(const std::string& strText, size_t maxChars) {
    std::string out;
    size_t shown = 0;
    size_t i = 0;
    // The limit counts characters of the source, not of the result: an escape such as \x1b counts
    // as one.
    while (i < strText.size() && shown < maxChars) {
        char32_t code = 0;
        const size_t length = DecodeUtf8At(strText, i, &code);
        if (length == 0) {
            AppendEscape(out, "\\x%02x", static_cast<unsigned char>(strText[i]));
            // Only the one bad byte is skipped, so decoding picks up again at the next valid
            // character.
            ++i;
        } else {
            if (code == '\n') {
                out += "\\n";
            } else if (code == '\r') {
                out += "\\r";
            } else if (code == '\t') {
                out += "\\t";
            } else if (code < 0x20 || code == 0x7F) {
                AppendEscape(out, "\\x%02x", static_cast<unsigned>(code));
            } else if (code >= 0x80 && code < 0xA0) {
                AppendEscape(out, "\\u%04x", static_cast<unsigned>(code));
            } else {
                out.append(strText, i, length);
            }
            i += length;
        }
        ++shown;
    }
    // Text of exactly maxChars characters has been used up here and gets no tail. The number given
    // is the size of the whole text in bytes.
    if (i < strText.size()) {
        out += "... (" + std::to_string(strText.size()) + " bytes)";
    }
    return out;
}

bool ReadTextFile(const std::string& strPath, std::string* pText, std::string* pWhy, int* piLine) {
    *piLine = 0;
    pText->clear();
    std::FILE* pFile = sim_system::OpenFile(strPath, "rb");
    if (pFile == nullptr) {
        *pWhy = std::strerror(errno);
        return false;
    }
    // One byte past the limit tells a file at the limit from a larger one, and nothing more
    // is read: /dev/zero ends here.
    char buffer[4096];
    bool bTooLarge = false;
    while (!bTooLarge) {
        const size_t count = std::fread(buffer, 1, sizeof(buffer), pFile);
        if (count == 0) {
            break;
        }
        pText->append(buffer, count);
        bTooLarge = pText->size() > kMaxTextFileBytes;
    }
    // Saved before fclose, which may change errno.
    const int iReadError = std::ferror(pFile) != 0 ? errno : 0;
    std::fclose(pFile);
    if (iReadError != 0) {
        *pWhy = std::strerror(iReadError);
        pText->clear();
        return false;
    }
    if (bTooLarge) {
        *pWhy = "larger than " + std::to_string(kMaxTextFileBytes / 1024) + " KiB";
        pText->clear();
        return false;
    }
    // Lines are measured without their newline, but a carriage return counts, as the file is
    // opened in binary mode. Exactly kMaxTextLineBytes passes. An empty file is one empty line and
    // is accepted.
    size_t start = 0;
    int line = 1;
    for (;;) {
        const size_t newline = pText->find('\n', start);
        const size_t end = newline == std::string::npos ? pText->size() : newline;
        if (end - start > kMaxTextLineBytes) {
            *pWhy = "line " + std::to_string(line) + " is longer than " + std::to_string(kMaxTextLineBytes) + " bytes";
            *piLine = line;
            pText->clear();
            return false;
        }
        if (newline == std::string::npos) {
            break;
        }
        start = newline + 1;
        ++line;
    }
    return true;
}

}  // namespace dialup_host
