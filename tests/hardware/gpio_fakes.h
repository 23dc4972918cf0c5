// Test doubles at the hardware boundary: a logger that keeps its lines, a
// clock the test sets, a sysfs GPIO tree in a temporary directory, and an
// edge source the test triggers (an eventfd watched by the service's real
// epoll loop, since sysfs-style priority events cannot be raised on a
// regular file).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "hardware/gpio_service.h"
#include "support/temp_dir.h"

namespace quenlark::testing {

// A JSON-lines logger at Debug whose lines the test reads back.
class CapturedLog {
 public:
  CapturedLog();
  const Logger& logger() const { return *logger_; }

  std::vector<nlohmann::json> Records() const;
  // Every record with this message.
  std::vector<nlohmann::json> All(std::string_view msg) const;
  // Waits (up to a generous guard) for a record with this message.
  std::optional<nlohmann::json> WaitFor(std::string_view msg) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::shared_ptr<Logger> logger_;
};

// Expects every member of `want` in `record` with the same value.
void ExpectFields(const nlohmann::json& record, const nlohmann::json& want);

// Milliseconds since an arbitrary origin, set by the test.
class FakeClock {
 public:
  void Set(int64_t ms) { ms_.store(ms); }
  MonotonicClock AsClock() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms_.load())); };
  }

 private:
  std::atomic<int64_t> ms_{0};
};

// Edges on demand. Each Trigger is one edge; the test waits until the
// service has consumed it before the next, so edges never coalesce.
class TriggeredEdges {
 public:
  TriggeredEdges();
  ~TriggeredEdges();

  // An opener for GpioEnvironment::open_value; remembers the path it was given.
  EdgeSourceOpener Opener();
  std::string opened_path() const;

  // Raises one edge and waits until the service has acknowledged it.
  void Trigger();
  // Waits until the service has acknowledged `n` times in all (the first
  // acknowledgement clears state before detection starts).
  void WaitForAcks(int n);
  // The detection task's thread, known after its first acknowledgement.
  pthread_t detection_thread() const;

 private:
  friend class TriggeredSource;
  void OnAcknowledge();

  int fd_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int acks_ = 0;
  pthread_t thread_{};
  std::string opened_path_;
};

// A sysfs GPIO root with gpio<pin>/{direction,edge,value} already present,
// as the kernel would make them after export.
class FakeSysfs {
 public:
  explicit FakeSysfs(int64_t pin);
  std::string root() const { return dir_.Path("gpio"); }
  std::string Read(std::string_view relative) const;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

}  // namespace quenlark::testing
