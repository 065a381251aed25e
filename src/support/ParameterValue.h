// Typed parameter values: one value of a fixed kind (raw bytes, text, a number, a range, a
// hexadecimal number or a real number) that is parsed from text, printed back as text and
// copied out into a caller's buffer.
//
// The texts come from outside, so every parse and every copy-out stays within the value area
// and within the buffer the caller names, whatever the text holds or however long it is.
#pragma once

#include <cstdint>

#include "WideString.h"

// Shared storage and the common operations. The virtual operations are called by position:
// their order below is binding, and nothing may be inserted before GetData. There is no
// virtual destructor for the same reason; deleting through a PARAMETER pointer is therefore
// not allowed (the destructor is protected).
class PARAMETER {
public:
    static constexpr unsigned int kValueAreaSize = 1024;

    virtual bool IsEmpty() const;
    // Length 0 and a zero-filled value area.
    virtual void Clear();
    virtual int GetType() const = 0;
    // The empty text for an empty object.
    virtual NarrowString ToString() const = 0;
    virtual bool FromString(const NarrowString& text) = 0;
    virtual bool FromText(const char* text, unsigned int size) = 0;
    // Copies the value out; never writes more than outSize bytes. False for an empty object,
    // a null buffer or a buffer too small for the whole value.
    virtual bool ToText(char* out, unsigned int outSize) = 0;
    virtual unsigned int GetLength() const;
    // The first 64 bits of the value area as an integer; 0 for an empty object.
    virtual int64_t GetInteger() const;
    virtual unsigned char* GetData();

    // FromString; the result of the parse is not reported.
    PARAMETER& operator=(const NarrowString& text);

protected:
    PARAMETER() = default;
    PARAMETER(const PARAMETER&) = default;
    PARAMETER& operator=(const PARAMETER&) = default;
    ~PARAMETER() = default;

    // Copies the text out under the common rules (no terminator is written).
    bool CopyOut(char* out, unsigned int outSize, const NarrowString& text) const;

    uint32_t m_length = 0;
    alignas(8) unsigned char m_value[kValueAreaSize] = {};
};

// Raw bytes; the text form is two upper-case hexadecimal digits per byte.
class BINARY final : public PARAMETER {
public:
    int GetType() const override;
    NarrowString ToString() const override;
    // An even number of hexadecimal digits, at most two per byte of the value area. Odd length
    // or too long: false and unchanged; any other character: false and empty.
    bool FromString(const NarrowString& text) override;
    // size raw bytes; false (unchanged) for a null text or size 1024 or more.
    bool FromText(const char* text, unsigned int size) override;
    bool ToText(char* out, unsigned int outSize) override;

    BINARY& operator=(const NarrowString& text) {
        PARAMETER::operator=(text);
        return *this;
    }
};

// A NUL-terminated narrow text of at most 1023 characters.
class STRING final : public PARAMETER {
public:
    static constexpr unsigned int kMaxCharacters = kValueAreaSize - 1;

    int GetType() const override;
    // The stored text up to its first NUL.
    NarrowString ToString() const override;
    // At most 1023 characters; a longer text: false and unchanged.
    bool FromString(const NarrowString& text) override;
    // size raw bytes (size below 1024), always followed by a NUL in the value area.
    bool FromText(const char* text, unsigned int size) override;
    // The length characters and a NUL: needs outSize greater than the length.
    bool ToText(char* out, unsigned int outSize) override;

    bool Equals(const NarrowString& text) const;

    STRING& operator=(const NarrowString& text) {
        PARAMETER::operator=(text);
        return *this;
    }
};

// A signed 64-bit integer, printed as the unsigned decimal of its 64 bits.
class NUMERIC final : public PARAMETER {
public:
    int GetType() const override;
    NarrowString ToString() const override;
    // Decimal as _atoi64 reads it (saturating at the 64-bit limits); length = text length.
    bool FromString(const NarrowString& text) override;
    // FromString of the NUL-terminated text; size is not used. False for a null text.
    bool FromText(const char* text, unsigned int size) override;
    bool ToText(char* out, unsigned int outSize) override;

    // Length = length of the decimal text.
    void Set(uint64_t value);
    bool Equals(uint64_t value) const;
    operator int64_t() const { return GetInteger(); }

    NUMERIC& operator=(const NarrowString& text) {
        PARAMETER::operator=(text);
        return *this;
    }
};

// Two signed 32-bit bounds, lower then upper; the text form is "(lower-upper)".
class RANGE final : public PARAMETER {
public:
    int GetType() const override;
    NarrowString ToString() const override;
    // The bounds on either side of the first hyphen between the first and the last character,
    // read as atol reads them (saturating at the 32-bit limits). A text without such a hyphen:
    // false and unchanged.
    bool FromString(const NarrowString& text) override;
    // FromString of the NUL-terminated text; size is not used. False for a null text.
    bool FromText(const char* text, unsigned int size) override;
    bool ToText(char* out, unsigned int outSize) override;

    void Set(int32_t lower, int32_t upper);
    int32_t GetLower() const;
    int32_t GetUpper() const;
    bool Equals(int32_t lower, int32_t upper) const;

    RANGE& operator=(const NarrowString& text) {
        PARAMETER::operator=(text);
        return *this;
    }
};

// An unsigned 64-bit integer; the text form is lower-case hexadecimal without a prefix.
class HEX final : public PARAMETER {
public:
    int GetType() const override;
    NarrowString ToString() const override;
    // The hexadecimal digits at the start of the text (0 for none; more than 16 digits keep
    // the last 16); length = text length.
    bool FromString(const NarrowString& text) override;
    // FromString of the NUL-terminated text; size is not used. False for a null text.
    bool FromText(const char* text, unsigned int size) override;
    bool ToText(char* out, unsigned int outSize) override;

    // Length = length of the hexadecimal text.
    void Set(uint64_t value);
    bool Equals(uint64_t value) const;
    operator int64_t() const { return GetInteger(); }

    HEX& operator=(const NarrowString& text) {
        PARAMETER::operator=(text);
        return *this;
    }
};

// A 64-bit floating-point number, printed with as many significant digits as the length says.
class REAL final : public PARAMETER {
public:
    // Significant digits of the copy-out text and of the length that Set gives.
    static constexpr int kCopyOutDigits = 341;

    int GetType() const override;
    NarrowString ToString() const override;
    // Value as atof reads it; length = text length.
    bool FromString(const NarrowString& text) override;
    // FromString of the NUL-terminated text; size is not used. False for a null text.
    bool FromText(const char* text, unsigned int size) override;
    // The value with 341 significant digits; the length becomes that text's length.
    bool ToText(char* out, unsigned int outSize) override;

    void Set(double value);
    bool Equals(double value) const;
    double GetValue() const;

    REAL& operator=(const NarrowString& text) {
        PARAMETER::operator=(text);
        return *this;
    }
};

// Portable equivalents of the C run-time conversions the value classes are defined by.
namespace parameter_text {

// _atoi64: leading white space, an optional sign, decimal digits up to the first other
// character; saturates at INT64_MIN / INT64_MAX. Reads at most size characters.
int64_t Atoi64(const char* text, size_t size);
// atol with a 32-bit long: as Atoi64, saturating at INT32_MIN / INT32_MAX.
int32_t Atol32(const char* text, size_t size);
// atof: the longest leading part that reads as a floating-point number, 0.0 for none.
double Atof(const char* text);
// _gcvt: printf "%.*g" with `digits` significant digits, where the mantissa always carries a
// decimal point ("255.", "1.e+20", "0."). digits below 1 count as 1.
NarrowString Gcvt(double value, int digits);

}  // namespace parameter_text
