/*
 * Checks JLibrary, which loads a module by bare name or full path and resolves its exported
 * functions. The tests load a small helper module and call its one known export, which returns 42,
 * to prove that the resolved address is usable. Failure is expected to be quiet: an object that
 * loaded nothing, or was unloaded, answers null and accepts another unload. Outside Windows the
 * tests also check which directory the module came from.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "JLibrary.h"
#include "MoxiRuntime.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace {

constexpr const char* kModule = "RuntimeTestModule";
constexpr const char* kSymbol = "RuntimeTestModule_Answer";

using AnswerFunction = int (*)(void);

// Copies the bits of the address because C++ does not guarantee a direct cast from a data pointer
// to a function pointer; the assertion ensures that nothing is cut off.
AnswerFunction AsAnswer(void* address) {
    AnswerFunction function = nullptr;
    static_assert(sizeof(function) == sizeof(address), "code and data addresses have one size");
    std::memcpy(&function, &address, sizeof(function));
    return function;
}

TEST(JLibraryTest, LoadsABareNameAndResolvesItsExport) {
    JLibrary library(kModule);
    ASSERT_TRUE(library.isLoaded());
    AnswerFunction answer = AsAnswer(library.resolve(kSymbol));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
}

TEST(JLibraryTest, AbsentOrNullSymbolResolvesToNull) {
    JLibrary library(kModule);
    ASSERT_TRUE(library.isLoaded());
    EXPECT_EQ(library.resolve("RuntimeTestModule_NoSuchFunction"), nullptr);
    EXPECT_EQ(library.resolve(""), nullptr);
    EXPECT_EQ(library.resolve(nullptr), nullptr);
}

TEST(JLibraryTest, NamesThatLoadNothing) {
    const struct {
        const char* label;
        const char* name;
    } kCases[] = {
        {"missing bare name", "NoSuchRuntimeTestModule"},
        {"missing path", "/nonexistent/dir/libNoSuchRuntimeTestModule.so"},
        {"empty", ""},
        {"null", nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        JLibrary library(c.name);
        EXPECT_FALSE(library.isLoaded());
        EXPECT_EQ(library.resolve(kSymbol), nullptr);
        library.unload();
        EXPECT_FALSE(library.isLoaded());
    }
}

TEST(JLibraryTest, UnloadTwiceIsHarmless) {
    JLibrary library(kModule);
    ASSERT_TRUE(library.isLoaded());
    library.unload();
    EXPECT_FALSE(library.isLoaded());
    EXPECT_EQ(library.resolve(kSymbol), nullptr);
    library.unload();
    EXPECT_FALSE(library.isLoaded());
    EXPECT_EQ(library.resolve(kSymbol), nullptr);
}

TEST(JLibraryTest, TwoHandlesOnOneModuleAreIndependent) {
    JLibrary first(kModule);
    JLibrary second(kModule);
    ASSERT_TRUE(first.isLoaded());
    ASSERT_TRUE(second.isLoaded());
    // Giving up one handle must leave the module loaded for the other, so the export is resolved
    // and called only after this.
    first.unload();
    AnswerFunction answer = AsAnswer(second.resolve(kSymbol));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
}

#if !defined(_WIN32)
std::string DirectoryOf(const void* address) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    std::string path(info.dli_fname);
    const size_t slash = path.find_last_of('/');
    // The trailing slash is kept, so that a file name can be appended directly. An empty result
    // means that the directory is unknown.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

TEST(JLibraryTest, BareNameIsFoundBesideTheRuntimeLibrary) {
    JLibrary library(kModule);
    void* address = library.resolve(kSymbol);
    ASSERT_NE(address, nullptr);
    // The address of a runtime function tells dladdr which loaded file contains the runtime.
    const std::string runtimeDirectory = DirectoryOf(reinterpret_cast<const void*>(&MOXI_wcslen));
    // Without this, two failed lookups would compare as equal empty strings and pass.
    ASSERT_FALSE(runtimeDirectory.empty());
    EXPECT_EQ(DirectoryOf(address), runtimeDirectory);
}

TEST(JLibraryTest, LoadsAFullPath) {
    // A full path needs the prefix and suffix spelled out, as in libRuntimeTestModule.so, whereas
    // the bare name is given without them.
    const std::string path = DirectoryOf(reinterpret_cast<const void*>(&MOXI_wcslen)) + "lib" + kModule + ".so";
    JLibrary library(path.c_str());
    ASSERT_TRUE(library.isLoaded());
    AnswerFunction answer = AsAnswer(library.resolve(kSymbol));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
}
#endif

}  // namespace
