// Coin-slot units end to end: the real server writes its broker's files, a
// real Mosquitto runs them on the LAN address of a private namespace, and
// real coin-node processes (coins dropped through their development pipe)
// send coins that become a phone's time, survive the broker's absence and
// a kill -9, and cannot be sent under another unit's name.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/database.h"
#include "core/json_text.h"
#include "core/record_store.h"
#include "core/records.h"
#include "fleet/test_broker.h"
#include "support/binary_child.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace quenlark {
namespace {

using testing::BinaryChild;
using testing::HttpReply;
using testing::MosquittoProcess;
using testing::OwnerClient;
using testing::ServerProcess;
using testing::TempDir;
using testing::WaitUntil;

[[maybe_unused]] const auto* const kOwnNamespace =
    ::testing::AddGlobalTestEnvironment(new testing::OwnNetworkAndMounts);

// The machine's LAN address inside the namespace, where its units reach it.
constexpr const char* kLanAddress = "10.0.0.1";
constexpr const char* kPhoneA = "AA:00:00:00:00:0A";
constexpr const char* kPhoneB = "AA:00:00:00:00:0B";

struct UnitAccount {
  std::string name;
  std::string username;
  std::string password;
};

// A board in coin-node mode, a unit of the machine.
class CoinNodeProcess {
 public:
  // `ca_file`: the machine's units CA, as the owner downloads it.
  CoinNodeProcess(const UnitAccount& unit, int port, const std::string& ca_file) {
    const Json config = {{"machine", {{"name", unit.name}, {"devMode", true}}},
                         {"coinNode",
                          {{"broker", "mqtts://" + std::string(kLanAddress) + ":" + std::to_string(port)},
                           {"caFile", ca_file},
                           {"username", unit.username},
                           {"password", unit.password}}}};
    config_ = dir_.Write("config/quenlark.json", config.dump());
    pipe_ = dir_.Path("coins");
  }
  ~CoinNodeProcess() {
    if (writer_ >= 0) ::close(writer_);
  }

  void Start() {
    child_ = std::make_unique<BinaryChild>(
        QUENLARK_BINARY, dir_,
        std::vector<std::string>{"QUENLARK_CONFIG=" + config_, "QUENLARK_DB_DIR=" + dir_.Path("data"),
                                 "QUENLARK_DEV_COIN_PIPE=" + pipe_, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
        std::vector<std::string>{"coin-node"});
    WaitUntil([&] { return !child_->Running() || ::access(pipe_.c_str(), F_OK) == 0; }, "the coin pipe");
    ASSERT_TRUE(child_->Running()) << TempDir::Read(dir_.Path("stderr.log"));
  }
  void Stop() {
    child_->Signal(SIGTERM);
    EXPECT_EQ(child_->Wait(), 0);
  }
  void Kill() {
    child_->Signal(SIGKILL);
    child_->Wait();
    // The next run makes its pipe anew.
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
    ::unlink(pipe_.c_str());
  }
  // Coins this run took from its acceptor (each is stored before it is said).
  size_t Taken() const {
    const std::string log = TempDir::Read(dir_.Path("stderr.log"));
    size_t n = 0;
    for (size_t at = log.find("coin-node: coin stored"); at != std::string::npos;
         at = log.find("coin-node: coin stored", at + 1)) {
      ++n;
    }
    return n;
  }
  // A coin into the acceptor's path.
  void Drop(double pesos) {
    if (writer_ < 0) writer_ = ::open(pipe_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer_, 0);
    const std::string line = Json(pesos).dump() + "\n";
    ASSERT_EQ(::write(writer_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Coins stored on the board and not yet acknowledged by the broker.
  int64_t Pending() const {
    auto db = Database::Open(dir_.Path("data/quenlark.db"));
    if (!db) return -1;
    auto n = (*db)->QueryValue("SELECT COUNT(*) FROM unit_coin_outbox", {});
    return n && *n ? std::get<int64_t>(**n) : -1;
  }

 private:
  TempDir dir_;
  std::string config_;
  std::string pipe_;
  int writer_ = -1;
  std::unique_ptr<BinaryChild> child_;
};

class UnitsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The LAN: one end of a veth pair holds the machine's address.
    (void)std::system("ip link del lan0 >/dev/null 2>&1");
    ASSERT_EQ(std::system("ip link add lan0 type veth peer name lan0-peer && ip addr add 10.0.0.1/24 dev lan0 && "
                          "ip link set lan0 up && ip link set lan0-peer up"),
              0);
    port_ = testing::FreeLoopbackPort();
    const Json config = {{"machine", {{"name", "Shop"}, {"devMode", true}}},
                         {"admin", {{"secret", "s3cret-for-tests"}}},
                         {"units",
                          {{"brokerDir", brokerDir_.Path()},
                           {"brokerPort", port_},
                           {"brokerPidFile", brokerDir_.Path("mosquitto.pid")},
                           {"restartCommand", "true"}}}};
    server_ = std::make_unique<ServerProcess>(QUENLARK_BINARY, config);
    ASSERT_NO_FATAL_FAILURE(server_->Start());
    ASSERT_NO_FATAL_FAILURE(server_->SignIn());
  }
  void TearDown() override { (void)std::system("ip link del lan0 >/dev/null 2>&1"); }

  // The CA certificate as the owner downloads it from the admin app.
  std::string CaFile() {
    const HttpReply ca = server_->Send("GET", "/api/admin/units/ca.crt", "");
    EXPECT_EQ(ca.status, 200) << ca.body;
    return runDir_.Write("units-ca.crt", ca.body);
  }

  UnitAccount AddUnit(const std::string& name) {
    const HttpReply added = server_->Send("POST", "/api/admin/units", Json{{"name", name}}.dump());
    EXPECT_EQ(added.status, 201) << added.body;
    const Json unit = added.json();
    return {name, unit.value("username", ""), unit.value("password", "")};
  }

  // The broker as the package runs it: the server's files, persistence on.
  void StartBroker() {
    if (!broker_) {
      runDir_.Write("test.conf", "user root\npid_file " + brokerDir_.Path("mosquitto.pid") +
                                     "\npersistence true\npersistence_location " + runDir_.Path() +
                                     "/\nlog_dest file " + runDir_.Path("broker.log") +
                                     "\nlog_type all\ninclude_dir " + brokerDir_.Path() + "\n");
      broker_ = std::make_unique<MosquittoProcess>(runDir_.Path("test.conf"), port_, runDir_.Path("broker.out"));
    }
    broker_->Start();
    WaitUntil([&] { return server_->Send("GET", "/api/admin/units", "").json().value("linked", false); },
              "the server on its broker");
  }

  // The stored coins and sales of a unit's slot, from the machine's own database.
  std::vector<CoinCredit> Coins(const std::string& slot) {
    auto db = Database::Open(server_->dir().Path("data/quenlark.db"));
    if (!db) return {};
    auto rows = SelectRecords<CoinCredit>(**db, "WHERE source_vendo = ? ORDER BY id", {ToSql(slot)});
    return rows ? *rows : std::vector<CoinCredit>{};
  }
  std::vector<Transaction> Sales(const std::string& slot) {
    auto db = Database::Open(server_->dir().Path("data/quenlark.db"));
    if (!db) return {};
    auto rows = SelectRecords<Transaction>(**db, "WHERE source_vendo = ? ORDER BY id", {ToSql(slot)});
    return rows ? *rows : std::vector<Transaction>{};
  }
  int64_t SeenIds() {
    auto db = Database::Open(server_->dir().Path("data/quenlark.db"));
    auto n = db ? (*db)->QueryValue("SELECT COUNT(*) FROM unit_coins_seen", {}) : std::nullopt;
    return n && *n ? std::get<int64_t>(**n) : -1;
  }
  std::vector<double> Pesos(const std::vector<CoinCredit>& coins) {
    std::vector<double> out;
    for (const CoinCredit& c : coins) out.push_back(c.amountPesos);
    return out;
  }

  TempDir brokerDir_;  // the server's files for the broker
  TempDir runDir_;     // the broker's own
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<MosquittoProcess> broker_;
};

TEST_F(UnitsProcess, APhoneAtTheDoorGetsTheDoorsCoinsAndHoldsTheSlotAgainstOthers) {
  const UnitAccount door = AddUnit("Door");
  ASSERT_FALSE(door.password.empty());
  StartBroker();
  CoinNodeProcess unit(door, port_, CaFile());
  ASSERT_NO_FATAL_FAILURE(unit.Start());
  WaitUntil([&] { return server_->Send("GET", "/api/admin/units", "").json()["units"][0]["online"] == true; },
            "the unit online");

  // The portal offers the machine's own slot and the Door's.
  const Json view = server_->Send("GET", "/api/portal/coinslot", "", kPhoneA).json();
  ASSERT_EQ(view["slots"].size(), 2u) << view.dump();
  EXPECT_EQ(view["slots"][1]["name"], "Door");
  const std::string claim = Json{{"slot", "Door"}}.dump();
  ASSERT_EQ(server_->Send("POST", "/api/portal/claim-coinslot", claim, kPhoneA).status, 200);
  EXPECT_EQ(server_->Send("POST", "/api/portal/claim-coinslot", claim, kPhoneB).status, 409);
  EXPECT_EQ(server_->Send("POST", "/api/portal/claim-coinslot", Json{{"slot", "Attic"}}.dump(), kPhoneB).status, 400);
  // The machine's own slot is another slot: free for B.
  EXPECT_EQ(server_->Send("POST", "/api/portal/claim-coinslot", "{}", kPhoneB).status, 200);

  unit.Drop(5);
  unit.Drop(5);
  WaitUntil([&] { return !Sales("Door").empty(); }, "the Door's sale", std::chrono::seconds(30));
  const auto sales = Sales("Door");
  ASSERT_EQ(sales.size(), 1u);
  EXPECT_EQ(sales[0].mac, kPhoneA);
  EXPECT_EQ(sales[0].type, "coin");
  EXPECT_GT(sales[0].durationMins, 0);
  const Json session = server_->Send("GET", "/api/portal/session", "", kPhoneA).json();
  EXPECT_NE(session.dump().find("remaining"), std::string::npos) << session.dump();
  EXPECT_TRUE(Coins("").empty() || Coins("")[0].mac.empty()) << "nothing went to the main slot's holder";
  WaitUntil([&] { return unit.Pending() == 0; }, "the unit's outbox to empty");
  // A unit that stops says so; the owner sees it offline.
  unit.Stop();
  WaitUntil([&] { return server_->Send("GET", "/api/admin/units", "").json()["units"][0]["online"] == false; },
            "the unit offline");
}

TEST_F(UnitsProcess, CoinsTakenWhileTheBrokerIsAwayArriveOnceInOrder) {
  const UnitAccount door = AddUnit("Door");
  StartBroker();
  CoinNodeProcess unit(door, port_, CaFile());
  ASSERT_NO_FATAL_FAILURE(unit.Start());
  WaitUntil([&] { return server_->Send("GET", "/api/admin/units", "").json()["units"][0]["online"] == true; },
            "the unit online");
  broker_->Stop();
  // A minute without the broker, a coin every ten seconds of it: both sides
  // see the link go and back off as far as they will.
  const std::vector<double> dropped = {1, 2, 3, 4, 5, 6};
  for (const double pesos : dropped) {
    unit.Drop(pesos);
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }
  EXPECT_EQ(unit.Pending(), static_cast<int64_t>(dropped.size())) << "each coin is stored on the unit";
  EXPECT_FALSE(server_->Send("GET", "/api/admin/units", "").json().value("linked", true))
      << "the server saw its broker gone";
  broker_->Start();
  // Nobody claimed the Door: each coin waits unclaimed under its name.
  WaitUntil([&] { return Coins("Door").size() >= dropped.size(); }, "every coin", std::chrono::seconds(60));
  WaitUntil([&] { return unit.Pending() == 0; }, "the unit's outbox to empty", std::chrono::seconds(30));
  const auto coins = Coins("Door");
  EXPECT_EQ(Pesos(coins), dropped);
  for (const CoinCredit& c : coins) EXPECT_EQ(c.mac, "");
  EXPECT_EQ(SeenIds(), static_cast<int64_t>(dropped.size()));
}

TEST_F(UnitsProcess, AUnitKilledBetweenACoinAndItsAcknowledgementLosesAndRepeatsNothing) {
  const UnitAccount door = AddUnit("Door");
  StartBroker();
  auto unit = std::make_unique<CoinNodeProcess>(door, port_, CaFile());
  ASSERT_NO_FATAL_FAILURE(unit->Start());
  WaitUntil([&] { return server_->Send("GET", "/api/admin/units", "").json()["units"][0]["online"] == true; },
            "the unit online");
  // Stored, never acknowledged: the broker is away when the unit dies.
  broker_->Stop();
  unit->Drop(1);
  unit->Drop(2);
  WaitUntil([&] { return unit->Pending() == 2; }, "two coins stored on the unit");
  unit->Kill();
  broker_->Start();
  // And coins killed in flight: dropped with the broker there, killed at once.
  ASSERT_NO_FATAL_FAILURE(unit->Start());
  for (const double pesos : {3.0, 4.0, 5.0}) unit->Drop(pesos);
  WaitUntil([&] { return unit->Taken() == 3; }, "the coins taken");
  unit->Kill();
  ASSERT_NO_FATAL_FAILURE(unit->Start());
  WaitUntil([&] { return Coins("Door").size() >= 5 && unit->Pending() == 0; }, "every coin", std::chrono::seconds(60));
  EXPECT_EQ(Pesos(Coins("Door")), (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_EQ(SeenIds(), 5);
}

TEST_F(UnitsProcess, AUnitsLoginSendsOnlyItsOwnCoinsAndARepeatCountsOnce) {
  const UnitAccount door = AddUnit("Door");
  const UnitAccount counter = AddUnit("Counter");
  StartBroker();
  OwnerClient as_door({.host = kLanAddress, .port = port_, .caFile = CaFile(), .user = door.username, .password = door.password},
                      "units/" + door.username + "/status");
  // Forged: the Door's login on the Counter's topic.
  as_door.Publish("units/" + counter.username + "/coins", R"({"id":"forged-1","pesos":20})");
  // Not coins: no id, no positive pesos, not an object.
  for (const char* bad : {R"({"pesos":5})", R"({"id":"b-1","pesos":-1})", R"({"id":"b-2","pesos":"5"})",
                          R"({"id":"","pesos":5})", "five pesos", "[]"}) {
    as_door.Publish("units/" + door.username + "/coins", bad);
  }
  as_door.Publish("units/" + door.username + "/coins", R"({"id":"c-1","pesos":5})");
  as_door.Publish("units/" + door.username + "/coins", R"({"id":"c-1","pesos":5})");
  as_door.Publish("units/" + door.username + "/coins", R"({"id":"c-2","pesos":1})");
  WaitUntil([&] { return Coins("Door").size() >= 2; }, "the Door's coins");
  EXPECT_EQ(Pesos(Coins("Door")), (std::vector<double>{5, 1}));
  EXPECT_TRUE(Coins("Counter").empty()) << "a coin under another unit's name";
  // This machine's own login reads coins, it cannot send them.
  EXPECT_NE(testing::TempDir::Read(brokerDir_.Path("quenlark-units.acl")).find("pattern write units/%u/coins"),
            std::string::npos);
  // A removed unit's login no longer gets in.
  const auto units = server_->Send("GET", "/api/admin/units", "").json()["units"];
  ASSERT_EQ(units.size(), 2u);
  const int64_t counter_id = units[0]["name"] == "Counter" ? units[0]["id"].get<int64_t>() : units[1]["id"].get<int64_t>();
  EXPECT_EQ(server_->Send("DELETE", "/api/admin/units/" + std::to_string(counter_id), "").status, 200);
  EXPECT_EQ(testing::TempDir::Read(brokerDir_.Path("quenlark-units.passwd")).find(counter.username), std::string::npos);
}

TEST_F(UnitsProcess, TheOwnerAddsAndRemovesUnitsAndSeesTheirCredentialsOnce) {
  struct Case {
    std::string name;
    int status;
  };
  const Case cases[] = {{"Door", 201}, {"  Door ", 409}, {"", 400}, {"Main", 409}, {std::string(41, 'x'), 400},
                        {"Second counter", 201}};
  for (const Case& c : cases) {
    const HttpReply added = server_->Send("POST", "/api/admin/units", Json{{"name", c.name}}.dump());
    EXPECT_EQ(added.status, c.status) << c.name << " " << added.body;
  }
  const std::string listed = server_->Send("GET", "/api/admin/units", "").body;
  EXPECT_EQ(Json::parse(listed)["units"].size(), 2u);
  EXPECT_EQ(listed.find("password"), std::string::npos) << "the password is shown only when the unit is added";
  const std::string passwd = testing::TempDir::Read(brokerDir_.Path("quenlark-units.passwd"));
  EXPECT_NE(passwd.find(":$7$101$"), std::string::npos) << passwd;
  EXPECT_EQ(testing::SendHttp(ServerProcess::kPort, {.path = "/api/admin/units"}).status, 401);
}

}  // namespace
}  // namespace quenlark
