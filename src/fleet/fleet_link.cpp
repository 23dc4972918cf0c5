/*
 * Keeps one MQTT connection to the fleet's broker on a thread of its own. The loop in run reads
 * the settings, connects, lets mosquitto_loop fire the callbacks, then handles what they collected
 * and sends replies, alerts, outbox rows and the state. An outbox row stays in the database until
 * acknowledged, so a broken link leads to a repeat, not a gap, unless trimOutbox dropped the row
 * first. HTTP handlers and command workers meet the link's thread at the fields under mu_, such as
 * outgoing_; a Client is used by the link's thread alone.
 */
#include "fleet/fleet_link.h"

#include <mosquitto.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "core/fleet_outbox.h"
#include "core/json_body.h"
#include "core/logger.h"
#include "core/periodic_task.h"
#include "core/record_store.h"
#include "core/records.h"
#include "core/tokens.h"
#include "mqtt/mqtt_connect.h"
#include "web/http.h"
#include "web/router.h"

namespace quenlark::fleet {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultPrefix = "fleet";
constexpr int kDefaultKeepAliveSecs = 60;
// Events published and not yet acknowledged, at most.
constexpr size_t kWindow = 20;
// The longest single sleep while no connection is up, and so about how late a settings change is
// noticed then.
constexpr auto kSettingsCheck = std::chrono::seconds(1);
constexpr auto kGoodbyeLimit = std::chrono::seconds(2);
constexpr auto kTrimInterval = std::chrono::seconds(60);

// Settings rows that remember the last run: whether it ended cleanly and
// which version it was.
constexpr std::string_view kRunOpenKey = "fleet_run_open";
constexpr std::string_view kVersionKey = "fleet_last_version";

// An upsert: on a key that exists only the value changes, and the row keeps its category.
Result<void> PutSetting(Connection& conn, std::string_view key, std::string_view value) {
  QL_CHECK(conn.Exec("INSERT INTO settings (key, value, category) VALUES (?, ?, 'fleet') "
                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                     {ToSql(key), ToSql(value)}));
  return {};
}

// A missing row, a failed query, a null and a value that is not text all read as "", which
// noteStart takes for a first run: no crash and no update to record.
std::string ReadSetting(Connection& conn, std::string_view key) {
  auto value = conn.QueryValue("SELECT value FROM settings WHERE key = ?", {ToSql(key)});
  if (!value || !*value) return "";
  const auto* text = std::get_if<std::string>(&**value);
  return text ? *text : "";
}

// SQLite may answer the same SUM with an integer or a real, depending on the rows, so both are
// taken. An error or a null counts as 0.
double NumberOr0(Database& db, std::string_view sql, const SqlParams& params) {
  auto value = db.QueryValue(sql, params);
  if (!value || !*value) return 0;
  if (const auto* i = std::get_if<int64_t>(&**value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&**value)) return *d;
  return 0;
}

// The prefix goes in front of topics that are published to, where MQTT forbids the wildcards + and
// #. "shop/north" passes; "/shop", "shop/" and "shop//north" have an empty level and do not.
bool ValidPrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') return false;
  if (prefix.find("//") != std::string_view::npos) return false;
  return prefix.find_first_of("+#") == std::string_view::npos;
}

}  // namespace

Result<BrokerAddress> ParseBrokerAddress(std::string_view url) {
  BrokerAddress out;
  std::string_view rest;
  if (url.starts_with("mqtts://")) {
    out.tls = true;
    out.port = 8883;
    rest = url.substr(8);
  } else if (url.starts_with("mqtt://")) {
    out.port = 1883;
    rest = url.substr(7);
  } else {
    return Fail("broker address must begin with mqtts:// or mqtt://", ErrorKind::kInvalid);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('@') != std::string_view::npos) {
    return Fail("broker address goes without a user name or password (they have their own settings)",
                ErrorKind::kInvalid);
  }
  std::string_view port_text;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return Fail("broker address has an unclosed [", ErrorKind::kInvalid);
    out.host = std::string(rest.substr(1, close - 1));
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("broker address has text after the host", ErrorKind::kInvalid);
      port_text = after.substr(1);
    }
  } else {
    const size_t colon = rest.rfind(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (out.host.empty() || out.host.find_first_of("/@ ?#") != std::string::npos) {
    return Fail("broker address needs a host name", ErrorKind::kInvalid);
  }
  // A null data pointer means that no colon was found. "host:" leaves an empty but non-null view,
  // so it fails the parse below instead of quietly getting the default port.
  if (port_text.data() != nullptr) {
    int port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character that is no digit, so the end is compared too:
    // "1883x" is refused.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
      return Fail("broker port must be from 1 to 65535", ErrorKind::kInvalid);
    }
    out.port = port;
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  const std::string text(host);
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Makes one topic level of a free name: "Shop #2 (Main)" becomes "shop-2-main", a run of other
// characters giving one dash. A result put through again comes out unchanged, which the command
// route uses to test a target. A name with nothing usable in it gives "machine".
std::string TopicLevel(std::string_view name) {
  std::string out;
  for (const char raw : name) {
    const auto c = static_cast<unsigned char>(raw);
    // The 0x80 limit keeps the result ASCII even where the locale counts higher bytes as letters.
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(std::tolower(c));
    } else if (c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
    if (out.size() >= 64) break;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  return out.empty() ? "machine" : out;
}

// Has three outcomes: no value when no broker is set (the link is off), an error for settings that
// cannot be used, or the settings with defaults filled in. The link's loop and the HTTP handlers
// both go through here, so they judge a configuration alike.
Result<std::optional<LinkSettings>> EffectiveSettings(const FleetConfig& fleet, std::string_view machine_name) {
  if (fleet.Broker.empty()) return std::optional<LinkSettings>();
  LinkSettings out{.broker = QL_TRY(ParseBrokerAddress(fleet.Broker)),
                   .caFile = fleet.CAFile,
                   .insecure = fleet.Insecure,
                   .username = fleet.Username,
                   .password = fleet.Password,
                   .prefix = fleet.Prefix.empty() ? std::string(kDefaultPrefix) : fleet.Prefix,
                   .machineId = TopicLevel(fleet.MachineId.empty() ? machine_name : fleet.MachineId),
                   .keepAliveSecs = fleet.KeepAliveSecs == 0 ? kDefaultKeepAliveSecs
                                                             : static_cast<int>(fleet.KeepAliveSecs)};
  // Splits at commas: "a,, b" gives "a" and "b", since the empty piece fails comma > at and
  // TopicLevel drops the space. "machine" is skipped because TopicLevel returns it for a piece
  // with no usable character.
  for (size_t at = 0; at <= fleet.Alerts.size();) {
    const size_t comma = std::min(fleet.Alerts.find(',', at), fleet.Alerts.size());
    std::string type = TopicLevel(std::string_view(fleet.Alerts).substr(at, comma - at));
    if (comma > at && type != "machine") out.alerts.push_back(std::move(type));
    at = comma + 1;
  }
  // Over plain MQTT the password and the events cross the network unencrypted, so that takes
  // either a loopback broker or an explicit choice.
  if (!out.broker.tls && !out.insecure && !IsLoopbackHost(out.broker.host)) {
    return Fail("plain mqtt:// is only for a broker on this machine; use mqtts:// or turn on insecure",
                ErrorKind::kInvalid);
  }
  // 0 stands for the default, so just the other values are held to the range.
  if (fleet.KeepAliveSecs != 0 && (fleet.KeepAliveSecs < 5 || fleet.KeepAliveSecs > 3600)) {
    return Fail("keepAliveSecs must be from 5 to 3600", ErrorKind::kInvalid);
  }
  if (!ValidPrefix(out.prefix)) {
    return Fail("prefix must be topic levels without +, # or empty levels", ErrorKind::kInvalid);
  }
  return std::optional<LinkSettings>(std::move(out));
}

// One connection to the broker; a new one for every attempt, so that
// nothing the library kept from an earlier connection is sent again behind
// the outbox's back.
struct FleetLink::Client : mqtt::ConnectionState {
  LinkSettings settings;
  mosquitto* mosq = nullptr;
  // Its size is what pump holds against kWindow.
  std::map<int, int64_t> inflight;  // message id -> outbox row id
  // Filled by OnPublish and emptied once the delete has succeeded, so a failed delete can be tried
  // again.
  std::vector<int64_t> acked;       // rows to delete
  std::vector<std::string> commands;  // envelopes received, not yet handled
  std::function<void(std::string_view topic, std::string payload, bool retained)> heard;  // the fleet's other topics
  // Starts at 0 with each new Client, so rows left unacknowledged by an earlier connection are
  // published again. Receivers drop the repeat by its event id.
  int64_t publishedUpTo = 0;        // the last outbox row published
  std::optional<int> goodbyeMid;
  bool goodbyeAcked = false;
  // The state as last published, without uptime and time, which would make each comparison differ.
  std::string lastState;
  Clock::time_point lastStateAt;
  Clock::time_point nextStateCheck;

  // With the prefix "fleet" and the machine "shop-2", the leaf "events" gives
  // "fleet/shop-2/events".
  std::string topic(std::string_view leaf) const { return settings.prefix + "/" + settings.machineId + "/" + std::string(leaf); }

  Result<int> publish(std::string_view leaf, const std::string& payload, bool retain) {
    return mqtt::Publish(mosq, topic(leaf), payload, retain);
  }

  // To <prefix>/alerts, retained: the last one is what a phone app that
  // connects later is told.
  void alert(const std::string& payload) {
    const std::string alerts = settings.prefix + "/alerts";
    (void)mosquitto_publish(mosq, nullptr, alerts.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                            /*retain=*/true);
  }

  // Connect released the handle from its smart pointer, so this is where it is freed. The members
  // are still alive while this body runs, should the library call back.
  ~Client() {
    if (mosq != nullptr) mqtt::ClientDeleter()(mosq);
  }
};

namespace {

// Runs inside mosquitto_loop, on the link's thread. Commands are just collected here and carried
// out by handleCommands after the loop call returns; the other topics go straight to heard.
void OnMessage(mosquitto*, void* obj, const mosquitto_message* m) {
  // The pointer handed to the library is a ConnectionState, so the cast goes through that base: a
  // direct cast from void* would be right only if both objects began at the same address.
  auto* client = static_cast<FleetLink::Client*>(static_cast<mqtt::ConnectionState*>(obj));
  if (m->topic == nullptr) return;
  std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
  if (client->topic("commands") == m->topic) {
    client->commands.push_back(std::move(payload));
  } else if (client->heard) {
    client->heard(m->topic, std::move(payload), m->retain);
  }
}

void OnPublish(mosquitto*, void* obj, int mid) {
  auto* client = static_cast<FleetLink::Client*>(static_cast<mqtt::ConnectionState*>(obj));
  if (client->goodbyeMid == mid) client->goodbyeAcked = true;
  // Status and state messages are not in the map, so their acknowledgements end here.
  auto it = client->inflight.find(mid);
  if (it == client->inflight.end()) return;
  client->acked.push_back(it->second);
  client->inflight.erase(it);
}

Result<std::unique_ptr<FleetLink::Client>> Connect(const LinkSettings& s) {
  auto client = std::make_unique<FleetLink::Client>();
  client->settings = s;
  // The client id is built from prefix and machine id, and a broker keeps one connection per
  // client id: two machines with the same pair would keep pushing each other off. The will on the
  // status topic is what the broker publishes when the connection breaks without a disconnect.
  auto made = mqtt::Connect({.host = s.broker.host,
                             .port = s.broker.port,
                             .tls = s.broker.tls,
                             .caFile = s.caFile,
                             .username = s.username,
                             .password = s.password,
                             .clientId = s.prefix + "-" + s.machineId,
                             .willTopic = client->topic("status"),
                             .keepAliveSecs = s.keepAliveSecs},
                            {.published = OnPublish, .message = OnMessage}, client.get());
  if (!made) return std::unexpected(made.error());
  client->mosq = made->release();
  return client;
}

}  // namespace

FleetLink::FleetLink(Database& db, Config& config, Options options)
    : db_(db), config_(config), options_(std::move(options)) {}

FleetLink::~FleetLink() { Join(); }

// Compares the last run's notes with this one. An open flag still at "1" means that run never
// reached the write at the end of Join, be it from a crash or a power cut. If the stored version
// is "1.4" and this one "1.5", an update event from 1.4 to 1.5 is recorded. The old values must be
// read before the two writes at the end replace them.
void FleetLink::noteStart() {
  auto noted = db_.Transaction([&](Connection& conn) -> Result<void> {
    const Time now = Time::Now();
    if (ReadSetting(conn, kRunOpenKey) == "1") {
      QL_CHECK(RecordFleetEvent(conn, fleet_event::kCrashRestart, SortedDict({}), now));
    }
    const std::string before = ReadSetting(conn, kVersionKey);
    if (!before.empty() && before != options_.version) {
      QL_CHECK(RecordFleetEvent(conn, fleet_event::kUpdateInstalled,
                                SortedDict({{"from", before}, {"to", options_.version}}), now));
    }
    QL_CHECK(PutSetting(conn, kRunOpenKey, "1"));
    return PutSetting(conn, kVersionKey, options_.version);
  });
  if (!noted) DefaultLog().Warn("fleet: cannot note this start", {{"error", noted.error().message()}});
}

void FleetLink::Start(std::stop_token stop) {
  // Done before the thread starts, so the events are in the outbox before the first pump.
  noteStart();
  thread_ = std::jthread([this](std::stop_token own) { run(own); });
  // Passes the caller's stop on to the thread's own stop source. The callback runs at once if a
  // stop was already requested, so thread_ must be set by then.
  forward_.emplace(std::move(stop), std::function<void()>([this] { thread_.request_stop(); }));
}

// May be called again, as the destructor does: the second call finds no joinable thread and writes
// nothing. The callback goes first so that it cannot touch thread_ during the join. The clean-stop
// flag comes last, after the thread has ended, so dying while winding down still counts as a
// crash.
void FleetLink::Join() {
  forward_.reset();
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  auto closed = db_.Transaction([](Connection& conn) { return PutSetting(conn, kRunOpenKey, "0"); });
  if (!closed) DefaultLog().Warn("fleet: cannot note a clean stop", {{"error", closed.error().message()}});
}

void FleetLink::setStatus(bool connected, std::string error) {
  MutexLock lock(mu_);
  // Moves only when the link goes up or down: a row of failed attempts replaces the error text but
  // keeps the time the link was lost.
  if (connected != connected_) since_ = Time::Now();
  connected_ = connected;
  error_ = std::move(error);
}

Json FleetLink::Status() const {
  // Counted before mu_ is taken, so a slow query does not hold up the link's thread. The count
  // includes rows published but not yet acknowledged.
  const double pending = NumberOr0(db_, "SELECT COUNT(*) FROM fleet_outbox", {});
  MutexLock lock(mu_);
  return SortedDict({{"enabled", enabled_},
                     {"connected", connected_},
                     {"since", since_.UnixNanos() == 0 ? Json() : Json(since_.Rfc3339())},
                     {"broker", brokerText_},
                     {"topic", topic_},
                     {"pendingEvents", static_cast<int64_t>(pending)},
                     {"error", error_}});
}

// The data directory going bad and coming back are events too; one that
// could not be written while the card refused writes waits in memory.
void FleetLink::watchStorage() {
  if (!options_.storage) return;
  const StorageStatus now = options_.storage();
  // The first reading only sets the starting point and makes no event. After that a change to kOk
  // is a recovery, and a change to another state, even from one bad state to the next, is recorded
  // as kStorageFull with the state's name in its data.
  if (storageSeen_ != now.state) {
    if (storageSeen_) {
      const bool ok = now.state == StorageState::kOk;
      heldEvents_.push_back({std::string(ok ? fleet_event::kStorageRecovered : fleet_event::kStorageFull),
                             SortedDict({{"state", StorageStateName(now.state)}}), Time::Now()});
    }
    storageSeen_ = now.state;
  }
  // Writes the oldest first and stops at the first failure, leaving that event and those after it
  // for the loop's next pass. The order is kept, and event.at is when the change was seen, not
  // when it could be written.
  while (!heldEvents_.empty()) {
    const HeldEvent& event = heldEvents_.front();
    auto written = db_.Transaction(
        [&](Connection& conn) { return RecordFleetEvent(conn, event.type, event.data, event.at); });
    if (!written) return;
    heldEvents_.erase(heldEvents_.begin());
  }
}

// Leaves out the uptime and the current time, so that publishState can tell by comparing texts
// whether something changed.
Json FleetLink::stateContent(const LinkSettings& s) {
  const std::string name = config_.Read([](const ConfigData& c) { return c.Machine.Name; });
  return SortedDict(
      {{"machine", s.machineId},
       {"name", name},
       {"version", options_.version},
       {"sessions", static_cast<int64_t>(
                        NumberOr0(db_, "SELECT COUNT(*) FROM sessions WHERE is_active = ?", {ToSql(true)}))},
       {"todaySalesPesos", NumberOr0(db_, "SELECT COALESCE(SUM(total_income), 0) FROM sales_dailies WHERE date = ?",
                                     {ToSql(Time::Now().LocalDate())})},
       {"coinBox", options_.coinBox ? options_.coinBox() : Json()},
       {"storage", options_.storage ? ToJson(options_.storage()) : Json()}});
}

// Two limits work together: stateCheck spaces out the queries, and statePeriod is how long an
// unchanged state may go unsent. With 5 and 60 seconds, a change is sent at the next check, within
// about 5 seconds, and an unchanged state at the first check after 60. force skips both.
Result<void> FleetLink::publishState(Client& client, bool force) {
  const auto now = Clock::now();
  if (!force && now < client.nextStateCheck) return {};
  client.nextStateCheck = now + options_.stateCheck;
  Json state = stateContent(client.settings);
  const std::string content = state.dump();
  if (!force && content == client.lastState && now - client.lastStateAt < options_.statePeriod) return {};
  state["uptimeSecs"] = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
  state["time"] = Time::Now().Rfc3339();
  QL_CHECK(client.publish("state", state.dump(), /*retain=*/true));
  // Noted only after the publish succeeded, so a state that was not sent is not taken for the last
  // one sent.
  client.lastState = content;
  client.lastStateAt = now;
  return {};
}

// Publishes outbox rows after the last one published, in id order, while
// the window has room; deletes the rows the broker acknowledged.
Result<void> FleetLink::deleteAcked(Client& client) {
  if (client.acked.empty()) return {};
  std::string ids;
  // Rows 4 and 7 give "4,7". The ids are integers from the outbox, so they can be put into the SQL
  // as text.
  for (const int64_t id : client.acked) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  QL_CHECK(db_.Exec("DELETE FROM fleet_outbox WHERE id IN (" + ids + ")"));
  client.acked.clear();
  return {};
}

// Tops up the window: with 17 events in flight at most 3 more rows are read. Taking only ids above
// publishedUpTo keeps rows that still wait for their acknowledgement from being sent twice on one
// connection.
Result<void> FleetLink::pump(Client& client) {
  QL_CHECK(deleteAcked(client));
  if (client.inflight.size() >= kWindow) return {};
  auto rows = QL_TRY(SelectRecords<FleetOutboxEvent>(
      db_, "WHERE id > ? ORDER BY id LIMIT ?",
      {ToSql(client.publishedUpTo), ToSql(static_cast<int64_t>(kWindow - client.inflight.size()))}));
  for (const FleetOutboxEvent& row : rows) {
    Json data = Json::parse(row.data, nullptr, /*allow_exceptions=*/false);
    // A row whose data cannot be parsed goes out with an empty object, so that it cannot block the
    // rows behind it.
    if (data.is_discarded()) data = Json::object();
    Json event = Json::object();
    event["id"] = row.eventId;
    event["type"] = row.type;
    event["time"] = row.createdAt.Rfc3339();
    event["machine"] = client.settings.machineId;
    event["data"] = std::move(data);
    const std::string text = event.dump();
    const int mid = QL_TRY(client.publish("events", text, /*retain=*/false));
    // Types listed in the alerts setting go to the shared alerts topic as well, with the same text
    // and so the same id.
    if (std::ranges::find(client.settings.alerts, row.type) != client.settings.alerts.end()) client.alert(text);
    client.inflight[mid] = row.id;
    client.publishedUpTo = row.id;
  }
  return {};
}

void FleetLink::trimOutbox() {
  // Counts by id, not by rows: with a highest id of 1500 and a limit of 1000, ids up to 500 go,
  // and gaps left by acknowledged rows mean that fewer than 1000 remain. On an empty table MAX is
  // null, the comparison is never true and nothing is deleted.
  auto removed = db_.Exec("DELETE FROM fleet_outbox WHERE id <= (SELECT MAX(id) FROM fleet_outbox) - ?",
                          {ToSql(options_.outboxLimit)});
  if (removed && *removed > 0) {
    DefaultLog().Warn("fleet: outbox full, oldest events dropped", {{"count", *removed}});
  }
}

// Says "offline" (a clean disconnect keeps the broker from sending the
// will) and waits a moment for the broker to take it.
void FleetLink::goodbye(Client& client) {
  if (client.connected) {
    static const std::string kOffline = "offline";
    if (auto mid = client.publish("status", kOffline, /*retain=*/true)) {
      client.goodbyeMid = *mid;
      const auto until = Clock::now() + kGoodbyeLimit;
      // The acknowledgement arrives through OnPublish, which needs mosquitto_loop to run, so this
      // loop drives the socket itself. A broker that does not answer costs at most about
      // kGoodbyeLimit.
      while (!client.goodbyeAcked && client.connected && Clock::now() < until) {
        if (mosquitto_loop(client.mosq, 100, 1) != MOSQ_ERR_SUCCESS) break;
      }
    }
    mosquitto_disconnect(client.mosq);
    (void)mosquitto_loop(client.mosq, 100, 1);
  }
  (void)deleteAcked(client);  // rows acknowledged at the last moment go
}

// A pass of the loop ends early wherever the link is not usable: switched off, waiting to retry,
// or not yet connected. What must go on without a broker, watching the storage and trimming the
// outbox, therefore comes first.
void FleetLink::run(std::stop_token stop) {
  std::unique_ptr<Client> client;
  auto retry_at = Clock::now();
  mqtt::Backoff backoff;
  auto next_trim = Clock::now();
  // Ends the connection, if there is one. An empty error means a wanted end, such as changed
  // settings, and leaves the retry time alone; a text is logged and puts the next attempt off by
  // the backoff.
  const auto drop = [&](std::string error) {
    if (client) goodbye(*client);
    client.reset();
    if (!error.empty()) {
      DefaultLog().Warn("fleet: link down", {{"error", error}});
      retry_at = Clock::now() + backoff.Failed();
    }
    setStatus(false, std::move(error));
  };
  while (!stop.stop_requested()) {
    watchStorage();
    if (Clock::now() >= next_trim) {
      trimOutbox();
      next_trim = Clock::now() + kTrimInterval;
    }
    // Read anew on each pass, so settings saved over HTTP take effect without a restart.
    const auto [fleet, name] =
        config_.Read([](const ConfigData& c) { return std::pair(c.Fleet, c.Machine.Name); });
    auto settings = EffectiveSettings(fleet, name);
    // Covers both a link that is off and settings that are wrong; the two differ in error_, which
    // Status shows.
    if (!settings || !*settings) {
      if (client) drop("");
      {
        MutexLock lock(mu_);
        fleet_.clear();
        replies_.clear();
        enabled_ = settings.has_value() && settings->has_value();
        brokerText_.clear();
        topic_.clear();
        error_ = settings ? "" : settings.error().message();
      }
      SleepFor(stop, kSettingsCheck);
      continue;
    }
    if (client && client->settings != **settings) {
      // Must come before the lock: drop takes mu_ itself in setStatus, and the goodbye can deliver
      // messages to heard, which takes it too.
      drop("");
      MutexLock lock(mu_);
      fleet_.clear();  // another prefix may be another fleet
      // The delay was earned by the old settings, so the new ones are tried at once.
      retry_at = Clock::now();
      backoff.Succeeded();
    }
    if (!client) {
      {
        MutexLock lock(mu_);
        enabled_ = true;
        brokerText_ = fleet.Broker;
        topic_ = (*settings)->prefix + "/" + (*settings)->machineId;
      }
      // A long wait is slept in pieces: 30 seconds of backoff become steps of at most one second,
      // and between them the settings are read and the storage is watched.
      if (Clock::now() < retry_at) {
        SleepFor(stop, std::min<Clock::duration>(retry_at - Clock::now(), kSettingsCheck));
        continue;
      }
      auto made = Connect(**settings);
      if (!made) {
        drop(made.error().message());
        continue;
      }
      client = std::move(*made);
    }
    // Up to a settings check's time, unless the socket has work.
    const int rc = mosquitto_loop(client->mosq, client->connected ? 100 : 250, 1);
    if (std::string trouble = client->Trouble(rc); !trouble.empty()) {
      drop(std::move(trouble));
      continue;
    }
    if (!client->connected) continue;
    // Done once for each connection. ready is set only after the online status and the first state
    // were handed over, and the backoff is reset there too, so a broker that accepts connections
    // but fails right after still meets growing delays.
    if (!client->ready) {
      static const std::string kOnline = "online";
      // Only this machine's own command topic.
      const std::string commands = client->topic("commands");
      (void)mosquitto_subscribe(client->mosq, nullptr, commands.c_str(), 1);
      // And what every machine of the fleet says, for the fleet screen.
      client->heard = [this, &s = client->settings](std::string_view topic, std::string payload, bool retained) {
        heard(s, topic, std::move(payload), retained);
      };
      // + stands for exactly one level, so "fleet/+/state" brings in the state of each machine,
      // this one included: its own entry in fleet_ comes back from the broker like the others.
      for (const char* leaf : {"status", "state", "events", "replies"}) {
        const std::string filter = (*settings)->prefix + "/+/" + leaf;
        (void)mosquitto_subscribe(client->mosq, nullptr, filter.c_str(), 1);
      }
      // The alerts the others told, so that one machine's going offline is told once.
      const std::string alerts = (*settings)->prefix + "/alerts";
      (void)mosquitto_subscribe(client->mosq, nullptr, alerts.c_str(), 1);
      // Retained, so it replaces the "offline" that a goodbye or the will left on the topic.
      auto online = client->publish("status", kOnline, /*retain=*/true);
      auto state = publishState(*client, /*force=*/true);
      if (!online || !state) {
        drop(!online ? online.error().message() : state.error().message());
        continue;
      }
      client->ready = true;
      backoff.Succeeded();
      DefaultLog().Info("fleet: linked to the broker", {{"broker", fleet.Broker}, {"machine", (*settings)->machineId}});
      setStatus(true, "");
    }
    // Commands come before the queue, so a refusal is answered in the same pass; the answer of a
    // worker goes out in a later one.
    handleCommands(*client);
    sendQueued(*client);
    sendAlerts(*client);
    auto pumped = pump(*client);
    auto state = publishState(*client, /*force=*/false);
    if (!pumped || !state) drop(!pumped ? pumped.error().message() : state.error().message());
  }
  // The workers use this object's dispatch_ and outgoing_, so they must end before the thread
  // does.
  workers_.clear();  // joins the commands still being carried out
  if (client) goodbye(*client);
  client.reset();
  setStatus(false, "");
}

void FleetLink::handleCommands(Client& client) {
  std::vector<std::string> envelopes;
  envelopes.swap(client.commands);
  // Erasing an entry joins its jthread. The flag is the last thing a worker sets, so these joins
  // hardly wait.
  std::erase_if(workers_, [](const Worker& w) { return w.done->load(); });
  for (const std::string& envelope : envelopes) {
    // Read for each envelope, so a changed key counts from the next command on.
    const std::string key = config_.Read([](const ConfigData& c) { return c.Fleet.Key; });
    auto command = guard_.Accept(envelope, key, Time::Now().UnixNanos() / 1'000'000'000);
    auto call = command ? CallOf(*command) : Result<CommandCall>(std::unexpected(command.error()));
    const std::string replies = client.topic("replies");
    if (!call || !dispatch_) {
      const std::string why = call ? "commands are not taken here" : call.error().message();
      DefaultLog().Warn("fleet: command refused", {{"error", why}});
      // The id is null when Accept refused the envelope, and present when the command was sound
      // but its action or arguments were not.
      Json reply = SortedDict({{"id", command ? Json(command->id) : Json()}, {"ok", false}, {"error", why}});
      MutexLock lock(mu_);
      outgoing_.push_back({replies, reply.dump()});
      continue;
    }
    DefaultLog().Info("fleet: command accepted", {{"action", command->action}, {"from", command->from}});
    // Carried out beside the link: a slow one (an update check) must not
    // hold up the keep-alive.
    auto done_flag = std::make_shared<std::atomic<bool>>(false);
    // The worker holds copies, because command, call and replies end with this round of the loop.
    // With a thread for each command, dispatch_ may be running several times at once.
    workers_.push_back({done_flag, std::jthread([this, id = command->id, call = *call, replies, done_flag] {
      const CommandReply done = dispatch_(call);
      Json body = Json::parse(done.body, nullptr, /*allow_exceptions=*/false);
      // An answer that is not JSON is passed on as a JSON string.
      if (body.is_discarded()) body = done.body;
      Json reply = SortedDict(
          {{"id", id}, {"ok", done.status >= 200 && done.status < 300}, {"status", done.status}, {"body", body}});
      {
        MutexLock lock(mu_);
        outgoing_.push_back({replies, reply.dump()});
      }
      // Set after the reply is queued and mu_ released; handleCommands may remove the worker from
      // then on.
      done_flag->store(true);
    })});
  }
}

// Takes the topic apart from its end, so a prefix of several levels works too:
// "fleet/shop-2/state" gives the id "shop-2" and the leaf "state". It runs on the link's thread,
// called from OnMessage.
void FleetLink::heard(const LinkSettings& settings, std::string_view topic, std::string payload, bool retained) {
  constexpr size_t kEventsKept = 5;
  if (topic == settings.prefix + "/alerts") return heardAlert(payload);
  const size_t leaf_at = topic.rfind('/');
  const size_t id_at = leaf_at == std::string_view::npos ? leaf_at : topic.rfind('/', leaf_at - 1);
  if (id_at == std::string_view::npos) return;
  const std::string id(topic.substr(id_at + 1, leaf_at - id_at - 1));
  const std::string_view leaf = topic.substr(leaf_at + 1);
  if (id.empty() || payload.empty()) return;  // a retained message cleared
  // Held to the end, through noteStatusChange as well, which reads fleet_ and takes no lock of its
  // own.
  MutexLock lock(mu_);
  MachineView& view = fleet_[id];
  if (leaf == "status") {
    const bool online = payload == "online";
    const std::optional<bool> before = view.online;
    // The time this machine heard of the change; a repeated status leaves it alone.
    if (before != online) view.since = Time::Now();
    view.online = online;
    // A retained status is how things stood when this machine subscribed;
    // only a change heard as it happens is one to tell. Back online is told
    // only of a machine seen offline.
    const bool changed = online ? before == false : before != false;
    if (!retained && changed && id != settings.machineId) noteStatusChange(settings, id, online);
    return;
  }
  Json value = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return;
  if (leaf == "replies") {
    constexpr size_t kRepliesKept = 20;
    // Set from the topic, over whatever the payload says, so the answer is listed under the
    // machine whose topic it came on. The newest answers stand first.
    value["machine"] = id;
    replies_.insert(replies_.begin(), std::move(value));
    if (replies_.size() > kRepliesKept) replies_.pop_back();
    return;
  }
  if (leaf == "state") {
    view.state = std::move(value);
    return;
  }
  const std::string event_id = value.value("id", "");
  for (const Json& e : view.events) {
    if (e.value("id", "") == event_id) return;  // a repeat after a lost acknowledgement
  }
  // The newest stands first, where FleetView looks for the last event.
  view.events.insert(view.events.begin(), std::move(value));
  if (view.events.size() > kEventsKept) view.events.pop_back();
}

// Queues the alert of `machine` going offline or coming back, due at once
// when this machine is the first in line (the lowest id online but that
// machine's), a step later for each one before it: a machine that does not
// alert to it, or cannot reach the broker, is stood in for.
void FleetLink::noteStatusChange(const LinkSettings& settings, const std::string& machine, bool online) {
  const std::string type(online ? kMachineOnline : kMachineOffline);
  // A newer change replaces the one still waiting, so a machine that drops and returns before its
  // alert is due leaves no offline alert. This comes before the check of the wanted types, so the
  // old alert goes even if the new type is not wanted.
  std::erase_if(pendingAlerts_, [&](const PendingAlert& a) { return a.machine == machine; });
  if (std::ranges::find(settings.alerts, type) == settings.alerts.end()) return;
  // Say "d" goes offline while "a", "b" and "c" are online: "a" counts 0 and is due at once, "b"
  // after one step and "c" after two.
  int64_t before_me = 0;
  for (const auto& [id, view] : fleet_) {
    if (id < settings.machineId && id != machine && view.online == true) ++before_me;
  }
  pendingAlerts_.push_back({.machine = machine,
                            .type = type,
                            .at = Time::Now(),
                            .due = Clock::now() + before_me * options_.alertStep});
}

void FleetLink::heardAlert(std::string_view payload) {
  const Json alert = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!alert.is_object() || !alert.contains("machine") || !alert["machine"].is_string()) return;
  const std::string machine = alert["machine"];
  const std::string type = alert.value("type", "");
  // Another machine, or this one, has told this change, so the turn kept here is given up. An
  // alert of the other type for the same machine stays.
  std::erase_if(pendingAlerts_, [&](const PendingAlert& a) { return a.machine == machine && a.type == type; });
}

void FleetLink::sendAlerts(Client& client) {
  const auto now = Clock::now();
  std::vector<PendingAlert> due;
  // Moves the due alerts out first, so each gets one try: it is sent or dropped below, and does
  // not come back.
  std::erase_if(pendingAlerts_, [&](PendingAlert& a) {
    if (a.due > now) return false;
    due.push_back(std::move(a));
    return true;
  });
  for (const PendingAlert& a : due) {
    {
      MutexLock lock(mu_);
      const auto it = fleet_.find(a.machine);
      // A machine no longer in fleet_, which a settings change clears, is dropped here as well.
      if (it == fleet_.end() || it->second.online != (a.type == kMachineOnline)) continue;  // changed again since
    }
    DefaultLog().Info("fleet: machine alert", {{"type", a.type}, {"machine", a.machine}});
    client.alert(SortedDict({{"id", GenerateUUID()},
                             {"type", a.type},
                             {"time", a.at.Rfc3339()},
                             {"machine", a.machine},
                             {"data", SortedDict({{"reportedBy", client.settings.machineId}})}})
                     .dump());
  }
}

Json FleetLink::FleetView() const {
  Json machines = Json::array();
  double sales = 0;
  double coin_box = 0;
  int64_t sessions = 0;
  int64_t online = 0;
  MutexLock lock(mu_);
  for (const auto& [id, view] : fleet_) {
    const Json& s = view.state;
    if (s.is_object()) {
      sales += s.value("todaySalesPesos", 0.0);
      sessions += s.value("sessions", int64_t{0});
      if (s.contains("coinBox") && s["coinBox"].is_object()) coin_box += s["coinBox"].value("pesosSinceCollection", 0.0);
    }
    // online has three values: a machine whose status was not heard yet is listed with null and
    // not counted.
    if (view.online == true) ++online;
    machines.push_back(SortedDict({{"id", id},
                                   {"online", view.online ? Json(*view.online) : Json()},
                                   {"since", view.online ? Json(view.since.Rfc3339()) : Json()},
                                   {"state", s.is_object() ? s : Json()},
                                   {"lastEvent", view.events.empty() ? Json() : view.events.front()},
                                   {"events", Json(view.events)}}));
  }
  return SortedDict({{"machines", std::move(machines)},
                     {"replies", Json(replies_)},
                     {"totals", SortedDict({{"machines", static_cast<int64_t>(fleet_.size())},
                                            {"online", online},
                                            {"todaySalesPesos", sales},
                                            {"coinBoxPesos", coin_box},
                                            {"sessions", sessions}})}});
}

void FleetLink::sendQueued(Client& client) {
  std::vector<Outgoing> queued;
  {
    MutexLock lock(mu_);
    // Swapped out under the lock and published without it, so workers and HTTP handlers can go on
    // queueing. The loop calls this on a ready connection, so replies queued while the link is
    // down wait for the next one.
    queued.swap(outgoing_);
  }
  for (const Outgoing& m : queued) {
    (void)mosquitto_publish(client.mosq, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                            m.payload.data(), 1, false);
  }
}

}  // namespace quenlark::fleet

namespace quenlark::fleet {

// Of the password and the key it tells only whether they are set. Prefix, machine id and
// keep-alive are shown with their defaults filled in, as the link uses them.
Json FleetLink::settingsJson() const {
  const auto [fleet, name] = config_.Read([](const ConfigData& c) { return std::pair(c.Fleet, c.Machine.Name); });
  return SortedDict({{"broker", fleet.Broker},
                     {"caFile", fleet.CAFile},
                     {"insecure", fleet.Insecure},
                     {"username", fleet.Username},
                     {"passwordSet", !fleet.Password.empty()},
                     {"keySet", !fleet.Key.empty()},
                     {"alerts", fleet.Alerts},
                     {"prefix", fleet.Prefix.empty() ? std::string(kDefaultPrefix) : fleet.Prefix},
                     {"machineId", TopicLevel(fleet.MachineId.empty() ? name : fleet.MachineId)},
                     {"keepAliveSecs", fleet.KeepAliveSecs == 0 ? kDefaultKeepAliveSecs : fleet.KeepAliveSecs}});
}

void FleetLink::RegisterRoutes(web::RouteGroup& group) {
  group.Get("/fleet/machines", [this](web::Request&, web::Response& res) { web::writeJSON(res, 200, FleetView()); });
  // Answers 202 once the command is queued, before the target has seen it. The target's answer
  // turns up later among the replies of /fleet/machines, under the id returned here.
  group.Post("/fleet/command", [this](web::Request& req, web::Response& res) {
    FleetCommand command{.id = GenerateUUID(), .time = Time::Now().UnixNanos() / 1'000'000'000};
    std::string target;
    JsonBody body(req.body);
    body.Text("target", target);
    body.Text("action", command.action);
    if (!body.ok()) return web::WriteError(res, 400, kInvalidRequestBody);
    if (body.object().contains("args")) command.args = body.object()["args"];
    if (!command.args.is_object()) return web::WriteError(res, 400, "args must be an object");
    // A valid id is its own TopicLevel: "shop-2" passes, while "Shop 2" and "a/+" do not, so the
    // target cannot add a level or a wildcard to the topic.
    if (target.empty() || TopicLevel(target) != target) return web::WriteError(res, 400, "target must be a machine id");
    // The mapping the target will use is tried here first, so a wrong action or MAC is told to the
    // caller at once. The call itself is thrown away.
    if (auto call = CallOf(command); !call) return web::WriteError(res, 400, call.error().message());
    const auto [fleet, name] = config_.Read([](const ConfigData& c) { return std::pair(c.Fleet, c.Machine.Name); });
    auto settings = EffectiveSettings(fleet, name);
    if (!settings || !*settings) return web::WriteError(res, 409, "the fleet link is off");
    if (fleet.Key.empty()) return web::WriteError(res, 409, "no fleet key set");
    command.from = (*settings)->machineId;
    {
      MutexLock lock(mu_);
      // Refused rather than kept for later, as a command is stale after kMaxCommandAge. The check
      // and the queueing share one lock, so the status cannot change between them.
      if (!connected_) return web::WriteError(res, 503, "not connected to the fleet's broker");
      outgoing_.push_back({(*settings)->prefix + "/" + target + "/commands", SignCommand(command, fleet.Key)});
    }
    web::writeJSON(res, 202, SortedDict({{"id", command.id}}));
  });
  group.Get("/fleet", [this](web::Request&, web::Response& res) {
    web::writeJSON(res, 200, SortedDict({{"settings", settingsJson()}, {"status", Status()}}));
  });
  group.Put("/fleet", [this](web::Request& req, web::Response& res) {
    // The request is laid over a copy of the current settings, and nothing is stored until the
    // whole copy has passed the checks below.
    auto [fleet, name] = config_.Read([](const ConfigData& c) { return std::pair(c.Fleet, c.Machine.Name); });
    JsonBody body(req.body);
    body.Text("broker", fleet.Broker);
    body.Text("caFile", fleet.CAFile);
    body.Bool("insecure", fleet.Insecure);
    body.Text("username", fleet.Username);
    body.Text("password", fleet.Password);
    body.Text("prefix", fleet.Prefix);
    body.Text("machineId", fleet.MachineId);
    body.Int("keepAliveSecs", fleet.KeepAliveSecs);
    body.Text("key", fleet.Key);
    body.Text("alerts", fleet.Alerts);
    if (!body.ok()) return web::WriteError(res, 400, kInvalidRequestBody);
    auto checked = EffectiveSettings(fleet, name);
    if (!checked) return web::WriteError(res, 400, checked.error().message());
    // Tested now, so a wrong path is told to the caller instead of showing up later as a failed
    // connection. Without TLS the file is not tested.
    if (*checked && (*checked)->broker.tls && !fleet.CAFile.empty() && ::access(fleet.CAFile.c_str(), R_OK) != 0) {
      return web::WriteError(res, 400, "the CA file cannot be read: " + fleet.CAFile);
    }
    // Replaces the fleet section alone. The link's thread is not told; it sees the difference when
    // it next reads the settings, so the status returned below may still be that of the old
    // connection.
    if (auto saved = config_.Edit([&](ConfigData& c) { c.Fleet = fleet; }); !saved) {
      return web::WriteFailure(res, saved.error(), "fleet: failed to save settings", "failed to save settings");
    }
    DefaultLog().Info("fleet: settings changed", {{"broker", fleet.Broker}, {"prefix", fleet.Prefix}});
    web::writeJSON(res, 200, SortedDict({{"settings", settingsJson()}, {"status", Status()}}));
  });
}

}  // namespace quenlark::fleet
