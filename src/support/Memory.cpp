/*
 * Fills and copies are cut to the size of the destination, while the wipe relies on the caller's
 * byte count.
 */
#include "Memory.h"

#include <cstring>

bool MOXI_memset(void* dest, int destSize, unsigned char value, unsigned int count) {
    if (dest == nullptr || destSize < 0) {
        return false;
    }
    // destSize is known not to be negative here, so the cast cannot turn it into a huge bound.
    if (count <= static_cast<unsigned int>(destSize)) {
        std::memset(dest, value, count);
        return true;
    }
    std::memset(dest, value, static_cast<size_t>(destSize));
    return false;
}

void SafeStrCopy(char* dest, const char* src, int destSize) {
    if (dest == nullptr || src == nullptr || destSize <= 0) {
        return;
    }
    std::memset(dest, 0, static_cast<size_t>(destSize));
    size_t count = std::strlen(src);
    // With destSize 4, "abcdef" is cut to 3 characters and the last zeroed byte ends the text.
    if (count > static_cast<size_t>(destSize - 1)) {
        count = static_cast<size_t>(destSize - 1);
    }
    std::memcpy(dest, src, count);
}

void SecureZero(void* data, size_t bytes) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (bytes-- > 0) {
        *p++ = 0;
    }
}
