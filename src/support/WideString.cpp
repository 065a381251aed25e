#include "WideString.h"

#include <vector>

#include "GlobalFunction.h"
#include "Memory.h"

const WideString g_wstrDialUpType = u"DialUp";

WideString ToWString(const WideChar* text) { return text == nullptr ? WideString() : WideString(text); }

WideString ToWStringBounded(const WideChar* field, size_t capacity) {
    if (field == nullptr) {
        return WideString();
    }
    size_t length = 0;
    while (length < capacity && field[length] != 0) {
        ++length;
    }
    return WideString(field, length);
}

NarrowString ToNarrowBounded(const char* field, size_t capacity) {
    if (field == nullptr) {
        return NarrowString();
    }
    size_t length = 0;
    while (length < capacity && field[length] != '\0') {
        ++length;
    }
    return NarrowString(field, length);
}

namespace {

// The capacity reported by the first call; the buffer gets one more zeroed unit, so its text
// is terminated whatever the second call writes within that capacity.
template <class Char, class Call>
std::basic_string<Char> ReadTwice(Call call) {
    int needed = call(nullptr, 0);
    if (needed <= 0) {
        return std::basic_string<Char>();
    }
    std::vector<Char> buffer(static_cast<size_t>(needed) + 1, Char(0));
    call(buffer.data(), needed);
    std::basic_string<Char> text(buffer.data());
    // The text may be a password on its way to a narrow copy: leave nothing of it behind.
    SecureZero(buffer.data(), buffer.size() * sizeof(Char));
    return text;
}

}  // namespace

WideString MultiByteToWString(const char* text, int codePage) {
    return ReadTwice<WideChar>([&](WideChar* buffer, int capacity) {
        return CGlobalFunction::MultiByteToWideChar(text, buffer, capacity, codePage);
    });
}

NarrowString WStringToMultiByte(const WideChar* text, int codePage) {
    return ReadTwice<char>([&](char* buffer, int capacity) {
        return CGlobalFunction::WideCharToMultiByte(text, buffer, capacity, codePage);
    });
}

WideString GetSettingValue(const WideString& section, const WideString& key) {
    return ReadTwice<WideChar>([&](WideChar* buffer, int capacity) {
        return CGlobalFunction::GetSetting(section.c_str(), key.c_str(), buffer, capacity);
    });
}

WideString WideFromAscii(const char* ascii) {
    WideString text;
    for (const char* p = ascii; p != nullptr && *p != '\0'; ++p) {
        text.push_back(static_cast<WideChar>(static_cast<unsigned char>(*p)));
    }
    return text;
}
