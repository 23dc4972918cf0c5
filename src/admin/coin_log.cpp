// The coin log and cash collection: every way money or time came in
// (coins, vouchers, free time, unclaimed coins, coins the owner credited,
// coins kept for a phone that bought nothing yet, coins handed back),
// listed, filtered and exported, and the owner's collections of the coin
// box checked against what the machine took.
#include <string>
#include <vector>

#include "admin/admin_common.h"
#include "admin/admin_handler.h"
#include "core/fleet_outbox.h"
#include "core/json_body.h"
#include "core/logger.h"
#include "core/mac.h"
#include "core/record_store.h"

namespace quenlark::admin {
namespace {

// One row per event, whatever table holds it. Free sessions carry no sale:
// their minutes are the span they were given. A refund is money out of the
// box, so it counts against the log's total. Kept ("held") coins are a
// phone's stored coins not yet sold.
constexpr std::string_view kLogRows = R"(
  SELECT created_at AS at, mac,
         CASE WHEN type = 'coin' AND reference_id = 'manual-credit' THEN 'manual' ELSE type END AS kind,
         CASE WHEN type = 'refund' THEN -amount_pesos ELSE amount_pesos END AS pesos,
         duration_mins AS minutes, session_id AS session, id, data_mb, source_vendo AS unit
  FROM transactions
  UNION ALL
  SELECT started_at, mac, 'free', 0,
         CAST(ROUND((julianday(expires_at) - julianday(started_at)) * 1440) AS INTEGER), id, id, 0, ''
  FROM sessions WHERE type = 'free'
  UNION ALL
  SELECT created_at, '', 'unclaimed', amount_pesos, 0, NULL, id, 0, source_vendo
  FROM coin_credits WHERE mac = ''
  UNION ALL
  SELECT created_at, mac, 'held', amount_pesos, 0, NULL, id, 0, source_vendo
  FROM coin_credits WHERE mac <> '')";

// The name the owner uses for the machine's own slot in a filter (no unit
// can take it).
constexpr std::string_view kMainSlot = "Main";

// The stored local date of `at` (its first ten characters).
constexpr std::string_view kLogFilter = R"(
  WHERE (?1 = '' OR substr(at, 1, 10) >= ?1) AND (?2 = '' OR substr(at, 1, 10) <= ?2)
    AND (?3 = '' OR mac = ?3) AND (?4 = '' OR kind = ?4) AND (?5 = '*' OR unit = ?5))";

constexpr const char* kLogTypes[] = {"coin", "voucher", "free", "unclaimed", "manual", "held", "refund"};

struct LogFilter {
  std::string from, to, mac, type;
  std::string unit = "*";  // '*': every slot; '': the machine's own
  SqlParams Params() const { return {ToSql(from), ToSql(to), ToSql(mac), ToSql(type), ToSql(unit)}; }
};

bool IsDateText(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The query's period (from/to, local dates, both ends included), MAC and
// type; otherwise answers 400 and gives nullopt.
std::optional<LogFilter> ReadLogFilter(const web::Request& req, web::Response& res, bool with_kind) {
  LogFilter f{.from = req.Query("from"), .to = req.Query("to"), .mac = req.Query("mac"), .type = req.Query("type")};
  if (req.HasQuery("unit")) f.unit = req.Query("unit") == kMainSlot ? "" : req.Query("unit");
  if ((!f.from.empty() && !IsDateText(f.from)) || (!f.to.empty() && !IsDateText(f.to))) {
    web::WriteError(res, 400, "invalid date; use YYYY-MM-DD");
    return std::nullopt;
  }
  if (!f.mac.empty()) {
    if (!IsValidMAC(f.mac)) {
      web::WriteError(res, 400, "invalid MAC address");
      return std::nullopt;
    }
    f.mac = NormalizeMAC(f.mac);
  }
  if (with_kind && !f.type.empty() && std::ranges::find(kLogTypes, f.type) == std::end(kLogTypes)) {
    web::WriteError(res, 400, "invalid type; use coin, voucher, free, unclaimed, manual, held or refund");
    return std::nullopt;
  }
  return f;
}

struct LogEntry {
  std::string at;  // database text, local
  std::string mac, type;
  double pesos = 0;
  int64_t minutes = 0;
  std::optional<int64_t> sessionId;
  int64_t dataMb = 0;  // the data a sale bought; 0: time only
  std::string unit;    // the coin-slot unit; empty: the machine's own slot
};

Result<std::vector<LogEntry>> ReadLog(Database& db, const LogFilter& f, int64_t limit, int64_t offset) {
  std::vector<LogEntry> out;
  SqlParams params = f.Params();
  params.push_back(ToSql(limit));
  params.push_back(ToSql(offset));
  QL_CHECK(db.Query("SELECT at, mac, kind, pesos, minutes, session, data_mb, unit FROM (" + std::string(kLogRows) +
                        ")" + std::string(kLogFilter) + " ORDER BY at DESC, id DESC LIMIT ?6 OFFSET ?7",
                    params, [&](const Row& row) {
                      out.push_back({.at = row.Text(0),
                                     .mac = row.Text(1),
                                     .type = row.Text(2),
                                     .pesos = row.Real(3),
                                     .minutes = row.Int(4),
                                     .sessionId = row.OptInt(5),
                                     .dataMb = row.Int(6),
                                     .unit = row.Text(7)});
                      return true;
                    }));
  return out;
}

// A database date-time as the machine's local wall time, "YYYY-MM-DD HH:MM:SS".
std::string LocalWallTime(std::string_view db_text) { return std::string(db_text.substr(0, 19)); }

std::string Rfc3339Of(const std::string& db_text) {
  auto t = Time::Parse(db_text);
  return t ? t->Rfc3339() : db_text;
}

std::string Pesos(double pesos) {
  std::string out;
  AppendJsonNumber(out, pesos);
  return out;
}

// One CSV line: fields quoted when they hold a separator, a quote or a line end.
std::string CsvLine(std::initializer_list<std::string> fields) {
  std::string line;
  bool first = true;
  for (const std::string& field : fields) {
    if (!first) line += ',';
    first = false;
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
      line += field;
      continue;
    }
    line += '"';
    for (char c : field) line += c == '"' ? std::string("\"\"") : std::string(1, c);
    line += '"';
  }
  return line + "\r\n";
}

void SendCsv(web::Response& res, const std::string& filename, std::string body) {
  res.headers.Set("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  res.headers.Set("Cache-Control", "no-store");
  res.Send(200, "text/csv; charset=utf-8", std::move(body));
}

// "<name>[-from][-to].csv"
std::string CsvName(std::string_view name, const LogFilter& f) {
  std::string out(name);
  if (!f.from.empty()) out += "-" + f.from;
  if (!f.to.empty()) out += "-" + f.to;
  return out + ".csv";
}

// Coin money the machine took after ?1 (database text; empty: ever): coin
// sales, plus coins stored and not yet sold (an open window, unclaimed).
// The coins that went into one box (?2: a unit's name, '' the machine's
// own) since its last collection (?1).
constexpr std::string_view kCoinPesosSince =
    "SELECT (SELECT COALESCE(SUM(amount_pesos), 0) FROM transactions WHERE type = 'coin' AND created_at > ?1 "
    "AND source_vendo = ?2) + "
    "(SELECT COALESCE(SUM(amount_pesos), 0) FROM coin_credits WHERE created_at > ?1 AND source_vendo = ?2)";

// A box's last collection, on the database or on a connection inside a
// transaction.
template <class Db>
Result<std::optional<CoinCollection>> LastCollection(Db& db, const std::string& unit) {
  return SelectRecord<CoinCollection>(db, "WHERE source_vendo = ? ORDER BY id DESC LIMIT 1", {ToSql(unit)});
}

// One box: its coins since its last collection, and when that was.
Json BoxSummary(Database& db, const std::string& unit) {
  auto last = LastCollection(db, unit);
  const std::string since = last && *last ? (*last)->createdAt.DbText() : "";
  return SortedDict({{"pesosSinceCollection", NumberOrZero(db, kCoinPesosSince, {ToSql(since), ToSql(unit)})},
                     {"lastCollectedAt", last && *last ? Json((*last)->createdAt.Rfc3339()) : Json()}});
}

Json CollectionJson(const CoinCollection& c) {
  Json out = SortedDict({{"id", c.id},
                         {"collectedAt", c.createdAt.Rfc3339()},
                         {"expectedPesos", c.expectedPesos},
                         {"countedPesos", c.countedPesos ? Json(*c.countedPesos) : Json()},
                         {"differencePesos", c.countedPesos ? Json(*c.countedPesos - c.expectedPesos) : Json()}});
  if (!c.sourceVendo.empty()) out["unit"] = c.sourceVendo;
  return out;
}

}  // namespace

Json CoinBoxSummary(Database& db) {
  const double unclaimed =
      NumberOrZero(db, "SELECT COALESCE(SUM(amount_pesos), 0) FROM coin_credits WHERE mac = ''", {});
  Json summary = BoxSummary(db, "");
  summary["unclaimedPesos"] = unclaimed;
  // Each unit has a box of its own, emptied on its own.
  std::vector<std::string> units;
  (void)db.Query("SELECT name FROM units ORDER BY name", {}, [&](const Row& row) {
    units.push_back(row.Text(0));
    return true;
  });
  if (!units.empty()) {
    Json boxes = Json::array();
    for (const std::string& unit : units) {
      Json box = BoxSummary(db, unit);
      box["unit"] = unit;
      boxes.push_back(std::move(box));
    }
    summary["units"] = std::move(boxes);
  }
  return summary;
}

void AdminHandler::CoinLog(web::Request& req, web::Response& res) {
  auto filter = ReadLogFilter(req, res, /*with_kind=*/true);
  if (!filter) return;
  const Pagination page = parsePagination(req);
  auto rows = ReadLog(db_, *filter, page.limit, page.Offset());
  if (!rows) return web::WriteFailure(res, rows.error(), "admin: failed to read coin log", "failed to read coin log");
  // The count and the sum of the whole filtered log in one pass over it.
  int64_t total = 0;
  double pesos = 0;
  (void)db_.Query("SELECT COUNT(*), COALESCE(SUM(pesos), 0) FROM (" + std::string(kLogRows) + ")" +
                      std::string(kLogFilter),
                  filter->Params(), [&](const Row& row) {
                    total = row.Int(0);
                    pesos = row.Real(1);
                    return false;
                  });
  Json entries = Json::array();
  for (const LogEntry& e : *rows) {
    entries.push_back(SortedDict({{"time", Rfc3339Of(e.at)},
                                  {"mac", e.mac},
                                  {"type", e.type},
                                  {"pesos", e.pesos},
                                  {"minutes", e.minutes},
                                  {"dataMb", e.dataMb},
                                  {"sessionId", e.sessionId ? Json(*e.sessionId) : Json()},
                                  {"unit", e.unit}}));
  }
  Json answer = PageAnswer("entries", std::move(entries), total, page);
  answer["totalPesos"] = pesos;
  SortKeys(answer);
  web::writeJSON(res, 200, answer);
}

void AdminHandler::CoinLogCsv(web::Request& req, web::Response& res) {
  auto filter = ReadLogFilter(req, res, /*with_kind=*/true);
  if (!filter) return;
  auto rows = ReadLog(db_, *filter, INT64_MAX, 0);
  if (!rows) return web::WriteFailure(res, rows.error(), "admin: failed to read coin log", "failed to read coin log");
  std::string csv = CsvLine({"time", "mac", "type", "pesos", "minutes", "session_id", "data_mb", "unit"});
  for (const LogEntry& e : *rows) {
    csv += CsvLine({LocalWallTime(e.at), e.mac, e.type, Pesos(e.pesos), std::to_string(e.minutes),
                    e.sessionId ? std::to_string(*e.sessionId) : "", std::to_string(e.dataMb), e.unit});
  }
  SendCsv(res, CsvName("coin-log", *filter), std::move(csv));
}

void AdminHandler::SalesCsv(web::Request& req, web::Response& res) {
  auto filter = ReadLogFilter(req, res, /*with_kind=*/false);
  if (!filter) return;
  auto rows = SelectRecords<SalesDaily>(db_, "WHERE (?1 = '' OR date >= ?1) AND (?2 = '' OR date <= ?2) ORDER BY date",
                                        {ToSql(filter->from), ToSql(filter->to)});
  if (!rows) return web::WriteFailure(res, rows.error(), "admin: failed to fetch sales data", "failed to fetch sales");
  std::string csv = CsvLine({"date", "total_pesos", "coin_pesos", "voucher_pesos", "sessions", "clients"});
  for (const SalesDaily& d : *rows) {
    csv += CsvLine({d.date, Pesos(d.totalIncome), Pesos(d.coinTotal), Pesos(d.voucherTotal),
                    std::to_string(d.totalSessions), std::to_string(d.totalClients)});
  }
  SendCsv(res, CsvName("sales", *filter), std::move(csv));
}

void AdminHandler::CreditUnclaimedCoins(web::Request& req, web::Response& res) {
  JsonBody body(req.body);
  std::string mac;
  body.Text("mac", mac);
  if (!body.ok()) return WriteInvalidBody(res);
  if (!IsValidMAC(mac)) return web::WriteError(res, 400, "invalid MAC address");
  mac = NormalizeMAC(mac);
  // The phone's address for its session: the running session's, else the last one seen.
  std::string ip;
  if (auto live = sessionMgr_.GetActiveByMAC(mac)) {
    ip = live->IP;
  } else if (auto client = SelectRecord<Client>(db_, "WHERE mac = ? LIMIT 1", {ToSql(mac)}); client && *client) {
    ip = (*client)->ipAddress;
  }
  auto credited = billing_.CreditUnclaimed(mac, ip);
  if (!credited) {
    const Error& e = credited.error();
    return web::WriteFailure(res, e, "admin: failed to credit unclaimed coins", "failed to credit coins",
                             {{"mac", mac}});
  }
  web::writeJSON(res, 200, SortedDict({{"success", true}, {"mac", mac}, {"durationMins", credited->minutes}}));
}

namespace {

// The MAC of a settle request ({"mac": ...}), normalized; otherwise answers 400.
std::optional<std::string> SettleMAC(web::Request& req, web::Response& res) {
  JsonBody body(req.body);
  std::string mac;
  body.Text("mac", mac);
  if (!body.ok()) {
    WriteInvalidBody(res);
    return std::nullopt;
  }
  if (!IsValidMAC(mac)) {
    web::WriteError(res, 400, "invalid MAC address");
    return std::nullopt;
  }
  return NormalizeMAC(mac);
}

// The kept coins' refusals answer by kind: none kept 404, still counting 409, nothing on sale 503.
void WriteSettleError(web::Response& res, const Error& e, const std::string& mac, std::string_view what) {
  web::WriteFailure(res, e, "admin: failed to settle kept coins", "failed to " + std::string(what) + " coins",
                    {{"mac", mac}});
}

}  // namespace

void AdminHandler::CreditKeptCoins(web::Request& req, web::Response& res) {
  auto mac = SettleMAC(req, res);
  if (!mac) return;
  // A running session's address is the newest; otherwise the coins keep theirs.
  const auto live = sessionMgr_.GetActiveByMAC(*mac);
  auto credited = billing_.CreditKept(*mac, live ? live->IP : "");
  if (!credited) return WriteSettleError(res, credited.error(), *mac, "credit");
  web::writeJSON(res, 200,
                 SortedDict({{"success", true}, {"mac", *mac}, {"durationMins", credited->minutes}, {"dataMb", credited->dataMb}}));
}

void AdminHandler::RefundKeptCoins(web::Request& req, web::Response& res) {
  auto mac = SettleMAC(req, res);
  if (!mac) return;
  auto refunded = billing_.RefundKept(*mac);
  if (!refunded) return WriteSettleError(res, refunded.error(), *mac, "refund");
  web::writeJSON(res, 200, SortedDict({{"success", true}, {"mac", *mac}, {"pesos", *refunded}}));
}

void AdminHandler::ListCollections(web::Request&, web::Response& res) {
  auto rows = SelectRecords<CoinCollection>(db_, "ORDER BY id DESC");
  if (!rows) {
    return web::WriteFailure(res, rows.error(), "admin: failed to list collections", "failed to list collections");
  }
  Json list = Json::array();
  for (const CoinCollection& c : *rows) list.push_back(CollectionJson(c));
  web::writeJSON(res, 200, SortedDict({{"collections", std::move(list)}, {"coinBox", CoinBoxSummary(db_)}}));
}

void AdminHandler::RecordCollection(web::Request& req, web::Response& res) {
  JsonBody body(req.body);
  double counted = -1;
  std::string unit;  // a unit's box; empty: the machine's own
  body.Number("countedPesos", counted);
  body.Text("unit", unit);
  if (!body.ok()) return WriteInvalidBody(res);
  if (!unit.empty()) {
    auto known = SelectRecord<Unit>(db_, "WHERE name = ?", {ToSql(unit)});
    if (!known || !*known) return web::WriteError(res, 400, "no such unit");
  }
  const bool was_counted = body.object().contains("countedPesos") && !body.object()["countedPesos"].is_null();
  if (was_counted && !(counted >= 0 && counted <= 10'000'000)) {
    return web::WriteError(res, 400, "countedPesos must be from 0 to 10000000");
  }
  CoinCollection collection{.sourceVendo = unit};
  auto stored = db_.Transaction([&](Connection& conn) -> Result<void> {
    auto last = QL_TRY(LastCollection(conn, unit));
    const std::string since = last ? last->createdAt.DbText() : "";
    collection.expectedPesos = NumberOf(conn.QueryValue(kCoinPesosSince, {ToSql(since), ToSql(unit)}));
    if (was_counted) collection.countedPesos = counted;
    QL_CHECK(InsertRecord(conn, collection, options_.now()));
    return RecordFleetEvent(conn, fleet_event::kCollection, CollectionJson(collection), options_.now());
  });
  if (!stored) {
    return web::WriteFailure(res, stored.error(), "admin: failed to record collection",
                             "failed to record collection");
  }
  DefaultLog().Info("admin: coin box collected",
                    {{"expected", collection.expectedPesos}, {"counted", was_counted ? counted : -1.0}});
  web::writeJSON(res, 201, CollectionJson(collection));
}

void AdminHandler::CollectionsCsv(web::Request&, web::Response& res) {
  auto rows = SelectRecords<CoinCollection>(db_, "ORDER BY id");
  if (!rows) {
    return web::WriteFailure(res, rows.error(), "admin: failed to list collections", "failed to list collections");
  }
  std::string csv = CsvLine({"collected_at", "expected_pesos", "counted_pesos", "difference_pesos", "unit"});
  for (const CoinCollection& c : *rows) {
    csv += CsvLine({LocalWallTime(c.createdAt.DbText()), Pesos(c.expectedPesos),
                    c.countedPesos ? Pesos(*c.countedPesos) : "",
                    c.countedPesos ? Pesos(*c.countedPesos - c.expectedPesos) : "", c.sourceVendo});
  }
  SendCsv(res, "collections.csv", std::move(csv));
}

}  // namespace quenlark::admin
