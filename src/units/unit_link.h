// The main machine's side of its coin-slot units. The units table holds
// each unit (the owner adds and removes them in the admin app); from it the
// link writes the local broker's files (broker_files.h) and tells the
// broker to read them again (SIGHUP to the pid in the broker's pid file, or
// the restart command when the listeners changed). While there is a unit,
// the link is a client of that broker on loopback with a lasting session
// (coins sent while this process restarts wait in the broker) and
//  - takes each coin on units/<user>/coins, a JSON {"id", "pesos"} sent at
//    QoS 1: the coin goes to the billing engine as a coin of the unit's
//    slot (named by the unit), stored once by its id, so a coin the unit
//    sends again after a lost acknowledgement is not counted twice;
//  - follows units/<user>/status ("online" / "offline", retained, the
//    unit's last will) for the owner's screen.
// No unit: no broker connection, no files written; the machine runs
// without a broker.
//
// Thread-safety: the link runs on a thread of its own (Start .. Join); the
// MQTT client is only touched there. Units, Slots and the routes may be
// called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "core/config.h"
#include "core/database.h"
#include "core/json_text.h"
#include "core/result.h"
#include "core/thread_annotations.h"
#include "core/time.h"
#include "mqtt/mqtt_connect.h"
#include "sessions/billing_engine.h"

namespace quenlark::web {
class RouteGroup;
}

namespace quenlark::units {

inline constexpr const char* kDefaultBrokerDir = "/etc/mosquitto/conf.d";
inline constexpr int kDefaultBrokerPort = 8883;
inline constexpr const char* kDefaultBrokerPidFile = "/run/mosquitto/mosquitto.pid";
inline constexpr const char* kDefaultRestartCommand = "systemctl restart mosquitto";
// This machine's own login on the broker.
inline constexpr const char* kMachineUser = "quenlark";

// A unit as the owner sees it.
struct UnitView {
  int64_t id = 0;
  std::string name;
  std::string username;
  std::optional<bool> online;  // nullopt: never heard from
  Time since;                  // when `online` last changed
};

class UnitLink {
 public:
  struct Options {
    // The data directory: this machine's broker password
    // (units-broker.secret, 0600) and the units' CA (broker_tls.h).
    std::string dataDir;
    // Runs the broker's restart command (no shell).
    CommandRunner& runner;
  };

  UnitLink(Database& db, Config& config, BillingEngine& billing, Options options);
  ~UnitLink();  // Join
  UnitLink(const UnitLink&) = delete;
  UnitLink& operator=(const UnitLink&) = delete;

  // Writes the broker's files when units exist (the LAN address may have
  // changed since), then runs the link until `stop` fires or Join. Once.
  void Start(std::stop_token stop);
  void Join();
  // The LAN address changed: with units present, the broker's files and
  // certificate follow it (failures are logged).
  void FollowLanAddress();

  // Every unit, by name. Empty on a failed read.
  std::vector<UnitView> Units() const QL_EXCLUDES(mu_);
  // The slots a customer can pick: the machine's own ("", "Main") first,
  // then each unit's, each with its holder's state for `mac` ({"slot",
  // "name", "online", "held" (by this phone), "busy" (by another), "secsLeft"}).
  Json Slots(const std::string& mac) const QL_EXCLUDES(mu_);

  // On the admin group:
  //  GET /units                {"units": [...], "broker": {"host", "port"},
  //                            "linked" (this machine is on its broker)}
  //  GET /units/ca.crt         the CA certificate units trust (PEM)
  //  POST /units {"name"}      201 with the unit, its "password" (shown this
  //                            once, kept only as the broker's hash) and the
  //                            topics; 400 for a bad name, 409 for a name
  //                            in use
  //  DELETE /units/{id}        the unit goes (its coins and sales stay)
  void RegisterRoutes(web::RouteGroup& group);

  // The link thread's connection (unit_link.cpp).
  struct Client;
  // A message from the broker, on the link thread.
  void heard(const std::string& topic, std::string payload) QL_EXCLUDES(mu_);

 private:
  void run(std::stop_token stop);
  // Rewrites the broker's files from the units table and makes the broker
  // read them. Error: the files could not be written.
  [[nodiscard]] Result<void> configureBroker() QL_EXCLUDES(mu_);
  // This machine's broker password, made on first use.
  [[nodiscard]] Result<std::string> machinePassword();
  int64_t unitCount() const;
  // Forgets the ids of coins stored long ago: no unit holds a coin that long.
  void forgetOldCoinIds();
  Json unitJson(const UnitView& unit) const;

  mqtt::Library mqttLibrary_;
  Database& db_;
  Config& config_;
  BillingEngine& billing_;
  const Options options_;

  mutable Mutex mu_;
  struct Heard {
    bool online = false;
    Time since;
  };
  std::map<std::string, Heard> status_ QL_GUARDED_BY(mu_);  // by user name

  std::atomic<bool> linked_{false};
  std::jthread thread_;
  std::optional<std::stop_callback<std::function<void()>>> forward_;
};

}  // namespace quenlark::units
