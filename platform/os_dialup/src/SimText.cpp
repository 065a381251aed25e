/*
 * Converts text between UTF-16 and UTF-8, copies it into fixed-size buffers and looks up messages
 * by error number. Both converters work one code point at a time through shared append helpers,
 * putting U+FFFD where input is malformed. The two bounded copies cut text that is too long at a
 * character boundary and then terminate it. No function here keeps state between calls, so they
 * can be called in any order.
 */
#include "SimText.h"

#include "OSDialUpSim.h"

namespace os_dialup_sim {

namespace {

// Below 0x10000, so it fits the single UTF-16 unit that Utf8ToUtf16 casts it to.
constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The range of cp picks one to four bytes, each continuation byte carrying six bits. U+20AC takes
// the three-byte branch and gives E2 82 AC. The caller must pass a valid code point, as nothing is
// checked here.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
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

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // Leaves 20 bits, ten for each surrogate: U+1F600 becomes 0xF600, which gives D83D and
        // DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Bytes a UTF-8 sequence announces by its lead byte; 0 for a byte that cannot start one.
size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    // C0 and C1 are left out because they could only begin overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    // Leads above F4 would encode values past U+10FFFF.
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

struct SErrorText {
    int iNumber;
    const char* pszText;
};

// Worded for the people who read the plug-in's messages, not for developers.
constexpr SErrorText kErrorTexts[] = {
    {static_cast<int>(OSDIALUPSIM_ERROR_UNKNOWN_HANDLE), "The connection handle is not known to the dial-up library."},
    {static_cast<int>(OSDIALUPSIM_ERROR_NO_MEMORY), "The dial-up library ran out of memory."},
    {static_cast<int>(OSDIALUPSIM_ERROR_INVALID_PARAMETER), "A value passed to the dial-up library is not valid."},
    {617, "The modem is not ready to dial yet."},
    {619, "The link to the remote network could not be set up."},
    {628, "The remote side closed the connection."},
    {629, "The modem lost the carrier signal."},
    {static_cast<int>(OSDIALUPSIM_ERROR_DIAL_ABORTED), "The call was hung up on this computer."},
    {633, "The modem port is already taken by another connection."},
    {668, "The connection was lost."},
    {676, "The number you dialled is busy."},
    {678, "Nobody answered the call."},
    {691, "The remote network refused the user name or password."},
    {718, "The remote network did not answer the log-on request in time."},
};

}  // namespace

std::u16string FieldText(const WideChar* field, size_t capacity) {
    size_t length = 0;
    // The capacity test comes first, so an unterminated field is not read past its end.
    while (length < capacity && field[length] != 0) {
        ++length;
    }
    return std::u16string(field, length);
}

std::string Utf16ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            AppendUtf8(out, cp);
            // The low surrogate was used up with its partner; without this step it would also come
            // out as U+FFFD.
            ++i;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

std::u16string Utf8ToUtf16(const char* text, size_t bytes) {
    std::u16string out;
    if (text == nullptr) {
        return out;
    }
    // Enough for any input, since no sequence yields more UTF-16 units than it has bytes.
    out.reserve(bytes);
    size_t i = 0;
    while (i < bytes) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = SequenceLength(lead);
        // Testing the length here keeps the loop below from reading past bytes when the last
        // sequence is cut short.
        if (length == 0 || i + length > bytes) {
            out.push_back(static_cast<char16_t>(kReplacement));
            ++i;
            continue;
        }
        if (length == 1) {
            out.push_back(lead);
            ++i;
            continue;
        }
        // Masks off the length marker: for lead E2 the length is 3, the mask 0x0F and the result
        // 2.
        char32_t cp = lead & (0x7F >> length);
        bool bValid = true;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                bValid = false;
                break;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        const char32_t minimum = length == 2 ? 0x80 : (length == 3 ? 0x800 : 0x10000);
        // E0 80 80, for example, decodes to 0, below the three-byte minimum of 0x800, and is
        // refused.
        if (!bValid || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(static_cast<char16_t>(kReplacement));
            // Only the lead is skipped, so valid text after it survives: E2 41 becomes U+FFFD and
            // then "A".
            ++i;
            continue;
        }
        AppendUtf16(out, cp);
        i += length;
    }
    return out;
}

size_t BoundedLength(const char* text, size_t maxBytes) {
    size_t length = 0;
    while (length < maxBytes && text[length] != '\0') {
        ++length;
    }
    return length;
}

size_t Utf8Boundary(const char* text, size_t bytes) {
    // Step back over continuation bytes to the last lead byte; keep it only if its whole
    // sequence fits.
    size_t lead = bytes;
    size_t stepped = 0;
    // Four steps are enough, as a valid sequence has at most three continuation bytes.
    while (lead > 0 && stepped < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
        --lead;
        ++stepped;
    }
    if (lead == 0) {
        // With no lead byte in reach there is no sequence to cut, so stray continuation bytes are
        // kept.
        return stepped == 0 ? 0 : bytes;
    }
    const size_t length = SequenceLength(static_cast<unsigned char>(text[lead - 1]));
    // For 61 E2 82, stepped is 1 and E2 announces 3 bytes, more than the 2 present, so the result
    // is 1 and only 61 stays.
    if (length > 1 && length > stepped + 1) {
        return lead - 1;
    }
    return bytes;
}

void CopyToField(WideChar* field, size_t capacity, const std::u16string& text) {
    if (capacity == 0) {
        return;
    }
    size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
    // With capacity 4, two letters and a surrogate pair are first cut to 3 units; the third is a
    // high surrogate, so 2 remain.
    if (length > 0 && length < text.size() && IsHighSurrogate(text[length - 1])) {
        --length;
    }
    for (size_t i = 0; i < length; ++i) {
        field[i] = text[i];
    }
    field[length] = 0;
}

void CopyToBuffer(char* buffer, size_t capacity, const std::string& text) {
    if (capacity == 0) {
        return;
    }
    size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
    // Text that fits is copied unchanged, even if it ends in a malformed sequence.
    if (length < text.size()) {
        length = Utf8Boundary(text.data(), length);
    }
    text.copy(buffer, length);
    buffer[length] = '\0';
}

// The result points to a string literal, so the caller must not free it.
const char* ErrorText(int errorNumber) {
    for (const SErrorText& entry : kErrorTexts) {
        if (entry.iNumber == errorNumber) {
            return entry.pszText;
        }
    }
    return nullptr;
}

}  // namespace os_dialup_sim
