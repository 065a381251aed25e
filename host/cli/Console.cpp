#include "Console.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#if defined(_WIN32)
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#endif

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include "Output.h"

namespace dialup_host {

#if defined(_WIN32)

bool InputIsTerminal() {
    DWORD dwMode = 0;
    return _isatty(_fileno(stdin)) != 0 && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &dwMode) != 0;
}

namespace {

// Input that cannot be looked into (a pipe PeekNamedPipe refuses, as a POSIX pipe under Wine)
// is read by a thread of its own that blocks in ReadFile; ReadInput then waits for what it
// hands over, bounded as ever. Its mutex guards the fields below it and is the only lock here:
// the reader thread holds it only to hand over, never while it reads. The state is never
// destroyed: the thread may still block in ReadFile when the program ends.
struct SBlockingReader {
    std::mutex mutex;
    std::condition_variable cvData;
    std::string strData;
    bool bEnd = false;
    bool bStarted = false;
};

SBlockingReader& BlockingReader() {
    static SBlockingReader* s_pReader = new SBlockingReader();
    return *s_pReader;
}

void ReadBlocking(HANDLE hInput) {
    SBlockingReader& reader = BlockingReader();
    for (;;) {
        char buffer[4096];
        DWORD dwRead = 0;
        const bool bOk = ReadFile(hInput, buffer, sizeof(buffer), &dwRead, nullptr) != 0 && dwRead > 0;
        {
            std::lock_guard<std::mutex> lock(reader.mutex);
            if (bOk) {
                reader.strData.append(buffer, dwRead);
            } else {
                reader.bEnd = true;  // the writer closed it, or it cannot be read at all
            }
        }
        reader.cvData.notify_all();
        if (!bOk) return;
    }
}

EInput ReadThroughThread(HANDLE hInput, char* pBuffer, size_t capacity, int timeoutMs, size_t* pCount) {
    SBlockingReader& reader = BlockingReader();
    std::unique_lock<std::mutex> lock(reader.mutex);
    if (!reader.bStarted) {
        reader.bStarted = true;
        try {
            std::thread(ReadBlocking, hInput).detach();
        } catch (const std::system_error&) {  // no thread to be had
            reader.bEnd = true;
        }
    }
    reader.cvData.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&reader] { return !reader.strData.empty() || reader.bEnd; });
    if (!reader.strData.empty()) {
        const size_t count = reader.strData.size() < capacity ? reader.strData.size() : capacity;
        reader.strData.copy(pBuffer, count);
        reader.strData.erase(0, count);
        *pCount = count;
        return EInput::Data;
    }
    return reader.bEnd ? EInput::End : EInput::Waiting;
}

bool ReadingThroughThread() {
    SBlockingReader& reader = BlockingReader();
    std::lock_guard<std::mutex> lock(reader.mutex);
    return reader.bStarted;
}

}  // namespace

EInput ReadInput(char* pBuffer, size_t capacity, int timeoutMs, size_t* pCount) {
    *pCount = 0;
    const HANDLE hInput = GetStdHandle(STD_INPUT_HANDLE);
    if (hInput == nullptr || hInput == INVALID_HANDLE_VALUE) return EInput::End;
    const DWORD dwWant = capacity > 0xFFFFu ? 0xFFFFu : static_cast<DWORD>(capacity);
    switch (GetFileType(hInput)) {
    case FILE_TYPE_PIPE: {
        // A pipe cannot be waited on: look whether bytes are there, in short slices, so that a
        // read never blocks past the time.
        const ULONGLONG ullDeadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
        for (;;) {
            if (ReadingThroughThread()) return ReadThroughThread(hInput, pBuffer, capacity, timeoutMs, pCount);
            DWORD dwAvailable = 0;
            if (PeekNamedPipe(hInput, nullptr, 0, nullptr, &dwAvailable, nullptr) == 0) {
                // The writer closed it, or this pipe cannot be looked into: a blocking read
                // tells which, and never takes unread input for its end.
                return ReadThroughThread(hInput, pBuffer, capacity, timeoutMs, pCount);
            }
            if (dwAvailable > 0) {
                DWORD dwRead = 0;
                if (ReadFile(hInput, pBuffer, dwAvailable < dwWant ? dwAvailable : dwWant, &dwRead, nullptr) == 0 ||
                    dwRead == 0) {
                    return EInput::End;
                }
                *pCount = dwRead;
                return EInput::Data;
            }
            if (GetTickCount64() >= ullDeadline) return EInput::Waiting;
            Sleep(10);
        }
    }
    case FILE_TYPE_CHAR: {
        // A console is signalled when it holds input events; the read then takes a whole line
        // (and returns early on Ctrl-C).
        if (WaitForSingleObject(hInput, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return EInput::Waiting;
        DWORD dwRead = 0;
        if (ReadFile(hInput, pBuffer, dwWant, &dwRead, nullptr) == 0) {
            return GetLastError() == ERROR_OPERATION_ABORTED ? EInput::Waiting : EInput::End;
        }
        if (dwRead == 0) return EInput::Waiting;  // a Ctrl-C ended the read, not the input
        *pCount = dwRead;
        return EInput::Data;
    }
    default: {
        // A file is always ready.
        DWORD dwRead = 0;
        if (ReadFile(hInput, pBuffer, dwWant, &dwRead, nullptr) == 0 || dwRead == 0) return EInput::End;
        *pCount = dwRead;
        return EInput::Data;
    }
    }
}

namespace {

// The waker: an auto-reset event. The console's Ctrl-C handler runs on a thread of its own,
// where setting an event is as safe as anywhere.
std::once_flag g_wakerOnce;
std::atomic<HANDLE> g_hWake{nullptr};

void MakeWaker() {
    std::call_once(g_wakerOnce, [] { g_hWake.store(CreateEventW(nullptr, FALSE, FALSE, nullptr)); });
}

}  // namespace

void PrepareWaker() { MakeWaker(); }

void WakeWaiter() {
    MakeWaker();
    WakeWaiterFromSignal();
}

void WakeWaiterFromSignal() {
    const HANDLE hWake = g_hWake.load();
    if (hWake != nullptr) SetEvent(hWake);
}

EWake WaitForWake(int timeoutMs, bool bWatchInput) {
    MakeWaker();
    const HANDLE hWake = g_hWake.load();
    const DWORD dwTimeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    if (hWake == nullptr) {
        // No event to wait on: a short sleep, so the caller looks again soon.
        Sleep(dwTimeout < 50 ? dwTimeout : 50);
        return EWake::Woken;
    }
    const HANDLE hInput = GetStdHandle(STD_INPUT_HANDLE);
    const DWORD dwType = bWatchInput && hInput != nullptr && hInput != INVALID_HANDLE_VALUE ? GetFileType(hInput)
                                                                                           : FILE_TYPE_UNKNOWN;
    if (!bWatchInput) {
        return WaitForSingleObject(hWake, dwTimeout) == WAIT_OBJECT_0 ? EWake::Woken : EWake::TimedOut;
    }
    if (dwType == FILE_TYPE_CHAR) {
        const HANDLE handles[2] = {hWake, hInput};
        const DWORD dwWhich = WaitForMultipleObjects(2, handles, FALSE, dwTimeout);
        if (dwWhich == WAIT_OBJECT_0) return EWake::Woken;
        return dwWhich == WAIT_OBJECT_0 + 1 ? EWake::Input : EWake::TimedOut;
    }
    if (dwType != FILE_TYPE_PIPE) return EWake::Input;  // a file is always ready
    // A pipe cannot be waited on: look whether bytes are there, in short slices.
    const ULONGLONG ullDeadline = GetTickCount64() + static_cast<ULONGLONG>(dwTimeout);
    for (;;) {
        DWORD dwAvailable = 0;
        if (PeekNamedPipe(hInput, nullptr, 0, nullptr, &dwAvailable, nullptr) == 0 || dwAvailable > 0) {
            return EWake::Input;  // bytes, or the writer closed it
        }
        if (timeoutMs >= 0 && GetTickCount64() >= ullDeadline) return EWake::TimedOut;
        if (WaitForSingleObject(hWake, 10) == WAIT_OBJECT_0) return EWake::Woken;
    }
}

void KeepOutputTaken() {
    if (_get_osfhandle(_fileno(stdout)) != -1) return;
    COutput::NoteWriteError(EBADF);
    const int null = _open("NUL", _O_WRONLY);
    if (null >= 0 && null != _fileno(stdout)) {
        _dup2(null, _fileno(stdout));
        _close(null);
    }
}

#else

bool InputIsTerminal() { return isatty(STDIN_FILENO) != 0; }

EInput ReadInput(char* pBuffer, size_t capacity, int timeoutMs, size_t* pCount) {
    *pCount = 0;
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&fd, 1, timeoutMs);
    if (ready < 0) {
        return errno == EINTR ? EInput::Waiting : EInput::End;
    }
    if (ready == 0) {
        return EInput::Waiting;
    }
    const ssize_t count = read(STDIN_FILENO, pBuffer, capacity);
    if (count > 0) {
        *pCount = static_cast<size_t>(count);
        return EInput::Data;
    }
    return count < 0 && errno == EINTR ? EInput::Waiting : EInput::End;
}

namespace {

// The waker: a pipe whose write end any thread, and the signal handler, may write a byte to;
// the waiter polls its read end. Both ends do not block: a full pipe has a wake-up in it already.
std::once_flag g_wakerOnce;
std::atomic<int> g_iWakeRead{-1};
std::atomic<int> g_iWakeWrite{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

void MakeWaker() {
    std::call_once(g_wakerOnce, [] {
        int fds[2] = {-1, -1};
        if (pipe(fds) != 0) return;
        for (int fd : fds) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        g_iWakeRead.store(fds[0]);
        g_iWakeWrite.store(fds[1]);
    });
}

}  // namespace

void PrepareWaker() { MakeWaker(); }

void WakeWaiter() {
    MakeWaker();
    WakeWaiterFromSignal();
}

void WakeWaiterFromSignal() {
    const int fd = g_iWakeWrite.load();
    if (fd < 0) return;
    const char byte = 1;
    const ssize_t written = write(fd, &byte, 1);
    (void)written;
}

EWake WaitForWake(int timeoutMs, bool bWatchInput) {
    MakeWaker();
    const int wakeFd = g_iWakeRead.load();
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // Without a pipe (none could be made) poll ignores the negative descriptor: the wait is
    // then kept short, so the caller looks again soon.
    const int wait = wakeFd < 0 && (timeoutMs < 0 || timeoutMs > 50) ? 50 : timeoutMs;
    const int ready = poll(fds, bWatchInput ? 2 : 1, wait);
    if (ready < 0) return EWake::Woken;  // a signal: the caller looks at its flag
    if (wakeFd >= 0 && (fds[0].revents & POLLIN) != 0) {
        char buffer[64];
        while (read(wakeFd, buffer, sizeof(buffer)) > 0) {
        }
    }
    if (bWatchInput && fds[1].revents != 0) return EWake::Input;
    if (ready == 0) return wakeFd < 0 ? EWake::Woken : EWake::TimedOut;
    return EWake::Woken;
}

void KeepOutputTaken() {
    if (fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF) {
        COutput::NoteWriteError(EBADF);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0 && null != STDOUT_FILENO) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
}

#endif

}  // namespace dialup_host
