// Dial-up error numbers turned into the texts the handlers receive.
//
// The simulated library always terminates its texts. To see what the service makes of a
// library that fills the buffer to the last byte, or that leaves bytes behind the terminator,
// this program puts its own OS_DIALUP_GetErrorString in front of the library's: it writes a
// given pattern when a test asks for one and hands every other call to the library.
#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ServiceFixture.h"

namespace {

std::mutex g_patternMutex;
bool g_bUsePattern = false;
std::vector<WideChar> g_pattern;  // written from the buffer's start, cut to its size
std::atomic<int> g_nPatternCalls{0};
std::atomic<int> g_nLastBufferBytes{0};

void UsePattern(const std::vector<WideChar>& pattern) {
    std::lock_guard<std::mutex> lock(g_patternMutex);
    g_pattern = pattern;
    g_bUsePattern = true;
}

void UseLibrary() {
    std::lock_guard<std::mutex> lock(g_patternMutex);
    g_pattern.clear();
    g_bUsePattern = false;
}

using GetErrorStringFunction = int(DIALUP_CALL*)(int, WideChar*, int, uint32_t*);

}  // namespace

extern "C" int DIALUP_CALL OS_DIALUP_GetErrorString(int errorNumber, WideChar* buffer, int bufferBytes,
                                                    uint32_t* error) {
    {
        std::lock_guard<std::mutex> lock(g_patternMutex);
        if (g_bUsePattern) {
            g_nPatternCalls.fetch_add(1);
            g_nLastBufferBytes.store(bufferBytes);
            const size_t units = static_cast<size_t>(bufferBytes) / sizeof(WideChar);
            for (size_t i = 0; i < units && i < g_pattern.size(); ++i) {
                buffer[i] = g_pattern[i];
            }
            return 0;
        }
    }
    static const auto library =
        reinterpret_cast<GetErrorStringFunction>(dlsym(RTLD_NEXT, "OS_DIALUP_GetErrorString"));
    return library == nullptr ? -1 : library(errorNumber, buffer, bufferBytes, error);
}

namespace {

class ErrorTextTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        UseLibrary();
        g_nPatternCalls.store(0);
        CreateService();
        OSDIALUPSIM_ClearCallRecord();
        m_traces.Clear();
    }
    void TearDown() override {
        UseLibrary();
        ServiceTest::TearDown();
    }
};

}  // namespace

TEST_F(ErrorTextTest, Error7538IsItsOwnTextWithoutAskingTheLibrary) {
    EXPECT_EQ(Impl()->GetRasErrorString(7538), u"7538");
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_GetErrorString"), 0);
    EXPECT_EQ(m_traces.Texts(), (std::vector<std::string>{"GetRasErrorString: Error message sent :7538"}));
    EXPECT_TRUE(m_traces.Has(4, "GetRasErrorString: Error message sent :7538"));
}

TEST_F(ErrorTextTest, TheLibraryIsAskedWithTheWholeBuffer) {
    const struct {
        int32_t number;
        std::u16string expected;
    } cases[] = {
        {691, u"The remote network refused the user name or password."},
        {631, u"The call was hung up on this computer."},
        // Numbers the library has no text for.
        {12345, u"7536"},
        {0, u"7536"},
        {-1, u"7536"},
        {7537, u"7536"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("number=" + std::to_string(c.number));
        OSDIALUPSIM_ClearCallRecord();
        EXPECT_EQ(Impl()->GetRasErrorString(c.number), c.expected);
        EXPECT_EQ(CallsStartingWith("OS_DIALUP_GetErrorString"),
                  (std::vector<std::string>{"OS_DIALUP_GetErrorString(number=" + std::to_string(c.number) +
                                            ", bytes=512)"}));
    }
}

TEST_F(ErrorTextTest, TheTextEndsAtItsFirstNulOrAtTheBufferEnd) {
    const size_t kUnits = OS_DIALUP_ERROR_TEXT_BYTES / sizeof(WideChar);
    std::vector<WideChar> full(kUnits, u'x');
    full.back() = u'y';
    std::vector<WideChar> early = {u'B', u'u', u's', u'y', 0, u'j', u'u', u'n', u'k'};
    std::vector<WideChar> nothing = {0, u'j', u'u', u'n', u'k'};

    const struct {
        const char* name;
        const std::vector<WideChar>* pattern;
        std::u16string expected;
    } cases[] = {
        {"every byte of the buffer is text", &full, std::u16string(kUnits - 1, u'x') + u"y"},
        {"text, then bytes behind the terminator", &early, u"Busy"},
        {"a terminator first", &nothing, u"7536"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsePattern(*c.pattern);
        const int before = g_nPatternCalls.load();
        EXPECT_EQ(Impl()->GetRasErrorString(676), c.expected);
        EXPECT_EQ(g_nPatternCalls.load(), before + 1);
        EXPECT_EQ(g_nLastBufferBytes.load(), OS_DIALUP_ERROR_TEXT_BYTES);
    }
}
