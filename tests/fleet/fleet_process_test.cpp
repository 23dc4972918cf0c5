// The real server binary on a real broker: its status when it is killed,
// and the sales it makes while the broker is away. The test process first
// moves into a private network and mount namespace (root needed), so port
// 3000 and /opt are its own.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json_text.h"
#include "fleet/fleet_shop.h"
#include "fleet/test_broker.h"
#include "support/binary_child.h"
#include "support/server_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace quenlark {
namespace {

using testing::Shop;
using testing::DistinctEvents;
using testing::HttpCall;
using testing::HttpReply;
using testing::MqttMessage;
using testing::OwnerClient;
using testing::TempDir;
using testing::TestBroker;
using testing::LastIs;
using Messages = std::vector<MqttMessage>;
using Accounts = std::vector<std::pair<std::string, std::string>>;

// Goes into the machine's configuration and into the bound of the wait for its will, so the two
// stay in step: 5 * 3 / 2 + 1 is 8 seconds in integer arithmetic.
constexpr int kKeepAliveSecs = 5;
constexpr unsigned short kPort = testing::Shop::kPort;

// Registered during static initialisation, so it is in place before the test run begins and its
// setup comes ahead of the first test. GoogleTest takes ownership of the pointer, which therefore
// must not be deleted here.
[[maybe_unused]] const auto* const kPrivateNamespace =
    ::testing::AddGlobalTestEnvironment(new testing::OwnNetworkAndMounts);

TEST(FleetProcess, AMachineKilledShowsOfflineWithinOneAndAHalfKeepAlives) {
  TestBroker broker(Accounts{{"north", "pw-north"}});
  OwnerClient owner(broker, "fleet/#");
  Shop shop(broker, {.id = "north", .password = "pw-north", .keepAliveSecs = kKeepAliveSecs});
  shop.Start();
  // The machine has to be connected before it is killed: the broker learns a client's will when it
  // connects, and without that there would be nothing to publish on its behalf.
  owner.WaitFor([](const Messages& all) { return LastIs(all, "fleet/north/status", "online"); }, "online");
  // Taken before the signal, so the printed figure includes the time spent reaping the process.
  const auto killed = std::chrono::steady_clock::now();
  shop.child().Signal(SIGKILL);
  // SIGKILL cannot be caught, so the process has no chance to report itself offline. The expected
  // status follows the shell's convention: 128 + 9 = 137.
  EXPECT_EQ(shop.child().Wait(), 128 + SIGKILL);
  // The broker's promise for a client that vanished: its will, within one
  // and a half keep-alives; the wait is bounded by that promise.
  owner.WaitFor([](const Messages& all) { return LastIs(all, "fleet/north/status", "offline"); },
                "the will", kKeepAliveSecs * 3 / 2 + 1);
  std::cout << "offline after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()
            << " ms\n";
  // Started again, it says that the run before ended badly.
  shop.Start();
  // The predicate is run again and again on fresh snapshots, the first of which may hold no event
  // at all, so emptiness is tested before back().
  owner.WaitFor([](const Messages& all) {
    const auto events = DistinctEvents(all, "fleet/north/events");
    return !events.empty() && events.back()["type"] == "restart_after_crash";
  }, "the event of the unclean end");
  // Checked without waiting, so the new status must have arrived no later than the event. The
  // older "offline" does not matter, as the newest message on the topic decides.
  EXPECT_TRUE(LastIs(owner.Messages(), "fleet/north/status", "online"));
}

TEST(FleetProcess, SalesWhileTheBrokerIsAwayArriveOnceInOrderWhenItReturns) {
  constexpr int kRounds = 12;  // a coin and a voucher each, over about ten seconds
  TestBroker broker(Accounts{{"south", "pw-south"}});
  OwnerClient owner(broker, "fleet/#");
  Shop shop(broker, {.id = "south", .password = "pw-south"});
  shop.Start();
  // A fatal failure inside a helper only returns from that helper; the wrapper makes it end this
  // test too, since the admin calls below need the session.
  ASSERT_NO_FATAL_FAILURE(shop.SignIn());
  owner.WaitFor([](const Messages& all) { return LastIs(all, "fleet/south/status", "online"); }, "online");
  // The vouchers are made while the broker is still up, so the outage holds nothing but coins and
  // redemptions. At 20 pesos each, the 12 of them account for the 240 pesos checked at the end.
  const HttpReply batch = shop.Send("POST", "/api/admin/vouchers/generate",
                                    Json{{"count", kRounds}, {"durationMins", 60}, {"pricePesos", 20}}.dump());
  ASSERT_EQ(batch.status, 201) << batch.body;
  const Json vouchers = batch.json()["vouchers"];
  ASSERT_EQ(vouchers.size(), size_t{kRounds});

  // Returns after the broker process has exited, so no sale of the loop can slip through to it.
  broker.Stop();
  std::vector<std::string> expected;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(shop.Send("POST", "/api/admin/dev/coin", Json{{"pesos", i + 1}}.dump()).status, 200);
    // The comparison is on dumped text, hence the cast: as a floating-point number the first coin
    // prints as 1.0, as an integer it would print as 1.
    expected.push_back("unclaimed_coin:" + Json(static_cast<double>(i + 1)).dump());
    // Each round uses a different phone, padded to two digits (round 3 ends in 03, round 11 in
    // 11), so that 12 redemptions give the 12 sessions expected below.
    const std::string phone = "AA:00:00:00:02:" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    const HttpReply redeemed =
        shop.Send("POST", "/api/portal/voucher", Json{{"code", vouchers[i]["code"]}}.dump(), phone);
    ASSERT_EQ(redeemed.status, 200) << redeemed.body;
    expected.push_back("sale:voucher");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  // Read before the broker returns, while the queue is at its fullest: 12 coins and 12 vouchers
  // make 24 pending events.
  const HttpReply dashboard = shop.Send("GET", "/api/admin/dashboard", "");
  ASSERT_EQ(dashboard.status, 200);
  EXPECT_EQ(dashboard.json()["fleet"]["connected"], false);
  EXPECT_EQ(dashboard.json()["fleet"]["pendingEvents"], 2 * kRounds);
  broker.Start();

  // At least, not exactly, the expected number: a surplus event ends the wait as well and then
  // fails the comparison of the two lists, which shows what it was.
  owner.WaitFor([&](const Messages& all) { return DistinctEvents(all, "fleet/south/events").size() >= expected.size(); },
                "every sale", 40);
  std::vector<std::string> got;
  // Events come in order of first arrival with repeated ids left out, so a redelivery does no harm
  // here, while a lost, foreign or misplaced event makes the lists differ.
  for (const Json& e : DistinctEvents(owner.Messages(), "fleet/south/events")) {
    got.push_back(e["type"].get<std::string>() + ":" +
                  (e["type"] == "sale" ? e["data"]["kind"].get<std::string>() : e["data"]["pesos"].dump()));
  }
  EXPECT_EQ(got, expected);
  // The owner having the last event does not mean that the machine has already struck it from its
  // queue, so the count is polled.
  testing::WaitUntil([&] { return shop.Send("GET", "/api/admin/fleet", "").json()["status"]["pendingEvents"] == 0; },
                     "the outbox to empty");
  const Json state = owner.On("fleet/south/state").back().json();
  // Only the vouchers count: 12 * 20 = 240. The unclaimed coins, 1 + 2 + ... + 12 = 78 pesos, are
  // not part of the sales.
  EXPECT_EQ(state["todaySalesPesos"], 20.0 * kRounds);
  EXPECT_EQ(state["sessions"], kRounds);
}

TEST(FleetProcess, TheSettingsRouteNeverShowsThePasswordAndRefusesUnsafeAddresses) {
  TestBroker broker(Accounts{{"east", "pw-east"}});
  Shop shop(broker, {.id = "east", .password = "pw-east"});
  shop.Start();
  ASSERT_NO_FATAL_FAILURE(shop.SignIn());
  const HttpReply got = shop.Send("GET", "/api/admin/fleet", "");
  ASSERT_EQ(got.status, 200);
  // Searches the raw body rather than one field, so the password would be found wherever it
  // appeared.
  EXPECT_EQ(got.body.find("pw-east"), std::string::npos);
  EXPECT_EQ(got.json()["settings"]["passwordSet"], true);
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // The refused rows come first and the accepted one leaves the broker alone, so the broker
  // address read afterwards shows whether a refusal changed anything. The second row has an
  // acceptable scheme so that the check of the CA file is reached; the third sends a number as
  // text, which is refused and not converted.
  const Case cases[] = {
      {{{"broker", "mqtt://broker.example.net"}}, 400, "plain mqtt://"},
      {{{"broker", "mqtts://broker.example.net"}, {"caFile", "/nonexistent/ca.crt"}}, 400, "CA file cannot be read"},
      {{{"keepAliveSecs", "5"}}, 400, "invalid request body"},
      {{{"machineId", "East Wing"}}, 200, ""},
  };
  for (const Case& c : cases) {
    const HttpReply put = shop.Send("PUT", "/api/admin/fleet", c.body.dump());
    EXPECT_EQ(put.status, c.status) << c.body.dump() << " " << put.body;
    if (!c.error.empty()) {
      EXPECT_NE(put.body.find(c.error), std::string::npos) << put.body;
    }
  }
  const HttpReply after = shop.Send("GET", "/api/admin/fleet", "");
  // The accepted name is stored in a form fit for a topic level: "East Wing" comes back as
  // "east-wing".
  EXPECT_EQ(after.json()["settings"]["machineId"], "east-wing");
  EXPECT_EQ(after.json()["settings"]["broker"], broker.url()) << "a refused change saves nothing";
  EXPECT_EQ(testing::SendHttp(kPort, {.path = "/api/admin/fleet"}).status, 401);
}

// The owner at one machine's admin app sends a signed command over the
// broker; here the machine is its own target, so the whole path runs in the
// real binary: signing, the broker, the guard, the admin API, the reply.
TEST(FleetProcess, ACommandFromTheAdminAppIsCarriedOutAndAnswered) {
  TestBroker broker(Accounts{{"west", "pw-west"}});
  OwnerClient owner(broker, "fleet/#");
  Shop shop(broker, {.id = "west", .password = "pw-west", .fleetKey = "fleet-key-1"});
  shop.Start();
  ASSERT_NO_FATAL_FAILURE(shop.SignIn());
  owner.WaitFor([](const Messages& all) { return LastIs(all, "fleet/west/status", "online"); }, "online");
  const HttpReply sent = shop.Send(
      "POST", "/api/admin/fleet/command",
      Json{{"target", "west"}, {"action", "vouchers"}, {"args", {{"count", 3}, {"durationMins", 30}}}}.dump());
  // 202 says no more than that the command was taken on; its outcome arrives later as a message
  // carrying the same id.
  ASSERT_EQ(sent.status, 202) << sent.body;
  const std::string id = sent.json()["id"];
  owner.WaitFor([&](const Messages& all) {
    for (const MqttMessage& m : all) {
      if (m.topic == "fleet/west/replies" && m.json()["id"] == id) return true;
    }
    return false;
  }, "the reply");
  const Json reply = owner.On("fleet/west/replies").back().json();
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  // The status of the admin route that did the work, the same 201 that a direct request for
  // vouchers gets.
  EXPECT_EQ(reply["status"], 201);
  EXPECT_EQ(reply["body"]["vouchers"].size(), 3u);
  // The sender's fleet screen has the answer: the codes, where the owner is.
  testing::WaitUntil([&] { return !shop.Send("GET", "/api/admin/fleet/machines", "").json()["replies"].empty(); },
                     "the reply on the fleet screen");
  const Json heard = shop.Send("GET", "/api/admin/fleet/machines", "").json()["replies"].back();
  EXPECT_EQ(heard["id"], id);
  EXPECT_EQ(heard["machine"], "west");
  // The envelope the broker carried, sent again: refused.
  const auto commands = owner.On("fleet/west/commands");
  ASSERT_EQ(commands.size(), 1u);
  // Publish waits for the broker's acknowledgement, which says nothing about the machine, so the
  // refusal is awaited separately on the replies topic.
  owner.Publish("fleet/west/commands", commands[0].payload);
  owner.WaitFor([](const Messages& all) {
    for (const MqttMessage& m : all) {
      if (m.topic == "fleet/west/replies" && m.json()["error"] == "replayed command") return true;
    }
    return false;
  }, "the replay refused");
  EXPECT_EQ(shop.Send("GET", "/api/admin/vouchers", "").json()["vouchers"].size(), 3u);
  // The target becomes one level of the command's topic, where a slash would add a level and MQTT
  // allows no wildcard when publishing.
  EXPECT_EQ(shop.Send("POST", "/api/admin/fleet/command", Json{{"target", "west/#"}, {"action", "reboot"}}.dump()).status,
            400);
}

}  // namespace
}  // namespace quenlark
