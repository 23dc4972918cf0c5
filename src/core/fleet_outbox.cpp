/*
 * Builds events as rows and inserts them on the caller's connection, so they commit or roll back
 * with its transaction.
 */
#include "core/fleet_outbox.h"

#include "core/record_store.h"
#include "core/records.h"
#include "core/tokens.h"

namespace quenlark {

Json FleetSaleData(std::string_view kind, double pesos, int64_t minutes, int64_t data_mb) {
  return SortedDict({{"kind", std::string(kind)}, {"pesos", pesos}, {"minutes", minutes}, {"dataMb", data_mb}});
}

Result<void> RecordFleetEvent(Connection& conn, std::string_view type, const Json& data, Time now) {
  FleetOutboxEvent event{.eventId = GenerateUUID(), .type = std::string(type), .data = data.dump()};
  // Returning a failed insert lets Database::Transaction undo the reported change as well.
  QL_CHECK_WRAP("record fleet event", InsertRecord(conn, event, now));
  return {};
}

}  // namespace quenlark
