// The sources of the current time for sessions, billing and vouchers. Start-up
// passes SystemWallClock() and SystemSteadyClock(); tests pass clocks they
// move by hand.
//
// The wall clock says what time it is and may be set at any moment (a board
// without a battery starts at the last time it saved and jumps when the
// network time arrives); the steady clock only counts seconds that pass, and
// is what customers' time is counted on.
#pragma once

#include <chrono>
#include <functional>

#include "core/time.h"

namespace quenlark {

using WallClock = std::function<Time()>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline WallClock SystemWallClock() {
  return [] { return Time::Now(); };
}

inline SteadyClock SystemSteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace quenlark
