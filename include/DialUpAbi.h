// Binary conventions shared by the plug-in, its host and the platform libraries.
// Everything that decides how a call or a record looks across a module boundary lives here,
// so that the Windows build and the Linux build cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

// One 16-bit UTF-16 code unit. wchar_t is 32 bits on Linux, so records and interfaces
// never use it: a record that must keep its size on every platform uses this alias.
using WideChar = char16_t;
static_assert(sizeof(WideChar) == 2, "wide text is UTF-16 on every platform");

// Calling convention of every interface operation and exported function.
#if defined(_WIN32)
#define DIALUP_CALL __stdcall
#define DIALUP_ABI_EXPORT __declspec(dllexport)
#define DIALUP_ABI_IMPORT __declspec(dllimport)
#else
#define DIALUP_CALL
#define DIALUP_ABI_EXPORT __attribute__((visibility("default")))
#define DIALUP_ABI_IMPORT __attribute__((visibility("default")))
#endif

// The virtual destructor of an interface whose table continues after it. The host compiler on
// Windows gives a virtual destructor one table slot (a deleting destructor taking a flags
// word, bit 0 = free the memory) where g++ gives two; every operation after it must sit where
// such a host calls it. So on Windows the interface declares that one slot itself and keeps
// its real destructor out of the table; an implementation fills the slot with
// DIALUP_DESTRUCTOR_SLOT and keeps a virtual destructor of its own, which g++ then places
// after every interface operation. Elsewhere it is an ordinary virtual destructor.
#if defined(_WIN32)
#define DIALUP_INTERFACE_DESTRUCTOR(InterfaceName)                          \
    virtual void* DIALUP_CALL DeletingDestructor(unsigned int flags) = 0; \
                                                                            \
protected:                                                                  \
    ~InterfaceName() {}                                                     \
                                                                            \
public:
#define DIALUP_DESTRUCTOR_SLOT(ClassName)                                          \
    void* DIALUP_CALL DeletingDestructor(unsigned int flags) override {          \
        if (flags & 1u) {                                                          \
            delete this;                                                           \
        } else {                                                                   \
            this->~ClassName();                                                    \
        }                                                                          \
        return this;                                                               \
    }
#define DIALUP_IMPLEMENTATION_DESTRUCTOR(ClassName) virtual ~ClassName()
#else
#define DIALUP_INTERFACE_DESTRUCTOR(InterfaceName) \
    virtual ~InterfaceName() {}
#define DIALUP_DESTRUCTOR_SLOT(ClassName)
#define DIALUP_IMPLEMENTATION_DESTRUCTOR(ClassName) ~ClassName() override
#endif
