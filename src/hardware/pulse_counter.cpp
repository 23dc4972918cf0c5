#include "hardware/pulse_counter.h"

namespace quenlark {

PulseCounter::PulseCounter(double pulse_per_peso, std::chrono::milliseconds debounce, std::chrono::milliseconds quiet)
    : pulse_per_peso_(pulse_per_peso), debounce_(debounce), quiet_(quiet) {}

bool PulseCounter::OnEdge(TimePoint t) {
  if (last_ && t - *last_ < debounce_) return false;
  last_ = t;
  ++count_;
  return true;
}

std::optional<Coin> PulseCounter::Poll(TimePoint now) {
  if (count_ == 0 || !last_ || now - *last_ <= quiet_) return std::nullopt;
  Coin coin{count_, static_cast<double>(count_) / pulse_per_peso_};
  count_ = 0;
  return coin;
}

}  // namespace quenlark
