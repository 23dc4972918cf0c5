// What a paying phone actually gets through the gateway: a bulk TCP transfer
// each way between the phone and the WAN host, with the shaper's classes in
// force, measured at the receiving end.
#include <gtest/gtest.h>

#include "network/bandwidth.h"
#include "netns/topology.h"

namespace quenlark {
namespace {

using testing::BulkDirection;
using testing::BulkKbps;
using testing::HotspotTopology;
using testing::Netns;

constexpr int kPort = 5201;

// Kilobits per second the phone gets in one direction to or from the WAN host.
double PhoneKbps(HotspotTopology& world, BulkDirection direction) {
  return BulkKbps(world.phone(), world.wan(), HotspotTopology::kWanIP, kPort, direction).kbps;
}

class ShapingThroughputNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NETNS_REQUIRE();
    auto world = HotspotTopology::Create();
    ASSERT_TRUE(world) << world.error().message();
    world_ = std::move(*world);
    // Plain routing, no firewall: what is measured is the shaping alone.
    auto forwarding = world_->gateway().Exec("sysctl", {"-w", "net.ipv4.ip_forward=1"});
    ASSERT_TRUE(forwarding) << forwarding.error().message();
    for (auto [ns, dev] : {std::pair{&world_->phone(), HotspotTopology::kPhoneIf},
                           std::pair{&world_->wan(), HotspotTopology::kUpstreamIf}}) {
      auto small = testing::SendMtuFrames(*ns, dev);
      ASSERT_TRUE(small) << small.error().message();
    }
    auto route = world_->wan().Exec("ip", {"route", "add", "10.201.0.0/24", "via", HotspotTopology::kGatewayWanIP});
    ASSERT_TRUE(route) << route.error().message();
  }

  std::unique_ptr<HotspotTopology> world_;
  ProcessRunner runner_{std::nullopt};
};

// Each direction is held to its own rate (different ones, so that a class on
// the wrong side shows), within 15 %.
TEST_F(ShapingThroughputNetnsTest, UploadAndDownloadAreHeldToTheSessionsSpeeds) {
  BandwidthManager bw(runner_, HotspotTopology::kLanIf, BandwidthConfig{.DefaultUpKbps = 0, .DefaultDownKbps = 0});
  auto init = world_->gateway().Run([&] { return bw.Init(); });
  ASSERT_TRUE(init) << init.error().message();
  ASSERT_TRUE(bw.shapes_uploads());
  auto added = world_->gateway().Run(
      [&] { return bw.AddClientShaping(HotspotTopology::kPhoneMAC, HotspotTopology::kPhoneIP, 1000, 2000); });
  ASSERT_TRUE(added) << added.error().message();

  const double up = PhoneKbps(*world_, BulkDirection::kPhoneSends);
  EXPECT_NEAR(up, 1000, 150) << "upload kbit/s";
  const double down = PhoneKbps(*world_, BulkDirection::kPhoneReceives);
  EXPECT_NEAR(down, 2000, 300) << "download kbit/s";
  RecordProperty("upload_kbps", std::to_string(up));
  RecordProperty("download_kbps", std::to_string(down));

  // Without its classes the phone is back in the defaults (100 Mbit/s each
  // way here): the limits above were the client's own.
  ASSERT_TRUE(world_->gateway().Run([&] { return bw.RemoveClientShaping(HotspotTopology::kPhoneMAC); }));
  EXPECT_GT(PhoneKbps(*world_, BulkDirection::kPhoneSends), 5000) << "upload kbit/s, unshaped";
}

}  // namespace
}  // namespace quenlark
