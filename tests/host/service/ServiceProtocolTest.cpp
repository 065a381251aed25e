// The service's request reader and answer lines, and its [service] settings: what a client
// line may hold, at and past its bounds.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HostSettings.h"
#include "ServiceProtocol.h"

namespace dialup_host {
namespace {

using nlohmann::json;

struct SRequestCase {
    const char* pszName;
    std::string strLine;
    bool bOk;
    const char* pszWhy;  // part of the refusal; the command taken when bOk
};

const SRequestCase kRequestCases[] = {
    {"connect", R"({"id": 1, "command": "connect", "profile": "UMTS", "persist": true, "retry": 1000})", true, "connect"},
    {"retry past its bound", R"({"command": "connect", "profile": "UMTS", "retry": 1001})", false, "retry: not a value"},
    {"retry negative", R"({"command": "connect", "profile": "UMTS", "retry": -1})", false, "retry: not a value"},
    {"retry a fraction", R"({"command": "connect", "profile": "UMTS", "retry": 1.5})", false, "retry: not a value"},
    {"persist not a bool", R"({"command": "connect", "profile": "UMTS", "persist": 1})", false, "persist: not a value"},
    {"no profile", R"({"command": "connect"})", false, "connect: profile: missing"},
    {"disconnect without profile", R"({"command": "disconnect"})", true, "disconnect"},
    {"cancel with a field", R"({"command": "cancel", "profile": "UMTS"})", false, "cancel: unknown field: profile"},
    {"events for 0", R"({"command": "events", "for_ms": 0})", false, "for_ms: not a value"},
    {"events for the most", R"({"command": "events", "for_ms": 4294967295})", true, "events"},
    {"events past the most", R"({"command": "events", "for_ms": 4294967296})", false, "for_ms: not a value"},
    {"error-text number", R"({"command": "error-text", "number": 691})", true, "error-text"},
    {"error-text text", R"({"command": "error-text", "number": "0x2b3"})", true, "error-text"},
    {"error-text without number", R"({"command": "error-text"})", false, "number: missing"},
    {"id an object", R"({"id": {}, "command": "status"})", false, "id: expected"},
    {"a value nested", R"({"command": "status", "x": [[1]]})", false, "nested deeper"},
    {"id a fraction", R"({"id": 1.5, "command": "status"})", false, "id: expected"},
    {"command a number", R"({"command": 7})", false, "command: missing, or not a string"},
    {"unknown command", R"({"command": "shell"})", false, "unknown command: shell"},
    {"empty line", "", false, "not JSON"},
    {"two objects", R"({"command": "status"} {"command": "status"})", false, "not JSON"},
    {"a string", R"("status")", false, "not a JSON object"},
    {"invalid UTF-8", "{\"command\": \"connect\", \"profile\": \"\xff\"}", false, "not JSON"},
    {"unclosed depth", "[[[[[[[[[[[[[[[[[[[[", false, "nested deeper"},
    {"brackets in a string", R"({"command": "connect", "profile": "[[[{{{"})", true, "connect"},
};

TEST(ServiceProtocol, TakesKnownRequestsAndSaysWhyItRefusesTheRest) {
    for (const SRequestCase& c : kRequestCases) {
        SCOPED_TRACE(c.pszName);
        SRequest request;
        std::string why;
        EXPECT_EQ(ParseRequest(c.strLine, &request, &why), c.bOk) << why;
        if (c.bOk) {
            EXPECT_EQ(request.strCommand, c.pszWhy);
            EXPECT_TRUE(why.empty());
        } else {
            EXPECT_NE(why.find(c.pszWhy), std::string::npos) << why;
        }
    }
}

TEST(ServiceProtocol, KeepsTheIdOfARefusedRequest) {
    SRequest request;
    std::string why;
    EXPECT_FALSE(ParseRequest(R"({"id": "mine", "command": "reboot"})", &request, &why));
    EXPECT_EQ(request.id, "mine");
}

TEST(ServiceProtocol, TheLineBoundIsItsLengthWithoutTheNewline) {
    const std::string prefix = R"({"command": "disconnect", "profile": ")";
    for (const size_t size : {kMaxRequestLineBytes - 1, kMaxRequestLineBytes, kMaxRequestLineBytes + 1}) {
        SCOPED_TRACE(size);
        const std::string line = prefix + std::string(size - prefix.size() - 2, 'p') + "\"}";
        ASSERT_EQ(line.size(), size);
        SRequest request;
        std::string why;
        const bool bOk = ParseRequest(line, &request, &why);
        EXPECT_EQ(bOk, size <= kMaxRequestLineBytes) << why;
        if (!bOk) {
            EXPECT_NE(why.find("longer than 65536 bytes"), std::string::npos) << why;
        }
    }
}

TEST(ServiceProtocol, AnAnswerIsOneJsonLineWhateverItsText) {
    const json object{{"result", "status"}, {"ok", true}};
    const std::string line = AnswerLine(7, "result", &object, "line one\nline two \xff");
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    const json answer = json::parse(line);
    EXPECT_EQ(answer["id"], 7);
    EXPECT_EQ(answer["kind"], "result");
    EXPECT_EQ(answer["object"], object);
    EXPECT_EQ(answer["text"], "line one\nline two \xEF\xBF\xBD");
    EXPECT_EQ(json::parse(EndLine("x", false, 2)), (json{{"id", "x"}, {"kind", "end"}, {"ok", false}, {"exit", 2}}));
}

struct SServiceKeyCase {
    const char* pszKey;
    const char* pszValue;
    bool bOk;
};

TEST(ServiceSettings, ChecksEveryKey) {
    const SServiceKeyCase cases[] = {
        {"socket", "/run/x/socket", true}, {"socket", "run/socket", false}, {"socket", "", false},
        {"group", "dialout", true},        {"max_clients", "0", false},     {"max_clients", "1", true},
        {"max_clients", "1024", true},     {"max_clients", "1025", false},  {"client_queue_bytes", "1023", false},
        {"client_queue_bytes", "1024", true}, {"client_queue_bytes", "67108864", true},
        {"client_queue_bytes", "67108865", false}, {"hang_up", "true", false},
    };
    for (const SServiceKeyCase& c : cases) {
        SCOPED_TRACE(std::string(c.pszKey) + " = " + c.pszValue);
        SServiceConfig config;
        std::string why;
        EXPECT_EQ(SetServiceKey(config, c.pszKey, c.pszValue, &why), c.bOk) << why;
    }
}

}  // namespace
}  // namespace dialup_host
