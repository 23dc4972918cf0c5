#include "core/neighbour.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "core/hex.h"
#include "core/netlink.h"
#include "core/thread_annotations.h"

namespace quenlark {
namespace {

// The states `ip neigh show` prints by default: all but NOARP.
constexpr uint16_t kShownStates = 0xFF & ~NUD_NOARP;

std::string MACText(const unsigned char* bytes) {
  std::string out;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) out += ':';
    AppendHexByte(out, bytes[i], HexCase::kUpper);
  }
  return out;
}

// The shown entry `msg` describes: its address bytes, MAC and state. False
// for other messages, entries of another family or state, and entries
// without a MAC.
struct RawEntry {
  std::array<unsigned char, 16> address{};
  size_t address_len = 0;
  std::string mac;
  uint16_t state = 0;
};

bool ParseEntry(const nlmsghdr* msg, int family, RawEntry& out) {
  if (msg->nlmsg_type != RTM_NEWNEIGH || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return false;
  const auto* entry = static_cast<const ndmsg*>(NLMSG_DATA(msg));
  if (entry->ndm_family != family || (entry->ndm_state & kShownStates) == 0) return false;
  out = RawEntry{};
  out.state = entry->ndm_state;
  int attributes_len = static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
  for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(entry) + NLMSG_ALIGN(sizeof(ndmsg)));
       RTA_OK(a, attributes_len); a = RTA_NEXT(a, attributes_len)) {
    const size_t len = RTA_PAYLOAD(a);
    if (a->rta_type == NDA_DST && len <= out.address.size()) {
      std::memcpy(out.address.data(), RTA_DATA(a), len);
      out.address_len = len;
    } else if (a->rta_type == NDA_LLADDR && len == 6) {
      out.mac = MACText(static_cast<const unsigned char*>(RTA_DATA(a)));
    }
  }
  return out.address_len > 0 && !out.mac.empty();
}

// The calling thread's own socket for dumps, opened at its first and kept
// for the thread's life: a lookup costs no socket set-up. Dropped after a
// failure, so that a dump cut off half-way leaves nothing to be misread.
thread_local std::optional<NetlinkSocket> thread_socket;

const NetlinkSocket& ThreadSocket() {
  if (!thread_socket || thread_socket->fd() < 0) thread_socket.emplace(NETLINK_ROUTE, "netlink");
  return *thread_socket;
}

// Dumps the table of one family on `sock` and hands each shown entry with a
// MAC to `each`, in the kernel's order. The whole dump is always read, so
// that the socket is ready for the next one.
Result<void> DumpOn(const NetlinkSocket& sock, int family, uint32_t seq,
                    const std::function<void(const RawEntry&)>& each) {
  struct {
    nlmsghdr header;
    ndmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body.ndm_family = static_cast<unsigned char>(family);
  QL_CHECK(sock.Send(std::string_view(reinterpret_cast<const char*>(&request), request.header.nlmsg_len)));

  RawEntry entry;
  return sock.Receive([&](const nlmsghdr& msg) -> Result<bool> {
    if (msg.nlmsg_seq != seq) return true;  // an answer to an earlier request
    if (msg.nlmsg_type == NLMSG_DONE) return false;
    if (msg.nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(&msg));
      return Fail(std::string("netlink dump: ") + std::strerror(-err->error));
    }
    if (ParseEntry(&msg, family, entry)) each(entry);
    return true;
  });
}

Result<void> DumpNeighbours(int family, const std::function<void(const RawEntry&)>& each) {
  thread_local uint32_t seq = 0;
  const NetlinkSocket& sock = ThreadSocket();
  QL_CHECK(sock.Opened());
  auto dumped = DumpOn(sock, family, ++seq, each);
  if (!dumped) thread_socket.reset();
  return dumped;
}

// The address an announcement of a change names (any state, with or without
// a MAC), as the bytes ParseEntry gives; empty when it names none.
std::string ChangedAddress(const nlmsghdr* msg) {
  if ((msg->nlmsg_type != RTM_NEWNEIGH && msg->nlmsg_type != RTM_DELNEIGH) ||
      msg->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) {
    return {};
  }
  const auto* entry = static_cast<const ndmsg*>(NLMSG_DATA(msg));
  int attributes_len = static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
  for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(entry) + NLMSG_ALIGN(sizeof(ndmsg)));
       RTA_OK(a, attributes_len); a = RTA_NEXT(a, attributes_len)) {
    if (a->rta_type == NDA_DST) return std::string(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
  }
  return {};
}

// An address given as text, as the bytes the kernel uses; empty when `ip` is
// not an IP address.
struct AddressBytes {
  int family = AF_INET;
  std::string bytes;
};
std::optional<AddressBytes> ParseAddress(const std::string& ip) {
  std::array<unsigned char, 16> address{};
  if (::inet_pton(AF_INET, ip.c_str(), address.data()) == 1) {
    return AddressBytes{AF_INET, std::string(reinterpret_cast<const char*>(address.data()), 4)};
  }
  if (::inet_pton(AF_INET6, ip.c_str(), address.data()) == 1) {
    return AddressBytes{AF_INET6, std::string(reinterpret_cast<const char*>(address.data()), 16)};
  }
  return std::nullopt;
}

Result<std::string> LookUp(const AddressBytes& address) {
  // The first entry in the kernel's order wins, as with `ip neigh`.
  std::string found;
  QL_CHECK(DumpNeighbours(address.family, [&](const RawEntry& e) {
    if (found.empty() && e.address_len == address.bytes.size() &&
        std::memcmp(e.address.data(), address.bytes.data(), e.address_len) == 0) {
      found = e.mac;
    }
  }));
  return found;
}

}  // namespace

bool NeighbourEntry::Confirmed() const { return (state & (NUD_REACHABLE | NUD_PERMANENT)) != 0; }

Result<std::string> KernelNeighbourMAC(const std::string& ip) {
  const auto address = ParseAddress(ip);
  if (!address) return Fail("not an IP address: " + ip);
  return LookUp(*address);
}

Result<std::vector<NeighbourEntry>> KernelNeighbours() {
  std::vector<NeighbourEntry> out;
  QL_CHECK(DumpNeighbours(AF_INET, [&](const RawEntry& e) {
    if (e.address_len != 4) return;
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, e.address.data(), text.data(), text.size()) == nullptr) return;
    out.push_back({text.data(), e.mac, e.state});
  }));
  return out;
}

void ProbeNeighbour(const std::string& ip) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  if (::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  (void)::sendto(fd, "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
}

}  // namespace quenlark

namespace quenlark {

namespace {

// A socket that hears every change of the neighbour table; -1 when none can be made.
int SubscribeToChanges() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  // Room for a burst of changes between two lookups; an overrun drops everything.
  const int room = 256 * 1024;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = 1U << (RTNLGRP_NEIGH - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&groups), sizeof groups) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

NeighbourCache::NeighbourCache(std::chrono::milliseconds ttl) : ttl_(ttl), changes_(SubscribeToChanges()) {}

NeighbourCache::~NeighbourCache() {
  if (changes_ >= 0) ::close(changes_);
}

void NeighbourCache::DropChangedLocked() {
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t n = ::recv(changes_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // ENOBUFS: changes were lost, so any entry may be stale.
      answers_.clear();
      ++generation_;
      if (errno != ENOBUFS) return;
      continue;
    }
    if (n == 0) return;
    const auto received = static_cast<size_t>(n);
    for (size_t at = 0; at + sizeof(nlmsghdr) <= received;) {
      const auto* msg = reinterpret_cast<const nlmsghdr*>(buffer.data() + at);
      if (msg->nlmsg_len < sizeof(nlmsghdr) || msg->nlmsg_len > received - at) break;
      at += NLMSG_ALIGN(msg->nlmsg_len);
      if (const std::string changed = ChangedAddress(msg); !changed.empty()) {
        answers_.erase(changed);
        ++generation_;
      }
    }
  }
}

Result<std::string> NeighbourCache::MACOf(const std::string& ip) {
  const auto address = ParseAddress(ip);
  if (!address) return Fail("not an IP address: " + ip);
  // Without the announcements of changes nothing could be kept safely.
  if (changes_ < 0) return LookUp(*address);
  const auto now = std::chrono::steady_clock::now();
  uint64_t seen_generation = 0;
  {
    MutexLock lock(mu_);
    DropChangedLocked();
    if (auto it = answers_.find(address->bytes); it != answers_.end() && now < it->second.until) {
      return it->second.mac;
    }
    seen_generation = generation_;
  }
  auto mac = LookUp(*address);
  if (!mac) return mac;
  MutexLock lock(mu_);
  // A change announced while the kernel was asked may have come after its
  // answer: not kept then, the next lookup asks again.
  if (generation_ != seen_generation) return mac;
  if (answers_.size() >= kMaxAnswers) answers_.clear();
  answers_[address->bytes] = Answer{*mac, now + ttl_};
  return mac;
}

}  // namespace quenlark
