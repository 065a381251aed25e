// Parses a fuzzed line as a request of dialup-host's service, which any client may send, and
// checks that a request taken is one the service knows, that what it took survives being
// written out and read again, and that an answer line about it is always one JSON line.
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "ServiceProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using nlohmann::json;
    const std::string line(reinterpret_cast<const char*>(data), size);
    dialup_host::SRequest request;
    std::string why;
    const bool bTaken = dialup_host::ParseRequest(line, &request, &why);
    FUZZ_CHECK(bTaken == why.empty());
    FUZZ_CHECK(!bTaken || line.size() <= dialup_host::kMaxRequestLineBytes);
    FUZZ_CHECK(request.id.is_null() || request.id.is_string() || request.id.is_number_integer());
    // The refusal is shown to the client: bounded, whatever the line held.
    FUZZ_CHECK(why.size() < 512);
    const std::string answer = dialup_host::AnswerLine(request.id, "error", nullptr, why + line.substr(0, 256));
    FUZZ_CHECK(!answer.empty() && answer.back() == '\n' && answer.find('\n') == answer.size() - 1);
    FUZZ_CHECK(json::parse(answer, nullptr, false).is_object());
    if (!bTaken) return 0;
    json again{{"command", request.strCommand}};
    if (!request.id.is_null()) again["id"] = request.id;
    if (request.strCommand == "connect") {
        again["profile"] = request.strProfile;
        again["persist"] = request.bPersist;
        again["no_wait"] = request.bNoWait;
        again["retry"] = request.nRetries;
    } else if (request.strCommand == "disconnect") {
        again["profile"] = request.strProfile;
    } else if (request.strCommand == "error-text") {
        again["number"] = request.strNumber;
    } else if (request.strCommand == "events" && request.nForMs != 0) {
        again["for_ms"] = request.nForMs;
    }
    dialup_host::SRequest second;
    std::string secondWhy;
    // Invalid UTF-8 is refused by the parser already, so the dump cannot throw.
    FUZZ_CHECK(dialup_host::ParseRequest(again.dump(), &second, &secondWhy));
    FUZZ_CHECK(second.strCommand == request.strCommand && second.strProfile == request.strProfile &&
               second.bPersist == request.bPersist && second.bNoWait == request.bNoWait &&
               second.nRetries == request.nRetries && second.strNumber == request.strNumber &&
               second.nForMs == request.nForMs && second.id == request.id);
    return 0;
}
