// A netlink socket of one protocol: requests sent to the kernel and the walk
// of the messages it answers with. Shared by the in-process readers and
// writers of kernel tables (neighbours, tracked flows).
//
// Thread-safety: one socket per caller; nothing is shared between sockets.
#pragma once

#include <linux/netlink.h>

#include <functional>
#include <string_view>

#include "core/result.h"

namespace quenlark {

class NetlinkSocket {
 public:
  // Opens the socket (fd() < 0 when that failed, errno telling why). A
  // receive gives up after `wait_secs` without a message: a guard against a
  // kernel that never answers. `context` begins every error text.
  NetlinkSocket(int protocol, std::string_view context, int wait_secs = 1);
  ~NetlinkSocket();
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

  // Error: "<context> socket: %s" when the socket did not open.
  [[nodiscard]] Result<void> Opened() const;
  // Sends one or more requests. Error: "<context> send: %s".
  [[nodiscard]] Result<void> Send(std::string_view requests) const;
  // Receives and hands each message to `each` until it returns false.
  // Errors: "<context> receive: %s", "<context> receive: connection closed",
  // and those of `each`.
  [[nodiscard]] Result<void> Receive(const std::function<Result<bool>(const nlmsghdr&)>& each) const;
  // "<context> <what>: <strerror(err)>".
  std::unexpected<Error> Failure(std::string_view what, int err) const;

 private:
  int fd_;
  std::string_view context_;
};

}  // namespace quenlark
