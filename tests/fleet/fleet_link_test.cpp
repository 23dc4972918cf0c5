// The fleet link against a real Mosquitto broker (TLS with a CA made for the
// test, a password file, per-machine ACLs) and a real SQLite outbox.
#include "fleet/fleet_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <chrono>
#include <thread>

#include "core/fleet_outbox.h"
#include "core/schema.h"
#include "fleet/test_broker.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace quenlark::fleet {
namespace {

using quenlark::testing::DistinctEvents;
using quenlark::testing::MqttMessage;
using quenlark::testing::OwnerClient;
using quenlark::testing::TempDir;
using quenlark::testing::TestBroker;
using quenlark::testing::WaitUntil;
using quenlark::testing::LastIs;
using Messages = std::vector<MqttMessage>;
using Accounts = std::vector<std::pair<std::string, std::string>>;

// Table test of EffectiveSettings, whose answer has two layers: an error, or an optional that is
// empty when the link is off. The machine name passed in is the same for each row, so a row
// without MachineId expects "Shop #1 (Bayan)" turned into "shop-1-bayan", while a MachineId of
// "North Gate" becomes "north-gate".
TEST(FleetSettings, UnsafeOrBrokenSettingsAreRefusedAndDefaultsFilled) {
  struct Case {
    FleetConfig fleet;
    std::string error;  // empty: accepted
    // Zero in a row without an error means the link is expected to be off. In a row with an error
    // neither port nor machine is looked at.
    int port = 0;
    std::string machine;
  };
  const Case cases[] = {
      {{.Broker = ""}, "", 0, ""},
      {{.Broker = "mqtts://broker.example.net"}, "", 8883, "shop-1-bayan"},
      {{.Broker = "mqtts://[2001:db8::1]:9883", .MachineId = "North Gate"}, "", 9883, "north-gate"},
      {{.Broker = "mqtt://127.0.0.1"}, "", 1883, "shop-1-bayan"},
      {{.Broker = "mqtt://localhost:1884"}, "", 1884, "shop-1-bayan"},
      {{.Broker = "mqtt://broker.example.net"}, "plain mqtt:// is only for a broker on this machine", 0, ""},
      {{.Broker = "mqtt://broker.example.net", .Insecure = true}, "", 1883, "shop-1-bayan"},
      {{.Broker = "http://broker.example.net"}, "broker address must begin with", 0, ""},
      {{.Broker = "mqtts://"}, "needs a host name", 0, ""},
      {{.Broker = "mqtts://u:p@host"}, "without a user name or password", 0, ""},
      {{.Broker = "mqtts://host:0"}, "port must be from 1 to 65535", 0, ""},
      {{.Broker = "mqtts://host:99999"}, "port must be from 1 to 65535", 0, ""},
      {{.Broker = "mqtts://host", .KeepAliveSecs = 2}, "keepAliveSecs must be from 5 to 3600", 0, ""},
      {{.Broker = "mqtts://host", .Prefix = "fleet/#"}, "prefix must be", 0, ""},
      {{.Broker = "mqtts://host", .Prefix = "a//b"}, "prefix must be", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fleet.Broker + " " + c.fleet.Prefix);
    auto settings = EffectiveSettings(c.fleet, "Shop #1 (Bayan)");
    if (!c.error.empty()) {
      // ASSERT, since the lines below read the error. The message is matched by a fragment, so the
      // words around it may change without breaking the row.
      ASSERT_FALSE(settings);
      EXPECT_TRUE(settings.error().Is(ErrorKind::kInvalid));
      EXPECT_NE(settings.error().message().find(c.error), std::string::npos) << settings.error().message();
      continue;
    }
    ASSERT_TRUE(settings) << settings.error().message();
    if (c.port == 0) {
      EXPECT_FALSE(settings->has_value()) << "no broker: the link is off";
      continue;
    }
    ASSERT_TRUE(settings->has_value());
    EXPECT_EQ((*settings)->broker.port, c.port);
    EXPECT_EQ((*settings)->machineId, c.machine);
    // The accepted rows leave Prefix and KeepAliveSecs alone, so these two lines check the
    // defaults. A new accepted row that sets either one needs an expected value of its own.
    EXPECT_EQ((*settings)->prefix, "fleet");
    EXPECT_EQ((*settings)->keepAliveSecs, 60);
  }
}

// A run of unwanted characters becomes one hyphen, and hyphens at the ends go: in "a/b/#/+" the
// first slash gives the hyphen of "a-b" and the tail is dropped. The two bytes of the accented
// letter and the space after it also make one hyphen, "caf-2". A name with nothing left becomes
// "machine", and 100 characters are cut to 64.
TEST(FleetSettings, MachineNamesBecomeOneTopicLevel) {
  const std::pair<std::string, std::string> cases[] = {
      {"Shop 1", "shop-1"},        {"a/b/#/+", "a-b"},      {"  --x--  ", "x"},
      {"Tindahan ni Aling Nena", "tindahan-ni-aling-nena"}, {"", "machine"},
      {"###", "machine"},          {"caf\xc3\xa9 2", "caf-2"}, {"under_score", "under_score"},
      {std::string(100, 'z'), std::string(64, 'z')},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(TopicLevel(name), level) << name;
}

// One machine's link with its own database and configuration file.
class Machine {
 public:
  // Sets up the files but no link, so a test can record events or set a command dispatch before
  // Start. ASSERT_* cannot be used in a constructor, so a failed step throws and gtest reports the
  // exception as a failure.
  Machine(const TestBroker& broker, std::string id, std::string password, std::string version = "2.0.0",
          std::string key = "", std::string alerts = "")
      : id_(std::move(id)) {
    // The id serves as user name, topic level and part of the shop's name, so it must be one of
    // the broker's accounts. Read id_ here, not id, which has been moved from. Five seconds is the
    // shortest keep-alive the settings accept.
    Json fleet = {{"broker", broker.url()}, {"caFile", broker.caFile()}, {"username", id_},
                  {"password", password},   {"prefix", "fleet"},         {"keepAliveSecs", 5},
                  {"machineId", id_},       {"key", key},                {"alerts", alerts}};
    auto config = Config::ReadFile(dir_.Write("config.json", Json{{"machine", {{"name", "Shop " + id_}}},
                                                                  {"fleet", fleet}}.dump()));
    if (!config) throw std::runtime_error(config.error().message());
    config_ = std::move(*config);
    auto db = Database::Open(dir_.Path("quenlark.db"));
    if (!db) throw std::runtime_error(db.error().message());
    db_ = std::move(*db);
    // Done here and not left to the link, because Event writes to the outbox before a link exists.
    if (auto ok = autoMigrate(*db_); !ok) throw std::runtime_error(ok.error().message());
    version_ = std::move(version);
  }

  // Builds the link on first use and again after Stop, each time with the current version_. Asking
  // for Link().Status() after Stop therefore gives a new link that has not been started. The
  // storage lambda holds this, so a Machine must stay where it was made.
  FleetLink& Link() {
    if (!link_) {
      // The 100 ms check lets a change of storage show within a test's wait. The coin box is a
      // fixed 25 pesos for each machine, which the fleet total of 75 further down relies on.
      link_ = std::make_unique<FleetLink>(
          *db_, *config_,
          FleetLink::Options{.version = version_,
                             .stateCheck = std::chrono::milliseconds(100),
                             .coinBox = [] { return SortedDict({{"pesosSinceCollection", 25.0}}); },
                             .storage = [this] { return StorageStatus{.state = storage_.load()}; }});
    }
    return *link_;
  }
  // Nothing in this class requests a stop on stop_, so its token stays usable for a second Start.
  // Ending the link is left to Join.
  void Start() { Link().Start(stop_.get_token()); }
  // Joins before destroying, and clears link_ so that the next Link() builds a new one. With no
  // link it does nothing, so calling it twice, as Stop followed by Upgrade does, is harmless.
  void Stop() {
    if (link_) link_->Join();
    link_.reset();
  }
  // A new version of the program on the same database and card.
  void Upgrade(std::string version) {
    // The version is handed over when a link is built, so the old link has to go before version_
    // changes.
    Stop();
    version_ = std::move(version);
  }

  // Writes to the database without touching link_, so it works before Start, while the broker is
  // away and from another thread. A failed ASSERT ends just this method: the test goes on with the
  // failure recorded.
  void Event(std::string_view type, const Json& data) {
    auto ok = db_->Transaction([&](Connection& c) { return RecordFleetEvent(c, type, data, Time::Now()); });
    ASSERT_TRUE(ok) << ok.error().message();
  }
  int64_t Outbox() {
    auto n = db_->QueryValue("SELECT COUNT(*) FROM fleet_outbox");
    // A failed or null count gives -1, which satisfies neither the waits for 0 nor the check for
    // more than 0, so an error cannot pass for an empty outbox.
    return n && *n ? std::get<int64_t>(**n) : -1;
  }
  void SetStorage(StorageState s) { storage_ = s; }
  Database& db() { return *db_; }
  Config& config() { return *config_; }
  std::string Topic(std::string_view leaf) const { return "fleet/" + id_ + "/" + std::string(leaf); }

 private:
  std::string id_;
  TempDir dir_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<Database> db_;
  std::string version_;
  // Atomic, because a test changes it while a running link may be reading it.
  std::atomic<StorageState> storage_{StorageState::kOk};
  std::stop_source stop_;
  // Declared last so that it is destroyed first: the link was given the database and
  // configuration, and its lambda reads storage_.
  std::unique_ptr<FleetLink> link_;
};

std::vector<std::string> Types(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) out.push_back(e["type"]);
  return out;
}

// Two events are recorded before the link starts and one after, so the order checked covers both a
// backlog and an event made during the run.
TEST(FleetLinkBroker, StatusStateAndEventsArriveInOrderAndLeaveTheOutbox) {
  TestBroker broker(Accounts{{"m1", "pw-one"}});
  OwnerClient owner(broker, "fleet/#");
  Machine m1(broker, "m1", "pw-one");
  m1.Event(fleet_event::kSale, FleetSaleData("coin", 5, 30, 0));
  m1.Event(fleet_event::kUnclaimedCoin, SortedDict({{"pesos", 1.0}}));
  m1.Start();
  m1.Event(fleet_event::kCollection, SortedDict({{"expectedPesos", 6.0}}));

  // DistinctEvents counts an event id once, so a copy sent again does not make up the number.
  owner.WaitFor([&](const Messages& all) { return DistinctEvents(all, m1.Topic("events")).size() >= 3; },
                "three events");
  const auto events = DistinctEvents(owner.Messages(), m1.Topic("events"));
  EXPECT_EQ(Types(events), (std::vector<std::string>{"sale", "unclaimed_coin", "collection"}));
  EXPECT_EQ(events[0]["machine"], "m1");
  EXPECT_EQ(events[0]["data"]["pesos"], 5.0);
  EXPECT_EQ(events[0]["data"]["kind"], "coin");
  EXPECT_TRUE(Time::Parse(events[0]["time"].get<std::string>()));
  EXPECT_NE(events[0]["id"], events[1]["id"]);

  EXPECT_TRUE(LastIs(owner.Messages(), m1.Topic("status"), "online"));
  const auto states = owner.On(m1.Topic("state"));
  ASSERT_FALSE(states.empty());
  const Json state = states.back().json();
  EXPECT_EQ(state["name"], "Shop m1");
  EXPECT_EQ(state["version"], "2.0.0");
  EXPECT_EQ(state["sessions"], 0);
  EXPECT_EQ(state["coinBox"]["pesosSinceCollection"], 25.0);
  EXPECT_EQ(state["storage"]["state"], "ok");
  EXPECT_TRUE(state.contains("uptimeSecs"));

  // Polled, since the owner can receive an event before the link has had the broker's
  // acknowledgement and removed the row.
  WaitUntil([&] { return m1.Outbox() == 0; }, "the outbox to empty once acknowledged");
  const Json status = m1.Link().Status();
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["topic"], "fleet/m1");
  EXPECT_EQ(status["pendingEvents"], 0);

  // A change of state is published without waiting for the minute.
  m1.SetStorage(StorageState::kFull);
  owner.WaitFor([&](const Messages& all) { return DistinctEvents(all, m1.Topic("events")).size() >= 4; },
                "the storage event");
  // The state with "ok" was heard earlier, so the wait looks at the newest one and not at whether
  // a state exists.
  owner.WaitFor([&](const Messages&) {
    const auto st = owner.On(m1.Topic("state"));
    return !st.empty() && st.back().json()["storage"]["state"] == "full";
  }, "the state with the full card");
  EXPECT_EQ(Types(DistinctEvents(owner.Messages(), m1.Topic("events"))).back(), "storage_full");

  // A retained state: an owner who comes later still sees it.
  m1.Stop();
  // Subscribes after the machine has stopped, so what it receives can come only from the broker's
  // retained messages.
  OwnerClient late(broker, "fleet/m1/#", "owner");
  late.WaitFor([&](const Messages& all) {
    return LastIs(all, m1.Topic("status"), "offline") && !late.On(m1.Topic("state")).empty();
  }, "the retained status and state");
}

// Covers an outage that begins in the middle of a run of sales: events sent before it and events
// held back during it must join up without a gap, a repeat or a change of order.
TEST(FleetLinkBroker, EventsMadeWhileTheBrokerIsDownArriveOnceInOrderWhenItReturns) {
  // About ten seconds of sales with the broker away.
  constexpr int kEvents = 100;
  TestBroker broker(Accounts{{"m1", "pw-one"}});
  OwnerClient owner(broker, "fleet/#");
  Machine m1(broker, "m1", "pw-one");
  m1.Start();
  owner.WaitFor([&](const Messages& all) { return LastIs(all, m1.Topic("status"), "online"); }, "online");

  // Declared after m1, so leaving the test early still joins the thread before the machine it uses
  // is destroyed.
  std::jthread seller([&] {
    for (int n = 0; n < kEvents; ++n) {
      m1.Event(fleet_event::kSale, SortedDict({{"n", n}}));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // At one event per 100 ms, about four are made while the broker is still up.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  broker.Stop();
  WaitUntil([&] { return m1.Link().Status()["connected"] == false; }, "the link to see the broker gone");
  EXPECT_FALSE(m1.Link().Status()["error"].get<std::string>().empty());
  // Joined before the broker returns, so the rest of the 100 events are made during the outage and
  // the outbox check below does not race with delivery.
  seller.join();
  EXPECT_GT(m1.Outbox(), 0) << "events wait in the outbox while the broker is away";
  broker.Start();

  owner.WaitFor([&](const Messages& all) { return DistinctEvents(all, m1.Topic("events")).size() >= kEvents; },
                "every event after the broker returned", 40);
  const auto events = DistinctEvents(owner.Messages(), m1.Topic("events"));
  // The wait accepts 100 or more; this asks for exactly 100, and guards the indexing in the loop
  // below.
  ASSERT_EQ(events.size(), size_t{kEvents});
  for (int n = 0; n < kEvents; ++n) EXPECT_EQ(events[n]["data"]["n"], n) << "in the order they were made";
  WaitUntil([&] { return m1.Outbox() == 0; }, "the outbox to empty");
}

// No Machine runs here, so a message the owner sees under fleet/m2/ could have come only from m1's
// account.
TEST(FleetLinkBroker, AMachinesCredentialsCannotPublishAsAnother) {
  TestBroker broker(Accounts{{"m1", "pw-one"}, {"m2", "pw-two"}});
  OwnerClient owner(broker, "fleet/#");
  // m1's user tries m2's topics, then its own; the broker keeps the order of
  // one client's messages, so once its own arrived the other would have.
  OwnerClient as_m1(broker, "fleet/m2/#", "m1", "pw-one");
  as_m1.Publish("fleet/m2/status", "offline", /*retain=*/true);
  as_m1.Publish("fleet/m2/events", R"({"id":"forged","type":"sale"})");
  as_m1.Publish("fleet/m1/probe", "done");
  owner.WaitFor([](const Messages& all) { return !all.empty() && all.back().topic == "fleet/m1/probe"; },
                "m1's own message");
  // rfind with position 0 looks for the prefix at the start alone: it returns 0 when the topic
  // begins with fleet/m2/ and npos otherwise.
  for (const MqttMessage& m : owner.Messages()) EXPECT_NE(m.topic.rfind("fleet/m2/", 0), 0u) << m.topic;
}

// The event is recorded before the start, so the pending count of 1 at the end shows that a
// refused login leaves it in the outbox.
TEST(FleetLinkBroker, AWrongPasswordIsShownAndTheEventsWait) {
  TestBroker broker(Accounts{{"m1", "pw-one"}});
  Machine m1(broker, "m1", "not-the-password");
  m1.Event(fleet_event::kSale, FleetSaleData("coin", 1, 5, 0));
  m1.Start();
  WaitUntil([&] { return !m1.Link().Status()["error"].get<std::string>().empty(); }, "the refusal");
  const Json status = m1.Link().Status();
  EXPECT_EQ(status["connected"], false);
  EXPECT_NE(status["error"].get<std::string>().find("refused"), std::string::npos) << status.dump();
  EXPECT_EQ(status.dump().find("not-the-password"), std::string::npos) << "never the password";
  EXPECT_EQ(status["pendingEvents"], 1);
}

// What one run leaves for the next is kept in the database, which outlives the link. The first run
// sends no event, but its version must be remembered for the update event to say it came from
// 2.0.0.
TEST(FleetLinkBroker, AnUncleanEndAndANewVersionAreEventsOfTheNextStart) {
  TestBroker broker(Accounts{{"m1", "pw-one"}});
  OwnerClient owner(broker, "fleet/#");
  Machine m1(broker, "m1", "pw-one", "2.0.0");
  m1.Start();
  m1.Stop();  // clean: no event
  m1.Upgrade("2.1.0");
  m1.Start();
  owner.WaitFor([&](const Messages& all) { return DistinctEvents(all, m1.Topic("events")).size() >= 1; },
                "the update event");
  m1.Stop();
  // As a kill or a power cut leaves it: the run never marked as ended.
  ASSERT_TRUE(SetSetting(m1.db(), "fleet_run_open", "1", "fleet"));
  // The setting above is written between Stop and Start: the clean stop has finished with the
  // database, and the new run finds the mark at its start. The version is unchanged, so no second
  // update event is expected.
  m1.Start();
  owner.WaitFor([&](const Messages& all) { return DistinctEvents(all, m1.Topic("events")).size() >= 2; },
                "the crash event");
  const auto events = DistinctEvents(owner.Messages(), m1.Topic("events"));
  // The exact list also shows that the clean stops added no crash event.
  ASSERT_EQ(Types(events), (std::vector<std::string>{"update_installed", "restart_after_crash"}));
  EXPECT_EQ(events[0]["data"], (Json{{"from", "2.0.0"}, {"to", "2.1.0"}}));
}

TEST(FleetLinkBroker, SettingsChangedWhileRunningTakeEffectWithoutARestart) {
  TestBroker broker(Accounts{{"m1", "pw-one"}, {"m9", "pw-nine"}});
  OwnerClient owner(broker, "fleet/#");
  Machine m1(broker, "m1", "pw-one");
  m1.Start();
  owner.WaitFor([&](const Messages& all) { return LastIs(all, "fleet/m1/status", "online"); }, "m1 online");
  // User name, password and id change in one Edit. Made one by one, they would leave moments with
  // m9's name beside m1's password.
  ASSERT_TRUE(m1.config().Edit([](ConfigData& c) {
    c.Fleet.Username = "m9";
    c.Fleet.Password = "pw-nine";
    c.Fleet.MachineId = "m9";
  }));
  // Both halves matter: without a farewell under the old id, its retained status would go on
  // saying online. The topics are written out because Topic() still uses the id the Machine was
  // made with.
  owner.WaitFor([&](const Messages& all) {
    return LastIs(all, "fleet/m1/status", "offline") && LastIs(all, "fleet/m9/status", "online");
  }, "the old id offline, the new one online");
  // An empty broker address is the setting for no link, as in the first row of the settings table.
  ASSERT_TRUE(m1.config().Edit([](ConfigData& c) { c.Fleet.Broker.clear(); }));
  owner.WaitFor([&](const Messages& all) { return LastIs(all, "fleet/m9/status", "offline"); }, "the link off");
  WaitUntil([&] { return m1.Link().Status()["enabled"] == false; }, "the status to say off");
}

int64_t UnixNow() { return Time::Now().UnixNanos() / 1'000'000'000; }

// The rows share one guard and run in order: the first is accepted, which makes the same envelope
// in the second a replay. Commands 61 seconds old or 61 seconds ahead are stale, while one of 59
// seconds passes. An empty key is refused even when the command was signed with that same empty
// key.
TEST(FleetCommands, OnlySignedFreshNewCommandsAreAccepted) {
  const int64_t now = UnixNow();
  CommandGuard guard(now - 300);
  const FleetCommand reboot{.id = "c1", .action = "reboot", .time = now, .from = "m1"};
  const std::string envelope = SignCommand(reboot, "key");
  struct Case {
    std::string envelope;
    std::string key;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {envelope, "key", ""},
      {envelope, "key", "replayed command"},
      {SignCommand({.id = "c2", .action = "reboot", .time = now}, "other"), "key", "bad signature"},
      {R"({"id":"c3","action":"reboot","time":1})", "key", "unsigned command"},
      {R"({"command":"{}","sig":1})", "key", "unsigned command"},
      {"not json", "key", "unsigned command"},
      {SignCommand({.id = "c4", .action = "reboot", .time = now - 61}, "key"), "key", "stale command"},
      {SignCommand({.id = "c5", .action = "reboot", .time = now + 61}, "key"), "key", "stale command"},
      {SignCommand({.id = "c6", .action = "reboot", .time = now - 400}, "key"), "key", "stale command"},
      {SignCommand({.id = "c7", .action = "reboot", .time = now}, ""), "", "no fleet key set"},
      {SignCommand({.id = "c8", .action = "end", .args = {{"mac", "aa-bb-cc-dd-ee-ff"}}, .time = now - 59}, "key"),
       "key", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envelope);
    // The time is passed in, fixed at the top, so a slow run cannot push the 59-second row over
    // the limit.
    auto accepted = guard.Accept(c.envelope, c.key, now);
    if (c.error.empty()) {
      EXPECT_TRUE(accepted) << accepted.error().message();
    } else {
      ASSERT_FALSE(accepted);
      EXPECT_EQ(accepted.error().message(), c.error);
    }
  }
  // Made before the receiver started: ids it may have forgotten.
  CommandGuard restarted(now);
  // One second old is well within the age limit; the refusal comes from the guard's own start
  // time, which is later than the command.
  EXPECT_FALSE(restarted.Accept(SignCommand({.id = "c9", .action = "reboot", .time = now - 1}, "key"), "key", now));
}

// The MAC becomes part of the request path, so it is checked and put into one form first:
// aa-bb-cc-dd-ee-ff becomes AA:BB:CC:DD:EE:FF, and "../../system/reboot" is turned down before a
// path is made from it.
TEST(FleetCommands, EachActionIsOneAdminCallAndSessionsNeedAValidMac) {
  struct Case {
    FleetCommand command;
    std::string call;  // "METHOD path body", or the error
  };
  const Case cases[] = {
      {{.action = "reboot"}, "POST /api/admin/system/reboot {}"},
      {{.action = "check_update"}, "GET /api/admin/update/check "},
      {{.action = "vouchers", .args = {{"count", 3}}}, R"(POST /api/admin/vouchers/generate {"count":3})"},
      {{.action = "extend", .args = {{"mac", "aa-bb-cc-dd-ee-ff"}, {"minutes", 30}}},
       R"(POST /api/admin/sessions/AA:BB:CC:DD:EE:FF/extend {"minutes":30})"},
      {{.action = "end", .args = {{"mac", "AA:BB:CC:DD:EE:FF"}}}, "POST /api/admin/sessions/AA:BB:CC:DD:EE:FF/kick {}"},
      {{.action = "end", .args = {{"mac", "../../system/reboot"}}}, "a session command needs the phone's MAC"},
      {{.action = "end"}, "a session command needs the phone's MAC"},
      {{.action = "factory_reset"}, "unknown action factory_reset"},
  };
  for (const Case& c : cases) {
    auto call = CallOf(c.command);
    // The parts are joined with spaces, so a call with an empty body ends in one, as the expected
    // check_update text does.
    EXPECT_EQ(call ? call->method + " " + call->path + " " + call->body : call.error().message(), c.call);
  }
}

TEST(FleetLinkBroker, CommandsOverTheBrokerAreCarriedOutOnceAndAnsweredOnTheReplyTopic) {
  TestBroker broker(Accounts{{"m1", "pw-one"}, {"m2", "pw-two"}});
  Machine m2(broker, "m2", "pw-two", "2.0.0", "the-fleet-key");
  std::mutex mu;
  std::vector<std::string> calls;
  // Link() builds the link here, and Start later runs this same one, so the dispatch is in place
  // before a command can arrive.
  m2.Link().SetCommandDispatch([&](const CommandCall& call) {
    std::lock_guard lock(mu);
    calls.push_back(call.method + " " + call.path + " " + call.body);
    return FleetLink::CommandReply{201, R"({"vouchers":[]})"};
  });
  OwnerClient owner(broker, "fleet/#");
  m2.Start();
  // Commands are published without retain, so m2 has to be listening before the first is sent.
  owner.WaitFor([](const Messages& all) { return LastIs(all, "fleet/m2/status", "online"); }, "m2 online");
  // m1's account may write to m2's command topic; the signature decides.
  OwnerClient m1(broker, "fleet/m2/replies", "m1", "pw-one");
  const int64_t now = UnixNow();
  const std::string good =
      SignCommand({.id = "k1", .action = "vouchers", .args = {{"count", 2}}, .time = now, .from = "m1"}, "the-fleet-key");
  m1.Publish("fleet/m2/commands", good);
  m1.Publish("fleet/m2/commands", good);
  m1.Publish("fleet/m2/commands", R"({"id":"k2","action":"reboot","time":0})");
  m1.Publish("fleet/m2/commands", SignCommand({.id = "k3", .action = "reboot", .time = now}, "a-guess"));
  m1.Publish("fleet/m2/commands", SignCommand({.id = "k4", .action = "reboot", .time = now - 120}, "the-fleet-key"));
  // Refused commands are answered too: five messages sent, five replies expected.
  m1.WaitFor([](const Messages& all) { return all.size() >= 5; }, "five replies");
  // A multiset compares the answers without regard to their order, yet still notices one that came
  // twice. The accepted command reads "ok k1 201", from the reply's id and the status the dispatch
  // returned; a refusal is its error text.
  std::multiset<std::string> answers;
  for (const MqttMessage& m : m1.Messages()) {
    const Json reply = m.json();
    answers.insert(reply["ok"] == true ? "ok " + reply["id"].get<std::string>() + " " + reply["status"].dump()
                                       : reply["error"].get<std::string>());
  }
  EXPECT_EQ(answers, (std::multiset<std::string>{"ok k1 201", "replayed command", "unsigned command", "bad signature",
                                                 "stale command"}));
  std::lock_guard lock(mu);
  // One call for five messages: the repeat and the three refused commands did not reach the
  // dispatch.
  EXPECT_EQ(calls, (std::vector<std::string>{R"(POST /api/admin/vouchers/generate {"count":2})"}));
}

// Of four events, the two named in the alerts setting appear on fleet/alerts as well. The setting
// is written with a space and capitals, "storage_full, Unclaimed_Coin", and must still match. The
// alerts follow the order of the events, not that of the setting.
TEST(FleetLinkBroker, TheEventsTheOwnerChoseAreAlsoAlertsRetainedLast) {
  TestBroker broker(Accounts{{"m1", "pw-one"}});
  OwnerClient owner(broker, "fleet/#");
  Machine m1(broker, "m1", "pw-one", "2.0.0", "", "storage_full, Unclaimed_Coin");
  m1.Event(fleet_event::kUnclaimedCoin, SortedDict({{"pesos", 5.0}}));
  m1.Event(fleet_event::kSale, FleetSaleData("coin", 5, 30, 0));
  m1.Event(fleet_event::kStorageFull, SortedDict({{"state", "full"}}));
  m1.Event(fleet_event::kCollection, SortedDict({{"expectedPesos", 10.0}}));
  m1.Start();
  owner.WaitFor([&](const Messages& all) { return DistinctEvents(all, m1.Topic("events")).size() >= 4; }, "events");
  owner.WaitFor([&](const Messages&) { return owner.On("fleet/alerts").size() >= 2; }, "the alerts");
  EXPECT_EQ(Types(DistinctEvents(owner.Messages(), "fleet/alerts")),
            (std::vector<std::string>{"unclaimed_coin", "storage_full"}));
  // The owner's phone app that connects later sees the last alert.
  OwnerClient phone(broker, "fleet/alerts", "owner");
  phone.WaitFor([](const Messages& all) { return !all.empty(); }, "the retained alert");
  // A topic keeps one retained message, so the storage alert has replaced the coin alert before
  // it.
  EXPECT_EQ(phone.Messages().back().json()["type"], "storage_full");
}

// A status found retained is how things stood, not news: m1, linking while
// m2 is already offline, does not alert to it; m2 coming back is news.
TEST(FleetLinkBroker, AMachineFoundOfflineIsNoAlertItsReturnIs) {
  TestBroker broker(Accounts{{"m1", "pw-one"}, {"m2", "pw-two"}});
  OwnerClient owner(broker, "fleet/#");
  Machine m1(broker, "m1", "pw-one", "2.0.0", "", "machine_offline,machine_online");
  Machine m2(broker, "m2", "pw-two");
  m2.Start();
  owner.WaitFor([](const Messages& all) { return LastIs(all, "fleet/m2/status", "online"); }, "m2 online");
  m2.Stop();
  owner.WaitFor([](const Messages& all) { return LastIs(all, "fleet/m2/status", "offline"); }, "m2 offline");
  m1.Start();
  // Two machines in the view are m1 itself and m2. Starting m2 before this point could let m1 hear
  // it online first, with no change to report.
  WaitUntil([&] { return m1.Link().FleetView()["machines"].size() == 2; }, "m1 hearing m2's status");
  m2.Start();
  // Waits for an alert of whatever type, so a wrong one about m2 being offline would be caught by
  // the exact list below.
  owner.WaitFor([](const Messages& all) { return !DistinctEvents(all, "fleet/alerts").empty(); }, "an alert");
  const auto alerts = DistinctEvents(owner.Messages(), "fleet/alerts");
  ASSERT_EQ(Types(alerts), std::vector<std::string>{"machine_online"});
  EXPECT_EQ(alerts[0]["machine"], "m2");
  EXPECT_EQ(alerts[0]["data"]["reportedBy"], "m1");
}

TEST(FleetLinkBroker, EveryMachineHearsTheWholeFleetWithTotals) {
  TestBroker broker(Accounts{{"m1", "pw-one"}, {"m2", "pw-two"}, {"m3", "pw-three"}});
  Machine m1(broker, "m1", "pw-one");
  Machine m2(broker, "m2", "pw-two");
  Machine m3(broker, "m3", "pw-three");
  // Recorded before m2 starts, so the sale stays in its outbox until m1 is listening.
  m2.Event(fleet_event::kSale, FleetSaleData("coin", 5, 30, 0));
  const auto view = [&] { return m1.Link().FleetView(); };
  // Events are not retained: m1 hears those made once it listens (its own
  // status comes after its subscriptions).
  m1.Start();
  WaitUntil([&] { return view()["totals"]["online"] == 1; }, "m1 listening");
  for (Machine* m : {&m2, &m3}) m->Start();
  WaitUntil([&] { return view()["totals"]["online"] == 3; }, "three machines online");
  // The view lists machines by id, so index 1 is m2. The wait above makes sure that all three
  // entries exist before one is indexed.
  WaitUntil([&] { return !view()["machines"][1]["lastEvent"].is_null(); }, "m2's sale heard");
  m3.Stop();
  WaitUntil([&] { return view()["totals"]["online"] == 2; }, "m3 offline");
  // One copy for the checks below, so they describe the same moment. The stopped m3 stays listed
  // with its last state: 2 online, but 3 machines, and its 25 pesos still count towards the total.
  const Json v = view();
  ASSERT_EQ(v["machines"].size(), 3u);
  EXPECT_EQ(v["machines"][0]["id"], "m1");
  EXPECT_EQ(v["machines"][1]["lastEvent"]["type"], "sale");
  EXPECT_EQ(v["machines"][2]["online"], false);
  EXPECT_EQ(v["machines"][2]["state"]["name"], "Shop m3");
  EXPECT_EQ(v["totals"]["machines"], 3);
  EXPECT_EQ(v["totals"]["coinBoxPesos"], 75.0) << "three machines' 25 pesos each";
}

}  // namespace
}  // namespace quenlark::fleet
