// Whether the mobile network's packet service can be used for a dial.
#include <string>
#include <vector>

#include "Interface/PluginIds.h"
#include "ServiceFixture.h"

namespace {

// These texts are compared as a whole, most of them as the complete list of traces, so a changed
// wording or an additional line in the service fails the tests.
const char* const kCdma = "GetSysSrvStatus: the current product type is PRODUCT_TYPE_CDMA";
const char* const kCannotBeUsed = "GetSysSrvStatus: The current service can't be used";
const char* const kNoNetSrv = "GetSysSrvStatus: Get INetSrv interface error";
const char* const kAssert = "GetSysSrvStatus: assert";

// Calls GetSysSrvStatus on a service with a simulated host and checks the answer together with the
// traces, lookups and status queries behind it.
class NetworkCheckTest : public ServiceTest {
protected:
    // Traces and lookups made while the service was built are dropped, because the tests count
    // lookups and compare complete trace lists.
    void SetUp() override {
        ServiceTest::SetUp();
        CreateService();
        m_traces.Clear();
        m_host.Container().ClearLookups();
    }

    int NetSrvLookups() { return m_host.Container().LookupCount(NETSRV_PLUGIN_GUID, kNetSrvInterfaceNo); }
    int StatusCalls() { return m_host.NetSrv().CallCount(ENetSrvOp::GetServiceStatus); }
};

}  // namespace

TEST_F(NetworkCheckTest, ACdmaDeviceIsReadyWithoutAskingTheNetworkService) {
    m_host.DeviceProduct().SetProductType(kProductTypeCdma);
    // Status 0 is refused on other devices, so a positive answer here can come only from the CDMA
    // branch.
    m_host.NetSrv().SetServiceStatus(0);
    EXPECT_TRUE(Impl()->GetSysSrvStatus());
    // Texts proves that this is the single trace; Has adds that it was written at level 4.
    EXPECT_EQ(m_traces.Texts(), (std::vector<std::string>{kCdma}));
    EXPECT_TRUE(m_traces.Has(4, kCdma));
    EXPECT_EQ(m_host.Container().LookupCount(DEVICEMGR_PLUGIN_GUID, kDeviceProductInterfaceNo), 1);
    // The network service is not even looked up, since the product type is decided first.
    EXPECT_EQ(NetSrvLookups(), 0);
    EXPECT_EQ(StatusCalls(), 0);
}

TEST_F(NetworkCheckTest, OnlyServiceStatusTwoIsUsable) {
    // Statuses on either side of the usable one are refused, as is a negative one. Product type 2
    // follows the same path as 0: CDMA is the exception, not one of several special kinds.
    const struct {
        int32_t productType;
        int32_t status;
        bool expected;
    } cases[] = {
        {0, kServiceStatusUsable, true}, {0, 0, false}, {0, 1, false},  {0, 3, false},
        {0, -1, false},                  {2, 4, false}, {2, kServiceStatusUsable, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("product=" + std::to_string(c.productType) + " status=" + std::to_string(c.status));
        m_host.DeviceProduct().SetProductType(c.productType);
        m_host.NetSrv().SetServiceStatus(c.status);
        m_host.NetSrv().ResetCallCounts();
        m_traces.Clear();
        EXPECT_EQ(Impl()->GetSysSrvStatus(), c.expected);
        EXPECT_EQ(StatusCalls(), 1);
        if (c.expected) {
            // A usable service is reported by the result alone, without a trace.
            EXPECT_TRUE(m_traces.Texts().empty());
        } else {
            EXPECT_EQ(m_traces.Texts(), (std::vector<std::string>{kCannotBeUsed}));
            EXPECT_TRUE(m_traces.Has(2, kCannotBeUsed));
        }
    }
}

// Without a product type the device counts as an ordinary one, and the answer then depends on the
// network service.
TEST_F(NetworkCheckTest, AMissingOrFailingDeviceProductDoesNotStopTheCheck) {
    const struct {
        const char* name;
        bool unregister;
        CSimContainer::EBehaviour behaviour;
    } cases[] = {
        {"not registered", true, CSimContainer::EBehaviour::Normal},
        {"lookup gives null", false, CSimContainer::EBehaviour::Null},
        {"lookup throws", false, CSimContainer::EBehaviour::Throw},
    };
    // A CDMA answer, were it reached, would skip the network service.
    m_host.DeviceProduct().SetProductType(kProductTypeCdma);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unregister) {
            m_host.Unregister(ESimService::DeviceProduct);
        } else {
            // Undoes the unregistering of the first case, so that the later ones test the lookup
            // behaviour and not the missing registration.
            m_host.Register(ESimService::DeviceProduct);
        }
        m_host.Container().SetBehaviour(DEVICEMGR_PLUGIN_GUID, kDeviceProductInterfaceNo, c.behaviour);
        // Two statuses with opposite answers show that the result really follows the network
        // service and is no fixed default.
        for (int32_t status : {kServiceStatusUsable, 1}) {
            SCOPED_TRACE("status=" + std::to_string(status));
            m_host.NetSrv().SetServiceStatus(status);
            m_host.NetSrv().ResetCallCounts();
            m_traces.Clear();
            EXPECT_EQ(Impl()->GetSysSrvStatus(), status == kServiceStatusUsable);
            EXPECT_EQ(StatusCalls(), 1);
            EXPECT_FALSE(m_traces.Has(4, kCdma));
            // A throwing lookup is dealt with on the spot; it must not end in the general failure
            // trace of the function.
            EXPECT_FALSE(m_traces.Has(1, kAssert));
        }
    }
}

// The device product may be missing, the network service may not: however its lookup fails, the
// answer is no, with the same single trace.
TEST_F(NetworkCheckTest, WithoutTheNetworkServiceTheAnswerIsNo) {
    const struct {
        const char* name;
        bool unregister;
        CSimContainer::EBehaviour behaviour;
    } cases[] = {
        {"not registered", true, CSimContainer::EBehaviour::Normal},
        {"lookup gives null", false, CSimContainer::EBehaviour::Null},
        {"lookup throws", false, CSimContainer::EBehaviour::Throw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unregister) {
            m_host.Unregister(ESimService::NetSrv);
        } else {
            m_host.Register(ESimService::NetSrv);
        }
        m_host.Container().SetBehaviour(NETSRV_PLUGIN_GUID, kNetSrvInterfaceNo, c.behaviour);
        m_host.NetSrv().ResetCallCounts();
        m_traces.Clear();
        EXPECT_FALSE(Impl()->GetSysSrvStatus());
        EXPECT_EQ(m_traces.Texts(), (std::vector<std::string>{kNoNetSrv}));
        EXPECT_TRUE(m_traces.Has(2, kNoNetSrv));
        EXPECT_EQ(StatusCalls(), 0);
    }
}

// Here both services are found and one of their methods throws. The exception does not reach the
// caller: it becomes a negative answer and a level 1 trace. A lookup that throws is handled
// differently, as the two tests above show.
TEST_F(NetworkCheckTest, AServiceThatThrowsAnswersNo) {
    const struct {
        const char* name;
        bool productThrows;
        bool statusThrows;
    } cases[] = {{"product type", true, false}, {"service status", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both switches are set on each pass, so the second case also turns off the exception of
        // the first.
        m_host.DeviceProduct().SetThrow(EDeviceProductOp::GetProductType, c.productThrows);
        m_host.NetSrv().SetThrow(ENetSrvOp::GetServiceStatus, c.statusThrows);
        m_traces.Clear();
        EXPECT_FALSE(Impl()->GetSysSrvStatus());
        EXPECT_EQ(m_traces.Texts(), (std::vector<std::string>{kAssert}));
        EXPECT_TRUE(m_traces.Has(1, kAssert));
    }
    m_host.DeviceProduct().SetThrow(EDeviceProductOp::GetProductType, false);
    m_host.NetSrv().SetThrow(ENetSrvOp::GetServiceStatus, false);
}

// The service built without a host container.
class NetworkCheckWithoutContainerTest : public ServiceTest {};

TEST_F(NetworkCheckWithoutContainerTest, TheAnswerIsNo) {
    // The false argument builds the service without a container. The product lookup then yields
    // nothing and is passed over, and the missing network service decides the answer.
    CreateService(false);
    m_traces.Clear();
    EXPECT_FALSE(Impl()->GetSysSrvStatus());
    EXPECT_EQ(m_traces.Texts(), (std::vector<std::string>{kNoNetSrv}));
    EXPECT_TRUE(m_traces.Has(2, kNoNetSrv));
    // The simulated container still exists in the host; the zero count shows that the service had
    // no way to it.
    EXPECT_EQ(m_host.Container().LookupCount(), 0);
    EXPECT_EQ(m_host.NetSrv().CallCount(ENetSrvOp::GetServiceStatus), 0);
}
