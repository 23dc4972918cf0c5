// The service manager's watchdog, fed only while the server is provably
// alive. Every interval the watchdog runs its probes in order (a real HTTP
// request to the listener, the session clock's last tick, a database query,
// as main.cpp composes them); when all pass it sends "WATCHDOG=1", when one
// fails it sends nothing, so a hung server is killed and restarted. The
// first failure of a streak is logged with its reason, and the recovery
// once. Before the first ping, as soon as every probe passes, it sends
// "READY=1": the server answers requests by then.
//
//   Watchdog dog(notifier, {{"http", ProbeHttpGet(3000, "/api/health", 5s)}, ...},
//                *WatchdogIntervalFromEnv() / 2, log);
//   dog.Start(stop_token);
//
// A probe that hangs holds up the watchdog's thread, which then stops
// pinging too: the service manager's time-out bounds every probe.
// Thread-safety: Start, Join and the destructor on one thread; RunOnce is
// for tests and must not run beside Start's thread.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/periodic_task.h"
#include "core/result.h"
#include "core/service_notify.h"

namespace quenlark {

struct WatchdogProbe {
  std::string name;
  std::function<Result<void>()> check;
};

class Watchdog {
 public:
  // A zero interval sends "READY=1" once the probes pass and never pings
  // (a service manager without a watchdog).
  Watchdog(const ServiceNotifier& notifier, std::vector<WatchdogProbe> probes,
           std::chrono::steady_clock::duration interval, const Logger& log);
  ~Watchdog();  // stops and joins the thread
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Runs on its own thread until `stop` fires; does nothing when the
  // notifier is off.
  void Start(std::stop_token stop);
  // Stops the thread and waits for it.
  void Join();

  // One round: runs the probes and, when all pass, sends "READY=1" the first
  // time and "WATCHDOG=1" after. True when every probe passed.
  bool RunOnce();

 private:
  const ServiceNotifier& notifier_;
  const std::vector<WatchdogProbe> probes_;
  const std::chrono::steady_clock::duration interval_;
  const Logger& log_;
  bool ready_ = false;
  bool failing_ = false;
  PeriodicTask task_;
};

// GET http://127.0.0.1:<port><path> over a fresh connection; passes on a
// 200 status line within `timeout` (connect, send and answer together).
std::function<Result<void>()> ProbeHttpGet(unsigned short port, std::string path,
                                           std::chrono::milliseconds timeout);

// Passes while `last()` is no older than `limit`.
std::function<Result<void>()> ProbeRecent(std::function<std::chrono::steady_clock::time_point()> last,
                                          std::chrono::steady_clock::duration limit);

}  // namespace quenlark
