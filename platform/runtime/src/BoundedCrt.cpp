/*
 * Bounded copy and format functions for systems other than Windows, where the whole body compiles
 * to nothing. They share no state; each measures its input against the destination size before it
 * writes text, and reports failure through its return value.
 */
#include "BoundedCrt.h"

#if !defined(_WIN32)

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {

int memcpy_s(void* dest, size_t destSize, const void* src, size_t count) {
    if (count == 0) {
        return 0;
    }
    if (dest == nullptr) {
        return EINVAL;
    }
    if (src == nullptr) {
        std::memset(dest, 0, destSize);
        return EINVAL;
    }
    if (count > destSize) {
        std::memset(dest, 0, destSize);
        return ERANGE;
    }
    std::memmove(dest, src, count);
    return 0;
}

int strncpy_s(char* dest, size_t destSize, const char* src, size_t count) {
    if (dest == nullptr || destSize == 0) {
        return EINVAL;
    }
    if (src == nullptr) {
        dest[0] = '\0';
        return EINVAL;
    }
    // Stops at count, so src needs no NUL when it holds at least count characters.
    size_t length = 0;
    while (length < count && src[length] != '\0') {
        ++length;
    }
    // The NUL needs room too: with destSize 4, "abcd" fails, but count 3 copies "abc".
    if (length >= destSize) {
        dest[0] = '\0';
        return ERANGE;
    }
    std::memmove(dest, src, length);
    dest[length] = '\0';
    return 0;
}

int _snprintf_s(char* buffer, size_t bufferSize, size_t count, const char* format, ...) {
    if (buffer == nullptr || bufferSize == 0 || format == nullptr) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    // Measuring consumes an argument list, so it runs on a copy and args stays fresh for the real
    // formatting.
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0) {
        va_end(args);
        buffer[0] = '\0';
        return -1;
    }
    std::vector<char> text(static_cast<size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    const size_t length = static_cast<size_t>(needed);
    const size_t limit = count < bufferSize - 1 ? count : bufferSize - 1;
    if (length <= limit) {
        std::memcpy(buffer, text.data(), length + 1);
        return needed;
    }
    // With bufferSize 8, "hello" and count 3 leave "hel"; both cases return -1.
    if (count < bufferSize) {
        std::memcpy(buffer, text.data(), limit);
        buffer[limit] = '\0';
        return -1;
    }
    buffer[0] = '\0';
    return -1;
}

}  // extern "C"

#endif  // !_WIN32
