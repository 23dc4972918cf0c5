// The coin-acceptor task of start-up: resolves the configured pin, builds
// and starts the GpioService with the coin-slot settings, hands each coin's
// pesos to a callback (the billing engine's HandleCoinInsertAnonymous) and
// runs until the process's root stop signal fires. No pin configured (0 or
// below) is logged at Info and touches no GPIO; a failed start is logged as an
// error and not retried. Either way the rest of the system keeps running
// without coins.
//
// Usage from the composition root:
//   CoinAcceptorTask coins(config, [&billing](double pesos) {
//     billing.HandleCoinInsertAnonymous(pesos); }, *main_log, DefaultLog());
//   coins.Start(root.get_token());
//   ...  root.request_stop(); coins.Join();
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/logger.h"
#include "hardware/gpio_service.h"

namespace quenlark {

// Where the board and the pins are found; defaults are the production values.
struct CoinAcceptorEnvironment {
  std::string model_file = "/proc/device-tree/model";
  GpioEnvironment gpio;  // its gpio_root also holds the gpiochip directories
};

// The service settings for a resolved pin: a pulse value at or below 0
// counts as 1 pulse per peso, a debounce at or below 0 as 50 ms.
GpioSettings CoinSettingsFromConfig(const CoinslotConfig& coinslot, int64_t resolved_pin);

// The task's body; returns after `shutdown` fires. `log` is the main logger
// ("GPIO monitor ..." lines); `gpio_log` receives the board and service
// lines (production: the default logger). Reads the configuration once.
void gpioMonitorLoop(std::stop_token shutdown, const Config& config, CoinCallback on_coin, const Logger& log,
                     const CoinAcceptorEnvironment& env, const Logger& gpio_log);

// Runs gpioMonitorLoop on its own thread. Everything passed by reference must
// outlive the task. Not thread-safe: the owner calls Start, then Join.
class CoinAcceptorTask {
 public:
  CoinAcceptorTask(const Config& config, CoinCallback on_coin, const Logger& log, const Logger& gpio_log,
                   CoinAcceptorEnvironment env = {});
  // Stops the task if the root signal never fired, and waits for it.
  ~CoinAcceptorTask();
  CoinAcceptorTask(const CoinAcceptorTask&) = delete;
  CoinAcceptorTask& operator=(const CoinAcceptorTask&) = delete;

  // Starts the task once; it stops when `shutdown` fires.
  void Start(std::stop_token shutdown);
  // Waits until the task has stopped (call after the root signal fired).
  void Join();

 private:
  struct ForwardStop {
    std::stop_source* target;
    void operator()() const { target->request_stop(); }
  };

  const Config& config_;
  CoinCallback on_coin_;
  const Logger& log_;
  const Logger& gpio_log_;
  const CoinAcceptorEnvironment env_;
  std::stop_source stop_;
  std::optional<std::stop_callback<ForwardStop>> link_;  // root signal -> stop_
  std::thread thread_;
};

}  // namespace quenlark
