// The events the sessions and the coin slot announce to the admin app and
// the phones. Code names them by this enum; the text is their name on the
// wire (the WebSocket frames' "type"), written only where they leave.
#pragma once

#include <string_view>

namespace quenlark {

enum class Event {
  kSessionStart,
  kSessionExtend,
  kSessionPause,
  kSessionResume,
  kSessionKick,
  kSessionExpire,
  kSessionTicks,   // every running session's counters in one event
  kSessionTick,    // one phone's counters, from the above
  kCoinSlotState,  // who holds the coin slot, announced to every phone
  kCoinInserted,
  kCoinKept,
  kCoinCredited,
  kCoinUnclaimed,
};

// "session:start", "coin:inserted", ...
constexpr std::string_view EventName(Event event) {
  switch (event) {
    case Event::kSessionStart: return "session:start";
    case Event::kSessionExtend: return "session:extend";
    case Event::kSessionPause: return "session:pause";
    case Event::kSessionResume: return "session:resume";
    case Event::kSessionKick: return "session:kick";
    case Event::kSessionExpire: return "session:expire";
    case Event::kSessionTicks: return "session:ticks";
    case Event::kSessionTick: return "session:tick";
    case Event::kCoinSlotState: return "coinslot:state";
    case Event::kCoinInserted: return "coin:inserted";
    case Event::kCoinKept: return "coin:kept";
    case Event::kCoinCredited: return "coin:credited";
    case Event::kCoinUnclaimed: return "coin:unclaimed";
  }
  return "";
}

}  // namespace quenlark
