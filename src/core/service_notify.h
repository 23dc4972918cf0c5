// Status messages to the service manager that started the process, in its
// datagram protocol: "KEY=VALUE" lines sent to the unix socket named by
// $NOTIFY_SOCKET (a path, or an abstract name written with a leading '@').
// Without the variable (started by the init script, by hand, by a test)
// every call does nothing and succeeds.
//
// Thread-safety: Notify may be called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quenlark {

class ServiceNotifier {
 public:
  // An empty address turns the notifier off.
  explicit ServiceNotifier(std::string address) : address_(std::move(address)) {}
  // The address from $NOTIFY_SOCKET.
  static ServiceNotifier FromEnv();

  bool enabled() const { return !address_.empty(); }
  // Sends one datagram, e.g. "READY=1" or "WATCHDOG=1". Errors: the address
  // is too long for a socket name, or the socket refused the datagram.
  [[nodiscard]] Result<void> Notify(std::string_view state) const;

 private:
  std::string address_;
};

// The watchdog interval the service manager expects pings within
// ($WATCHDOG_USEC), when it is meant for this process ($WATCHDOG_PID absent
// or equal to our pid); nothing when no watchdog is set.
std::optional<std::chrono::microseconds> WatchdogIntervalFromEnv();

}  // namespace quenlark
