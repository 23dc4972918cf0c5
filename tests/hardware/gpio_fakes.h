// Test doubles at the hardware boundary: a clock the test sets, a sysfs GPIO tree (and GPIO chips with their
// character devices) in a temporary directory, and an edge source the test
// triggers (an eventfd watched by the service's real epoll loop, since
// sysfs-style priority events cannot be raised on a regular file), either
// as a sysfs value file or as a character-device line whose edges carry
// the time stamps the test chooses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "hardware/gpio_service.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quenlark::testing {

// Expects every member of `want` in `record` with the same value.
void ExpectFields(const nlohmann::json& record, const nlohmann::json& want);

// A point `ms` milliseconds after the steady clock's origin.
inline EdgeTime AtMs(int64_t ms) { return EdgeTime(std::chrono::milliseconds(ms)); }

// Milliseconds since an arbitrary origin, set by the test.
class FakeClock {
 public:
  void Set(int64_t ms) { ms_.store(ms); }
  MonotonicClock AsClock() {
    return [this] { return AtMs(ms_.load()); };
  }

 private:
  std::atomic<int64_t> ms_{0};
};

// Edges on demand. Each Trigger is one wake-up of the detection task; the
// test waits until the service has consumed it before the next, so
// wake-ups never coalesce.
class TriggeredEdges {
 public:
  TriggeredEdges();
  ~TriggeredEdges();

  // An opener for GpioEnvironment::open_value; remembers the path it was given.
  EdgeSourceOpener Opener();
  std::string opened_path() const;
  // A requester for GpioEnvironment::request_line; remembers the chip and
  // the offset. With `refuse`, it fails with that text instead.
  LineRequester Requester(std::optional<std::string> refuse = std::nullopt);
  std::string requested_chip() const;
  int64_t requested_offset() const;

  // Raises one edge (timed at the wake-up, as sysfs does) and waits until
  // the service has acknowledged it.
  void Trigger();
  // One wake-up that delivers edges with these kernel time stamps (ms).
  void TriggerStamped(std::vector<int64_t> stamps_ms);
  // The next wake-up's read fails with `cause`.
  void FailNextRead(std::string cause);
  // Waits until the service has acknowledged `n` times in all (the first
  // acknowledgement clears state before detection starts).
  void WaitForAcks(int n);
  // The detection task's thread, known after its first acknowledgement.
  pthread_t detection_thread() const;

 private:
  friend class TriggeredSource;
  void OnAcknowledge();
  void Raise(std::optional<Result<std::vector<EdgeTime>>> delivery);
  // What the next wake-up delivers: stamps, an error, or none (the wake-up time).
  std::optional<Result<std::vector<EdgeTime>>> NextDelivery();

  int fd_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int acks_ = 0;
  pthread_t thread_{};
  std::string opened_path_;
  std::string requested_chip_;
  int64_t requested_offset_ = -1;
  std::deque<std::optional<Result<std::vector<EdgeTime>>>> deliveries_;
};

// A sysfs GPIO root with gpio<pin>/{direction,edge,value} already present,
// as the kernel would make them after export.
class FakeSysfs {
 public:
  explicit FakeSysfs(int64_t pin);
  std::string root() const { return dir_.Path("gpio"); }
  std::string Read(std::string_view relative) const;
  const TempDir& dir() const { return dir_; }

  // Where the character devices are: "<dir>/dev", empty until AddChip.
  std::string dev_root() const { return dir_.Path("dev"); }
  // A GPIO chip as the kernel shows it: the class entry gpiochip<base>
  // (base, ngpio, label, and "device" linking to its controller), the
  // controller's gpiochip<n> device, and "dev/gpiochip<n>".
  void AddChip(int64_t base, int64_t ngpio, const std::string& label, int64_t n);

 private:
  TempDir dir_;
};

}  // namespace quenlark::testing
