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

#include "core/hex.h"
#include "core/netlink.h"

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

// Dumps the table of one family and hands each shown entry with a MAC to
// `each`, in the kernel's order. The whole dump is always read, so that the
// socket closes cleanly.
Result<void> DumpNeighbours(int family, const std::function<void(const RawEntry&)>& each) {
  const NetlinkSocket sock(NETLINK_ROUTE, "netlink");
  QL_CHECK(sock.Opened());

  struct {
    nlmsghdr header;
    ndmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ndm_family = static_cast<unsigned char>(family);
  QL_CHECK(sock.Send(std::string_view(reinterpret_cast<const char*>(&request), request.header.nlmsg_len)));

  RawEntry entry;
  return sock.Receive([&](const nlmsghdr& msg) -> Result<bool> {
    if (msg.nlmsg_type == NLMSG_DONE) return false;
    if (msg.nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(&msg));
      return Fail(std::string("netlink dump: ") + std::strerror(-err->error));
    }
    if (ParseEntry(&msg, family, entry)) each(entry);
    return true;
  });
}

}  // namespace

bool NeighbourEntry::Confirmed() const { return (state & (NUD_REACHABLE | NUD_PERMANENT)) != 0; }

Result<std::string> KernelNeighbourMAC(const std::string& ip) {
  std::array<unsigned char, 16> address{};
  int family = AF_INET;
  size_t address_len = 4;
  if (::inet_pton(AF_INET, ip.c_str(), address.data()) != 1) {
    if (::inet_pton(AF_INET6, ip.c_str(), address.data()) != 1) return Fail("not an IP address: " + ip);
    family = AF_INET6;
    address_len = 16;
  }
  // The first entry in the kernel's order wins, as with `ip neigh`.
  std::string found;
  QL_CHECK(DumpNeighbours(family, [&](const RawEntry& e) {
    if (found.empty() && e.address_len == address_len && std::memcmp(e.address.data(), address.data(), address_len) == 0) {
      found = e.mac;
    }
  }));
  return found;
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
