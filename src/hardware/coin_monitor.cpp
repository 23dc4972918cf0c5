/*
 * Runs the coin acceptor for the life of the process: the task thread enters gpioMonitorLoop,
 * which resolves the pin, starts a GpioService and then just waits, because edge detection happens
 * on the service's own thread. The root signal is forwarded into the task's own stop source, so
 * either that signal or the destructor ends the wait, after which the service is stopped and the
 * thread joined.
 */
#include "hardware/coin_monitor.h"

#include <mutex>

#include "core/thread_annotations.h"
#include "hardware/board.h"

namespace quenlark {
namespace {

// The predicate is constantly false, so spurious wake-ups go back to sleep and only a stop request
// ends the wait; one made earlier returns at once.
void WaitForStop(const std::stop_token& stop) {
  Mutex mu;
  CondVar cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace

GpioSettings CoinSettingsFromConfig(const CoinslotConfig& coinslot, int64_t resolved_pin) {
  GpioSettings settings;
  settings.coinPin = resolved_pin;
  // GpioSettings requires a value above 0, so 0 or -2 becomes 1.0 while 0.5 is kept.
  settings.pulsePerPeso = coinslot.PulseValue > 0 ? coinslot.PulseValue : 1.0;
  settings.debounceMs = coinslot.DebounceMs > 0 ? coinslot.DebounceMs : 50;
  return settings;
}

void gpioMonitorLoop(std::stop_token shutdown, const Config& config, CoinCallback on_coin, const Logger& log,
                     const CoinAcceptorEnvironment& env, const Logger& gpio_log) {
  const CoinslotConfig coinslot = config.Snapshot().Coinslot;
  if (coinslot.GPIOPin <= 0) {
    // A machine sold without an acceptor, or one not wired yet: vouchers and
    // free time still work, so this is a state, not a fault.
    log.Info("GPIO monitor: no coin pin configured, coins are not counted", {{"configPin", coinslot.GPIOPin}});
    WaitForStop(shutdown);
    return;
  }
  const BoardDetector board(env.model_file, env.gpio.gpio_root, gpio_log);
  const int64_t pin = board.ResolveGPIOPin(coinslot.GPIOPin);
  log.Info("GPIO monitor starting", {{"configPin", coinslot.GPIOPin}, {"resolvedSysfsPin", pin}});

  GpioService service(CoinSettingsFromConfig(coinslot, pin), env.gpio, gpio_log);
  service.SetCoinCallback(std::move(on_coin));
  if (auto started = service.Start(); !started) {
    log.Error("GPIO monitor: failed to start", {{"error", started.error().message()}});
    WaitForStop(shutdown);
    return;
  }
  WaitForStop(shutdown);
  service.Stop();
  log.Info("GPIO monitor stopped");
}

CoinAcceptorTask::CoinAcceptorTask(const Config& config, CoinCallback on_coin, const Logger& log,
                                   const Logger& gpio_log, CoinAcceptorEnvironment env)
    : config_(config), on_coin_(std::move(on_coin)), log_(log), gpio_log_(gpio_log), env_(std::move(env)) {}

CoinAcceptorTask::~CoinAcceptorTask() {
  stop_.request_stop();
  Join();
}

void CoinAcceptorTask::Start(std::stop_token shutdown) {
  if (thread_.joinable()) return;
  // If shutdown has already fired, the callback runs inside emplace, and the thread then starts
  // with its stop already requested.
  link_.emplace(shutdown, ForwardStop{&stop_});
  thread_ = std::thread([this, token = stop_.get_token()] {
    gpioMonitorLoop(token, config_, on_coin_, log_, env_, gpio_log_);
  });
}

void CoinAcceptorTask::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace quenlark
