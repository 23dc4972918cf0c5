#include "network/tracked_flows.h"

#include <arpa/inet.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/netlink.h"

namespace quenlark {
namespace {

constexpr uint16_t kGet = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET;
constexpr uint16_t kDelete = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;

// Appends one request (header, the family's nfgenmsg, then `attrs`) to `out`.
void AppendRequest(std::string& out, uint16_t type, uint16_t flags, uint32_t seq, std::string_view attrs) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(nfgenmsg)) + attrs.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  header.nlmsg_seq = seq;
  nfgenmsg body{.nfgen_family = AF_INET, .version = NFNETLINK_V0, .res_id = 0};
  out.append(reinterpret_cast<const char*>(&header), sizeof header);
  out.append(reinterpret_cast<const char*>(&body), sizeof body);
  out.append(NLMSG_ALIGN(sizeof body) - sizeof body, '\0');
  out.append(attrs);
  out.append(NLMSG_ALIGN(out.size()) - out.size(), '\0');
}

// The attributes in `data`, each as its type (flags masked off) and its
// whole bytes, header included.
void EachAttribute(std::string_view data, const std::function<void(uint16_t, std::string_view)>& each) {
  for (size_t at = 0; at + sizeof(nlattr) <= data.size();) {
    nlattr attr;
    std::memcpy(&attr, data.data() + at, sizeof attr);
    if (attr.nla_len < sizeof(nlattr) || attr.nla_len > data.size() - at) return;
    each(attr.nla_type & NLA_TYPE_MASK, data.substr(at, attr.nla_len));
    at += NLA_ALIGN(attr.nla_len);
  }
}

std::string_view Payload(std::string_view attr) { return attr.substr(NLA_HDRLEN); }

// One tracked flow as the dump shows it: what a deletion needs to name it.
struct Flow {
  std::string tuple;  // the CTA_TUPLE_ORIG attribute, whole
  std::string zone;   // the CTA_ZONE attribute, whole, when it has one
  uint32_t source = 0;  // network order
  uint32_t status = 0;
};

Flow ParseFlow(const nlmsghdr& msg) {
  Flow flow;
  const std::string_view data(reinterpret_cast<const char*>(NLMSG_DATA(&msg)) + NLMSG_ALIGN(sizeof(nfgenmsg)),
                              msg.nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg))));
  EachAttribute(data, [&](uint16_t type, std::string_view attr) {
    if (type == CTA_TUPLE_ORIG) {
      flow.tuple = attr;
      EachAttribute(Payload(attr), [&](uint16_t inner, std::string_view ip) {
        if (inner != CTA_TUPLE_IP) return;
        EachAttribute(Payload(ip), [&](uint16_t kind, std::string_view address) {
          if (kind == CTA_IP_V4_SRC && Payload(address).size() == 4) std::memcpy(&flow.source, Payload(address).data(), 4);
        });
      });
    } else if (type == CTA_STATUS && Payload(attr).size() == 4) {
      std::memcpy(&flow.status, Payload(attr).data(), 4);
      flow.status = ntohl(flow.status);
    } else if (type == CTA_ZONE) {
      flow.zone = attr;
    }
  });
  return flow;
}

}  // namespace

Result<size_t> DeleteTrackedFlows(const std::set<std::string>& sources, FlowNat nat) {
  std::set<uint32_t> wanted;
  for (const std::string& ip : sources) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, ip.c_str(), &parsed) == 1) wanted.insert(parsed.s_addr);
  }
  if (wanted.empty()) return size_t{0};
  // Seconds to wait: a dump of a large table takes a while.
  const NetlinkSocket sock(NETLINK_NETFILTER, "tracked flows", 2);
  QL_CHECK(sock.Opened());

  // One dump of the table: the flows to delete.
  const uint32_t nat_bit = nat == FlowNat::kDestination ? IPS_DST_NAT : IPS_SRC_NAT;
  std::string dump;
  AppendRequest(dump, kGet, NLM_F_DUMP, 1, {});
  QL_CHECK(sock.Send(dump));
  std::vector<Flow> doomed;
  QL_CHECK(sock.Receive([&](const nlmsghdr& msg) -> Result<bool> {
    if (msg.nlmsg_type == NLMSG_DONE) return false;
    if (msg.nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(&msg));
      return sock.Failure("dump", -err->error);
    }
    Flow flow = ParseFlow(msg);
    if (!flow.tuple.empty() && (flow.status & nat_bit) != 0 && wanted.contains(flow.source)) {
      doomed.push_back(std::move(flow));
    }
    return true;
  }));
  if (doomed.empty()) return size_t{0};

  // Each by its tuple, a bounded number to a send, so that their
  // acknowledgements always fit the socket's buffer; one each.
  constexpr size_t kPerSend = 64;
  size_t deleted = 0;
  std::optional<int> failure;
  for (size_t from = 0; from < doomed.size(); from += kPerSend) {
    const size_t count = std::min(kPerSend, doomed.size() - from);
    std::string deletes;
    for (size_t i = from; i < from + count; ++i) {
      AppendRequest(deletes, kDelete, NLM_F_ACK, static_cast<uint32_t>(i + 2), doomed[i].tuple + doomed[i].zone);
    }
    QL_CHECK(sock.Send(deletes));
    size_t acknowledged = 0;
    QL_CHECK(sock.Receive([&](const nlmsghdr& msg) -> Result<bool> {
      if (msg.nlmsg_type != NLMSG_ERROR) return true;
      const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(&msg))->error;
      if (err == 0) ++deleted;
      // Gone meanwhile (it ended, or another deletion came first): no failure.
      if (err != 0 && err != ENOENT && !failure) failure = err;
      return ++acknowledged < count;
    }));
  }
  if (failure) return sock.Failure("delete", *failure);
  return deleted;
}

}  // namespace quenlark
