// Puts the process in a time zone of the test's choosing (the TZ variable,
// as a board image sets it) and restores the previous TZ when it goes, so a
// test that moves the machine's zone leaves the next test where it was.
#pragma once

#include <optional>
#include <string>

namespace quenlark::testing {

class ProcessZone {
 public:
  // `tz` is a TZ value such as "UTC".
  explicit ProcessZone(const std::string& tz);
  ~ProcessZone();
  ProcessZone(const ProcessZone&) = delete;
  ProcessZone& operator=(const ProcessZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace quenlark::testing
