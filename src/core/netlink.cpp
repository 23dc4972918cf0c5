/*
 * Opens a netlink socket, sends ready-made requests to the kernel and walks the replies, passing
 * each message to a callback. The constructor returns no error, so Opened has to be asked first,
 * while errno still holds the cause. Failed system calls are reported through Failure, which puts
 * the context before the cause.
 */
#include "core/netlink.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace quenlark {

// Only a view of `context` is kept, so its text must outlive the socket.
NetlinkSocket::NetlinkSocket(int protocol, std::string_view context, int wait_secs)
    : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol)), context_(context) {
  const timeval wait{.tv_sec = wait_secs, .tv_usec = 0};
  if (fd_ >= 0) (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

NetlinkSocket::~NetlinkSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::unexpected<Error> NetlinkSocket::Failure(std::string_view what, int err) const {
  return Fail(std::string(context_) + " " + std::string(what) + ": " + std::strerror(err));
}

Result<void> NetlinkSocket::Opened() const {
  if (fd_ < 0) return Failure("socket", errno);
  return {};
}

Result<void> NetlinkSocket::Send(std::string_view requests) const {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, requests.data(), requests.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Failure("send", errno);
  }
  return {};
}

Result<void> NetlinkSocket::Receive(const std::function<Result<bool>(const nlmsghdr&)>& each) const {
  alignas(nlmsghdr) std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure("receive", errno);
    }
    if (n == 0) return Fail(std::string(context_) + " receive: connection closed");
    // Walked by hand: the NLMSG_OK macro compares signed with unsigned.
    const auto received = static_cast<size_t>(n);
    for (size_t at = 0; at + sizeof(nlmsghdr) <= received;) {
      const auto* msg = reinterpret_cast<const nlmsghdr*>(buffer.data() + at);
      // A length below the header's size could stall the walk and one past the received bytes
      // would read beyond them, so the rest of the datagram is dropped and the next one received.
      if (msg->nlmsg_len < sizeof(nlmsghdr) || msg->nlmsg_len > received - at) break;
      // Messages start on 4-byte boundaries: a length of 18 moves on by 20.
      at += NLMSG_ALIGN(msg->nlmsg_len);
      if (!QL_TRY(each(*msg))) return {};
    }
  }
}

}  // namespace quenlark
