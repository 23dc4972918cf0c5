/*
 * Runs a coin slot as a process of its own: amounts from the acceptor or a development pipe go
 * into the outbox table, and one link thread sends them to the broker. Take and that thread meet
 * only in the database, which the thread polls, so coins are kept whether or not the broker can be
 * reached. A row is deleted only after its message is acknowledged. Each connection gets a new
 * Client, so rows still in the table after a lost link are sent again under their stored ids.
 */
#include "units/coin_node.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/logger.h"
#include "core/periodic_task.h"
#include "core/record_store.h"
#include "core/records.h"
#include "core/schema.h"
#include "core/tokens.h"
#include "fleet/fleet_link.h"
#include "hardware/coin_monitor.h"
#include "units/broker_files.h"

namespace quenlark::units {
namespace {

constexpr int kNodeKeepAliveSecs = 30;
// Coins published and not yet acknowledged, at most.
constexpr int64_t kWindow = 20;

}  // namespace

// State of one connection, dropped with it. OnPublish runs inside mosquitto_loop, which run calls
// on its own thread, so these fields need no lock.
struct CoinNode::Client : mqtt::ConnectionState {
  mqtt::ClientPtr mosq;
  std::map<int, int64_t> inflight;  // message id -> outbox row
  // Rows acknowledged during the latest loop call. If the link fails in that same pass, the list
  // goes with the Client and the rows are sent again.
  std::vector<int64_t> acked;
  // Highest row id sent on this connection; 0 makes a new connection begin with the oldest row
  // left.
  int64_t publishedUpTo = 0;
};

namespace {

// The "online" status is acknowledged too, but its message id is not in inflight, so it is passed
// over here.
void OnPublish(mosquitto*, void* obj, int mid) {
  auto* c = static_cast<CoinNode::Client*>(static_cast<mqtt::ConnectionState*>(obj));
  if (auto it = c->inflight.find(mid); it != c->inflight.end()) {
    c->acked.push_back(it->second);
    c->inflight.erase(it);
  }
}

}  // namespace

CoinNode::CoinNode(Database& db, CoinNodeConfig config) : db_(db), config_(std::move(config)) {}
CoinNode::~CoinNode() { Join(); }

// The id is made once and stored with the amount, so each send of this row carries the same one.
// Nothing is sent here; run finds the row on a later pass.
Result<void> CoinNode::Take(double pesos) {
  UnitCoinOutbox coin{.coinId = GenerateUUID(), .amountPesos = pesos};
  if (auto stored = InsertRecord(db_, coin); !stored) {
    DefaultLog().Error("coin-node: coin not stored", {{"pesos", pesos}, {"error", stored.error().message()}});
    return Wrap("store coin", stored.error());
  }
  DefaultLog().Info("coin-node: coin stored", {{"pesos", pesos}, {"id", coin.coinId}});
  return {};
}

// A failed query also gives 0, so 0 does not prove that the outbox is empty.
int64_t CoinNode::Pending() const {
  auto n = db_.QueryValue("SELECT COUNT(*) FROM unit_coin_outbox", {});
  if (!n || !*n) return 0;
  const auto* count = std::get_if<int64_t>(&**n);
  return count ? *count : 0;
}

// Either token ends the link: the caller's, or the thread's own, which Join triggers. A
// stop_callback on an already stopped token fires at once, so a stop before Start is not missed.
void CoinNode::Start(std::stop_token stop) {
  thread_ = std::jthread([this, stop](std::stop_token own) {
    std::stop_source both;
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    run(both.get_token());
  });
}

void CoinNode::Join() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void CoinNode::run(std::stop_token stop) {
  auto broker = fleet::ParseBrokerAddress(config_.Broker);
  if (!broker) {
    DefaultLog().Error("coin-node: no broker", {{"error", broker.error().message()}});
    return;
  }
  const std::string coins = CoinTopic(config_.Username);
  const std::string status = StatusTopic(config_.Username);
  std::unique_ptr<Client> client;
  mqtt::Backoff backoff;
  const auto drop = [&](std::string_view why) {
    client.reset();
    DefaultLog().Warn("coin-node: broker link down", {{"error", why}});
    SleepFor(stop, backoff.Failed());
  };
  while (!stop.stop_requested()) {
    if (!client) {
      client = std::make_unique<Client>();
      auto made = mqtt::Connect({.host = broker->host,
                                 .port = broker->port,
                                 .tls = broker->tls,
                                 .caFile = config_.CAFile,
                                 .username = config_.Username,
                                 .password = config_.Password,
                                 .clientId = config_.Username,
                                 .willTopic = status,
                                 .keepAliveSecs = kNodeKeepAliveSecs},
                                {.published = OnPublish}, client.get());
      if (!made) {
        drop(made.error().message());
        continue;
      }
      client->mosq = std::move(*made);
    }
    mosquitto* mosq = client->mosq.get();
    // Waits up to 100 ms for traffic, which also sets the pace of the outbox polling below.
    const int rc = mosquitto_loop(mosq, 100, 1);
    if (const std::string trouble = client->Trouble(rc); !trouble.empty()) {
      drop(trouble);
      continue;
    }
    if (!client->connected) continue;
    // Done once per connection. The backoff is reset here because a Client that Connect has just
    // returned may not be connected yet.
    if (!client->ready) {
      if (auto online = mqtt::Publish(mosq, status, "online", /*retain=*/true); !online) {
        drop(online.error().message());
        continue;
      }
      client->ready = true;
      backoff.Succeeded();
      DefaultLog().Info("coin-node: linked to the broker", {{"broker", config_.Broker}});
    }
    // Acknowledged coins leave the outbox; then the next ones go, in order.
    for (const int64_t row : client->acked) {
      // A failed delete is not repeated on this connection, as publishedUpTo is already past the
      // row; the next connection sends it again under the same id.
      if (auto gone = db_.Exec("DELETE FROM unit_coin_outbox WHERE id = ?", {ToSql(row)}); !gone) {
        DefaultLog().Warn("coin-node: sent coin not removed", {{"error", gone.error().message()}});
      }
    }
    client->acked.clear();
    const int64_t room = kWindow - static_cast<int64_t>(client->inflight.size());
    if (room <= 0) continue;
    // With rows 1 to 30 waiting, the first pass sends 1 to 20; once 1 and 2 are acknowledged, room
    // is 2 and the query picks 21 and 22.
    auto next = SelectRecords<UnitCoinOutbox>(db_, "WHERE id > ? ORDER BY id LIMIT ?",
                                              {ToSql(client->publishedUpTo), ToSql(room)});
    if (!next) continue;
    for (const UnitCoinOutbox& coin : *next) {
      const std::string payload =
          SortedDict({{"id", coin.coinId}, {"pesos", coin.amountPesos}, {"time", coin.createdAt.Rfc3339()}}).dump();
      auto mid = mqtt::Publish(mosq, coins, payload, /*retain=*/false);
      // Stopping here keeps the order: publishedUpTo has not moved, so the next pass tries this
      // same row first.
      if (!mid) break;
      client->inflight[*mid] = coin.id;
      client->publishedUpTo = coin.id;
    }
  }
  // After a clean disconnect the broker discards the last will, so "offline" is published by hand.
  // Unacknowledged coins stay in the table for the next run.
  if (client && client->connected) {
    (void)mqtt::Publish(client->mosq.get(), status, "offline", /*retain=*/true);
    mosquitto_disconnect(client->mosq.get());
    (void)mosquitto_loop(client->mosq.get(), 100, 1);
  }
}

namespace {

// Development coins from a named pipe, one amount a line.
void ReadDevCoins(std::stop_token stop, const std::string& pipe, const CoinCallback& on_coin) {
  if (::mkfifo(pipe.c_str(), 0600) != 0 && errno != EEXIST) {
    DefaultLog().Warn("coin-node: no dev coin pipe", {{"path", pipe}, {"error", std::strerror(errno)}});
    return;
  }
  while (!stop.stop_requested()) {
    // Opened read-write, so the pipe never reports an end while no writer is there.
    const int fd = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    std::string line;
    char c = 0;
    while (!stop.stop_requested() && ::read(fd, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      char* end = nullptr;
      const double pesos = std::strtod(line.c_str(), &end);
      // "5" gives 5. "5x" leaves end at the x, an empty line leaves it at the start, and "nan"
      // fails pesos > 0, so none of those counts.
      if (end != line.c_str() && *end == '\0' && pesos > 0 && std::isfinite(pesos)) on_coin(pesos);
      line.clear();
    }
    ::close(fd);
  }
}

}  // namespace

int RunCoinNode(const std::string& config_path, const std::string& db_path) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);  // every thread inherits it; the main thread waits for them

  auto loaded = Config::Load(config_path);
  if (!loaded) {
    DefaultLog().Error("coin-node: failed to load config", {{"error", loaded.error().message()}});
    return 1;
  }
  const ConfigData settings = (*loaded)->Snapshot();
  if (settings.CoinNode.Broker.empty() || settings.CoinNode.Username.empty()) {
    DefaultLog().Error("coin-node: coinNode.broker and coinNode.username are required");
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(db_path).parent_path(), ec);
  auto db = Database::Open(db_path);
  if (!db) {
    DefaultLog().Error("coin-node: failed to open database", {{"error", db.error().message()}});
    return 1;
  }
  if (auto migrated = autoMigrate(**db); !migrated) {
    DefaultLog().Error("coin-node: migration failed", {{"error", migrated.error().message()}});
    return 1;
  }
  CoinNode node(**db, settings.CoinNode);
  const CoinCallback take = [&node](double pesos) { (void)node.Take(pesos); };
  std::stop_source root;
  CoinAcceptorTask acceptor(**loaded, take, DefaultLog(), DefaultLog());
  acceptor.Start(root.get_token());
  node.Start(root.get_token());
  // Declared last, so its destructor joins the reader before take and node, which the reader uses,
  // are destroyed.
  std::jthread dev_coins;
  if (const char* pipe = std::getenv("QUENLARK_DEV_COIN_PIPE"); settings.Machine.DevMode && pipe && *pipe) {
    dev_coins = std::jthread([pipe = std::string(pipe), &take](std::stop_token stop) { ReadDevCoins(stop, pipe, take); });
  }
  DefaultLog().Info("coin-node: running", {{"unit", settings.CoinNode.Username}, {"pending", node.Pending()}});
  int signal = 0;
  sigwait(&stops, &signal);
  DefaultLog().Info("coin-node: stopping");
  root.request_stop();
  acceptor.Join();
  node.Join();
  if (dev_coins.joinable()) {
    dev_coins.request_stop();
    // The reader blocks in read(): a newline through the pipe wakes it.
    if (const char* pipe = std::getenv("QUENLARK_DEV_COIN_PIPE")) {
      // O_NONBLOCK makes the open fail instead of hang when nobody has the pipe open for reading.
      const int fd = ::open(pipe, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        (void)::write(fd, "\n", 1);
        ::close(fd);
      }
    }
  }
  return 0;
}

}  // namespace quenlark::units
