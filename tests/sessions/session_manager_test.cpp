// Restore at start, save at stop, queries and the event queue.
#include <gtest/gtest.h>

#include <latch>

#include "sessions/session_fixture.h"
#include "support/param_name.h"

namespace quenlark::testing {
namespace {

using Strings = std::vector<std::string>;

class RestoreTest : public SessionTest {
 protected:
  // Stops the manager and starts a new one over the same database after
  // `downtime_ms` of wall-clock time.
  void RestartAfter(int64_t downtime_ms) {
    sessions->Stop();
    sessions.reset();
    clock.Set(Time::FromUnixNanos(clock.Now().UnixNanos() + downtime_ms * 1'000'000));
    access.Clear();
    sessions = NewManager();
    auto started = sessions->Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }
};

TEST_F(RestoreTest, RunningSessionLosesTheDowntime) {
  const ActiveSession opened = Open(kMacA, 600);
  Ticks(50);  // counter 550, row written at 570 with its expiry
  RestartAfter(200'000);

  auto s = sessions->GetActiveByMAC(kMacA);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->RemainingSecs, 350);
  EXPECT_EQ(s->SessionID, opened.SessionID);
  EXPECT_FALSE(s->PausedAt.has_value());
  EXPECT_EQ(access.Calls(), (Strings{"allow AA:BB:CC:DD:EE:01 10.0.0.2", "shape AA:BB:CC:DD:EE:01 10.0.0.2 0 0"}));
  EXPECT_TRUE(log.Contains("session_manager: restored active session mac=AA:BB:CC:DD:EE:01 remaining=350"));
}

TEST_F(RestoreTest, SixHundredSecondsAfterTwoHundredDownAreFourHundred) {
  Open(kMacA, 600);
  RestartAfter(200'000);
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->RemainingSecs, 400);
}

TEST_F(RestoreTest, PausedSessionKeepsItsCounterAndStaysClosed) {
  Open(kMacA, 600);
  Ticks(10);
  ASSERT_TRUE(sessions->PauseSession(kMacA).has_value());
  RestartAfter(3'600'000);

  auto s = sessions->GetActiveByMAC(kMacA);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->RemainingSecs, 590);
  EXPECT_TRUE(s->PausedAt.has_value());
  EXPECT_TRUE(access.Calls().empty());
  Ticks(5);
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->RemainingSecs, 590);
}

struct StaleCase {
  int64_t downtime_ms;
  bool restored;
  friend void PrintTo(const StaleCase& c, std::ostream* os) { *os << "down " << c.downtime_ms << " ms"; }
};

class StaleRestoreTest : public RestoreTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleRestoreTest, LessThanOneSecondLeftEndsTheSessionQuietly) {
  const ActiveSession opened = Open(kMacA, 100);
  const size_t events_before = events.Wait(1).size();
  RestartAfter(GetParam().downtime_ms);

  if (GetParam().restored) {
    EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->RemainingSecs, 1);
    return;
  }
  EXPECT_FALSE(sessions->GetActiveByMAC(kMacA).has_value());
  EXPECT_FALSE(Row(opened.SessionID).isActive);
  // What an earlier run left of its access is cleared; the shaping tree is new.
  EXPECT_EQ(access.Calls(), (Strings{"block AA:BB:CC:DD:EE:01 10.0.0.2"}));
  EXPECT_EQ(ClientRow(kMacA)->totalTimeSecs, 0);
  // A marker event proves the queue is drained up to here: nothing came from the restore.
  Open(kMacB, 10);
  auto all = events.Wait(events_before + 1);
  ASSERT_EQ(all.size(), events_before + 1);
  EXPECT_EQ(all.back().payload["mac"], kMacB);
}

INSTANTIATE_TEST_SUITE_P(Downtimes, StaleRestoreTest,
                         ::testing::Values(StaleCase{100'000, false}, StaleCase{99'500, false},
                                           StaleCase{250'000, false}, StaleCase{98'500, true}),
                         testing::PrintedName());

// A client's used time is the time its sessions ran: paused minutes (also
// across a restart while paused) are not used time.
struct UsedTimeCase {
  const char* name;
  int32_t bought_secs;
  // "run N" ticks N seconds, "wait N" lets N seconds pass, "pause", "resume",
  // "restart N" is N seconds of downtime, "kick" ends the session.
  std::vector<std::pair<std::string, int64_t>> steps;
  int64_t used_secs;
};

TEST_F(RestoreTest, PausedTimeIsNotUsedTime) {
  const std::vector<UsedTimeCase> cases = {
      {"run 10 min, pause 30, run 5, kick",
       3600,
       {{"run", 600}, {"pause", 0}, {"wait", 1800}, {"resume", 0}, {"run", 300}, {"kick", 0}},
       900},
      {"run 10 min, pause 30, kicked while paused",
       3600,
       {{"run", 600}, {"pause", 0}, {"wait", 1800}, {"kick", 0}},
       600},
      {"two pauses",
       3600,
       {{"run", 600}, {"pause", 0}, {"wait", 1800}, {"resume", 0}, {"run", 300}, {"pause", 0}, {"wait", 600},
        {"resume", 0}, {"run", 60}, {"kick", 0}},
       960},
      {"paused across a restart",
       3600,
       {{"run", 600}, {"pause", 0}, {"restart", 1800}, {"resume", 0}, {"run", 300}, {"kick", 0}},
       900},
      {"run 10 min, pause 30, run out the last 5", 900,
       {{"run", 600}, {"pause", 0}, {"wait", 1800}, {"resume", 0}, {"run", 300}}, 900},
      {"never paused", 900, {{"run", 900}}, 900},
  };
  int phone = 0;
  for (const UsedTimeCase& c : cases) {
    const std::string mac = "AA:BB:CC:DD:0F:" + std::to_string(10 + phone++);
    Open(mac, c.bought_secs);
    for (const auto& [step, secs] : c.steps) {
      if (step == "run") {
        Ticks(static_cast<int>(secs));
      } else if (step == "wait") {
        Ticks(static_cast<int>(secs));  // the clock ticks on while the session is paused
      } else if (step == "pause") {
        ASSERT_TRUE(sessions->PauseSession(mac).has_value()) << c.name;
      } else if (step == "resume") {
        ASSERT_TRUE(sessions->ResumeSession(mac).has_value()) << c.name;
      } else if (step == "restart") {
        RestartAfter(secs * 1000);
      } else if (step == "kick") {
        ASSERT_TRUE(sessions->KickSession(mac).has_value()) << c.name;
      }
    }
    ASSERT_FALSE(sessions->GetActiveByMAC(mac).has_value()) << c.name;
    EXPECT_EQ(ClientRow(mac)->totalTimeSecs, c.used_secs) << c.name;
  }
}

TEST_F(RestoreTest, FailedReadLeavesTheTableEmpty) {
  ASSERT_TRUE(db->Exec("DROP TABLE transactions").has_value());
  ASSERT_TRUE(db->Exec("DROP TABLE sessions").has_value());
  auto started = sessions->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().message().starts_with("load active sessions: ")) << started.error().message();
  EXPECT_TRUE(sessions->GetAllActive().empty());
}

TEST_F(SessionTest, StopSavesCountersAndKeepsSessionsActive) {
  const ActiveSession a = Open(kMacA, 100);
  const ActiveSession b = Open(kMacB, 200);
  ASSERT_TRUE(sessions->PauseSession(kMacB).has_value());
  Ticks(7);
  access.Clear();
  sessions->Stop();

  EXPECT_EQ(Row(a.SessionID).remainingSecs, 93);
  EXPECT_TRUE(Row(a.SessionID).isActive);
  EXPECT_EQ(Row(b.SessionID).remainingSecs, 200);
  EXPECT_TRUE(access.Calls().empty());
  EXPECT_EQ(sessions->GetAllActive().size(), 2u);

  // A second Stop saves again.
  Ticks(3);
  sessions->Stop();
  EXPECT_EQ(Row(a.SessionID).remainingSecs, 90);
}

TEST_F(SessionTest, EventsAfterStopAreDroppedWithoutHarm) {
  Open(kMacA, 100);
  events.Wait(1);
  sessions->Stop();
  // Operations keep working after the queue has been closed.
  ASSERT_TRUE(sessions->ExtendSession(kMacA, 1).has_value());
  Open(kMacB, 100);
  Ticks(1);
  EXPECT_EQ(events.Names(), (Strings{"session:start"}));
  EXPECT_FALSE(log.Contains("event channel full"));
}

TEST_F(SessionTest, GetActiveByMACMatchesExactTextAndReturnsCopies) {
  Open(kMacA, 100);
  EXPECT_FALSE(sessions->GetActiveByMAC("aa:bb:cc:dd:ee:01").has_value());
  auto copy = sessions->GetActiveByMAC(kMacA);
  ASSERT_TRUE(copy.has_value());
  copy->RemainingSecs = 5;
  Ticks(1);
  EXPECT_EQ(copy->RemainingSecs, 5);
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->RemainingSecs, 99);
}

TEST_F(SessionTest, FullQueueDropsEventsWithAWarningAndKeepsOrder) {
  TempDir other_dir;
  auto other_db = OpenMigrated(other_dir);
  std::latch entered(1);
  std::latch release(1);
  std::atomic<bool> first{true};
  EventRecorder seen;
  auto recorder = seen.Callback();
  SessionManager small(*other_db, access, access, clock.AsWallClock(), /*event_capacity=*/2);
  small.SetEventCallback([&](const std::string& name, const Json& payload) {
    recorder(name, payload);
    if (first.exchange(false)) {
      entered.count_down();
      release.wait();
    }
  });

  ASSERT_TRUE(small.StartSessionSecs({.mac = kMacA, .ip = "", .secs = 60, .type = SessionType::kCoin}).has_value());
  entered.wait();  // the delivery thread holds the first event
  for (int minutes = 1; minutes <= 3; ++minutes) ASSERT_TRUE(small.ExtendSession(kMacA, minutes).has_value());
  // Two fit into the queue; the third is dropped.
  EXPECT_TRUE(log.Contains("WARN session_manager: event channel full, dropping event event=session:extend"));
  release.count_down();
  auto all = seen.Wait(3);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].payload["remainingSecs"], 120);
  EXPECT_EQ(all[2].payload["remainingSecs"], 240);
  small.Stop();
}

TEST_F(SessionTest, EndingANegativeCounterStoresZero) {
  const ActiveSession a = Open(kMacA, 100);
  ASSERT_TRUE(sessions->ExtendSession(kMacA, -5).has_value());
  Ticks(1);
  const Session row = Row(a.SessionID);
  EXPECT_FALSE(row.isActive);
  EXPECT_EQ(row.remainingSecs, 0);
  EXPECT_FALSE(sessions->GetActiveByMAC(kMacA).has_value());
  EXPECT_EQ(ClientRow(kMacA)->totalTimeSecs, 0);
}

}  // namespace
}  // namespace quenlark::testing
