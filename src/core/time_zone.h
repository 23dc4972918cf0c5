// The machine's time zone: the zone of every local time the process computes
// (Time::Now and its offsets, the dates of sales and free time, the stored
// date-time text, the scheduler's minutes, the log's clock), whatever zone
// the board's system is set to.
//
// A zone is an IANA name ("Asia/Manila", "UTC") that is a relative path of
// letters, digits and "_-+/" (no dots, no leading '/', no empty part) naming
// a zone file (one that begins with "TZif") under the zone database
// directory, /usr/share/zoneinfo unless a test passes another.
//
// Thread-safety: SetLocalTimeZone sets the TZ environment variable and
// re-reads it (tzset) under a mutex of its own, so two changes never
// interleave; the C library's local-time conversions (localtime_r) take the
// library's own zone lock and see either the old zone or the new one, never
// a mixture. Call it (or KeepSystemTimeZone) once before any thread starts,
// as main does, so that later changes replace the variable in place instead
// of growing the environment under a reader.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quenlark {

inline constexpr std::string_view kSystemZoneInfoDir = "/usr/share/zoneinfo";

// Success when `name` has the shape above and names a zone file under
// `zoneinfo_dir`. Errors (kind invalid): "time zone is required" for an
// empty name, "unknown time zone: <name>" otherwise.
[[nodiscard]] Result<void> ValidateTimeZone(std::string_view name,
                                            const std::filesystem::path& zoneinfo_dir = kSystemZoneInfoDir);

// Makes `name` the process's local zone, at once. The errors of
// ValidateTimeZone; nothing changes then.
[[nodiscard]] Result<void> SetLocalTimeZone(std::string_view name,
                                            const std::filesystem::path& zoneinfo_dir = kSystemZoneInfoDir);

// Keeps the system's zone as the local one, but through TZ (naming
// /etc/localtime when TZ is not set already), so that a later
// SetLocalTimeZone replaces the variable in place. For the start, before any
// thread, when the configured zone cannot be used.
void KeepSystemTimeZone();

// The zones an owner picks from: the zone database's country table
// (zone.tab) and "UTC", known zones only, sorted, each once. Empty when the
// table cannot be read.
std::vector<std::string> ListTimeZones(const std::filesystem::path& zoneinfo_dir = kSystemZoneInfoDir);

}  // namespace quenlark
