// Host information for the owner's system page: uptime, memory, disk,
// processor temperature and what the program was built with. Every source
// is read on its own; one that fails leaves its members empty (or zero, or
// "N/A" for the temperature) and never fails the whole.
//
// Thread-safety: no shared state; the runner must be safe to call from the
// calling thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/json_text.h"

namespace quenlark::maintenance {

// Where the host's facts are read (production: "/proc/uptime",
// "/proc/meminfo", "/sys/class/thermal/thermal_zone0/temp").
struct HostFiles {
  std::string uptime = "/proc/uptime";
  std::string meminfo = "/proc/meminfo";
  std::string thermal = "/sys/class/thermal/thermal_zone0/temp";
};

struct SystemInfo {
  std::string version;
  std::string uptime;   // "1d 1h 1m"; empty when unreadable
  double uptimeSecs = 0;
  std::string memTotal;  // as printed, e.g. "1024 kB"
  std::string memFree;   // MemAvailable, else MemFree
  std::string memUsed;   // "%d kB"; empty unless the total is above 0
  std::string diskInfo;  // second line of `df -h /`
  std::string cpuTemp;   // "45.3°C", "N/A" when unreadable, empty when not an integer
  std::string toolchain; // compiler that built the program
  std::string os;        // "linux"
  std::string arch;      // processor architecture of this build
};

// The members in declared order.
Json ToJson(const SystemInfo& info);

// Collects the record; `runner` runs `df -h /`.
SystemInfo CollectSystemInfo(const HostFiles& files, CommandRunner& runner, std::string_view version);

// "%dd %dh %dm" of whole seconds.
std::string FormatUptime(int64_t seconds);

// key: value lines, both trimmed; lines without ":" ignored.
std::map<std::string, std::string> ParseMeminfo(std::string_view text);

// "1024 kB" -> 1024 (a trailing " kB" or " KB" removed); 0 when unparsable.
int64_t ParseKb(std::string_view value);

}  // namespace quenlark::maintenance
