// A scripted AT modem on an abstract Unix socket, for the modem daemon's generic plug-in to
// probe, enable and dial. Every command is recorded; answers come from a table the test can
// change while the modem runs. Replies are framed as a modem frames them: each information line
// and the final result between their own CR LF pairs, or the daemon waits for its time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dialup_test {

struct AtReply {
    std::vector<std::string> lines;  // information lines, without framing
    std::string final = "OK";        // OK, ERROR, CONNECT, NO CARRIER, +CME ERROR: n, ...
    // Records the command and never answers it: a modem that hangs, so the daemon waits on it.
    bool bNoAnswer = false;
    // Milliseconds before the answer goes out: a slow modem. Its line takes no other command
    // meanwhile; other clients are served.
    int iDelayMs = 0;
};

class CAtModemEmulator {
public:
    // Listens on the abstract socket of exactly this name (without the leading NUL).
    explicit CAtModemEmulator(std::string socketName);
    ~CAtModemEmulator();
    CAtModemEmulator(const CAtModemEmulator&) = delete;
    CAtModemEmulator& operator=(const CAtModemEmulator&) = delete;

    // False (with the reason in *reason) when the socket cannot be bound.
    bool Start(std::string* reason);
    void Stop();

    // A key ending in '*' matches every command it begins; the longest such key wins, an exact
    // key wins over all of them. Keys are upper case; commands are matched upper-cased.
    void SetReply(const std::string& command, AtReply reply);
    // Once command (exact) has been answered, key answers reply from then on: a SIM unlocked
    // by its PIN answers +CPIN? with READY.
    void SetReplyAfter(const std::string& command, const std::string& key, AtReply reply);
    // Unscripted commands are answered ERROR and recorded as such.
    std::vector<std::string> Commands() const;
    std::vector<std::string> UnscriptedCommands() const;
    // True once a command beginning with prefix arrived, at most bound milliseconds of waiting.
    bool WaitForCommand(const std::string& prefix, int boundMs);
    // Answers the latest command held by a bNoAnswer reply, now, with this final result (and
    // CONNECT turns the line to data): a modem that answers long after it was asked.
    void AnswerHeld(const std::string& final);
    // Drops every client connection: what a modem pulled out looks like to the daemon.
    void DropClients();
    // Writes an unsolicited line (framed) to every client.
    void SendUnsolicited(const std::string& line);
    bool InDataMode() const { return m_iDataClientFd.load() >= 0; }

    // The answers that bring the generic plug-in's modem to registered and connectable.
    static std::map<std::string, AtReply> RegisteredModemScript();

private:
    void Run();
    std::string Answer(const std::string& command, int fd, int* delayMs);
    void HandleClientBytes(int fd, std::string& pending);

    std::string m_strSocketName;
    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_iDataClientFd{-1};  // the client whose line carries data after CONNECT
    std::atomic<bool> m_bDropClients{false};

    // Guards the script, the record and the outgoing queue below.
    mutable std::mutex m_mutex;
    std::condition_variable m_commandArrived;
    std::map<std::string, AtReply> m_script;
    std::multimap<std::string, std::pair<std::string, AtReply>> m_after;
    std::vector<std::string> m_commands;
    std::vector<std::string> m_unscripted;
    std::vector<std::string> m_unsolicited;
    int m_iHeldFd = -1;                    // the client whose command is held unanswered
    // Answers of slow replies waiting for their time, by client; the loop thread's own.
    struct DelayedAnswer {
        std::chrono::steady_clock::time_point due;
        std::string bytes;
    };
    std::map<int, DelayedAnswer> m_delayed;
    std::vector<std::string> m_heldAnswers;  // to write to it
};

}  // namespace dialup_test
