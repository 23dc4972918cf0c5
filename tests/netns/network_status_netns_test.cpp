// Network status read from a real kernel: the gateway of the test topology.
#include <gtest/gtest.h>

#include "core/json_text.h"
#include "network/network_manager.h"
#include "netns/topology.h"
#include "support/temp_dir.h"

namespace quenlark {
namespace {

using testing::HotspotTopology;
using testing::HttpServer;
using testing::TempDir;
using T = HotspotTopology;

// Joins a real gateway namespace to a config and a lease file made by hand. Status must be asked
// for through the gateway's Run, where its interfaces are visible.
class NetworkStatusNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NETNS_REQUIRE();
    auto topo = HotspotTopology::Create();
    ASSERT_TRUE(topo) << topo.error().message();
    topo_ = std::move(*topo);
    // No address is given for either interface, but the WAN's gateway and DNS are, and the test
    // expects these two back unchanged.
    auto config = Config::ReadFile(dir_.Write("config.json", R"({"network":{"mode":"bridge",
      "wan":{"interface":"ql-wan0","gateway":"172.31.201.2","dns":"9.9.9.9"},
      "lan":{"interface":"ql-lan0"},"hotspot":{"ssid":"Vendo"}}})"));
    ASSERT_TRUE(config) << config.error().message();
    config_ = std::move(*config);
    paths_.leaseFiles = {dir_.Write("dnsmasq.leases", "1 02:51:4c:00:00:02 10.201.0.2 phone *\n")};
    paths_.hostapdConf = dir_.Path("hostapd.conf");
  }

  std::string GatewayLanMAC() {
    auto out = topo_->gateway().Exec("ip", {"-j", "link", "show", T::kLanIf});
    EXPECT_TRUE(out) << out.error().message();
    // When ip fails, the fallback "[{}]" still has a first element, so the lookup gives an empty
    // string instead of throwing.
    return Json::parse(out ? *out : "[{}]")[0].value("address", "");
  }

  TempDir dir_;
  std::unique_ptr<HotspotTopology> topo_;
  std::unique_ptr<Config> config_;
  NetworkPaths paths_;
};

TEST_F(NetworkStatusNetnsTest, ReportsTheGatewaysInterfacesAndNeighbours) {
  NetworkManager nm(*config_, SystemRunner(), paths_);
  // The phone talks to the gateway once, so the gateway has it as a neighbour.
  auto portal = HttpServer::Start(topo_->gateway(), T::kGatewayLanIP, 80, "portal");
  ASSERT_TRUE(portal) << portal.error().message();
  ASSERT_EQ(testing::HttpGet(topo_->phone(), T::kGatewayLanIP, 80).body, "portal");

  auto status = topo_->gateway().Run([&] { return nm.GetStatus(); });
  ASSERT_TRUE(status);
  EXPECT_EQ(status->lan.interface, "ql-lan0");
  EXPECT_EQ(status->lan.ip, T::kGatewayLanIP);
  EXPECT_EQ(status->lan.mac, GatewayLanMAC());
  // Six two-digit groups and five colons make 17; without this, two empty strings would pass the
  // comparison above.
  EXPECT_EQ(status->lan.mac.size(), 17u);
  EXPECT_EQ(status->lan.status, "up");
  EXPECT_EQ(status->wan.ip, T::kGatewayWanIP);
  EXPECT_EQ(status->wan.gateway, "172.31.201.2");
  EXPECT_EQ(status->wan.dns, "9.9.9.9");
  // The lease file and the neighbour table both hold the phone, under one MAC, and it must count
  // once.
  EXPECT_EQ(status->clientCount, 1);
  EXPECT_EQ(status->uniqueMacCount, 1);
  EXPECT_EQ(status->ssid, "Vendo");

  // The same manager is asked again, so an "up" kept from the first call would fail here. The MAC
  // must still be reported with the link down.
  ASSERT_TRUE(topo_->gateway().Exec("ip", {"link", "set", T::kLanIf, "down"}));
  status = topo_->gateway().Run([&] { return nm.GetStatus(); });
  ASSERT_TRUE(status);
  EXPECT_EQ(status->lan.status, "down");
  EXPECT_EQ(status->lan.mac, GatewayLanMAC());
}

}  // namespace
}  // namespace quenlark
