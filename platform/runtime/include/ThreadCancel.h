// JThread::Kill ends a Linux thread by unwinding it. A catch-all on such a thread must let
// that unwind pass, or the thread would go on running after it was killed.
#pragma once

#if defined(__GLIBCXX__) && !defined(_WIN32)
#include <cxxabi.h>
// Put before a `catch (...)`.
#define DIALUP_RETHROW_THREAD_CANCEL \
    catch (abi::__forced_unwind&) {  \
        throw;                       \
    }
// g++ binds the handler's reference to no object; the undefined-behaviour sanitizer would end
// the process there, so a function that can catch the unwind keeps that check off.
#define DIALUP_CATCHES_THREAD_CANCEL __attribute__((no_sanitize("undefined")))
#else
#define DIALUP_RETHROW_THREAD_CANCEL
#define DIALUP_CATCHES_THREAD_CANCEL
#endif
