/*
 * Edges raise a running count, a long enough gap turns it into a finished coin, and polling
 * collects those.
 */
#include "hardware/pulse_counter.h"

#include <utility>

namespace quenlark {

PulseCounter::PulseCounter(double pulse_per_peso, std::chrono::milliseconds debounce, std::chrono::milliseconds quiet)
    : pulse_per_peso_(pulse_per_peso), debounce_(debounce), quiet_(quiet) {}

void PulseCounter::closeIfQuiet(TimePoint t) {
  if (count_ == 0 || !last_ || t - *last_ <= quiet_) return;
  completed_.push_back(Coin{count_, static_cast<double>(count_) / pulse_per_peso_});
  count_ = 0;
}

bool PulseCounter::OnEdge(TimePoint t) {
  if (last_ && t - *last_ < debounce_) return false;
  // Must precede the update of last_: afterwards the gap would be zero and two coins would merge.
  closeIfQuiet(t);
  last_ = t;
  ++count_;
  return true;
}

std::vector<Coin> PulseCounter::Poll(TimePoint now) {
  closeIfQuiet(now);
  // Leaves the list empty, so each coin is handed out once.
  return std::exchange(completed_, {});
}

}  // namespace quenlark
