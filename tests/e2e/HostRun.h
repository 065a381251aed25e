// Runs dialup-host (or a shell line) as a child process and collects what it printed.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dialup_e2e {

struct SRunOptions {
    std::string strStdin;         // written to the child's stdin, which is then closed
    // When set, stdin stays open after strStdin until stdout contains this text: a person at the
    // prompt who has typed nothing more yet.
    std::string strCloseStdinOn;
    std::string strWorkDir;       // empty: the repository root
    std::string strInterruptOn;   // send SIGINT once stdout contains this text
    int iInterruptSignal = 2;     // the signal strInterruptOn sends (2: SIGINT, 15: SIGTERM)
    std::string strSecondInterruptOn;  // after the first, send it again once stdout or stderr has this
    std::vector<std::string> listEnv;  // extra NAME=VALUE entries
    int iTimeoutMs = 120000;      // real time; the child is killed after it
    // Each runs once, in the parent, as soon as stdout contains its text: what happens to the
    // system while the program runs (a signal on the bus, a modem pulled out).
    std::vector<std::pair<std::string, std::function<void()>>> listActions;
};

struct SRunResult {
    int iExit = -1;  // the exit status, or 128 + signal
    bool bTimedOut = false;
    bool bInterruptSent = false;
    bool bSecondInterruptSent = false;
    std::string strStdout;
    std::string strStderr;
};

// Runs the program with these arguments (argv[0] is the program).
SRunResult RunHost(const std::vector<std::string>& listArgs, const SRunOptions& options = SRunOptions());
// Runs one line with /bin/sh -c, with the directory of dialup-host first on PATH.
SRunResult RunShellLine(const std::string& strLine, const SRunOptions& options = SRunOptions());

// Paths of the build and the repository, as CMake gave them.
std::string HostProgram();
std::string RepoDir();
std::string ExamplesDir();
std::string ExpectedDir();

// A directory of its own for one test, removed with everything in it at the end of the scope.
class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& Path() const { return m_strPath; }
    // Writes a file in the directory and returns its path.
    std::string Write(const std::string& strName, const std::string& strContent) const;

private:
    std::string m_strPath;
};

bool FileExists(const std::string& strPath);
std::string ReadFile(const std::string& strPath);
std::vector<std::string> SplitLines(const std::string& strText);

}  // namespace dialup_e2e
