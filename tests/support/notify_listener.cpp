/*
 * Binds a Unix datagram socket and reads whole messages from it within a time limit. WaitFor and
 * Drain are loops around Receive, so a datagram dropped by one of them is gone for the others too.
 * The destructor closes the socket and removes the file of a path address.
 */
#include "support/notify_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace quenlark::testing {

NotifyListener::NotifyListener(std::string address) : address_(std::move(address)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (address_.size() >= sizeof addr.sun_path) throw std::runtime_error("notify address too long");
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  // The length is part of an abstract name, so "@ab" counts exactly 3 bytes; a path such as
  // "/tmp/n" counts 6 plus 1 for its ending zero.
  socklen_t length = offsetof(sockaddr_un, sun_path) + address_.size();
  // The '@' becomes the zero byte that marks an abstract name. A path is unlinked first, because
  // bind fails on a file that already exists.
  if (address_.front() == '@') {
    addr.sun_path[0] = '\0';
  } else {
    ::unlink(address_.c_str());
    length += 1;
  }
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    // Saved first, since close may change errno.
    const int error = errno;
    ::close(fd_);
    throw std::runtime_error("bind " + address_ + ": " + std::strerror(error));
  }
}

NotifyListener::~NotifyListener() {
  ::close(fd_);
  if (address_.front() != '@') ::unlink(address_.c_str());
}

std::optional<std::string> NotifyListener::Receive(std::chrono::milliseconds wait) {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  char buffer[4096];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  // An n of 0 is an empty datagram and gives an empty string, not nullopt.
  return std::string(buffer, static_cast<size_t>(n));
}

bool NotifyListener::WaitFor(const std::string& message, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must stop here, as poll takes a negative timeout as wait for ever.
    if (left.count() <= 0) return false;
    if (auto got = Receive(left); got && *got == message) return true;
  }
}

void NotifyListener::Drain() {
  while (Receive(std::chrono::milliseconds(0))) {
  }
}

}  // namespace quenlark::testing
