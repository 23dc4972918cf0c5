// Stands in for the service manager's notification socket: a datagram
// socket bound to a file path or, for a name starting with '@', to an
// abstract name. Address() is what $NOTIFY_SOCKET holds.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quenlark::testing {

class NotifyListener {
 public:
  // Throws when the socket cannot be bound.
  explicit NotifyListener(std::string address);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  const std::string& Address() const { return address_; }
  // The next datagram, or nothing when none comes within `wait`.
  std::optional<std::string> Receive(std::chrono::milliseconds wait);
  // Waits for a datagram equal to `message`, dropping others; false when
  // none comes within `wait`.
  bool WaitFor(const std::string& message, std::chrono::milliseconds wait);
  // Drops every datagram queued now.
  void Drain();

 private:
  std::string address_;
  int fd_ = -1;
};

}  // namespace quenlark::testing
