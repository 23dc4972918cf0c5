// Wall-clock instants as the database and the API carry them: an instant plus
// the zone offset it was taken or stored in.
//   database text: 2024-03-05 14:07:09.5+08:00  (fraction without trailing
//                  zeros, no point when it is zero)
//   API (RFC 3339): 2024-03-05T14:07:09.5+08:00, "Z" for a zero offset
// A default-constructed Time is the zero time, written 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quenlark {

class Time {
 public:
  Time() = default;

  // The current instant in the process's local zone.
  static Time Now();
  // An instant, expressed in the local zone's offset at that instant.
  static Time FromUnixNanos(int64_t unix_nanos);
  static Time FromSysTime(std::chrono::system_clock::time_point t);
  // An instant in an explicit offset (tests, parsing).
  static Time At(int64_t unix_nanos, int32_t offset_secs);

  // Parses the database text form; also accepts a 'T' separator, "Z", and
  // text without an offset (a wall time in the local zone). A day the month
  // does not have, or an offset beyond 23:59, is the error "parse time <text>".
  static Result<Time> Parse(std::string_view text);

  bool IsZero() const { return !set_; }
  int64_t UnixNanos() const { return unix_nanos_; }
  int64_t UnixSeconds() const;
  int32_t OffsetSeconds() const { return offset_secs_; }
  std::chrono::system_clock::time_point SysTime() const;

  // A later (or earlier) instant, in the local zone's offset.
  Time AddSeconds(int64_t seconds) const;

  std::string DbText() const;
  std::string Rfc3339() const;
  // The calendar date in this time's own offset, YYYY-MM-DD.
  std::string LocalDate() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.set_ == b.set_ && a.unix_nanos_ == b.unix_nanos_;
  }

 private:
  std::string Format(char separator, bool z_for_utc) const;

  bool set_ = false;
  int64_t unix_nanos_ = 0;
  int32_t offset_secs_ = 0;
};

// Today's local date as YYYY-MM-DD.
std::string TodayLocalDate();

}  // namespace quenlark
