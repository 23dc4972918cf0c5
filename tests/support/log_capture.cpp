/*
 * Gathers log lines in one vector guarded by a mutex, fed by the sinks of one or two loggers.
 * Every read starts from Lines, which copies the vector under the lock, so searching and parsing
 * work on a snapshot and do not hold up logging. Text and JSON lines share the vector, and Records
 * tells them apart by parsing.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quenlark::testing {

// Members are initialised in declaration order, so lines_ and mu_ must stay declared before json_,
// whose sink copies both pointers.
LogCapture::LogCapture(Source source)
    : lines_(std::make_shared<std::vector<std::string>>()),
      mu_(std::make_shared<Mutex>()),
      json_(std::make_shared<Logger>(LogFormat::kJson, LogLevel::kDebug, Sink())),
      replaced_default_(source == Source::kDefaultLogAndOwn) {
  if (replaced_default_) SetDefaultLog(std::make_shared<Logger>(LogFormat::kText, LogLevel::kDebug, Sink()));
}

// The sink owns what it writes into: a replaced logger may outlive the capture.
Logger::Sink LogCapture::Sink() {
  return [lines = lines_, mu = mu_](std::string_view line) {
    MutexLock lock(*mu);
    lines->emplace_back(line);
  };
}

LogCapture::~LogCapture() {
  if (replaced_default_) SetDefaultLog(Logger::ToFd(LogFormat::kText, LogLevel::kInfo, 2));
}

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
  // All parts must occur in the same line, in whatever order.
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; });
  });
}

std::vector<nlohmann::json> LogCapture::Records() const {
  std::vector<nlohmann::json> records;
  for (const auto& line : Lines()) {
    // The default logger's text lines are not records.
    auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a line that fails to parse becomes a discarded value, for which
    // is_object() is false.
    if (record.is_object()) records.push_back(std::move(record));
  }
  return records;
}

std::vector<nlohmann::json> LogCapture::RecordsOf(std::string_view msg) const {
  std::vector<nlohmann::json> found;
  for (auto& record : Records()) {
    // A record without "msg" gets a null there, which equals no message text.
    if (record["msg"] == msg) found.push_back(std::move(record));
  }
  return found;
}

std::optional<nlohmann::json> LogCapture::WaitFor(std::string_view msg) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    // Searching before looking at the clock finds a record logged before the call and gives at
    // least one try. With several matches the earliest is returned.
    if (auto found = RecordsOf(msg); !found.empty()) return found.front();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace quenlark::testing
