// Coin-node mode: this program on a second board that is a coin-slot unit
// of a main machine. Each coin from the board's coin acceptor (the same
// GPIO code the main machine uses) is first written to the unit_coin_outbox
// table with a new unique id, and only then sent to the main machine's
// broker: units/<user>/coins, JSON {"id", "pesos", "time"}, QoS 1, in the
// order taken. A coin leaves the outbox once the broker acknowledged it; a
// coin whose acknowledgement was lost (the link or this process died) is
// sent again under the same id, and the main machine counts it once. The
// unit says "online" on units/<user>/status (retained) when linked, and its
// last will says "offline".
//
// In development mode (machine.devMode) coins can also be dropped by
// writing their pesos, one a line, into the named pipe given by
// QUENLARK_DEV_COIN_PIPE: they take exactly the acceptor's path.
//
// Thread-safety: CoinNode::Take may be called from any thread (the coin
// acceptor's); the link runs on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/result.h"
#include "mqtt/mqtt_connect.h"

namespace quenlark::units {

class CoinNode {
 public:
  CoinNode(Database& db, CoinNodeConfig config);
  ~CoinNode();  // Join

  // Stores the coin in the outbox (before anything else) and wakes the link.
  // Error: the database refused it ("store coin: ...").
  [[nodiscard]] Result<void> Take(double pesos);
  // How many coins wait for the broker's acknowledgement.
  int64_t Pending() const;

  void Start(std::stop_token stop);
  void Join();

  struct Client;

 private:
  void run(std::stop_token stop);

  mqtt::Library mqttLibrary_;
  Database& db_;
  const CoinNodeConfig config_;
  std::jthread thread_;
};

// The coin-node process: configuration and database as the server finds
// them (QUENLARK_CONFIG, QUENLARK_DB_DIR), the coin acceptor, the link;
// runs until SIGTERM or SIGINT. The process's exit status.
int RunCoinNode(const std::string& config_path, const std::string& db_path);

}  // namespace quenlark::units
