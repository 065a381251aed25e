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

// Virtual destructors in a table that continues after them. The host compiler on Windows gives a
// virtual destructor one table slot (a deleting destructor taking a flags word, bit 0 = free the
// memory) where g++ gives two; every operation after it must sit where such a host calls it.
// So on Windows that one slot is an operation of its own, DeletingDestructor, and the real
// destructor, still virtual so that a derived object ends whole, is kept behind the end of the
// table. g++ appends a class's new table entries in declaration order, and an override of an
// operation of a second base (the plug-in's OnDestroy, the service's two event operations) is
// such an entry: the real destructor must therefore be declared after the class's last virtual
// function, or such an entry lands two slots behind the place a host calls. Elsewhere the
// destructor is an ordinary virtual one in its place.
//
// When an interface's table holds the destructor, the interface declares
// DIALUP_INTERFACE_DESTRUCTOR in its place; an implementation fills the slot with
// DIALUP_DESTRUCTOR_SLOT and declares DIALUP_IMPLEMENTATION_DESTRUCTOR after its last virtual
// function. When only a class's own table holds it (none of its interfaces has one), the class
// declares DIALUP_CLASS_DESTRUCTOR_SLOT in its place and DIALUP_CLASS_DESTRUCTOR_LAST after its
// last virtual function. kDestructorSlotCount is what the destructor takes in such a table.
#if defined(_WIN32)
#define DIALUP_INTERFACE_DESTRUCTOR(InterfaceName)                          \
    virtual void* DIALUP_CALL DeletingDestructor(unsigned int flags) = 0; \
                                                                            \
protected:                                                                  \
    ~InterfaceName() {}                                                     \
                                                                            \
public:
#define DIALUP_DELETING_DESTRUCTOR_BODY(ClassName) \
    {                                              \
        if (flags & 1u) {                          \
            delete this;                           \
        } else {                                   \
            this->~ClassName();                    \
        }                                          \
        return this;                               \
    }
#define DIALUP_DESTRUCTOR_SLOT(ClassName) \
    void* DIALUP_CALL DeletingDestructor(unsigned int flags) override DIALUP_DELETING_DESTRUCTOR_BODY(ClassName)
#define DIALUP_IMPLEMENTATION_DESTRUCTOR(ClassName) virtual ~ClassName()
#define DIALUP_CLASS_DESTRUCTOR_SLOT(ClassName) \
    virtual void* DIALUP_CALL DeletingDestructor(unsigned int flags) DIALUP_DELETING_DESTRUCTOR_BODY(ClassName)
#define DIALUP_CLASS_DESTRUCTOR_LAST(ClassName) virtual ~ClassName();
constexpr int kDestructorSlotCount = 1;
#else
#define DIALUP_INTERFACE_DESTRUCTOR(InterfaceName) \
    virtual ~InterfaceName() {}
#define DIALUP_DESTRUCTOR_SLOT(ClassName)
#define DIALUP_IMPLEMENTATION_DESTRUCTOR(ClassName) ~ClassName() override
#define DIALUP_CLASS_DESTRUCTOR_SLOT(ClassName) virtual ~ClassName();
#define DIALUP_CLASS_DESTRUCTOR_LAST(ClassName)
constexpr int kDestructorSlotCount = 2;
#endif
