// The customer's traffic through the real ruleset: a phone, the gateway
// running the firewall and a WAN with web servers, each in its own namespace.
// The firewall drives nftables as the product does: in this process, through
// libnftables.
#include <gtest/gtest.h>

#include "network/firewall.h"
#include "network/nftables_runner.h"
#include "netns/topology.h"

namespace quenlark {
namespace {

using testing::HotspotTopology;
using testing::HttpGet;
using testing::HttpOutcome;
using testing::HttpServer;
using testing::KindName;
using Kind = HttpOutcome::Kind;
using T = HotspotTopology;

// "answered <body>", "refused" or "no answer": one word for what the phone saw.
std::string Seen(const HttpOutcome& o) {
  return o.kind == Kind::kAnswered ? "answered " + o.body
                                   : KindName(o.kind) + (o.kind == Kind::kOtherError ? " " + o.detail : "");
}

class PacketsNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NETNS_REQUIRE();
    auto topo = HotspotTopology::Create();
    ASSERT_TRUE(topo) << topo.error().message();
    topo_ = std::move(*topo);
    Serve(topo_->wan(), "0.0.0.0", 80, "wan:80");
    Serve(topo_->wan(), "0.0.0.0", 8080, "wan:8080");
    Serve(topo_->gateway(), T::kGatewayLanIP, 80, "portal");
    // Made in the gateway: its netlink socket belongs to the namespace it was made in.
    nft_ = topo_->gateway().Run([&] { return std::make_unique<NftablesRunner>(processes_); });
    fw_ = std::make_unique<FirewallManager>(*nft_, T::kLanIf, T::kWanIf, T::kGatewayLanIP);
    auto init = topo_->gateway().Run([&] { return fw_->Init(); });
    ASSERT_TRUE(init) << init.error().message();
  }

  void Serve(testing::Netns& ns, const std::string& address, int port, const std::string& body) {
    auto server = HttpServer::Start(ns, address, port, body);
    ASSERT_TRUE(server) << server.error().message();
    servers_.push_back(std::move(*server));
  }

  std::string PhoneGet(const std::string& ip, int port) { return Seen(HttpGet(topo_->phone(), ip, port)); }

  template <class F>
  void OnGateway(F&& fn) {
    auto done = topo_->gateway().Run(fn);
    ASSERT_TRUE(done) << done.error().message();
  }

  ProcessRunner processes_{std::nullopt};
  std::unique_ptr<HotspotTopology> topo_;
  std::unique_ptr<NftablesRunner> nft_;
  std::vector<std::unique_ptr<HttpServer>> servers_;
  std::unique_ptr<FirewallManager> fw_;
};

TEST_F(PacketsNetnsTest, UnpaidPhoneIsRejectedOrCapturedUntilAllowed) {
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "refused");
  EXPECT_EQ(PhoneGet(T::kWanIP, 80), "answered portal");
  EXPECT_EQ(PhoneGet(T::kSiteIP1, 80), "answered portal");
  // HTTPS is captured to the portal's plain HTTP port (this client speaks HTTP to 443).
  EXPECT_EQ(PhoneGet(T::kWanIP, 443), "answered portal");

  // The firewall writes the MAC in lower case; the kernel matches the phone by it.
  OnGateway([&] { return fw_->AllowClient("02:51:4C:00:00:02", ""); });
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "answered wan:8080");
  EXPECT_EQ(PhoneGet(T::kWanIP, 80), "answered wan:80");

  OnGateway([&] { return fw_->BlockClient("02:51:4C:00:00:02", ""); });
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "refused");
  EXPECT_EQ(PhoneGet(T::kWanIP, 80), "answered portal");
}

TEST_F(PacketsNetnsTest, AClientAllowedByAddressGetsThrough) {
  OnGateway([&] { return fw_->AllowClient("AA:BB:CC:DD:EE:FF", T::kPhoneIP); });
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "answered wan:8080");
  EXPECT_EQ(PhoneGet(T::kWanIP, 80), "answered wan:80");
  OnGateway([&] { return fw_->BlockClient("AA:BB:CC:DD:EE:FF", T::kPhoneIP); });
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "refused");
}

TEST_F(PacketsNetnsTest, WalledGardenIsOpenToEverybodyAndNotRedirected) {
  OnGateway([&] { return fw_->AddWalledGardenIP(T::kSiteIP1); });
  EXPECT_EQ(PhoneGet(T::kSiteIP1, 80), "answered wan:80");
  EXPECT_EQ(PhoneGet(T::kSiteIP1, 8080), "answered wan:8080");
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "refused");  // the rest of the WAN stays closed

  OnGateway([&] { return fw_->RemoveWalledGardenIP(T::kSiteIP1); });
  EXPECT_EQ(PhoneGet(T::kSiteIP1, 8080), "refused");
  EXPECT_EQ(PhoneGet(T::kSiteIP1, 80), "answered portal");
}

TEST_F(PacketsNetnsTest, BlockedSiteIsDroppedEvenForAPayingPhone) {
  OnGateway([&] { return fw_->AllowClient("02:51:4c:00:00:02", T::kPhoneIP); });
  OnGateway([&] { return fw_->AddBlockedDomainIP(T::kSiteIP2); });
  EXPECT_EQ(PhoneGet(T::kSiteIP2, 8080), "no answer");
  EXPECT_EQ(PhoneGet(T::kSiteIP2, 80), "no answer");
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "answered wan:8080");

  // Blocked wins over the walled garden too.
  OnGateway([&] { return fw_->AddWalledGardenIP(T::kSiteIP2); });
  EXPECT_EQ(PhoneGet(T::kSiteIP2, 8080), "no answer");

  OnGateway([&] { return fw_->RemoveBlockedDomainIP(T::kSiteIP2); });
  EXPECT_EQ(PhoneGet(T::kSiteIP2, 8080), "answered wan:8080");
}

TEST_F(PacketsNetnsTest, CleanupEndsAccessForEverybody) {
  OnGateway([&] { return fw_->AllowClient("02:51:4c:00:00:02", T::kPhoneIP); });
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "answered wan:8080");
  OnGateway([&] { return fw_->Cleanup(); });
  // Without the table nothing masquerades, and the WAN has no way back to the LAN.
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "no answer");
}

}  // namespace
}  // namespace quenlark
