/*
 * Turns short pieces of text into booleans, integers and lists, ignoring white space around them.
 * ParseInt and ParseCount both build on ParseUnsigned, which accepts digits only, and ParseIntList
 * applies ParseInt to each item. A refused single value leaves the caller's variable as it was.
 */
#include "ValueParse.h"

#include <cctype>
#include <climits>

namespace dialup_host {

namespace {

std::string Lower(const std::string& strText) {
    std::string out = strText;
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

std::string Trim(const std::string& strText) {
    size_t begin = 0;
    size_t end = strText.size();
    // The cast matters: isspace is undefined for a negative char, which bytes from 0x80 up can be.
    // Text of white space alone ends with begin equal to end and gives the empty string.
    while (begin < end && std::isspace(static_cast<unsigned char>(strText[begin])) != 0) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(strText[end - 1])) != 0) {
        --end;
    }
    return strText.substr(begin, end - begin);
}

bool ParseBool(const std::string& strText, bool* pValue) {
    const std::string text = Lower(Trim(strText));
    if (text == "true" || text == "yes" || text == "on" || text == "1") {
        *pValue = true;
        return true;
    }
    if (text == "false" || text == "no" || text == "off" || text == "0") {
        *pValue = false;
        return true;
    }
    return false;
}

bool ParseUnsigned(const std::string& strText, uint32_t* pValue) {
    const std::string text = Trim(strText);
    // Ten digits hold UINT32_MAX (4294967295) and cannot overflow the 64-bit sum. Leading zeros
    // count towards the ten.
    if (text.empty() || text.size() > 10) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) {
        return false;
    }
    *pValue = static_cast<uint32_t>(value);
    return true;
}

bool ParseInt(const std::string& strText, int32_t* pValue) {
    std::string text = Trim(strText);
    bool bNegative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        bNegative = text[0] == '-';
        text.erase(0, 1);
    }
    // The sign is gone by now, so a second one, as in "--5", is refused as a non-digit, and a sign
    // alone as empty text.
    uint32_t magnitude = 0;
    if (!ParseUnsigned(text, &magnitude)) {
        return false;
    }
    // Widened before negating, so that -2147483648 is accepted although its magnitude does not fit
    // int32_t.
    const int64_t value = bNegative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    *pValue = static_cast<int32_t>(value);
    return true;
}

bool ParseCount(const std::string& strText, int* pValue) {
    if (Lower(Trim(strText)) == "always") {
        *pValue = -1;
        return true;
    }
    uint32_t value = 0;
    // A typed "-1" fails here, so -1 can only come from the word "always".
    if (!ParseUnsigned(strText, &value) || value > static_cast<uint32_t>(INT_MAX)) {
        return false;
    }
    *pValue = static_cast<int>(value);
    return true;
}

bool ParseIntList(const std::string& strText, std::vector<int32_t>* pValues) {
    pValues->clear();
    size_t start = 0;
    for (;;) {
        const size_t comma = strText.find(',', start);
        const std::string item = strText.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int32_t value = 0;
        // An empty item is refused, so "", "1,,2" and "1," all fail, while "1, -2" gives 1 and -2.
        // On failure the items before the bad one stay in the list.
        if (!ParseInt(item, &value)) {
            return false;
        }
        pValues->push_back(value);
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

}  // namespace dialup_host
