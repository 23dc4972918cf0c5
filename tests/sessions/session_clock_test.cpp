// The countdown (Tick), its database cadence, expiry and the clock thread.
#include "sessions/session_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>

#include "sessions/session_fixture.h"

namespace quenlark {

class SessionManagerTestPeer {
 public:
  static void Cleanup(SessionManager& m, const std::string& mac, const std::string& ip) {
    m.cleanupSessionExternal(mac, ip);
  }
};

namespace testing {
namespace {

using Strings = std::vector<std::string>;
using ClockTest = SessionTest;

TEST_F(ClockTest, ThreeSecondSessionTicksTwiceThenExpires) {
  const ActiveSession a = Open(kMacA, 3);
  access.Clear();
  Ticks(2);
  EXPECT_TRUE(access.Calls().empty());
  Ticks(1);

  EXPECT_FALSE(sessions->GetActiveByMAC(kMacA).has_value());
  EXPECT_EQ(access.Calls(), (Strings{"block AA:BB:CC:DD:EE:01 10.0.0.2", "unshape AA:BB:CC:DD:EE:01"}));
  const Session row = Row(a.SessionID);
  EXPECT_FALSE(row.isActive);
  EXPECT_EQ(row.remainingSecs, 0);
  EXPECT_EQ(ClientRow(kMacA)->totalTimeSecs, 3);

  auto ev = events.Wait(4);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1].name, "session:ticks");
  EXPECT_EQ(ev[1].payload,
            SortedDict({{"ticks", Json::array({SortedDict({{"mac", kMacA}, {"remainingSecs", 2}, {"dataUsed", 0}, {"dataLimit", 0}})})}}));
  EXPECT_EQ(ev[2].payload["ticks"][0]["remainingSecs"], 1);
  EXPECT_EQ(ev[3].name, "session:expire");
  EXPECT_EQ(ev[3].payload, SortedDict({{"mac", kMacA}, {"reason", "time"}, {"sessionId", a.SessionID}}));
  EXPECT_TRUE(log.Contains("session_manager: session expired mac=AA:BB:CC:DD:EE:01 sessionId=" +
                           std::to_string(a.SessionID) + " reason=expire"));
}

// A restart counts down to the stored end, so the row is rewritten only when
// the counter and that end have drifted apart: checked when the counter
// reaches a multiple of 30, and then written with the counter's end.
TEST_F(ClockTest, RowIsRewrittenOnlyWhenTheCounterDriftsFromTheStoredEnd) {
  struct Case {
    const char* name;
    int64_t wall_secs_per_tick;  // how far the wall clock moves on each tick
    std::vector<int> written_at;  // counters at which the row changed
  };
  for (const Case& c : {Case{"on time", 1, {}}, Case{"clock runs ahead", 2, {60, 30}},
                        Case{"ticks come early", 0, {60, 30}}}) {
    SCOPED_TRACE(c.name);
    const ActiveSession a = Open(kMacA, 65);
    std::vector<int> writes;
    Session before = Row(a.SessionID);
    for (int counter = 64; counter >= 1; --counter) {
      clock.Advance(c.wall_secs_per_tick);
      sessions->Tick();
      const Session after = Row(a.SessionID);
      if (after.remainingSecs != before.remainingSecs) {
        writes.push_back(counter);
        EXPECT_EQ(after.remainingSecs, counter);
        EXPECT_EQ(after.expiresAt, clock.Now().AddSeconds(counter));
      }
      before = after;
    }
    EXPECT_EQ(writes, c.written_at);
    ASSERT_TRUE(sessions->KickSession(kMacA).has_value());
  }
}

TEST_F(ClockTest, PausedSessionNeitherTicksNorExpires) {
  Open(kMacA, 2);
  ASSERT_TRUE(sessions->PauseSession(kMacA).has_value());
  Ticks(100);
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->RemainingSecs, 2);
  Open(kMacB, 10);  // marker
  auto ev = events.Wait(3);
  EXPECT_EQ((Strings{ev[0].name, ev[1].name, ev[2].name}),
            (Strings{"session:start", "session:pause", "session:start"}));
}

TEST_F(ClockTest, SessionsExpiringTogetherAreEachCleanedUp) {
  Open(kMacA, 2, "10.0.0.2");
  Open(kMacB, 2, "10.0.0.3");
  Open("AA:BB:CC:DD:EE:03", 5, "10.0.0.4");
  access.Clear();
  Ticks(2);

  auto calls = access.Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Strings{"block AA:BB:CC:DD:EE:01 10.0.0.2", "block AA:BB:CC:DD:EE:02 10.0.0.3",
                            "unshape AA:BB:CC:DD:EE:01", "unshape AA:BB:CC:DD:EE:02"}));
  ASSERT_EQ(sessions->GetAllActive().size(), 1u);
  EXPECT_EQ(sessions->GetAllActive()[0].RemainingSecs, 3);
}

TEST_F(ClockTest, LateCleanupSparesASessionOpenedAgain) {
  Open(kMacA, 1);
  Ticks(1);
  Open(kMacA, 100, "10.0.0.9");
  access.Clear();
  // The clean-up of the first session arriving after the second one opened.
  SessionManagerTestPeer::Cleanup(*sessions, kMacA, "10.0.0.2");
  EXPECT_TRUE(access.Calls().empty());
  SessionManagerTestPeer::Cleanup(*sessions, kMacB, "10.0.0.3");
  EXPECT_EQ(access.Calls(), (Strings{"block AA:BB:CC:DD:EE:02 10.0.0.3", "unshape AA:BB:CC:DD:EE:02"}));
}

TEST_F(ClockTest, FailedCleanupIsLogged) {
  Open(kMacA, 1);
  access.FailWhen("block");
  access.FailWhen("unshape");
  Ticks(1);
  EXPECT_FALSE(sessions->GetActiveByMAC(kMacA).has_value());
  EXPECT_TRUE(log.Contains("session_manager: failed to block on expire mac=AA:BB:CC:DD:EE:01"));
  EXPECT_TRUE(log.Contains("session_manager: failed to remove shaping on expire mac=AA:BB:CC:DD:EE:01"));
}

TEST(SessionClockThread, TicksWithoutOverlapUntilTheRootTokenFires) {
  std::stop_source root;
  std::atomic<int> ticks{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  SessionClock clock(
      [&] {
        if (inside.exchange(true)) overlapped = true;
        // Longer than the interval: the next tick must wait for this one.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ++ticks;
        inside = false;
      },
      std::chrono::milliseconds(1), root.get_token());
  WaitUntil([&] { return ticks.load() >= 5; }, "five ticks");
  EXPECT_FALSE(clock.Finished());
  root.request_stop();
  WaitUntil([&] { return clock.Finished(); }, "the clock to stop");
  const int stopped_at = ticks.load();
  EXPECT_FALSE(overlapped.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ticks.load(), stopped_at);
}

// A tick that takes longer than several intervals is not fired again for
// them, but the next one is told they passed: the intervals handed out add
// up to the steady time gone by, however late the ticks come.
TEST(SessionClockThread, LateTicksAreToldEveryIntervalThatPassed) {
  using std::chrono::milliseconds;
  constexpr auto kInterval = milliseconds(10);
  std::stop_source root;
  std::atomic<int64_t> handed{0};
  std::atomic<int> ticks{0};
  std::atomic<int64_t> last_nanos{0};
  const auto began = std::chrono::steady_clock::now();
  SessionClock clock(
      [&](int64_t intervals) {
        handed += intervals;
        last_nanos = (std::chrono::steady_clock::now() - began).count();
        // Every other tick takes several intervals.
        if (ticks++ % 2 == 0) std::this_thread::sleep_for(milliseconds(45));
      },
      kInterval, root.get_token());
  WaitUntil([&] { return ticks.load() >= 8; }, "eight ticks");
  clock.Stop();
  const int64_t passed = std::chrono::nanoseconds(last_nanos.load()) / kInterval;
  EXPECT_LT(ticks.load(), passed) << "late intervals are not fired again";
  EXPECT_GE(handed.load(), passed - 1);
  EXPECT_LE(handed.load(), passed + 1);
}

// The card refuses the ended row (a trigger stands in for a full disk):
// the phone is blocked on time all the same; a restart before the card
// recovers ends the row from its past expiry instead of letting the phone
// back in; and the running manager writes the end once the card takes it.
TEST_F(ClockTest, AnEndTheCardRefusesStillBlocksAndIsWrittenOnceItCan) {
  const ActiveSession a = Open(kMacA, 3);
  ASSERT_TRUE(db->Exec("CREATE TRIGGER refuse_end BEFORE UPDATE OF is_active ON sessions WHEN NEW.is_active = 0 "
                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                  .has_value());
  access.Clear();
  Ticks(3);
  EXPECT_FALSE(sessions->GetActiveByMAC(kMacA).has_value());
  EXPECT_EQ(access.Calls(), (Strings{"block AA:BB:CC:DD:EE:01 10.0.0.2", "unshape AA:BB:CC:DD:EE:01"}));
  EXPECT_TRUE(Row(a.SessionID).isActive) << "the end was refused";

  {
    auto restarted = NewManager();
    access.Clear();
    ASSERT_TRUE(restarted->Start().has_value());
    EXPECT_FALSE(restarted->GetActiveByMAC(kMacA).has_value());
    for (const std::string& call : access.Calls()) EXPECT_NE(call.rfind("allow", 0), 0u) << call;
  }

  ASSERT_TRUE(db->Exec("DROP TRIGGER refuse_end").has_value());
  Ticks(30);
  const Session row = Row(a.SessionID);
  EXPECT_FALSE(row.isActive);
  EXPECT_EQ(row.remainingSecs, 0);
  EXPECT_TRUE(log.Contains("session_manager: ended sessions written count=1"));
}

TEST(SessionClockThread, FiredTokenStopsAClockThatNeverTicked) {
  std::stop_source root;
  std::atomic<int> ticks{0};
  SessionClock clock([&] { ++ticks; }, std::chrono::hours(1), root.get_token());
  root.request_stop();
  WaitUntil([&] { return clock.Finished(); }, "the clock to stop");
  EXPECT_EQ(ticks.load(), 0);
}

}  // namespace
}  // namespace testing
}  // namespace quenlark
