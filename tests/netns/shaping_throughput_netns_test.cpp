// What a paying phone actually gets through the gateway: a bulk TCP transfer
// each way between the phone and the WAN host, with the shaper's classes in
// force, measured at the receiving end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "network/bandwidth.h"
#include "netns/tc_wrapper.h"
#include "netns/topology.h"

namespace quenlark {
namespace {

using testing::HotspotTopology;
using testing::Netns;
using testing::TcWrapper;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 5201;
// HTB lets a first burst through and TCP needs a moment to fill the class:
// only the steady part of the transfer counts.
constexpr auto kWarmUp = std::chrono::seconds(1);
constexpr auto kWindow = std::chrono::seconds(3);

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in Address(const std::string& ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Kilobits per second of a bulk transfer from `from` to `to` (listening on
// `to_ip`), counted by the receiver over kWindow after kWarmUp; negative when
// the connection could not be made.
double BulkKbps(Netns& from, Netns& to, const std::string& to_ip) {
  Fd listener, sender;
  listener.fd = to.Run([&] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = Address(to_ip);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  });
  if (listener.fd < 0) return -1;
  sender.fd = from.Run([&] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Address(to_ip);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  });
  if (sender.fd < 0) return -1;
  Fd receiver;
  receiver.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (receiver.fd < 0) return -1;
  const timeval read_limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string chunk(16 * 1024, 'x');
    while (!stop && ::send(sender.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  char buffer[64 * 1024];
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> first;  // bytes count from the read after this one
  Clock::time_point last;
  int64_t bytes = 0;
  for (;;) {
    const ssize_t n = ::recv(receiver.fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    const Clock::time_point now = Clock::now();
    if (now - start < kWarmUp) continue;
    if (!first) {
      first = last = now;
      continue;
    }
    bytes += n;
    last = now;
    if (now - *first >= kWindow) break;
  }
  stop = true;
  ::shutdown(sender.fd, SHUT_RDWR);
  writer.join();
  const double seconds = first ? std::chrono::duration<double>(last - *first).count() : 0;
  return seconds > 0 ? bytes * 8.0 / 1000.0 / seconds : -1;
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
    // A phone on Wi-Fi sends frames of at most the MTU; a veth would pass
    // 64 KB segments, each a third of a second at 1 Mbit/s, too coarse to
    // measure over a few seconds.
    for (auto [ns, dev] : {std::pair{&world_->phone(), HotspotTopology::kPhoneIf},
                           std::pair{&world_->wan(), HotspotTopology::kUpstreamIf}}) {
      auto small = ns->Exec("ip", {"link", "set", "dev", dev, "gso_max_size", "1500"});
      ASSERT_TRUE(small) << small.error().message();
    }
    auto route = world_->wan().Exec("ip", {"route", "add", "10.201.0.0/24", "via", HotspotTopology::kGatewayWanIP});
    ASSERT_TRUE(route) << route.error().message();
    auto wrapper = TcWrapper::Install();
    ASSERT_TRUE(wrapper) << wrapper.error().message();
    tc_ = std::move(*wrapper);
  }

  std::unique_ptr<HotspotTopology> world_;
  std::unique_ptr<TcWrapper> tc_;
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

  const double up = BulkKbps(world_->phone(), world_->wan(), HotspotTopology::kWanIP);
  EXPECT_NEAR(up, 1000, 150) << "upload kbit/s";
  const double down = BulkKbps(world_->wan(), world_->phone(), HotspotTopology::kPhoneIP);
  EXPECT_NEAR(down, 2000, 300) << "download kbit/s";
  RecordProperty("upload_kbps", std::to_string(up));
  RecordProperty("download_kbps", std::to_string(down));

  // Without its classes the phone is back in the defaults (100 Mbit/s each
  // way here): the limits above were the client's own.
  ASSERT_TRUE(world_->gateway().Run([&] { return bw.RemoveClientShaping(HotspotTopology::kPhoneMAC); }));
  EXPECT_GT(BulkKbps(world_->phone(), world_->wan(), HotspotTopology::kWanIP), 5000) << "upload kbit/s, unshaped";
}

}  // namespace
}  // namespace quenlark
