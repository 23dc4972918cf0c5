// Date-time text in the two forms the product writes (database and RFC 3339)
// and the forms it accepts back.
#include "core/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include "support/param_name.h"

namespace quenlark {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
// In nanoseconds this is about 1.7e18, inside the int64_t limit of about 9.2e18, and later cases
// add fractions of a second to it.
constexpr int64_t kMarch5 = 1'709'618'829 * kSecond;  // 2024-03-05 06:07:09 UTC

struct ParseCase {
  std::string text;
  int64_t nanos;
  int32_t offset;
  // GoogleTest finds this by argument-dependent lookup and prints the text of a failing case
  // instead of the raw bytes of the struct.
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.text; }
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// Instant and offset are compared separately, because two texts can name the same instant from
// different offsets. Both values must then survive a second trip through each written form.
TEST_P(ParseTest, ReadsTheInstantAndItsOffsetAndWritesThemBack) {
  const ParseCase& c = GetParam();
  auto parsed = Time::Parse(c.text);
  // The streamed message is evaluated only when the assertion fails, so error() is not read on a
  // successful parse.
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->UnixNanos(), c.nanos);
  EXPECT_EQ(parsed->OffsetSeconds(), c.offset);
  // Holds even for the case whose nanos are 0: the Unix epoch is a real instant, distinct from the
  // zero Time, which prints as year 1.
  EXPECT_FALSE(parsed->IsZero());
  for (const std::string& written : {parsed->DbText(), parsed->Rfc3339()}) {
    auto again = Time::Parse(written);
    ASSERT_TRUE(again) << written;
    EXPECT_EQ(again->UnixNanos(), c.nanos) << written;
    EXPECT_EQ(again->OffsetSeconds(), c.offset) << written;
  }
}

// The expected nanos come from subtracting the offset from the wall clock: 00:37:09 at -05:30 is
// 00:37:09 + 5:30 = 06:07:09 UTC, which is kMarch5. Likewise midnight on 1 March 2000 at +14:00 is
// 10:00 UTC on 29 February. Half a second before the epoch is -500,000,000.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseTest,
    ::testing::Values(ParseCase{"2024-03-05 14:07:09+08:00", kMarch5, 8 * 3600},
                      ParseCase{"2024-03-05T14:07:09+08:00", kMarch5, 8 * 3600},
                      ParseCase{"2024-03-05T06:07:09Z", kMarch5, 0},
                      ParseCase{"2024-03-05 06:07:09+00:00", kMarch5, 0},
                      ParseCase{"2024-03-05 00:37:09-05:30", kMarch5, -(5 * 3600 + 1800)},
                      ParseCase{"2024-03-05T06:07:09.25Z", kMarch5 + 250'000'000, 0},
                      ParseCase{"2024-03-05 14:07:09.000000001+08:00", kMarch5 + 1, 8 * 3600},
                      // Digits beyond nanoseconds are dropped, not rounded.
                      ParseCase{"2024-03-05 14:07:09.9999999999+08:00", kMarch5 + 999'999'999, 8 * 3600},
                      ParseCase{"2024-02-29 12:00:00Z", 1'709'208'000 * kSecond, 0},
                      ParseCase{"2000-03-01 00:00:00+14:00", 951'818'400 * kSecond, 14 * 3600},
                      ParseCase{"1969-12-31T23:59:59.5Z", -kSecond / 2, 0},
                      ParseCase{"1970-01-01 08:00:00+08:00", 0, 8 * 3600},
                      // The first and last instants a Time holds.
                      ParseCase{"2262-04-11T23:47:16.854775807Z", INT64_MAX, 0},
                      ParseCase{"1677-09-21T00:12:43.145224192Z", INT64_MIN, 0},
                      ParseCase{"1677-09-21 08:12:43.145224192+08:00", INT64_MIN, 8 * 3600}),
    testing::NumberedName());

class RejectTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RejectTest, IsAnError) {
  auto parsed = Time::Parse(GetParam());
  // Rfc3339() runs only if the assertion fails, which is exactly when parsed holds a value to
  // print.
  ASSERT_FALSE(parsed) << GetParam() << " read as " << parsed->Rfc3339();
  // The message repeats the input unchanged, including surrounding spaces, and for empty input it
  // ends right after the prefix.
  EXPECT_EQ(parsed.error().message(), "parse time " + GetParam());
}

// The last two inputs name instants that would fit. 05:00 on 12 April 2262 at +08:00 is 21:00 UTC
// on the 11th, before the last instant at 23:47:16, but the wall clock itself lies past it. 20:00
// at -08:00 mirrors this at the early end.
INSTANTIATE_TEST_SUITE_P(Inputs, RejectTest,
                         ::testing::Values("", "yesterday", "2024-03-05", "2024-03-05 14:07", "2024-3-05 14:07:09Z",
                                           "2024/03/05 14:07:09Z", "2024-03-05_14:07:09Z", " 2024-03-05 14:07:09Z",
                                           "2024-03-05 14:07:09Z ", "2024-03-05 14:07:09Zjunk",
                                           "2024-00-05 14:07:09Z", "2024-13-05 14:07:09Z", "2024-03-00 14:07:09Z",
                                           "2024-03-32 14:07:09Z", "2024-02-30 14:07:09Z", "2023-02-29 14:07:09Z",
                                           "2024-04-31 14:07:09Z", "2024-03-05 24:00:00Z", "2024-03-05 14:60:00Z",
                                           "2024-03-05 14:07:61Z", "2024-03-05 14:07:09.Z", "2024-03-05 14:07:09.",
                                           "2024-03-05 14:07:09+0800", "2024-03-05 14:07:09+08",
                                           "2024-03-05 14:07:09+08:0", "2024-03-05 14:07:09+24:00",
                                           "2024-03-05 14:07:09+08:60", "2024-03-05 14:07:09 +08:00",
                                           // Instants beyond the 64-bit nanoseconds of a Time, and a
                                           // wall clock beyond them in its own offset.
                                           "2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z",
                                           "9999-12-31 23:59:59Z", "0001-01-01 00:00:00+00:00",
                                           "2262-04-12 05:00:00+08:00", "1677-09-20 20:00:00-08:00"),
                         testing::NumberedName());

// Sets the process's zone (a POSIX rule, so no zone database is needed) for
// one test and puts the previous one back.
class ScopedZone {
 public:
  explicit ScopedZone(const char* rule) {
    // The value is copied at once, because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", rule, 1);
    // Makes the C library reread TZ; without it, functions such as localtime_r may go on using the
    // zone they loaded earlier.
    tzset();
  }
  ~ScopedZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // A TZ that was unset has to be removed again, since an empty TZ is not the same as none.
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore the zone a second time, when it is destroyed.
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> old_;
};

struct LocalCase {
  const char* zone;
  const char* text;
  // The instant that the wall clock in text stands for, worked out with offset.
  int64_t unix_seconds;
  int32_t offset;
  friend void PrintTo(const LocalCase& c, std::ostream* os) { *os << c.zone << " " << c.text; }
};

class LocalWallTimeTest : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalWallTimeTest, TextWithoutZoneIsLocalTimeWithTheOffsetOfThatDay) {
  const LocalCase& c = GetParam();
  // Must come before Parse, which reads the process's zone for text that has no offset.
  ScopedZone zone(c.zone);
  auto parsed = Time::Parse(c.text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->UnixNanos(), c.unix_seconds * kSecond);
  EXPECT_EQ(parsed->OffsetSeconds(), c.offset);
  // The first 19 characters are the date and time, "2024-03-05 14:07:09"; the offset follows them
  // and is checked above.
  EXPECT_EQ(parsed->DbText().substr(0, 19), c.text);
}

// POSIX rules count hours west of UTC as positive, so "<+08>-8" is eight hours ahead and
// "<-0330>3:30" is behind. There 14:07:09 + 3:30 = 17:37:09 UTC, which gives 1,709,660,229.
INSTANTIATE_TEST_SUITE_P(Zones, LocalWallTimeTest,
                         ::testing::Values(LocalCase{"<+08>-8", "2024-03-05 14:07:09", 1'709'618'829, 8 * 3600},
                                           LocalCase{"<-0330>3:30", "2024-03-05 14:07:09", 1'709'660'229, -12600},
                                           // Summer and winter of a zone with daylight saving time.
                                           LocalCase{"CET-1CEST,M3.5.0,M10.5.0/3", "2024-07-01 12:00:00",
                                                     1'719'828'000, 7200},
                                           LocalCase{"CET-1CEST,M3.5.0,M10.5.0/3", "2024-01-15 12:00:00",
                                                     1'705'316'400, 3600}),
                         testing::NumberedName());

TEST(TimeFormatTest, WritesTheWallClockOfItsOwnOffset) {
  // A negative instant has to round down to a whole second: -0.5 s is second -1 plus a fraction of
  // .5. Cutting toward zero would give 1970 instead of 23:59:59.5.
  const Time before_epoch = Time::At(-kSecond / 2, 0);
  EXPECT_EQ(before_epoch.Rfc3339(), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(before_epoch.DbText(), "1969-12-31 23:59:59.5+00:00");

  // 16:30 UTC is already the next day at +08:00, still the same day at -05:00.
  const int64_t afternoon = 1'709'656'200 * kSecond;
  EXPECT_EQ(Time::At(afternoon, 8 * 3600).LocalDate(), "2024-03-06");
  EXPECT_EQ(Time::At(afternoon, 8 * 3600).Rfc3339(), "2024-03-06T00:30:00+08:00");
  EXPECT_EQ(Time::At(afternoon, -5 * 3600).LocalDate(), "2024-03-05");

  // Year 1 lies outside the range of 64-bit nanoseconds, so this text cannot be read back: it is
  // among the inputs that Parse refuses above.
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().DbText(), "0001-01-01 00:00:00+00:00");
}

}  // namespace
}  // namespace quenlark
