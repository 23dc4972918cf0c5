#include "core/time_zone.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/thread_annotations.h"

namespace quenlark {
namespace {

// IANA names are short; anything longer is not one.
constexpr size_t kMaxZoneNameLength = 64;

bool IsZoneNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '+' || c == '/';
}

// A relative path that cannot leave the directory: no dots at all (so no
// ".."), no leading or trailing '/', no empty part.
bool HasZoneNameShape(std::string_view name) {
  if (name.empty() || name.size() > kMaxZoneNameLength) return false;
  if (name.front() == '/' || name.back() == '/' || name.find("//") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), IsZoneNameChar);
}

bool IsZoneFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == "TZif";
}

bool IsKnownTimeZone(std::string_view name, const std::filesystem::path& zoneinfo_dir) {
  return HasZoneNameShape(name) && IsZoneFile(zoneinfo_dir / name);
}

// The environment and the C library's zone state are the process's; this
// lock keeps two changes from interleaving their setenv and tzset.
Mutex zone_mu;

}  // namespace

Result<void> ValidateTimeZone(std::string_view name, const std::filesystem::path& zoneinfo_dir) {
  if (name.empty()) return Fail("time zone is required", ErrorKind::kInvalid);
  if (!IsKnownTimeZone(name, zoneinfo_dir)) {
    return Fail("unknown time zone: " + std::string(name), ErrorKind::kInvalid);
  }
  return {};
}

Result<void> SetLocalTimeZone(std::string_view name, const std::filesystem::path& zoneinfo_dir) {
  QL_CHECK(ValidateTimeZone(name, zoneinfo_dir));
  // The file's full path (the leading ':' is the C library's form for a
  // zone file): the same file that was checked, whatever TZDIR says.
  const std::string tz = ":" + (zoneinfo_dir / name).string();
  MutexLock lock(zone_mu);
  if (::setenv("TZ", tz.c_str(), 1) != 0) return Fail("set time zone " + std::string(name) + ": setenv failed");
  // localtime_r reads TZ only once; tzset makes it read the new value.
  ::tzset();
  return {};
}

void KeepSystemTimeZone() {
  MutexLock lock(zone_mu);
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 1);
  ::tzset();
}

std::vector<std::string> ListTimeZones(const std::filesystem::path& zoneinfo_dir) {
  std::vector<std::string> zones;
  std::ifstream table(zoneinfo_dir / "zone.tab");
  if (!table) return zones;
  zones.emplace_back("UTC");
  // Lines: country code, coordinates, zone name, optional comment; '#' starts a comment line.
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::string code, coordinates, zone;
    if (fields >> code >> coordinates >> zone) zones.push_back(std::move(zone));
  }
  std::erase_if(zones, [&](const std::string& zone) { return !IsKnownTimeZone(zone, zoneinfo_dir); });
  std::sort(zones.begin(), zones.end());
  zones.erase(std::unique(zones.begin(), zones.end()), zones.end());
  return zones;
}

}  // namespace quenlark
