// Start-up's filling of the firewall from the database: every active
// walled-garden and blocked-site address, and every trusted device's MAC,
// goes into its set.
#pragma once

#include <cstdint>

#include "core/database.h"
#include "core/logger.h"
#include "network/firewall.h"

namespace quenlark {

struct AccessListCounts {
  int64_t walledGarden = 0;  // active rows read, with or without an address
  int64_t siteBlocks = 0;
  int64_t trustedDevices = 0;  // rows read
};

// Reads the active rows of walled_gardens, then of site_blocks, and adds each
// non-empty address to the firewall. A failing address is logged on `log`
// (Warn "walled garden load" / "site block load" with "ip" and "error") and
// the next row follows; a failing read counts as no rows. When rows were
// read, logs Info "walled garden loaded" / "site blocks loaded" with "count".
// Then every trusted device's MAC goes into the trusted set (Warn "trusted
// device load" with "mac" and "error"; Info "trusted devices loaded").
// Call after FirewallManager::Init.
AccessListCounts LoadAccessLists(Database& db, FirewallManager& firewall, const Logger& log);

}  // namespace quenlark
