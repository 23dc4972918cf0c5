// Groups a coin acceptor's falling edges into coins. Pure logic over edge
// timestamps, so it is exact without hardware and without sleeping; the
// detection task only feeds it.
//
// An edge closer than the debounce time to the last *counted* pulse is
// ignored (an ignored edge does not move that point). A coin is complete
// when more than the quiet time has passed since its last counted pulse;
// its value is pulses / pulses-per-peso. An edge that comes after the quiet
// time closes the previous coin first, so two coins never merge even when
// the caller was late to poll.
//
// Thread-safety: none; one owner (the detection task) calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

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

  // The coins completed by `now`, oldest first (usually none or one).
  std::vector<Coin> Poll(TimePoint now);

  // Pulses of the coin in progress.
  int64_t count() const { return count_; }

 private:
  double pulse_per_peso_;
  std::chrono::milliseconds debounce_;
  std::chrono::milliseconds quiet_;
  // Closes the coin in progress when its quiet time has passed at `t`.
  void closeIfQuiet(TimePoint t);

  int64_t count_ = 0;
  std::vector<Coin> completed_;
  std::optional<TimePoint> last_;  // last counted pulse; none yet = long past
};

}  // namespace quenlark
