// Captures the process-wide default logger's lines while alive, then puts a
// plain standard-error logger back.
#pragma once

#include <memory>
#include <string>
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
