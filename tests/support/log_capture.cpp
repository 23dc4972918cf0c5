#include "support/log_capture.h"

#include <algorithm>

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

std::string LogCapture::All() const {
  std::string out;
  for (const auto& line : Lines()) out += line;
  return out;
}

bool LogCapture::Contains(std::string_view text) const { return Has({std::string(text)}); }

bool LogCapture::Has(std::initializer_list<std::string> parts) const {
  const auto lines = Lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; });
  });
}

std::shared_ptr<Logger> LogCapture::JsonLogger() {
  return std::make_shared<Logger>(LogFormat::kJson, LogLevel::kDebug, Sink());
}

}  // namespace quenlark::testing
