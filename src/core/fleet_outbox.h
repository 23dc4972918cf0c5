// The fleet's outbox: events for the owner's broker are written here in the
// same transaction as what they report (a sale, a collection), so that a
// crash can never keep one and lose the other. The fleet link reads them in
// id order and deletes each once the broker has acknowledged it.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/database.h"
#include "core/json_text.h"
#include "core/result.h"
#include "core/time.h"

namespace quenlark {

// Event types, as published.
namespace fleet_event {
inline constexpr std::string_view kSale = "sale";              // data: kind, pesos, minutes, dataMb
inline constexpr std::string_view kUnclaimedCoin = "unclaimed_coin";  // data: pesos
inline constexpr std::string_view kCollection = "collection";  // data: expectedPesos, countedPesos
inline constexpr std::string_view kStorageFull = "storage_full";
inline constexpr std::string_view kStorageRecovered = "storage_recovered";
inline constexpr std::string_view kCrashRestart = "restart_after_crash";
inline constexpr std::string_view kUpdateInstalled = "update_installed";
}  // namespace fleet_event

// A sale's data: {"kind", "pesos", "minutes", "dataMb"}.
Json FleetSaleData(std::string_view kind, double pesos, int64_t minutes, int64_t data_mb);

// Adds one event (a fresh unique id, `now` as its time) on `conn`, which is
// normally inside the transaction of what the event reports.
[[nodiscard]] Result<void> RecordFleetEvent(Connection& conn, std::string_view type, const Json& data, Time now);

}  // namespace quenlark
