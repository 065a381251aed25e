/*
 * Loads shared modules named by the SIM_TEST_ macros through CPluginModule and checks what the
 * object holds after a success, a failure and an unload. The first test follows a whole life:
 * load, create the plug-in, query a service, release, unload. The parameterised test starts each
 * failure from a loaded module, so that it also shows the old one being let go, and then loads the
 * good module again with the same object. The error code, the error text and both function
 * pointers have to change together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PluginModule.h"

namespace {

TEST(PluginModule, LoadsAModuleAndFindsBothEntryPoints) {
    CPluginModule module;
    EXPECT_FALSE(module.IsLoaded());
    ASSERT_TRUE(module.Load(SIM_TEST_PLUGIN)) << module.ErrorText();
    EXPECT_TRUE(module.IsLoaded());
    EXPECT_EQ(module.Error(), CPluginModule::EError::None);
    EXPECT_EQ(module.Path(), SIM_TEST_PLUGIN);
    ASSERT_NE(module.CreateFunction(), nullptr);
    ASSERT_NE(module.ReleaseFunction(), nullptr);

    // The first pair of parentheses fetches the function pointer, the second calls the module's
    // code through it.
    IBasePlugin* pPlugin = module.CreateFunction()();
    ASSERT_NE(pPlugin, nullptr);
    EXPECT_STREQ(pPlugin->GetGUID(), "TEST-PLUGIN-GUID");
    EXPECT_EQ(pPlugin->GetVersion(), 0x0101);
    void* pService = nullptr;
    EXPECT_EQ(pPlugin->QueryInterface(kDialUpServiceInterfaceNo, &pService), 1);
    EXPECT_NE(pService, nullptr);
    // The plug-in is released while its module is still loaded: its code lives there, so neither
    // this function nor pPlugin may be used after Unload.
    module.ReleaseFunction()();

    module.Unload();
    EXPECT_FALSE(module.IsLoaded());
    EXPECT_EQ(module.CreateFunction(), nullptr);
    EXPECT_EQ(module.ReleaseFunction(), nullptr);
}

struct SFailureCase {
    const char* pszName;
    std::string strPath;
    CPluginModule::EError error;
    // Fragments that must each occur somewhere in the error text; the wording around them is left
    // open.
    std::vector<std::string> listErrorTexts;
};

class PluginModuleFailure : public ::testing::TestWithParam<SFailureCase> {};

TEST_P(PluginModuleFailure, ReportsWhyAndKeepsNothingLoaded) {
    const SFailureCase& testCase = GetParam();
    CPluginModule module;
    // A module loaded before is given up by the failed load.
    ASSERT_TRUE(module.Load(SIM_TEST_PLUGIN));
    EXPECT_FALSE(module.Load(testCase.strPath));
    EXPECT_EQ(module.Error(), testCase.error);
    for (const std::string& strText : testCase.listErrorTexts) {
        EXPECT_NE(module.ErrorText().find(strText), std::string::npos)
            << "'" << strText << "' not in: " << module.ErrorText();
    }
    EXPECT_FALSE(module.IsLoaded());
    EXPECT_EQ(module.CreateFunction(), nullptr);
    EXPECT_EQ(module.ReleaseFunction(), nullptr);

    // The same object loads again once given a good module.
    EXPECT_TRUE(module.Load(SIM_TEST_PLUGIN));
    EXPECT_EQ(module.Error(), CPluginModule::EError::None);
    // A good load also clears the text of the failure before it, not just the code.
    EXPECT_TRUE(module.ErrorText().empty());
}

// The row names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores, hence no spaces in them.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginModuleFailure,
    ::testing::Values(
        SFailureCase{"missingFile", std::string(SIM_TEST_BIN_DIR) + "/no_such_module.so",
                     CPluginModule::EError::FileMissing, {"not found", "no_such_module.so"}},
        SFailureCase{"emptyPath", "", CPluginModule::EError::FileMissing, {"not found"}},
        SFailureCase{"missingSymbol", SIM_TEST_PLUGIN_NO_RELEASE, CPluginModule::EError::SymbolMissing,
                     {"does not export ReleasePlugin", SIM_TEST_PLUGIN_NO_RELEASE}},
        SFailureCase{"notAModule", SIM_TEST_NOT_A_MODULE, CPluginModule::EError::LoadFailed,
                     {"cannot load", "not_a_module.so"}}),
    [](const ::testing::TestParamInfo<SFailureCase>& info) { return std::string(info.param.pszName); });

TEST(PluginModule, DefaultPathIsThePluginBesideTheExecutable) {
    EXPECT_EQ(CPluginModule::DefaultPluginPath(),
              std::string(SIM_TEST_BIN_DIR) + "/" + CPluginModule::PluginFileName());
    // The literal pins the name itself; the check above builds its expectation from PluginFileName
    // and would follow any change to it.
    EXPECT_STREQ(CPluginModule::PluginFileName(), "libDialUpPlugin.so");
}

}  // namespace
