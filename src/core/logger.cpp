/*
 * Turns a message and its attributes into one finished line, JSON or text, and hands it to a sink
 * callback. Log drops lines below the minimum level before Format does any work; Repeated first
 * consults a mutex-guarded table of recent lines, then goes through Log with a count added. The
 * JSON value writer also builds the keys of that table, so changing its output can change which
 * lines count as identical. The default logger sits in one shared slot that is read and swapped
 * atomically.
 */
#include "core/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "core/hex.h"
#include "core/json_text.h"
#include "core/thread_annotations.h"
#include "core/time.h"

namespace quenlark {
namespace {

void AppendJsonValue(std::string& out, const LogValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          AppendJsonNumber(out, v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            AppendJsonString(out, v[i]);
          }
          out += ']';
        } else {
          // Only the two 64-bit integer alternatives get here; a new type in the variant would
          // fall in too and needs its own branch unless std::to_string suits it.
          out += std::to_string(v);
        }
      },
      value.value());
}

bool NeedsQuoting(std::string_view s) {
  // An empty value is written as "" so that key= is not left dangling.
  if (s.empty()) return true;
  // Unsigned, so UTF-8 bytes from 0x80 up compare above the space and stay unquoted; as signed
  // chars they would be negative and force quotes.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (!NeedsQuoting(s)) {
    out += s;
    return;
  }
  // Quoted with JSON-style escapes, so a value never breaks the line.
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          AppendHexByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendTextValue(std::string& out, const LogValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendTextString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          AppendJsonNumber(out, v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          // The list is joined first and quoted as a whole: a and b give "[a b]" in quotes because
          // of the space, while a lone a gives a bare [a].
          std::string list = "[";
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) list += ' ';
            list += v[i];
          }
          list += ']';
          AppendTextString(out, list);
        } else {
          out += std::to_string(v);
        }
      },
      value.value());
}

void WriteAll(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again; on other
      // errors the rest of the line is dropped and the caller is not told.
      if (errno == EINTR) continue;
      return;
    }
    // After a short write, say 60 of 100 bytes, the loop goes on with the remaining 40.
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::shared_ptr<Logger>& DefaultLogSlot() {
  // Built on first use, so code running during static initialisation can already log.
  static std::shared_ptr<Logger> slot = Logger::ToFd(LogFormat::kText, LogLevel::kInfo, 2);
  return slot;
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "INFO";
}

// Per line (message and attributes): when it was last written and how many
// were held back since.
struct Logger::Repeats {
  struct Entry {
    std::chrono::steady_clock::time_point written;
    uint64_t held = 0;
  };
  // Repeats are few distinct lines many times over, so the map stays small;
  // the cap is a guard, not a policy.
  static constexpr size_t kMaxMessages = 256;
  Mutex mu;
  std::unordered_map<std::string, Entry> entries QL_GUARDED_BY(mu);
};

Logger::Logger(LogFormat format, LogLevel min_level, Sink sink, Clock now)
    : format_(format),
      min_level_(min_level),
      sink_(std::move(sink)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      repeats_(std::make_shared<Repeats>()) {}

void Logger::Repeated(LogLevel level, std::string_view msg, LogAttrs attrs) const {
  if (!Enabled(level)) return;
  const auto now = now_();
  std::string key(msg);
  // Values go in as JSON, so the text "5" and the number 5 make different keys. The level is not
  // part of the key.
  for (const LogAttr& attr : attrs) {
    key.append("\n").append(attr.key).append("=");
    AppendJsonValue(key, attr.value);
  }
  uint64_t held = 0;
  {
    MutexLock lock(repeats_->mu);
    auto& entries = repeats_->entries;
    auto found = entries.find(key);
    if (found != entries.end()) {
      // With a line written at 0 s, repeats at 3 s and 7 s are only counted; one at 12 s is
      // written with repeated=2 and starts a new interval.
      if (now - found->second.written < kRepeatInterval) {
        ++found->second.held;
        return;
      }
      held = found->second.held;
      found->second = {now, 0};
    } else {
      // Clearing forgets the held counts too, so each known line is written at once when it next
      // occurs, with repeated=0.
      if (entries.size() >= Repeats::kMaxMessages) entries.clear();
      entries.emplace(std::move(key), Repeats::Entry{now, 0});
    }
  }
  // The lock is released by now, so a slow sink does not block other threads in Repeated.
  const LogValue count(held);
  std::vector<LogAttr> with_count(attrs.begin(), attrs.end());
  with_count.emplace_back("repeated", count);
  Log(level, msg, std::span<const LogAttr>(with_count));
}

std::shared_ptr<Logger> Logger::ToFd(LogFormat format, LogLevel min_level, int fd) {
  // One write(2) per line: the kernel keeps each line whole.
  return std::make_shared<Logger>(format, min_level, [fd](std::string_view line) { WriteAll(fd, line); });
}

std::shared_ptr<Logger> Logger::WithLevel(LogLevel min_level) const {
  // Format, sink and clock are carried over, but the new logger starts with an empty table of
  // repeats.
  return std::make_shared<Logger>(format_, min_level, sink_, now_);
}

std::string Logger::Format(LogLevel level, std::string_view msg, LogAttrs attrs) const {
  std::string line;
  line.reserve(128);
  const Time now = Time::Now();
  if (format_ == LogFormat::kJson) {
    // RFC 3339 with exactly three fraction digits: fixed-width stamps sort
    // and align in a log viewer.
    std::string stamp = Time::At(now.UnixSeconds() * 1'000'000'000, now.OffsetSeconds()).Rfc3339();
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03lld", static_cast<long long>(now.UnixNanos() / 1'000'000 % 1000));
    // The date and time up to the seconds, as in 2024-03-05T14:07:09, take 19 characters, so the
    // fraction lands just before the offset; 45 ms gives .045.
    stamp.insert(19, millis);
    line += "{\"time\":";
    AppendJsonString(line, stamp);
    line += ",\"level\":";
    AppendJsonString(line, LogLevelName(level));
    line += ",\"msg\":";
    AppendJsonString(line, msg);
    for (const auto& attr : attrs) {
      line += ',';
      AppendJsonString(line, attr.key);
      line += ':';
      AppendJsonValue(line, attr.value);
    }
    line += "}\n";
  } else {
    const std::string db = now.DbText();  // 2024-03-05 14:07:09.5+08:00
    // Cuts fixed columns out of the text above, giving 2024/03/05 14:07:09; fraction and offset
    // are left out.
    line += db.substr(0, 4) + "/" + db.substr(5, 2) + "/" + db.substr(8, 2) + " " + db.substr(11, 8);
    line += ' ';
    line += LogLevelName(level);
    line += ' ';
    line += msg;
    for (const auto& attr : attrs) {
      line += ' ';
      line += attr.key;
      line += '=';
      AppendTextValue(line, attr.value);
    }
    line += '\n';
  }
  return line;
}

void Logger::Log(LogLevel level, std::string_view msg, LogAttrs attrs) const {
  if (!Enabled(level)) return;
  // The sink sees a view of a temporary string, so one that keeps the line must copy it.
  sink_(Format(level, msg, attrs));
}

const Logger& DefaultLog() { return *std::atomic_load(&DefaultLogSlot()); }

void SetDefaultLog(std::shared_ptr<Logger> logger) {
  // Callers hold plain references from DefaultLog(); retired loggers stay
  // alive so such a reference never dangles (replacement is for tests).
  static std::mutex retired_mu;
  static std::vector<std::shared_ptr<Logger>> retired;
  // The exchange hands each caller a different old logger, so concurrent replacements retire every
  // one exactly once.
  auto old = std::atomic_exchange(&DefaultLogSlot(), std::move(logger));
  std::lock_guard lock(retired_mu);
  retired.push_back(std::move(old));
}

}  // namespace quenlark
