// The failure trace: its text, its level and module, and its length limit.
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "Trace.h"

namespace {

struct FormatCase {
    const char* format;
    const char* words;  // what the text must end with, written out here rather than taken from Trace.h
};

// The words are compared character for character, so the double space before "fail" in the first
// three is part of the expected text.
const FormatCase kFormats[] = {
    {kMemsetFailure, "MOXI_memset  fail"},
    {kMemcpyFailure, "memcpy_s  fail"},
    {kSnprintfFailure, "_snprintf_s  fail"},
    {kGetPortInfoFailure, "GetPortInfo returned false"},
    {kDisconnectFailure, "OS_DIALUP_Disconnect Failed"},
    {kGetStateFailure, "OS_DIALUP_GetConnectionState returned Failure"},
};

}  // namespace

TEST(SupportTraceTest, FailureTraceHoldsLineTimePathAndFunctionInThatOrder) {
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.words);
        // A fresh capture for each case, created before the call it observes, lets the count below
        // stay at exactly one line.
        dialup_test::TraceCapture traces;
        TraceFailure("DevDataDef", c.format, 217, "10:11:12", "/src/DialUpPlugin/Modem.cpp", "DevicePort");
        const std::vector<dialup_test::TraceLine> lines = traces.Lines();
        // Stops the test here on a wrong count, since indexing an empty vector below would be
        // undefined behaviour.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 2);
        EXPECT_EQ(lines[0].module, "DevDataDef");
        EXPECT_EQ(lines[0].text, std::string("217 : 10:11:12 : /src/DialUpPlugin/Modem.cpp : DevicePort : ") + c.words);
    }
}

TEST(SupportTraceTest, FailureMacroTakesLineVersionAndTreeRelativePath) {
    dialup_test::TraceCapture traces;
    // The macro reports the line it stands on, so this must stay directly above it: a line
    // inserted between them makes the expected number wrong.
    const int line = __LINE__ + 1;
    DIALUP_TRACE_FAILURE(kServiceModule, kMemcpyFailure, "SetATInitToReg");
    const std::vector<dialup_test::TraceLine> lines = traces.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].module, "CDialUpServiceImpl");
    // The path is spelled out relative to the source tree, so moving or renaming this file means
    // changing it here too.
    const std::string expected =
        std::to_string(line) + " : " DIALUP_VERSION_STRING " : ./tests/support/SupportTraceTest.cpp : SetATInitToReg : memcpy_s  fail";
    EXPECT_EQ(lines[0].text, expected);
}

namespace {

struct LengthCase {
    const char* name;
    size_t fullLength;
    size_t expectedLength;
};

}  // namespace

TEST(SupportTraceTest, FailureTraceIsCutTo255Characters) {
    // "1 : t : <path> : f : MOXI_memset  fail": everything but the path is 32 characters.
    const std::string fixed = "1 : t :  : f : MOXI_memset  fail";
    // The limit is probed from both sides: 255 characters pass whole, while 256 lose just the last
    // one, so that text ends in "fai".
    const LengthCase cases[] = {
        {"short", 100, 100},
        {"254 characters", 254, 254},
        {"exactly 255 characters", 255, 255},
        {"256 characters", 256, 255},
        {"a very long path", 2000, 255},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Pads the path to reach the wanted total: 255 - 32 gives 223 letters. A fullLength below
        // 32 would wrap around, as the subtraction is unsigned.
        const std::string path(c.fullLength - fixed.size(), 'p');
        const std::string full = "1 : t : " + path + " : f : MOXI_memset  fail";
        ASSERT_EQ(full.size(), c.fullLength);
        dialup_test::TraceCapture traces;
        TraceFailure(kServiceModule, kMemsetFailure, 1, "t", path.c_str(), "f");
        const std::vector<dialup_test::TraceLine> lines = traces.Lines();
        ASSERT_EQ(lines.size(), 1u);
        // The cut keeps the front of the text and adds no marker, so with the 2000-character case
        // only path letters follow the prefix.
        EXPECT_EQ(lines[0].text, full.substr(0, c.expectedLength));
    }
}

TEST(SupportTraceTest, ServiceTraceWritesUnderTheServiceModule) {
    dialup_test::TraceCapture traces;
    // Unlike the failure trace, the caller picks the level here, and the text arrives with no
    // line, time or path before it.
    ServiceTrace(4, "connect status's count = 0");
    const std::vector<dialup_test::TraceLine> lines = traces.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_EQ(lines[0].module, "CDialUpServiceImpl");
    EXPECT_EQ(lines[0].text, "connect status's count = 0");
}
