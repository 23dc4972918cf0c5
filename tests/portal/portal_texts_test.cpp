// The portal's first-paint texts: language choice, time left, clock time of
// the end, megabytes.
#include "portal/portal_texts.h"

#include <gtest/gtest.h>

namespace quenlark::testing {
namespace {

constexpr auto kFil = PortalLang::kFilipino;
constexpr auto kEn = PortalLang::kEnglish;

TEST(PortalTextsTest, ChoosesTheLanguage) {
  struct Case {
    const char* cookie;
    const char* accept;
    PortalLang want;
  };
  const Case cases[] = {
      {"", "", kEn},
      {"", "fil-PH,fil;q=0.9,en-US;q=0.8", kFil},
      {"", "tl", kFil},
      {"", "en-US,en;q=0.9,fil;q=0.8", kEn},
      {"", "en;q=0.5, TL-ph;q=0.7", kFil},         // preference, not order
      {"", "ja-JP,fil;q=0.4", kFil},                // the first we speak
      {"", "fil;q=0", kEn},                         // refused outright
      {"", "filx,tlh", kEn},                        // other languages that merely start alike
      {"lang=en", "fil-PH", kEn},                   // the switch wins
      {"a=1; lang=fil; b=2", "en-US", kFil},
      {"xlang=fil", "en", kEn},
      {"lang=de", "fil", kFil},                     // an unknown choice is ignored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChoosePortalLang(c.cookie, c.accept), c.want) << "cookie=" << c.cookie << " accept=" << c.accept;
  }
}

TEST(PortalTextsTest, TimeLeftInWords) {
  struct Case {
    int64_t secs;
    const char* en;
    const char* fil;
  };
  const Case cases[] = {
      {-4, "0 sec", "0 seg"},     {45, "45 sec", "45 seg"},         {60, "1 min", "1 min"},
      {119, "1 min", "1 min"},    {3600, "1 hr", "1 oras"},          {7500, "2 hrs 5 min", "2 oras 5 min"},
      {11986, "3 hrs 19 min", "3 oras 19 min"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadableTimeLeft(c.secs, kEn), c.en) << c.secs;
    EXPECT_EQ(ReadableTimeLeft(c.secs, kFil), c.fil) << c.secs;
  }
}

TEST(PortalTextsTest, ClockTimeInTheTimesOwnOffset) {
  constexpr int64_t kNanos = 1'000'000'000;
  constexpr int32_t kManila = 8 * 3600;
  // 2026-12-16 07:45:30 UTC is 3:45 PM in Manila.
  const int64_t at = 1'797'407'130;
  EXPECT_EQ(ClockTimeOf(Time::At(at * kNanos, kManila)), "3:45 PM");
  EXPECT_EQ(ClockTimeOf(Time::At(at * kNanos, 0)), "7:45 AM");
  EXPECT_EQ(ClockTimeOf(Time::At((at + 4 * 3600 + 15 * 60) * kNanos, 0)), "12:00 PM");
  EXPECT_EQ(ClockTimeOf(Time::At((at - 7 * 3600 - 45 * 60) * kNanos, 0)), "12:00 AM");
  EXPECT_EQ(ClockTimeOf(Time::At(at * kNanos, -10 * 3600)), "9:45 PM");  // the day before
}

TEST(PortalTextsTest, Megabytes) {
  EXPECT_EQ(MegabytesText(0), "0.0");
  EXPECT_EQ(MegabytesText(-5), "0.0");
  EXPECT_EQ(MegabytesText(524'288), "0.5");
  EXPECT_EQ(MegabytesText(10 * 1'048'576 - 1), "9.9");  // never rounded up
  EXPECT_EQ(MegabytesText(120 * 1'048'576 + 900'000), "120");
}

}  // namespace
}  // namespace quenlark::testing
