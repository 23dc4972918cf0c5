// Captures the process-wide default logger's lines (text format, every
// level) while alive, then puts a plain standard-error logger back.
// Safe to read from any thread while the code under test logs.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "core/thread_annotations.h"

namespace quenlark::testing {

class LogCapture {
 public:
  LogCapture();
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

  // A JSON-lines logger writing into this capture (for code given a logger).
  std::shared_ptr<Logger> JsonLogger();

 private:
  Logger::Sink Sink();
  std::shared_ptr<std::vector<std::string>> lines_;
  std::shared_ptr<Mutex> mu_;
};

}  // namespace quenlark::testing
