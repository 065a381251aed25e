// Helpers shared by the fuzz targets: a reader over the fuzzer's bytes and a check that stops
// the run (so that libFuzzer records the input) when an invariant does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define FUZZ_CHECK(condition)                                                                        \
    do {                                                                                             \
        if (!(condition)) {                                                                          \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);      \
            std::abort();                                                                            \
        }                                                                                            \
    } while (0)

namespace dialup_fuzz {

// Takes bytes from the front of the input; past the end it yields zeros and empty texts.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    uint8_t Byte() { return m_offset < m_size ? m_data[m_offset++] : 0; }

    int32_t Int32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= static_cast<uint32_t>(Byte()) << (8 * i);
        }
        int32_t result;
        std::memcpy(&result, &value, sizeof(result));
        return result;
    }

    // Copies up to size bytes into dest and fills the rest of it with fill.
    void Fill(void* dest, size_t size, uint8_t fill) {
        const size_t count = Remaining() < size ? Remaining() : size;
        if (count > 0) {
            std::memcpy(dest, m_data + m_offset, count);
        }
        std::memset(static_cast<uint8_t*>(dest) + count, fill, size - count);
        m_offset += count;
    }

    std::string Rest() {
        std::string rest(reinterpret_cast<const char*>(m_data + m_offset), Remaining());
        m_offset = m_size;
        return rest;
    }

    size_t Remaining() const { return m_size - m_offset; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset = 0;
};

// Length of a field's text: up to its first NUL or the end of the field.
template <class Char>
size_t BoundedLength(const Char* field, size_t capacity) {
    size_t length = 0;
    while (length < capacity && field[length] != 0) {
        ++length;
    }
    return length;
}

}  // namespace dialup_fuzz
