// The slot a compiler gave a virtual operation in its class's main table.
//
// Both our compilers follow the Itanium C++ ABI, where a pointer to a virtual member function
// holds 1 plus the byte offset of its entry in the class's main table; that is what is read here.
#pragma once

#include <cstddef>
#include <cstring>

namespace abi_test {

struct MemberPointerBits {
    ptrdiff_t ptr;
    ptrdiff_t adjust;
};

// Main-table slot of a virtual operation as the compiler laid it out; -1 for anything else.
template <class Member>
long SlotOf(Member member) {
    static_assert(sizeof(Member) == sizeof(MemberPointerBits), "an Itanium ABI pointer to member function");
    MemberPointerBits bits;
    std::memcpy(&bits, &member, sizeof(bits));
    if ((bits.ptr & 1) == 0 || bits.adjust != 0) {
        return -1;
    }
    return static_cast<long>((bits.ptr - 1) / static_cast<ptrdiff_t>(sizeof(void*)));
}

}  // namespace abi_test

using abi_test::SlotOf;
