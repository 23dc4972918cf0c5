/*
 * Sends state text as a single datagram to the socket address taken from the environment, and
 * reads the watchdog settings from there too. Each Notify opens and closes its own socket, so
 * calls share only the constant address.
 */
#include "core/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/number.h"

namespace quenlark {

ServiceNotifier ServiceNotifier::FromEnv() {
  const char* address = std::getenv("NOTIFY_SOCKET");
  return ServiceNotifier(address != nullptr ? address : "");
}

Result<void> ServiceNotifier::Notify(std::string_view state) const {
  if (!enabled()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, which leaves room for a path's terminating NUL.
  if (address_.size() >= sizeof(addr.sun_path)) return Fail("notify socket name too long");
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  socklen_t length = offsetof(sockaddr_un, sun_path) + address_.size();
  if (address_.front() == '@') {
    addr.sun_path[0] = '\0';  // abstract: no terminating NUL is part of the name
  } else {
    // A path counts its NUL, already zero from addr{}: "/run/n" adds 7 bytes to the offset, the
    // abstract "@n" adds 2.
    length += 1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("notify socket: ") + std::strerror(errno));
  const ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), length);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (sent < 0) return Fail(std::string("notify ") + address_ + ": " + std::strerror(error));
  return {};
}

namespace {

std::optional<int64_t> EnvNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  return ParseInteger(text, IntegerSyntax::kDigitsOnly);
}

}  // namespace

std::optional<std::chrono::microseconds> WatchdogIntervalFromEnv() {
  const auto usec = EnvNumber("WATCHDOG_USEC");
  if (!usec || *usec <= 0) return std::nullopt;
  if (std::getenv("WATCHDOG_PID") != nullptr) {
    const auto pid = EnvNumber("WATCHDOG_PID");
    // A pid that does not parse counts as another process's.
    if (!pid || *pid != ::getpid()) return std::nullopt;
  }
  return std::chrono::microseconds(*usec);
}

}  // namespace quenlark
