// The source of the current time for sessions, billing and vouchers. Start-up
// passes SystemWallClock(); tests pass a clock they move by hand.
//
// The wall clock says what time it is and may be set at any moment (a board
// without a battery starts at the last time it saved and jumps when the
// network time arrives): customers' seconds are counted on the steady clock
// instead (SessionClock), and the wall clock only dates them.
#pragma once

#include <functional>

#include "core/time.h"

namespace quenlark {

using WallClock = std::function<Time()>;

inline WallClock SystemWallClock() {
  return [] { return Time::Now(); };
}

}  // namespace quenlark
