// A start-up restore of many phones against the real kernel: one nft
// transaction gives every phone its pair and counters, one tc process its
// classes and filters.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "core/json_text.h"
#include "network/bandwidth.h"
#include "network/firewall.h"
#include "netns/topology.h"

namespace quenlark {
namespace {

using testing::HotspotTopology;
using testing::Netns;

constexpr int kPhones = 500;

std::vector<ClientRate> Phones() {
  std::vector<ClientRate> out;
  for (int i = 0; i < kPhones; ++i) {
    char mac[24];
    std::snprintf(mac, sizeof mac, "AA:00:00:00:%02X:%02X", (i / 256) & 0xff, i % 256);
    out.push_back({mac, "10.201." + std::to_string(i / 200) + "." + std::to_string(10 + i % 200), 0, 512 + i});
  }
  return out;
}

class RestoreNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NETNS_REQUIRE();
    auto topology = HotspotTopology::Create();
    ASSERT_TRUE(topology) << topology.error().message();
    topology_ = std::move(*topology);
    ns_ = &topology_->gateway();
  }

  // The elements of one of the table's sets or maps, as nft lists them.
  size_t Elements(const std::string& set) {
    auto out = ns_->Exec("nft", {"-j", "list", set == "allowed_clients" ? "set" : "map", "inet", "quenlark", set});
    EXPECT_TRUE(out) << out.error().message();
    for (const Json& item : Json::parse(out ? *out : "{}").value("nftables", Json::array())) {
      for (const char* kind : {"set", "map"}) {
        if (item.contains(kind)) return item[kind].value("elem", Json::array()).size();
      }
    }
    return 0;
  }

  std::unique_ptr<HotspotTopology> topology_;
  Netns* ns_ = nullptr;
  ProcessRunner runner_{std::nullopt};
};

TEST_F(RestoreNetnsTest, EveryPhoneGetsItsPairAndCountersInOneTransaction) {
  FirewallManager fw(runner_, HotspotTopology::kLanIf, HotspotTopology::kWanIf, HotspotTopology::kGatewayLanIP);
  ASSERT_TRUE(ns_->Run([&] { return fw.Init(); }));
  const std::vector<ClientRate> phones = Phones();
  std::vector<ClientAddress> allowed;
  for (const ClientRate& p : phones) allowed.push_back({p.mac, p.ip});
  auto restored = ns_->Run([&] { return fw.RestoreClients(allowed, {}); });
  ASSERT_TRUE(restored) << restored.error().message();

  EXPECT_EQ(Elements("allowed_clients"), static_cast<size_t>(kPhones));
  EXPECT_EQ(Elements("client_up"), static_cast<size_t>(kPhones));
  EXPECT_EQ(Elements("client_down"), static_cast<size_t>(kPhones));
  auto traffic = ns_->Run([&] { return fw.ReadClientTraffic(); });
  ASSERT_TRUE(traffic) << traffic.error().message();
  EXPECT_EQ(traffic->size(), static_cast<size_t>(kPhones));
  // Each is then held as one allowed one by one is: blocking removes its pair.
  ASSERT_TRUE(ns_->Run([&] { return fw.BlockClient(allowed[7].mac, allowed[7].ip); }));
  EXPECT_EQ(Elements("allowed_clients"), static_cast<size_t>(kPhones - 1));
}

// The restore makes what AllowClient makes, usage and limits included: the
// counters go on from the stored usage and a data limit is a quota at once.
TEST_F(RestoreNetnsTest, ARestoredTableIsTheOneAllowingEachPhoneMakes) {
  const std::vector<ClientAddress> phones = {
      {"AA:00:00:00:00:01", "10.0.0.11", {.used = 0, .limit = 0}},
      {"AA:00:00:00:00:02", "10.0.0.12", {.used = 700000, .limit = 0}},
      {"AA:00:00:00:00:03", "10.0.0.13", {.used = 1500000, .limit = 5000000}},
      {"AA:00:00:00:00:04", "10.0.0.14", {.used = 9000000, .limit = 5000000}},  // used up
  };
  const auto table = [&](bool restore) -> std::string {
    FirewallManager fw(runner_, HotspotTopology::kLanIf, HotspotTopology::kWanIf, HotspotTopology::kGatewayLanIP);
    EXPECT_TRUE(ns_->Run([&] { return fw.Init(); }));
    if (restore) {
      EXPECT_TRUE(ns_->Run([&] { return fw.RestoreClients(phones, {}); }));
    } else {
      for (const ClientAddress& p : phones) EXPECT_TRUE(ns_->Run([&] { return fw.AllowClient(p.mac, p.ip, p.data); }));
    }
    auto listed = ns_->Exec("nft", {"list", "table", "inet", "quenlark"});
    EXPECT_TRUE(listed) << listed.error().message();
    return listed ? *listed : "";
  };
  const std::string one_by_one = table(false);
  EXPECT_NE(one_by_one.find("q_aa0000000003"), std::string::npos) << one_by_one;
  EXPECT_NE(one_by_one.find("bytes 700000"), std::string::npos) << one_by_one;
  EXPECT_EQ(table(true), one_by_one);
}

TEST_F(RestoreNetnsTest, EveryPhoneGetsItsClassAndFilter) {
  BandwidthManager bw(runner_, HotspotTopology::kLanIf, BandwidthConfig{.DefaultUpKbps = 0, .DefaultDownKbps = 5000});
  (void)ns_->Run([&] { return bw.Init(); });
  const std::vector<ClientRate> phones = Phones();
  // A kernel without the leaf the shaper picks fails those lines; every
  // class and filter is made all the same.
  (void)ns_->Run([&] { return bw.RestoreClientShaping(phones); });

  auto classes = ns_->Exec("tc", {"class", "show", "dev", HotspotTopology::kLanIf});
  ASSERT_TRUE(classes) << classes.error().message();
  std::set<std::string> ids;  // "class htb 1:10 parent 1:1 ...": the third word
  std::istringstream lines(*classes);
  for (std::string kind, htb, id, rest; lines >> kind >> htb >> id && std::getline(lines, rest);) ids.insert(id);
  auto filters = ns_->Exec("tc", {"-j", "filter", "show", "dev", HotspotTopology::kLanIf});
  ASSERT_TRUE(filters) << filters.error().message();
  std::set<std::string> flows;
  for (const Json& f : Json::parse(filters->empty() ? "[]" : *filters)) {
    if (f.contains("options") && f["options"].contains("flowid")) flows.insert(f["options"]["flowid"]);
  }
  for (const ClientRate& p : phones) {
    const std::string id = "1:" + std::to_string(bw.ClassIDOf(p.mac));
    ASSERT_TRUE(ids.contains(id)) << p.mac;
    ASSERT_TRUE(flows.contains(id)) << p.mac;
  }
}

}  // namespace
}  // namespace quenlark
