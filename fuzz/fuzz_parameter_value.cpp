// Parses fuzzed text into a parameter value of the kind the first byte picks, through
// FromString or FromText, and checks that printing, re-parsing and copying out keep their
// bounds and agree with each other.
#include <cmath>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "ParameterValue.h"

namespace {

constexpr unsigned int kArea = PARAMETER::kValueAreaSize;

// kKindCount stays last, so a byte taken modulo it lands on one of the six kinds. Reordering the
// kinds changes what existing inputs test.
enum Kind { kBinary, kString, kNumeric, kRange, kHex, kReal, kKindCount };

// Each deleter casts back to the concrete type before deleting, so destruction does not depend on
// PARAMETER having a virtual destructor. The lambdas capture nothing and therefore convert to the
// plain function pointer in the return type.
std::unique_ptr<PARAMETER, void (*)(PARAMETER*)> Make(int kind) {
    switch (kind) {
        case kBinary:
            return {new BINARY(), [](PARAMETER* p) { delete static_cast<BINARY*>(p); }};
        case kString:
            return {new STRING(), [](PARAMETER* p) { delete static_cast<STRING*>(p); }};
        case kNumeric:
            return {new NUMERIC(), [](PARAMETER* p) { delete static_cast<NUMERIC*>(p); }};
        case kRange:
            return {new RANGE(), [](PARAMETER* p) { delete static_cast<RANGE*>(p); }};
        case kHex:
            return {new HEX(), [](PARAMETER* p) { delete static_cast<HEX*>(p); }};
        default:
            return {new REAL(), [](PARAMETER* p) { delete static_cast<REAL*>(p); }};
    }
}

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Parses through FromText with the text in a buffer of exactly its own size (raw kinds) or
// its size plus the terminator (the kinds that read a NUL-terminated text), so that any read
// beyond it is caught.
bool ParseFromText(PARAMETER& value, int kind, const std::string& text) {
    // BINARY and STRING take their length from the argument alone, so for them even one byte read
    // past the text lies outside the allocation.
    const bool raw = kind == kBinary || kind == kString;
    std::unique_ptr<char[]> buffer(new char[text.size() + (raw ? 0 : 1)]);
    std::memcpy(buffer.get(), text.data(), text.size());
    if (!raw) {
        buffer[text.size()] = '\0';
    }
    // The length passed leaves out the added terminator.
    return value.FromText(buffer.get(), static_cast<unsigned int>(text.size()));
}

void CheckInvariants(PARAMETER& value, int kind) {
    // Called after failed parses too, so a refused text must also leave the value consistent.
    FUZZ_CHECK(value.IsEmpty() == (value.GetLength() == 0));
    if (value.IsEmpty()) {
        FUZZ_CHECK(value.ToString().empty());
        FUZZ_CHECK(value.GetInteger() == 0);
    }
    const std::string printed = value.ToString();
    switch (kind) {
        case kBinary: {
            FUZZ_CHECK(value.GetLength() <= kArea);
            // Two digits per byte: a value of 3 bytes prints as 6 characters.
            FUZZ_CHECK(printed.size() == 2 * static_cast<size_t>(value.GetLength()));
            for (char c : printed) {
                FUZZ_CHECK(IsUpperHex(c));
            }
            BINARY again;
            FUZZ_CHECK(again.FromString(printed));
            FUZZ_CHECK(again.GetLength() == value.GetLength());
            FUZZ_CHECK(std::memcmp(again.GetData(), value.GetData(), value.GetLength()) == 0);
            break;
        }
        case kString: {
            // One byte of the area is kept for the terminator, which also keeps the index on the
            // next line inside the area.
            FUZZ_CHECK(value.GetLength() <= kArea - 1);
            FUZZ_CHECK(value.GetData()[value.GetLength()] == 0);
            // A stored text may hold a NUL, while the printed one may not, so the print can be
            // shorter than the length.
            FUZZ_CHECK(printed.size() <= value.GetLength());
            FUZZ_CHECK(printed.find('\0') == std::string::npos);
            FUZZ_CHECK(value.IsEmpty() || static_cast<STRING&>(value).Equals(printed));
            break;
        }
        case kNumeric: {
            NUMERIC again;
            // An empty value prints as an empty text, so this also demands that FromString accepts
            // one.
            FUZZ_CHECK(again.FromString(printed));
            // For a negative number only the re-parse has to succeed; the values are not compared.
            // RANGE treats negative bounds in the same way.
            if (!value.IsEmpty() && value.GetInteger() >= 0) {
                FUZZ_CHECK(again.GetInteger() == value.GetInteger());
            }
            break;
        }
        case kRange: {
            RANGE& range = static_cast<RANGE&>(value);
            FUZZ_CHECK(value.IsEmpty() || value.GetLength() == 8);
            if (!value.IsEmpty()) {
                RANGE again;
                FUZZ_CHECK(again.FromString(printed));
                if (range.GetLower() >= 0 && range.GetUpper() >= 0) {
                    FUZZ_CHECK(again.Equals(range.GetLower(), range.GetUpper()));
                }
            }
            break;
        }
        case kHex: {
            HEX again;
            FUZZ_CHECK(again.FromString(printed));
            // 16 hex digits are what a 64-bit value needs at most.
            FUZZ_CHECK(printed.size() <= 16);
            if (!value.IsEmpty()) {
                FUZZ_CHECK(again.Equals(static_cast<uint64_t>(value.GetInteger())));
            }
            break;
        }
        default: {
            REAL& real = static_cast<REAL&>(value);
            // NaN is left out because it does not compare equal even to itself, and infinity
            // because it has no digits to parse back.
            if (!value.IsEmpty() && std::isfinite(real.GetValue())) {
                // Enough digits give the same value back.
                REAL again;
                FUZZ_CHECK(again.FromString(parameter_text::Gcvt(real.GetValue(), REAL::kCopyOutDigits)));
                FUZZ_CHECK(again.GetValue() == real.GetValue());
            }
            break;
        }
    }
}

// Copies out into a buffer of exactly outSize bytes; a write past it is caught.
void CheckCopyOut(PARAMETER& value, int kind, uint8_t selector) {
    // Builds the exact bytes ToText should write. STRING counts its terminator, so "ab" needs 3
    // bytes; the other kinds are expected without one.
    std::string expected;
    if (kind == kBinary) {
        expected.assign(reinterpret_cast<const char*>(value.GetData()), value.GetLength());
    } else if (kind == kString) {
        expected.assign(reinterpret_cast<const char*>(value.GetData()), value.GetLength());
        expected.push_back('\0');
    } else if (kind == kReal) {
        expected = value.IsEmpty() ? std::string()
                                   : parameter_text::Gcvt(static_cast<REAL&>(value).GetValue(), REAL::kCopyOutDigits);
    } else {
        expected = value.ToString();
    }
    const size_t needed = expected.size();
    size_t outSize = 0;
    // Aims at the edges: one byte short, exact, one to spare, none, or the selector itself, so
    // selector 9 gives 9 bytes. The test for zero keeps needed - 1 from wrapping around.
    switch (selector % 5) {
        case 0: outSize = needed > 0 ? needed - 1 : 0; break;
        case 1: outSize = needed; break;
        case 2: outSize = needed + 1; break;
        case 3: outSize = 0; break;
        default: outSize = selector; break;
    }
    const bool wasEmpty = value.IsEmpty();
    // At least one byte is allocated, so out is a real address even for size 0; the null pointer
    // has its own check at the end.
    std::unique_ptr<char[]> out(new char[outSize > 0 ? outSize : 1]);
    const bool copied = value.ToText(out.get(), static_cast<unsigned int>(outSize));
    // An empty value must refuse to copy even when the buffer is large enough.
    FUZZ_CHECK(copied == (!wasEmpty && outSize >= needed));
    if (copied) {
        FUZZ_CHECK(std::memcmp(out.get(), expected.data(), needed) == 0);
    }
    FUZZ_CHECK(!value.ToText(nullptr, static_cast<unsigned int>(outSize)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dialup_fuzz::InputReader input(data, size);
    // The first two bytes steer the run and the rest is the text. An empty input reads as zeros
    // and so parses an empty text as BINARY through FromString.
    const uint8_t choice = input.Byte();
    const uint8_t selector = input.Byte();
    const std::string text = input.Rest();
    // The remainder picks the kind and the quotient the route: 2 is NUMERIC through FromString,
    // while 8 gives 8 % 6 = 2 and 8 / 6 = 1, NUMERIC through FromText.
    const int kind = choice % kKindCount;
    const bool throughText = (choice / kKindCount) % 2 != 0;

    auto value = Make(kind);
    const bool parsed = throughText ? ParseFromText(*value, kind, text) : value->FromString(text);
    // Two characters make one byte here, so an accepted text of 4 digits has length 2. A refused
    // text is not held to a length.
    if (kind == kBinary && !throughText) {
        FUZZ_CHECK(!parsed || value->GetLength() == text.size() / 2);
    }
    // For the raw route size alone decides: kArea - 1 bytes must be accepted and kArea refused,
    // whatever the bytes are.
    if ((kind == kBinary || kind == kString) && throughText) {
        FUZZ_CHECK(parsed == (text.size() < kArea));
    }
    if (kind == kString && !throughText) {
        FUZZ_CHECK(parsed == (text.size() < kArea));
    }
    CheckInvariants(*value, kind);
    CheckCopyOut(*value, kind, selector);
    return 0;
}
