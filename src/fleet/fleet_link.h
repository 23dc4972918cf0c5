// The machine's link to its fleet's MQTT broker (the owner's): it publishes
// the machine's status and state and delivers the events of the outbox
// (core/fleet_outbox.h) at QoS 1, deleting each only once the broker has
// acknowledged it. Off while no broker is set; the settings are read again
// every second, so the owner's changes take effect without a restart.
//
// Topics, under <prefix>/<machine id>/:
//   status  "online" / "offline", retained; "offline" is also the will the
//           broker publishes when the machine vanishes (1.5 × keep-alive)
//   state   retained JSON, every state period and whenever it changes
//   events  one JSON object per event {"id","type","time","machine","data"},
//           QoS 1, in outbox order; after a lost acknowledgement an event
//           comes again with the same id
// and <prefix>/alerts (retained, the last one): the events whose types the
// owner chose, as on the events topic; and a machine of the fleet going
// offline or coming back (kMachineOffline, kMachineOnline, "machine" naming
// it, "data": {"reportedBy"}), told once by one of the others: the lowest
// id online reports at once, each further one in id order a step later
// unless the alert was heard by then.
//
// Thread-safety: the link runs on a thread of its own (Start .. Join); the
// MQTT client is only touched there. Status and the route handlers may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/json_text.h"
#include "core/result.h"
#include "core/storage_health.h"
#include "core/thread_annotations.h"
#include "core/time.h"
#include "fleet/fleet_commands.h"
#include "mqtt/mqtt_connect.h"

namespace quenlark::web {
class RouteGroup;
}

namespace quenlark::fleet {

// The fleet-wide alert types, chosen in fleet.alerts like the event types.
inline constexpr std::string_view kMachineOffline = "machine_offline";
inline constexpr std::string_view kMachineOnline = "machine_online";

struct BrokerAddress {
  std::string host;
  int port = 0;
  bool tls = false;
  bool operator==(const BrokerAddress&) const = default;
};

// "mqtts://host[:port]" (8883 by default) or "mqtt://host[:port]" (1883);
// an IPv6 host in brackets. Errors (kInvalid): another scheme, no host, a
// port out of range.
[[nodiscard]] Result<BrokerAddress> ParseBrokerAddress(std::string_view url);

// Whether the host names this machine's loopback (localhost, 127/8, ::1).
bool IsLoopbackHost(std::string_view host);

// A name made fit to be one topic level: lower-case letters, digits, '-'
// and '_' kept, every other run of characters one '-', trimmed of '-',
// at most 64 characters; "machine" when nothing is left.
std::string TopicLevel(std::string_view name);

// The settings in effect: defaults filled in (prefix "fleet", keep-alive
// 60 s, the machine id from `machine_name`), the broker checked. nullopt
// when the link is off (no broker). Errors (kInvalid): a bad address; plain
// mqtt:// to a broker off this machine without the insecure switch; a
// keep-alive outside 5..3600 s; a prefix with '+', '#' or an empty level.
struct LinkSettings {
  BrokerAddress broker;
  std::string caFile;
  bool insecure = false;
  std::string username;
  std::string password;
  std::string prefix;
  std::string machineId;
  int keepAliveSecs = 60;
  std::vector<std::string> alerts;  // event types the owner is alerted to
  bool operator==(const LinkSettings&) const = default;
};
[[nodiscard]] Result<std::optional<LinkSettings>> EffectiveSettings(const FleetConfig& fleet,
                                                                    std::string_view machine_name);

class FleetLink {
 public:
  struct Options {
    std::string version;
    // How often the state is published when nothing changed.
    std::chrono::steady_clock::duration statePeriod = std::chrono::seconds(60);
    // How often the state is looked at for a change.
    std::chrono::steady_clock::duration stateCheck = std::chrono::seconds(2);
    // The coin box's summary {"pesosSinceCollection", "unclaimedPesos", ...}.
    std::function<Json()> coinBox;
    // The data directory's state.
    std::function<StorageStatus()> storage;
    // Events waiting in the outbox beyond this are dropped, oldest first
    // (a machine never linked, or cut off for weeks).
    int64_t outboxLimit = 100000;
    // How long each machine after the first in line waits for another's
    // alert of a machine going offline or online before telling it itself.
    std::chrono::steady_clock::duration alertStep = std::chrono::seconds(3);
  };

  FleetLink(Database& db, Config& config, Options options);
  ~FleetLink();  // Join
  FleetLink(const FleetLink&) = delete;
  FleetLink& operator=(const FleetLink&) = delete;

  // Notes this start (an unclean end of the run before is an event, as is a
  // new version), then runs the link until `stop` fires or Join. Once.
  void Start(std::stop_token stop);
  // Publishes "offline", disconnects, stops the thread and marks the run as
  // ended cleanly.
  void Join();

  // {"enabled", "connected", "since", "broker", "topic", "pendingEvents",
  //  "error"}: what the dashboard shows (never the password).
  Json Status() const QL_EXCLUDES(mu_);

  // What this machine hears of the fleet (every machine's status, state and
  // events under the prefix, itself included): {"machines": [{"id",
  // "online", "since", "state", "lastEvent", "events" (the last few, newest
  // first)}], "totals": {"machines", "online", "todaySalesPesos",
  // "coinBoxPesos", "sessions"}, "replies": [the last answers to commands,
  // each with its "machine", newest first]}, machines by id. Empty while
  // not linked.
  Json FleetView() const QL_EXCLUDES(mu_);

  // Carries out a command this machine accepted (an admin API call made in
  // the process) and answers its status and body. Set before Start; without
  // one, accepted commands are answered "commands are not taken here".
  struct CommandReply {
    int status = 0;
    std::string body;
  };
  void SetCommandDispatch(std::function<CommandReply(const CommandCall&)> dispatch) { dispatch_ = std::move(dispatch); }

  // POST /fleet/command {"target", "action", "args"} signs a command with
  // the fleet key and publishes it to the target's command topic (202
  // {"id"}); the answer comes on the target's replies topic.
  // GET/PUT /fleet on the admin group: the settings (the password only as
  // "passwordSet") with the status; PUT takes any of broker, caFile,
  // insecure, username, password, prefix, machineId, keepAliveSecs and
  // saves them only when the result is valid (400 with the reason if not).
  void RegisterRoutes(web::RouteGroup& group);

  // One connection to the broker, the link thread's own (fleet_link.cpp).
  struct Client;

 private:
  struct HeldEvent {
    std::string type;
    Json data;
    Time at;
  };
  // A machine's status change this machine may have to alert the fleet to.
  struct PendingAlert {
    std::string machine;
    std::string type;  // kMachineOffline or kMachineOnline
    Time at;
    std::chrono::steady_clock::time_point due;
  };
  void run(std::stop_token stop);
  void noteStart();
  void watchStorage();
  void trimOutbox();
  Json stateContent(const LinkSettings& settings);
  [[nodiscard]] Result<void> publishState(Client& client, bool force);
  [[nodiscard]] Result<void> pump(Client& client);
  [[nodiscard]] Result<void> deleteAcked(Client& client);
  void goodbye(Client& client);
  void setStatus(bool connected, std::string error) QL_EXCLUDES(mu_);
  void handleCommands(Client& client);
  // A message of the fleet's status, state, events or replies topics; a
  // retained one tells what was, not a change now.
  void heard(const LinkSettings& settings, std::string_view topic, std::string payload, bool retained) QL_EXCLUDES(mu_);
  // A message of the alerts topic: an alert another machine already told.
  void heardAlert(std::string_view payload);
  void noteStatusChange(const LinkSettings& settings, const std::string& machine, bool online) QL_REQUIRES(mu_);
  void sendAlerts(Client& client) QL_EXCLUDES(mu_);
  void sendQueued(Client& client) QL_EXCLUDES(mu_);
  Json settingsJson() const QL_EXCLUDES(mu_);

  mqtt::Library mqttLibrary_;
  Database& db_;
  Config& config_;
  const Options options_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // The link thread's own: the storage state last seen, and its events
  // not yet written (the card refused them).
  std::optional<StorageState> storageSeen_;
  std::vector<HeldEvent> heldEvents_;
  std::vector<PendingAlert> pendingAlerts_;

  mutable Mutex mu_;
  bool enabled_ QL_GUARDED_BY(mu_) = false;
  bool connected_ QL_GUARDED_BY(mu_) = false;
  Time since_ QL_GUARDED_BY(mu_);
  std::string brokerText_ QL_GUARDED_BY(mu_);
  std::string topic_ QL_GUARDED_BY(mu_);
  std::string error_ QL_GUARDED_BY(mu_);
  // Messages for the link thread to publish: (topic leaf or full topic, payload).
  struct Outgoing {
    std::string topic;  // a full topic
    std::string payload;
  };
  std::vector<Outgoing> outgoing_ QL_GUARDED_BY(mu_);
  struct MachineView {
    std::optional<bool> online;
    Time since;
    Json state;
    std::vector<Json> events;  // newest first
  };
  std::map<std::string, MachineView> fleet_ QL_GUARDED_BY(mu_);
  std::vector<Json> replies_ QL_GUARDED_BY(mu_);  // answers to commands, newest first

  std::function<CommandReply(const CommandCall&)> dispatch_;
  CommandGuard guard_{Time::Now().UnixNanos() / 1'000'000'000};
  // Commands being carried out, each on a thread of its own; the link
  // thread's own.
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Worker> workers_;

  std::jthread thread_;
  std::optional<std::stop_callback<std::function<void()>>> forward_;
};

}  // namespace quenlark::fleet
