/*
 * Loads the SelvatMgr module at run time, calls its open and close functions through resolved
 * symbols, and checks what the SELVATMGRSIM functions recorded. Those functions set the results to
 * return and hold the counts and last ports. That record has to outlast the module, because
 * CallOnce loads and unloads it around each call. The fixture therefore resets the record before
 * and after every test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "JLibrary.h"
#include "SelvatMgr.h"
#include "SelvatMgrControl.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace {

// This module variant offers the open function but no close function.
constexpr const char* kNoCloseModule = "SelvatMgrNoClose";

// Turns a resolved address into a typed function pointer by copying its bytes, which avoids a
// direct cast between data and function pointers. The size check guards the copy.
template <typename Function>
Function As(void* address) {
    Function function = nullptr;
    static_assert(sizeof(function) == sizeof(address), "code and data addresses have one size");
    std::memcpy(&function, &address, sizeof(function));
    return function;
}

// Loads the module by its bare name for one call and unloads it again, as the plug-in does.
int CallOnce(const char* symbol, int port) {
    JLibrary library(kSelvatMgrModuleName);
    EXPECT_TRUE(library.isLoaded());
    SELVATMGR_OPEN_FUNCTION function = As<SELVATMGR_OPEN_FUNCTION>(library.resolve(symbol));
    EXPECT_NE(function, nullptr) << symbol;
    // A missing symbol has already failed the expectation above; the minimum value just avoids a
    // call through a null pointer.
    return function != nullptr ? function(port) : std::numeric_limits<int>::min();
}

#if !defined(_WIN32)
// Asks the dynamic loader which file holds the address. This works only while that module is
// loaded; an empty string means it was not found.
std::string PathOf(void* address) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    return info.dli_fname;
}

bool StillLoaded(const std::string& path) {
    // RTLD_NOLOAD keeps dlopen from loading the file: it returns a handle only if the module is
    // already present.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    // A successful dlopen adds a reference even with RTLD_NOLOAD; without this call the probe
    // itself would keep the module loaded.
    dlclose(handle);
    return true;
}
#endif

class SelvatMgrTest : public ::testing::Test {
protected:
    void SetUp() override { SELVATMGRSIM_Reset(); }
    void TearDown() override { SELVATMGRSIM_Reset(); }
};

TEST_F(SelvatMgrTest, LoadsByBareNameAndBothCallsSucceedByDefault) {
    EXPECT_EQ(SELVATMGRSIM_GetOpenCount(), 0);
    EXPECT_EQ(SELVATMGRSIM_GetCloseCount(), 0);
    EXPECT_EQ(SELVATMGRSIM_GetLastOpenPort(), -1);
    EXPECT_EQ(SELVATMGRSIM_GetLastClosePort(), -1);

    JLibrary library(kSelvatMgrModuleName);
    ASSERT_TRUE(library.isLoaded());
    auto open = As<SELVATMGR_OPEN_FUNCTION>(library.resolve(kSelvatMgrOpenSymbol));
    auto close = As<SELVATMGR_CLOSE_FUNCTION>(library.resolve(kSelvatMgrCloseSymbol));
    ASSERT_NE(open, nullptr);
    ASSERT_NE(close, nullptr);
    // Different ports for the two calls show that open and close are recorded separately.
    EXPECT_EQ(open(3), kSelvatMgrSuccess);
    EXPECT_EQ(close(4), kSelvatMgrSuccess);
    EXPECT_EQ(SELVATMGRSIM_GetOpenCount(), 1);
    EXPECT_EQ(SELVATMGRSIM_GetCloseCount(), 1);
    EXPECT_EQ(SELVATMGRSIM_GetLastOpenPort(), 3);
    EXPECT_EQ(SELVATMGRSIM_GetLastClosePort(), 4);
}

TEST_F(SelvatMgrTest, ResultsAreConfigurableAndResetRestoresSuccess) {
    const struct {
        const char* label;
        int openResult;
        int closeResult;
    } kCases[] = {
        {"both succeed", kSelvatMgrSuccess, kSelvatMgrSuccess},
        {"open fails", kSelvatMgrSuccess + 1, kSelvatMgrSuccess},
        {"close fails", kSelvatMgrSuccess, -1},
        {"both fail, zero and extreme", 0, std::numeric_limits<int>::min()},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        // The counts below are absolute, so every case has to start from zero.
        SELVATMGRSIM_Reset();
        SELVATMGRSIM_SetOpenResult(c.openResult);
        SELVATMGRSIM_SetCloseResult(c.closeResult);
        EXPECT_EQ(CallOnce(kSelvatMgrOpenSymbol, 1), c.openResult);
        EXPECT_EQ(CallOnce(kSelvatMgrCloseSymbol, 1), c.closeResult);
        EXPECT_EQ(CallOnce(kSelvatMgrOpenSymbol, 2), c.openResult) << "the result holds for every call";
        // Two opens and one close were made in this case, whatever they returned.
        EXPECT_EQ(SELVATMGRSIM_GetOpenCount(), 2) << "failed calls are recorded too";
        EXPECT_EQ(SELVATMGRSIM_GetCloseCount(), 1);
    }
    SELVATMGRSIM_Reset();
    EXPECT_EQ(CallOnce(kSelvatMgrOpenSymbol, 1), kSelvatMgrSuccess);
    EXPECT_EQ(CallOnce(kSelvatMgrCloseSymbol, 1), kSelvatMgrSuccess);
}

TEST_F(SelvatMgrTest, CallsAreRecordedAcrossLoadAndUnload) {
    // Zero, negative and extreme ports must reach the record unchanged, as the module is not
    // expected to reject them.
    const int kPorts[] = {1, 7, 0, -2, std::numeric_limits<int>::max()};
    int calls = 0;
    for (int port : kPorts) {
        SCOPED_TRACE(port);
        EXPECT_EQ(CallOnce(kSelvatMgrOpenSymbol, port), kSelvatMgrSuccess);
        EXPECT_EQ(CallOnce(kSelvatMgrCloseSymbol, port), kSelvatMgrSuccess);
        ++calls;
        EXPECT_EQ(SELVATMGRSIM_GetOpenCount(), calls);
        EXPECT_EQ(SELVATMGRSIM_GetCloseCount(), calls);
        EXPECT_EQ(SELVATMGRSIM_GetLastOpenPort(), port);
        EXPECT_EQ(SELVATMGRSIM_GetLastClosePort(), port);
    }
    SELVATMGRSIM_Reset();
    EXPECT_EQ(SELVATMGRSIM_GetOpenCount(), 0);
    EXPECT_EQ(SELVATMGRSIM_GetCloseCount(), 0);
    EXPECT_EQ(SELVATMGRSIM_GetLastOpenPort(), -1);
    EXPECT_EQ(SELVATMGRSIM_GetLastClosePort(), -1);
}

#if !defined(_WIN32)
// The record above only proves something if the module really goes away between calls.
TEST_F(SelvatMgrTest, ModuleIsReallyUnloadedBetweenCalls) {
    std::string path;
    {
        JLibrary library(kSelvatMgrModuleName);
        void* open = library.resolve(kSelvatMgrOpenSymbol);
        ASSERT_NE(open, nullptr);
        // The path must be taken here, while the module is loaded, for use after the scope ends.
        path = PathOf(open);
        ASSERT_FALSE(path.empty());
        ASSERT_TRUE(StillLoaded(path));
        // The pointer is valid only inside this scope; the call leaves a record to be read after
        // the unload.
        EXPECT_EQ(As<SELVATMGR_OPEN_FUNCTION>(open)(9), kSelvatMgrSuccess);
    }
    EXPECT_FALSE(StillLoaded(path));
    EXPECT_EQ(SELVATMGRSIM_GetOpenCount(), 1);
    EXPECT_EQ(SELVATMGRSIM_GetLastOpenPort(), 9);
}
#endif

TEST_F(SelvatMgrTest, NoCloseVariantExportsOnlyOpen) {
    JLibrary library(kNoCloseModule);
    ASSERT_TRUE(library.isLoaded());
    EXPECT_EQ(library.resolve(kSelvatMgrCloseSymbol), nullptr);
    auto open = As<SELVATMGR_OPEN_FUNCTION>(library.resolve(kSelvatMgrOpenSymbol));
    ASSERT_NE(open, nullptr);
    // A result other than success shows that the variant obeys the same settings as the full
    // module.
    SELVATMGRSIM_SetOpenResult(kSelvatMgrSuccess + 5);
    EXPECT_EQ(open(2), kSelvatMgrSuccess + 5);
    EXPECT_EQ(SELVATMGRSIM_GetOpenCount(), 1);
    EXPECT_EQ(SELVATMGRSIM_GetLastOpenPort(), 2);
    EXPECT_EQ(SELVATMGRSIM_GetCloseCount(), 0);
}

}  // namespace
