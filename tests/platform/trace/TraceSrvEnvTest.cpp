/*
 * Checks that tracing works without an explicit open when DIALUP_TRACE names a file. The single
 * test sets the variable, traces two lines and reads the file back before closing it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "TraceSrv.h"

namespace {

#if defined(_WIN32)
// Windows has no setenv; an empty value removes the variable.
int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
void unsetenv(const char* name) { _putenv_s(name, ""); }
#endif

// Returns the whole file unchanged, or an empty string if it cannot be opened.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Without Open, the first line traced opens the file the environment names.
TEST(TraceSrvEnvironmentTest, FileNamedByTheEnvironmentIsUsedWithoutOpen) {
    const std::string path = ::testing::TempDir() + "trace_env_" + std::to_string(getpid()) + ".log";
    // A leftover file of the same name could satisfy the searches below with old lines.
    std::remove(path.c_str());
    ASSERT_EQ(setenv("DIALUP_TRACE", path.c_str(), 1), 0);
    TraceSrv_Trace(4, "Env", "buffered");
    // The level 1 line forces the buffered level 4 line out with it, so both can be read before
    // the close.
    TraceSrv_Trace(1, "Env", "from the environment");
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("4 Env: buffered"), std::string::npos) << text;
    EXPECT_NE(text.find("1 Env: from the environment"), std::string::npos) << text;
    TraceSrv_Close();
    unsetenv("DIALUP_TRACE");
    std::remove(path.c_str());
}

}  // namespace
