/*
 * Turns one line of client text into a checked SRequest, and answers into JSON lines. ParseRequest
 * goes from cheap checks to precise ones: length, nesting depth, JSON syntax, id, command, then
 * each field against the set its command allows. It stops at the first failure with a reason for
 * the client. The functions keep no state between calls beyond constant tables, so they need no
 * lock. A new command has to be entered in IsCommand, and in FieldsOf if it takes fields, before a
 * request for it gets through.
 */
#include "ServiceProtocol.h"

#include <set>

#include "Redial.h"

namespace dialup_host {

namespace {

using nlohmann::json;

// Requests are flat objects: anything nested deeper is refused before the parser builds it.
constexpr int kMaxDepth = 2;

// Counts open braces and brackets outside strings. {"id":[1]} reaches depth 2 and passes, to be
// refused later for its type; {"id":[[1]]} reaches 3 and is stopped here.
bool NestsTooDeep(const std::string& strLine) {
    int depth = 0;
    bool bInString = false;
    bool bEscape = false;
    for (const char c : strLine) {
        if (bInString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets inside text are not counted.
            if (bEscape) {
                bEscape = false;
            } else if (c == '\\') {
                bEscape = true;
            } else if (c == '"') {
                bInString = false;
            }
            continue;
        }
        if (c == '"') {
            bInString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxDepth) return true;
        } else if (c == '}' || c == ']') {
            // A stray closer can take the depth below zero; that does no harm, because the parser
            // rejects the line at that closer.
            --depth;
        }
    }
    return false;
}

// A command without a set of its own gets the empty one, so any field besides id and command is
// refused for it. The references stay valid because the sets are static.
const std::set<std::string>& FieldsOf(const std::string& strCommand) {
    static const std::set<std::string> s_none;
    static const std::set<std::string> s_connect = {"profile", "persist", "no_wait", "retry"};
    static const std::set<std::string> s_disconnect = {"profile"};
    static const std::set<std::string> s_errorText = {"number"};
    static const std::set<std::string> s_events = {"for_ms"};
    if (strCommand == "connect") return s_connect;
    if (strCommand == "disconnect") return s_disconnect;
    if (strCommand == "error-text") return s_errorText;
    if (strCommand == "events") return s_events;
    return s_none;
}

bool IsCommand(const std::string& strCommand) {
    static const std::set<std::string> s_commands = {"connect", "disconnect", "cancel",     "status", "devices",
                                                     "events",  "error-text", "unplug",     "replug"};
    return s_commands.count(strCommand) != 0;
}

// Accepts whole numbers from 0 to max and leaves *pValue untouched otherwise. The parser stores
// 1.0 as a floating-point number, so it is refused, as is -1.
bool ReadUnsigned(const json& value, uint32_t max, uint32_t* pValue) {
    if (!value.is_number_integer()) return false;
    // Compared at 64 bits before narrowing: 4294967296 would otherwise become 0 in 32 bits and
    // pass.
    if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        if (n > max) return false;
        *pValue = static_cast<uint32_t>(n);
        return true;
    }
    const int64_t n = value.get<int64_t>();
    if (n < 0 || static_cast<uint64_t>(n) > max) return false;
    *pValue = static_cast<uint32_t>(n);
    return true;
}

}  // namespace

bool ChangesConnection(const std::string& strCommand) {
    return strCommand == "connect" || strCommand == "disconnect" || strCommand == "cancel";
}

bool ParseRequest(const std::string& strLine, SRequest* pRequest, std::string* pWhy) {
    *pRequest = SRequest();
    if (strLine.size() > kMaxRequestLineBytes) {
        *pWhy = "the request line is longer than " + std::to_string(kMaxRequestLineBytes) + " bytes";
        return false;
    }
    // Has to come before the parse, since its purpose is to keep deep nesting from being built.
    if (NestsTooDeep(strLine)) {
        *pWhy = "malformed request: nested deeper than a request is";
        return false;
    }
    const json request = json::parse(strLine, nullptr, false);
    if (request.is_discarded()) {
        *pWhy = "malformed request: not JSON";
        return false;
    }
    if (!request.is_object()) {
        *pWhy = "malformed request: not a JSON object";
        return false;
    }
    // Read ahead of the command and the fields so that their refusals carry the id. An explicit
    // null is refused, while a missing id is allowed and stays null.
    const auto itId = request.find("id");
    if (itId != request.end()) {
        if (!itId->is_string() && !itId->is_number_integer()) {
            *pWhy = "id: expected a string or an integer";
            return false;
        }
        pRequest->id = *itId;
    }
    const auto itCommand = request.find("command");
    if (itCommand == request.end() || !itCommand->is_string()) {
        *pWhy = "command: missing, or not a string";
        return false;
    }
    pRequest->strCommand = itCommand->get<std::string>();
    // The name is cut to 64 bytes in the reason, so a huge one is not echoed back. A cut through a
    // multi-byte character is mended by AnswerLine.
    if (!IsCommand(pRequest->strCommand)) {
        *pWhy = "unknown command: " + pRequest->strCommand.substr(0, 64) +
                " (known: connect, disconnect, cancel, status, devices, events, error-text, unplug, replug)";
        return false;
    }
    const std::set<std::string>& fields = FieldsOf(pRequest->strCommand);
    for (auto it = request.begin(); it != request.end(); ++it) {
        const std::string& key = it.key();
        if (key == "id" || key == "command") continue;
        if (fields.count(key) == 0) {
            *pWhy = pRequest->strCommand + ": unknown field: " + key.substr(0, 64);
            return false;
        }
        const json& value = it.value();
        bool bOk = true;
        if (key == "profile") {
            bOk = value.is_string();
            if (bOk) pRequest->strProfile = value.get<std::string>();
        } else if (key == "persist" || key == "no_wait") {
            bOk = value.is_boolean();
            if (bOk) (key == "persist" ? pRequest->bPersist : pRequest->bNoWait) = value.get<bool>();
        } else if (key == "retry") {
            bOk = ReadUnsigned(value, kMaxRetryAttempts, &pRequest->nRetries);
        } else if (key == "for_ms") {
            // An explicit 0 is refused because 0 in nForMs stands for no time limit, which a
            // client asks for by leaving the field out.
            bOk = ReadUnsigned(value, UINT32_MAX, &pRequest->nForMs) && pRequest->nForMs != 0;
        } else if (key == "number") {
            bOk = value.is_string() || value.is_number_integer();
            // Both forms end up as text: the integer 691 and the string "691" give the same
            // strNumber.
            if (bOk) pRequest->strNumber = value.is_string() ? value.get<std::string>() : value.dump();
        }
        if (!bOk) {
            *pWhy = pRequest->strCommand + ": " + key + ": not a value of its kind";
            return false;
        }
    }
    // The loop sees just the fields that are present, so a required one that is missing has to be
    // looked for separately.
    if (pRequest->strCommand == "connect" && request.find("profile") == request.end()) {
        *pWhy = "connect: profile: missing";
        return false;
    }
    if (pRequest->strCommand == "error-text" && request.find("number") == request.end()) {
        *pWhy = "error-text: number: missing";
        return false;
    }
    return true;
}

std::string AnswerLine(const json& id, const char* pszKind, const json* pObject, const std::string& strText) {
    json line{{"id", id}, {"kind", pszKind}};
    if (pObject != nullptr) line["object"] = *pObject;
    if (!strText.empty()) line["text"] = strText;
    // Text that is not valid UTF-8 gets replacement characters, where the default would throw.
    // Newlines inside strings are escaped, so an answer stays one line.
    return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// The default strict dump is enough: the id came through the parser, which rejects invalid UTF-8,
// or is null.
std::string EndLine(const json& id, bool bOk, int iExit) {
    return json{{"id", id}, {"kind", "end"}, {"ok", bOk}, {"exit", iExit}}.dump() + "\n";
}

}  // namespace dialup_host
