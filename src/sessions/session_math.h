// Whole-second arithmetic on session counters, which are signed 32-bit:
// values from the database or from additions saturate instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

#include "core/time.h"

namespace quenlark {

inline int32_t ClampSecs(int64_t secs) {
  if (secs > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (secs < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(secs);
}

// Seconds of `minutes` (none when not above zero), kept within what a
// session counter holds.
inline int32_t SecondsOfMinutes(int64_t minutes) {
  constexpr int64_t kMaxMinutes = std::numeric_limits<int32_t>::max() / 60;
  return static_cast<int32_t>((minutes < 0 ? 0 : minutes > kMaxMinutes ? kMaxMinutes : minutes) * 60);
}

inline int32_t AddSecs(int32_t counter, int64_t delta) { return ClampSecs(int64_t{counter} + delta); }

// Whole seconds from `from` to `to`, truncated toward zero.
inline int64_t SecondsBetween(const Time& from, const Time& to) {
  return (to.UnixNanos() - from.UnixNanos()) / 1'000'000'000;
}

// Seconds rounded up to whole minutes.
inline int64_t MinutesRoundedUp(int64_t secs) { return (secs + 59) / 60; }

inline constexpr int64_t kBytesPerMB = 1'048'576;

// Bytes of `mb` megabytes, saturating (none when not above zero).
inline int64_t BytesOfMB(int64_t mb) {
  int64_t bytes = 0;
  if (mb <= 0) return 0;
  return __builtin_mul_overflow(mb, kBytesPerMB, &bytes) ? std::numeric_limits<int64_t>::max() : bytes;
}

// Bytes rounded up to whole megabytes.
inline int64_t MegabytesRoundedUp(int64_t bytes) { return bytes / kBytesPerMB + (bytes % kBytesPerMB > 0 ? 1 : 0); }

}  // namespace quenlark
