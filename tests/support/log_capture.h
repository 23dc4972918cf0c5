// Captures log lines for a test to read back: the process-wide default
// logger's (text format, every level) while alive, then a plain
// standard-error logger is put back; and those of logger(), a JSON-lines
// logger at Debug for code handed a logger, read back as records. A capture
// of its own logger only leaves the default logger alone. Safe to read from
// any thread while the code under test logs.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/thread_annotations.h"

namespace quenlark::testing {

class LogCapture {
 public:
  enum class Source { kDefaultLogAndOwn, kOwnLoggerOnly };
  explicit LogCapture(Source source = Source::kDefaultLogAndOwn);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // Every line, joined: for failure messages.
  std::string All() const;
  // True when some line holds `text`.
  bool Contains(std::string_view text) const;
  // True when some line holds every one of `parts`.
  bool Has(std::initializer_list<std::string> parts) const;

  // The JSON-lines logger writing into this capture (for code given a logger).
  std::shared_ptr<Logger> JsonLogger() const { return json_; }
  const Logger& logger() const { return *json_; }

  // The lines of the JSON logger as records, in order.
  std::vector<nlohmann::json> Records() const;
  // Every record with this message.
  std::vector<nlohmann::json> RecordsOf(std::string_view msg) const;
  // Waits (up to a generous guard against hangs) for a record with this
  // message; nullopt when none came.
  std::optional<nlohmann::json> WaitFor(std::string_view msg) const;

 private:
  Logger::Sink Sink();
  std::shared_ptr<std::vector<std::string>> lines_;
  std::shared_ptr<Mutex> mu_;
  std::shared_ptr<Logger> json_;
  const bool replaced_default_;
};

}  // namespace quenlark::testing
