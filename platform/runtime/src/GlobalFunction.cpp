/*
 * Converts text between UTF-8 and UTF-16, reads settings through a callback installed by the host,
 * and offers two small wide-text helpers. The conversions build a complete string first and then
 * pass it to one copy routine, which either reports the size or fills the caller's buffer. A
 * setting takes the same path: names go to UTF-8, the callback is asked for a length and then for
 * the bytes, and the value comes back as UTF-16. The callback and its context are the only shared
 * state, guarded by one mutex.
 */
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "GlobalFunction.h"
#include "MoxiRuntime.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// Guards the callback and its context as a pair, so a reader never combines one host's function
// with another's context.
std::mutex g_sourceMutex;
SettingsSource g_source = nullptr;
void* g_sourceContext = nullptr;

constexpr char32_t kReplacement = 0xFFFD;
#if defined(_WIN32)
constexpr int kCodePageUtf8 = 65001;
#endif

// Decodes UTF-8; malformed sequences become U+FFFD, one per offending byte.
std::u16string Utf8ToUtf16(const char* text) {
    std::u16string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        char32_t cp = kReplacement;
        int extra = 0;
        if (*p < 0x80) {
            cp = *p;
        } else if ((*p & 0xE0) == 0xC0) {
            cp = *p & 0x1F;
            extra = 1;
        } else if ((*p & 0xF0) == 0xE0) {
            cp = *p & 0x0F;
            extra = 2;
        } else if ((*p & 0xF8) == 0xF0) {
            cp = *p & 0x07;
            extra = 3;
        } else {
            out.push_back(static_cast<char16_t>(kReplacement));
            ++p;
            continue;
        }
        // Remembers the lead byte, so that a failed sequence can resume right behind it.
        const unsigned char* start = p++;
        bool bValid = true;
        for (int i = 0; i < extra; ++i, ++p) {
            // The terminating NUL is not a continuation byte either, so a sequence cut off by the
            // end of the text stops here and is not read past.
            if ((*p & 0xC0) != 0x80) {
                bValid = false;
                break;
            }
            cp = (cp << 6) | (*p & 0x3F);
        }
        // Rejects values written with more bytes than they need: C0 80 decodes to 0, which is
        // below 0x80 and so is not accepted as a two-byte form.
        const bool bOverlong = (extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
        if (!bValid || bOverlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(static_cast<char16_t>(kReplacement));
            // Only the lead byte is given up; the bytes after it are examined again. E2 82 41
            // gives U+FFFD for E2, another for the stray 82, and then "A".
            p = start + 1;
            continue;
        }
        if (cp >= 0x10000) {
            // Splits the value into two surrogates of ten bits each: U+1F600 becomes 0xF600, whose
            // upper bits give D83D and lower bits DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Encodes UTF-16 as UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const WideChar* text) {
    std::string out;
    for (const WideChar* p = text; *p != 0; ++p) {
        char32_t cp = *p;
        // Looking at p[1] is within the text because *p is not the terminator; at worst p[1] is
        // the terminator, which fails the range test.
        if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Second half of the two-call pattern: the size needed, or a bounded copy.
template <class Char>
int CopyOut(const std::basic_string<Char>& value, Char* dest, int capacity) {
    // The size is returned as an int, so a longer value is reported as -1 instead of a wrapped
    // number.
    if (value.size() > static_cast<size_t>(INT_MAX)) {
        return -1;
    }
    const int needed = static_cast<int>(value.size());
    if (dest == nullptr || capacity <= 0) {
        return needed;
    }
    // The result is the full size without a terminator, even when the copy is cut. For a value of
    // 5 units, capacity 6 copies it with a terminator, capacity 5 copies it without one, and
    // capacity 3 copies 3 units; all return 5.
    const int count = needed < capacity ? needed : capacity;
    std::memcpy(dest, value.data(), static_cast<size_t>(count) * sizeof(Char));
    if (count < capacity) {
        dest[count] = 0;
    }
    return needed;
}

}  // namespace

void CGlobalFunction::SetSettingsSource(SettingsSource source, void* context) {
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    g_source = source;
    g_sourceContext = context;
}

int CGlobalFunction::GetSetting(const WideChar* section, const WideChar* key, WideChar* buffer, int capacity) {
    if (section == nullptr || key == nullptr) {
        return 0;
    }
    SettingsSource source;
    void* context;
    {
        // The pair is copied and the lock released before the callback runs, so the callback may
        // itself use the settings functions without deadlock. A call already under way keeps using
        // the old pair after a replacement, so the old context must remain valid until such calls
        // end.
        std::lock_guard<std::mutex> lock(g_sourceMutex);
        source = g_source;
        context = g_sourceContext;
    }
    if (source == nullptr) {
        return 0;
    }
    const std::string narrowSection = Utf16ToUtf8(section);
    const std::string narrowKey = Utf16ToUtf8(key);
    int length = source(context, narrowSection.c_str(), narrowKey.c_str(), nullptr, 0);
    if (length <= 0) {
        return 0;
    }
    std::string value(static_cast<size_t>(length), '\0');
    int written = source(context, narrowSection.c_str(), narrowKey.c_str(), &value[0], length);
    if (written < 0) {
        return 0;
    }
    // The value may change between the two calls. A longer one is cut to the length asked for
    // first, and a shorter one drops the unused tail.
    value.resize(static_cast<size_t>(written < length ? written : length));
    // Capacity and result count UTF-16 units, not the bytes reported by the callback. Decoding
    // ends at the first NUL in the value.
    return CopyOut(Utf8ToUtf16(value.c_str()), buffer, capacity);
}

int CGlobalFunction::MultiByteToWideChar(const char* text, WideChar* dest, int destCapacity, int codePage) {
    if (text == nullptr) {
        return 0;
    }
#if defined(_WIN32)
    // UTF-8 is decoded here on every platform, so that malformed input turns into the same text
    // whatever decoder the system has; other code pages (0: the ANSI code page) are the system's.
    if (codePage == kCodePageUtf8) {
        return CopyOut(Utf8ToUtf16(text), dest, destCapacity);
    }
    UINT windowsCodePage = codePage == 0 ? CP_ACP : static_cast<UINT>(codePage);
    // The leading :: selects the system function instead of this method of the same name. Length
    // -1 means NUL-terminated input, and the size returned then includes the terminator.
    int needed = ::MultiByteToWideChar(windowsCodePage, 0, text, -1, nullptr, 0);
    if (needed <= 0) {
        return -1;
    }
    std::u16string value(static_cast<size_t>(needed), u'\0');
    ::MultiByteToWideChar(windowsCodePage, 0, text, -1, reinterpret_cast<wchar_t*>(&value[0]), needed);
    // Drops the terminator the system counted, so the result means the same as on the UTF-8 path.
    value.resize(static_cast<size_t>(needed - 1));
    return CopyOut(value, dest, destCapacity);
#else
    (void)codePage;  // the system's narrow encoding is UTF-8 for every code page we are given
    return CopyOut(Utf8ToUtf16(text), dest, destCapacity);
#endif
}

int CGlobalFunction::WideCharToMultiByte(const WideChar* text, char* dest, int destCapacity, int codePage) {
    if (text == nullptr) {
        return 0;
    }
#if defined(_WIN32)
    if (codePage == kCodePageUtf8) {
        return CopyOut(Utf16ToUtf8(text), dest, destCapacity);
    }
    UINT windowsCodePage = codePage == 0 ? CP_ACP : static_cast<UINT>(codePage);
    // On Windows wchar_t is a 16-bit UTF-16 unit, so the text can be passed on without conversion.
    const auto* wide = reinterpret_cast<const wchar_t*>(text);
    int needed = ::WideCharToMultiByte(windowsCodePage, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return -1;
    }
    std::string value(static_cast<size_t>(needed), '\0');
    ::WideCharToMultiByte(windowsCodePage, 0, wide, -1, &value[0], needed, nullptr, nullptr);
    // As in the other direction, the counted terminator is removed before the copy.
    value.resize(static_cast<size_t>(needed - 1));
    return CopyOut(value, dest, destCapacity);
#else
    (void)codePage;
    return CopyOut(Utf16ToUtf8(text), dest, destCapacity);
#endif
}

extern "C" {

int MOXI_wcslen(const WideChar* text) {
    if (text == nullptr) {
        return 0;
    }
    int length = 0;
    while (text[length] != 0 && length < INT_MAX) {
        ++length;
    }
    return length;
}

int MOXI_wtoi(const WideChar* text) {
    if (text == nullptr) {
        return 0;
    }
    const WideChar* p = text;
    while (*p == u' ' || *p == u'\t' || *p == u'\n' || *p == u'\r' || *p == u'\v' || *p == u'\f') {
        ++p;
    }
    bool bNegative = false;
    if (*p == u'+' || *p == u'-') {
        bNegative = *p == u'-';
        ++p;
    }
    long long value = 0;
    while (*p >= u'0' && *p <= u'9') {
        value = value * 10 + (*p - u'0');
        // Clamps at one above INT_MAX, so further digits cannot overflow the sum and "-2147483648"
        // still comes out exactly as INT_MIN. The remaining digits are read but leave the value at
        // the limit.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
        ++p;
    }
    if (bNegative) {
        value = -value;
    }
    // Without a minus sign the clamp value is one too large for an int: "2147483648" ends up as
    // 2147483647.
    if (value > INT_MAX) {
        value = INT_MAX;
    }
    return static_cast<int>(value);
}

}  // extern "C"
