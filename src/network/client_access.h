// What the session manager needs from the network layer: opening and closing
// the packet filter for one client, and giving it a shaping class. The
// firewall and bandwidth managers implement these; tests use recording fakes.
#pragma once

#include <cstdint>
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

}  // namespace quenlark
