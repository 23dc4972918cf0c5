// The database records. Each record describes its columns once, in declared
// order (Fields), and that one description drives the schema, inserts,
// reads and the JSON form (members in declared order, times in RFC 3339,
// NULL as null). Member names are the JSON member names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/time.h"

namespace quenlark {

// How a column is declared and stamped.
struct ColumnDef {
  enum class Stamp { kNone, kOnInsert, kOnInsertAndUpdate };
  const char* type = "text";            // integer, real, text, numeric, datetime
  int size = 0;                          // declared length of text columns
  bool primary = false;
  bool not_null = false;
  bool unique = false;
  bool index = false;
  const char* default_sql = nullptr;     // declared default, as SQL text
  Stamp stamp = Stamp::kNone;
  const char* references = nullptr;      // referenced table (its id)
  const char* fk_name = nullptr;         // constraint name
};

namespace col {
inline constexpr ColumnDef Id() { return {.type = "integer", .primary = true}; }
inline constexpr ColumnDef Text(int size = 0) { return {.type = "text", .size = size}; }
inline constexpr ColumnDef Integer() { return {.type = "integer"}; }
inline constexpr ColumnDef Real() { return {.type = "real"}; }
inline constexpr ColumnDef Bool() { return {.type = "numeric"}; }
inline constexpr ColumnDef DateTime() { return {.type = "datetime"}; }
inline constexpr ColumnDef NotNull(ColumnDef c) { return c.not_null = true, c; }
inline constexpr ColumnDef Unique(ColumnDef c) { return c.unique = true, c; }
inline constexpr ColumnDef Index(ColumnDef c) { return c.index = true, c; }
inline constexpr ColumnDef Default(ColumnDef c, const char* sql) { return c.default_sql = sql, c; }
inline constexpr ColumnDef Created() { return {.type = "datetime", .stamp = ColumnDef::Stamp::kOnInsert}; }
inline constexpr ColumnDef Updated() { return {.type = "datetime", .stamp = ColumnDef::Stamp::kOnInsertAndUpdate}; }
inline constexpr ColumnDef References(ColumnDef c, const char* table, const char* name) {
  return c.references = table, c.fk_name = name, c;
}
}  // namespace col

struct Client {
  static constexpr const char* kTable = "clients";
  int64_t id = 0;
  std::string mac;
  std::string ipAddress;
  std::string hostname;
  std::string vendor;
  Time firstSeen;
  Time lastSeen;
  double totalSpent = 0;
  int64_t totalTimeSecs = 0;
  int64_t totalDataBytes = 0;
  bool isBlocked = false;
  std::string notes;
  // The owner's own name for the phone ("Nena's tablet"); empty when none.
  std::string label;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using namespace col;
    v("id", r.id, Id());
    v("mac", r.mac, Unique(NotNull(Text(17))));
    v("ip_address", r.ipAddress, Text(45));
    v("hostname", r.hostname, Text(255));
    v("vendor", r.vendor, Text(255));
    v("first_seen", r.firstSeen, Created());
    v("last_seen", r.lastSeen, Updated());
    v("total_spent", r.totalSpent, Default(Real(), "0"));
    v("total_time_secs", r.totalTimeSecs, Default(Integer(), "0"));
    v("total_data_bytes", r.totalDataBytes, Default(Integer(), "0"));
    v("is_blocked", r.isBlocked, Default(Bool(), "false"));
    v("notes", r.notes, Text());
    v("label", r.label, Default(Text(60), "''"));
  }
};

struct Session {
  static constexpr const char* kTable = "sessions";
  int64_t id = 0;
  int64_t clientId = 0;
  std::optional<Client> client;  // loaded with the session, or not
  std::string mac;
  std::string ipAddress;
  std::string type;
  Time startedAt;
  Time expiresAt;
  std::optional<Time> pausedAt;
  int64_t remainingSecs = 0;
  int64_t dataUsedBytes = 0;
  int64_t dataLimitBytes = 0;
  int64_t speedUpKbps = 0;
  int64_t speedDownKbps = 0;
  bool isActive = true;
  bool isPaused = false;
  // Who made the running pause: "customer", "owner" or "away" (the phone
  // left); empty while the session runs and in rows from before the column.
  std::string pauseReason;
  // Seconds spent paused by the pauses that have ended: used time is
  // expires_at - started_at - remaining_secs - paused_secs. Rows from before
  // the column have 0, which is what the formula assumed for them.
  int64_t pausedSecs = 0;
  std::string sourceVendo;
  Time createdAt;
  Time updatedAt;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using namespace col;
    v("id", r.id, Id());
    v("client_id", r.clientId, References(Index(NotNull(Integer())), "clients", "fk_sessions_client"));
    v.Relation("client", r.client, /*always=*/true);
    v("mac", r.mac, Index(NotNull(Text(17))));
    v("ip_address", r.ipAddress, Text(45));
    v("type", r.type, NotNull(Text(20)));
    v("started_at", r.startedAt, NotNull(DateTime()));
    v("expires_at", r.expiresAt, NotNull(DateTime()));
    v("paused_at", r.pausedAt, DateTime());
    v("remaining_secs", r.remainingSecs, Default(Integer(), "0"));
    v("data_used_bytes", r.dataUsedBytes, Default(Integer(), "0"));
    v("data_limit_bytes", r.dataLimitBytes, Default(Integer(), "0"));
    v("speed_up_kbps", r.speedUpKbps, Default(Integer(), "0"));
    v("speed_down_kbps", r.speedDownKbps, Default(Integer(), "0"));
    v("is_active", r.isActive, Index(Default(Bool(), "true")));
    v("is_paused", r.isPaused, Default(Bool(), "false"));
    v("pause_reason", r.pauseReason, Default(Text(20), "''"));
    v("paused_secs", r.pausedSecs, Default(Integer(), "0"));
    v("source_vendo", r.sourceVendo, Text(50));
    v("created_at", r.createdAt, Created());
    v("updated_at", r.updatedAt, Updated());
  }
};

struct Transaction {
  static constexpr const char* kTable = "transactions";
  int64_t id = 0;
  std::optional<int64_t> sessionId;
  std::optional<Session> session;  // loaded with the transaction, or left out
  std::string type;
  double amountPesos = 0;
  int64_t durationMins = 0;
  int64_t dataMb = 0;  // the data the sale bought; 0: none (time only)
  std::string referenceId;
  std::string mac;
  std::string status;
  // The coin-slot unit whose coins made the sale (its name); empty for the
  // machine's own slot and for sales that are not coins.
  std::string sourceVendo;
  Time createdAt;
  Time updatedAt;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using namespace col;
    v("id", r.id, Id());
    v("session_id", r.sessionId, References(Index(Integer()), "sessions", "fk_transactions_session"));
    v.Relation("session", r.session, /*always=*/false);
    v("type", r.type, NotNull(Text(20)));
    v("amount_pesos", r.amountPesos, NotNull(Real()));
    v("duration_mins", r.durationMins, NotNull(Integer()));
    v("data_mb", r.dataMb, Default(Integer(), "0"));
    v("reference_id", r.referenceId, Text(100));
    v("mac", r.mac, Index(Text(17)));
    v("status", r.status, Default(Text(20), "'pending'"));
    v("source_vendo", r.sourceVendo, Default(Text(50), "''"));
    v("created_at", r.createdAt, Created());
    v("updated_at", r.updatedAt, Updated());
  }
};

// A coin as it arrived, kept until its sale is recorded: the billing engine
// stores it before the coin is acknowledged and deletes it in the sale's own
// transaction, so a crash never loses a paid coin. An empty MAC is a coin
// nobody had claimed the slot for.
struct CoinCredit {
  static constexpr const char* kTable = "coin_credits";
  int64_t id = 0;
  std::string mac;
  std::string ip;
  double amountPesos = 0;
  // What the customer chose to buy ("time", "data"); empty when they did
  // not choose. Kept with the coin so a restart converts it the same way.
  std::string buys;
  // The unit whose slot took the coin (its name); empty: the machine's own.
  std::string sourceVendo;
  Time createdAt;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using namespace col;
    v("id", r.id, Id());
    v("mac", r.mac, Index(Text(17)));
    v("ip", r.ip, Text(45));
    v("amount_pesos", r.amountPesos, NotNull(Real()));
    v("buys", r.buys, Default(Text(10), "''"));
    v("source_vendo", r.sourceVendo, Default(Text(50), "''"));
    v("created_at", r.createdAt, Created());
  }
};

// The owner emptying the coin box: the pesos the machine took in coins
// since the collection before (expected) and, when the owner counted them,
// the pesos found.
struct CoinCollection {
  static constexpr const char* kTable = "coin_collections";
  int64_t id = 0;
  double expectedPesos = 0;
  std::optional<double> countedPesos;
  // The unit whose box was emptied (its name); empty: the machine's own.
  std::string sourceVendo;
  Time createdAt;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using namespace col;
    v("id", r.id, Id());
    v("expected_pesos", r.expectedPesos, NotNull(Real()));
    v("counted_pesos", r.countedPesos, Real());
    v("source_vendo", r.sourceVendo, Default(Text(50), "''"));
    v("created_at", r.createdAt, Created());
  }
};

struct TimerRate {
  static constexpr const char* kTable = "timer_rates";
  int64_t id = 0;
  double amountPesos = 0;
  int64_t durationMins = 0;
  std::optional<int64_t> dataLimitMb;
  std::optional<int64_t> speedLimitKbps;
  std::string rateType;
  bool isPromo = false;
  std::string promoLabel;
  int64_t sortOrder = 0;
  bool isActive = true;
  Time createdAt;
  Time updatedAt;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using namespace col;
    v("id", r.id, Id());
    v("amount_pesos", r.amountPesos, NotNull(Real()));
    v("duration_mins", r.durationMins, NotNull(Integer()));
    v("data_limit_mb", r.dataLimitMb, Integer());
    v("speed_limit_kbps", r.speedLimitKbps, Integer());
    v("rate_type", r.rateType, Default(Text(20), "'time'"));
    v("is_promo", r.isPromo, Default(Bool(), "false"));
    v("promo_label", r.promoLabel, Text(100));
    v("sort_order", r.sortOrder, Default(Integer(), "0"));
    v("is_active", r.isActive, Default(Bool(), "true"));
    v("created_at", r.createdAt, Created());
    v("updated_at", r.updatedAt, Updated());
  }
};

struct Voucher {
  static constexpr const char* kTable = "vouchers";
  int64_t id = 0;
  std::string code;
  int64_t durationMins = 0;
  std::optional<int64_t> dataLimitMb;
  std::optional<int64_t> speedLimitKbps;
  double pricePesos = 0;
  bool isUsed = false;
  std::string usedByMac;
  std::string batchId;
  std::optional<Time> usedAt;
  std::optional<Time> expiresAt;
  Time createdAt;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using namespace col;
    v("id", r.id, Id());
    v("code", r.code, Unique(NotNull(Text(20))));
    v("duration_mins", r.durationMins, NotNull(Integer()));
    v("data_limit_mb", r.dataLimitMb, Integer());
    v("speed_limit_kbps", r.speedLimitKbps, Integer());
    v("price_pesos", r.pricePesos, NotNull(Real()));
    v("is_used", r.isUsed, Index(Default(Bool(), "false")));
    v("used_by_mac", r.usedByMac, Text(17));
    v("batch_id", r.batchId, Index(Text(50)));
    v("used_at", r.usedAt, DateTime());
    v("expires_at", r.expiresAt, DateTime());
    v("created_at", r.createdAt, Created());
  }
};

struct Settings {
  static constexpr const char* kTable = "settings";
  std::string key;
  std::string value;
  std::string category;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using namespace col;
    v("key", r.key, ColumnDef{.type = "text", .size = 100, .primary = true});
    v("value", r.value, NotNull(Text()));
    v("category", r.category, Index(Text(50)));
  }
};

struct SalesDaily {
  static constexpr const char* kTable = "sales_dailies";
  int64_t id = 0;
  std::string date;
  double coinTotal = 0;
  double voucherTotal = 0;
  double gcashTotal = 0;
  double mayaTotal = 0;
  double totalIncome = 0;
  int64_t totalSessions = 0;
  int64_t totalClients = 0;
  double totalDataMb = 0;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using namespace col;
    v("id", r.id, Id());
    v("date", r.date, Unique(NotNull(Text(10))));
    v("coin_total", r.coinTotal, Default(Real(), "0"));
    v("voucher_total", r.voucherTotal, Default(Real(), "0"));
    v("gcash_total", r.gcashTotal, Default(Real(), "0"));
    v("maya_total", r.mayaTotal, Default(Real(), "0"));
    v("total_income", r.totalIncome, Default(Real(), "0"));
    v("total_sessions", r.totalSessions, Default(Integer(), "0"));
    v("total_clients", r.totalClients, Default(Integer(), "0"));
    v("total_data_mb", r.totalDataMb, Default(Real(), "0"));
  }
};

// Sites reachable without a session (walled garden) and blocked for everybody.
template <const char* Table>
struct DomainEntry {
  static constexpr const char* kTable = Table;
  int64_t id = 0;
  std::string domain;
  std::string ip;
  bool isActive = true;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using namespace col;
    v("id", r.id, Id());
    v("domain", r.domain, Unique(NotNull(Text(255))));
    v("ip", r.ip, Text(45));
    v("is_active", r.isActive, Default(Bool(), "true"));
  }
};
inline constexpr char kWalledGardensTable[] = "walled_gardens";
inline constexpr char kSiteBlocksTable[] = "site_blocks";
using WalledGarden = DomainEntry<kWalledGardensTable>;
using SiteBlock = DomainEntry<kSiteBlocksTable>;

// A device the owner lets through without a session (their own phone, a
// camera, a sub-vendo unit): by MAC alone, never a customer.
struct TrustedDevice {
  static constexpr const char* kTable = "trusted_devices";
  int64_t id = 0;
  std::string mac;  // canonical form (NormalizeMAC)
  std::string note;
  Time createdAt;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using namespace col;
    v("id", r.id, Id());
    v("mac", r.mac, Unique(NotNull(Text(17))));
    v("note", r.note, NotNull(Text(100)));
    v("created_at", r.createdAt, Created());
  }
};

// An event for the fleet's broker, written in the transaction of what it
// reports and deleted once the broker has acknowledged it: the id orders a
// machine's events, eventId lets the consumer drop a repeat.
struct FleetOutboxEvent {
  static constexpr const char* kTable = "fleet_outbox";
  int64_t id = 0;
  std::string eventId;
  std::string type;
  std::string data;  // a JSON object
  Time createdAt;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using namespace col;
    v("id", r.id, Id());
    v("event_id", r.eventId, Unique(NotNull(Text(36))));
    v("type", r.type, NotNull(Text(40)));
    v("data", r.data, NotNull(Text()));
    v("created_at", r.createdAt, Created());
  }
};

// A coin-slot unit of this machine (a second board or a small device that
// talks to the machine's own MQTT broker): its name is what customers and
// the owner see, its user name its broker login and topic level, and the
// password only as the broker's hash of it.
struct Unit {
  static constexpr const char* kTable = "units";
  int64_t id = 0;
  std::string name;
  std::string username;
  std::string passwordHash;
  Time createdAt;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using namespace col;
    v("id", r.id, Id());
    v("name", r.name, Unique(NotNull(Text(50))));
    v("username", r.username, Unique(NotNull(Text(64))));
    v("password_hash", r.passwordHash, NotNull(Text(255)));
    v("created_at", r.createdAt, Created());
  }
};

// The id of every coin a unit sent that this machine stored, written in the
// same transaction as the coin, so a coin sent again (its acknowledgement was
// lost) is never counted twice.
struct UnitCoinSeen {
  static constexpr const char* kTable = "unit_coins_seen";
  int64_t id = 0;
  std::string coinId;
  std::string sourceVendo;
  Time createdAt;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using namespace col;
    v("id", r.id, Id());
    v("coin_id", r.coinId, Unique(NotNull(Text(100))));  // "<unit login>/<the unit's id>"
    v("source_vendo", r.sourceVendo, NotNull(Text(50)));
    v("created_at", r.createdAt, Index(Created()));
  }
};

// A coin a unit (coin-node mode) took, kept until the broker acknowledged
// it: written before anything else happens with the coin.
struct UnitCoinOutbox {
  static constexpr const char* kTable = "unit_coin_outbox";
  int64_t id = 0;
  std::string coinId;
  double amountPesos = 0;
  Time createdAt;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using namespace col;
    v("id", r.id, Id());
    v("coin_id", r.coinId, Unique(NotNull(Text(64))));
    v("amount_pesos", r.amountPesos, NotNull(Real()));
    v("created_at", r.createdAt, Created());
  }
};

struct Schedule {
  static constexpr const char* kTable = "schedules";
  int64_t id = 0;
  std::string action;
  std::string cronExpr;
  bool isActive = true;
  std::optional<Time> lastRunAt;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using namespace col;
    v("id", r.id, Id());
    v("action", r.action, NotNull(Text(50)));
    v("cron_expr", r.cronExpr, NotNull(Text(100)));
    v("is_active", r.isActive, Default(Bool(), "true"));
    v("last_run_at", r.lastRunAt, DateTime());
  }
};

}  // namespace quenlark
