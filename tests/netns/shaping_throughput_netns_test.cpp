// What a paying phone actually gets through the gateway: a bulk TCP transfer
// each way between the phone and the WAN host, with the shaper's classes in
// force, measured at the receiving end.
#include <gtest/gtest.h>

#include <thread>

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

// The link's rate bounds every phone together: two phones that may each
// have more than half of it share it evenly, and a phone without a speed of
// its own (and no default) runs at the link's rate both ways.
TEST_F(ShapingThroughputNetnsTest, TheLinkBoundsAllPhonesTogether) {
  constexpr int64_t kLinkKbps = 3000;
  constexpr char kPhone2IP[] = "10.201.0.3";
  auto phone2 = world_->AddPhone(1, "02:51:4c:00:00:03", kPhone2IP);
  ASSERT_TRUE(phone2) << phone2.error().message();
  ASSERT_TRUE(testing::SendMtuFrames(**phone2, "ql-ph1"));
  BandwidthManager bw(runner_, HotspotTopology::kLanIf, BandwidthConfig{.LinkKbps = kLinkKbps});
  ASSERT_TRUE(world_->gateway().Run([&] { return bw.Init(); }));
  ASSERT_TRUE(bw.shapes_uploads());

  // Alone and without a speed: the link's rate, both ways.
  ASSERT_TRUE(world_->gateway().Run(
      [&] { return bw.AddClientShaping(HotspotTopology::kPhoneMAC, HotspotTopology::kPhoneIP, 0, 0); }));
  const double up_alone = PhoneKbps(*world_, BulkDirection::kPhoneSends);
  const double down_alone = PhoneKbps(*world_, BulkDirection::kPhoneReceives);
  EXPECT_NEAR(up_alone, kLinkKbps, kLinkKbps * 0.15) << "upload kbit/s";
  EXPECT_NEAR(down_alone, kLinkKbps, kLinkKbps * 0.15) << "download kbit/s";

  // Two phones of 2 Mbit/s each on a 3 Mbit/s link, downloading at once.
  ASSERT_TRUE(world_->gateway().Run([&] {
    return bw.AddClientShaping(HotspotTopology::kPhoneMAC, HotspotTopology::kPhoneIP, 2000, 2000);
  }));
  ASSERT_TRUE(world_->gateway().Run([&] { return bw.AddClientShaping("02:51:4C:00:00:03", kPhone2IP, 2000, 2000); }));
  double first = -1;
  std::thread other([&] { first = PhoneKbps(*world_, BulkDirection::kPhoneReceives); });
  const double second =
      testing::BulkKbps(**phone2, world_->wan(), HotspotTopology::kWanIP, kPort + 1, BulkDirection::kPhoneReceives).kbps;
  other.join();
  EXPECT_NEAR(first + second, kLinkKbps, kLinkKbps * 0.15) << first << " + " << second;
  EXPECT_NEAR(first, kLinkKbps / 2, kLinkKbps * 0.15) << "an even share";
  EXPECT_NEAR(second, kLinkKbps / 2, kLinkKbps * 0.15) << "an even share";
  RecordProperty("alone_upload_kbps", std::to_string(up_alone));
  RecordProperty("alone_download_kbps", std::to_string(down_alone));
  RecordProperty("shared_download_kbps", std::to_string(first) + " + " + std::to_string(second));
}

}  // namespace
}  // namespace quenlark
