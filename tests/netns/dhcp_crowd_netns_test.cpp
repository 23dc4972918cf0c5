// After a power cut every phone asks for an address at once. A gateway
// namespace with the LAN as a bridge runs the network set-up script for
// real (its dnsmasq configuration, its dnsmasq); a hundred phone namespaces
// on that bridge each run a real DHCP client (udhcpc) at the same moment,
// with a phone's patience: three requests, three seconds apart, then it
// gives up. Every phone must get its own address.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "netns/topology.h"
#include "support/temp_dir.h"

namespace quenlark::testing {
namespace {

constexpr size_t kPhones = 100;
constexpr char kBridge[] = "ql-br0";
constexpr char kWan[] = "ql-wan0";

bool OnPathDir(const char* program) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

class DhcpCrowdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NETNS_REQUIRE();
    for (const char* tool : {"udhcpc", "dnsmasq", "jq", "nsenter"}) {
      if (OnPathDir(tool)) continue;
      if (InCI()) FAIL() << tool << " is not installed (scripts/install-deps.sh)";
      GTEST_SKIP() << tool << " is not installed";
    }
    auto gateway = Netns::Create("gateway");
    ASSERT_TRUE(gateway) << gateway.error().message();
    gateway_ = std::move(*gateway);
    for (const Args& args : {Args{"link", "add", kBridge, "type", "bridge"},
                             Args{"link", "add", kWan, "type", "veth", "peer", "name", "ql-wan1"},
                             Args{"link", "set", "ql-wan1", "up"}}) {
      auto done = gateway_->Exec("ip", args);
      ASSERT_TRUE(done) << done.error().message();
    }
    for (size_t i = 0; i < kPhones; ++i) AddPhone(i);
  }

  void TearDown() override {
    // dnsmasq would keep the gateway's namespace alive after the test.
    std::ifstream pid_file(dir_.Path("root/run/quenlark/dnsmasq.pid"));
    if (pid_t pid = 0; pid_file >> pid && pid > 0) ::kill(pid, SIGTERM);
  }

  // A phone namespace whose eth0 is a port of the gateway's bridge.
  void AddPhone(size_t i) {
    auto phone = Netns::Create("phone" + std::to_string(i));
    ASSERT_TRUE(phone) << phone.error().message();
    const std::string port = "qlp" + std::to_string(i);
    auto made = (*phone)->Exec("ip", {"link", "add", "eth0", "type", "veth", "peer", "name", port, "netns",
                                      gateway_->path()});
    ASSERT_TRUE(made) << made.error().message();
    auto up = (*phone)->Exec("ip", {"link", "set", "eth0", "up"});
    ASSERT_TRUE(up) << up.error().message();
    auto joined = gateway_->Exec("ip", {"link", "set", port, "master", kBridge, "up"});
    ASSERT_TRUE(joined) << joined.error().message();
    phones_.push_back(std::move(*phone));
  }

  // The set-up script, services on, as the server runs it before it starts.
  void RunNetworkSetup() {
    const Json config = {
        {"machine", {{"name", "Crowd Vendo"}}},
        {"network",
         {{"mode", "bridge"},
          {"wan", {{"interface", kWan}, {"type", "static"}, {"ip", "192.0.2.10"}, {"gateway", "192.0.2.1"},
                   {"dns", "192.0.2.53"}}},
          {"lan",
           {{"interface", kBridge},
            {"ip", "10.202.0.1"},
            {"netmask", "255.255.255.0"},
            {"dhcpStart", "10.202.0.10"},
            {"dhcpEnd", "10.202.0.250"}}}}},
    };
    dir_.Write("quenlark.json", JsonText(config, 2));
    auto ran = gateway_->Exec("env", {"QUENLARK_CONFIG=" + dir_.Path("quenlark.json"),
                                      "QUENLARK_NETSETUP_ROOT=" + dir_.Path("root"), "QUENLARK_NETSETUP_SERVICES=1",
                                      "bash", std::string(QUENLARK_SOURCE_DIR) + "/packaging/network-setup.sh"});
    ASSERT_TRUE(ran) << ran.error().message();
  }

  TempDir dir_;
  std::unique_ptr<Netns> gateway_;
  std::vector<std::unique_ptr<Netns>> phones_;
};

TEST_F(DhcpCrowdTest, AHundredPhonesAskingAtOnceEachGetAnAddress) {
  RunNetworkSetup();
  if (HasFatalFailure()) return;
  // Writes the bound address where the test finds it.
  dir_.Write("bound.sh", "#!/bin/sh\n[ \"$1\" = bound ] && echo \"$ip\" > \"$LEASE_FILE\"\nexit 0\n", 0755);

  struct Outcome {
    bool leased = false;
    std::string detail;
    std::chrono::milliseconds took{};
  };
  std::vector<Outcome> outcomes(kPhones);
  std::barrier start(static_cast<std::ptrdiff_t>(kPhones));
  std::vector<std::thread> asking;
  for (size_t i = 0; i < kPhones; ++i) {
    asking.emplace_back([&, i] {
      const std::string lease_file = dir_.Path("lease" + std::to_string(i));
      start.arrive_and_wait();
      const auto began = std::chrono::steady_clock::now();
      // Three discovers three seconds apart, then give up (-n): a phone's
      // patience. -q: quit once bound.
      auto ran = phones_[i]->Exec("env", {"LEASE_FILE=" + lease_file, "udhcpc", "-i", "eth0", "-f", "-q", "-n", "-t",
                                          "3", "-T", "3", "-s", dir_.Path("bound.sh")});
      outcomes[i].took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      outcomes[i].leased = ran.has_value();
      outcomes[i].detail = ran ? TempDir::Read(lease_file) : ran.error().message();
    });
  }
  for (auto& t : asking) t.join();

  std::set<std::string> addresses;
  std::vector<long> times;
  size_t leased = 0;
  for (size_t i = 0; i < kPhones; ++i) {
    const Outcome& o = outcomes[i];
    EXPECT_TRUE(o.leased) << "phone " << i << " got no lease: " << o.detail;
    if (!o.leased) continue;
    ++leased;
    std::string ip = o.detail.substr(0, o.detail.find('\n'));
    EXPECT_TRUE(ip.starts_with("10.202.0.")) << "phone " << i << ": " << ip;
    addresses.insert(ip);
    times.push_back(o.took.count());
  }
  EXPECT_EQ(addresses.size(), leased) << "every phone its own address";
  std::ranges::sort(times);
  if (!times.empty()) {
    std::printf("%zu of %zu phones leased; lease times: median %ld ms, p90 %ld ms, slowest %ld ms\n", leased, kPhones,
                times[times.size() / 2], times[times.size() * 9 / 10], times.back());
  }
}

}  // namespace
}  // namespace quenlark::testing
