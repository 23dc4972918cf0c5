// Rates, vouchers, the sales report and the dashboard.
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "admin/admin_common.h"
#include "admin/admin_handler.h"
#include "admin/qr_svg.h"
#include "core/logger.h"
#include "core/rate_table.h"
#include "core/record_store.h"
#include "core/tokens.h"
#include "core/json_body.h"

namespace quenlark::admin {
namespace {

using std::chrono::days;
using std::chrono::months;
using std::chrono::sys_days;
using std::chrono::year_month_day;
using std::chrono::years;

constexpr int64_t kMaxVoucherBatch = 500;
constexpr size_t kVoucherCodeLength = 8;
constexpr char kAPWarning[] =
    "All clients appear as a single MAC address. Your AP may be in router mode — move the cable to a LAN port and "
    "disable the AP's DHCP server.";

// The owner's numbers are kept to what a shop can mean, so that no rate or
// voucher can overflow the session arithmetic (a duration of 10^17 minutes
// once started a session of -2^31 seconds).
constexpr double kMaxPesos = 100000;
constexpr int64_t kMaxMinutes = 525600;  // a year
constexpr int64_t kMaxSpeedKbps = 10'000'000;

std::optional<std::string> LimitsError(const std::optional<int64_t>& data_mb, const std::optional<int64_t>& speed_kbps) {
  if (data_mb && (*data_mb < 0 || *data_mb > kMaxDataMb)) return "data limit must be between 0 and 1048576 MB";
  if (speed_kbps && (*speed_kbps < 0 || *speed_kbps > kMaxSpeedKbps)) {
    return "speed limit must be between 0 and 10000000 kbps";
  }
  return std::nullopt;
}

// Which members of a rate a body sets, by JSON name.
using CarriedMembers = std::function<bool(std::string_view)>;

// What is out of range among the members of `rate` that the body carries.
std::optional<std::string> RateRangeError(const TimerRate& rate, const CarriedMembers& carried) {
  if (carried("amountPesos") && !(rate.amountPesos > 0 && rate.amountPesos <= kMaxPesos)) {
    return "amount must be more than 0 and at most 100000 pesos";
  }
  if (carried("durationMins") && (rate.durationMins < 1 || rate.durationMins > kMaxMinutes)) {
    return "duration must be between 1 and 525600 minutes";
  }
  return LimitsError(carried("dataLimitMb") ? rate.dataLimitMb : std::nullopt,
                     carried("speedLimitKbps") ? rate.speedLimitKbps : std::nullopt);
}

// Applies a rate body to `rate`: what it carries is set (null clears a
// limit), what it does not carry stays as it was.
bool DecodeRate(JsonBody& body, TimerRate& rate) {
  body.Int("id", rate.id);
  body.Number("amountPesos", rate.amountPesos);
  body.Int("durationMins", rate.durationMins);
  body.NullableInt("dataLimitMb", rate.dataLimitMb);
  body.NullableInt("speedLimitKbps", rate.speedLimitKbps);
  body.Text("rateType", rate.rateType);
  body.Bool("isPromo", rate.isPromo);
  body.Text("promoLabel", rate.promoLabel);
  body.Int("sortOrder", rate.sortOrder);
  body.Bool("isActive", rate.isActive);
  body.TimeText("createdAt", rate.createdAt);
  body.TimeText("updatedAt", rate.updatedAt);
  // Row ids are unsigned: a negative one is as wrong as a text.
  // The type says what the rate sells, which its data limit decides: an
  // owner who writes "500 MB" sells data, whatever the type field says.
  rate.rateType = std::string(RateKindName(KindOfRate(rate)));
  return body.ok() && rate.id >= 0;
}

// Coins are converted largest price first, one kind at a time: a second
// active rate of the kind at a price would never be used.
Result<void> RefuseTakenPrice(Connection& conn, const TimerRate& rate, int64_t except_id = 0) {
  if (QL_TRY(ActivePriceTaken(conn, rate.amountPesos, KindOfRate(rate) == RateKind::kData, except_id))) {
    return Fail(std::string(kActivePriceTaken), ErrorKind::kConflict);
  }
  return {};
}

year_month_day LocalDay(const Time& t) {
  const auto local = std::chrono::sys_seconds(std::chrono::seconds(t.UnixSeconds() + t.OffsetSeconds()));
  return year_month_day(std::chrono::floor<days>(local));
}

// Calendar arithmetic on the fields: a day past the month's end rolls
// forward (31 March minus one month is 3 March; 29 February minus one year
// is 1 March).
year_month_day Normalized(const year_month_day& d) {
  if (d.ok()) return d;
  return year_month_day(sys_days(d.year() / d.month() / 1) + days(static_cast<unsigned>(d.day()) - 1));
}

std::string DateText(const year_month_day& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// The report's first day for `period`, or nullopt for an unknown period:
// the last 7 days, month or year back from today, or the calendar week
// (from Monday), month or year that today is in.
std::optional<std::string> PeriodStart(std::string_view period, const Time& now) {
  const year_month_day today = LocalDay(now);
  if (period == "today") return DateText(today);
  if (period == "this-week") {
    const unsigned since_monday = std::chrono::weekday(sys_days(today)).iso_encoding() - 1;
    return DateText(year_month_day(sys_days(today) - days(since_monday)));
  }
  if (period == "this-month") return DateText(today.year() / today.month() / 1);
  if (period == "this-year") return DateText(today.year() / std::chrono::January / 1);
  if (period == "week") return DateText(year_month_day(sys_days(today) - days(7)));
  if (period == "month") return DateText(Normalized(today - months(1)));
  if (period == "year") return DateText(Normalized(today - years(1)));
  return std::nullopt;
}

Result<std::vector<SalesDaily>> SalesSince(Database& db, const std::string& date) {
  return SelectRecords<SalesDaily>(db, "WHERE date >= ? ORDER BY date ASC", {ToSql(date)});
}

}  // namespace

void AdminHandler::ListTimerRates(web::Request&, web::Response& res) {
  auto rates = SelectRecords<TimerRate>(db_, "ORDER BY sort_order ASC");
  if (!rates) {
    return web::WriteFailure(res, rates.error(), "admin: failed to list timer rates", "failed to list rates");
  }
  web::writeJSON(res, 200, JsonList(*rates));
}

void AdminHandler::CreateTimerRate(web::Request& req, web::Response& res) {
  TimerRate rate;
  JsonBody body(req.body);
  if (!DecodeRate(body, rate)) return WriteInvalidBody(res);
  if (!(rate.amountPesos > 0) || rate.durationMins <= 0) {
    return web::WriteError(res, 400, "amount and duration are required");
  }
  if (auto wrong = RateRangeError(rate, [](std::string_view) { return true; })) {
    return web::WriteError(res, 400, *wrong);
  }
  // The insert gives an empty rate type "time" and a false isActive true.
  auto inserted = db_.Transaction([&](Connection& conn) -> Result<void> {
    QL_CHECK(RefuseTakenPrice(conn, rate));
    return InsertRecord(conn, rate, options_.now());
  });
  if (!inserted) {
    return web::WriteFailure(res, inserted.error(), "admin: failed to create timer rate", "failed to create rate");
  }
  DefaultLog().Info("admin: timer rate created",
                    {{"id", rate.id}, {"amount", rate.amountPesos}, {"duration", rate.durationMins}});
  web::writeJSON(res, 201, ToJson(rate));
}

void AdminHandler::UpdateTimerRate(web::Request& req, web::Response& res) {
  auto id = PathID(req, res, "invalid rate ID");
  if (!id) return;
  auto existing = SelectRecord<TimerRate>(db_, "WHERE id = ?", {ToSql(*id)});
  if (!existing || !*existing) return web::WriteError(res, 404, "rate not found");
  const TimerRate& before = **existing;

  TimerRate rate = before;
  JsonBody body(req.body);
  if (!DecodeRate(body, rate)) return WriteInvalidBody(res);
  rate.id = *id;  // the path names the rate, whatever the body says
  // The type follows the data limit, so it is written whatever the body says.
  const CarriedMembers carried = [&body](std::string_view member) {
    return body.Has(member) || member == "rateType";
  };
  if (auto wrong = RateRangeError(rate, carried)) return web::WriteError(res, 400, *wrong);
  auto updated = db_.Transaction([&](Connection& conn) -> Result<void> {
    // Only a change that puts the rate on sale at a price is checked, so a
    // machine that already has two active rates at one price can still edit
    // them apart (or take one off sale).
    const bool onSaleAtNewPrice = !before.isActive || !SamePrice(before.amountPesos, rate.amountPesos) ||
                                  KindOfRate(before) != KindOfRate(rate);
    if (rate.isActive && onSaleAtNewPrice) QL_CHECK(RefuseTakenPrice(conn, rate, *id));
    return SaveRecordMembers(conn, rate, carried, options_.now());
  });
  if (!updated) {
    return web::WriteFailure(res, updated.error(), "admin: failed to update timer rate", "failed to update rate",
                             {{"id", *id}});
  }
  // A failed re-read answers the row as it was before the update.
  auto stored = SelectRecord<TimerRate>(db_, "WHERE id = ?", {ToSql(*id)});
  DefaultLog().Info("admin: timer rate updated", {{"id", *id}});
  web::writeJSON(res, 200, ToJson(stored && *stored ? **stored : before));
}

void AdminHandler::DeleteTimerRate(web::Request& req, web::Response& res) {
  auto id = PathID(req, res, "invalid rate ID");
  if (!id) return;
  auto deleted = db_.Exec("DELETE FROM timer_rates WHERE id = ?", {ToSql(*id)});
  if (!deleted) {
    return web::WriteFailure(res, deleted.error(), "admin: failed to delete timer rate", "failed to delete rate",
                             {{"id", *id}});
  }
  if (*deleted == 0) return web::WriteError(res, 404, "rate not found");
  DefaultLog().Info("admin: timer rate deleted", {{"id", *id}});
  WriteSuccess(res);
}

namespace {

// The vouchers a request's "used" and "batch_id" filters choose, as a WHERE
// clause (empty for all) and its parameters.
std::pair<std::string, SqlParams> VoucherFilter(const web::Request& req) {
  std::string where;
  SqlParams params;
  if (const std::string used = req.Query("used"); !used.empty()) {
    where += "is_used = ?";
    params.push_back(ToSql(used == "true"));
  }
  if (const std::string batch = req.Query("batch_id"); !batch.empty()) {
    where += std::string(where.empty() ? "" : " AND ") + "batch_id = ?";
    params.push_back(ToSql(batch));
  }
  if (!where.empty()) where = "WHERE " + where;
  return {where, params};
}

}  // namespace

void AdminHandler::ListVouchers(web::Request& req, web::Response& res) {
  const Pagination page = parsePagination(req);
  const auto [where, params] = VoucherFilter(req);

  const int64_t total = CountOrZero(db_, "SELECT COUNT(*) FROM vouchers " + where, params);
  SqlParams page_params = params;
  page_params.push_back(ToSql(page.limit));
  page_params.push_back(ToSql(page.Offset()));
  auto vouchers = SelectRecords<Voucher>(db_, where + " ORDER BY created_at DESC LIMIT ? OFFSET ?", page_params);
  if (!vouchers) {
    return web::WriteFailure(res, vouchers.error(), "admin: failed to list vouchers", "failed to list vouchers");
  }
  web::writeJSON(res, 200, PageAnswer("vouchers", JsonList(*vouchers), total, page));
}

void AdminHandler::VoucherCards(web::Request& req, web::Response& res) {
  if (req.Query("batch_id").empty()) return web::WriteError(res, 400, "Choose a batch of vouchers to print.");
  const auto [where, params] = VoucherFilter(req);
  auto vouchers = SelectRecords<Voucher>(db_, where + " ORDER BY id", params);
  if (!vouchers) {
    return web::WriteFailure(res, vouchers.error(), "admin: failed to list vouchers", "failed to list vouchers");
  }
  const ConfigData config = config_.Snapshot();
  const std::string lan_ip = config.Network.LAN.IP.empty() ? "10.0.0.1" : config.Network.LAN.IP;
  const std::string portal = "http://" + lan_ip + "/";
  Json cards = Json::array();
  for (const Voucher& v : *vouchers) {
    // Scanned, it opens the portal with the code already typed in.
    const std::string link = portal + "?voucher=" + v.code;
    auto qr = QrSvg(link);
    if (!qr) return web::WriteFailure(res, qr.error(), "admin: failed to draw a voucher's QR code", "failed to draw QR code");
    Json card = ToJson(v);
    card["link"] = link;
    card["qr"] = std::move(*qr);
    cards.push_back(std::move(card));
  }
  // Joining the Wi-Fi by camera needs its pass phrase; an open one is joined by name.
  Json wifi_qr = nullptr;
  const auto& hotspot = config.Network.Hotspot;
  if (!hotspot.SSID.empty() && !hotspot.Password.empty()) {
    auto qr = QrSvg(WifiJoinText(hotspot.SSID, hotspot.Password));
    if (!qr) return web::WriteFailure(res, qr.error(), "admin: failed to draw the Wi-Fi QR code", "failed to draw QR code");
    wifi_qr = std::move(*qr);
  }
  web::writeJSON(res, 200,
                 SortedDict({{"cards", std::move(cards)}, {"portal", portal}, {"ssid", hotspot.SSID}, {"wifiQr", wifi_qr}}));
}

void AdminHandler::ListVoucherBatches(web::Request&, web::Response& res) {
  // A batch is made in one request with one duration, price and limit, so
  // its first voucher speaks for all of them.
  Json batches = Json::array();
  auto read = db_.Query(
      "SELECT batch_id, COUNT(*), SUM(CASE WHEN is_used THEN 0 ELSE 1 END), MIN(duration_mins), MIN(price_pesos), "
      "MIN(data_limit_mb), MIN(created_at) FROM vouchers WHERE batch_id IS NOT NULL AND batch_id <> '' "
      "GROUP BY batch_id ORDER BY MIN(created_at) DESC, MIN(id) DESC LIMIT ?",
      {ToSql(kMaxListedBatches)}, [&](const Row& row) {
        batches.push_back(SortedDict({{"batchId", row.Text(0)},
                                      {"count", row.Int(1)},
                                      {"unused", row.Int(2)},
                                      {"durationMins", row.Int(3)},
                                      {"pricePesos", row.Real(4)},
                                      {"dataLimitMb", row.IsNull(5) ? Json(nullptr) : Json(row.Int(5))},
                                      {"createdAt", row.TimeAt(6).Rfc3339()}}));
        return true;
      });
  if (!read) {
    return web::WriteFailure(res, read.error(), "admin: failed to list voucher batches",
                             "failed to list voucher batches");
  }
  web::writeJSON(res, 200, batches);
}

void AdminHandler::GenerateVouchers(web::Request& req, web::Response& res) {
  int64_t count = 0;
  Voucher proto;
  JsonBody body(req.body);
  body.Int("count", count);
  body.Int("durationMins", proto.durationMins);
  body.Number("pricePesos", proto.pricePesos);
  body.OptInt("dataLimitMb", proto.dataLimitMb);
  body.OptInt("speedLimitKbps", proto.speedLimitKbps);
  if (!body.ok()) return WriteInvalidBody(res);
  if (count < 1 || count > kMaxVoucherBatch) return web::WriteError(res, 400, "count must be between 1 and 500");
  if (proto.durationMins < 1) return web::WriteError(res, 400, "duration is required");
  if (proto.pricePesos < 0) return web::WriteError(res, 400, "price cannot be negative");
  if (proto.durationMins > kMaxMinutes) return web::WriteError(res, 400, "duration must be between 1 and 525600 minutes");
  if (!(proto.pricePesos <= kMaxPesos)) return web::WriteError(res, 400, "price must be at most 100000 pesos");
  if (auto wrong = LimitsError(proto.dataLimitMb, proto.speedLimitKbps)) return web::WriteError(res, 400, *wrong);

  proto.batchId = GenerateUUID();
  std::vector<Voucher> vouchers(static_cast<size_t>(count), proto);
  for (auto& v : vouchers) {
    auto code = GenerateVoucherCode(kVoucherCodeLength);
    if (!code) {
      return web::WriteFailure(res, code.error(), "admin: failed to generate voucher code",
                               "failed to generate codes");
    }
    v.code = std::move(*code);
  }

  // One transaction: a duplicate code (unique index) fails the whole batch.
  const Time now = options_.now();
  auto saved = db_.Transaction([&](Connection& conn) -> Result<void> {
    for (auto& v : vouchers) QL_CHECK(InsertRecord(conn, v, now));
    return {};
  });
  if (!saved) {
    return web::WriteFailure(res, saved.error(), "admin: failed to save vouchers", "failed to save vouchers");
  }
  DefaultLog().Info("admin: vouchers generated", {{"count", count}, {"batchId", proto.batchId}});
  web::writeJSON(res, 201, SortedDict({{"batchId", proto.batchId}, {"count", count}, {"vouchers", JsonList(vouchers)}}));
}

void AdminHandler::RevokeVoucher(web::Request& req, web::Response& res) {
  auto id = PathID(req, res, "invalid voucher ID");
  if (!id) return;
  auto voucher = SelectRecord<Voucher>(db_, "WHERE id = ?", {ToSql(*id)});
  if (!voucher || !*voucher) return web::WriteError(res, 404, "voucher not found");
  if ((*voucher)->isUsed) return web::WriteError(res, 409, "voucher is already used");

  // Conditional on still being unused: a customer redeeming the code at this
  // moment keeps the redemption rather than having it overwritten.
  auto revoked = db_.Exec("UPDATE vouchers SET is_used = ?, used_at = ?, used_by_mac = ? WHERE id = ? AND is_used = ?",
                          {ToSql(true), ToSql(options_.now()), ToSql(""), ToSql(*id), ToSql(false)});
  if (!revoked) {
    return web::WriteFailure(res, revoked.error(), "admin: failed to revoke voucher", "failed to revoke voucher",
                             {{"id", *id}});
  }
  if (*revoked == 0) return web::WriteError(res, 409, "voucher is already used");
  DefaultLog().Info("admin: voucher revoked", {{"id", *id}, {"code", (*voucher)->code}});
  WriteSuccess(res);
}

void AdminHandler::SalesReport(web::Request& req, web::Response& res) {
  std::string period = req.Query("period");
  if (period.empty()) period = "today";
  auto start = PeriodStart(period, options_.now());
  if (!start) {
    return web::WriteError(res, 400, "invalid period; use today, week, month, year, this-week, this-month or this-year");
  }

  auto rows = SalesSince(db_, *start);
  if (!rows) {
    return web::WriteFailure(res, rows.error(), "admin: failed to fetch sales data", "failed to fetch sales");
  }
  double income = 0, data_mb = 0;
  int64_t sessions = 0;
  for (const auto& r : *rows) income += r.totalIncome, sessions += r.totalSessions, data_mb += r.totalDataMb;
  web::writeJSON(res, 200,
                 SortedDict({{"period", period},
                             {"startDate", *start},
                             {"data", JsonList(*rows)},
                             {"totalIncome", income},
                             {"totalDataMb", data_mb},
                             {"totalSessions", sessions}}));
}

void AdminHandler::Dashboard(web::Request&, web::Response& res) {
  const Time now = options_.now();
  const int64_t active = CountOrZero(db_, "SELECT COUNT(*) FROM sessions WHERE is_active = ?", {ToSql(true)});
  // The stored local date, not DATE(): that would count early-morning sales
  // on the previous (UTC) day.
  const double revenue = NumberOrZero(
      db_, "SELECT COALESCE(SUM(amount_pesos), 0) FROM transactions WHERE " + LocalDateOf("created_at") +
               " = ? AND status = ?",
      {ToSql(now.LocalDate()), ToSql("completed")});
  const int64_t clients = CountOrZero(db_, std::string("SELECT COUNT(*) FROM clients ") + kCustomerClients);
  auto chart = SalesSince(db_, DateText(year_month_day(sys_days(LocalDay(now)) - days(7))));

  std::string warning;
  if (auto status = network_.GetStatus(); status && status->uniqueMacCount <= 1 && status->clientCount >= 2) {
    warning = kAPWarning;
  }
  web::writeJSON(res, 200,
                 SortedDict({{"activeSessions", active},
                             {"todayRevenue", revenue},
                             {"totalClients", clients},
                             {"revenueChart", chart ? JsonList(*chart) : Json::array()},
                             {"apWarning", warning},
                             {"coinBox", CoinBoxSummary(db_)},
                             {"storage", options_.storage ? options_.storage() : Json(nullptr)},
                             {"fleet", options_.fleet ? options_.fleet() : Json(nullptr)}}));
}

}  // namespace quenlark::admin
