// The customers' time against a wall clock that is set while sessions run
// (network time arriving on a board without a battery) and after a power
// cut, in both of the owner's power-cut choices.
#include <gtest/gtest.h>

#include "core/schema.h"
#include "sessions/session_math.h"
#include "sessions/session_fixture.h"

namespace quenlark::testing {
namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kTwoYears = 2 * 365 * 24 * kHour;

class ClockJumpTest : public SessionTest, public ::testing::WithParamInterface<int64_t> {
 protected:
  // The stored mark, parsed.
  Time Mark() {
    auto text = GetSetting(*db, kClockMarkSetting);
    EXPECT_TRUE(text && !text->empty());
    auto mark = Time::Parse(text ? *text : "");
    EXPECT_TRUE(mark.has_value());
    return mark.value_or(Time());
  }
};

TEST_P(ClockJumpTest, RemainingTimeIsUnchangedAndStoredTimesFollowTheClock) {
  const int64_t jump = GetParam();
  const ActiveSession opened = Open(kMacA, 600);
  const Time started = Row(opened.SessionID).startedAt;
  Ticks(100);
  clock.Jump(jump);
  Ticks(10);

  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->RemainingSecs, 490);
  // The row agrees with the clock as it is now, and so does the mark.
  const Session row = Row(opened.SessionID);
  EXPECT_EQ(SecondsBetween(clock.Now(), row.expiresAt), 490);
  EXPECT_EQ(SecondsBetween(started, row.startedAt), jump);
  EXPECT_LE(SecondsBetween(Mark(), clock.Now()), 10);

  // A restart an instant later counts from those times: nothing gained or lost.
  sessions->Stop();
  sessions = NewManager();
  ASSERT_TRUE(sessions->Start().has_value());
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->RemainingSecs, 490);

  // The client's used time is the time that passed, not the jump.
  Ticks(40);
  ASSERT_TRUE(sessions->KickSession(kMacA).has_value());
  EXPECT_EQ(ClientRow(kMacA)->totalTimeSecs, 150);
}

TEST_P(ClockJumpTest, APausedSessionKeepsItsPauseLengthAcrossTheJump) {
  Open(kMacA, 600);
  Ticks(60);
  ASSERT_TRUE(sessions->PauseSession(kMacA).has_value());
  Ticks(30);
  clock.Jump(GetParam());
  Ticks(30);
  ASSERT_TRUE(sessions->ResumeSession(kMacA).has_value());
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->RemainingSecs, 540);
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->PausedSecs, 60);
  Ticks(20);
  ASSERT_TRUE(sessions->KickSession(kMacA).has_value());
  EXPECT_EQ(ClientRow(kMacA)->totalTimeSecs, 80);
}

INSTANTIATE_TEST_SUITE_P(Jumps, ClockJumpTest, ::testing::Values(-kHour, kHour, kTwoYears, -kTwoYears),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                           const int64_t j = info.param;
                           const std::string size = (j == kHour || j == -kHour) ? "OneHour" : "TwoYears";
                           return (j < 0 ? "Back" : "Forward") + size;
                         });

TEST_F(SessionTest, DriftWithinTheJumpLimitIsNotAJump) {
  const ActiveSession opened = Open(kMacA, 600);
  const Time started = Row(opened.SessionID).startedAt;
  for (int i = 0; i < 40; ++i) {
    clock.Advance(1 + kClockJumpSecs);  // a fast clock, never set
    sessions->Tick();
  }
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->RemainingSecs, 560);
  EXPECT_EQ(Row(opened.SessionID).startedAt, started);
  EXPECT_FALSE(log.Contains("wall clock was set"));
}

// A power cut: the process ends without saving (as kill -9 does), the board
// is off for a while and may come back with a clock that is behind.
struct PowerCutCase {
  const char* name;
  const char* setting;  // power_cut_time
  int64_t off_secs;     // how long the machine was off
  int64_t clock_error;  // how far the clock is off when it comes back (negative: behind)
  int32_t remaining;    // the session's seconds after the restore
  friend void PrintTo(const PowerCutCase& c, std::ostream* os) { *os << c.name; }
};

class PowerCutTest : public SessionTest, public ::testing::WithParamInterface<PowerCutCase> {};

TEST_P(PowerCutTest, RestoreCountsTheTimeOffAsTheOwnerChose) {
  const PowerCutCase& c = GetParam();
  ASSERT_TRUE(SetSetting(*db, kPowerCutSetting, c.setting, "general").has_value());
  const ActiveSession opened = Open(kMacA, 600);
  Ticks(kClockMarkEverySecs);  // the mark is written: the machine was seen running then
  const int32_t before = sessions->GetActiveByMAC(kMacA)->RemainingSecs;
  ASSERT_EQ(before, 600 - kClockMarkEverySecs);
  sessions.reset();  // no Stop: nothing saved at the cut

  clock.Advance(c.off_secs);
  clock.Jump(c.clock_error);
  sessions = NewManager();
  ASSERT_TRUE(sessions->Start().has_value());
  auto s = sessions->GetActiveByMAC(kMacA);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->RemainingSecs, c.remaining);
  const Session row = Row(opened.SessionID);
  EXPECT_EQ(row.remainingSecs, c.remaining);
  EXPECT_EQ(SecondsBetween(clock.Now(), row.expiresAt), c.remaining);

  // The network time arrives: the clock jumps to the truth, the time left stays.
  Ticks(5);
  clock.Jump(-c.clock_error);
  Ticks(5);
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->RemainingSecs, c.remaining - 10);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, PowerCutTest,
    ::testing::Values(PowerCutCase{"KeepsRunning", "runs", 300, 0, 240},
                      PowerCutCase{"KeepsRunningByDefault", "", 300, 0, 240},
                      PowerCutCase{"Stops", "stops", 300, 0, 540},
                      PowerCutCase{"StopsWithAClockAhead", "stops", 300, 2 * kHour, 540},
                      // A clock behind the last time it showed gives no time back, nor takes any.
                      PowerCutCase{"KeepsRunningWithAClockADayBehind", "runs", 300, -24 * kHour - 300, 540},
                      PowerCutCase{"StopsWithAClockADayBehind", "stops", 300, -24 * kHour - 300, 540}),
    [](const ::testing::TestParamInfo<PowerCutCase>& info) { return std::string(info.param.name); });

TEST_F(SessionTest, ASessionWhoseTimeRanOutWhileOffEndsAtTheRestore) {
  const ActiveSession opened = Open(kMacA, 100);
  Ticks(kClockMarkEverySecs);
  sessions.reset();
  clock.Advance(kHour);
  sessions = NewManager();
  ASSERT_TRUE(sessions->Start().has_value());
  EXPECT_FALSE(sessions->GetActiveByMAC(kMacA).has_value());
  EXPECT_FALSE(Row(opened.SessionID).isActive);
}

TEST(PowerCutSetting, TakesRunsStopsOrNothing) {
  for (const char* good : {"runs", "stops", ""}) EXPECT_TRUE(CheckPowerCutSetting(kPowerCutSetting, good)) << good;
  auto bad = CheckPowerCutSetting(kPowerCutSetting, "pause");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "power_cut_time must be runs or stops");
  EXPECT_TRUE(CheckPowerCutSetting("other_key", "pause"));
}

}  // namespace
}  // namespace quenlark::testing
