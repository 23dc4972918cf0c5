// Many phones' real packets through the shaper's classification: every
// phone's packets land in its own class (counted by the kernel's class
// statistics), only the phones with an upload limit pass the upload device,
// and a removed phone's packets fall back to the default class.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>

#include "core/json_text.h"
#include "network/bandwidth.h"
#include "netns/topology.h"

namespace quenlark {
namespace {

using testing::HotspotTopology;
using testing::Netns;
using testing::SocketAddress;

constexpr int kPhones = 50;
constexpr int kPort = 9999;
constexpr const char* kIfb = BandwidthManager::kUploadDevice;

std::string PhoneIP(int i) { return "10.201.0." + std::to_string(100 + i); }
std::string PhoneMAC(int i) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "02:00:00:00:01:%02x", i);
  return mac;
}
// Each phone sends a count of its own, so that packets counted in the wrong
// class show.
int PacketsOf(int i) { return i + 1; }
// Every other phone has an upload limit.
bool LimitsUploads(int i) { return i % 2 == 0; }

// A UDP socket bound to ip:port inside `ns` (-1 on failure).
int BoundUdp(Netns& ns, const std::string& ip, int port) {
  return ns.Run([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = SocketAddress(ip, port);
    // Room for every datagram of a test, read only after all were sent.
    const int room = 4 << 20;
    if (fd >= 0 && (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0 ||
                    ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

// Sends `count` small datagrams from `from` (any port) to to:kPort inside `ns`.
bool SendDatagrams(Netns& ns, const std::string& from, const std::string& to, int count) {
  const int fd = BoundUdp(ns, from, 0);
  if (fd < 0) return false;
  const sockaddr_in dst = SocketAddress(to, kPort);
  bool ok = true;
  for (int k = 0; k < count; ++k) {
    ok = ok && ::sendto(fd, "q", 1, 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) == 1;
  }
  ::close(fd);
  return ok;
}

// Reads datagrams from `fd` until `want` arrived or nothing came for two
// seconds; how many arrived.
int Receive(int fd, int want) {
  int got = 0;
  char buf[64];
  pollfd p{fd, POLLIN, 0};
  while (got < want && ::poll(&p, 1, 2000) == 1) {
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++got;
  }
  return got;
}

// Packets sent by each HTB class of `dev` ("1:10" -> n), from tc's statistics.
std::map<std::string, int64_t> ClassPackets(Netns& ns, const std::string& dev) {
  std::map<std::string, int64_t> out;
  auto text = ns.Exec("tc", {"-s", "class", "show", "dev", dev});
  EXPECT_TRUE(text) << text.error().message();
  std::istringstream lines(text ? *text : "");
  std::string id;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second, third;
    words >> first >> second >> third;
    if (first == "class") id = third;
    if (first == "Sent" && !id.empty()) {
      int64_t packets = -1;
      words >> packets;  // "Sent <bytes> bytes <packets> pkt"
      out[id] = packets;
    }
  }
  return out;
}

// Packets the upload device has received.
int64_t UploadDevicePackets(Netns& ns) {
  auto out = ns.Exec("ip", {"-j", "-s", "link", "show", "dev", kIfb});
  EXPECT_TRUE(out) << out.error().message();
  const Json links = Json::parse(out ? *out : "[]", nullptr, false);
  if (!links.is_array() || links.empty()) return -1;
  return links[0]["stats64"]["rx"]["packets"].get<int64_t>();
}

class ShapingClassesNetnsTest : public ::testing::Test {
 protected:
  std::unique_ptr<HotspotTopology> world_;
  ProcessRunner runner_{std::nullopt};
  // No link rate of the owner's: a phone without an upload speed has no upload limit.
  BandwidthManager bw_{runner_, HotspotTopology::kLanIf, BandwidthConfig{}};
  int phone_sink_ = -1;
  int gateway_sink_ = -1;

  void SetUp() override {
    NETNS_REQUIRE();
    auto world = HotspotTopology::Create();
    ASSERT_TRUE(world) << world.error().message();
    world_ = std::move(*world);
    // The phones are addresses of the one phone namespace: the classifier
    // keys on the address alone.
    for (int i = 0; i < kPhones; ++i) {
      auto added = world_->phone().Exec("ip", {"addr", "add", PhoneIP(i) + "/24", "dev", HotspotTopology::kPhoneIf});
      ASSERT_TRUE(added) << added.error().message();
    }
    ASSERT_TRUE(world_->gateway().Run([&] { return bw_.Init(); }));
    ASSERT_TRUE(bw_.shapes_uploads());
    for (int i = 0; i < kPhones; ++i) {
      auto shaped = world_->gateway().Run(
          [&] { return bw_.AddClientShaping(PhoneMAC(i), PhoneIP(i), LimitsUploads(i) ? 500000 : 0, 0); });
      ASSERT_TRUE(shaped) << shaped.error().message();
    }
    phone_sink_ = BoundUdp(world_->phone(), "0.0.0.0", kPort);
    gateway_sink_ = BoundUdp(world_->gateway(), HotspotTopology::kGatewayLanIP, kPort);
    ASSERT_GE(phone_sink_, 0);
    ASSERT_GE(gateway_sink_, 0);
  }
  void TearDown() override {
    if (phone_sink_ >= 0) ::close(phone_sink_);
    if (gateway_sink_ >= 0) ::close(gateway_sink_);
  }

  // Every phone in `phones` downloads its count from the gateway; all must arrive.
  void Download(const std::vector<int>& phones) {
    int want = 0;
    for (int i : phones) {
      ASSERT_TRUE(world_->gateway().Run([&] { return SendDatagrams(world_->gateway(), "0.0.0.0", PhoneIP(i), PacketsOf(i)); }));
      want += PacketsOf(i);
    }
    ASSERT_EQ(Receive(phone_sink_, want), want);
  }
  void Upload(const std::vector<int>& phones) {
    int want = 0;
    for (int i : phones) {
      ASSERT_TRUE(SendDatagrams(world_->phone(), PhoneIP(i), HotspotTopology::kGatewayLanIP, PacketsOf(i)));
      want += PacketsOf(i);
    }
    ASSERT_EQ(Receive(gateway_sink_, want), want);
  }
  std::string ClassOf(int i) { return "1:" + std::to_string(bw_.ClassIDOf(PhoneMAC(i))); }

};

std::vector<int> AllPhones() {
  std::vector<int> all;
  for (int i = 0; i < kPhones; ++i) all.push_back(i);
  return all;
}

TEST_F(ShapingClassesNetnsTest, EachPhonesPacketsLandInItsOwnClass) {
  ASSERT_NO_FATAL_FAILURE(Download(AllPhones()));
  const auto down = ClassPackets(world_->gateway(), HotspotTopology::kLanIf);
  for (int i = 0; i < kPhones; ++i) {
    ASSERT_TRUE(down.contains(ClassOf(i))) << ClassOf(i);
    EXPECT_EQ(down.at(ClassOf(i)), PacketsOf(i)) << "download of phone " << i << " in " << ClassOf(i);
  }

  const int64_t before = UploadDevicePackets(world_->gateway());
  ASSERT_NO_FATAL_FAILURE(Upload(AllPhones()));
  const auto up = ClassPackets(world_->gateway(), kIfb);
  int64_t limited = 0;
  for (int i = 0; i < kPhones; ++i) {
    if (!LimitsUploads(i)) {
      EXPECT_FALSE(up.contains(ClassOf(i))) << "phone " << i << " has no upload class";
      continue;
    }
    limited += PacketsOf(i);
    ASSERT_TRUE(up.contains(ClassOf(i))) << ClassOf(i);
    EXPECT_EQ(up.at(ClassOf(i)), PacketsOf(i)) << "upload of phone " << i << " in " << ClassOf(i);
  }
  // Only the limited phones' packets met the upload device, and none of
  // them fell to its default class.
  EXPECT_EQ(UploadDevicePackets(world_->gateway()) - before, limited);
  EXPECT_EQ(up.at("1:99"), 0);
}

TEST_F(ShapingClassesNetnsTest, ARemovedPhoneFallsToTheDefaultClass) {
  const std::string limited_class = ClassOf(0);
  const std::string free_class = ClassOf(1);
  ASSERT_TRUE(world_->gateway().Run([&] { return bw_.RemoveClientShaping(PhoneMAC(0)); }));
  ASSERT_TRUE(world_->gateway().Run([&] { return bw_.RemoveClientShaping(PhoneMAC(1)); }));

  const auto default_before = ClassPackets(world_->gateway(), HotspotTopology::kLanIf)["1:99"];
  ASSERT_NO_FATAL_FAILURE(Download({0, 1, 2}));
  const auto down = ClassPackets(world_->gateway(), HotspotTopology::kLanIf);
  EXPECT_FALSE(down.contains(limited_class));
  EXPECT_FALSE(down.contains(free_class));
  EXPECT_EQ(down.at(ClassOf(2)), PacketsOf(2));
  // ARP may pass the default class too: at least the two phones' packets.
  EXPECT_GE(down.at("1:99") - default_before, PacketsOf(0) + PacketsOf(1));

  const int64_t before = UploadDevicePackets(world_->gateway());
  ASSERT_NO_FATAL_FAILURE(Upload({0, 1}));
  EXPECT_EQ(UploadDevicePackets(world_->gateway()), before) << "a removed phone's uploads still meet the device";
  EXPECT_FALSE(ClassPackets(world_->gateway(), kIfb).contains(limited_class));
}

}  // namespace
}  // namespace quenlark
