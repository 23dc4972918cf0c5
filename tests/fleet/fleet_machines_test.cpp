// A fleet of three shops: three real server binaries, each in a network
// namespace of its own joined to the broker's by a veth on one bridge, each a
// client of one real Mosquitto (TLS with a CA made by the test, a password
// file, an ACL per machine). The test process moves into a private
// namespace first, so the bridge and the broker's address exist for it only.
//
//   alpha  10.38.0.11 ┐
//   bravo  10.38.0.12 ├─ fl-br0 10.38.0.1 (the broker, the owner's client)
//   charlie 10.38.0.13┘
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "core/json_text.h"
#include "fleet/fleet_shop.h"
#include "fleet/test_broker.h"
#include "netns/topology.h"
#include "support/wait_until.h"

namespace quenlark {
namespace {

using testing::DistinctEvents;
using testing::HttpReply;
using testing::LastIs;
using testing::MqttMessage;
using testing::Netns;
using testing::OwnerClient;
using testing::Shop;
using testing::ShopOptions;
using testing::TestBroker;
using testing::WaitUntil;
using Messages = std::vector<MqttMessage>;
using Clock = std::chrono::steady_clock;

constexpr int kKeepAliveSecs = 5;
// The broker says a machine whose connection closed is offline within this
// (its will): one and a half keep-alives, counted in whole seconds.
constexpr int kWillSecs = kKeepAliveSecs * 3 / 2 + 1;
// And one whose connection went silent: the broker finds the keep-alives it
// is owed missing in rounds of its own, later than one and a half (8 to
// 11 s after the cut here); this bound only keeps a broken test from hanging.
constexpr int kSilentWillSecs = 3 * kKeepAliveSecs;
constexpr char kBridge[] = "fl-br0";
constexpr char kBrokerIP[] = "10.38.0.1";
constexpr char kShopIf[] = "fl-m0";
constexpr char kFleetKey[] = "fleet-key-for-tests";
constexpr char kMachineAlerts[] = "machine_offline,machine_online";
const std::vector<std::string> kIds = {"alpha", "bravo", "charlie"};

[[maybe_unused]] const auto* const kPrivateNamespace =
    ::testing::AddGlobalTestEnvironment(new testing::OwnNetworkAndMounts);

void Ip(const Args& args) {
  auto done = RunCmd("ip", args);
  ASSERT_TRUE(done) << done.error().message();
}

std::string Topic(const std::string& id, const std::string& leaf) { return std::string("fleet/") + id + "/" + leaf; }

// The alerts heard of `type` naming `machine`, each once.
std::vector<Json> AlertsOf(const Messages& all, std::string_view type, const std::string& machine) {
  std::vector<Json> out;
  for (Json& alert : DistinctEvents(all, "fleet/alerts")) {
    if (alert["type"] == type && alert["machine"] == machine) out.push_back(std::move(alert));
  }
  return out;
}

class FleetOfThree : public ::testing::Test {
 protected:
  void SetUp() override {
    NETNS_REQUIRE();
    // The bridge and the broker's address are made in this process's own
    // namespace: never where the host's init lives.
    struct stat own{}, host{};
    ASSERT_EQ(::stat("/proc/self/ns/net", &own), 0);
    ASSERT_TRUE(::stat("/proc/1/ns/net", &host) != 0 || own.st_ino != host.st_ino) << "not in a namespace of its own";
    ASSERT_NO_FATAL_FAILURE(Ip({"link", "add", kBridge, "type", "bridge"}));
    ASSERT_NO_FATAL_FAILURE(Ip({"addr", "add", std::string(kBrokerIP) + "/24", "dev", kBridge}));
    ASSERT_NO_FATAL_FAILURE(Ip({"link", "set", kBridge, "up"}));
    for (size_t i = 0; i < kIds.size(); ++i) {
      auto ns = Netns::Create(kIds[i]);
      ASSERT_TRUE(ns) << ns.error().message();
      const std::string host_if = "fl-h" + std::to_string(i);
      ASSERT_NO_FATAL_FAILURE(
          Ip({"link", "add", host_if, "type", "veth", "peer", "name", kShopIf, "netns", (*ns)->path()}));
      ASSERT_NO_FATAL_FAILURE(Ip({"link", "set", host_if, "master", kBridge, "up"}));
      const std::string address = "10.38.0." + std::to_string(11 + i) + "/24";
      for (const Args& step : {Args{"addr", "add", address, "dev", kShopIf}, Args{"link", "set", kShopIf, "up"}}) {
        auto done = (*ns)->Exec("ip", step);
        ASSERT_TRUE(done) << done.error().message();
      }
      namespaces_.push_back(std::move(*ns));
    }
    std::vector<std::pair<std::string, std::string>> accounts;
    for (const std::string& id : kIds) accounts.emplace_back(id, "pw-" + id);
    broker_ = std::make_unique<TestBroker>(accounts, "owner-secret", kBrokerIP);
    owner_ = std::make_unique<OwnerClient>(*broker_, "fleet/#");
  }

  void TearDown() override {
    shops_.clear();
    owner_.reset();
    broker_.reset();
    // The kernel frees a namespace's links some time after its last user
    // leaves; deleted here, the names are free for the next test at once.
    for (size_t i = 0; i < namespaces_.size(); ++i) (void)RunCmd("ip", {"link", "del", "fl-h" + std::to_string(i)});
    namespaces_.clear();
    (void)RunCmd("ip", {"link", "del", kBridge});
  }

  // Starts the three machines (`alerts`: each one's fleet.alerts), signs in
  // on each and returns once the owner hears all three online and each
  // machine's fleet screen shows all three.
  void StartShops(const std::vector<std::string>& alerts = {"", "", ""}) {
    for (size_t i = 0; i < kIds.size(); ++i) {
      shops_.push_back(std::make_unique<Shop>(*broker_, ShopOptions{.id = kIds[i],
                                                                     .password = "pw-" + kIds[i],
                                                                     .fleetKey = kFleetKey,
                                                                     .alerts = alerts[i],
                                                                     .keepAliveSecs = kKeepAliveSecs,
                                                                     .ns = namespaces_[i].get()}));
      ASSERT_NO_FATAL_FAILURE(shops_.back()->Start());
      ASSERT_NO_FATAL_FAILURE(shops_.back()->SignIn());
    }
    for (const auto& shop : shops_) {
      owner_->WaitFor([&](const Messages& all) { return LastIs(all, Topic(shop->id(), "status"), "online"); },
                      shop->id() + " online");
      WaitUntil([&] { return FleetView(*shop)["totals"]["online"] == 3; }, shop->id() + " hearing the fleet");
    }
  }

  Shop& shop(size_t i) { return *shops_[i]; }

  static Json FleetView(const Shop& shop) { return shop.Send("GET", "/api/admin/fleet/machines", "").json(); }

  // A phone buys one of `vouchers` on `shop`, and a coin no one claimed
  // drops into its slot: the two events it must tell, appended to `expected`.
  static void SellRound(Shop& shop, const Json& voucher, int round, std::vector<std::string>& expected) {
    const HttpReply coin = shop.Send("POST", "/api/admin/dev/coin", Json{{"pesos", round + 1}}.dump());
    ASSERT_EQ(coin.status, 200) << coin.body;
    expected.push_back("unclaimed_coin:" + Json(static_cast<double>(round + 1)).dump());
    char phone[32];
    std::snprintf(phone, sizeof phone, "AA:00:00:00:%02X:%02X", round / 256, round % 256);
    const HttpReply redeemed = shop.Send("POST", "/api/portal/voucher", Json{{"code", voucher["code"]}}.dump(), phone);
    ASSERT_EQ(redeemed.status, 200) << redeemed.body;
    expected.push_back("sale:voucher");
  }

  static Json Vouchers(Shop& shop, int count) {
    const HttpReply batch = shop.Send("POST", "/api/admin/vouchers/generate",
                                      Json{{"count", count}, {"durationMins", 60}, {"pricePesos", 20}}.dump());
    EXPECT_EQ(batch.status, 201) << batch.body;
    return batch.json()["vouchers"];
  }

  // The events the owner heard from `id`, each id once, as "type:detail".
  std::vector<std::string> Heard(const std::string& id) const {
    std::vector<std::string> out;
    for (const Json& e : DistinctEvents(owner_->Messages(), Topic(id, "events"))) {
      if (e["type"] != "sale" && e["type"] != "unclaimed_coin") continue;  // a start-up's own events
      out.push_back(e["type"].get<std::string>() + ":" +
                    (e["type"] == "sale" ? e["data"]["kind"].get<std::string>() : e["data"]["pesos"].dump()));
    }
    return out;
  }

  size_t Copies(const std::string& id) const {
    size_t n = 0;
    for (const MqttMessage& m : owner_->Messages()) n += m.topic == Topic(id, "events");
    return n;
  }

  std::vector<std::unique_ptr<Netns>> namespaces_;
  std::unique_ptr<TestBroker> broker_;
  std::unique_ptr<OwnerClient> owner_;
  std::vector<std::unique_ptr<Shop>> shops_;
};

TEST_F(FleetOfThree, EachReportsItsStateAndEventsAndCommandsAndTopicsAreGuarded) {
  ASSERT_NO_FATAL_FAILURE(StartShops());
  for (size_t i = 0; i < kIds.size(); ++i) {
    ASSERT_EQ(shop(i).Send("POST", "/api/admin/dev/coin", Json{{"pesos", 5 * (i + 1)}}.dump()).status, 200);
  }
  for (size_t i = 0; i < kIds.size(); ++i) {
    const std::string id = kIds[i];
    owner_->WaitFor([&](const Messages&) { return Heard(id).size() == 1; }, id + "'s coin");
    EXPECT_EQ(Heard(id), (std::vector<std::string>{"unclaimed_coin:" + Json(5.0 * (i + 1)).dump()}));
    owner_->WaitFor([&](const Messages&) {
      const auto states = owner_->On(Topic(id, "state"));
      return !states.empty() && states.back().json()["coinBox"]["unclaimedPesos"] == 5.0 * (i + 1);
    }, id + "'s state with its coin");
    EXPECT_EQ(owner_->On(Topic(id, "state")).back().json()["name"], "Shop " + id);
  }
  // Alpha's fleet screen has each machine's coin as its last event.
  WaitUntil([&] {
    const Json machines = FleetView(shop(0))["machines"];
    return machines.size() == 3 && std::ranges::all_of(machines, [](const Json& m) {
      return m["lastEvent"].is_object() && m["lastEvent"]["type"] == "unclaimed_coin";
    });
  }, "the coins on alpha's fleet screen");

  // The owner at alpha makes vouchers at bravo.
  const HttpReply sent = shop(0).Send("POST", "/api/admin/fleet/command",
                                      Json{{"target", "bravo"}, {"action", "vouchers"}, {"args", {{"count", 2}, {"durationMins", 30}}}}.dump());
  ASSERT_EQ(sent.status, 202) << sent.body;
  const std::string command_id = sent.json()["id"];
  const auto answers = [&] {
    std::vector<Json> out;
    for (const MqttMessage& m : owner_->On(Topic("bravo", "replies"))) out.push_back(m.json());
    return out;
  };
  owner_->WaitFor([&](const Messages&) { return answers().size() == 1; }, "bravo's answer");
  EXPECT_EQ(answers()[0]["id"], command_id);
  EXPECT_EQ(answers()[0]["status"], 201);
  WaitUntil([&] { return !FleetView(shop(0))["replies"].empty(); }, "the answer on alpha's fleet screen");
  EXPECT_EQ(FleetView(shop(0))["replies"][0]["body"]["vouchers"].size(), 2u);

  // The envelope sent again, and one without a signature: both refused.
  const auto carried = owner_->On(Topic("bravo", "commands"));
  ASSERT_EQ(carried.size(), 1u);
  owner_->Publish(Topic("bravo", "commands"), carried[0].payload);
  owner_->Publish(Topic("bravo", "commands"),
                  Json{{"id", "forged-1"}, {"action", "vouchers"}, {"args", {{"count", 50}}},
                       {"time", static_cast<int64_t>(std::time(nullptr))}, {"from", "alpha"}}
                      .dump());
  owner_->WaitFor([&](const Messages&) { return answers().size() == 3; }, "the refusals");
  EXPECT_EQ(answers()[1]["error"], "replayed command");
  EXPECT_EQ(answers()[2]["error"], "unsigned command");
  EXPECT_EQ(shop(1).Send("GET", "/api/admin/vouchers", "").json()["vouchers"].size(), 2u);

  // Charlie's credentials cannot speak for bravo: the broker drops what they
  // publish under bravo's topics, and takes what they publish under charlie's.
  // Messages of one client reach a subscriber in order, so once charlie's
  // own has arrived the forged ones would have.
  OwnerClient as_charlie(*broker_, "fleet/charlie/#", "charlie", "pw-charlie");
  as_charlie.Publish(Topic("bravo", "status"), "offline", /*retain=*/true);
  as_charlie.Publish(Topic("bravo", "events"), R"({"id":"forged-2","type":"sale","data":{"kind":"coin"}})");
  as_charlie.Publish(Topic("charlie", "events"), R"({"id":"marker","type":"test"})");
  owner_->WaitFor([&](const Messages& all) { return DistinctEvents(all, Topic("charlie", "events")).back()["id"] == "marker"; },
                  "charlie's own message");
  EXPECT_TRUE(LastIs(owner_->Messages(), Topic("bravo", "status"), "online"));
  for (const Json& e : DistinctEvents(owner_->Messages(), Topic("bravo", "events"))) EXPECT_NE(e["id"], "forged-2");
  EXPECT_EQ(FleetView(shop(0))["totals"]["online"], 3);
}

// Alpha and charlie alert to machines going offline and back; bravo does
// not, though it is first in line for alpha: charlie steps in for it.
TEST_F(FleetOfThree, AMachineKilledIsOfflineWithinOneAndAHalfKeepAlivesAndTheFleetIsAlertedOnce) {
  ASSERT_NO_FATAL_FAILURE(StartShops({kMachineAlerts, "", kMachineAlerts}));
  const auto kill = [&](size_t i) {
    const auto killed = Clock::now();
    shop(i).child().Signal(SIGKILL);
    EXPECT_EQ(shop(i).child().Wait(), 128 + SIGKILL);
    owner_->WaitFor([&](const Messages& all) { return LastIs(all, Topic(kIds[i], "status"), "offline"); },
                    kIds[i] + "'s will", kWillSecs);
    std::cout << kIds[i] << " offline after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count() << " ms\n";
  };
  const auto alerted = [&](std::string_view type, const std::string& machine) {
    owner_->WaitFor([&](const Messages& all) { return !AlertsOf(all, type, machine).empty(); },
                    std::string(type) + " of " + machine);
  };

  ASSERT_NO_FATAL_FAILURE(kill(0));
  alerted("machine_offline", "alpha");
  ASSERT_NO_FATAL_FAILURE(shop(0).Start());
  alerted("machine_online", "alpha");
  // Charlie alone tells of alpha, and told each change before the next.
  const Messages after_alpha = owner_->Messages();
  ASSERT_EQ(AlertsOf(after_alpha, "machine_offline", "alpha").size(), 1u);
  ASSERT_EQ(AlertsOf(after_alpha, "machine_online", "alpha").size(), 1u);
  const Json offline = AlertsOf(after_alpha, "machine_offline", "alpha")[0];
  EXPECT_EQ(offline["data"]["reportedBy"], "charlie");
  EXPECT_EQ(AlertsOf(after_alpha, "machine_online", "alpha")[0]["data"]["reportedBy"], "charlie");
  EXPECT_LE(offline["time"].get<std::string>(), AlertsOf(after_alpha, "machine_online", "alpha")[0]["time"].get<std::string>());

  // Alpha (back, and first in line now) tells of charlie at once; bravo's
  // clean stop is a machine going offline too.
  WaitUntil([&] { return FleetView(shop(0))["totals"]["online"] == 3; }, "alpha hearing the fleet again");
  ASSERT_NO_FATAL_FAILURE(kill(2));
  alerted("machine_offline", "charlie");
  shop(1).child().Signal(SIGTERM);
  EXPECT_EQ(shop(1).child().Wait(), 0);
  alerted("machine_offline", "bravo");
  const Messages all = owner_->Messages();
  EXPECT_EQ(AlertsOf(all, "machine_offline", "charlie").size(), 1u);
  EXPECT_EQ(AlertsOf(all, "machine_offline", "charlie")[0]["data"]["reportedBy"], "alpha");
  EXPECT_EQ(AlertsOf(all, "machine_offline", "bravo")[0]["data"]["reportedBy"], "alpha");
  EXPECT_TRUE(AlertsOf(all, "machine_online", "charlie").empty());

  // The owner's phone app connecting now is told the last alert.
  OwnerClient phone(*broker_, "fleet/alerts");
  phone.WaitFor([](const Messages& got) { return !got.empty(); }, "the retained alert");
  EXPECT_EQ(phone.Messages().back().json()["machine"], "bravo");
}

// A minute without the broker while the three shops go on selling: once it
// is back, every sale arrives, once, in each machine's order.
TEST_F(FleetOfThree, AMinuteWithoutTheBrokerLosesNoSale) {
  constexpr int kRounds = 12;
  constexpr auto kOutage = std::chrono::seconds(60);
  ASSERT_NO_FATAL_FAILURE(StartShops());
  std::vector<Json> vouchers;
  for (size_t i = 0; i < kIds.size(); ++i) {
    vouchers.push_back(Vouchers(shop(i), kRounds));
    ASSERT_EQ(vouchers.back().size(), size_t{kRounds});
  }
  std::map<std::string, std::vector<std::string>> expected;

  broker_->Stop();
  const auto stopped = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_until(stopped + round * kOutage / kRounds);
    for (size_t i = 0; i < kIds.size(); ++i) {
      ASSERT_NO_FATAL_FAILURE(SellRound(shop(i), vouchers[i][round], round, expected[kIds[i]]));
    }
  }
  for (size_t i = 0; i < kIds.size(); ++i) {
    const Json fleet = shop(i).Send("GET", "/api/admin/dashboard", "").json()["fleet"];
    EXPECT_EQ(fleet["connected"], false);
    EXPECT_EQ(fleet["pendingEvents"], 2 * kRounds) << kIds[i];
  }
  std::this_thread::sleep_until(stopped + kOutage);
  broker_->Start();
  const auto returned = Clock::now();

  for (const std::string& id : kIds) {
    // The link retries with a back-off of up to 30 s.
    owner_->WaitFor([&](const Messages&) { return Heard(id).size() >= expected[id].size(); }, id + "'s sales", 60);
    EXPECT_EQ(Heard(id), expected[id]) << id;
    std::cout << id << ": " << Heard(id).size() << " events, " << Copies(id) << " copies heard, the last "
              << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - returned).count()
              << " s after the broker returned\n";
  }
  for (size_t i = 0; i < kIds.size(); ++i) {
    WaitUntil([&] { return shop(i).Send("GET", "/api/admin/fleet", "").json()["status"]["pendingEvents"] == 0; },
              kIds[i] + "'s outbox to empty");
    owner_->WaitFor([&](const Messages&) {
      return owner_->On(Topic(kIds[i], "state")).back().json()["todaySalesPesos"] == 20.0 * kRounds;
    }, kIds[i] + "'s state");
  }
}

// The link to one shop cut by the firewall: no reset, no close, the
// connection just goes silent. Keep-alive finds it on both sides (the
// broker tells the fleet it is offline), and after the cut is mended the
// outbox sends what was sold meanwhile; copies are dropped by id.
TEST_F(FleetOfThree, APartitionByTheFirewallIsFoundByKeepAliveAndLosesNoSale) {
  constexpr int kRounds = 8;
  ASSERT_NO_FATAL_FAILURE(StartShops({kMachineAlerts, kMachineAlerts, kMachineAlerts}));
  const Json vouchers = Vouchers(shop(1), kRounds);
  ASSERT_EQ(vouchers.size(), size_t{kRounds});
  Netns& bravo = *namespaces_[1];
  const std::string port = std::to_string(broker_->port());
  const auto cut = Clock::now();
  for (const Args& rule : {Args{"add", "table", "inet", "cut"},
                           Args{"add", "chain", "inet", "cut", "out", "{", "type", "filter", "hook", "output",
                                "priority", "0", ";", "}"},
                           Args{"add", "chain", "inet", "cut", "in", "{", "type", "filter", "hook", "input",
                                "priority", "0", ";", "}"},
                           Args{"add", "rule", "inet", "cut", "out", "ip", "daddr", kBrokerIP, "tcp", "dport", port,
                                "drop"},
                           Args{"add", "rule", "inet", "cut", "in", "ip", "saddr", kBrokerIP, "tcp", "sport", port,
                                "drop"}}) {
    auto done = bravo.Exec("nft", rule);
    ASSERT_TRUE(done) << done.error().message();
  }
  std::vector<std::string> expected;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(SellRound(shop(1), vouchers[round], round, expected));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The broker misses bravo's keep-alive and publishes its will, and alpha,
  // first in line, tells the fleet.
  const auto since_cut = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut); };
  owner_->WaitFor([](const Messages& all) { return LastIs(all, Topic("bravo", "status"), "offline"); }, "bravo's will",
                  static_cast<int>(std::max<int64_t>(1, kSilentWillSecs - since_cut().count() / 1000)));
  std::cout << "bravo offline " << since_cut().count() << " ms after the cut\n";
  owner_->WaitFor([](const Messages& all) { return !AlertsOf(all, "machine_offline", "bravo").empty(); },
                  "the alert of bravo offline");
  // Bravo's link misses the broker's answers to its pings and gives the
  // connection up.
  WaitUntil([&] { return shop(1).Send("GET", "/api/admin/fleet", "").json()["status"]["connected"] == false; },
            "bravo's link to notice", std::chrono::seconds(4 * kKeepAliveSecs));
  std::cout << "bravo's link gave the connection up " << since_cut().count() << " ms after the cut\n";
  EXPECT_TRUE(Heard("bravo").empty()) << "nothing crossed the cut";

  auto mended = bravo.Exec("nft", {"delete", "table", "inet", "cut"});
  ASSERT_TRUE(mended) << mended.error().message();
  owner_->WaitFor([&](const Messages&) { return Heard("bravo").size() >= expected.size(); }, "bravo's sales", 45);
  EXPECT_EQ(Heard("bravo"), expected);
  std::cout << "bravo: " << Heard("bravo").size() << " events, " << Copies("bravo") << " copies heard\n";
  // Alpha's fleet screen, a consumer too, keeps bravo's last events once each.
  const std::string last_id = DistinctEvents(owner_->Messages(), Topic("bravo", "events")).back()["id"];
  const auto bravo_seen_by_alpha = [&] { return FleetView(shop(0))["machines"][1]; };
  WaitUntil([&] { return bravo_seen_by_alpha()["lastEvent"]["id"] == last_id; }, "bravo's last sale at alpha");
  const Json kept = bravo_seen_by_alpha()["events"];
  std::set<std::string> kept_ids;
  for (const Json& e : kept) kept_ids.insert(e["id"].get<std::string>());
  EXPECT_EQ(kept_ids.size(), kept.size()) << kept.dump();
  owner_->WaitFor([](const Messages& all) { return !AlertsOf(all, "machine_online", "bravo").empty(); },
                  "the alert of bravo back");
  const Messages all = owner_->Messages();
  EXPECT_EQ(AlertsOf(all, "machine_offline", "bravo").size(), 1u);
  EXPECT_EQ(AlertsOf(all, "machine_offline", "bravo")[0]["data"]["reportedBy"], "alpha");
  EXPECT_EQ(AlertsOf(all, "machine_online", "bravo")[0]["data"]["reportedBy"], "alpha");
  WaitUntil([&] { return shop(1).Send("GET", "/api/admin/fleet", "").json()["status"]["pendingEvents"] == 0; },
            "bravo's outbox to empty");
}

}  // namespace
}  // namespace quenlark
