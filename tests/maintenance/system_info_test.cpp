// Host information from fixture /proc and /sys files and a recorded `df`.
#include <gtest/gtest.h>

#include "maintenance/system_info.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace quenlark::maintenance {
namespace {

using testing::RecordingRunner;
using testing::TempDir;

// A header line followed by the one data line; that second line, without its newline, is what
// diskInfo should hold.
constexpr const char* kDf =
    "Filesystem      Size  Used Avail Use% Mounted on\n/dev/mmcblk0p1   15G  2.1G   12G  15% /\n";

// Each source path points into a fresh directory, so a source the test doesn't write reads as a
// missing file. `dir` must stay declared before `files`, whose initializer calls it.
struct Host {
  TempDir dir;
  RecordingRunner runner;
  HostFiles files{dir.Path("uptime"), dir.Path("meminfo"), dir.Path("temp")};
};

TEST(SystemInfo, ReadsEverySourceIntoTheRecord) {
  Host host;
  host.dir.Write("uptime", "90061.70 170000.10\n");
  host.dir.Write("meminfo", "MemTotal:        1024000 kB\nMemFree:          200000 kB\nMemAvailable:     624000 kB\n");
  host.dir.Write("temp", "45321\n");
  host.runner.OnPrefix("df -h /", kDf);

  const SystemInfo info = CollectSystemInfo(host.files, host.runner, "1.1.0");
  EXPECT_EQ(info.version, "1.1.0");
  // 90061 s is 86400 + 3600 + 60 + 1; the text drops the leftover seconds, while uptimeSecs keeps
  // the fraction.
  EXPECT_EQ(info.uptime, "1d 1h 1m");
  EXPECT_DOUBLE_EQ(info.uptimeSecs, 90061.7);
  EXPECT_EQ(info.memTotal, "1024000 kB");
  // Taken from MemAvailable, not from MemFree's 200000; memUsed follows as 1024000 - 624000 =
  // 400000.
  EXPECT_EQ(info.memFree, "624000 kB");
  EXPECT_EQ(info.memUsed, "400000 kB");
  EXPECT_EQ(info.diskInfo, "/dev/mmcblk0p1   15G  2.1G   12G  15% /");
  EXPECT_EQ(info.cpuTemp, "45.3\u00b0C");
  EXPECT_EQ(info.os, "linux");
  EXPECT_FALSE(info.toolchain.empty());
  EXPECT_EQ(host.runner.Lines(), std::vector<std::string>{"df -h /"});

  // Members in their fixed order.
  std::vector<std::string> keys;
  const Json json = ToJson(info);
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The order isn't alphabetical, so ToJson needs a Json type that keeps insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "uptime", "uptimeSecs", "memTotal", "memFree", "memUsed",
                                            "diskInfo", "cpuTemp", "toolchain", "os", "arch"}));
}

TEST(SystemInfo, FreeMemoryFallsBackToMemFree) {
  // The line may be absent or carry no value; both fall back to MemFree, giving 1000 - 300 = 700
  // used.
  for (const char* available : {"", "MemAvailable:\n"}) {
    Host host;
    host.dir.Write("meminfo", std::string("MemTotal: 1000 kB\nMemFree: 300 kB\n") + available);
    const SystemInfo info = CollectSystemInfo(host.files, host.runner, "1.1.0");
    EXPECT_EQ(info.memFree, "300 kB") << available;
    EXPECT_EQ(info.memUsed, "700 kB") << available;
  }
}

TEST(SystemInfo, FailingSourcesLeaveTheirMembersEmpty) {
  Host host;  // no files at all, df fails
  host.runner.OnPrefix("df", "", "exit status 1");
  const SystemInfo info = CollectSystemInfo(host.files, host.runner, "1.1.0");
  EXPECT_EQ(info.uptime, "");
  EXPECT_EQ(info.uptimeSecs, 0);
  EXPECT_EQ(info.memTotal, "");
  EXPECT_EQ(info.memUsed, "");
  EXPECT_EQ(info.diskInfo, "");
  // A missing file gives "N/A", unlike a file with unreadable content, which gives an empty
  // string.
  EXPECT_EQ(info.cpuTemp, "N/A");
}

TEST(SystemInfo, TemperatureThatIsNoIntegerIsEmpty) {
  // Thousandths of a degree, shown to one decimal. Surrounding blanks are tolerated, but "45.3" is
  // rejected whole instead of being read as 45.
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {{"45321", "45.3\u00b0C"}, {" 38000 \n", "38.0\u00b0C"}, {"-5000", "-5.0\u00b0C"},
               {"45.3", ""},             {"hot", ""},                    {"", ""}};
  for (const auto& c : cases) {
    Host host;
    host.dir.Write("temp", c.content);
    EXPECT_EQ(CollectSystemInfo(host.files, host.runner, "v").cpuTemp, c.want) << c.content;
  }
}

TEST(SystemInfo, DiskNeedsTwoLines) {
  Host host;
  host.runner.OnPrefix("df", "Filesystem Size Used Avail Use% Mounted on\n");
  EXPECT_EQ(CollectSystemInfo(host.files, host.runner, "v").diskInfo, "");
}

TEST(SystemInfo, UptimeAndKilobyteFormats) {
  EXPECT_EQ(FormatUptime(0), "0d 0h 0m");
  EXPECT_EQ(FormatUptime(86400 + 3600 + 60 + 1), "1d 1h 1m");
  // The largest remainders below four days: the format truncates and never rounds up to 4d.
  EXPECT_EQ(FormatUptime(3 * 86400 + 23 * 3600 + 59 * 60 + 59), "3d 23h 59m");
  EXPECT_EQ(ParseKb(" 1024 kB "), 1024);
  EXPECT_EQ(ParseKb("2048 KB"), 2048);
  // Other units yield 0; they are not converted.
  EXPECT_EQ(ParseKb("12 MB"), 0);
  EXPECT_EQ(ParseKb(""), 0);
  // Lines without a colon are skipped, the split is at the first colon, and both sides are
  // trimmed.
  const auto table = ParseMeminfo("A:  1 kB\nno colon here\n B : x:y \n");
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("A"), "1 kB");
  EXPECT_EQ(table.at("B"), "x:y");
}

}  // namespace
}  // namespace quenlark::maintenance
