/*
 * Collects the default logger's lines in a vector that tests can search. The constructor installs
 * a debug-level text logger whose sink appends under a mutex; Lines copies under the same mutex,
 * so Has searches a snapshot. The destructor installs a new info-level standard-error logger, not
 * the one that was there before.
 */
#include "network/log_capture.h"

namespace quenlark::testing {

LogCapture::LogCapture() : lines_(std::make_shared<std::vector<std::string>>()), mu_(std::make_shared<Mutex>()) {
  SetDefaultLog(std::make_shared<Logger>(LogFormat::kText, LogLevel::kDebug, Sink()));
}

// The sink owns what it writes into: a replaced logger may outlive the capture.
Logger::Sink LogCapture::Sink() {
  return [lines = lines_, mu = mu_](std::string_view line) {
    MutexLock lock(*mu);
    lines->emplace_back(line);
  };
}

LogCapture::~LogCapture() { SetDefaultLog(Logger::ToFd(LogFormat::kText, LogLevel::kInfo, 2)); }

std::vector<std::string> LogCapture::Lines() const {
  MutexLock lock(*mu_);
  return *lines_;
}

bool LogCapture::Has(std::initializer_list<std::string> parts) const {
  for (const auto& line : Lines()) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

std::shared_ptr<Logger> LogCapture::JsonLogger() {
  return std::make_shared<Logger>(LogFormat::kJson, LogLevel::kDebug, Sink());
}

}  // namespace quenlark::testing
