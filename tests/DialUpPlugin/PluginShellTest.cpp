// The plug-in module loaded by path through its two exported functions, as a host does.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "DialUpSettings.h"
#include "DialUpVersion.h"
#include "GlobalFunction.h"
#include "Interface/IDialUpService.h"
#include "OSDialUpSim.h"
#include "PluginModule.h"
#include "SimHost.h"
#include "TestSupport.h"

namespace {

// One entry of an object's table, cast to its real type right before the call.
using Slot = void (*)();
using DestroyCall = void(DIALUP_CALL*)(void* self);

// The plug-in's main table: IBaseInterface's two operations, the destructor, the eight of
// IBasePlugin, then OnDestroy.
constexpr int kMainTableOnDestroySlot = 2 + kDestructorSlotCount + 8;

// The destroy event delivered by slot number, as a host that knows only the tables does: through
// the main table, or through the one-entry table of the IDestroyEvent base.
void DestroyThroughMainTable(IBasePlugin* plugin) {
    const Slot* table = *reinterpret_cast<const Slot* const*>(plugin);
    reinterpret_cast<DestroyCall>(table[kMainTableOnDestroySlot])(plugin);
}

void DestroyThroughDestroyFace(IBasePlugin* plugin) {
    IDestroyEvent* face = plugin;
    const Slot* table = *reinterpret_cast<const Slot* const*>(face);
    reinterpret_cast<DestroyCall>(table[0])(face);
}

struct DestroyWay {
    const char* name;
    void (*deliver)(IBasePlugin*);
    void (*other)(IBasePlugin*);
};
const DestroyWay kDestroyWays[] = {
    {"main table, slot after Reserved2", DestroyThroughMainTable, DestroyThroughDestroyFace},
    {"IDestroyEvent table", DestroyThroughDestroyFace, DestroyThroughMainTable},
};

class PluginShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(OSDIALUPSIM_Reset(), 0);
        ASSERT_TRUE(m_module.Load(CPluginModule::DefaultPluginPath())) << m_module.ErrorText();
        m_create = m_module.CreateFunction();
        m_release = m_module.ReleaseFunction();
        ASSERT_NE(m_create, nullptr);
        ASSERT_NE(m_release, nullptr);
    }
    void TearDown() override {
        if (m_pPlugin != nullptr) {
            static_cast<IDestroyEvent*>(m_pPlugin)->OnDestroy();
        }
        if (m_release != nullptr) {
            m_release();
        }
    }
    void CreateAndInitialize() {
        m_pPlugin = m_create();
        ASSERT_NE(m_pPlugin, nullptr);
        m_pPlugin->SetContainer(&m_host.Container());
        ASSERT_EQ(m_pPlugin->Initialize(), 1);
    }

    dialup_test::VirtualClock m_clock;
    CSimHost m_host;
    CPluginModule m_module;
    CreatePluginFunction m_create = nullptr;
    ReleasePluginFunction m_release = nullptr;
    IBasePlugin* m_pPlugin = nullptr;
};

}  // namespace

TEST_F(PluginShellTest, AnswersItsIdentity) {
    m_pPlugin = m_create();
    ASSERT_NE(m_pPlugin, nullptr);
    EXPECT_STREQ(m_pPlugin->GetGUID(), "0F376115-0CEA-44b9-A608-DBE8919A7301");
    EXPECT_EQ(m_pPlugin->GetVersion(), 257);
    EXPECT_STREQ(m_pPlugin->GetName(), "DialUpPlugin");
    EXPECT_EQ(m_pPlugin->Reserved1(), 1);
    EXPECT_EQ(m_pPlugin->Reserved2(), 1);
    EXPECT_EQ(m_pPlugin->GetErrorCode(), 0);
}

TEST_F(PluginShellTest, VersionReadsAsTheHeadersMacrosSayIt) {
    m_pPlugin = m_create();
    ASSERT_NE(m_pPlugin, nullptr);
    EXPECT_EQ(m_pPlugin->GetVersion(), DIALUP_VERSION);
    EXPECT_EQ(DIALUP_VERSION_MAJOR_OF(m_pPlugin->GetVersion()), 1);
    EXPECT_EQ(DIALUP_VERSION_MINOR_OF(m_pPlugin->GetVersion()), 1);
    EXPECT_EQ(DIALUP_VERSION_ENCODE(2, 0), 512);
    EXPECT_NE(DIALUP_VERSION_MAJOR_OF(DIALUP_VERSION_ENCODE(2, 1)), DIALUP_VERSION_MAJOR);
}

namespace {

// A host's settings store of one key, counting the plug-in's reads.
struct OneSetting {
    int reads = 0;
    static int Read(void* context, const char* section, const char* key, char* buffer, int capacity) {
        auto* self = static_cast<OneSetting*>(context);
        ++self->reads;
        if (std::strcmp(section, "PhoneDialUp") != 0 || std::strcmp(key, "active") != 0) return 0;
        if (buffer != nullptr && capacity >= 1) buffer[0] = '1';
        return 1;
    }
};

}  // namespace

TEST_F(PluginShellTest, HostSuppliesTheSettingsThroughTheExportedFunction) {
    void* symbol = m_module.FindExport(DIALUP_SET_SETTINGS_SOURCE_NAME);
    ASSERT_NE(symbol, nullptr) << "the module does not export " DIALUP_SET_SETTINGS_SOURCE_NAME;
    const auto set = reinterpret_cast<DialUpSetSettingsSourceFunction>(symbol);
    OneSetting store;
    set(&OneSetting::Read, &store);
    char16_t value[8] = {0};
    EXPECT_EQ(CGlobalFunction::GetSetting(u"PhoneDialUp", u"active", value, 8), 1);
    EXPECT_EQ(std::u16string(value), u"1");
    EXPECT_EQ(CGlobalFunction::GetSetting(u"PhoneDialUp", u"other", value, 8), 0);
    EXPECT_GE(store.reads, 2);
    set(nullptr, nullptr);
    const int reads = store.reads;
    EXPECT_EQ(CGlobalFunction::GetSetting(u"PhoneDialUp", u"active", value, 8), 0) << "cleared: not set";
    EXPECT_EQ(store.reads, reads);
}

TEST_F(PluginShellTest, CreatePluginHandsOutOneObjectUntilReleased) {
    IBasePlugin* first = m_create();
    EXPECT_EQ(m_create(), first);
    m_release();
    m_release();  // a second release without a plug-in does nothing
    m_pPlugin = m_create();
    ASSERT_NE(m_pPlugin, nullptr);
    EXPECT_STREQ(m_pPlugin->GetName(), "DialUpPlugin");
}

TEST_F(PluginShellTest, QueryInterfaceHandsOutTheServiceOnlyFor0x4003) {
    m_pPlugin = m_create();
    ASSERT_NE(m_pPlugin, nullptr);
    m_pPlugin->SetContainer(&m_host.Container());

    // Before Initialize: not found, and neither the out pointer nor the error code is written.
    void* sentinel = reinterpret_cast<void*>(0x1);
    void* out = sentinel;
    EXPECT_EQ(m_pPlugin->QueryInterface(kDialUpServiceInterfaceNo, &out), 0);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(m_pPlugin->GetErrorCode(), 0);

    ASSERT_EQ(m_pPlugin->Initialize(), 1);
    ASSERT_EQ(m_pPlugin->Initialize(), 1);
    void* service = nullptr;
    ASSERT_EQ(m_pPlugin->QueryInterface(kDialUpServiceInterfaceNo, &service), 1);
    ASSERT_NE(service, nullptr);
    void* again = nullptr;
    ASSERT_EQ(m_pPlugin->QueryInterface(kDialUpServiceInterfaceNo, &again), 1);
    EXPECT_EQ(again, service);
    static_cast<IDialUpService*>(service)->Release();  // ignored
    EXPECT_EQ(static_cast<IDialUpService*>(service)->GetErrorCode(), 0);

    out = sentinel;
    EXPECT_EQ(m_pPlugin->QueryInterface(5, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(m_pPlugin->GetErrorCode(), -1);
    EXPECT_STREQ(m_pPlugin->GetName(), "DialUpPlugin");
    EXPECT_EQ(m_pPlugin->GetErrorCode(), 0);
}

TEST_F(PluginShellTest, OnDestroyThroughEitherTableEndsTheServiceOnce) {
    CreateAndInitialize();
    int frees = 0;
    for (const DestroyWay& way : kDestroyWays) {
        SCOPED_TRACE(way.name);
        // Every round after the first builds a fresh service after the previous teardown.
        ASSERT_EQ(m_pPlugin->Initialize(), 1);
        void* service = nullptr;
        ASSERT_EQ(m_pPlugin->QueryInterface(kDialUpServiceInterfaceNo, &service), 1);
        ASSERT_NE(service, nullptr);

        way.deliver(m_pPlugin);
        EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Free"), ++frees);
        void* after = nullptr;
        EXPECT_EQ(m_pPlugin->QueryInterface(kDialUpServiceInterfaceNo, &after), 0);
        EXPECT_EQ(after, nullptr);
        // The service is gone, the plug-in object is not.
        EXPECT_STREQ(m_pPlugin->GetName(), "DialUpPlugin");

        way.other(m_pPlugin);  // nothing left to end
        EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Free"), frees);
    }

    // A fresh Initialize after the teardown builds a fresh service.
    ASSERT_EQ(m_pPlugin->Initialize(), 1);
    void* service = nullptr;
    ASSERT_EQ(m_pPlugin->QueryInterface(kDialUpServiceInterfaceNo, &service), 1);
    EXPECT_NE(service, nullptr);
}

TEST_F(PluginShellTest, OnDestroyBeforeInitializeDoesNothing) {
    m_pPlugin = m_create();
    ASSERT_NE(m_pPlugin, nullptr);
    static_cast<IDestroyEvent*>(m_pPlugin)->OnDestroy();
    EXPECT_EQ(OSDIALUPSIM_GetCallCount("OS_DIALUP_Free"), 0);
}
