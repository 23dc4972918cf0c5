/*
 * Holds the starting price list and compares prices and stored rows against it. Prices are doubles
 * in pesos, so each comparison goes through whole centavos, in C++ by SamePrice and in SQL by
 * rounding the column the same way.
 */
#include "core/rate_table.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/record_store.h"

namespace quenlark {
namespace {

// The order counts: HoldsOnlySeededRates expects the entries at positions 1 to 5.
constexpr std::array<RatePrice, 5> kSeeded = {{{1, 10}, {2, 20}, {5, 60}, {10, 130}, {20, 300}}};

// Rounding removes floating-point noise: 1.1 * 100 is slightly above 110 and becomes 110.
int64_t Centavos(double pesos) { return std::llround(pesos * 100); }

bool IsAsSeeded(const TimerRate& row, const RatePrice& seeded, int64_t position) {
  // The timestamps must match too, so a row whose updatedAt has moved on no longer counts as
  // seeded, even with its old values back.
  return SamePrice(row.amountPesos, seeded.amountPesos) && row.durationMins == seeded.durationMins &&
         row.sortOrder == position && row.isActive && !row.dataLimitMb && !row.speedLimitKbps &&
         row.rateType == "time" && !row.isPromo && row.promoLabel.empty() && row.updatedAt == row.createdAt;
}

}  // namespace

std::span<const RatePrice> SeededRates() { return kSeeded; }

TimerRate StartingRateRow(const RatePrice& rate, int64_t position) {
  TimerRate row;
  row.amountPesos = rate.amountPesos;
  row.durationMins = rate.durationMins;
  row.sortOrder = position;
  row.isActive = true;
  return row;
}

bool SamePrice(double a, double b) { return Centavos(a) == Centavos(b); }

std::optional<double> RepeatedPrice(std::span<const RatePrice> rates) {
  for (size_t i = 0; i < rates.size(); ++i) {
    for (size_t j = i + 1; j < rates.size(); ++j) {
      if (SamePrice(rates[i].amountPesos, rates[j].amountPesos)) return rates[i].amountPesos;
    }
  }
  return std::nullopt;
}

std::string PriceText(double pesos) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", pesos);
  return text;
}

Result<bool> HoldsOnlySeededRates(Connection& conn) {
  const std::vector<TimerRate> rows = QL_TRY(SelectRecords<TimerRate>(conn, "ORDER BY sort_order, id"));
  // Equal sizes also make indexing kSeeded by row safe.
  if (rows.size() != kSeeded.size()) return false;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!IsAsSeeded(rows[i], kSeeded[i], static_cast<int64_t>(i + 1))) return false;
  }
  return true;
}

Result<bool> ActivePriceTaken(Connection& conn, double pesos, bool data_rate, int64_t except_id) {
  // Only active rows of the same kind clash, so a time rate and a data rate may share a price; a
  // NULL data limit counts as a time rate. `except_id` leaves out one row, such as the one being
  // edited.
  const auto count = QL_TRY(conn.QueryValue(
      "SELECT COUNT(*) FROM timer_rates WHERE is_active = ? AND id <> ? AND ROUND(amount_pesos * 100) = ? AND "
      "(COALESCE(data_limit_mb, 0) > 0) = ?",
      {ToSql(true), ToSql(except_id), ToSql(Centavos(pesos)), ToSql(data_rate)}));
  return count && std::get<int64_t>(*count) > 0;
}

}  // namespace quenlark
