// What the session manager needs from the network layer: opening and closing
// the packet filter for one client, giving it a shaping class, and counting
// its bytes. The firewall and bandwidth managers implement these; tests use
// recording fakes.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "core/result.h"

namespace quenlark {

// What the kernel keeps of a client's data use while it is allowed.
struct ClientData {
  // The bytes its traffic counters start from when they are made: the
  // session's usage so far, so that the kernel's count is always the whole
  // of it (a crash of the process then loses none of it).
  uint64_t used = 0;
  // The traffic total (up and down, as ReadClientTraffic reports it) past
  // which the kernel drops the client's packets; 0 = no limit.
  uint64_t limit = 0;
};

// One client as a start-up restore hands many at once.
struct ClientAddress {
  std::string mac;
  std::string ip;
  ClientData data;  // what an allowed one starts from
};
struct ClientRate {
  std::string mac;
  std::string ip;
  int64_t up_kbps = 0;
  int64_t down_kbps = 0;
};

class ClientFirewall {
 public:
  virtual ~ClientFirewall() = default;
  // Lets the client's traffic through (MAC in any case; IP may be empty),
  // within `data`. Allowing a client that is allowed moves it to `ip` and
  // gives it `data.limit` (its counters go on counting).
  [[nodiscard]] virtual Result<void> AllowClient(const std::string& mac, const std::string& ip,
                                                 const ClientData& data = {}) = 0;
  // Captures the client again.
  [[nodiscard]] virtual Result<void> BlockClient(const std::string& mac, const std::string& ip) = 0;
  // At start, after the filter was laid anew: lets every `allowed` client
  // through and clears what an earlier run left of the `ended` ones' access,
  // in as few changes as the firewall can make. Every client is tried; the
  // first failure is returned. This default calls AllowClient and
  // BlockClient for each.
  [[nodiscard]] virtual Result<void> RestoreClients(std::span<const ClientAddress> allowed,
                                                    std::span<const ClientAddress> ended);
  // Changes that arrive together (many phones paying at once): lets every
  // client through, or captures every client again, as AllowClient
  // (BlockClient) does, in as few changes as the firewall can make. Every
  // client is tried; the first failure is returned. These defaults are
  // RestoreClients.
  [[nodiscard]] virtual Result<void> AllowClients(std::span<const ClientAddress> clients) {
    return RestoreClients(clients, {});
  }
  [[nodiscard]] virtual Result<void> BlockClients(std::span<const ClientAddress> clients) {
    return RestoreClients({}, clients);
  }
};

class ClientShaper {
 public:
  virtual ~ClientShaper() = default;
  // Gives the client its own download and upload classes (replacing those it already has).
  [[nodiscard]] virtual Result<void> AddClientShaping(const std::string& mac, const std::string& ip, int64_t up_kbps,
                                                      int64_t down_kbps) = 0;
  [[nodiscard]] virtual Result<void> RemoveClientShaping(const std::string& mac) = 0;
  // Clients changed together: removes every one's classes, in as few
  // commands as the shaper can. Every client is tried; the first failure is
  // returned. This default calls RemoveClientShaping for each.
  [[nodiscard]] virtual Result<void> RemoveClientsShaping(std::span<const std::string> macs);
  // At start, on a tree holding no client yet, and for clients allowed
  // together: gives each client its classes (replacing those it has), in as
  // few commands as the shaper can. Every client is tried;
  // the first failure is returned. This default calls AddClientShaping for each.
  [[nodiscard]] virtual Result<void> RestoreClientShaping(std::span<const ClientRate> clients);
};

// Bytes one phone sent to the WAN (up) and received from it (down), IP
// headers included.
struct ClientTraffic {
  uint64_t up = 0;
  uint64_t down = 0;
  uint64_t total() const { return up + down; }
};

class ClientTrafficCounters {
 public:
  virtual ~ClientTrafficCounters() = default;
  // Every allowed client's bytes, from the ClientData::used its counters
  // started from when it was last allowed after being blocked (moving to a
  // new address keeps them), keyed by MAC in NormalizeMAC form (upper
  // case). A client that is not allowed is absent.
  [[nodiscard]] virtual Result<std::map<std::string, ClientTraffic>> ReadClientTraffic() = 0;
  // The counts an earlier run of the process left in the kernel when it
  // ended without clearing them (a crash, a kill -9), keyed as
  // ReadClientTraffic keys them; empty when it left none.
  virtual std::map<std::string, ClientTraffic> EarlierRunTraffic() const = 0;
};

inline Result<void> ClientFirewall::RestoreClients(std::span<const ClientAddress> allowed,
                                                  std::span<const ClientAddress> ended) {
  Result<void> first;
  const auto keep_first = [&first](Result<void> r) {
    if (!r && first) first = std::move(r);
  };
  for (const ClientAddress& c : allowed) keep_first(AllowClient(c.mac, c.ip, c.data));
  for (const ClientAddress& c : ended) keep_first(BlockClient(c.mac, c.ip));
  return first;
}

inline Result<void> ClientShaper::RemoveClientsShaping(std::span<const std::string> macs) {
  Result<void> first;
  for (const std::string& mac : macs) {
    if (auto removed = RemoveClientShaping(mac); !removed && first) first = std::move(removed);
  }
  return first;
}

inline Result<void> ClientShaper::RestoreClientShaping(std::span<const ClientRate> clients) {
  Result<void> first;
  for (const ClientRate& c : clients) {
    if (auto added = AddClientShaping(c.mac, c.ip, c.up_kbps, c.down_kbps); !added && first) first = std::move(added);
  }
  return first;
}

}  // namespace quenlark
