// Structured loggers with one call shape:
//   log.Info("billing: coin accumulated", {{"mac", mac}, {"total", 5.0}});
// Two formats: JSON lines (the main logger, standard output) and text lines
// "YYYY/MM/DD HH:MM:SS LEVEL message key=value ..." (the default logger,
// standard error). Each line is written whole with a single write, so lines
// of different threads never interleave. All methods are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenlark {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

std::string_view LogLevelName(LogLevel level);  // "DEBUG", "INFO", "WARN", "ERROR"

// One attribute value: text, integer, number, boolean or a list of texts.
class LogValue {
 public:
  using Variant = std::variant<std::string, int64_t, uint64_t, double, bool, std::vector<std::string>>;

  LogValue(std::string_view v) : v_(std::string(v)) {}
  LogValue(const std::string& v) : v_(v) {}
  LogValue(const char* v) : v_(std::string(v)) {}
  LogValue(std::vector<std::string> v) : v_(std::move(v)) {}
  LogValue(bool v) : v_(v) {}
  LogValue(double v) : v_(v) {}
  LogValue(float v) : v_(static_cast<double>(v)) {}
  LogValue(int v) : v_(static_cast<int64_t>(v)) {}
  LogValue(long v) : v_(static_cast<int64_t>(v)) {}
  LogValue(long long v) : v_(static_cast<int64_t>(v)) {}
  LogValue(unsigned v) : v_(static_cast<uint64_t>(v)) {}
  LogValue(unsigned long v) : v_(static_cast<uint64_t>(v)) {}
  LogValue(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}

  const Variant& value() const { return v_; }

 private:
  Variant v_;
};

struct LogAttr {
  std::string_view key;
  LogValue value;
};

// The attributes of one line: a braced list at a call site, or a span that a
// helper built (one that appends attributes of its own).
class LogAttrs {
 public:
  LogAttrs() = default;
  LogAttrs(std::initializer_list<LogAttr> list) : items_(list.begin(), list.size()) {}
  LogAttrs(std::span<const LogAttr> items) : items_(items) {}

  const LogAttr* begin() const { return items_.data(); }
  const LogAttr* end() const { return items_.data() + items_.size(); }
  size_t size() const { return items_.size(); }

 private:
  std::span<const LogAttr> items_;
};

enum class LogFormat { kJson, kText };

class Logger {
 public:
  // Receives each finished line, newline included.
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `now` paces Repeated (the steady clock when empty; tests pass their own).
  Logger(LogFormat format, LogLevel min_level, Sink sink, Clock now = {});

  // A logger writing to a file descriptor (1 = standard output, 2 = standard error).
  static std::shared_ptr<Logger> ToFd(LogFormat format, LogLevel min_level, int fd);

  void Log(LogLevel level, std::string_view msg, LogAttrs attrs = {}) const;
  void Debug(std::string_view msg, LogAttrs attrs = {}) const { Log(LogLevel::kDebug, msg, attrs); }
  void Info(std::string_view msg, LogAttrs attrs = {}) const { Log(LogLevel::kInfo, msg, attrs); }
  void Warn(std::string_view msg, LogAttrs attrs = {}) const { Log(LogLevel::kWarn, msg, attrs); }
  void Error(std::string_view msg, LogAttrs attrs = {}) const { Log(LogLevel::kError, msg, attrs); }

  // For failures that can repeat without bound (a connection flood, a
  // command failing again and again): the first of identical lines (same
  // message and attributes) is written, then at most one per
  // kRepeatInterval, followed by "repeated", how many of them were held back
  // since the previous one. Lines that differ are each written. Held-back
  // lines are only counted, never written later.
  static constexpr std::chrono::seconds kRepeatInterval{10};
  void Repeated(LogLevel level, std::string_view msg, LogAttrs attrs = {}) const;

  bool Enabled(LogLevel level) const { return level >= min_level_; }
  LogFormat format() const { return format_; }
  // A logger with the same format and output and another minimum level.
  std::shared_ptr<Logger> WithLevel(LogLevel min_level) const;

  // Formats one line (exposed for tests).
  std::string Format(LogLevel level, std::string_view msg, LogAttrs attrs) const;

 private:
  struct Repeats;

  LogFormat format_;
  LogLevel min_level_;
  Sink sink_;
  Clock now_;
  std::shared_ptr<Repeats> repeats_;
};

// The process-wide default logger (text, standard error, Info and above):
// the one deliberate global. Tests may replace it to capture lines.
const Logger& DefaultLog();
void SetDefaultLog(std::shared_ptr<Logger> logger);

}  // namespace quenlark
