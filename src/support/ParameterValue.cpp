/*
 * Converts typed parameter values between text and a fixed byte area, m_value, paired with a
 * length, m_length. FromString and FromText parse into the area, Set stores a number directly, and
 * ToString and ToText render it again. The length is a byte count for BINARY and STRING, the size
 * of a text for NUMERIC, HEX and REAL, and a fixed 8 for RANGE. Zero means empty for all of them,
 * so each way of storing a value has to update the length along with the bytes.
 */
#include "ParameterValue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "BoundedCrt.h"
#include "Memory.h"
#include "Trace.h"

namespace parameter_text {

namespace {

// A fixed set of characters, so the process locale has no influence on parsing.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Leading white space, a sign and decimal digits, accumulated as a magnitude that stops at
// limit + 1 once it would pass `limit`: the caller saturates, and nothing ever overflows.
void ReadDecimal(const char* text, size_t size, uint64_t limit, bool& negative, uint64_t& magnitude) {
    negative = false;
    magnitude = 0;
    size_t i = 0;
    while (i < size && IsBlank(text[i])) {
        ++i;
    }
    if (i < size && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Tested before multiplying, so the product cannot wrap. For a limit of 2147483648,
        // "4294967297" reaches 429496729, which exceeds 214748364, and the magnitude then stays at
        // 2147483649 for the remaining digits.
        if (magnitude > limit / 10) {
            magnitude = limit + 1;
        } else {
            magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
            if (magnitude > limit) {
                magnitude = limit + 1;
            }
        }
    }
}

template <class Int>
Int SaturatedDecimal(const char* text, size_t size) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<Int>::max());
    bool negative = false;
    uint64_t magnitude = 0;
    // The limit is one above kMax because the negative range reaches one further. For 32 bits,
    // "-2147483648" arrives as 2147483648 and gives the minimum, while the same digits without the
    // sign saturate to 2147483647.
    ReadDecimal(text, size, kMax + 1, negative, magnitude);
    if (negative) {
        if (magnitude > kMax) {
            return std::numeric_limits<Int>::min();
        }
        return static_cast<Int>(-static_cast<Int>(magnitude));
    }
    return magnitude > kMax ? std::numeric_limits<Int>::max() : static_cast<Int>(magnitude);
}

}  // namespace

// Reads at most size characters, so the text needs no terminator. Parsing stops at the first
// character that does not fit: "12ab" gives 12, and "ab" gives 0.
int64_t Atoi64(const char* text, size_t size) {
    return text == nullptr ? 0 : SaturatedDecimal<int64_t>(text, size);
}

int32_t Atol32(const char* text, size_t size) {
    return text == nullptr ? 0 : SaturatedDecimal<int32_t>(text, size);
}

// Has no size to go by, so the text must be terminated; one that starts with no number gives 0.0.
double Atof(const char* text) { return text == nullptr ? 0.0 : std::strtod(text, nullptr); }

// Prints up to the given number of significant digits, without trailing zeros but with a decimal
// point for every finite value: 5 becomes "5.", and 1e20 at 6 digits becomes "1.e+20".
NarrowString Gcvt(double value, int digits) {
    // A double has at most 767 significant decimal digits; asking for more prints the same
    // text, since trailing zeros are dropped anyway.
    constexpr int kMaxDigits = 800;
    if (digits < 1) {
        digits = 1;
    } else if (digits > kMaxDigits) {
        digits = kMaxDigits;
    }
    // A first pass only measures. The second needs one extra byte for the terminator, which the
    // resize then drops.
    const int needed = std::snprintf(nullptr, 0, "%.*g", digits, value);
    if (needed <= 0) {
        return NarrowString();
    }
    NarrowString text(static_cast<size_t>(needed) + 1, '\0');
    std::snprintf(&text[0], text.size(), "%.*g", digits, value);
    text.resize(static_cast<size_t>(needed));
    // Words such as "inf" or "nan" must not get a decimal point.
    if (!std::isfinite(value)) {
        return text;
    }
    const size_t exponent = text.find('e');
    const size_t mantissaEnd = exponent == NarrowString::npos ? text.size() : exponent;
    // A failed find returns npos, the largest size, so the test also holds when there is no point
    // at all. The point goes before the exponent, or at the end if there is none.
    if (text.find('.') >= mantissaEnd) {
        text.insert(mantissaEnd, 1, '.');
    }
    return text;
}

}  // namespace parameter_text

namespace {

constexpr int kTypeBinary = 1;
constexpr int kTypeString = 2;
constexpr int kTypeNumeric = 3;
constexpr int kTypeRange = 5;
constexpr int kTypeHex = 6;
constexpr int kTypeReal = 7;

uint32_t TextLength(const NarrowString& text) {
    // A length field of 32 bits: a longer text must not wrap round to "empty".
    return text.size() > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                              : static_cast<uint32_t>(text.size());
}

// Accepts both cases; -1 marks any other character, so callers test for a negative result.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Digits come out lowest first, so the buffer is filled from its end. The loop body runs at least
// once to make 0 print as "0", and the largest 64-bit value needs 20 of the 24 places.
NarrowString UnsignedDecimal(uint64_t value) {
    char digits[24];
    size_t at = sizeof(digits);
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return NarrowString(digits + at, sizeof(digits) - at);
}

// Works like UnsignedDecimal, four bits at a time: 31 stores "f", then "1", and gives "1f".
// Sixteen places hold all 64 bits.
NarrowString LowerHex(uint64_t value) {
    static const char kDigits[] = "0123456789abcdef";
    char digits[16];
    size_t at = sizeof(digits);
    do {
        digits[--at] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    return NarrowString(digits + at, sizeof(digits) - at);
}

// Copying bytes avoids reading through a pointer that may not be aligned for T. The caller keeps
// offset plus the size of T within the area.
template <class T>
T ReadAt(const unsigned char* area, size_t offset) {
    T value;
    std::memcpy(&value, area + offset, sizeof(value));
    return value;
}

template <class T>
void WriteAt(unsigned char* area, size_t offset, T value) {
    std::memcpy(area + offset, &value, sizeof(value));
}

}  // namespace

// ---- PARAMETER ----

bool PARAMETER::IsEmpty() const { return m_length == 0; }

// Wipes the whole area as well as the length, so a shorter value stored next is not followed by
// old bytes.
void PARAMETER::Clear() {
    m_length = 0;
    if (!MOXI_memset(m_value, kValueAreaSize, 0, kValueAreaSize)) {
        DIALUP_TRACE_FAILURE(kServiceModule, kMemsetFailure, "Clear");
    }
}

unsigned int PARAMETER::GetLength() const { return m_length; }

// Takes the first eight bytes as they are, without converting: for a STRING these are its
// characters, not the number they spell.
int64_t PARAMETER::GetInteger() const { return IsEmpty() ? 0 : ReadAt<int64_t>(m_value, 0); }

// Writing through this pointer changes the bytes but not m_length, so it cannot make an empty
// value non-empty.
unsigned char* PARAMETER::GetData() { return m_value; }

PARAMETER& PARAMETER::operator=(const NarrowString& text) {
    // The result of FromString is dropped; a caller that must know whether the text was accepted
    // has to call FromString itself.
    FromString(text);
    return *this;
}

// Writes no terminator, so "42" fits an outSize of 2. A buffer that is too small is left
// untouched.
bool PARAMETER::CopyOut(char* out, unsigned int outSize, const NarrowString& text) const {
    if (IsEmpty() || out == nullptr || outSize < text.size()) {
        return false;
    }
    memcpy_s(out, outSize, text.data(), text.size());
    return true;
}

// ---- BINARY ----

int BINARY::GetType() const { return kTypeBinary; }

// Two upper-case digits per byte, high half first: the byte 10 becomes "0A".
NarrowString BINARY::ToString() const {
    static const char kDigits[] = "0123456789ABCDEF";
    NarrowString text;
    text.reserve(static_cast<size_t>(m_length) * 2);
    for (uint32_t i = 0; i < m_length && i < kValueAreaSize; ++i) {
        text.push_back(kDigits[m_value[i] >> 4]);
        text.push_back(kDigits[m_value[i] & 0xF]);
    }
    return text;
}

bool BINARY::FromString(const NarrowString& text) {
    // Refused before anything is cleared, so a text of odd or excessive length leaves the old
    // value in place. A bad digit further down empties it instead.
    if (text.size() % 2 != 0 || text.size() > 2 * static_cast<size_t>(kValueAreaSize)) {
        return false;
    }
    if (!IsEmpty()) {
        Clear();
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            // Empty, and no half-parsed bytes left behind in the area.
            Clear();
            return false;
        }
        // "1aF0" stores the bytes 0x1A and 0xF0, giving a length of 2.
        m_value[i / 2] = static_cast<unsigned char>(high << 4 | low);
    }
    m_length = static_cast<uint32_t>(text.size() / 2);
    return true;
}

// Takes raw bytes, not hex digits; ToText gives the same bytes back, while ToString shows them as
// hex.
bool BINARY::FromText(const char* text, unsigned int size) {
    if (text == nullptr || size >= kValueAreaSize) {
        return false;
    }
    if (!IsEmpty()) {
        Clear();
    }
    memcpy_s(m_value, kValueAreaSize, text, size);
    m_length = size;
    return true;
}

bool BINARY::ToText(char* out, unsigned int outSize) {
    if (IsEmpty() || out == nullptr || outSize < m_length) {
        return false;
    }
    memcpy_s(out, outSize, m_value, m_length);
    return true;
}

// ---- STRING ----

int STRING::GetType() const { return kTypeString; }

// Stops at the first NUL, which FromText may have stored inside the text: four bytes "ab", NUL,
// "c" keep a length of 4 but read as "ab".
NarrowString STRING::ToString() const {
    const char* text = reinterpret_cast<const char*>(m_value);
    const size_t bound = m_length < kMaxCharacters ? m_length : kMaxCharacters;
    const void* nul = std::memchr(text, '\0', bound);
    return NarrowString(text, nul == nullptr ? bound : static_cast<size_t>(static_cast<const char*>(nul) - text));
}

bool STRING::FromString(const NarrowString& text) {
    if (text.size() > kMaxCharacters) {
        return false;
    }
    if (!IsEmpty()) {
        Clear();
    }
    memcpy_s(m_value, kValueAreaSize, text.data(), text.size());
    // kMaxCharacters has to stay below kValueAreaSize, or this terminator would land past the
    // area.
    m_value[text.size()] = 0;
    m_length = static_cast<uint32_t>(text.size());
    return true;
}

bool STRING::FromText(const char* text, unsigned int size) {
    if (text == nullptr || size >= kValueAreaSize) {
        return false;
    }
    if (!IsEmpty()) {
        Clear();
    }
    memcpy_s(m_value, kValueAreaSize, text, size);
    // The area holds a terminated text whatever was there before.
    m_value[size] = 0;
    m_length = size;
    return true;
}

bool STRING::ToText(char* out, unsigned int outSize) {
    // Needs room for the terminator too: "abc" is refused for an outSize of 3 and fits in 4.
    if (IsEmpty() || out == nullptr || outSize <= m_length) {
        return false;
    }
    memcpy_s(out, outSize, m_value, m_length);
    out[m_length] = '\0';
    return true;
}

// An empty value equals nothing, not even an empty text.
bool STRING::Equals(const NarrowString& text) const { return !IsEmpty() && ToString() == text; }

// ---- NUMERIC ----

int NUMERIC::GetType() const { return kTypeNumeric; }

// The bytes are printed as unsigned although FromString reads a signed number, so "-1" comes back
// as 18446744073709551615.
NarrowString NUMERIC::ToString() const {
    return IsEmpty() ? NarrowString() : UnsignedDecimal(ReadAt<uint64_t>(m_value, 0));
}

bool NUMERIC::FromString(const NarrowString& text) {
    WriteAt<int64_t>(m_value, 0, parameter_text::Atoi64(text.c_str(), text.size()));
    // The length is that of the text as given: "007" has length 3 but prints as "7". Text without
    // digits stores 0 and still counts as a value, while an empty text makes the parameter empty.
    m_length = TextLength(text);
    return true;
}

// The size is ignored, so the text must be terminated.
bool NUMERIC::FromText(const char* text, unsigned int /*size*/) {
    return text != nullptr && FromString(NarrowString(text));
}

bool NUMERIC::ToText(char* out, unsigned int outSize) { return CopyOut(out, outSize, ToString()); }

void NUMERIC::Set(uint64_t value) {
    WriteAt<uint64_t>(m_value, 0, value);
    // Counts printed digits, so 0 gets length 1 and is not mistaken for empty.
    m_length = static_cast<uint32_t>(UnsignedDecimal(value).size());
}

bool NUMERIC::Equals(uint64_t value) const { return !IsEmpty() && ReadAt<uint64_t>(m_value, 0) == value; }

// ---- RANGE ----

int RANGE::GetType() const { return kTypeRange; }

// Bounds of -1 and 5 print as "(18446744073709551615-5)", since the widened -1 has all 64 bits
// set.
NarrowString RANGE::ToString() const {
    if (IsEmpty()) {
        return NarrowString();
    }
    // Each bound widened with its sign, then printed as unsigned.
    const uint64_t lower = static_cast<uint64_t>(static_cast<int64_t>(GetLower()));
    const uint64_t upper = static_cast<uint64_t>(static_cast<int64_t>(GetUpper()));
    return "(" + UnsignedDecimal(lower) + "-" + UnsignedDecimal(upper) + ")";
}

bool RANGE::FromString(const NarrowString& text) {
    // The first and the last character are the brackets and are not looked at; the hyphen is
    // searched between them, so a text too short to hold one, or without one, is no range.
    if (text.size() < 3) {
        return false;
    }
    const size_t last = text.size() - 1;
    // The first hyphen after the opening bracket ends the lower bound. In "(10-20)" it is at index
    // 3 and last is 6, so both bounds are two characters long.
    const size_t hyphen = text.find('-', 1);
    if (hyphen == NarrowString::npos || hyphen >= last) {
        return false;
    }
    // Neither slice is terminated, which is why the lengths are passed along.
    const int32_t lower = parameter_text::Atol32(text.data() + 1, hyphen - 1);
    const int32_t upper = parameter_text::Atol32(text.data() + hyphen + 1, last - (hyphen + 1));
    Set(lower, upper);
    return true;
}

bool RANGE::FromText(const char* text, unsigned int /*size*/) {
    return text != nullptr && FromString(NarrowString(text));
}

bool RANGE::ToText(char* out, unsigned int outSize) { return CopyOut(out, outSize, ToString()); }

// The bounds sit side by side, the lower first. The fixed length keeps a range of 0 to 0 from
// looking empty, and the order of the bounds is not checked.
void RANGE::Set(int32_t lower, int32_t upper) {
    WriteAt<int32_t>(m_value, 0, lower);
    WriteAt<int32_t>(m_value, sizeof(int32_t), upper);
    m_length = 2 * sizeof(int32_t);
}

// Does not test for an empty value; ToString and Equals do so before calling it.
int32_t RANGE::GetLower() const { return ReadAt<int32_t>(m_value, 0); }

int32_t RANGE::GetUpper() const { return ReadAt<int32_t>(m_value, sizeof(int32_t)); }

bool RANGE::Equals(int32_t lower, int32_t upper) const {
    return !IsEmpty() && GetLower() == lower && GetUpper() == upper;
}

// ---- HEX ----

int HEX::GetType() const { return kTypeHex; }

NarrowString HEX::ToString() const { return IsEmpty() ? NarrowString() : LowerHex(ReadAt<uint64_t>(m_value, 0)); }

bool HEX::FromString(const NarrowString& text) {
    uint64_t value = 0;
    for (char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0) {
            // Parsing ends quietly at the first other character: "1fz" stores 31, with length 3.
            break;
        }
        // Beyond 16 digits the earliest ones are shifted out, so the last 16 remain.
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    WriteAt<uint64_t>(m_value, 0, value);
    m_length = TextLength(text);
    return true;
}

bool HEX::FromText(const char* text, unsigned int /*size*/) {
    return text != nullptr && FromString(NarrowString(text));
}

bool HEX::ToText(char* out, unsigned int outSize) { return CopyOut(out, outSize, ToString()); }

void HEX::Set(uint64_t value) {
    WriteAt<uint64_t>(m_value, 0, value);
    // Zero prints as "0", so the length is at least 1.
    m_length = static_cast<uint32_t>(LowerHex(value).size());
}

bool HEX::Equals(uint64_t value) const { return !IsEmpty() && ReadAt<uint64_t>(m_value, 0) == value; }

// ---- REAL ----

int REAL::GetType() const { return kTypeReal; }

NarrowString REAL::ToString() const {
    if (IsEmpty()) {
        return NarrowString();
    }
    // The stored length doubles as the number of significant digits, capped to what an int can
    // hold. "2.50" has length 4 and prints as "2.5".
    const int digits = m_length > static_cast<uint32_t>(std::numeric_limits<int>::max())
                           ? std::numeric_limits<int>::max()
                           : static_cast<int>(m_length);
    return parameter_text::Gcvt(GetValue(), digits);
}

bool REAL::FromString(const NarrowString& text) {
    WriteAt<double>(m_value, 0, parameter_text::Atof(text.c_str()));
    m_length = TextLength(text);
    return true;
}

bool REAL::FromText(const char* text, unsigned int /*size*/) {
    return text != nullptr && FromString(NarrowString(text));
}

bool REAL::ToText(char* out, unsigned int outSize) {
    if (IsEmpty()) {
        return false;
    }
    const NarrowString text = parameter_text::Gcvt(GetValue(), kCopyOutDigits);
    // Replaces the length even when the copy then fails for lack of room, so a later ToString
    // works with this new digit count.
    m_length = TextLength(text);
    return CopyOut(out, outSize, text);
}

void REAL::Set(double value) {
    WriteAt<double>(m_value, 0, value);
    // Even 0.0 formats to a non-empty text, so a value set here is not empty.
    m_length = TextLength(parameter_text::Gcvt(value, kCopyOutDigits));
}

// The comparison is exact, with no tolerance, and a stored NaN equals nothing.
bool REAL::Equals(double value) const { return !IsEmpty() && GetValue() == value; }

double REAL::GetValue() const { return IsEmpty() ? 0.0 : ReadAt<double>(m_value, 0); }
