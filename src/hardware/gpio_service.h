// The coin acceptor's input: a sysfs GPIO pin watched with epoll for falling
// edges, debounced and grouped into coins (PulseCounter), each coin handed
// to a callback as pesos.
//
// sysfs layout under the root (production "/sys/class/gpio"): "export",
// "unexport", "gpio<N>/<attribute>", "gpio<N>/value".
//
// Thread-safety: Start and Stop are called by one owner (the coin monitor),
// not concurrently. SetCoinCallback may be called from any thread; `mu_`
// guards only the callback, which the detection task reads under it and
// calls outside it, on the detection task.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "core/logger.h"
#include "core/result.h"
#include "core/thread_annotations.h"

namespace quenlark {

using CoinCallback = std::function<void(double pesos)>;

// Where edges come from: a descriptor epoll watches, the readiness that
// means "an edge happened", and how to consume it so the next edge is
// reported again. Production: the pin's sysfs value file (EPOLLPRI|EPOLLET,
// rewind and read). Tests substitute a descriptor they can trigger.
class EdgeSource {
 public:
  virtual ~EdgeSource() = default;
  virtual int fd() const = 0;
  virtual uint32_t events() const = 0;
  virtual void Acknowledge() = 0;
};

using EdgeSourceOpener = std::function<Result<std::unique_ptr<EdgeSource>>(const std::string& value_path)>;

// Opens a sysfs value file read-only. Error: "open <path>: <cause>".
[[nodiscard]] Result<std::unique_ptr<EdgeSource>> OpenSysfsValue(const std::string& value_path);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Everything the service touches outside the process; defaults are the
// production values.
struct GpioEnvironment {
  std::string gpio_root = "/sys/class/gpio";
  std::chrono::milliseconds export_settle{50};  // kernel creates gpio<N>/ after export
  std::chrono::milliseconds wait_timeout{100};  // longest epoll wait
  std::chrono::milliseconds coin_quiet{300};    // silence that ends a coin
  MonotonicClock now = [] { return std::chrono::steady_clock::now(); };
  EdgeSourceOpener open_value = OpenSysfsValue;
};

struct GpioSettings {
  int64_t coinPin = 0;        // sysfs number of the coin input
  double pulsePerPeso = 1;    // above 0
  int64_t debounceMs = 50;    // not negative
};

class GpioService {
 public:
  // `log` receives the "gpio: " lines (production: the default logger).
  GpioService(GpioSettings settings, GpioEnvironment env, const Logger& log);
  // Ends detection if it still runs; the pin stays as Stop left it.
  ~GpioService();
  GpioService(const GpioService&) = delete;
  GpioService& operator=(const GpioService&) = delete;

  void SetCoinCallback(CoinCallback callback) EXCLUDES(mu_);

  // Exports the coin pin as an input, sets its edge to "falling", opens its
  // value file and starts the detection task. Errors: "export coin pin %d:
  // <cause>", "set edge coin pin %d: <cause>", "open coin pin value: <cause>".
  // Call once.
  [[nodiscard]] Result<void> Start();

  // Ends detection (waits for the task, at most one wait plus a running
  // callback), closes the value file and unexports the pin when above 0.
  void Stop();

  // Writes the pin number to "export" (failure ignored: an exported pin is
  // fine), waits for the kernel, then writes the direction.
  [[nodiscard]] Result<void> exportPin(int64_t pin, const std::string& direction);
  // Writes the pin number to "unexport"; failures are ignored.
  void unexportPin(int64_t pin);
  // Replaces "gpio<pin>/<attribute>" with value. Error: "write <path>: <cause>".
  [[nodiscard]] Result<void> writeGPIO(int64_t pin, const std::string& attribute, const std::string& value);

 private:
  // The detection task's body: epoll waits of at most wait_timeout until
  // `stop` is requested or the wait fails.
  void detectCoins(std::stop_token stop) EXCLUDES(mu_);
  void deliverCoin(double pesos) EXCLUDES(mu_);

  const GpioSettings settings_;
  const GpioEnvironment env_;
  const Logger& log_;

  Mutex mu_;
  CoinCallback onCoin_ GUARDED_BY(mu_);

  std::unique_ptr<EdgeSource> valueFd_;  // touched by the task only while it runs
  std::jthread detection_;               // its stop source is the stop signal; declared last, so it ends first
};

}  // namespace quenlark
