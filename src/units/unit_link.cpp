/*
 * Keeps the coin units and the local broker in step, and turns the units' messages into billed
 * coins and online states. Requests add or remove rows in the units table, then configureBroker
 * rewrites the broker's files from that table and has the broker restart or reload. A separate
 * thread holds the machine's own broker connection while the table has units, and messages reach
 * heard on that thread. Online states pass from there to the request handlers through status_,
 * guarded by mu_. Start brings the broker's files up to date before the thread first connects.
 */
#include "units/unit_link.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json_body.h"
#include "core/logger.h"
#include "core/periodic_task.h"
#include "core/record_store.h"
#include "core/records.h"
#include "network/network_manager.h"
#include "units/broker_files.h"
#include "units/broker_tls.h"
#include "web/http.h"
#include "web/router.h"

namespace quenlark::units {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kIdleCheck = std::chrono::seconds(1);
constexpr auto kForgetInterval = std::chrono::hours(1);
// How long a coin's id is remembered: far longer than any unit keeps a coin
// it could not send.
constexpr int64_t kCoinIdKeepDays = 180;
constexpr int kLinkKeepAliveSecs = 30;
constexpr size_t kMaxNameBytes = 40;
constexpr size_t kMaxCoinIdBytes = 64;
// The name of the machine's own slot where customers pick one.
constexpr std::string_view kMainSlotName = "Main";

struct BrokerPlace {
  std::string dir;
  int port = kDefaultBrokerPort;
  std::string pidFile;
  std::string restart;
  std::string lanAddress;
};

// Copies the settings out with defaults filled in, so callers hold nothing that points into the
// configuration. A port outside 1 to 65535, such as 0 or 70000, becomes the default.
BrokerPlace PlaceOf(const ConfigData& c) {
  const UnitsConfig& u = c.Units;
  return {.dir = u.BrokerDir.empty() ? kDefaultBrokerDir : u.BrokerDir,
          .port = u.BrokerPort > 0 && u.BrokerPort < 65536 ? static_cast<int>(u.BrokerPort) : kDefaultBrokerPort,
          .pidFile = u.BrokerPidFile.empty() ? kDefaultBrokerPidFile : u.BrokerPidFile,
          .restart = u.RestartCommand.empty() ? kDefaultRestartCommand : u.RestartCommand,
          .lanAddress = EffectiveNetwork(c.Network).LAN.IP};
}

std::string Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// A unit's name as customers see it on the portal.
Result<std::string> CheckedName(std::string_view raw) {
  std::string name = Trimmed(raw);
  if (name.empty()) return Fail("name is required", ErrorKind::kInvalid);
  // The limit counts bytes: 14 characters of three bytes each make 42 and are refused.
  if (name.size() > kMaxNameBytes) return Fail("name is at most 40 characters", ErrorKind::kInvalid);
  for (const char c : name) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // be taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail("name has a control character", ErrorKind::kInvalid);
  }
  if (name == kMainSlotName) return Fail("\"Main\" is the machine's own slot", ErrorKind::kConflict);
  return name;
}

// The user name in units/<user>/<leaf>; empty when the topic is not one.
std::string UserOf(std::string_view topic, std::string_view leaf) {
  const std::string prefix = std::string(kTopicRoot) + "/";
  if (!topic.starts_with(prefix) || !topic.ends_with("/" + std::string(leaf))) return "";
  // For "units/u1/coins" and the leaf "coins" this takes 14 - 6 - 5 - 1 = 2 characters from
  // position 6, "u1". A slash left inside means more than one level, so the topic is not a unit's.
  const std::string_view user = topic.substr(prefix.size(), topic.size() - prefix.size() - leaf.size() - 1);
  return user.find('/') == std::string_view::npos ? std::string(user) : "";
}

// The restart command's words (no shell: nothing is expanded).
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

void OnMessage(mosquitto*, void* obj, const mosquitto_message* m);

}  // namespace

struct UnitLink::Client : mqtt::ConnectionState {
  UnitLink* link = nullptr;
  mqtt::ClientPtr mosq;
};

namespace {

// Runs inside mosquitto_loop on the link's thread. The payload comes with a length, not a closing
// zero, and the library frees it after the callback, so it is copied.
void OnMessage(mosquitto*, void* obj, const mosquitto_message* m) {
  auto* client = static_cast<UnitLink::Client*>(static_cast<mqtt::ConnectionState*>(obj));
  if (m->topic == nullptr) return;
  client->link->heard(m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)));
}

}  // namespace

UnitLink::UnitLink(Database& db, Config& config, BillingEngine& billing, Options options)
    : db_(db), config_(config), billing_(billing), options_(std::move(options)) {}

UnitLink::~UnitLink() { Join(); }

void UnitLink::FollowLanAddress() {
  if (unitCount() == 0) return;
  if (auto configured = configureBroker(); !configured) {
    DefaultLog().Error("units: broker not configured", {{"error", configured.error().message()}});
  }
}

void UnitLink::Start(std::stop_token stop) {
  FollowLanAddress();
  thread_ = std::jthread([this](std::stop_token own) { run(own); });
  // Set after thread_, because a token that is already stopped runs the callback at once, and it
  // must find the new thread.
  forward_.emplace(std::move(stop), std::function<void()>([this] { thread_.request_stop(); }));
}

void UnitLink::Join() {
  // Destroying the stop callback waits for one running on another thread, so none touches thread_
  // during the join.
  forward_.reset();
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

// A failed query counts as no units, so run then holds no connection until a later count succeeds.
int64_t UnitLink::unitCount() const {
  auto count = db_.QueryValue("SELECT COUNT(*) FROM units", {});
  if (!count || !*count) return 0;
  const auto* n = std::get_if<int64_t>(&**count);
  return n ? *n : 0;
}

// configureBroker hashes this password for the broker and run logs in with it, so both must get
// the same one. It is therefore saved before it is returned, and a failed save is an error.
Result<std::string> UnitLink::machinePassword() {
  const std::string file = (std::filesystem::path(options_.dataDir) / "units-broker.secret").string();
  if (std::string kept = ReadFileOrEmpty(file); !kept.empty()) return kept;
  std::string password = QL_TRY(NewBrokerPassword());
  QL_CHECK(WriteWholeFile(file, password, 0600, /*broker_group=*/false));
  return password;
}

Result<void> UnitLink::configureBroker() {
  const BrokerPlace place = config_.Read(PlaceOf);
  auto units = SelectRecords<Unit>(db_, "ORDER BY id");
  // Going on with an empty list would write broker files without the units' logins.
  if (!units) return Wrap("read units", units.error());
  const BrokerTlsFiles tls = TlsFilesIn(options_.dataDir, place.dir);
  const bool new_certificate = QL_TRY(EnsureBrokerCertificates(tls, place.lanAddress));
  BrokerFiles files{.dir = place.dir,
                    .lanAddress = place.lanAddress,
                    .port = place.port,
                    .certFile = tls.serverCert,
                    .keyFile = tls.serverKey};
  const std::string password = QL_TRY(machinePassword());
  files.machine = {.user = kMachineUser, .passwordHash = QL_TRY(BrokerPasswordHash(password))};
  for (const Unit& u : *units) files.units.push_back({.user = u.username, .passwordHash = u.passwordHash});
  // WriteBrokerFiles stands on the left so that it runs even when the certificate is new.
  const bool listeners_changed = QL_TRY(WriteBrokerFiles(files)) || new_certificate;
  // A restarted broker reads its files afresh, so no SIGHUP follows. A failed restart is only
  // logged: callers still get success and report no brokerError.
  if (listeners_changed) {
    const auto words = Words(place.restart);
    if (words.empty()) return {};
    auto restarted = options_.runner.Run(words.front(), {words.begin() + 1, words.end()});
    if (!restarted) DefaultLog().Warn("units: broker restart failed", {{"error", restarted.error().message()}});
    return {};
  }
  // The broker reads its password and ACL files again on SIGHUP.
  std::ifstream pid_in(place.pidFile);
  long pid = 0;
  // kill takes 0 and -1 to mean whole sets of processes, and 1 is init, so values up to 1 are
  // refused.
  if (!(pid_in >> pid) || pid <= 1 || ::kill(static_cast<pid_t>(pid), SIGHUP) != 0) {
    DefaultLog().Warn("units: broker not told to reload", {{"pidFile", place.pidFile}});
  }
  return {};
}

void UnitLink::heard(const std::string& topic, std::string payload) {
  if (const std::string user = UserOf(topic, "status"); !user.empty()) {
    if (payload.empty()) return;  // a retained status cleared
    const bool online = payload == "online";
    MutexLock lock(mu_);
    Heard& heard = status_[user];
    // since moves only when the state changes: "online" at 10:00 and again at 10:05 keeps 10:00.
    // The zero test stamps a first message that agrees with the starting value. The time is that
    // of arrival here, also for a retained status sent long before.
    if (heard.online != online || heard.since.UnixNanos() == 0) heard.since = Time::Now();
    heard.online = online;
    return;
  }
  const std::string user = UserOf(topic, "coins");
  if (user.empty()) return;
  const Json coin = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  // Bad JSON parses to a discarded value, which is not an object, so both pointers stay null and
  // the message is refused below. contains comes first because operator[] on a const object must
  // not be given a missing key.
  const Json* id = coin.is_object() && coin.contains("id") ? &coin["id"] : nullptr;
  const Json* pesos = coin.is_object() && coin.contains("pesos") ? &coin["pesos"] : nullptr;
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > kMaxCoinIdBytes || pesos == nullptr || !pesos->is_number() ||
      !(pesos->get<double>() > 0) || !std::isfinite(pesos->get<double>())) {
    DefaultLog().Warn("units: coin message refused", {{"unit", user}, {"payload", payload.substr(0, 200)}});
    return;
  }
  auto unit = SelectRecord<Unit>(db_, "WHERE username = ?", {ToSql(user)});
  // A coin of a unit removed since is money all the same: kept under its login.
  const std::string slot = unit && *unit ? (*unit)->name : user;
  // The login keeps units apart: id 7 from u1 and from u2 becomes u1/7 and u2/7. It is used
  // instead of the slot name so that a coin repeated after its unit was removed still has the same
  // id.
  const std::string coin_id = user + "/" + id->get<std::string>();
  const bool counted = billing_.HandleSlotCoin(pesos->get<double>(), {.slot = slot, .coinId = coin_id});
  DefaultLog().Info("units: coin", {{"unit", slot},
                                    {"pesos", pesos->get<double>()},
                                    {"id", coin_id},
                                    {"repeat", !counted}});
}

void UnitLink::forgetOldCoinIds() {
  const Time before = Time::Now().AddSeconds(-kCoinIdKeepDays * 86400);
  if (auto gone = db_.Exec("DELETE FROM unit_coins_seen WHERE created_at < ?", {ToSql(before)}); !gone) {
    DefaultLog().Warn("units: old coin ids not removed", {{"error", gone.error().message()}});
  }
}

void UnitLink::run(std::stop_token stop) {
  auto next_forget = Clock::now();
  std::unique_ptr<Client> client;
  mqtt::Backoff backoff;
  auto retry_at = Clock::now();
  // An empty reason means a wanted disconnect: nothing is logged and retry_at stays as it was. A
  // failure sets a retry time instead of sleeping here, so the loop goes on serving the stop token
  // and the hourly cleanup.
  const auto drop = [&](std::string_view why) {
    if (client && client->connected) mosquitto_disconnect(client->mosq.get());
    client.reset();
    linked_ = false;
    if (!why.empty()) {
      DefaultLog().Warn("units: broker link down", {{"error", why}});
      retry_at = Clock::now() + backoff.Failed();
    }
  };
  while (!stop.stop_requested()) {
    // Placed before the link checks, so old ids are removed even with no units or no broker. The
    // first pass does it at once.
    if (Clock::now() >= next_forget) {
      forgetOldCoinIds();
      next_forget = Clock::now() + kForgetInterval;
    }
    if (!client && (Clock::now() < retry_at || unitCount() == 0)) {
      SleepFor(stop, kIdleCheck);
      continue;
    }
    if (!client) {
      auto password = machinePassword();
      if (!password) {
        drop(password.error().message());
        continue;
      }
      client = std::make_unique<Client>();
      client->link = this;
      // Port and password are read for each attempt, so a changed setting is used from the next
      // connection on.
      const int port = config_.Read(PlaceOf).port;
      // The fixed client id with cleanSession off makes the broker keep this session: QoS 1 coins
      // that arrive while the link is down are queued for the next connection.
      auto made = mqtt::Connect({.host = "127.0.0.1",
                                 .port = port,
                                 .username = kMachineUser,
                                 .password = *password,
                                 .clientId = "quenlark-units",
                                 .cleanSession = false,
                                 .keepAliveSecs = kLinkKeepAliveSecs},
                                {.message = OnMessage}, client.get());
      if (!made) {
        drop(made.error().message());
        continue;
      }
      client->mosq = std::move(*made);
    }
    const int rc = mosquitto_loop(client->mosq.get(), 250, 1);
    if (const std::string trouble = client->Trouble(rc); !trouble.empty()) {
      drop(trouble);
      continue;
    }
    if (!client->connected) continue;
    if (!client->ready) {
      // Subscribing on each new connection also makes the broker send the retained statuses, which
      // fills status_ again after this process restarts. The + stands for one topic level, the
      // login.
      for (const char* leaf : {"coins", "status"}) {
        const std::string filter = std::string(kTopicRoot) + "/+/" + leaf;
        (void)mosquitto_subscribe(client->mosq.get(), nullptr, filter.c_str(), 1);
      }
      client->ready = true;
      linked_ = true;
      backoff.Succeeded();
      DefaultLog().Info("units: linked to the broker");
    }
    // Checked on each pass, so removing the last unit ends the connection soon after, without a
    // warning or a retry delay.
    if (unitCount() == 0) drop("");
  }
  if (client && client->connected) {
    mosquitto_disconnect(client->mosq.get());
    (void)mosquitto_loop(client->mosq.get(), 100, 1);
  }
  linked_ = false;
}

std::vector<UnitView> UnitLink::Units() const {
  std::vector<UnitView> out;
  auto units = SelectRecords<Unit>(db_, "ORDER BY name");
  if (!units) return out;
  // Locked only after the query, so the database does not keep heard waiting for mu_.
  MutexLock lock(mu_);
  for (const Unit& u : *units) {
    UnitView view{.id = u.id, .name = u.name, .username = u.username};
    if (auto it = status_.find(u.username); it != status_.end()) {
      view.online = it->second.online;
      view.since = it->second.since;
    }
    out.push_back(std::move(view));
  }
  return out;
}

// online and since are null until this process has heard a status from the unit.
Json UnitLink::unitJson(const UnitView& u) const {
  return SortedDict({{"id", u.id},
                     {"name", u.name},
                     {"username", u.username},
                     {"online", u.online ? Json(*u.online) : Json()},
                     {"since", u.online ? Json(u.since.Rfc3339()) : Json()}});
}

// The machine's own slot has the empty key and comes first. Units are keyed by name, the value
// heard passes to billing, so the two must stay the same. If A holds a slot, A sees held and B
// sees busy; with no holder both are false, and an empty mac is never shown as holding.
Json UnitLink::Slots(const std::string& mac) const {
  Json slots = Json::array();
  const auto add = [&](const std::string& slot, std::string_view name, const Json& online) {
    const CoinSlotState state = billing_.Slot(slot);
    slots.push_back(SortedDict({{"slot", slot},
                                {"name", name},
                                {"online", online},
                                {"held", !mac.empty() && state.holder == mac},
                                {"busy", !state.holder.empty() && state.holder != mac},
                                {"secsLeft", state.secsLeft}}));
  };
  add("", kMainSlotName, true);
  for (const UnitView& u : Units()) add(u.name, u.name, u.online ? Json(*u.online) : Json());
  return slots;
}

void UnitLink::RegisterRoutes(web::RouteGroup& group) {
  // The handlers copy this lambda, which reads the settings anew on each call. It captures this,
  // so the object must outlive the routes.
  const auto broker = [this] {
    const BrokerPlace place = config_.Read(PlaceOf);
    return SortedDict({{"host", place.lanAddress},
                       {"port", place.port},
                       {"url", "mqtts://" + place.lanAddress + ":" + std::to_string(place.port)}});
  };
  group.Get("/units", [this, broker](web::Request&, web::Response& res) {
    Json list = Json::array();
    for (const UnitView& u : Units()) list.push_back(unitJson(u));
    web::writeJSON(res, 200,
                   SortedDict({{"units", std::move(list)}, {"broker", broker()}, {"linked", linked_.load()}}));
  });
  group.Post("/units", [this, broker](web::Request& req, web::Response& res) {
    std::string raw;
    JsonBody body(req.body);
    body.Text("name", raw);
    if (!body.ok()) return web::WriteError(res, 400, kInvalidRequestBody);
    auto name = CheckedName(raw);
    if (!name) return web::WriteError(res, name.error().Is(ErrorKind::kConflict) ? 409 : 400, name.error().message());
    auto user = UnitUserName();
    auto password = NewBrokerPassword();
    // Carries a password error along, so the test of hash below covers both steps.
    auto hash = password ? BrokerPasswordHash(*password) : Result<std::string>(std::unexpected(password.error()));
    if (!user || !hash) return web::WriteFailure(res, !user ? user.error() : hash.error(), "units: no credentials", "failed to add the unit");
    Unit unit{.name = *name, .username = *user, .passwordHash = *hash};
    if (auto taken = SelectRecord<Unit>(db_, "WHERE name = ?", {ToSql(unit.name)}); taken && *taken) {
      return web::WriteError(res, 409, "a unit of that name exists");
    }
    if (auto added = InsertRecord(db_, unit); !added) {
      return web::WriteFailure(res, added.error(), "units: unit not stored", "failed to add the unit");
    }
    DefaultLog().Info("units: unit added", {{"name", unit.name}, {"username", unit.username}});
    Json answer = unitJson({.id = unit.id, .name = unit.name, .username = unit.username});
    // The units table gets only the hash, so this answer is the one place where the clear password
    // is given out.
    answer["password"] = *password;
    answer["broker"] = broker();
    answer["topics"] = SortedDict({{"coins", CoinTopic(unit.username)}, {"status", StatusTopic(unit.username)}});
    // The unit is already stored, so a failure does not undo it but is reported in brokerError
    // beside the 201. A later configureBroker call works from the same table and includes the
    // unit.
    if (auto configured = configureBroker(); !configured) {
      DefaultLog().Error("units: broker not configured", {{"error", configured.error().message()}});
      answer["brokerError"] = configured.error().message();
    }
    web::writeJSON(res, 201, answer);
  });
  group.Get("/units/ca.crt", [this](web::Request&, web::Response& res) {
    const std::string pem = ReadFileOrEmpty(TlsFilesIn(options_.dataDir, config_.Read(PlaceOf).dir).caCert);
    if (pem.empty()) return web::WriteError(res, 404, "no units yet: the CA is made with the first unit");
    res.headers.Set("Content-Disposition", "attachment; filename=\"quenlark-units-ca.crt\"");
    res.Send(200, "application/x-pem-file", pem);
  });
  group.Delete("/units/{id}", [this](web::Request& req, web::Response& res) {
    int64_t id = 0;
    const std::string_view text = req.PathVar("id");
    // The whole text must be a number: "12x" stops at the x, while empty or overflowing text sets
    // ec.
    if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        ec != std::errc() || end != text.data() + text.size()) {
      return web::WriteError(res, 400, "invalid unit id");
    }
    auto removed = db_.Exec("DELETE FROM units WHERE id = ?", {ToSql(id)});
    if (!removed) return web::WriteFailure(res, removed.error(), "units: unit not removed", "failed to remove the unit");
    if (*removed == 0) return web::WriteError(res, 404, "unit not found");
    DefaultLog().Info("units: unit removed", {{"id", id}});
    Json answer = SortedDict({{"success", true}});
    // The files are rewritten from the rows that remain, which takes the removed unit's login
    // away. If that fails, the row is still gone and the answer says so in brokerError.
    if (auto configured = configureBroker(); !configured) answer["brokerError"] = configured.error().message();
    web::writeJSON(res, 200, answer);
  });
}

}  // namespace quenlark::units
