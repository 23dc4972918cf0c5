// The coin acceptor's input: falling edges on one GPIO line, debounced and
// grouped into coins (PulseCounter), each coin handed to a callback as pesos.
//
// Two ways to the line, chosen once by Start and logged ("gpio: coin input"
// with "path" "chardev" or "sysfs"):
// - the GPIO character device (gpio_chardev.h) when "<dev_root>/gpiochip*"
//   exists and the pin's chip and line can be found and requested: edges
//   carry the kernel's time stamps, so pulses are timed as they happened,
//   however late the task wakes;
// - otherwise sysfs under the root (production "/sys/class/gpio"):
//   "export", "unexport", "gpio<N>/<attribute>", "gpio<N>/value", watched
//   with epoll; an edge's time is when the task woke for it.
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
#include "hardware/edge_source.h"
#include "hardware/gpio_chardev.h"

namespace quenlark {

using CoinCallback = std::function<void(double pesos)>;

// Opens a sysfs value file read-only. Error: "open <path>: <cause>".
[[nodiscard]] Result<std::unique_ptr<EdgeSource>> OpenSysfsValue(const std::string& value_path);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Everything the service touches outside the process; defaults are the
// production values.
struct GpioEnvironment {
  std::string gpio_root = "/sys/class/gpio";  // also holds the chips' bases
  std::string dev_root = "/dev";              // holds the character devices gpiochip<N>
  std::chrono::milliseconds export_settle{50};  // kernel creates gpio<N>/ after export
  std::chrono::milliseconds wait_timeout{100};  // longest epoll wait
  std::chrono::milliseconds coin_quiet{300};    // silence that ends a coin
  MonotonicClock now = [] { return std::chrono::steady_clock::now(); };
  EdgeSourceOpener open_value = OpenSysfsValue;
  LineRequester request_line = RequestFallingEdges;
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

  void SetCoinCallback(CoinCallback callback) QL_EXCLUDES(mu_);

  // Requests the coin line (a pin above 0) through the character device, or
  // else exports the coin pin as an input, sets its edge to "falling" and
  // opens its value file; then starts the detection task. Why the character
  // device was not used is the "reason" of the "gpio: coin input" line.
  // Errors (sysfs only: the character device falls back instead): "export
  // coin pin %d: <cause>", "set edge coin pin %d: <cause>", "open coin pin
  // value: <cause>". Call once.
  [[nodiscard]] Result<void> Start();

  // Ends detection (waits for the task, at most one wait plus a running
  // callback), releases the line, and unexports the pin when sysfs was used
  // and the pin is above 0.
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
  void detectCoins(std::stop_token stop) QL_EXCLUDES(mu_);
  void deliverCoin(double pesos) QL_EXCLUDES(mu_);
  // The coin line through the character device, or why not.
  [[nodiscard]] Result<std::unique_ptr<EdgeSource>> requestCharDevLine();
  [[nodiscard]] Result<std::unique_ptr<EdgeSource>> openSysfsLine();

  const GpioSettings settings_;
  const GpioEnvironment env_;
  const Logger& log_;

  Mutex mu_;
  CoinCallback onCoin_ QL_GUARDED_BY(mu_);

  std::unique_ptr<EdgeSource> source_;  // touched by the task only while it runs
  bool exported_ = false;               // the sysfs path is in use
  std::jthread detection_;               // its stop source is the stop signal; declared last, so it ends first
};

}  // namespace quenlark
