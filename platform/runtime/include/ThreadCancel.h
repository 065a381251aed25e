// JThread::Kill ends a Linux thread by unwinding it. A catch-all on such a thread must let
// that unwind pass, or the runtime aborts the process ("exception not rethrown") as soon as the
// handler ends. Every catch-all in the product is written DIALUP_CATCH_ALL, so none can forget
// it; a test fails the build on a bare one.
#pragma once

#if defined(__GLIBCXX__) && !defined(_WIN32)
#include <cxxabi.h>
// Put before a `catch (...)`; DIALUP_CATCH_ALL does it for you.
#define DIALUP_RETHROW_THREAD_CANCEL \
    catch (abi::__forced_unwind&) {  \
        throw;                       \
    }
// g++ binds the handler's reference to no object; the undefined-behaviour sanitizer would end
// the process there, so a function that a killed thread can unwind through keeps that check off.
#define DIALUP_CATCHES_THREAD_CANCEL __attribute__((no_sanitize("undefined")))
#else
#define DIALUP_RETHROW_THREAD_CANCEL
#define DIALUP_CATCHES_THREAD_CANCEL
#endif

// The one way to write a catch-all: `try { ... } DIALUP_CATCH_ALL { ... }`.
#define DIALUP_CATCH_ALL DIALUP_RETHROW_THREAD_CANCEL catch (...)
