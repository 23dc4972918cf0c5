// The source of the current time for sessions, billing and vouchers. Start-up
// passes SystemWallClock(); tests pass a clock they move by hand.
#pragma once

#include <functional>

#include "core/time.h"

namespace quenlark {

using WallClock = std::function<Time()>;

inline WallClock SystemWallClock() {
  return [] { return Time::Now(); };
}

}  // namespace quenlark
