#include "Console.h"

#include <cerrno>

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

// _isatty also accepts other character devices such as NUL; GetConsoleMode succeeds just for a
// real console, so both must agree.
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

// The poll result alone decides whether to read; revents is not looked at. A closed pipe also
// counts as ready, and the read that follows returns 0, which becomes End. The capacity must be
// above zero, or that same 0 would look like the end of the input.
EInput ReadInput(char* pBuffer, size_t capacity, int timeoutMs, size_t* pCount) {
    *pCount = 0;
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&fd, 1, timeoutMs);
    if (ready < 0) {
        // A signal such as Ctrl-C interrupts poll with EINTR. The input itself is still good, so
        // the caller is told to ask again.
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

void KeepOutputTaken() {
    if (fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF) {
        COutput::NoteWriteError(EBADF);
        const int null = open("/dev/null", O_WRONLY);
        // open takes the lowest free number. With stdin open that is 1, already the right place,
        // and it must stay open. With stdin closed too it is 0, so it is copied to 1 and the spare
        // is closed.
        if (null >= 0 && null != STDOUT_FILENO) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
}

#endif

}  // namespace dialup_host
