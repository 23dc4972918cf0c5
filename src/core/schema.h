// The schema's life at start: migration (create missing tables, add missing
// columns, indexes and foreign keys, never drop), seeding of a fresh
// database, and the key/value settings store.
#pragma once

#include <string>
#include <string_view>

#include "core/config.h"
#include "core/database.h"
#include "core/logger.h"
#include "core/result.h"

namespace quenlark {

// Brings the schema up to date; returns the first error.
[[nodiscard]] Result<void> autoMigrate(Database& db);

// With an empty rate table: inserts the five default rates and copies the
// machine name and time zone into the settings. Failures are ignored.
void seedDefaults(Database& db, const ConfigData& config, const Logger& main_log);

// The value of a setting; empty text when the key was never written.
[[nodiscard]] Result<std::string> GetSetting(Database& db, std::string_view key);
// Inserts or updates a setting (value and category).
[[nodiscard]] Result<void> SetSetting(Database& db, std::string_view key, std::string_view value,
                                      std::string_view category);
// True until `first_boot_complete` reads as true; a failed read counts as first boot.
bool IsFirstBoot(Database& db);

// Boolean text: "1","t","T","TRUE","true","True" / "0","f","F","FALSE","false","False".
// nullopt for anything else.
std::optional<bool> ParseBoolText(std::string_view text);

}  // namespace quenlark
