/*
 * Starts a child process with its standard streams on pipes, feeds it stdin, gathers stdout and
 * stderr, and lets text seen in stdout close stdin, run actions or send signals. RunHost exists
 * once per platform: the POSIX one does everything in a single poll loop, while the Windows one
 * has two reader threads that share the result's strings under a mutex with a loop watching the
 * process. In both, the parent must drop its copies of the child's pipe ends before it reads, or
 * the end of the output would never be seen. The temporary directory and file helpers serve the
 * tests that call it.
 */
#include "HostRun.h"

#include <sys/stat.h>

#if defined(_WIN32)
#include <windows.h>

#include <filesystem>
#include <mutex>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dialup_e2e {

#if !defined(_WIN32)
namespace {

// Leaves -1 behind, so closing twice does nothing. The read loop relies on this: -1 marks a stream
// that has ended, and poll skips a negative descriptor.
void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

SRunResult RunHost(const std::vector<std::string>& listArgs, const SRunOptions& options) {
    SRunResult result;
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (pipe(inPipe) != 0 || pipe(outPipe) != 0 || pipe(errPipe) != 0) {
        result.strStderr = "pipe failed";
        return result;
    }
    const std::string workDir = options.strWorkDir.empty() ? RepoDir() : options.strWorkDir;
    std::vector<char*> argv;
    // The pointers borrow the strings of listArgs, which outlive the call. execv takes them as
    // non-const but does not write to them, and it finds the end of the list by the null pointer
    // added last.
    for (const std::string& arg : listArgs) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        // The copies on 0, 1 and 2 stay. The originals must go: with its own copy of inPipe[1]
        // open, the child would never see the end of its stdin.
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            close(fd);
        }
        if (chdir(workDir.c_str()) != 0) {
            _exit(126);
        }
        // putenv keeps the pointer and not a copy. That holds here because the strings stay in the
        // child's memory until execv hands the environment to the new program.
        for (const std::string& entry : options.listEnv) {
            putenv(const_cast<char*>(entry.c_str()));
        }
        // execv returns only when it failed. _exit then leaves without flushing the stdio buffers
        // copied from the parent, which would print pending test output twice.
        execv(argv[0], argv.data());
        _exit(127);
    }
    CloseFd(inPipe[0]);
    CloseFd(outPipe[1]);
    CloseFd(errPipe[1]);
    if (pid < 0) {
        CloseFd(inPipe[1]);
        CloseFd(outPipe[0]);
        CloseFd(errPipe[0]);
        result.strStderr = "fork failed";
        return result;
    }
    // The input is small: it fits the pipe, so writing it all at once never blocks for long.
    signal(SIGPIPE, SIG_IGN);
    // A child may exit without reading its stdin. With SIGPIPE ignored, write then returns -1 and
    // the loop stops, where the signal would have ended the test program.
    size_t written = 0;
    while (written < options.strStdin.size()) {
        const ssize_t count = write(inPipe[1], options.strStdin.data() + written, options.strStdin.size() - written);
        if (count <= 0) {
            break;
        }
        written += static_cast<size_t>(count);
    }
    if (options.strCloseStdinOn.empty()) {
        CloseFd(inPipe[1]);
    }

    std::vector<char> actionsDone(options.listActions.size(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.iTimeoutMs);
    while (outPipe[0] >= 0 || errPipe[0] >= 0) {
        // Worked out anew on each turn, so the timeout covers the whole run and a child that keeps
        // printing cannot extend it.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            result.bTimedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A reference, so that CloseFd sets the pipe's own variable to -1 and the outer loop
            // can end. POLLHUP may come with data still in the pipe, so a stream counts as ended
            // only when read returns 0 or fails.
            int& fd = i == 0 ? outPipe[0] : errPipe[0];
            if (fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t count = read(fd, buffer, sizeof(buffer));
            if (count <= 0) {
                CloseFd(fd);
                continue;
            }
            (i == 0 ? result.strStdout : result.strStderr).append(buffer, static_cast<size_t>(count));
        }
        // The search covers everything gathered so far and not just the last read, so a text split
        // between two reads is still found. An empty strCloseStdinOn never gets here, because
        // stdin was closed before the loop.
        if (inPipe[1] >= 0 && result.strStdout.find(options.strCloseStdinOn) != std::string::npos) {
            CloseFd(inPipe[1]);
        }
        for (size_t a = 0; a < options.listActions.size(); ++a) {
            if (actionsDone[a] == 0 && result.strStdout.find(options.listActions[a].first) != std::string::npos) {
                // Marked before the call: the text stays in strStdout, so without the mark the
                // action would run again on every later turn.
                actionsDone[a] = 1;
                options.listActions[a].second();
            }
        }
        if (!options.strInterruptOn.empty() && !result.bInterruptSent &&
            result.strStdout.find(options.strInterruptOn) != std::string::npos) {
            kill(pid, options.iInterruptSignal);
            result.bInterruptSent = true;
        }
        // Checked in the same turn as the first interrupt. If the second text is already in the
        // output, both signals go out one right after the other.
        if (result.bInterruptSent && !options.strSecondInterruptOn.empty() && !result.bSecondInterruptSent &&
            (result.strStdout.find(options.strSecondInterruptOn) != std::string::npos ||
             result.strStderr.find(options.strSecondInterruptOn) != std::string::npos)) {
            kill(pid, options.iInterruptSignal);
            result.bSecondInterruptSent = true;
        }
    }
    CloseFd(inPipe[1]);
    CloseFd(outPipe[0]);
    CloseFd(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit with 3 gives 3. A child ended by SIGKILL, as after a timeout, gives 128 + 9 =
    // 137, the way a shell reports it.
    if (WIFEXITED(status)) {
        result.iExit = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.iExit = 128 + WTERMSIG(status);
    }
    return result;
}

SRunResult RunShellLine(const std::string& strLine, const SRunOptions& options) {
    const std::string program = HostProgram();
    const std::string bin = program.substr(0, program.find_last_of('/'));
    const char* pszPath = std::getenv("PATH");
    SRunOptions withPath = options;
    // Added after the caller's entries, so this PATH replaces one given in listEnv. With the
    // program at /b/dialup-host the value starts with "/b:".
    withPath.listEnv.push_back("PATH=" + bin + ":" + (pszPath != nullptr ? pszPath : "/usr/bin:/bin"));
    return RunHost({"/bin/sh", "-c", strLine}, withPath);
}

#else  // Windows

namespace {

std::wstring Widen(const std::string& strText) {
    if (strText.empty()) return std::wstring();
    // The first call only measures, the second converts. The length is passed explicitly, so no
    // terminator is counted or written.
    const int iLength = MultiByteToWideChar(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), nullptr, 0);
    std::wstring strWide(static_cast<size_t>(iLength > 0 ? iLength : 0), L'\0');
    if (iLength > 0) {
        MultiByteToWideChar(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), &strWide[0], iLength);
    }
    return strWide;
}

// One argument as the child's command-line parser splits it back out.
std::wstring Quote(const std::wstring& strArg) {
    // Backslashes are special to the parser only before a quote. The argument a\"b has one there,
    // so 1 * 2 + 1 = 3 are written before the quote; in "my dir\" the last one is doubled, so that
    // the closing quote still closes. An empty argument becomes a pair of quotes and keeps its
    // place.
    if (!strArg.empty() && strArg.find_first_of(L" \t\"") == std::wstring::npos) return strArg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : strArg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// Drains one pipe into its text until the child's end closes it.
void Drain(HANDLE hPipe, std::string* pText, std::mutex* pMutex) {
    char buffer[4096];
    DWORD dwRead = 0;
    // The leading :: picks the Win32 function; the namespace has a ReadFile of its own that would
    // hide it. The lock is taken only after the read, so a silent child does not block the thread
    // that watches it.
    while (::ReadFile(hPipe, buffer, sizeof(buffer), &dwRead, nullptr) != 0 && dwRead > 0) {
        std::lock_guard<std::mutex> lock(*pMutex);
        pText->append(buffer, dwRead);
    }
}

}  // namespace

// Signals have no Windows form the child could be sent under Wine: a run that asks for one
// fails at once, saying so, rather than running without it.
SRunResult RunHost(const std::vector<std::string>& listArgs, const SRunOptions& options) {
    SRunResult result;
    if (!options.strInterruptOn.empty() || !options.strSecondInterruptOn.empty()) {
        result.strStderr = "interrupts are not sent on Windows";
        return result;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE hInRead = nullptr, hInWrite = nullptr, hOutRead = nullptr, hOutWrite = nullptr, hErrRead = nullptr,
           hErrWrite = nullptr;
    if (CreatePipe(&hInRead, &hInWrite, &inherit, 0) == 0 || CreatePipe(&hOutRead, &hOutWrite, &inherit, 0) == 0 ||
        CreatePipe(&hErrRead, &hErrWrite, &inherit, 0) == 0) {
        result.strStderr = "pipe failed";
        return result;
    }
    // The parent's ends stay out of the child, or the pipes would never report their end.
    SetHandleInformation(hInWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(hOutRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(hErrRead, HANDLE_FLAG_INHERIT, 0);

    std::wstring commandLine;
    for (const std::string& arg : listArgs) {
        commandLine += (commandLine.empty() ? L"" : L" ") + Quote(Widen(arg));
    }
    // The environment block: this process's, then the extra entries.
    std::wstring environment;
    if (!options.listEnv.empty()) {
        wchar_t* pszBlock = GetEnvironmentStringsW();
        // The block is a run of null-terminated strings closed by an empty one, so each step skips
        // a string and its terminator. The copy gets the same closing null after the extra
        // entries. With no extra entries a null pointer is passed instead, and the child inherits
        // this process's environment.
        for (const wchar_t* p = pszBlock; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) {
            environment.append(p).push_back(L'\0');
        }
        FreeEnvironmentStringsW(pszBlock);
        for (const std::string& entry : options.listEnv) {
            environment.append(Widen(entry)).push_back(L'\0');
        }
        environment.push_back(L'\0');
    }
    const std::wstring workDir = Widen(options.strWorkDir.empty() ? RepoDir() : options.strWorkDir);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = hInRead;
    startup.hStdOutput = hOutWrite;
    startup.hStdError = hErrWrite;
    PROCESS_INFORMATION process{};
    // Wine answers ERROR_INTERNAL_ERROR when the new process died while Wine itself was still
    // starting it (before any of the program ran), which happens now and then on a loaded
    // machine. Nothing of the run has happened then, so it is started again, a few times at most.
    BOOL bStarted = FALSE;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // CreateProcessW may write into the command line, so it gets the string's own buffer and
        // not a constant.
        bStarted = CreateProcessW(Widen(listArgs.at(0)).c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT, environment.empty() ? nullptr : &environment[0],
                                  workDir.c_str(), &startup, &process);
        if (bStarted != 0 || GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    CloseHandle(hInRead);
    CloseHandle(hOutWrite);
    CloseHandle(hErrWrite);
    if (bStarted == 0) {
        CloseHandle(hInWrite);
        CloseHandle(hOutRead);
        CloseHandle(hErrRead);
        result.strStderr = "CreateProcess failed: error " + std::to_string(GetLastError());
        result.iExit = 127;
        return result;
    }
    CloseHandle(process.hThread);
    // The input is small: it fits the pipe, so writing it all at once never blocks for long.
    DWORD dwWritten = 0;
    if (!options.strStdin.empty()) {
        WriteFile(hInWrite, options.strStdin.data(), static_cast<DWORD>(options.strStdin.size()), &dwWritten, nullptr);
    }
    if (options.strCloseStdinOn.empty()) {
        CloseHandle(hInWrite);
        hInWrite = nullptr;
    }

    std::mutex mutex;
    std::thread outReader(&Drain, hOutRead, &result.strStdout, &mutex);
    std::thread errReader(&Drain, hErrRead, &result.strStderr, &mutex);
    std::vector<char> actionsDone(options.listActions.size(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.iTimeoutMs);
    for (;;) {
        // The 20 ms wait is also the pace of the loop. bEnded is taken before the searches, so the
        // gathered output is searched once more after the process has ended.
        const bool bEnded = WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0;
        if (hInWrite != nullptr) {
            std::lock_guard<std::mutex> lock(mutex);
            if (result.strStdout.find(options.strCloseStdinOn) != std::string::npos) {
                CloseHandle(hInWrite);
                hInWrite = nullptr;
            }
        }
        for (size_t a = 0; a < options.listActions.size(); ++a) {
            bool bSeen = false;
            {
                // The lock covers the search alone. The action runs without it, so the readers can
                // go on emptying the pipes however long it takes.
                std::lock_guard<std::mutex> lock(mutex);
                bSeen = result.strStdout.find(options.listActions[a].first) != std::string::npos;
            }
            if (actionsDone[a] == 0 && bSeen) {
                actionsDone[a] = 1;
                options.listActions[a].second();
            }
        }
        if (bEnded) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.bTimedOut = true;
            // 137 is what the POSIX side reports for a child killed at the timeout, so tests can
            // expect one value.
            TerminateProcess(process.hProcess, 137);
            WaitForSingleObject(process.hProcess, 10000);
            break;
        }
    }
    if (hInWrite != nullptr) CloseHandle(hInWrite);
    // The child's ends are closed with it, so both readers end.
    outReader.join();
    errReader.join();
    CloseHandle(hOutRead);
    CloseHandle(hErrRead);
    DWORD dwExit = 0;
    if (GetExitCodeProcess(process.hProcess, &dwExit) != 0) {
        result.iExit = static_cast<int>(dwExit);
    }
    CloseHandle(process.hProcess);
    return result;
}

SRunResult RunShellLine(const std::string& /*strLine*/, const SRunOptions& /*options*/) {
    SRunResult result;
    result.strStderr = "no POSIX shell on Windows";
    return result;
}

CTempDir::CTempDir() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path path =
            base / ("dialup-e2e-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()) +
                    "-" + std::to_string(attempt));
        // False without an error means that the name is taken, and the next attempt changes the
        // last number. If no attempt succeeds, m_strPath stays empty, which the destructor takes
        // as nothing to remove.
        if (std::filesystem::create_directory(path, error)) {
            m_strPath = path.generic_string();
            return;
        }
    }
}

CTempDir::~CTempDir() {
    if (!m_strPath.empty()) {
        std::error_code error;
        std::filesystem::remove_all(m_strPath, error);
        if (error) {
            std::fprintf(stderr, "could not remove %s\n", m_strPath.c_str());
        }
    }
}

#endif

#if !defined(_WIN32)
CTempDir::CTempDir() {
    const char* pszBase = std::getenv("TMPDIR");
    std::string pattern = std::string(pszBase != nullptr ? pszBase : "/tmp") + "/dialup-e2e-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy. On failure
    // m_strPath stays empty.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) {
        m_strPath = buffer.data();
    }
}

CTempDir::~CTempDir() {
    if (!m_strPath.empty()) {
        const std::string command = "rm -rf '" + m_strPath + "'";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "could not remove %s\n", m_strPath.c_str());
        }
    }
}
#endif

std::string HostProgram() { return DIALUP_E2E_HOST; }
std::string RepoDir() { return DIALUP_E2E_REPO_DIR; }
std::string ExamplesDir() { return RepoDir() + "/examples"; }
std::string ExpectedDir() { return DIALUP_E2E_EXPECTED_DIR; }

std::string CTempDir::Write(const std::string& strName, const std::string& strContent) const {
    const std::string path = m_strPath + "/" + strName;
#if defined(_WIN32)
    // Binary mode keeps "\n" as one byte, so the file holds exactly strContent. An existing file
    // of the same name is replaced.
    std::ofstream file(std::filesystem::u8path(path), std::ios::binary);  // a UTF-8 name, not ANSI
#else
    std::ofstream file(path, std::ios::binary);
#endif
    file << strContent;
    return path;
}

bool FileExists(const std::string& strPath) {
    struct stat info;
    return stat(strPath.c_str(), &info) == 0;
}

std::string ReadFile(const std::string& strPath) {
#if defined(_WIN32)
    std::ifstream file(std::filesystem::u8path(strPath), std::ios::binary);
#else
    std::ifstream file(strPath, std::ios::binary);
#endif
    std::stringstream text;
    // A file that cannot be opened gives an empty string, the same as an empty file; FileExists
    // tells the two apart.
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> SplitLines(const std::string& strText) {
    std::vector<std::string> lines;
    std::stringstream stream(strText);
    std::string line;
    // "a\nb\n" gives two lines, since the last newline starts no further one, while an empty line
    // in between is kept.
    while (std::getline(stream, line)) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace dialup_e2e
