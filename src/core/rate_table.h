// Rules of the price list (timer_rates) shared by seeding, the setup wizard
// and the admin API.
//
// Prices are compared to the centavo: 5 and 5.00 are one price. Coins are
// converted by the active rates largest first, so two active rates with one
// price make the second meaningless; every writer refuses that.
//
// Thread-safety: free functions; the Connection ones run on the caller's
// connection (inside its transaction when it has one).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/records.h"
#include "core/result.h"

namespace quenlark {

// A price and the minutes it buys, as seeding and the wizard start from.
struct RatePrice {
  double amountPesos = 0;
  int64_t durationMins = 0;
};

// The rates a fresh database is seeded with; sort order is the position
// counted from 1.
std::span<const RatePrice> SeededRates();

inline constexpr std::string_view kActivePriceTaken = "an active rate with this price already exists";

// The timer_rates row of a starting rate at `position` (its sort order):
// active, no limits, no promotion, the default rate type.
TimerRate StartingRateRow(const RatePrice& rate, int64_t position);

// Same price to the centavo.
bool SamePrice(double a, double b);

// The first price that appears twice in `rates`, or nullopt.
std::optional<double> RepeatedPrice(std::span<const RatePrice> rates);

// "5.00": the price as the owner reads it.
std::string PriceText(double pesos);

// True when timer_rates holds exactly the seeded rows as seeding left them:
// the same prices, minutes and order, active, without limits or promotion,
// and never updated since (updated_at equals created_at).
[[nodiscard]] Result<bool> HoldsOnlySeededRates(Connection& conn);

// True when an active rate of the same kind (a data rate has a data limit
// above zero; coins never mix the kinds) other than `except_id` (0: none)
// has this price.
[[nodiscard]] Result<bool> ActivePriceTaken(Connection& conn, double pesos, bool data_rate = false,
                                            int64_t except_id = 0);

}  // namespace quenlark
