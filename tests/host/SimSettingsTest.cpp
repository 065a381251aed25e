/*
 * Checks an in-memory settings store from two sides: directly through its own Get and Has, and
 * through CGlobalFunction::GetSetting once the store is installed. Values enter by Set or from an
 * INI file, and a file that fails to load changes nothing. Installation is process-wide state
 * shared by the tests, so each test that installs a store also removes it, by Uninstall or by
 * destruction; otherwise a later test would read leftover values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "GlobalFunction.h"
#include "SimSettings.h"

namespace {

const std::string kDataDir = SIM_TEST_DATA_DIR;

// Reads a setting through the runtime with its two-call pattern, as the plug-in does.
std::u16string ReadThroughRuntime(const std::u16string& strSection, const std::u16string& strKey) {
    const int needed = CGlobalFunction::GetSetting(strSection.c_str(), strKey.c_str(), nullptr, 0);
    if (needed <= 0) {
        return std::u16string();
    }
    std::u16string strValue(static_cast<size_t>(needed) + 1, u'\0');
    const int written = CGlobalFunction::GetSetting(strSection.c_str(), strKey.c_str(), &strValue[0], needed + 1);
    strValue.resize(static_cast<size_t>(written < needed ? written : needed));
    return strValue;
}

// Binary mode keeps line ends and NUL characters exactly as given. The stream closes on return, so
// the content is on disk before the path is used.
std::string WriteTempFile(const std::string& strName, const std::string& strContent) {
    const std::string strPath = ::testing::TempDir() + strName;
    std::ofstream file(strPath, std::ios::binary);
    file << strContent;
    return strPath;
}

struct SValueCase {
    const char* pszSection;
    const char* pszKey;
    const char* pszExpected;
};

class SimSettingsGoodFile : public ::testing::TestWithParam<SValueCase> {};

TEST_P(SimSettingsGoodFile, ReadsEachValueAsWritten) {
    const SValueCase& testCase = GetParam();
    CSimSettings settings;
    std::string strError;
    ASSERT_TRUE(settings.LoadIniFile(kDataDir + "/good.ini", &strError)) << strError;
    EXPECT_EQ(settings.Get(testCase.pszSection, testCase.pszKey), testCase.pszExpected);
}

// Only the first '=' splits a line, which is why "a=b=c" survives as a value. DialUp and dialup
// are separate sections with different RedialCount values, 3 and 9. Get returns an empty string
// for a missing key as well as for EmptyValue, so these cases can't tell the two apart; that takes
// Has.
INSTANTIATE_TEST_SUITE_P(Values, SimSettingsGoodFile,
                         ::testing::Values(SValueCase{"DialUp", "RedialCount", "3"},
                                           SValueCase{"DialUp", "Timeout", "30000"},
                                           SValueCase{"DialUp", "EmptyValue", ""},
                                           SValueCase{"DialUp", "Expression", "a=b=c"},
                                           SValueCase{"DialUp", "InlineComment", "kept"},
                                           SValueCase{"DialUp", "Greeting", "Grüße"},
                                           SValueCase{"DialUp", "Continued", "first\nsecond"},
                                           SValueCase{"dialup", "RedialCount", "9"},
                                           SValueCase{"Modem", "Port", "COM3"},
                                           // case-sensitive keys and sections, missing keys
                                           SValueCase{"DialUp", "redialcount", ""},
                                           SValueCase{"DIALUP", "RedialCount", ""},
                                           SValueCase{"DialUp", "Missing", ""},
                                           SValueCase{"Nowhere", "Port", ""}));

// Each text in listErrorTexts must occur somewhere in the error message; the rest of the wording
// is left open.
struct SBadFileCase {
    const char* pszName;
    std::string strPath;
    std::vector<std::string> listErrorTexts;
};

class SimSettingsBadFile : public ::testing::TestWithParam<SBadFileCase> {};

TEST_P(SimSettingsBadFile, FailsNamingTheCauseAndKeepsTheStore) {
    const SBadFileCase& testCase = GetParam();
    CSimSettings settings;
    // Seeds a value that must survive the failed load. Timeout is left unset, so finding it
    // afterwards would mean that part of the file had been taken.
    settings.Set("DialUp", "RedialCount", "1");
    std::string strError;
    EXPECT_FALSE(settings.LoadIniFile(testCase.strPath, &strError));
    for (const std::string& strText : testCase.listErrorTexts) {
        EXPECT_NE(strError.find(strText), std::string::npos) << "'" << strText << "' not in: " << strError;
    }
    // Nothing of a failed file is taken, not even the lines before the fault.
    EXPECT_EQ(settings.Get("DialUp", "RedialCount"), "1");
    EXPECT_FALSE(settings.Has("DialUp", "Timeout"));
    EXPECT_FALSE(settings.LoadIniFile(testCase.strPath, nullptr));  // no error wanted: no crash
}

// The two temporary files are written while this list is built, before any test body runs. Both
// place a valid line or section ahead of the fault. The NUL case passes the length 22 explicitly,
// 9 for the section line and 13 for the next, because a string built from the bare literal would
// end at the embedded NUL.
INSTANTIATE_TEST_SUITE_P(
    Files, SimSettingsBadFile,
    ::testing::Values(
        SBadFileCase{"malformedLine", kDataDir + "/malformed.ini", {"malformed.ini", "line 4"}},
        SBadFileCase{"unclosedSection", kDataDir + "/unclosed_section.ini", {"unclosed_section.ini", "line 2"}},
        SBadFileCase{"missingFile", kDataDir + "/absent.ini", {"absent.ini", "cannot read"}},
        SBadFileCase{"directory", kDataDir, {"cannot read"}},
        SBadFileCase{"lineTooLong",
                     WriteTempFile("sim_settings_long.ini",
                                   "[DialUp]\nTimeout = 5\nApn = " + std::string(1000, 'a') + "\n"),
                     {"line 3", "longer than"}},
        SBadFileCase{"nulCharacter",
                     WriteTempFile("sim_settings_nul.ini", std::string("[DialUp]\nTimeout = 1\0\n", 22)),
                     {"line 2", "NUL"}}),
    [](const ::testing::TestParamInfo<SBadFileCase>& info) { return std::string(info.param.pszName); });

TEST(SimSettings, LaterLoadsAndSetsReplaceEarlierValues) {
    CSimSettings settings;
    settings.Set("DialUp", "Timeout", "1");
    settings.Set("Other", "Kept", "yes");
    // Loading merges into the store: keys found in the file replace earlier values, while
    // Other/Kept, set beforehand, stays.
    ASSERT_TRUE(settings.LoadIniFile(kDataDir + "/good.ini", nullptr));
    EXPECT_EQ(settings.Get("DialUp", "Timeout"), "30000");
    EXPECT_EQ(settings.Get("Other", "Kept"), "yes");
    settings.Set("DialUp", "Timeout", "2");
    EXPECT_EQ(settings.Get("DialUp", "Timeout"), "2");
    // Loading the same file again replaces a continued value instead of growing it.
    ASSERT_TRUE(settings.LoadIniFile(kDataDir + "/good.ini", nullptr));
    EXPECT_EQ(settings.Get("DialUp", "Continued"), "first\nsecond");
    settings.Clear();
    EXPECT_FALSE(settings.Has("Other", "Kept"));
}

TEST(SimSettings, InstalledStoreIsWhatTheRuntimeReads) {
    CSimSettings settings;
    settings.Set("DialUp", "Timeout", "30000");
    settings.Set("DialUp", "Greeting", "Grüße");
    EXPECT_EQ(ReadThroughRuntime(u"DialUp", u"Timeout"), u"");  // not installed yet

    settings.Install();
    EXPECT_TRUE(settings.IsInstalled());
    EXPECT_EQ(ReadThroughRuntime(u"DialUp", u"Timeout"), u"30000");
    // The store takes narrow strings and the runtime hands out 16-bit ones, so the non-ASCII
    // letters show that the text is converted and not just widened byte by byte.
    EXPECT_EQ(ReadThroughRuntime(u"DialUp", u"Greeting"), u"Grüße");
    EXPECT_EQ(ReadThroughRuntime(u"DialUp", u"Missing"), u"");
    EXPECT_EQ(ReadThroughRuntime(u"dialup", u"Timeout"), u"");

    // A buffer too small gets a cut copy and the full length.
    WideChar buffer[3] = {u'x', u'x', u'x'};
    // "30000" has five characters, so 5 is returned although three fit. All three units hold text
    // and none is spent on a terminator, so a caller has to compare the result with its buffer
    // size before treating the buffer as a terminated string.
    EXPECT_EQ(CGlobalFunction::GetSetting(u"DialUp", u"Timeout", buffer, 3), 5);
    EXPECT_EQ(std::u16string(buffer, 3), u"300");

    settings.Uninstall();
    EXPECT_FALSE(settings.IsInstalled());
    EXPECT_EQ(ReadThroughRuntime(u"DialUp", u"Timeout"), u"");
}

TEST(SimSettings, ReplacedStoreDoesNotUninstallItsSuccessor) {
    // Declared outside the inner block so that it outlives the first store and is still installed
    // when that one is destroyed.
    CSimSettings second;
    second.Set("S", "K", "second");
    {
        CSimSettings first;
        first.Set("S", "K", "first");
        first.Install();
        EXPECT_EQ(ReadThroughRuntime(u"S", u"K"), u"first");
        second.Install();
        EXPECT_FALSE(first.IsInstalled());
        // The first store is no longer the installed one, so this call must do nothing; clearing
        // the installation unconditionally would remove the second store.
        first.Uninstall();
    }  // the first one's destructor leaves the second one in place too
    EXPECT_EQ(ReadThroughRuntime(u"S", u"K"), u"second");
    second.Uninstall();
}

TEST(SimSettings, DestructorUninstalls) {
    {
        CSimSettings settings;
        settings.Set("S", "K", "v");
        settings.Install();
        EXPECT_EQ(ReadThroughRuntime(u"S", u"K"), u"v");
    }
    // The runtime must not keep using a destroyed store, so the lookup finds nothing again.
    EXPECT_EQ(ReadThroughRuntime(u"S", u"K"), u"");
}

// Four readers poll one key while the main thread replaces its value 2000 times. Every value
// written consists of digits only, so an empty result or any other character means a reader saw a
// half-replaced value. A result cut between the two calls of ReadThroughRuntime still holds only
// digits and passes.
TEST(SimSettings, ConcurrentReadsWhileValuesChange) {
    CSimSettings settings;
    settings.Set("S", "K", "0");
    // Installed before the readers start, since a lookup without a store returns an empty string
    // and would count as a bad read.
    settings.Install();
    std::atomic<bool> bStop{false};
    std::atomic<int> iBadReads{0};
    std::vector<std::thread> listReaders;
    for (int t = 0; t < 4; ++t) {
        listReaders.emplace_back([&bStop, &iBadReads] {
            while (!bStop) {
                const std::u16string strValue = ReadThroughRuntime(u"S", u"K");
                if (strValue.empty() || strValue.find_first_not_of(u"0123456789") != std::u16string::npos) {
                    ++iBadReads;
                }
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        settings.Set("S", "K", std::to_string(i * 977));
    }
    // Must be set before the joins, because the readers loop until they see it. The joins in turn
    // come before the locals the readers hold by reference go away.
    bStop = true;
    for (std::thread& reader : listReaders) {
        reader.join();
    }
    EXPECT_EQ(iBadReads.load(), 0);
    settings.Uninstall();
}

}  // namespace
