// After a power cut every phone asks for an address at once. A gateway
// namespace with the LAN as a bridge runs the network set-up script for
// real (its dnsmasq configuration, its dnsmasq); a hundred phone namespaces
// on that bridge each run a real DHCP client (udhcpc) at the same moment,
// with a phone's patience: four requests, three seconds apart, then it
// gives up. Every phone must get its own address.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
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

  // Every phone runs its DHCP client at the same moment (asking for
  // `wanted[i]` when given, as a phone that held that address does); the
  // address each got, empty when it gave up. Prints the lease times.
  std::vector<std::string> AllAskAtOnce(const std::string& round, const std::vector<std::string>& wanted = {}) {
    // The lease, and each refusal (a NAK: two phones were offered one
    // address in the same instant, and the later one's request came second).
    dir_.Write("bound.sh",
               "#!/bin/sh\n[ \"$1\" = bound ] && echo \"$ip\" > \"$LEASE_FILE\"\n"
               "[ \"$1\" = nak ] && echo nak >> \"$LEASE_FILE.nak\"\nexit 0\n",
               0755);
    std::vector<std::string> got(kPhones);
    std::vector<long> took(kPhones, -1);
    std::barrier start(static_cast<std::ptrdiff_t>(kPhones));
    std::vector<std::thread> asking;
    for (size_t i = 0; i < kPhones; ++i) {
      asking.emplace_back([&, i] {
        const std::string lease_file = dir_.Path(round + "-lease" + std::to_string(i));
        // Four discovers three seconds apart, then give up (-n): a phone's
        // patience. -q: quit once bound.
        Args args = {"LEASE_FILE=" + lease_file, "udhcpc", "-i", "eth0", "-f", "-q", "-n", "-t", "4", "-T", "3",
                     "-s", dir_.Path("bound.sh")};
        if (!wanted.empty()) args.insert(args.end(), {"-r", wanted[i]});
        start.arrive_and_wait();
        const auto began = std::chrono::steady_clock::now();
        auto ran = phones_[i]->Exec("env", args);
        if (!ran) {
          ADD_FAILURE() << round << ": phone " << i << " got no lease: " << ran.error().message();
          return;
        }
        took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                      .count();
        const std::string bound = TempDir::Read(lease_file);
        got[i] = bound.substr(0, bound.find('\n'));
      });
    }
    for (auto& t : asking) t.join();
    std::vector<long> times;
    std::ranges::copy_if(took, std::back_inserter(times), [](long t) { return t >= 0; });
    std::ranges::sort(times);
    // After a refusal udhcpc pauses 3 s before it asks again: the phones
    // slower than a second are those refused.
    size_t refused = 0;
    for (size_t i = 0; i < kPhones; ++i) {
      refused += TempDir::Read(dir_.Path(round + "-lease" + std::to_string(i) + ".nak")).empty() ? 0 : 1;
    }
    if (!times.empty()) {
      const auto within_a_second = std::ranges::count_if(times, [](long t) { return t <= 1000; });
      std::printf(
          "%s: %zu of %zu phones leased, %td within a second; median %ld ms, p90 %ld ms, slowest %ld ms; "
          "%zu refused at least once\n",
          round.c_str(), times.size(), kPhones, within_a_second, times[times.size() / 2], times[times.size() * 9 / 10],
          times.back(), refused);
    }
    return got;
  }

  // Every phone leased, each its own address in the LAN's range.
  static void ExpectOwnAddresses(const std::vector<std::string>& got) {
    std::set<std::string> distinct;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i].empty()) continue;
      EXPECT_TRUE(got[i].starts_with("10.202.0.")) << "phone " << i << ": " << got[i];
      distinct.insert(got[i]);
    }
    EXPECT_EQ(distinct.size(), std::ranges::count_if(got, [](const std::string& ip) { return !ip.empty(); }))
        << "two phones were given one address";
  }

  std::string DnsmasqPid() const {
    std::string pid = TempDir::Read(dir_.Path("root/run/quenlark/dnsmasq.pid"));
    return pid.substr(0, pid.find('\n'));
  }

  TempDir dir_;
  std::unique_ptr<Netns> gateway_;
  std::vector<std::unique_ptr<Netns>> phones_;
};

// All phones ask at once on a fresh LAN, then again after a power cut
// (dnsmasq killed and started anew by the script, its lease file kept) for
// the addresses they held: every phone leases with a phone's patience, and
// after the cut each gets back its own address.
TEST_F(DhcpCrowdTest, AHundredPhonesAskingAtOnceEachGetAnAddress) {
  RunNetworkSetup();
  if (HasFatalFailure()) return;
  const std::vector<std::string> first = AllAskAtOnce("first join");
  ExpectOwnAddresses(first);

  const std::string pid = DnsmasqPid();
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  for (int i = 0; i < 100 && ::kill(std::stoi(pid), 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  RunNetworkSetup();
  if (HasFatalFailure()) return;
  ASSERT_NE(DnsmasqPid(), pid) << "the script starts dnsmasq again";
  const std::vector<std::string> again = AllAskAtOnce("after a power cut", first);
  ExpectOwnAddresses(again);
  for (size_t i = 0; i < kPhones; ++i) {
    if (!first[i].empty()) {
      EXPECT_EQ(again[i], first[i]) << "phone " << i << " keeps its address";
    }
  }
}

}  // namespace
}  // namespace quenlark::testing
