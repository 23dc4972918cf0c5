/*
 * Gathers the host facts for the information endpoint. CollectSystemInfo passes one SystemInfo
 * through a row of readers, each filling its own fields from a file or from df; a reader that
 * fails leaves the others' results alone, so the caller gets a partial answer instead of an error.
 * ToJson then turns the struct into the reply.
 */
#include "maintenance/system_info.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "core/number.h"
#include "maintenance/file_util.h"

namespace quenlark::maintenance {

namespace {

// Clang is tested first because it defines __GNUC__ too and would otherwise be reported as g++.
std::string_view Toolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

// Fixed when the program is built: a 32-bit ARM build reports "arm" even on a 64-bit machine.
std::string_view Arch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__riscv)
  return "riscv64";
#else
  return "unknown";
#endif
}

void ReadUptime(const std::string& file, SystemInfo& info) {
  auto text = ReadFileText(file);
  if (!text) return;
  std::string_view rest = TrimSpace(*text);
  const std::string_view first = rest.substr(0, rest.find_first_of(" \t\n"));
  double secs = 0;
  const auto [ptr, ec] = std::from_chars(first.data(), first.data() + first.size(), secs);
  // The whole first field must be a number, so "12.5x" is refused and both uptime fields stay as
  // they were.
  if (first.empty() || ec != std::errc() || ptr != first.data() + first.size()) return;
  info.uptimeSecs = secs;
  info.uptime = FormatUptime(static_cast<int64_t>(secs));
}

void ReadMemory(const std::string& file, SystemInfo& info) {
  auto text = ReadFileText(file);
  if (!text) return;
  const auto table = ParseMeminfo(*text);
  const auto value = [&](const char* key) {
    auto it = table.find(key);
    return it == table.end() ? std::string() : it->second;
  };
  info.memTotal = value("MemTotal");
  info.memFree = value("MemAvailable");
  // MemAvailable is preferred because it also counts memory the kernel can reclaim; MemFree stands
  // in where that line is absent.
  if (info.memFree.empty()) info.memFree = value("MemFree");
  const int64_t total = ParseKb(info.memTotal);
  // With 8000 kB in total and 5000 kB free this gives "3000 kB". A total that is missing or
  // unreadable parses as 0 and leaves memUsed unset.
  if (total > 0) info.memUsed = std::to_string(total - ParseKb(info.memFree)) + " kB";
}

void ReadDisk(CommandRunner& runner, SystemInfo& info) {
  auto out = runner.Run("df", {"-h", "/"});
  if (!out) return;
  std::string_view text = TrimSpace(*out);
  const auto first_end = text.find('\n');
  if (first_end == std::string_view::npos) return;
  std::string_view second = text.substr(first_end + 1);
  // df prints a heading first, so the second line is the row for "/"; it is kept whole, columns
  // unsplit.
  info.diskInfo = std::string(second.substr(0, second.find('\n')));
}

void ReadTemperature(const std::string& file, SystemInfo& info) {
  auto text = ReadFileText(file);
  if (!text) {
    info.cpuTemp = "N/A";
    return;
  }
  const auto milli = ParseInteger(TrimSpace(*text));
  if (!milli) return;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f\u00b0C", static_cast<double>(*milli) / 1000.0);
  info.cpuTemp = buffer;
}

}  // namespace

Json ToJson(const SystemInfo& info) {
  Json out = Json::object();
  out["version"] = info.version;
  out["uptime"] = info.uptime;
  out["uptimeSecs"] = info.uptimeSecs;
  out["memTotal"] = info.memTotal;
  out["memFree"] = info.memFree;
  out["memUsed"] = info.memUsed;
  out["diskInfo"] = info.diskInfo;
  out["cpuTemp"] = info.cpuTemp;
  out["toolchain"] = info.toolchain;
  out["os"] = info.os;
  out["arch"] = info.arch;
  return out;
}

SystemInfo CollectSystemInfo(const HostFiles& files, CommandRunner& runner, std::string_view version) {
  SystemInfo info;
  info.version = std::string(version);
  ReadUptime(files.uptime, info);
  ReadMemory(files.meminfo, info);
  ReadDisk(runner, info);
  ReadTemperature(files.thermal, info);
  info.toolchain = std::string(Toolchain());
  info.os = "linux";
  info.arch = std::string(Arch());
  return info;
}

std::string FormatUptime(int64_t seconds) {
  const int64_t days = seconds / 86400;
  // Whole hours less those already counted as days: 93784 seconds are 1 day and 26 - 24 = 2 hours,
  // with 3 minutes left, so "1d 2h 3m".
  const int64_t hours = seconds / 3600 - days * 24;
  const int64_t minutes = (seconds % 3600) / 60;
  return std::to_string(days) + "d " + std::to_string(hours) + "h " + std::to_string(minutes) + "m";
}

std::map<std::string, std::string> ParseMeminfo(std::string_view text) {
  std::map<std::string, std::string> table;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline must empty text here; end + 1 would wrap to 0 and the loop
    // would read the same line for ever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // A repeated key keeps its last value.
    table[std::string(TrimSpace(line.substr(0, colon)))] = std::string(TrimSpace(line.substr(colon + 1)));
  }
  return table;
}

int64_t ParseKb(std::string_view value) {
  value = TrimSpace(value);
  if (value.ends_with(" kB")) value.remove_suffix(3);
  if (value.ends_with(" KB")) value.remove_suffix(3);
  // Text that is not a number counts as 0, which ReadMemory relies on for a missing total.
  return ParseInteger(value).value_or(0);
}

}  // namespace quenlark::maintenance
