/*
 * One thread runs a poll loop that accepts clients, cuts their bytes into commands, looks each one
 * up in the script and writes the framed reply. The public methods never touch a client socket:
 * they change the script, a queue or a flag, and those with something to send or drop then write a
 * byte to a wake pipe so that the loop acts at once. Script, record and queues are shared under
 * one mutex, while the client list and the delayed answers belong to the loop alone. A client
 * leaves command mode on CONNECT and returns to it on +++.
 */
#include "AtModemEmulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace dialup_test {

namespace {

// The parameter is unsigned char because toupper is undefined for negative values, which a plain
// char can hold. Quoted text is raised too, so an APN given as "internet" is recorded as
// "INTERNET".
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// One line "+CSQ: 20,99" with final OK becomes "\r\n+CSQ: 20,99\r\n\r\nOK\r\n". The result is
// never empty, so callers can use an empty string to mean that no answer is sent.
std::string Frame(const AtReply& reply) {
    std::string out;
    for (const auto& line : reply.lines) {
        out += "\r\n" + line + "\r\n";
    }
    out += "\r\n" + reply.final + "\r\n";
    return out;
}

void WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would by default end the whole test process. A short send is continued from done.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;  // the daemon closed the port; its next open gets a fresh client
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

CAtModemEmulator::CAtModemEmulator(std::string socketName)
    : m_strSocketName(std::move(socketName)), m_script(RegisteredModemScript()) {}

CAtModemEmulator::~CAtModemEmulator() { Stop(); }

// Keys must be upper case, since Answer looks up the upper-cased command. An AtReply left at its
// defaults is a bare OK.
std::map<std::string, AtReply> CAtModemEmulator::RegisteredModemScript() {
    std::map<std::string, AtReply> s;
    const AtReply ok{};
    s["AT"] = ok;
    s["ATE0"] = ok;
    s["ATE0V1"] = ok;
    s["ATV1"] = ok;
    s["ATZ"] = ok;
    s["ATX4"] = ok;
    s["AT&C1"] = ok;
    s["AT+COPS=3,2"] = ok;
    s["AT+COPS=3,0"] = ok;
    s["AT+CMEE=1"] = ok;
    s["AT+CMEE=2"] = ok;
    s["AT+CMEE?"] = {{"+CMEE: 1"}, "OK"};
    s["AT+CMEE=?"] = {{"+CMEE: (0-2)"}, "OK"};
    s["AT+GCAP"] = {{"+GCAP: +CGSM"}, "OK"};
    s["AT+CGMI"] = {{"DialUpTest"}, "OK"};
    s["AT+GMI"] = {{"DialUpTest"}, "OK"};
    s["AT+CGMM"] = {{"Emulated Modem"}, "OK"};
    s["AT+GMM"] = {{"Emulated Modem"}, "OK"};
    s["AT+CGMR"] = {{"1.0"}, "OK"};
    s["AT+GMR"] = {{"1.0"}, "OK"};
    s["AT+CGSN"] = {{"490154203237518"}, "OK"};
    s["AT+GSN"] = {{"490154203237518"}, "OK"};
    s["ATI"] = {{"DialUpTest Emulated Modem"}, "OK"};
    s["ATI1"] = {{"DialUpTest Emulated Modem"}, "OK"};
    s["AT+CPIN?"] = {{"+CPIN: READY"}, "OK"};
    s["AT+CIMI"] = {{"001010123456789"}, "OK"};
    s["AT+CRSM=176,12258,0,0,10"] = {{"+CRSM: 144,0,\"98101430121181157002\""}, "OK"};
    s["AT+CFUN?"] = {{"+CFUN: 1"}, "OK"};
    s["AT+CFUN=1"] = ok;
    s["AT+CFUN=4"] = ok;
    s["AT+CGREG=2"] = ok;
    s["AT+CREG=2"] = ok;
    s["AT+CGREG=0"] = ok;
    s["AT+CREG=0"] = ok;
    s["AT+CREG?"] = {{"+CREG: 2,1,\"1A2B\",\"00C3D4E5\""}, "OK"};
    s["AT+CGREG?"] = {{"+CGREG: 2,1,\"1A2B\",\"00C3D4E5\""}, "OK"};
    // A chained command is looked up as one whole string and not split at its semicolons, so each
    // chain needs an entry of its own.
    s["AT+COPS=3,2;+COPS?;+COPS=3,0;+COPS?"] = {{"+COPS: 0,2,\"00101\",2", "+COPS: 0,0,\"Test Network\",2"}, "OK"};
    s["AT+COPS?"] = {{"+COPS: 0,0,\"Test Network\",2"}, "OK"};
    s["AT+COPS=3,0;+COPS?"] = {{"+COPS: 0,0,\"Test Network\",2"}, "OK"};
    s["AT+COPS=3,2;+COPS?"] = {{"+COPS: 0,2,\"00101\",2"}, "OK"};
    s["AT+COPS=0"] = ok;
    s["AT+CSQ"] = {{"+CSQ: 20,99"}, "OK"};
    s["AT+CGDCONT=?"] = {{"+CGDCONT: (1-16),\"IP\",,,(0-2),(0-4)"}, "OK"};
    s["AT+CGDCONT?"] = {{"+CGDCONT: 1,\"IP\",\"internet\",\"0.0.0.0\",0,0"}, "OK"};
    s["AT+CGDCONT=*"] = ok;
    s["AT+CGACT=*"] = ok;
    s["AT+CGACT?"] = {{"+CGACT: 1,0"}, "OK"};
    s["AT+CGATT?"] = {{"+CGATT: 1"}, "OK"};
    // The star is the wildcard and not part of the number: whatever begins with ATD connects,
    // ATD*99# as well as ATDT.
    s["ATD*"] = {{}, "CONNECT"};
    s["ATH"] = ok;
    s["ATH0"] = ok;
    return s;
}

// On failure, descriptors already opened stay in their members until Stop or the destructor closes
// them.
bool CAtModemEmulator::Start(std::string* reason) {
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        *reason = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The extra byte is the leading NUL: with the 108-byte sun_path of Linux, a name may have at
    // most 107 bytes.
    if (m_strSocketName.size() + 1 > sizeof(address.sun_path)) {
        *reason = "socket name too long";
        return false;
    }
    // Abstract namespace: a leading NUL, then the name, not NUL-terminated.
    std::memcpy(address.sun_path + 1, m_strSocketName.data(), m_strSocketName.size());
    // In the abstract namespace every byte within the length belongs to the name. Passing
    // sizeof(address) would add the trailing NULs to it, and a client using the exact name would
    // not find the socket.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + m_strSocketName.size());
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_listenFd, 8) != 0) {
        *reason = std::string("bind/listen: ") + std::strerror(errno);
        return false;
    }
    if (::pipe2(m_wakePipe, O_CLOEXEC) != 0) {
        *reason = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // Started last, because Run polls the listening socket and the pipe from its first pass.
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CAtModemEmulator::Stop() {
    if (m_thread.joinable()) {
        // The flag is set before the byte is written, so the woken loop finds it. The join comes
        // before the closing below, so the loop never polls a closed descriptor. Without a running
        // thread only the closing is done, which makes a second call harmless.
        m_bStop = true;
        const char wake = 's';
        (void)!::write(m_wakePipe[1], &wake, 1);
        m_thread.join();
    }
    for (int* fd : {&m_listenFd, &m_wakePipe[0], &m_wakePipe[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void CAtModemEmulator::SetReply(const std::string& command, AtReply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script[Upper(command)] = std::move(reply);
}

void CAtModemEmulator::SetReplyAfter(const std::string& command, const std::string& key, AtReply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Entries are kept after use, so the new reply is put in place again each time command is
    // answered, over any SetReply made in between. Several entries for one command are applied in
    // the order they were added.
    m_after.emplace(Upper(command), std::make_pair(Upper(key), std::move(reply)));
}

std::vector<std::string> CAtModemEmulator::Commands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

std::vector<std::string> CAtModemEmulator::UnscriptedCommands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unscripted;
}

// Looks through the whole record, so a command that came before the call satisfies it at once. The
// prefix is compared as given and must be upper case, as the recorded commands are.
bool CAtModemEmulator::WaitForCommand(const std::string& prefix, int boundMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_commandArrived.wait_for(lock, std::chrono::milliseconds(boundMs), [&] {
        return std::any_of(m_commands.begin(), m_commands.end(),
                           [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    });
}

void CAtModemEmulator::AnswerHeld(const std::string& final) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Queued before the wake byte is written, so the pass it triggers finds the answer. The
        // loop does the writing, which keeps the sockets on one thread.
        m_heldAnswers.push_back(final);
    }
    const char wake = 'h';
    (void)!::write(m_wakePipe[1], &wake, 1);
}

void CAtModemEmulator::DropClients() {
    m_bDropClients = true;
    const char wake = 'd';
    (void)!::write(m_wakePipe[1], &wake, 1);
}

void CAtModemEmulator::SendUnsolicited(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unsolicited.push_back(line);
    }
    const char wake = 'u';
    (void)!::write(m_wakePipe[1], &wake, 1);
}

// Records the command, picks its reply and applies the SetReplyAfter changes under one lock, so a
// test never sees the command recorded with the script half changed. Returns the framed bytes, or
// an empty string for a command that is held.
std::string CAtModemEmulator::Answer(const std::string& rawCommand, int fd, int* delayMs) {
    *delayMs = 0;
    const std::string command = Upper(rawCommand);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commands.push_back(command);
    m_commandArrived.notify_all();
    const AtReply* reply = nullptr;
    auto exact = m_script.find(command);
    if (exact != m_script.end()) {
        reply = &exact->second;
    } else {
        size_t best = 0;
        for (const auto& [key, value] : m_script) {
            // Lengths are compared without the star: for AT+CGDCONT=1, a key AT+CGDCONT=1* (12)
            // beats AT+CGDCONT=* (11). As best starts at 0, a key of a lone star matches nothing.
            if (!key.empty() && key.back() == '*' && key.size() - 1 > best &&
                command.compare(0, key.size() - 1, key, 0, key.size() - 1) == 0) {
                best = key.size() - 1;
                reply = &value;
            }
        }
    }
    // This returns before m_after is read, so a SetReplyAfter on an unscripted command has no
    // effect.
    if (reply == nullptr) {
        m_unscripted.push_back(command);
        return Frame(AtReply{{}, "ERROR"});
    }
    if (reply->bNoAnswer) m_iHeldFd = fd;
    *delayMs = reply->iDelayMs;
    // Framed before the loop below, which may overwrite the very entry that reply points to. That
    // loop also runs for held and delayed replies, so their follow-up changes count from the
    // command's arrival.
    const std::string framed = reply->bNoAnswer ? std::string() : Frame(*reply);
    const auto range = m_after.equal_range(command);
    for (auto it = range.first; it != range.second; ++it) m_script[it->second.first] = it->second.second;
    return framed;
}

void CAtModemEmulator::HandleClientBytes(int fd, std::string& pending) {
    // In data mode the line carries PPP, not commands: only the escape matters. The daemon
    // hangs up by dropping the line or with +++ followed by ATH.
    if (m_iDataClientFd.load() == fd) {
        const size_t escape = pending.find("+++");
        if (escape == std::string::npos) {
            if (pending.size() > 3) {
                // The tail is kept because an escape can be split over two reads: "x+" and then
                // "++" still gives "+++".
                pending.erase(0, pending.size() - 3);
            }
            return;
        }
        // Command mode starts here and control falls through to the loop below, so an ATH that
        // came in the same read is handled now.
        m_iDataClientFd = -1;
        pending.erase(0, escape + 3);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_commands.push_back("+++");
            m_commandArrived.notify_all();
        }
        WriteAll(fd, "\r\nOK\r\n");
    }
    size_t end;
    // While an answer is delayed, the client's further commands stay in pending; Run calls this
    // method again once the answer has gone out.
    while (m_delayed.count(fd) == 0 && (end = pending.find_first_of("\r\n")) != std::string::npos) {
        std::string command = pending.substr(0, end);
        pending.erase(0, end + 1);
        // A command ended by CR LF leaves an empty piece between the two characters.
        if (command.empty()) {
            continue;
        }
        int delayMs = 0;
        const std::string reply = Answer(command, fd, &delayMs);
        if (reply.empty()) {
            continue;
        }
        if (delayMs > 0) {
            // Sent by the loop when it is due; the rest of the line waits for it.
            m_delayed[fd] = DelayedAnswer{std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), reply};
            return;
        }
        WriteAll(fd, reply);
        // Only a final result of exactly CONNECT switches to data; one with a speed after it would
        // not match.
        if (reply.find("\r\nCONNECT\r\n") != std::string::npos) {
            // This connection now carries data; a fresh open of the port (the daemon's hang-up
            // closes and reopens it, as dropping DTR would) starts in command mode again.
            m_iDataClientFd = fd;
            return;
        }
    }
}

// Each pass polls, sends due answers, drains the wake pipe, serves the queues, accepts, then
// reads. The clients are closed here too, since Stop closes just the listener and the pipe.
void CAtModemEmulator::Run() {
    struct Client {
        int fd;
        std::string pending;
    };
    std::vector<Client> clients;
    while (!m_bStop) {
        std::vector<pollfd> fds;
        // The order is fixed: 0 is the wake pipe, 1 the listener, and client i sits at i + 2.
        fds.push_back({m_wakePipe[0], POLLIN, 0});
        fds.push_back({m_listenFd, POLLIN, 0});
        for (const auto& c : clients) {
            fds.push_back({c.fd, POLLIN, 0});
        }
        int timeoutMs = 1000;
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [fd, delayed] : m_delayed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(delayed.due - now).count();
            // The cast cuts off fractions, so 0.4 ms left counts as 0; adding 1 avoids spinning
            // until the answer is due. An overdue answer gives a negative value, which poll would
            // take as no time limit, hence the clamp to 0.
            timeoutMs = std::max(0, std::min<int>(timeoutMs, static_cast<int>(left) + 1));
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
            continue;
        }
        // Slow answers whose time has come; then what their lines held meanwhile.
        for (auto it = m_delayed.begin(); it != m_delayed.end();) {
            if (it->second.due > std::chrono::steady_clock::now()) {
                ++it;
                continue;
            }
            const int fd = it->first;
            const std::string bytes = it->second.bytes;
            // Erased before HandleClientBytes runs, which would otherwise still see the line as
            // delayed and leave its pending commands alone. That call may add a new entry for fd;
            // insertion leaves map iterators valid.
            it = m_delayed.erase(it);
            auto client = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.fd == fd; });
            if (client == clients.end()) continue;
            WriteAll(fd, bytes);
            if (bytes.find("\r\nCONNECT\r\n") != std::string::npos) {
                m_iDataClientFd = fd;
                continue;
            }
            HandleClientBytes(fd, client->pending);
        }
        // Drained before the flag and queues are read: a request made after this point leaves its
        // byte in the pipe and wakes the next poll.
        if (fds[0].revents & POLLIN) {
            char drain[64];
            (void)!::read(m_wakePipe[0], drain, sizeof(drain));
        }
        if (m_bDropClients.exchange(false)) {
            for (auto& c : clients) {
                ::close(c.fd);
            }
            clients.clear();
            m_delayed.clear();
            m_iDataClientFd = -1;
            // The poll results still describe the closed clients, and the read loop below would
            // index an empty list.
            continue;
        }
        std::vector<std::string> unsolicited;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            unsolicited.swap(m_unsolicited);
        }
        for (const auto& line : unsolicited) {
            for (auto& c : clients) {
                WriteAll(c.fd, "\r\n" + line + "\r\n");
            }
        }
        std::vector<std::string> held;
        int heldFd = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            held.swap(m_heldAnswers);
            heldFd = m_iHeldFd;
            // Forgotten only when an answer was queued; otherwise the held command goes on
            // waiting.
            if (!held.empty()) m_iHeldFd = -1;
        }
        for (const auto& final : held) {
            const bool open = std::any_of(clients.begin(), clients.end(), [&](const Client& c) { return c.fd == heldFd; });
            if (!open) break;
            WriteAll(heldFd, "\r\n" + final + "\r\n");
            if (final == "CONNECT") m_iDataClientFd = heldFd;
        }
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Appended at the end, so existing indexes still match fds; the new client is
                // first polled in the next pass.
                clients.push_back({fd, {}});
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            Client& client = clients[i - 2];
            char buffer[512];
            const ssize_t n = ::recv(client.fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                if (m_iDataClientFd.load() == client.fd) {
                    m_iDataClientFd = -1;
                }
                // The kernel reuses descriptor numbers, so an entry left here could send its
                // answer to the next client.
                m_delayed.erase(client.fd);
                ::close(client.fd);
                // Marked now and removed after the loop, because erasing here would shift the
                // clients that the remaining indexes refer to.
                client.fd = -1;
                continue;
            }
            client.pending.append(buffer, static_cast<size_t>(n));
            HandleClientBytes(client.fd, client.pending);
        }
        clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client& c) { return c.fd < 0; }),
                      clients.end());
    }
    for (auto& c : clients) {
        ::close(c.fd);
    }
}

}  // namespace dialup_test
