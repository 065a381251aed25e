// A stand-in for pppd, for machines whose kernel has no PPP driver: started by the dial-up
// library exactly as pppd would be, it checks the options the library gives, reads the password
// from the descriptor the passwordfd plug-in would read, and plays the link a test asks for.
//
//   stand-in-pppd [--scenario FILE] PORT OPTION...
//
// The scenario (KEY=VALUE lines; a wrapper script made by the test passes it) says:
//   mode=up        run the ip-up hook as pppd does once IPCP is up, then keep the link until
//                  SIGTERM (exit 5, as pppd) or SIGUSR1, the test's dropped line (exit 16)
//   mode=auth      the network refuses the user name or password (exit 19, no hook)
//   mode=exit:N    end at once with exit status N
//   mode=silent    never report the link up (a negotiation that does not finish)
//   ignore_term=1  SIGTERM is ignored (only SIGKILL ends it)
//   ifname, local, peer, dns1, dns2   what the hook reports (defaults: ppp0 10.64.1.7 10.64.1.8
//                  10.11.12.13 10.11.12.14)
//   log=FILE       where it writes what it got: "arg X" per option, "password X", "env-secret
//                  yes|no" (the password anywhere in its environment), "hook N", "term", "drop"
// Without --scenario it reads the file DIALUP_STAND_IN_SCENARIO names, if any; without either
// it plays mode=up with the defaults and writes no log. With a log it also writes "spent-us N",
// its own time from its start to the hook's start, which a benchmark subtracts.
// Unlike pppd, it ends (status 1, "orphaned" in its log) within a second of the process that
// started it going away, so that a test that kills that process leaves nothing running. With
//   lifeline=NAME  it outlives that process (as pppd does) and ends instead (status 1,
//                  "lifeline gone") once the test's listening socket NAME (abstract, Unix
//                  stream) goes away: closed by the test, or with a killed test; it ends at once
//                  when it cannot connect to it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

volatile sig_atomic_t g_signal = 0;
void OnSignal(int sig) { g_signal = sig; }

std::string g_log;
void Log(const std::string& line) {
    if (g_log.empty()) return;
    const int fd = ::open(g_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string Option(const std::vector<std::string>& args, const std::string& name) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) return args[i + 1];
    }
    return std::string();
}

}  // namespace

int main(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t parent = ::getppid();
    // Blocked from the start until the wait below, which lets them in atomically: none is
    // missed, however early it comes.
    sigset_t blocked;
    sigset_t waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &blocked, &waiting);
    std::map<std::string, std::string> scenario = {{"mode", "up"},          {"ifname", "ppp0"},
                                                   {"local", "10.64.1.7"},  {"peer", "10.64.1.8"},
                                                   {"dns1", "10.11.12.13"}, {"dns2", "10.11.12.14"}};
    int first = 1;
    const char* fromEnvironment = std::getenv("DIALUP_STAND_IN_SCENARIO");
    const bool named = argc > 2 && std::string(argv[1]) == "--scenario";
    if (named || fromEnvironment != nullptr) {
        std::ifstream in(named ? argv[2] : fromEnvironment);
        std::string line;
        while (std::getline(in, line)) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) scenario[line.substr(0, eq)] = line.substr(eq + 1);
        }
        if (named) first = 3;
    }
    g_log = scenario["log"];
    std::vector<std::string> args(argv + first, argv + argc);
    Log("pid " + std::to_string(::getpid()));
    for (const std::string& a : args) Log("arg " + a);

    // The password, from the descriptor the passwordfd plug-in reads, to its end.
    std::string password;
    const std::string fdText = Option(args, "passwordfd");
    if (!fdText.empty()) {
        const int fd = std::atoi(fdText.c_str());
        char chunk[256];
        ssize_t n = 0;
        while ((n = ::read(fd, chunk, sizeof(chunk))) > 0) password.append(chunk, static_cast<size_t>(n));
        Log(n < 0 ? "password-unreadable" : "password " + password);
        ::close(fd);
    }
    bool inEnvironment = false;
    for (char** e = environ; e != nullptr && *e != nullptr && !password.empty(); ++e) {
        inEnvironment = inEnvironment || std::strstr(*e, password.c_str()) != nullptr;
    }
    Log(std::string("env-secret ") + (inEnvironment ? "yes" : "no"));
    // The library's descriptors stay its own: only 0 to 2 and the password's are expected.
    int extra = 0;
    for (int fd = 3; fd < 1024; ++fd) {
        if (std::to_string(fd) != fdText && ::fcntl(fd, F_GETFD) != -1) ++extra;
    }
    Log("extra-fds " + std::to_string(extra));
    // After the count: the lifeline is the stand-in's own, not one the library passed on.
    int lifeline = -1;
    if (!scenario["lifeline"].empty()) {
        const std::string& name = scenario["lifeline"];
        lifeline = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (name.size() + 1 >= sizeof(address.sun_path)) return 1;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (lifeline < 0 || ::connect(lifeline, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            Log("no lifeline");
            return 1;
        }
    }

    struct sigaction action = {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, nullptr);
    if (scenario["ignore_term"] == "1") {
        ::signal(SIGTERM, SIG_IGN);
    } else {
        ::sigaction(SIGTERM, &action, nullptr);
    }
    const std::string mode = scenario["mode"];
    if (scenario["ignore_term"] == "1") sigdelset(&waiting, SIGTERM);  // ignored, not held back
    if (mode == "auth") return 19;
    if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
    if (mode == "up") {
        // As pppd runs ip-up: IFNAME TTY SPEED LOCAL REMOTE IPPARAM, the peer's DNS in DNS1/DNS2.
        const std::string hook = Option(args, "ip-up-script");
        // Its own time ends where the hook, the library's part, begins.
        const auto spent = std::chrono::steady_clock::now() - started;
        const pid_t child = ::fork();
        if (child == 0) {
            ::sigprocmask(SIG_SETMASK, &waiting, nullptr);
            ::setenv("DNS1", scenario["dns1"].c_str(), 1);
            ::setenv("DNS2", scenario["dns2"].c_str(), 1);
            ::setenv("USEPEERDNS", "1", 1);
            const std::string ipparam = Option(args, "ipparam");
            ::execl(hook.c_str(), hook.c_str(), scenario["ifname"].c_str(), args.empty() ? "" : args[0].c_str(),
                    "115200", scenario["local"].c_str(), scenario["peer"].c_str(), ipparam.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        Log("hook " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
        Log("spent-us " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(spent).count()));
    }
    ::sigaction(SIGALRM, &action, nullptr);
    for (;;) {
        if (lifeline >= 0) {
            // The test's socket, not the parent, decides: the signals come in during the wait.
            pollfd fd = {lifeline, POLLIN, 0};
            const timespec second = {1, 0};
            if (::ppoll(&fd, 1, &second, &waiting) > 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                Log("lifeline gone");
                return 1;
            }
        } else {
            ::alarm(1);
            ::sigsuspend(&waiting);
        }
        if (lifeline < 0 && ::getppid() != parent) {
            Log("orphaned");
            return 1;
        }
        if (g_signal == SIGTERM) {
            Log("term");
            return 5;
        }
        if (g_signal == SIGUSR1) {
            Log("drop");
            return 16;
        }
    }
}
