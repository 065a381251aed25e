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

// The virtual destructor of an interface whose table continues after it. Kept behind one
// macro because the host compiler on Windows gives a virtual destructor a single table slot
// where g++ gives two; the slot layout of the Windows build is decided here and nowhere else.
#define DIALUP_INTERFACE_DESTRUCTOR(InterfaceName) \
    virtual ~InterfaceName() {}
