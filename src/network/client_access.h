// What the session manager needs from the network layer: opening and closing
// the packet filter for one client, giving it a shaping class, and counting
// its bytes. The firewall and bandwidth managers implement these; tests use
// recording fakes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/result.h"

namespace quenlark {

class ClientFirewall {
 public:
  virtual ~ClientFirewall() = default;
  // Lets the client's traffic through (MAC in any case; IP may be empty).
  [[nodiscard]] virtual Result<void> AllowClient(const std::string& mac, const std::string& ip) = 0;
  // Captures the client again.
  [[nodiscard]] virtual Result<void> BlockClient(const std::string& mac, const std::string& ip) = 0;
};

class ClientShaper {
 public:
  virtual ~ClientShaper() = default;
  // Gives the client its own download and upload classes (replacing those it already has).
  [[nodiscard]] virtual Result<void> AddClientShaping(const std::string& mac, const std::string& ip, int64_t up_kbps,
                                                      int64_t down_kbps) = 0;
  [[nodiscard]] virtual Result<void> RemoveClientShaping(const std::string& mac) = 0;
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
  // Every allowed client's bytes since it was last allowed after being
  // blocked (moving to a new address keeps them), keyed by MAC in
  // NormalizeMAC form (upper case). A client that is not allowed is absent.
  [[nodiscard]] virtual Result<std::map<std::string, ClientTraffic>> ReadClientTraffic() = 0;
};

}  // namespace quenlark
