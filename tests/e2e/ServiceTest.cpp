// dialup-host serve with real sockets and real client processes, on the simulator under the
// virtual clock: several clients at once, clients that misbehave, who may connect, a stale and
// a live socket, and the service stopped by SIGTERM or killed and started again.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HostRun.h"

namespace dialup_e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The real-time limit for one wait, in milliseconds. The service runs on virtual time, so a
// passing test comes nowhere near it; it is there to turn a hang into a failure.
constexpr int kBoundMs = 30000;

bool Contains(const std::string& strText, const std::string& strPart) {
    return strText.find(strPart) != std::string::npos;
}

// strServiceLines lands inside the [service] section, just before [host], so each line in it must
// end with a newline. A missing one would join the last setting to the "[host]" header.
std::string Settings(const std::string& strSocket, const std::string& strServiceLines = std::string()) {
    return "[service]\nsocket = " + strSocket + "\n" + strServiceLines +
           "[host]\ndefault_profile = UMTS\nnotice_answer = false\n"
           "[profile:UMTS]\nphone_number = *99#\napn = internet\n"
           "[profile:CDMA]\nphone_number = #777\n"
           "[modem]\n";
}

// One `dialup-host serve` child; its stdout and stderr are read as they come, so that its
// output never fills a pipe.
class CServiceProcess {
public:
    CServiceProcess(const std::string& strSettings, const std::vector<std::string>& listExtra = {}) {
        int out[2];
        // The pipe's own descriptors close at exec, so programs started while this service lives
        // do not hold them. The copies dup2 makes lack that flag and survive as the service's
        // stdout and stderr. Both go into the one pipe, so Output() holds the two streams in the
        // order they were written.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            std::vector<std::string> args = {HostProgram(), "--settings", strSettings, "--virtual-time", "--json"};
            args.insert(args.end(), listExtra.begin(), listExtra.end());
            args.push_back("serve");
            std::vector<char*> argv;
            for (std::string& arg : args) argv.push_back(&arg[0]);
            argv.push_back(nullptr);
            if (chdir(RepoDir().c_str()) != 0) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The reader sees the end of the pipe only when no write end is left open, so the parent
        // gives up its own before the thread starts.
        close(out[1]);
        m_iFd = out[0];
        // Started in the body and not in the initializer list, because the mutex, the condition
        // variable and the text are declared after m_reader and would not exist yet.
        m_reader = std::thread([this] {
            char buffer[4096];
            for (;;) {
                // Read without the lock, so that WaitFor and Output can look at the text while the
                // service is silent.
                const ssize_t count = read(m_iFd, buffer, sizeof(buffer));
                std::lock_guard<std::mutex> lock(m_mutex);
                if (count <= 0) {
                    // The end of the pipe stands for the end of the process. Waiters are woken for
                    // this too, or they would sit out their whole bound after a service that died
                    // early.
                    m_bEnded = true;
                    m_cv.notify_all();
                    return;
                }
                m_strOutput.append(buffer, static_cast<size_t>(count));
                m_cv.notify_all();
            }
        });
    }
    ~CServiceProcess() {
        // A test that fails an ASSERT returns with the service still running, so it is killed
        // here. m_bReaped guards the signal: once waited for, the pid may belong to another
        // process. The descriptor is closed last because the reader thread uses it until it is
        // joined.
        if (m_pid > 0 && !m_bReaped) {
            kill(m_pid, SIGKILL);
            Wait();
        }
        if (m_reader.joinable()) m_reader.join();
        close(m_iFd);
    }

    // Until the output holds the text (or the process ended); false at the bound.
    bool WaitFor(const std::string& strText, int iTimeoutMs = kBoundMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Searches the output from its very beginning, so a text printed before the call counts at
        // once. To wait for a repeat, a test needs a text that has not come yet. The second
        // Contains decides the result, since the wait also ends when the process does.
        return m_cv.wait_for(lock, std::chrono::milliseconds(iTimeoutMs),
                             [&] { return Contains(m_strOutput, strText) || m_bEnded; }) &&
               Contains(m_strOutput, strText);
    }
    bool WaitListening() { return WaitFor("\"listening\":true"); }
    std::string Output() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strOutput;
    }
    void Signal(int iSignal) { kill(m_pid, iSignal); }
    // The exit status (128 + signal for a signal); -1 when it did not end within the bound.
    int Wait() {
        {
            // The lock is released before the join: the reader needs the same mutex to record the
            // end, and joining with it held could wait forever. At the bound the child is killed,
            // so that waitpid returns; the status is then that of SIGKILL, 128 + 9 = 137.
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_cv.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return m_bEnded; })) {
                kill(m_pid, SIGKILL);
            }
        }
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_bReaped = true;
        if (m_reader.joinable()) m_reader.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
    int m_iFd = -1;
    bool m_bReaped = false;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_strOutput;
    bool m_bEnded = false;
};

// A client of our own on the socket, to send what the program never would.
class CRawClient {
public:
    explicit CRawClient(const std::string& strSocket) {
        // A failed connect is only recorded. Tests check Connected(), or notice it when their
        // first Send or answer fails.
        m_iFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure starts zeroed and the last byte is never written, so the path stays
        // terminated even when it is cut to fit.
        std::strncpy(address.sun_path, strSocket.c_str(), sizeof(address.sun_path) - 1);
        m_bConnected = connect(m_iFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~CRawClient() { Close(); }
    bool Connected() const { return m_bConnected; }
    void Close() {
        // Setting -1 makes a second call harmless. A test may close early to free its place, and
        // the destructor then must not close a descriptor number that has since been given to
        // something else.
        if (m_iFd >= 0) close(m_iFd);
        m_iFd = -1;
    }
    bool Send(const std::string& strBytes) {
        size_t sent = 0;
        while (sent < strBytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the service into a false return instead of a SIGPIPE that ends
            // the test program. No newline is added: the caller decides where a line ends, which
            // the half-line and endless-line checks depend on.
            const ssize_t count = send(m_iFd, strBytes.data() + sent, strBytes.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) return false;
            sent += static_cast<size_t>(count);
        }
        return true;
    }
    // The next line as JSON; null at the end of the connection or the bound.
    json Next(int iTimeoutMs = kBoundMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
        for (;;) {
            // One recv can bring several lines or a piece of one. Whole lines are handed out
            // first, and whatever follows the newline stays in m_strBuffer for the next call, so
            // the socket is read only when no complete line is waiting.
            const size_t newline = m_strBuffer.find('\n');
            if (newline != std::string::npos) {
                const std::string line = m_strBuffer.substr(0, newline);
                m_strBuffer.erase(0, newline + 1);
                // Parsing without exceptions gives a "discarded" value for a line that is not
                // JSON. That is neither an object nor null, so is_object() rejects it, while
                // is_null() means only the end of the connection, an error or the bound.
                return json::parse(line, nullptr, false);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return json();
            pollfd entry{m_iFd, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(left)) <= 0) return json();
            char buffer[65536];
            const ssize_t count = recv(m_iFd, buffer, sizeof(buffer), 0);
            if (count <= 0) return json();
            m_strBuffer.append(buffer, static_cast<size_t>(count));
        }
    }
    // Every line up to and with the "end" line of the request with this id.
    std::vector<json> UntilEnd(const json& id) {
        std::vector<json> lines;
        for (;;) {
            json line = Next();
            // Returns what came so far when the answers stop, so a caller must look for the "end"
            // line itself. The time limit applies to each line and not to the whole answer.
            if (!line.is_object()) return lines;
            lines.push_back(line);
            // A line without an id compares as null here, so asking for null finds the end of a
            // request whose id the service did not take. Lines that belong to other requests are
            // gathered too.
            if (line.value("kind", "") == "end" && line["id"] == id) return lines;
        }
    }

private:
    int m_iFd = -1;
    bool m_bConnected = false;
    std::string m_strBuffer;
};

// The pointer leads into the caller's vector and is good only as long as that lives. Where a
// temporary is passed, as in FindKind(client.UntilEnd(10), ...), the result may only be compared
// with null.
const json* FindKind(const std::vector<json>& lines, const std::string& strKind) {
    for (const json& line : lines) {
        if (line.value("kind", "") == strKind) return &line;
    }
    return nullptr;
}

// Each test gets a fresh directory and so a socket of its own. Services and clients are locals of
// the test body, so they are gone before m_dir removes the directory under them.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { m_strSocket = m_dir.Path() + "/dialup.socket"; }
    std::string WriteSettings(const std::string& strServiceLines = std::string()) {
        return m_dir.Write("dialup.ini", Settings(m_strSocket, strServiceLines));
    }
    SRunResult Client(const std::string& strSettings, const std::vector<std::string>& listArgs,
                      const SRunOptions& options = SRunOptions()) {
        std::vector<std::string> args = {HostProgram(), "--settings", strSettings, "--service"};
        args.insert(args.end(), listArgs.begin(), listArgs.end());
        // The caller's iTimeoutMs is replaced by kBoundMs; its other options, such as the
        // interrupt texts, are kept.
        SRunOptions bounded = options;
        bounded.iTimeoutMs = kBoundMs;
        return RunHost(args, bounded);
    }
    CTempDir m_dir;
    std::string m_strSocket;
};

TEST_F(ServiceTest, ClientsAtOnceSeeOneAnother) {
    const std::string settings = WriteSettings();
    const std::string trace = m_dir.Path() + "/service.trace";
    CServiceProcess service(settings, {"--trace", trace});
    ASSERT_TRUE(service.WaitListening()) << service.Output();

    // The third client follows the events before anything is dialled.
    CRawClient follower(m_strSocket);
    ASSERT_TRUE(follower.Connected());
    ASSERT_TRUE(follower.Send("{\"id\": \"watch\", \"command\": \"events\"}\n"));
    // The first answer is read before the dial begins: it shows that the service has taken the
    // request. Connecting earlier could let the first events pass unseen.
    const json following = follower.Next();
    ASSERT_EQ(following.value("kind", ""), "info") << following.dump();

    const SRunResult connect = Client(settings, {"--json", "connect", "UMTS"});
    EXPECT_EQ(connect.iExit, 0) << connect.strStderr;
    EXPECT_TRUE(Contains(connect.strStdout, "\"result\":\"connect\"")) << connect.strStdout;
    EXPECT_TRUE(Contains(connect.strStdout, "\"text\":\"7523\"")) << connect.strStdout;

    // The link stays up after the connect's client has gone: another client sees it.
    const SRunResult status = Client(settings, {"--json", "status"});
    EXPECT_EQ(status.iExit, 0) << status.strStderr;
    const json statusResult = json::parse(status.strStdout, nullptr, false);
    ASSERT_TRUE(statusResult.is_object()) << status.strStdout;
    ASSERT_EQ(statusResult["connections"].size(), 1u) << status.strStdout;
    EXPECT_EQ(statusResult["connections"][0]["profile"], "UMTS");
    EXPECT_EQ(statusResult["connections"][0]["state"], 1);

    // The follower saw the same dial, tied to its own request.
    bool bSawConnected = false;
    bool bSawDialled = false;
    // The two sightings may come in either order among other events, so each has its own flag.
    // Next returns null at its bound or when the connection ends, and the assertion then leaves
    // the loop.
    while (!(bSawConnected && bSawDialled)) {
        const json event = follower.Next();
        ASSERT_TRUE(event.is_object()) << "the follower's events ended early";
        EXPECT_EQ(event["id"], "watch");
        const json& object = event["object"];
        bSawConnected = bSawConnected || (object.value("event", "") == "message" && object.value("text", "") == "7523");
        if (object.value("event", "") == "status") {
            for (const json& record : object["records"]) bSawDialled = bSawDialled || record.value("state", -1) == 8;
        }
    }

    // Text mode prints what the one-shot command prints.
    const SRunResult text = Client(settings, {"disconnect", "UMTS"});
    EXPECT_EQ(text.iExit, 0) << text.strStderr;
    EXPECT_TRUE(Contains(text.strStdout, "disconnected: UMTS")) << text.strStdout;
    const SRunResult after = Client(settings, {"status"});
    EXPECT_TRUE(Contains(after.strStdout, "connections: none")) << after.strStdout;
    // The peer of each request that changed a connection is in the service's record of it.
    for (const char* command : {"connect", "disconnect"}) {
        bool bTraced = false;
        for (const std::string& line : SplitLines(service.Output())) {
            // The output also carries stderr, so lines that are not JSON are expected and skipped.
            // The clients run under the same user as the test, which makes geteuid() the uid to
            // look for; the pid is not known here, only that it is above 0.
            const json info = json::parse(line, nullptr, false);
            bTraced = bTraced || (info.is_object() && info.value("info", "") == "request" &&
                                  info.value("command", "") == command && info.value("profile", "") == "UMTS" &&
                                  info.value("uid", -1) == static_cast<int>(geteuid()) && info.value("pid", 0) > 0);
        }
        EXPECT_TRUE(bTraced) << command << "\n" << service.Output();
    }

    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Output();
    // And in the trace, beside the plug-in's own lines.
    const std::string traced = ReadFile(trace);
    EXPECT_TRUE(Contains(traced, "dialup-host: service: request connect UMTS id 1 from pid ")) << traced;
    EXPECT_TRUE(Contains(traced, "dialup-host: service: request disconnect UMTS id 1 from pid ")) << traced;
}

TEST_F(ServiceTest, WithoutServiceSaysHowToStartOne) {
    const std::string settings = WriteSettings();
    for (const char* command : {"status", "devices", "cancel"}) {
        SCOPED_TRACE(command);
        const SRunResult run = Client(settings, {command});
        EXPECT_EQ(run.iExit, 1);
        EXPECT_TRUE(Contains(run.strStderr, "no service is listening on " + m_strSocket)) << run.strStderr;
        EXPECT_TRUE(Contains(run.strStderr, "dialup-host serve")) << run.strStderr;
    }
    // Exit 2 and not 1: "info" is turned down as a command, which must stay distinct from finding
    // no service to talk to.
    const SRunResult notServed = Client(settings, {"info"});
    EXPECT_EQ(notServed.iExit, 2) << notServed.strStderr;
}

TEST_F(ServiceTest, AServiceThatNeverAnswersIsGivenUpOnAfterTheClientsBound) {
    // A socket that takes the connection (its backlog) and never answers: a hung service.
    const int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_strSocket.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The kernel completes a connection as soon as it is in the backlog, so the client connects
    // and sends although nothing calls accept. Two clients come one after the other, well within
    // the backlog of 8.
    ASSERT_EQ(listen(silent, 8), 0);
    // 100 ms is far below the 30000 ms that Client allows, so it is the client itself that gives
    // up, and the message must name the configured value.
    const std::string settings = WriteSettings("client_wait_ms = 100\n");
    for (const char* command : {"status", "connect"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command};
        if (std::string(command) == "connect") args.push_back("UMTS");
        const SRunResult run = Client(settings, args);
        EXPECT_EQ(run.iExit, 1) << run.strStdout << run.strStderr;
        EXPECT_TRUE(Contains(run.strStderr, "the service said nothing for 100 ms; giving up on its answer"))
            << run.strStderr;
    }
    close(silent);
}

// id is the one expected in the answer and not always the one sent. Where the service refuses the
// line before it takes an id from it, null comes back: the too-deep case sends 2 and is answered
// with null. pszWhy needs to be only a part of the error text.
struct SBadRequest {
    const char* pszName;
    std::string strLine;
    json id;
    const char* pszWhy;
};

TEST_F(ServiceTest, BadRequestsAreRefusedAndTheServiceGoesOn) {
    const std::string settings = WriteSettings();
    CServiceProcess service(settings);
    ASSERT_TRUE(service.WaitListening()) << service.Output();
    const SBadRequest cases[] = {
        {"not json", "{\"id\": 1, \"command\": ", nullptr, "malformed request: not JSON"},
        {"not an object", "[1, 2]", nullptr, "not a JSON object"},
        {"too deep", "{\"id\": 2, \"command\": {\"a\": [1]}}", nullptr, "nested deeper"},
        {"unknown command", "{\"id\": 3, \"command\": \"reboot\"}", 3, "unknown command: reboot"},
        {"unknown field", "{\"id\": 4, \"command\": \"status\", \"verbose\": true}", 4, "status: unknown field: verbose"},
        {"wrong kind", "{\"id\": \"x\", \"command\": \"connect\", \"profile\": 7}", "x", "connect: profile: not a value"},
        {"missing profile", "{\"id\": 5, \"command\": \"connect\"}", 5, "connect: profile: missing"},
        {"retry out of range", "{\"id\": 6, \"command\": \"connect\", \"profile\": \"UMTS\", \"retry\": -1}", 6, "retry"},
        {"bad id", "{\"id\": [1], \"command\": \"status\"}", nullptr, "id: expected"},
        {"no command", "{\"id\": 7}", 7, "command: missing"},
        {"unknown profile", "{\"id\": 8, \"command\": \"connect\", \"profile\": \"Office\"}", 8, "unknown profile: Office"},
    };
    // One connection serves every case, so each answer also shows that the refusal before it left
    // the connection usable.
    CRawClient client(m_strSocket);
    ASSERT_TRUE(client.Connected());
    for (const SBadRequest& c : cases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_TRUE(client.Send(c.strLine + "\n"));
        // Reading up to the "end" line leaves nothing of this case in the buffer, where the next
        // one could take it for its own answer.
        const std::vector<json> lines = client.UntilEnd(c.id);
        const json* pError = FindKind(lines, "error");
        const json* pEnd = FindKind(lines, "end");
        ASSERT_NE(pError, nullptr);
        ASSERT_NE(pEnd, nullptr);
        EXPECT_TRUE(Contains(pError->value("text", ""), c.pszWhy)) << pError->dump();
        EXPECT_EQ((*pEnd)["exit"], 2);
        EXPECT_EQ((*pEnd)["ok"], false);
    }
    // Half a line that waits holds up nobody, and the same connection still works after.
    CRawClient half(m_strSocket);
    // There is no newline, so the service has no complete line yet. The rest follows after another
    // client has been served, and the two pieces must join into one request with id 9.
    ASSERT_TRUE(half.Send("{\"id\": 9, \"comm"));
    const SRunResult status = Client(settings, {"status"});
    EXPECT_EQ(status.iExit, 0) << status.strStderr;
    ASSERT_TRUE(half.Send("and\": \"status\"}\n"));
    const std::vector<json> finished = half.UntilEnd(9);
    ASSERT_NE(FindKind(finished, "result"), nullptr);
    ASSERT_TRUE(client.Send("{\"id\": 10, \"command\": \"status\"}\n"));
    ASSERT_NE(FindKind(client.UntilEnd(10), "result"), nullptr);

    // A line past the bound: at the bound it is parsed (and refused as a request); one byte
    // more and the connection is closed with the reason.
    for (const size_t size : {size_t(65536), size_t(65537)}) {
        SCOPED_TRACE(size);
        CRawClient big(m_strSocket);
        const std::string prefix = "{\"id\": 11, \"command\": \"status\", \"x\": \"";
        // The 2 stands for the closing quote and brace. The prefix is 38 characters, so for 65536
        // the filler is 65496 long: 38 + 65496 + 2 = 65536. The newline is not part of the counted
        // size.
        std::string line = prefix + std::string(size - prefix.size() - 2, 'a') + "\"}";
        ASSERT_EQ(line.size(), size);
        ASSERT_TRUE(big.Send(line + "\n"));
        const json first = big.Next();
        ASSERT_TRUE(first.is_object());
        // At exactly the bound the line still reaches the parser, which objects to the field "x".
        // One byte more gives the error, then its "end" line, then the end of the connection,
        // which Next reports as null.
        if (size == 65536) {
            EXPECT_TRUE(Contains(first.value("text", ""), "unknown field: x")) << first.dump();
        } else {
            EXPECT_TRUE(Contains(first.value("text", ""), "longer than 65536 bytes")) << first.dump();
            EXPECT_EQ(big.Next()["kind"], "end");
            EXPECT_TRUE(big.Next().is_null()) << "the connection stays open";
        }
    }
    // An endless line without a newline is cut off at the bound too, not held.
    CRawClient endless(m_strSocket);
    // The result of Send is ignored on purpose: the service may close the connection before it has
    // taken all 200000 bytes, and the send then fails.
    endless.Send(std::string(200000, 'x'));
    const json cut = endless.Next();
    EXPECT_TRUE(Contains(cut.value("text", ""), "longer than")) << cut.dump();

    const SRunResult still = Client(settings, {"error-text", "691"});
    EXPECT_EQ(still.iExit, 0);
    EXPECT_TRUE(Contains(still.strStdout, "691  ")) << still.strStdout;
    const SRunResult bad = Client(settings, {"error-text", "x9"});
    EXPECT_EQ(bad.iExit, 2);
    EXPECT_TRUE(Contains(bad.strStderr, "error-text: not a number")) << bad.strStderr;
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Output();
}

TEST_F(ServiceTest, AClientThatNeverReadsIsDroppedAndTheOthersGoOn) {
    // Above what one connect's answer puts in the queue at once, which its client reads.
    const std::string settings = WriteSettings("client_queue_bytes = 16384\n");
    CServiceProcess service(settings);
    ASSERT_TRUE(service.WaitListening()) << service.Output();
    CRawClient sleeper(m_strSocket);
    // Nothing is read from this client until the worker has finished, so its events pile up first
    // in the socket's buffer and then in the service's queue.
    ASSERT_TRUE(sleeper.Send("{\"id\": 1, \"command\": \"events\"}\n"));
    // Requests pipelined on one connection: each answered in order, with its own id.
    CRawClient worker(m_strSocket);
    std::string lines;
    // More events than the queue and the socket's buffer hold together.
    const int kCycles = 150;
    for (int i = 0; i < kCycles; ++i) {
        // Cycle i uses the ids 2i and 2i + 1, so 150 cycles cover 0 to 299 without a gap, and the
        // loop below can ask for them by counting. Cycle 0 connects as 0 and disconnects as 1.
        lines += "{\"id\": " + std::to_string(2 * i) + ", \"command\": \"connect\", \"profile\": \"UMTS\"}\n";
        lines += "{\"id\": " + std::to_string(2 * i + 1) + ", \"command\": \"disconnect\", \"profile\": \"UMTS\"}\n";
    }
    ASSERT_TRUE(worker.Send(lines));
    for (int i = 0; i < 2 * kCycles; ++i) {
        // UntilEnd stops at this id's "end" line, and the answers to later requests stay in the
        // client's buffer. That works because the service answers one connection's requests in
        // order.
        const std::vector<json> answer = worker.UntilEnd(i);
        const json* pEnd = FindKind(answer, "end");
        ASSERT_NE(pEnd, nullptr) << "request " << i << ": " << (answer.empty() ? std::string("nothing") : answer.back().dump()) << "\n" << service.Output();
        EXPECT_EQ((*pEnd)["exit"], 0) << "request " << i;
    }
    // The sleeper's last line says why it was dropped; then the connection ends.
    json last;
    // Events that were sent before the drop still come first, so the lines are read to the end and
    // only the last object is kept. The loop stops at the first value that is not an object,
    // normally the null of a closed connection.
    for (json line = sleeper.Next(); line.is_object(); line = sleeper.Next()) last = line;
    EXPECT_EQ(last.value("kind", ""), "dropped") << last.dump();
    EXPECT_TRUE(Contains(last.value("text", ""), "more than 16384 bytes")) << last.dump();
    const SRunResult status = Client(settings, {"status"});
    EXPECT_EQ(status.iExit, 0);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Output();
}

TEST_F(ServiceTest, AClientGoneDuringConnectLeavesTheDialToFinish) {
    const std::string settings = WriteSettings();
    CServiceProcess service(settings);
    ASSERT_TRUE(service.WaitListening()) << service.Output();
    {
        // The block ends straight after the send, and the destructor closes the socket with the
        // answer unread. From then on only the service's own output can show how the dial went.
        CRawClient leaver(m_strSocket);
        ASSERT_TRUE(leaver.Send("{\"id\": 1, \"command\": \"connect\", \"profile\": \"UMTS\"}\n"));
    }
    ASSERT_TRUE(service.WaitFor("\"text\":\"7523\"")) << service.Output();
    ASSERT_TRUE(service.WaitFor("\"state\":1")) << service.Output();
    const SRunResult status1 = Client(settings, {"status"});
    EXPECT_TRUE(Contains(status1.strStdout, "UMTS on Simulated Modem: 1 connected")) << status1.strStdout;
    // Takes the first link down, so that the status at the end can only show the one dialled by
    // the client that gets killed.
    ASSERT_EQ(Client(settings, {"disconnect"}).iExit, 0);
    // A client program killed as its dial reports its first step.
    SRunOptions kill;
    // RunHost watches the client's stdout for this text and sends SIGKILL to the client process
    // only; the service is a separate child and is not touched.
    kill.strInterruptOn = "opening port";
    kill.iInterruptSignal = SIGKILL;
    const SRunResult killed = Client(settings, {"connect", "UMTS"}, kill);
    // Under virtual time the dial can be over before the signal arrives, so both 137 (128 + 9) and
    // a normal 0 are accepted. UMTS must be listed as up in either case.
    EXPECT_TRUE(killed.iExit == 128 + SIGKILL || killed.iExit == 0) << killed.iExit;
    const SRunResult status = Client(settings, {"--json", "status"});
    ASSERT_EQ(status.iExit, 0) << status.strStderr;
    const json result = json::parse(status.strStdout, nullptr, false);
    ASSERT_TRUE(result.is_object()) << status.strStdout;
    std::vector<std::string> up;
    for (const json& connection : result["connections"]) up.push_back(connection.value("profile", ""));
    EXPECT_NE(std::find(up.begin(), up.end(), "UMTS"), up.end()) << status.strStdout;
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Output();
}

TEST_F(ServiceTest, ACancelFromAnotherClientDuringAConnectAgreesWithWhatFollows) {
    const std::string settings = WriteSettings();
    CServiceProcess service(settings);
    ASSERT_TRUE(service.WaitListening()) << service.Output();
    // The dial may end before the cancel reaches the plug-in (which then hangs the link up, or
    // finds nothing to do), or be stopped by it; either way the cancel and the status after it
    // must tell the same story.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CRawClient dialler(m_strSocket);
        CRawClient canceller(m_strSocket);
        ASSERT_TRUE(dialler.Send("{\"id\": \"dial\", \"command\": \"connect\", \"profile\": \"UMTS\"}\n"));
        // As soon as the dial has begun.
        for (json line = dialler.Next(); line.is_object(); line = dialler.Next()) {
            // The lines read here are used up, so the later UntilEnd("dial") returns only what
            // follows the start of the dial. Its "end" line is still to come, as the loop stops
            // before it.
            if (line.value("kind", "") == "event" && line["object"].value("text", "") == "7500") break;
        }
        ASSERT_TRUE(canceller.Send("{\"id\": \"stop\", \"command\": \"cancel\"}\n"));
        const std::vector<json> dial = dialler.UntilEnd("dial");
        const std::vector<json> cancel = canceller.UntilEnd("stop");
        const json* pDialEnd = FindKind(dial, "end");
        const json* pCancelEnd = FindKind(cancel, "end");
        ASSERT_NE(pDialEnd, nullptr);
        ASSERT_NE(pCancelEnd, nullptr);
        const SRunResult status = Client(settings, {"--json", "status"});
        const json listed = json::parse(status.strStdout, nullptr, false);
        ASSERT_TRUE(listed.is_object()) << status.strStdout;
        const bool bUp = listed["connections"].size() == 1;
        // The cancel succeeds exactly when no link is left, whether it stopped the dial or hung up
        // a finished one. If the link is still up, the cancel must have reported that it did
        // nothing.
        EXPECT_EQ((*pCancelEnd)["ok"], !bUp) << status.strStdout;
        // Checked in this direction only: a dial may well succeed and yet not be listed, when the
        // cancel came after it and hung the link up.
        if (!(*pDialEnd)["ok"].get<bool>()) {
            EXPECT_FALSE(bUp) << "a dial that failed is listed";
        }
        // The next round must start without a link, or its count of connections would include this
        // one.
        if (bUp) {
            ASSERT_EQ(Client(settings, {"disconnect"}).iExit, 0);
        }
    }
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Output();
}

TEST_F(ServiceTest, MaxClientsRefusesTheNextWithAReason) {
    const std::string settings = WriteSettings("max_clients = 2\n");
    CServiceProcess service(settings);
    ASSERT_TRUE(service.WaitListening()) << service.Output();
    CRawClient first(m_strSocket);
    CRawClient second(m_strSocket);
    // Both are accepted once they have an answer.
    ASSERT_TRUE(first.Send("{\"id\": 1, \"command\": \"status\"}\n"));
    // A successful connect shows no more than a place in the kernel's backlog. Only an answer
    // shows that the service itself has accepted the client and counts it towards max_clients.
    ASSERT_NE(FindKind(first.UntilEnd(1), "end"), nullptr);
    ASSERT_TRUE(second.Send("{\"id\": 1, \"command\": \"status\"}\n"));
    ASSERT_NE(FindKind(second.UntilEnd(1), "end"), nullptr);
    // The first two hold their places by staying connected, even though they are idle. The third
    // still gets a reason it can print, rather than just a closed connection.
    const SRunResult third = Client(settings, {"status"});
    EXPECT_EQ(third.iExit, 1);
    EXPECT_TRUE(Contains(third.strStderr, "2 clients are connected already ([service] max_clients)")) << third.strStderr;
    second.Close();
    // A place is free again once the service has seen the client go: the next answer tells.
    ASSERT_TRUE(first.Send("{\"id\": 2, \"command\": \"status\"}\n"));
    ASSERT_NE(FindKind(first.UntilEnd(2), "end"), nullptr);
    const SRunResult fourth = Client(settings, {"status"});
    EXPECT_EQ(fourth.iExit, 0) << fourth.strStderr;
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Output();
}

TEST_F(ServiceTest, ALiveSocketIsNeverTakenAStaleOneIs) {
    const std::string settings = WriteSettings();
    {
        CServiceProcess first(settings);
        ASSERT_TRUE(first.WaitListening()) << first.Output();
        // Same settings, so the same socket path. It is sent no signal: it has to give up by
        // itself with 1 while the first one keeps running.
        CServiceProcess second(settings);
        EXPECT_EQ(second.Wait(), 1) << second.Output();
        EXPECT_TRUE(Contains(second.Output(), "another service is running on " + m_strSocket)) << second.Output();
        // The first one still answers.
        EXPECT_EQ(Client(settings, {"status"}).iExit, 0);
        // SIGKILL leaves a process no chance to clean up, so the socket file stays behind with
        // nobody listening. That is the stale state the next service must recognise and replace.
        first.Signal(SIGKILL);
        EXPECT_EQ(first.Wait(), 128 + SIGKILL);
    }
    struct stat info {};
    // lstat looks at the path itself, so the check does not depend on anything being able to
    // connect to it.
    ASSERT_EQ(lstat(m_strSocket.c_str(), &info), 0) << "a killed service leaves its socket";
    CServiceProcess again(settings);
    ASSERT_TRUE(again.WaitListening()) << again.Output();
    EXPECT_TRUE(Contains(again.Output(), "\"info\":\"stale-socket\"")) << again.Output();
    EXPECT_EQ(Client(settings, {"status"}).iExit, 0);
    again.Signal(SIGTERM);
    EXPECT_EQ(again.Wait(), 0) << again.Output();
    EXPECT_NE(lstat(m_strSocket.c_str(), &info), 0) << "a stopped service removes its socket";

    // A path that is no socket is never removed.
    m_dir.Write("dialup.socket", "mine");
    CServiceProcess refused(settings);
    EXPECT_EQ(refused.Wait(), 1) << refused.Output();
    EXPECT_TRUE(Contains(refused.Output(), "is not a socket")) << refused.Output();
    EXPECT_EQ(ReadFile(m_strSocket), "mine");
}

TEST_F(ServiceTest, SigtermHangsUpAndExitsZero) {
    const std::string settings = WriteSettings();
    CServiceProcess service(settings);
    ASSERT_TRUE(service.WaitListening()) << service.Output();
    ASSERT_EQ(Client(settings, {"connect", "UMTS", "--persist"}).iExit, 0);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Output();
    // Taken after Wait has joined the reader, so the text is complete.
    const std::string output = service.Output();
    // Hung up (the state-0 record) before the plug-in went, which the teardown line tells.
    const size_t hungUp = output.find("\"state\":0");
    const size_t teardown = output.find("\"info\":\"teardown\"");
    EXPECT_NE(hungUp, std::string::npos) << output;
    // Needed beside the comparison: npos is the largest size_t, so a missing teardown line alone
    // would still let the "less than" pass.
    EXPECT_NE(teardown, std::string::npos) << output;
    EXPECT_LT(hungUp, teardown) << output;
    EXPECT_TRUE(Contains(output, "\"listening\":false")) << output;
}

TEST_F(ServiceTest, OnTheSimulatorHangUpOnStopFalseWarnsAndHangsUpAnyway) {
    // A simulated link cannot outlive the program: the service says so at start, and stops as
    // with the default.
    const std::string settings = WriteSettings("hang_up_on_stop = false\n");
    CServiceProcess service(settings);
    ASSERT_TRUE(service.WaitListening()) << service.Output();
    // The warning must already be there when the service reports that it listens, hence a plain
    // look at the output without a wait.
    EXPECT_TRUE(Contains(service.Output(), "\"warning\":\"links-end-with-the-program\"")) << service.Output();
    ASSERT_EQ(Client(settings, {"connect", "UMTS"}).iExit, 0);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Output();
    const std::string output = service.Output();
    EXPECT_TRUE(Contains(output, "\"hang_up\":\"UMTS\"")) << output;
    // Both sides are checked: the stop names UMTS as hung up, and nothing in the output claims
    // that a link was left up.
    EXPECT_FALSE(Contains(output, "\"leave_up\"")) << output;
    const size_t hungUp = output.find("\"state\":0");
    EXPECT_NE(hungUp, std::string::npos) << output;
    EXPECT_LT(hungUp, output.find("\"info\":\"teardown\"")) << output;
}

TEST_F(ServiceTest, TellsSystemdWhenReadyAndWhenStopping) {
    // The notification socket systemd gives a Type=notify unit, played by the test.
    const std::string notifyPath = m_dir.Path() + "/notify";
    const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, notifyPath.c_str(), sizeof(address.sun_path) - 1);
    // Bound before the service starts, so the address exists when the first message is sent.
    // Datagrams then wait in the socket until they are read.
    ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // One recv returns one datagram, so each call gives one whole notification. An empty string
    // means that none came within the bound.
    auto next = [notify]() {
        pollfd entry{notify, POLLIN, 0};
        if (poll(&entry, 1, kBoundMs) <= 0) return std::string();
        char buffer[4096];
        const ssize_t count = recv(notify, buffer, sizeof(buffer), 0);
        return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : std::string();
    };
    const std::string settings = WriteSettings();
    // The service inherits its environment at the fork inside the constructor, so the variable is
    // set just around it. It is removed again at once to keep it out of the client programs
    // started later, which copy this process's environment.
    setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
    CServiceProcess service(settings);
    unsetenv("NOTIFY_SOCKET");
    const std::string ready = next();
    EXPECT_TRUE(Contains(ready, "READY=1")) << ready;
    // Ready means the socket answers.
    EXPECT_EQ(Client(settings, {"status"}).iExit, 0);
    service.Signal(SIGTERM);
    const std::string stopping = next();
    EXPECT_TRUE(Contains(stopping, "STOPPING=1")) << stopping;
    EXPECT_EQ(service.Wait(), 0) << service.Output();
    // Kept open until the service has ended, so that a message sent during the stop still has a
    // receiver.
    close(notify);
}

// The number of times the service's output has this text.
size_t Count(const std::string& strText, const std::string& strPart) {
    size_t count = 0;
    // Each search starts one character after the last hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t at = strText.find(strPart); at != std::string::npos; at = strText.find(strPart, at + 1)) ++count;
    return count;
}

TEST_F(ServiceTest, AnAutoconnectProfileIsKeptUpUntilADisconnect) {
    // Written out here because Settings() adds lines only to [service], while this test needs one
    // in [host] and autoconnect in the profile.
    const std::string settings = m_dir.Write(
        "dialup.ini", "[service]\nsocket = " + m_strSocket +
                          "\n[host]\nretry_first_wait_ms = 1000\n[profile:UMTS]\nphone_number = *99#\napn = internet\n"
                          "autoconnect = true\n[modem]\n");
    CServiceProcess service(settings);
    ASSERT_TRUE(service.WaitListening()) << service.Output();
    // Dialled at the start, without a request.
    ASSERT_TRUE(service.WaitFor("\"info\":\"autoconnect\"")) << service.Output();
    const SRunResult up = Client(settings, {"status"});
    EXPECT_TRUE(Contains(up.strStdout, "UMTS on Simulated Modem: 1 connected")) << up.strStdout;
    // The modem goes and comes back: the link is dialled again.
    ASSERT_EQ(Client(settings, {"unplug"}).iExit, 0);
    ASSERT_EQ(Client(settings, {"replug"}).iExit, 0);
    // The status is asked only after this line, since the dial that follows a replug belongs to no
    // request whose answer could be waited for.
    ASSERT_TRUE(service.WaitFor("\"what\":\"up\"")) << service.Output();
    const SRunResult again = Client(settings, {"status"});
    EXPECT_TRUE(Contains(again.strStdout, "UMTS on Simulated Modem: 1 connected")) << again.strStdout;
    // After a disconnect it stays down, even when the modem appears again.
    ASSERT_EQ(Client(settings, {"disconnect", "UMTS"}).iExit, 0);
    // The text marks the start of a dial, so its count is the number of dials so far. It is taken
    // after the disconnect and must not have grown by the end.
    const size_t dials = Count(service.Output(), "\"text\":\"7500\"");
    ASSERT_EQ(Client(settings, {"unplug"}).iExit, 0);
    ASSERT_EQ(Client(settings, {"replug"}).iExit, 0);
    // Following the events for 5000 ms outlasts the first retry wait of 1000 ms, so a redial that
    // was still pending would come due in this time and raise the count.
    const SRunResult down = Client(settings, {"--json", "events", "--for", "5000"});
    EXPECT_EQ(down.iExit, 0);
    const SRunResult none = Client(settings, {"status"});
    EXPECT_TRUE(Contains(none.strStdout, "connections: none")) << none.strStdout;
    EXPECT_EQ(Count(service.Output(), "\"text\":\"7500\""), dials) << service.Output();
    // A connect arms it again.
    ASSERT_EQ(Client(settings, {"connect", "UMTS"}).iExit, 0);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Output();
}

gid_t GroupId(const char* pszName) {
    const group* pEntry = getgrnam(pszName);
    // The largest gid_t value stands for "no such group"; callers must compare with it before
    // using the result.
    return pEntry != nullptr ? pEntry->gr_gid : static_cast<gid_t>(-1);
}

TEST_F(ServiceTest, TheSocketsModeAndGroupDecideWhoMayConnect) {
    // Only root can switch to another user with setpriv, and the group cases need a real group.
    // Without these the test is skipped, since it could show nothing.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 || GroupId("dialout") == static_cast<gid_t>(-1)) {
        GTEST_SKIP() << "needs root, setpriv and the dialout group to run clients as another user";
    }
    const gid_t dialout = GroupId("dialout");
    // Others must reach the socket's directory and read the settings for the check to be the
    // socket's alone.
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
    {
        // In a block of its own, so that this service is gone and the socket path is free before
        // the second one starts. Both use the same dialup.ini, which is written anew with the
        // group line below.
        const std::string settings = WriteSettings();
        CServiceProcess service(settings);
        ASSERT_TRUE(service.WaitListening()) << service.Output();
        struct stat info {};
        ASSERT_EQ(stat(m_strSocket.c_str(), &info), 0);
        // The mask drops the bits that give the file's type, leaving the permissions alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << "no group: only root";
        EXPECT_TRUE(Contains(service.Output(), "\"mode\":\"0600\"")) << service.Output();
        service.Signal(SIGTERM);
        EXPECT_EQ(service.Wait(), 0) << service.Output();
    }
    const std::string settings = WriteSettings("group = dialout\n");
    CServiceProcess service(settings);
    ASSERT_TRUE(service.WaitListening()) << service.Output();
    struct stat info {};
    ASSERT_EQ(stat(m_strSocket.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_EQ(info.st_gid, dialout);

    struct SPeerCase {
        const char* pszName;
        std::string strSetpriv;
        int iExit;
        const char* pszSays;
    };
    const std::string gid = std::to_string(dialout);
    // The same uid is used in each row and only the groups differ, so the outcome depends on
    // membership alone. The last two rows have the group once as the primary and once as a
    // supplementary one, and both must be let in.
    const SPeerCase cases[] = {
        {"outside the group", "--reuid=65534 --regid=65534 --clear-groups", 1, "refused this user"},
        {"group as the primary", "--reuid=65534 --regid=" + gid + " --clear-groups", 0, "connections: none"},
        {"group as a supplementary", "--reuid=65534 --regid=65534 --groups=" + gid, 0, "connections: none"},
    };
    for (const SPeerCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        const SRunResult run = RunShellLine("setpriv " + c.strSetpriv + " '" + HostProgram() + "' --settings '" +
                                            settings + "' --service status");
        EXPECT_EQ(run.iExit, c.iExit) << run.strStderr;
        // The refusal goes to stderr and the status to stdout, so the two are joined and one
        // expected text serves every row.
        EXPECT_TRUE(Contains(run.strStdout + run.strStderr, c.pszSays)) << run.strStdout << run.strStderr;
    }
    // With the mode opened by hand the service still checks the peer itself.
    ASSERT_EQ(chmod(m_strSocket.c_str(), 0666), 0);
    // The same user as in the first row, but now the file's mode lets the connection through. The
    // refusal must therefore come from the service, and its text differs from the one above, which
    // shows which of the two checks answered.
    const SRunResult through = RunShellLine("setpriv --reuid=65534 --regid=65534 --clear-groups '" + HostProgram() +
                                            "' --settings '" + settings + "' --service status");
    EXPECT_EQ(through.iExit, 1);
    EXPECT_TRUE(Contains(through.strStderr, "refused: uid 65534 is neither root nor in the service's group"))
        << through.strStderr;
    // Waited for rather than just looked up: the client can be gone before the service's own line
    // has come through the pipe to the reader thread.
    EXPECT_TRUE(service.WaitFor("\"info\":\"refused\"")) << service.Output();
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Output();
}

}  // namespace
}  // namespace dialup_e2e
