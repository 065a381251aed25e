// The service's protocol: JSON lines over a Unix-domain stream socket. A client writes one
// request object per line; the service answers each with lines that carry the request's id:
// what the command prints (events, its result, commentary, errors) and last an "end" line with
// the exit status the command would have. README.md ("dialup-host as a service") has every
// command, field and error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace dialup_host {

// A request line longer than this is refused and its connection closed: nothing a client
// sends may make the service hold more.
constexpr size_t kMaxRequestLineBytes = 64 * 1024;

struct SRequest {
    nlohmann::json id;         // as the client gave it (a string or an integer), else null
    // connect, disconnect, cancel, status, devices, events, error-text; unplug and replug steer
    // the simulated modem
    std::string strCommand;
    std::string strProfile;    // connect (required), disconnect (optional)
    bool bPersist = false;     // connect
    bool bNoWait = false;      // connect
    uint32_t nRetries = 0;     // connect
    std::string strNumber;     // error-text
    uint32_t nForMs = 0;       // events; 0: until the client goes
};

// Parses one request line (without its newline). False with *pWhy for anything but a JSON
// object of known fields with values of their kind; pRequest->id is filled whenever the line
// had a usable one, so that even a refusal can be tied to its request.
bool ParseRequest(const std::string& strLine, SRequest* pRequest, std::string* pWhy);

// Whether a command changes a connection: the service traces its peer beside it.
bool ChangesConnection(const std::string& strCommand);

// One answer line (with its newline). enKind: "event", "result", "info", "error", "end",
// "dropped", "refused".
std::string AnswerLine(const nlohmann::json& id, const char* pszKind, const nlohmann::json* pObject,
                       const std::string& strText);
std::string EndLine(const nlohmann::json& id, bool bOk, int iExit);

}  // namespace dialup_host
