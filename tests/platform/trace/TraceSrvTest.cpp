/*
 * Checks the trace service from both ends: the sink that receives each line and the file that
 * receives them through a buffer. The sink tests need no file. The file tests open a path in a
 * temporary directory, trace, and read the file back, often while it is still open, to see when
 * buffered lines are written out. Parse takes a file line apart again, which lets the threaded
 * test prove that no line was torn, lost or reordered. Sink, open file and flush setting are
 * shared by the whole process, so each test has to undo what it set.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#if defined(_WIN32)
#include <direct.h>
#include <process.h>
#endif

#include "TestSupport.h"
#include "TraceSrv.h"

namespace {

// A fresh directory of this test's own; empty on failure.
std::string MakeTempDirectory() {
#if defined(_WIN32)
    // No mkdtemp on Windows: the process number and a counter make the name unique.
    static int s_nCounter = 0;
    // A name may be left over from an earlier run, so a failed attempt moves on to the next
    // counter value; after 100 failures the result is empty.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = ::testing::TempDir() + "trace_test_" + std::to_string(_getpid()) + "_" +
                                 std::to_string(++s_nCounter);
        if (_mkdir(path.c_str()) == 0) {
            return path;
        }
    }
    return std::string();
#else
    std::string pattern = ::testing::TempDir() + "trace_test_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated copy of
    // the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) != nullptr ? std::string(buffer.data()) : std::string();
#endif
}

// A file that does not exist reads as an empty string, so callers need no separate check for it.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    // getline drops the line feed and also returns a last line that lacks one.
    for (std::string line; std::getline(in, line);) {
#if defined(_WIN32)
        // Text files end their lines in CR LF there.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
#endif
        lines.push_back(line);
    }
    return lines;
}

bool Contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// A file line: "YYYY-MM-DD HH:MM:SS.mmm [thread] level module: text".
struct ParsedLine {
    // The other fields mean something only when this is true.
    bool bValid = false;
    int level = 0;
    std::string module;
    std::string text;
};

// Checks the fixed-width stamp first and then cuts the rest at its separators. The stamp shape is
// 25 characters long, so for a rest of "17] 3 PortMgr: opened" the thread number is at 25, the
// level at 29, the module at 31 and the text at 40. A line that does not fit comes back with
// bValid false.
ParsedLine Parse(const std::string& line) {
    ParsedLine parsed;
    const std::string kStampShape = "dddd-dd-dd dd:dd:dd.ddd [";
    if (line.size() < kStampShape.size()) {
        return parsed;
    }
    for (size_t i = 0; i < kStampShape.size(); ++i) {
        const bool bDigit = line[i] >= '0' && line[i] <= '9';
        // A d in the shape stands for any digit; every other character must match exactly.
        if (kStampShape[i] == 'd' ? !bDigit : line[i] != kStampShape[i]) {
            return parsed;
        }
    }
    size_t pos = kStampShape.size();
    const size_t threadStart = pos;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
        ++pos;
    }
    // At least one thread digit is required, and compare simply reports a difference if the line
    // ends early.
    if (pos == threadStart || line.compare(pos, 2, "] ") != 0) {
        return parsed;
    }
    pos += 2;
    const size_t levelEnd = line.find(' ', pos);
    // The search starts at the space after the level, so an empty module is still found, and it
    // stops at the first ": ", so the text may contain more of them.
    const size_t moduleEnd = line.find(": ", levelEnd == std::string::npos ? pos : levelEnd);
    if (levelEnd == std::string::npos || moduleEnd == std::string::npos || levelEnd == pos) {
        return parsed;
    }
    parsed.level = std::stoi(line.substr(pos, levelEnd - pos));
    parsed.module = line.substr(levelEnd + 1, moduleEnd - levelEnd - 1);
    parsed.text = line.substr(moduleEnd + 2);
    parsed.bValid = true;
    return parsed;
}

// Each test traces into files of its own directory; the trace file is closed afterwards.
class TraceSrvFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_strDirectory = MakeTempDirectory();
        // A fatal failure in SetUp skips the test body, so no test runs without its directory.
        ASSERT_FALSE(m_strDirectory.empty());
        m_strPath = PathOf("trace.log");
    }

    void TearDown() override {
        // The file is closed before it is removed because Windows does not delete a file that is
        // still open in the usual way.
        TraceSrv_Close();
        // The flush setting outlives the test, and the buffering tests rely on it being off.
        TraceSrv_SetFlushEveryLine(0);
        for (const std::string& path : m_paths) {
            std::remove(path.c_str());
        }
        // rmdir removes only an empty directory, so every file a test creates there has to come
        // from PathOf.
        rmdir(m_strDirectory.c_str());
    }

    // Builds a path in the test's directory and notes it for removal in TearDown; the file itself
    // need not exist.
    std::string PathOf(const std::string& name) {
        m_paths.push_back(m_strDirectory + "/" + name);
        return m_paths.back();
    }

    std::string m_strDirectory;
    std::string m_strPath;
    std::vector<std::string> m_paths;
};

TEST(TraceSrvSinkTest, SinkSeesEveryLine) {
    dialup_test::TraceCapture capture;
    TraceSrv_Trace(1, "Dial", "connect failed");
    TraceSrv_Trace(3, "Port", "opened");
    TraceSrv_Trace(4, "Dial", "");
    const std::vector<dialup_test::TraceLine> lines = capture.Lines();
    // The loop below indexes kExpected by line, so the count has to be right before it runs.
    ASSERT_EQ(lines.size(), 3u);
    const struct {
        int level;
        const char* module;
        const char* text;
    } kExpected[] = {{1, "Dial", "connect failed"}, {3, "Port", "opened"}, {4, "Dial", ""}};
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        EXPECT_EQ(lines[i].level, kExpected[i].level);
        EXPECT_EQ(lines[i].module, kExpected[i].module);
        EXPECT_EQ(lines[i].text, kExpected[i].text);
    }
}

TEST(TraceSrvSinkTest, NullModuleAndTextReachTheSinkEmpty) {
    dialup_test::TraceCapture capture;
    TraceSrv_Trace(2, nullptr, nullptr);
    TraceSrv_Trace(2, nullptr, "text");
    TraceSrv_Trace(2, "Module", nullptr);
    const std::vector<dialup_test::TraceLine> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].module, "");
    EXPECT_EQ(lines[0].text, "");
    EXPECT_EQ(lines[1].module, "");
    EXPECT_EQ(lines[1].text, "text");
    EXPECT_EQ(lines[2].module, "Module");
    EXPECT_EQ(lines[2].text, "");
}

TEST(TraceSrvSinkTest, RemovedSinkIsNotCalled) {
    int calls = 0;
    // A lambda without captures converts to a plain function pointer, so the counter travels
    // through the context argument.
    TraceSrv_SetSink([](void* context, int, const char*, const char*) { ++*static_cast<int*>(context); }, &calls);
    TraceSrv_Trace(4, "M", "seen");
    // The context points to a local variable, so the sink must be gone before the test returns.
    TraceSrv_SetSink(nullptr, nullptr);
    TraceSrv_Trace(4, "M", "not seen");
    EXPECT_EQ(calls, 1);
}

TEST_F(TraceSrvFileTest, OrdinaryLineWaitsForFlush) {
    ASSERT_EQ(TraceSrv_Open(m_strPath.c_str()), 0);
    TraceSrv_Trace(4, "Dial", "buffered line");
    // The file is read while still open: the line must be in the buffer and not yet in the file.
    EXPECT_FALSE(Contains(ReadFile(m_strPath), "buffered line"));
    TraceSrv_Flush();
    EXPECT_TRUE(Contains(ReadFile(m_strPath), "buffered line"));
}

TEST_F(TraceSrvFileTest, OrdinaryLineWaitsForClose) {
    ASSERT_EQ(TraceSrv_Open(m_strPath.c_str()), 0);
    TraceSrv_Trace(4, "Dial", "until close");
    EXPECT_FALSE(Contains(ReadFile(m_strPath), "until close"));
    TraceSrv_Close();
    EXPECT_TRUE(Contains(ReadFile(m_strPath), "until close"));
}

TEST_F(TraceSrvFileTest, LevelOneLineIsWrittenAtOnceWithWhatCameBefore) {
    ASSERT_EQ(TraceSrv_Open(m_strPath.c_str()), 0);
    TraceSrv_Trace(4, "Dial", "before");
    TraceSrv_Trace(1, "Dial", "an error");
    // Both lines are there without a flush, in the order traced: the level 1 line pushes out the
    // whole buffer, not just itself.
    const std::vector<std::string> lines = ReadLines(m_strPath);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(Contains(lines[0], "before"));
    EXPECT_TRUE(Contains(lines[1], "an error"));
    TraceSrv_Trace(2, "Dial", "level two waits");
    EXPECT_EQ(ReadLines(m_strPath).size(), 2u);
}

TEST_F(TraceSrvFileTest, FlushEveryLineWritesEachLine) {
    ASSERT_EQ(TraceSrv_Open(m_strPath.c_str()), 0);
    TraceSrv_SetFlushEveryLine(1);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        TraceSrv_Trace(4, "Dial", ("line " + std::to_string(i)).c_str());
        EXPECT_EQ(ReadLines(m_strPath).size(), static_cast<size_t>(i));
    }
    TraceSrv_SetFlushEveryLine(0);
    TraceSrv_Trace(4, "Dial", "buffered again");
    // Still 3: with the setting off again, the fourth line stays in the buffer.
    EXPECT_EQ(ReadLines(m_strPath).size(), 3u);
}

TEST_F(TraceSrvFileTest, FullBufferIsWritten) {
    ASSERT_EQ(TraceSrv_Open(m_strPath.c_str()), 0);
    const std::string text(1000, 'x');
    constexpr size_t kBufferBytes = 64 * 1024;
    size_t traced = 0;
    int lines = 0;
    // The second condition ends the loop after 131072 bytes of text if nothing is ever written.
    while (ReadFile(m_strPath).empty() && traced < 2 * kBufferBytes) {
        TraceSrv_Trace(4, "Dial", text.c_str());
        traced += text.size();
        ++lines;
    }
    // traced counts the text alone, without stamp, module or line end, so it stays somewhat below
    // the bytes buffered. The bounds are 58982 and 65536, which lets 59 to 65 lines of 1000
    // characters pass.
    EXPECT_GT(traced, kBufferBytes * 9 / 10) << "written well before the buffer was full";
    EXPECT_LE(traced, kBufferBytes) << "not written when the buffer was full";
    // The line that triggered the write must be in the file as well, not left behind in the
    // buffer.
    EXPECT_EQ(ReadLines(m_strPath).size(), static_cast<size_t>(lines));
}

TEST_F(TraceSrvFileTest, LineCarriesTimeThreadLevelModuleAndText) {
    ASSERT_EQ(TraceSrv_Open(m_strPath.c_str()), 0);
    TraceSrv_Trace(3, "PortMgr", "opened COM3 at 115200");
    // Null module and text must still give a complete line that Parse accepts, with both fields
    // empty.
    TraceSrv_Trace(2, nullptr, nullptr);
    TraceSrv_Close();
    const std::vector<std::string> lines = ReadLines(m_strPath);
    ASSERT_EQ(lines.size(), 2u);
    const ParsedLine first = Parse(lines[0]);
    ASSERT_TRUE(first.bValid) << lines[0];
    EXPECT_EQ(first.level, 3);
    EXPECT_EQ(first.module, "PortMgr");
    EXPECT_EQ(first.text, "opened COM3 at 115200");
    const ParsedLine second = Parse(lines[1]);
    ASSERT_TRUE(second.bValid) << lines[1];
    EXPECT_EQ(second.level, 2);
    EXPECT_EQ(second.module, "");
    EXPECT_EQ(second.text, "");
}

TEST_F(TraceSrvFileTest, OpenAppendsToAnExistingFile) {
    {
        std::ofstream out(m_strPath);
        out << "kept\n";
    }
    ASSERT_EQ(TraceSrv_Open(m_strPath.c_str()), 0);
    // Level 1 brings the line to the file at once, so it can be read without closing.
    TraceSrv_Trace(1, "Dial", "appended");
    const std::vector<std::string> lines = ReadLines(m_strPath);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "kept");
    EXPECT_TRUE(Contains(lines[1], "appended"));
}

TEST_F(TraceSrvFileTest, OpeningAnotherFileWritesOutTheFirst) {
    const std::string second = PathOf("second.log");
    ASSERT_EQ(TraceSrv_Open(m_strPath.c_str()), 0);
    TraceSrv_Trace(4, "Dial", "to the first");
    // No flush or close comes before this; switching files has to write out the first one's buffer
    // by itself.
    ASSERT_EQ(TraceSrv_Open(second.c_str()), 0);
    EXPECT_TRUE(Contains(ReadFile(m_strPath), "to the first"));
    TraceSrv_Trace(4, "Dial", "to the second");
    TraceSrv_Close();
    EXPECT_FALSE(Contains(ReadFile(m_strPath), "to the second"));
    EXPECT_TRUE(Contains(ReadFile(second), "to the second"));
    EXPECT_FALSE(Contains(ReadFile(second), "to the first"));
}

TEST_F(TraceSrvFileTest, UnopenablePathsFail) {
    const struct {
        const char* label;
        // A std::string cannot hold a null pointer, so bNull selects that case.
        std::string path;
        bool bNull;
    } kCases[] = {
        {"null", "", true},
        {"empty", "", false},
        {"missing directory", m_strDirectory + "/absent/trace.log", false},
    };
    dialup_test::TraceCapture capture;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(TraceSrv_Open(c.bNull ? nullptr : c.path.c_str()), -1);
        TraceSrv_Trace(1, "Dial", "goes to the sink only");
    }
    // One line per case: a failed open must not keep lines from the sink.
    EXPECT_EQ(capture.Count("goes to the sink only"), 3);
}

TEST_F(TraceSrvFileTest, TracingAfterCloseWritesNothing) {
    ASSERT_EQ(TraceSrv_Open(m_strPath.c_str()), 0);
    TraceSrv_Trace(1, "Dial", "open");
    TraceSrv_Close();
    // Level 1 would show up at once if the file were still open, and the flush and second close
    // after it must find nothing to write.
    TraceSrv_Trace(1, "Dial", "closed");
    TraceSrv_Flush();
    TraceSrv_Close();
    const std::string text = ReadFile(m_strPath);
    EXPECT_TRUE(Contains(text, "open"));
    EXPECT_FALSE(Contains(text, "closed"));
}

TEST_F(TraceSrvFileTest, ConcurrentTracingLosesNoLine) {
    ASSERT_EQ(TraceSrv_Open(m_strPath.c_str()), 0);
    dialup_test::TraceCapture capture;
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 1500;  // several buffers' worth
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesEach; ++i) {
                const std::string text = "t" + std::to_string(t) + " n" + std::to_string(i);
                // Every hundredth line is level 1, 15 per thread, so immediate writes mix with
                // buffered ones from other threads.
                TraceSrv_Trace(i % 100 == 0 ? 1 : 4, "Load", text.c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    TraceSrv_Close();
    // 8 threads of 1500 lines give 12000, expected in the sink and in the file alike.
    EXPECT_EQ(capture.Lines().size(), static_cast<size_t>(kThreads * kLinesEach));

    const std::vector<std::string> lines = ReadLines(m_strPath);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
    // Every line whole, and each thread's lines complete and in its order.
    std::vector<int> next(kThreads, 0);
    // Threads may interleave freely, but each one's numbers must rise by one from 0. next holds
    // the number due for each thread, so a lost, repeated or swapped line breaks the match.
    for (const std::string& line : lines) {
        const ParsedLine parsed = Parse(line);
        ASSERT_TRUE(parsed.bValid) << line;
        EXPECT_EQ(parsed.module, "Load");
        int thread = -1;
        int index = -1;
        ASSERT_EQ(std::sscanf(parsed.text.c_str(), "t%d n%d", &thread, &index), 2) << line;
        ASSERT_GE(thread, 0);
        ASSERT_LT(thread, kThreads);
        EXPECT_EQ(parsed.level, index % 100 == 0 ? 1 : 4) << line;
        EXPECT_EQ(index, next[static_cast<size_t>(thread)]) << line;
        ++next[static_cast<size_t>(thread)];
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[static_cast<size_t>(t)], kLinesEach) << "thread " << t;
    }
}

// Fork-based on purpose: the child must trace into the very file the parent then reads.
// Windows has no fork: a death test there re-runs the test in a new process, whose SetUp makes
// a directory of its own, so the parent could never see the child's file.
#if !defined(_WIN32)
TEST_F(TraceSrvFileTest, BufferedLinesAreWrittenWhenTheProcessEnds) {
    // The child neither flushes nor closes, so the line can reach the file only through what runs
    // during std::exit. The child ends there without reaching TearDown, which leaves the file for
    // the parent to read.
    EXPECT_EXIT(
        {
            TraceSrv_Open(m_strPath.c_str());
            TraceSrv_Trace(4, "Dial", "written at unload");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(Contains(ReadFile(m_strPath), "written at unload"));
}
#endif

}  // namespace
