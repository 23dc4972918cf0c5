// Zone names checked against a zone database (the system's, and a small one
// in a temporary directory), and the process's local times moving with the
// configured zone while the process itself was started at UTC.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/time.h"
#include "core/time_zone.h"
#include "support/process_zone.h"
#include "support/temp_dir.h"

namespace quenlark {
namespace {

using testing::ProcessZone;
using testing::TempDir;

// 2024-03-05 15:30:00 UTC: 23:30 the same day in Manila.
constexpr int64_t kAfternoonUtcNanos = 1'709'652'600'000'000'000;

constexpr std::string_view kZoneFileMagic = "TZif2";

TEST(ValidateTimeZone, TheSystemDatabase) {
  struct Case {
    std::string name;
    std::string error;  // empty: valid
  } cases[] = {
      {"Asia/Manila", ""},
      {"UTC", ""},
      {"America/Argentina/Buenos_Aires", ""},
      {"Etc/GMT-8", ""},
      {"", "time zone is required"},
      {"Mars/Olympus", "unknown time zone: Mars/Olympus"},
      {"asia/manila", "unknown time zone: asia/manila"},
      {"../etc/passwd", "unknown time zone: ../etc/passwd"},
      {"Asia/../Asia/Manila", "unknown time zone: Asia/../Asia/Manila"},
      {"/usr/share/zoneinfo/Asia/Manila", "unknown time zone: /usr/share/zoneinfo/Asia/Manila"},
      {"Asia", "unknown time zone: Asia"},                // a directory
      {"Asia/", "unknown time zone: Asia/"},
      {"zone.tab", "unknown time zone: zone.tab"},        // a file, not a zone
      {"leapseconds", "unknown time zone: leapseconds"},  // a text file
      {"Asia//Manila", "unknown time zone: Asia//Manila"},
      {"Asia/Manila ", "unknown time zone: Asia/Manila "},
      {std::string("Asia/Manila\0x", 13), "unknown time zone: " + std::string("Asia/Manila\0x", 13)},
  };
  for (const auto& c : cases) {
    auto valid = ValidateTimeZone(c.name);
    EXPECT_EQ(valid.has_value(), c.error.empty()) << c.name;
    if (!valid) {
      EXPECT_EQ(valid.error().message(), c.error);
      EXPECT_TRUE(valid.error().Is(ErrorKind::kInvalid)) << c.name;
    }
  }
}

// A zone file just outside the database must stay out of reach, and only
// files that are zone files count.
TEST(ValidateTimeZone, NeverLeavesTheDatabaseDirectory) {
  TempDir dir;
  dir.Write("outside", kZoneFileMagic);
  dir.Write("zoneinfo/Pacific/Test", kZoneFileMagic);
  dir.Write("zoneinfo/NotAZone", "# a comment\n");
  dir.Write("zoneinfo/Empty", "");
  const auto zoneinfo = dir.path() / "zoneinfo";

  EXPECT_TRUE(ValidateTimeZone("Pacific/Test", zoneinfo));
  const std::vector<std::string> refused = {"../outside", "Pacific/../../outside", dir.Path("outside"),
                                            "NotAZone",   "Empty",                 "Pacific"};
  for (const std::string& name : refused) {
    EXPECT_FALSE(ValidateTimeZone(name, zoneinfo)) << name;
    EXPECT_FALSE(SetLocalTimeZone(name, zoneinfo)) << name;
  }
}

TEST(ListTimeZones, TheCountryTableAndUtcThatExistSortedOnce) {
  TempDir dir;
  dir.Write("UTC", kZoneFileMagic);
  dir.Write("Asia/Manila", kZoneFileMagic);
  dir.Write("Asia/Tokyo", kZoneFileMagic);
  dir.Write("Europe/Lisbon", kZoneFileMagic);
  dir.Write("zone.tab",
            "# comments and blank lines are skipped\n\n"
            "PH\t+1435+12100\tAsia/Manila\n"
            "PT\t+3843-00908\tEurope/Lisbon\tPortugal (mainland)\n"
            "JP\t+353916+1394441\tAsia/Tokyo\n"
            "XX\t+0000+00000\tAtlantis/Capital\n"  // no file: left out
            "PH\t+1435+12100\tAsia/Manila\n");
  EXPECT_EQ(ListTimeZones(dir.path()),
            (std::vector<std::string>{"Asia/Manila", "Asia/Tokyo", "Europe/Lisbon", "UTC"}));

  TempDir empty;
  EXPECT_TRUE(ListTimeZones(empty.path()).empty());

  const auto system = ListTimeZones();
  for (const char* zone : {"Asia/Manila", "Asia/Singapore", "UTC"}) {
    EXPECT_NE(std::find(system.begin(), system.end(), zone), system.end()) << zone;
  }
}

// The process was started at UTC; the machine's zone decides its local times.
TEST(SetLocalTimeZone, LocalTimesFollowTheMachinesZoneAtOnce) {
  ProcessZone process("UTC");
  EXPECT_EQ(Time::FromUnixNanos(kAfternoonUtcNanos).DbText(), "2024-03-05 15:30:00+00:00");

  ASSERT_TRUE(SetLocalTimeZone("Asia/Manila"));
  const Time sale = Time::FromUnixNanos(kAfternoonUtcNanos);
  EXPECT_EQ(sale.DbText(), "2024-03-05 23:30:00+08:00");
  EXPECT_EQ(sale.AddSeconds(3600).LocalDate(), "2024-03-06");
  auto parsed = Time::Parse("2024-03-05 23:30:00");  // a wall time without an offset is local
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->UnixNanos(), kAfternoonUtcNanos);

  // A zone with daylight saving: each instant gets the offset it had then.
  ASSERT_TRUE(SetLocalTimeZone("America/New_York"));
  EXPECT_EQ(Time::FromUnixNanos(kAfternoonUtcNanos).DbText(), "2024-03-05 10:30:00-05:00");
  EXPECT_EQ(Time::FromUnixNanos(kAfternoonUtcNanos).AddSeconds(30 * 86400).DbText(), "2024-04-04 11:30:00-04:00");

  // A refused name changes nothing.
  auto refused = SetLocalTimeZone("Mars/Olympus");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown time zone: Mars/Olympus");
  EXPECT_EQ(Time::FromUnixNanos(kAfternoonUtcNanos).OffsetSeconds(), -5 * 3600);
}

}  // namespace
}  // namespace quenlark
