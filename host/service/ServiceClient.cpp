#include "ServiceClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Interrupt.h"
#include "ServiceProtocol.h"
#include "ServiceSocket.h"
#include "Text.h"

namespace dialup_host {

namespace {

using nlohmann::json;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
// An answer line is one of the service's objects; far more than any is.
constexpr size_t kMaxAnswerLineBytes = 4 * 1024 * 1024;

class CFd {
public:
    explicit CFd(int iFd) : m_iFd(iFd) {}
    ~CFd() {
        if (m_iFd >= 0) close(m_iFd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_iFd; }

private:
    int m_iFd;
};

// Prints one answer line as the command itself would have; sets *pExit and returns true at the
// request's end.
bool PrintAnswer(COutput& output, const json& answer, int* pExit) {
    const std::string kind = answer.value("kind", std::string());
    const std::string text = answer.value("text", std::string());
    const auto itObject = answer.find("object");
    const json* pObject = itObject != answer.end() && itObject->is_object() ? &*itObject : nullptr;
    if (kind == "end") {
        const auto itExit = answer.find("exit");
        *pExit = itExit != answer.end() && itExit->is_number_integer() ? itExit->get<int>() : kExitFailed;
        return true;
    }
    if (kind == "event") {
        // As printed when it happened in the service: its "ms" is the service's clock.
        if (output.Quiet()) return false;
        if (pObject != nullptr) {
            output.ResultLine(pObject->dump(-1, ' ', false, json::error_handler_t::replace), text);
        } else {
            output.ResultLine(std::string(), text);
        }
    } else if (kind == "result") {
        if (pObject != nullptr) {
            output.Result(*pObject, text);
        } else {
            output.ResultLine(std::string(), text);
        }
    } else if (kind == "info") {
        output.Info(text, pObject);
    } else if (kind == "error") {
        output.Error(text);
    } else if (kind == "dropped" || kind == "refused") {
        output.Error("the service: " + text);
        *pExit = kExitFailed;
        return true;
    }
    return false;
}

}  // namespace

int RunServiceClient(COutput& output, const std::string& strSocket, const json& request, uint32_t silentBoundMs) {
    if (strSocket.empty()) {
        output.Error("no service socket: give [service] socket in the settings (XDG_RUNTIME_DIR is not set)");
        return kExitFailed;
    }
    int fd = -1;
    std::string why;
    const EConnect connected = ConnectToService(strSocket, &fd, &why);
    if (connected == EConnect::Refused) {
        output.Error("the service at " + ShowText(strSocket, 256) + " refused this user: " + why +
                     " (the socket's group, [service] group, may use it)");
        return kExitFailed;
    }
    if (connected != EConnect::Connected) {
        output.Error("no service is listening on " + ShowText(strSocket, 256) + " (" + why +
                     "); start one with: dialup-host serve");
        return kExitFailed;
    }
    CFd socketFd(fd);
    const std::string line = request.dump() + "\n";
    size_t sent = 0;
    // A service that refuses this client (too many clients, a peer outside its group) writes
    // why and closes at once, possibly before the request is sent: its line is still read
    // below, and says more than the send's broken pipe.
    int iSendError = 0;
    while (sent < line.size()) {
        const ssize_t count = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR && !Interrupted()) continue;
        if (count < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            iSendError = errno;
            break;
        }
        if (count <= 0) {
            output.Error(std::string("cannot send the request to the service: ") + std::strerror(errno));
            return kExitFailed;
        }
        sent += static_cast<size_t>(count);
    }
    std::string buffer;
    char chunk[16384];
    int iExit = kExitFailed;
    for (;;) {
        size_t newline = 0;
        while ((newline = buffer.find('\n')) != std::string::npos) {
            const json answer = json::parse(buffer.substr(0, newline), nullptr, false);
            buffer.erase(0, newline + 1);
            if (!answer.is_object()) {
                output.Error("the service sent a line that is no answer");
                return kExitFailed;
            }
            if (PrintAnswer(output, answer, &iExit)) return iExit;
        }
        if (buffer.size() > kMaxAnswerLineBytes) {
            output.Error("the service sent an answer line past " + std::to_string(kMaxAnswerLineBytes) + " bytes");
            return kExitFailed;
        }
        // Waits for the service (which bounds every command it runs) or Ctrl-C, which ends
        // only this client: a dial it asked for goes on in the service.
        pollfd entry{fd, POLLIN, 0};
        const int timeoutMs = silentBoundMs == 0 || silentBoundMs > INT32_MAX ? -1 : static_cast<int>(silentBoundMs);
        const int ready = poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            if (Interrupted()) return kExitOk;
            continue;
        }
        if (ready == 0) {
            output.Error("the service said nothing for " + std::to_string(silentBoundMs) + " ms; giving up on its answer");
            return kExitFailed;
        }
        const ssize_t count = recv(fd, chunk, sizeof(chunk), 0);
        if (count < 0 && errno == EINTR) {
            if (Interrupted()) return kExitOk;
            continue;
        }
        if (count <= 0) {
            output.Error(iSendError != 0
                             ? std::string("cannot send the request to the service: ") + std::strerror(iSendError)
                             : std::string("the service closed the connection before its answer"));
            return kExitFailed;
        }
        buffer.append(chunk, static_cast<size_t>(count));
    }
}

}  // namespace dialup_host
