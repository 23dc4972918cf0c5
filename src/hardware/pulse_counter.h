// Groups a coin acceptor's falling edges into coins. Pure logic over edge
// timestamps, so it is exact without hardware and without sleeping; the
// detection task only feeds it.
//
// An edge closer than the debounce time to the last *counted* pulse is
// ignored (an ignored edge does not move that point). A coin is complete
// when more than the quiet time has passed since its last counted pulse;
// its value is pulses / pulses-per-peso.
//
// Thread-safety: none; one owner (the detection task) calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quenlark {

struct Coin {
  int64_t pulses = 0;
  double pesos = 0;
};

class PulseCounter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `pulse_per_peso` must be above 0 and `debounce` not negative (the coin
  // monitor puts the defaults in place before building the service).
  PulseCounter(double pulse_per_peso, std::chrono::milliseconds debounce,
               std::chrono::milliseconds quiet = std::chrono::milliseconds(300));

  // An edge at `t`. True when it counted as a pulse, false when debounced.
  bool OnEdge(TimePoint t);

  // The coin completed by `now`, if any; the count starts again from zero.
  std::optional<Coin> Poll(TimePoint now);

  int64_t count() const { return count_; }

 private:
  double pulse_per_peso_;
  std::chrono::milliseconds debounce_;
  std::chrono::milliseconds quiet_;
  int64_t count_ = 0;
  std::optional<TimePoint> last_;  // last counted pulse; none yet = long past
};

}  // namespace quenlark
