#include "HostRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dialup_e2e {

namespace {

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

std::string HostProgram() { return DIALUP_E2E_HOST; }
std::string RepoDir() { return DIALUP_E2E_REPO_DIR; }
std::string ExamplesDir() { return RepoDir() + "/examples"; }
std::string ExpectedDir() { return DIALUP_E2E_EXPECTED_DIR; }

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
    for (const std::string& arg : listArgs) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            close(fd);
        }
        if (chdir(workDir.c_str()) != 0) {
            _exit(126);
        }
        for (const std::string& entry : options.listEnv) {
            putenv(const_cast<char*>(entry.c_str()));
        }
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
    size_t written = 0;
    while (written < options.strStdin.size()) {
        const ssize_t count = write(inPipe[1], options.strStdin.data() + written, options.strStdin.size() - written);
        if (count <= 0) {
            break;
        }
        written += static_cast<size_t>(count);
    }
    CloseFd(inPipe[1]);

    std::vector<char> actionsDone(options.listActions.size(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.iTimeoutMs);
    while (outPipe[0] >= 0 || errPipe[0] >= 0) {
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
        for (size_t a = 0; a < options.listActions.size(); ++a) {
            if (actionsDone[a] == 0 && result.strStdout.find(options.listActions[a].first) != std::string::npos) {
                actionsDone[a] = 1;
                options.listActions[a].second();
            }
        }
        if (!options.strInterruptOn.empty() && !result.bInterruptSent &&
            result.strStdout.find(options.strInterruptOn) != std::string::npos) {
            kill(pid, options.iInterruptSignal);
            result.bInterruptSent = true;
        }
        if (result.bInterruptSent && !options.strSecondInterruptOn.empty() && !result.bSecondInterruptSent &&
            (result.strStdout.find(options.strSecondInterruptOn) != std::string::npos ||
             result.strStderr.find(options.strSecondInterruptOn) != std::string::npos)) {
            kill(pid, options.iInterruptSignal);
            result.bSecondInterruptSent = true;
        }
    }
    CloseFd(outPipe[0]);
    CloseFd(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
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
    withPath.listEnv.push_back("PATH=" + bin + ":" + (pszPath != nullptr ? pszPath : "/usr/bin:/bin"));
    return RunHost({"/bin/sh", "-c", strLine}, withPath);
}

CTempDir::CTempDir() {
    const char* pszBase = std::getenv("TMPDIR");
    std::string pattern = std::string(pszBase != nullptr ? pszBase : "/tmp") + "/dialup-e2e-XXXXXX";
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

std::string CTempDir::Write(const std::string& strName, const std::string& strContent) const {
    const std::string path = m_strPath + "/" + strName;
    std::ofstream file(path, std::ios::binary);
    file << strContent;
    return path;
}

bool FileExists(const std::string& strPath) {
    struct stat info;
    return stat(strPath.c_str(), &info) == 0;
}

std::string ReadFile(const std::string& strPath) {
    std::ifstream file(strPath, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> SplitLines(const std::string& strText) {
    std::vector<std::string> lines;
    std::stringstream stream(strText);
    std::string line;
    while (std::getline(stream, line)) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace dialup_e2e
