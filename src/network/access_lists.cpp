/*
 * Copies the stored access lists into the firewall's sets, one table after another through a
 * shared template that differs only in record type, field, query and firewall call. No failure
 * stops the loading; problems with single entries end up in the log.
 */
#include "network/access_lists.h"

#include "core/record_store.h"
#include "core/records.h"

namespace quenlark {
namespace {

// Adds each row's value (`field`, logged under `key`) that is not empty.
template <class Entry>
int64_t LoadList(Database& db, const Logger& log, const char* warn_msg, const char* loaded_msg, std::string Entry::*field,
                 const char* key, const std::string& where, const std::vector<SqlValue>& args,
                 const std::function<Result<void>(const std::string&)>& add) {
  auto rows = SelectRecords<Entry>(db, where, args);
  if (!rows) return 0;  // an unreadable list counts as empty
  for (const Entry& row : *rows) {
    const std::string& value = row.*field;
    if (value.empty()) continue;
    // A refused entry costs only itself, so one bad address cannot keep the later ones out.
    if (auto added = add(value); !added) log.Warn(warn_msg, {{key, value}, {"error", added.error().message()}});
  }
  // Counts rows read, not entries added: of 5 rows with one empty and one refused value, 3 are
  // added but 5 is logged and returned.
  const auto count = static_cast<int64_t>(rows->size());
  if (count > 0) log.Info(loaded_msg, {{"count", count}});
  return count;
}

}  // namespace

AccessListCounts LoadAccessLists(Database& db, FirewallManager& firewall, const Logger& log) {
  AccessListCounts counts;
  const std::string active = "WHERE is_active = ? ORDER BY id";
  counts.walledGarden =
      LoadList<WalledGarden>(db, log, "walled garden load", "walled garden loaded", &WalledGarden::ip, "ip", active,
                             {ToSql(true)}, [&](const std::string& ip) { return firewall.AddWalledGardenIP(ip); });
  counts.siteBlocks =
      LoadList<SiteBlock>(db, log, "site block load", "site blocks loaded", &SiteBlock::ip, "ip", active,
                          {ToSql(true)}, [&](const std::string& ip) { return firewall.AddBlockedDomainIP(ip); });
  // Unlike the two lists above, this query has no is_active condition, so it takes no arguments.
  counts.trustedDevices =
      LoadList<TrustedDevice>(db, log, "trusted device load", "trusted devices loaded", &TrustedDevice::mac, "mac",
                              "ORDER BY id", {}, [&](const std::string& mac) { return firewall.AddTrustedMAC(mac); });
  return counts;
}

}  // namespace quenlark
