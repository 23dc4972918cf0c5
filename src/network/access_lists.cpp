#include "network/access_lists.h"

#include "core/record_store.h"
#include "core/records.h"

namespace quenlark {
namespace {

template <class Entry>
int64_t LoadList(Database& db, const Logger& log, const char* warn_msg, const char* loaded_msg,
                 const std::function<Result<void>(const std::string&)>& add) {
  auto rows = SelectRecords<Entry>(db, "WHERE is_active = ? ORDER BY id", {ToSql(true)});
  if (!rows) return 0;  // an unreadable list counts as empty
  for (const Entry& row : *rows) {
    if (row.ip.empty()) continue;
    if (auto added = add(row.ip); !added) log.Warn(warn_msg, {{"ip", row.ip}, {"error", added.error().message()}});
  }
  const auto count = static_cast<int64_t>(rows->size());
  if (count > 0) log.Info(loaded_msg, {{"count", count}});
  return count;
}

}  // namespace

AccessListCounts LoadAccessLists(Database& db, FirewallManager& firewall, const Logger& log) {
  AccessListCounts counts;
  counts.walledGarden = LoadList<WalledGarden>(db, log, "walled garden load", "walled garden loaded",
                                               [&](const std::string& ip) { return firewall.AddWalledGardenIP(ip); });
  counts.siteBlocks = LoadList<SiteBlock>(db, log, "site block load", "site blocks loaded",
                                          [&](const std::string& ip) { return firewall.AddBlockedDomainIP(ip); });
  return counts;
}

}  // namespace quenlark
