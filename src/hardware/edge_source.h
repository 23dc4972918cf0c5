// Where the coin input's edges come from, as the detection task sees them:
// a descriptor epoll watches, the readiness that means "edges waiting", and
// how to take them. Production sources: a sysfs value file (no time stamps:
// one edge at the time the task woke) and a GPIO character-device line (the
// kernel's own time stamp on every edge). Tests substitute descriptors they
// trigger, with times they choose.
//
// Thread-safety: none; one owner (the detection task while it runs).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace quenlark {

// The system's words for an errno value, as the sources' errors carry them.
inline std::string ErrnoText(int err) { return std::strerror(err); }

// A point on the steady clock (CLOCK_MONOTONIC).
using EdgeTime = std::chrono::steady_clock::time_point;

class EdgeSource {
 public:
  virtual ~EdgeSource() = default;
  virtual int fd() const = 0;
  virtual uint32_t events() const = 0;
  // Drops whatever was pending before detection started.
  virtual void Discard() = 0;
  // Consumes what made fd() ready and returns when each edge happened,
  // oldest first; `woke` is when the task woke for it. Error: the cause.
  [[nodiscard]] virtual Result<std::vector<EdgeTime>> TakeEdges(EdgeTime woke) = 0;
};

// Opens a sysfs value file as a source.
using EdgeSourceOpener = std::function<Result<std::unique_ptr<EdgeSource>>(const std::string& value_path)>;

// Requests line `offset` of the character device `chip_path` as an input
// with falling-edge events, as a source.
using LineRequester =
    std::function<Result<std::unique_ptr<EdgeSource>>(const std::string& chip_path, int64_t offset)>;

}  // namespace quenlark
