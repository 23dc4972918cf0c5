/*
 * Converts between nanosecond instants, zone offsets and written date-time text. Text coming in
 * goes through Parse, which checks the fields, finds the offset and turns the calendar date into
 * an instant; going out, Format shifts the instant by its offset and splits the result into
 * calendar fields again. The C library is asked only for the local zone's offset; the day
 * arithmetic is done here. Instants before 1970 are negative, so seconds and days come from a
 * floor division and the fraction of a second stays non-negative.
 */
#include "core/time.h"

#include <cstdio>
#include <ctime>

namespace quenlark {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// C++ division truncates toward zero; this subtracts one when the signs differ and a remainder is
// left, so FloorDiv(-1, 86400) is -1, the day before the epoch, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Seconds east of UTC in the process's zone at that instant, daylight saving included; 0 when the
// conversion fails.
int32_t LocalOffsetAt(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

// Days since 1970-01-01 for a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, which puts the leap day last, so January and February count toward
  // the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: April 1 gives month index 1 and (153 + 2) / 5 = 31, the days of
  // March. Adding -3 to the unsigned m wraps round to the right value.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 1970-01-01 is day 719468 counted from 0000-03-01: 4 * 146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` must already be 1 to 12, since it indexes the table; Parse tests that range before it
// calls this.
unsigned DaysInMonth(int64_t year, int64_t month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// `secs` seconds and `frac` nanoseconds (0 <= frac < 1e9) as nanoseconds;
// false when that is outside the 64 bits of a Time (the years 1678 to 2262).
bool NanosFrom(int64_t secs, int64_t frac, int64_t& out) {
  if (secs < 0) {  // so that the earliest instant does not overflow on the way
    // The least int64 value is -9223372037 s plus 145224192 ns; -9223372037 * 1e9 does not fit,
    // but -9223372036 * 1e9 - 854775808 does.
    ++secs;
    frac -= kNanosPerSecond;
  }
  return !__builtin_mul_overflow(secs, kNanosPerSecond, &out) && !__builtin_add_overflow(out, frac, &out);
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil CivilFromSeconds(int64_t secs) {
  int64_t days = FloorDiv(secs, 86400);
  const int64_t rem = secs - days * 86400;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365: the last day of an era, 146096, gives 145999 /
  // 365 = 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d, static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60)};
}

bool ParseDigits(std::string_view s, size_t pos, size_t count, int64_t& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::At(int64_t unix_nanos, int32_t offset_secs) {
  Time t;
  // Marks even instant 0 as set, so 1970-01-01 stays distinct from the zero time.
  t.set_ = true;
  t.unix_nanos_ = unix_nanos;
  t.offset_secs_ = offset_secs;
  return t;
}

Time Time::FromUnixNanos(int64_t unix_nanos) {
  return At(unix_nanos, LocalOffsetAt(FloorDiv(unix_nanos, kNanosPerSecond)));
}

Time Time::FromSysTime(std::chrono::system_clock::time_point t) {
  return FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

Time Time::Now() { return FromSysTime(std::chrono::system_clock::now()); }

int64_t Time::UnixSeconds() const { return FloorDiv(unix_nanos_, kNanosPerSecond); }

std::chrono::system_clock::time_point Time::SysTime() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(unix_nanos_)));
}

// The offset is looked up again at the new instant, so it can change across a daylight-saving
// switch.
Time Time::AddSeconds(int64_t seconds) const { return FromUnixNanos(unix_nanos_ + seconds * kNanosPerSecond); }

std::string Time::Format(char separator, bool z_for_utc) const {
  if (!set_) return z_for_utc ? "0001-01-01T00:00:00Z" : "0001-01-01 00:00:00+00:00";
  const int64_t local_nanos = unix_nanos_ + int64_t{offset_secs_} * kNanosPerSecond;
  const int64_t secs = FloorDiv(local_nanos, kNanosPerSecond);
  // The remainder, not local_nanos - secs * 1e9: that product overflows
  // for the earliest instants.
  const int64_t rem = local_nanos % kNanosPerSecond;
  // The remainder takes the dividend's sign: -500000000 ns is second -1 with 500000000 ns on top.
  const int64_t frac = rem < 0 ? rem + kNanosPerSecond : rem;
  const Civil c = CivilFromSeconds(secs);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u%c%02u:%02u:%02u", static_cast<long long>(c.year),
                        c.month, c.day, separator, c.hour, c.minute, c.second);
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    char digits[10];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    // `frac` is not zero here, so a digit is left: 5000000 prints as 005000000 and is cut to 005.
    std::string_view d(digits, 9);
    while (!d.empty() && d.back() == '0') d.remove_suffix(1);
    out += '.';
    out += d;
  }
  if (offset_secs_ == 0 && z_for_utc) {
    out += 'Z';
  } else {
    const int32_t abs = offset_secs_ < 0 ? -offset_secs_ : offset_secs_;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_secs_ < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Time::DbText() const { return Format(' ', false); }
std::string Time::Rfc3339() const { return Format('T', true); }
std::string Time::LocalDate() const { return Format(' ', false).substr(0, 10); }

Result<Time> Time::Parse(std::string_view s) {
  const auto bad = [&] { return Fail("parse time " + std::string(s)); };
  int64_t year, month, day, hour, minute, second;
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' ||
      s[16] != ':')
    return bad();
  if (!ParseDigits(s, 0, 4, year) || !ParseDigits(s, 5, 2, month) || !ParseDigits(s, 8, 2, day) ||
      !ParseDigits(s, 11, 2, hour) || !ParseDigits(s, 14, 2, minute) || !ParseDigits(s, 17, 2, second))
    return bad();
  // A day the month does not have would roll over into the next month.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    // Digits past the ninth are read but dropped; ".5" gives 5, which is then scaled eight times
    // to 500000000.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) frac = frac * 10 + (s[pos] - '0'), ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) frac *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1));
    pos += 6;
  } else if (pos == s.size()) {
    // No zone: a local wall time.
    const int64_t guess = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                          hour * 3600 + minute * 60 + second;
    // The offset depends on the instant, which is not known yet: the wall time read as UTC gives a
    // first offset, and the instant that yields gives the final one.
    offset = LocalOffsetAt(guess - LocalOffsetAt(guess));
  }
  if (pos != s.size()) return bad();
  // A second of 60 passes the check above and carries over: 23:59:60 equals 00:00:00 of the next
  // day.
  const int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                        hour * 3600 + minute * 60 + second;
  // The instant and its wall clock (which the written forms hold) must both
  // fit in nanoseconds.
  int64_t unix_nanos = 0;
  int64_t local_nanos = 0;
  if (!NanosFrom(local - offset, frac, unix_nanos) || !NanosFrom(local, frac, local_nanos)) return bad();
  return At(unix_nanos, offset);
}

std::string TodayLocalDate() { return Time::Now().LocalDate(); }

}  // namespace quenlark
