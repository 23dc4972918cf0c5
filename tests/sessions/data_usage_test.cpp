// The bytes of running sessions: the traffic counters' growth added to each
// session, written to its row only when it must be, its data limit enforced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "sessions/session_fixture.h"

namespace quenlark::testing {
namespace {

using Strings = std::vector<std::string>;

constexpr char kMacC[] = "AA:BB:CC:DD:EE:03";

class DataUsageTest : public SessionTest {
 protected:
  DataUsageTest() { sessions->SetTrafficCounters(counters); }
  // Sets the phone's counters, lets the clock read them and gives its usage.
  int64_t UsedAfterReading(FakeCounters& source, const std::string& mac, uint64_t up, uint64_t down) {
    source.Set(mac, up, down);
    Ticks(kUsageReadEverySecs);
    return Used(mac);
  }
  int64_t Used(const std::string& mac) {
    auto s = sessions->GetActiveByMAC(mac);
    EXPECT_TRUE(s.has_value());
    return s ? s->DataUsed : -1;
  }
  FakeCounters counters;
};

// The counters are read every few seconds, one call for every phone; each
// phone's growth goes to its own session, and the row is not written for it.
TEST_F(DataUsageTest, GrowthOfEachCounterIsAddedToItsOwnSession) {
  const ActiveSession a = Open(kMacA, 3600);
  Open(kMacB, 3600, "10.0.0.3");
  counters.Set(kMacA, 300, 700);
  counters.Set(kMacB, 0, 50);
  Ticks(kUsageReadEverySecs - 1);
  EXPECT_EQ(counters.Reads(), 0);
  EXPECT_EQ(Used(kMacA), 0);
  Ticks(1);
  EXPECT_EQ(counters.Reads(), 1);
  EXPECT_EQ(Used(kMacA), 1000);
  EXPECT_EQ(Used(kMacB), 50);
  EXPECT_EQ(UsedAfterReading(counters, kMacA, 400, 2100), 2500);
  EXPECT_EQ(Used(kMacB), 50);
  EXPECT_EQ(Row(a.SessionID).dataUsedBytes, 0);  // no steady writes

  // The live tick carries the usage and the limit.
  const auto ev = events.Wait(2 + 2 * kUsageReadEverySecs);  // two starts, then a tick a second
  ASSERT_EQ(ev.size(), 2u + 2 * kUsageReadEverySecs);
  const Json& ticks = ev.back().payload.at("ticks");
  bool seen = false;
  for (const Json& t : ticks) {
    if (t.at("mac") != kMacA) continue;
    seen = true;
    EXPECT_EQ(t.at("dataUsed"), 2500);
    EXPECT_EQ(t.at("dataLimit"), 0);
  }
  EXPECT_TRUE(seen);
}

// Usage reaches the row at the slow save interval (only for sessions whose
// bytes moved), at pause, at the end and at stop; the client's total at the end.
TEST_F(DataUsageTest, UsageIsWrittenOnlyAtTheSaveIntervalPauseEndAndStop) {
  const ActiveSession a = Open(kMacA, 3600);
  const ActiveSession b = Open(kMacB, 3600, "10.0.0.3");
  counters.Set(kMacA, 100, 900);
  Ticks(kUsageSaveEverySecs - 1);
  EXPECT_EQ(Row(a.SessionID).dataUsedBytes, 0);
  Ticks(1);
  EXPECT_EQ(Row(a.SessionID).dataUsedBytes, 1000);
  EXPECT_EQ(Row(b.SessionID).dataUsedBytes, 0);

  counters.Set(kMacA, 100, 1400);
  ASSERT_TRUE(sessions->PauseSession(kMacA));
  EXPECT_EQ(Row(a.SessionID).dataUsedBytes, 1500);  // read at the pause, not at the next interval

  counters.Set(kMacB, 20, 30);
  sessions->Stop();
  EXPECT_EQ(Row(b.SessionID).dataUsedBytes, 50);
}

TEST_F(DataUsageTest, EndedSessionAddsItsBytesToTheClientTotal) {
  const ActiveSession a = Open(kMacA, 3600);
  counters.Set(kMacA, 10, 20);
  Ticks(kUsageReadEverySecs);
  counters.Set(kMacA, 100, 200);  // bytes after the last reading count too
  ASSERT_TRUE(sessions->KickSession(kMacA));
  EXPECT_EQ(Row(a.SessionID).dataUsedBytes, 300);
  EXPECT_EQ(ClientRow(kMacA)->totalDataBytes, 300);

  // A second session of the same phone starts from nothing and adds to the total.
  counters.Set(kMacA, 0, 0);
  Open(kMacA, 3600);
  counters.Set(kMacA, 5, 45);
  ASSERT_TRUE(sessions->KickSession(kMacA));
  EXPECT_EQ(ClientRow(kMacA)->totalDataBytes, 350);
}

// After a clean restart the stored usage is the base: the phone's new
// counters start from it, and what they count beyond it is added.
TEST_F(DataUsageTest, RestoredSessionAddsNewBytesToItsStoredUsage) {
  const ActiveSession a = Open(kMacA, 3600);
  counters.Set(kMacA, 1000, 4000);
  sessions->Stop();
  ASSERT_EQ(Row(a.SessionID).dataUsedBytes, 5000);

  sessions = NewManager();
  FakeCounters fresh;
  sessions->SetTrafficCounters(fresh);
  access.Clear();
  ASSERT_TRUE(sessions->Start());
  EXPECT_EQ(access.Calls().front(), "allow " + std::string(kMacA) + " 10.0.0.2 data 5000/0");
  EXPECT_EQ(UsedAfterReading(fresh, kMacA, 0, 5000), 5000);
  EXPECT_EQ(UsedAfterReading(fresh, kMacA, 30, 5070), 5100);
}

// A process that died (kill -9, a power cut) left its counters in the
// kernel: they started from the usage stored before and counted on, so a
// running session takes them over when they say more. A paused phone had
// no counters then; smaller counts (a table of an older run) lower nothing.
TEST_F(DataUsageTest, CountsLeftByADeadProcessBecomeTheUsage) {
  const ActiveSession a = Open(kMacA, 3600);
  const ActiveSession b = Open(kMacB, 3600, "10.0.0.3");
  const ActiveSession c = Open(kMacC, 3600, "10.0.0.4");
  counters.Set(kMacA, 100, 900);
  counters.Set(kMacB, 0, 2000);
  counters.Set(kMacC, 0, 300);
  ASSERT_TRUE(sessions->PauseSession(kMacC));
  sessions->Stop();  // the rows now hold 1000, 2000 and 300

  sessions = NewManager();
  FakeCounters earlier;
  earlier.SetEarlier(kMacA, 150, 9850);  // 9000 more than stored
  earlier.SetEarlier(kMacB, 0, 1500);    // less than stored
  earlier.SetEarlier(kMacC, 0, 7000);    // paused: not its counters
  sessions->SetTrafficCounters(earlier);
  access.Clear();
  ASSERT_TRUE(sessions->Start());
  EXPECT_EQ(Used(kMacA), 10'000);
  EXPECT_EQ(Used(kMacB), 2000);
  EXPECT_EQ(Used(kMacC), 300);
  EXPECT_THAT(access.Calls(), ::testing::IsSupersetOf({"allow " + std::string(kMacA) + " 10.0.0.2 data 10000/0",
                                                        "allow " + std::string(kMacB) + " 10.0.0.3 data 2000/0"}));
  sessions->Stop();
  EXPECT_EQ(Row(a.SessionID).dataUsedBytes, 10'000);
  EXPECT_EQ(Row(b.SessionID).dataUsedBytes, 2000);
  EXPECT_EQ(Row(c.SessionID).dataUsedBytes, 300);
}

// The kernel stops the phone at its limit, so every change of the limit
// reaches the firewall at once while the phone runs, and the resume of a
// paused one: an extension by the owner, more data bought, a transfer.
TEST_F(DataUsageTest, TheKernelsLimitFollowsEveryChangeOfTheSessionsData) {
  ASSERT_TRUE(sessions->StartSessionSecs(
      {.mac = kMacA, .ip = "10.0.0.2", .secs = 600, .type = SessionType::kVoucher, .dataLimitBytes = 5000}));
  EXPECT_EQ(UsedAfterReading(counters, kMacA, 100, 900), 1000);
  access.Clear();
  ASSERT_TRUE(sessions->ExtendSession(kMacA, 0, 3000));
  ASSERT_TRUE(sessions->StartSessionSecs(
      {.mac = kMacA, .ip = "10.0.0.2", .secs = 60, .type = SessionType::kCoin, .dataLimitBytes = 2000}));
  ASSERT_TRUE(sessions->ExtendSession(kMacA, 5));  // time only: the limit stays
  ASSERT_TRUE(sessions->PauseSession(kMacA));
  ASSERT_TRUE(sessions->ExtendSession(kMacA, 0, -500));
  ASSERT_TRUE(sessions->ResumeSession(kMacA));
  const std::string allow = "allow " + std::string(kMacA) + " 10.0.0.2 data ";
  EXPECT_EQ(access.Calls(), (Strings{allow + "1000/8000", allow + "1000/10000", "block " + std::string(kMacA) + " 10.0.0.2",
                                     allow + "1000/9500", "shape " + std::string(kMacA) + " 10.0.0.2 0 0"}));
  access.Clear();
  ASSERT_TRUE(sessions->AutoTransferSession(kMacA, kMacB, "10.0.0.3"));
  EXPECT_THAT(access.Calls(), ::testing::Contains("allow " + std::string(kMacB) + " 10.0.0.3 data 0/8500"));
}

// Pause blocks the phone (its counters go) and resume makes new ones that
// start from the usage; a new address keeps the counters and so the total.
TEST_F(DataUsageTest, CountersMadeAgainAtResumeStartFromTheUsage) {
  Open(kMacA, 3600);
  counters.Set(kMacA, 0, 600);
  ASSERT_TRUE(sessions->PauseSession(kMacA));
  counters.Remove(kMacA);
  Ticks(kUsageReadEverySecs);
  EXPECT_EQ(Used(kMacA), 600);
  access.Clear();
  ASSERT_TRUE(sessions->ResumeSession(kMacA));
  EXPECT_EQ(access.Calls().front(), "allow " + std::string(kMacA) + " 10.0.0.2 data 600/0");
  EXPECT_EQ(UsedAfterReading(counters, kMacA, 0, 1500), 1500);  // 900 new bytes

  ASSERT_TRUE(sessions->UpdateClientIP(kMacA, "10.0.0.77"));
  EXPECT_EQ(UsedAfterReading(counters, kMacA, 0, 1600), 1600);
}

TEST_F(DataUsageTest, FailedReadingChangesNothingAndIsCaughtUpLater) {
  Open(kMacA, 3600);
  counters.Set(kMacA, 0, 800);
  counters.Failing(true);
  Ticks(kUsageReadEverySecs);
  EXPECT_EQ(Used(kMacA), 0);
  EXPECT_TRUE(log.Contains("session_manager: failed to read traffic counters"));
  counters.Failing(false);
  Ticks(kUsageReadEverySecs);
  EXPECT_EQ(Used(kMacA), 800);
}

// A data limit ends the session like a time expiry, at whichever of the two
// comes first; with a limit the counters are read every second.
TEST_F(DataUsageTest, SessionEndsWhenItsBytesReachTheLimit) {
  struct Case {
    const char* name;
    int64_t limit;
    uint64_t bytes;      // counted after the first second
    int32_t secs;        // time bought
    bool ended;          // after that second
    const char* reason;  // of the end, when it ended
  } cases[] = {
      {"below the limit", 1000, 999, 60, false, ""},
      {"exactly at the limit", 1000, 1000, 60, true, "data"},
      {"past the limit", 1000, 5000, 60, true, "data"},
      {"no limit", 0, 1'000'000, 60, false, ""},
      {"time runs out first", 1000, 10, 1, true, "time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sessions->StartSessionSecs(
        {.mac = kMacA, .ip = "10.0.0.2", .secs = c.secs, .type = SessionType::kVoucher, .dataLimitBytes = c.limit}));
    const uint32_t id = sessions->GetActiveByMAC(kMacA)->SessionID;
    counters.Set(kMacA, c.bytes / 2, c.bytes - c.bytes / 2);
    access.Clear();
    const size_t before = events.Events().size();
    Ticks(1);
    EXPECT_EQ(sessions->GetActiveByMAC(kMacA).has_value(), !c.ended);
    if (c.ended) {
      EXPECT_EQ(access.Calls(), (Strings{"block AA:BB:CC:DD:EE:01 10.0.0.2", "unshape AA:BB:CC:DD:EE:01"}));
      EXPECT_EQ(Row(id).dataUsedBytes, static_cast<int64_t>(c.bytes));
      const auto expired = events.WaitFor("session:expire", before);
      ASSERT_TRUE(expired);
      EXPECT_EQ(expired->payload, SortedDict({{"mac", kMacA}, {"reason", c.reason}, {"sessionId", id}}));
    } else {
      EXPECT_TRUE(access.Calls().empty());
      ASSERT_TRUE(sessions->KickSession(kMacA));
    }
    counters.Remove(kMacA);
  }
}


// Data bought again reaches a session that has a data limit; one without a
// limit gets only the time and stays unlimited. The owner's extension may
// add data alone, but never to an unlimited session.
TEST_F(DataUsageTest, MoreDataReachesOnlyASessionWithALimit) {
  constexpr int64_t kMB = 1'048'576;
  ASSERT_TRUE(sessions->StartSessionSecs(
      {.mac = kMacA, .ip = "10.0.0.2", .secs = 600, .type = SessionType::kCoin, .dataLimitBytes = 100 * kMB}));
  ASSERT_TRUE(sessions->StartSessionSecs(
      {.mac = kMacA, .ip = "10.0.0.2", .secs = 60, .type = SessionType::kCoin, .dataLimitBytes = 50 * kMB}));
  ActiveSession a = *sessions->GetActiveByMAC(kMacA);
  EXPECT_EQ(a.DataLimit, 150 * kMB);
  EXPECT_EQ(a.RemainingSecs, 660);
  EXPECT_EQ(Row(a.SessionID).dataLimitBytes, 150 * kMB);

  ASSERT_TRUE(sessions->ExtendSession(kMacA, 0, 10 * kMB));
  a = *sessions->GetActiveByMAC(kMacA);
  EXPECT_EQ(a.DataLimit, 160 * kMB);
  EXPECT_EQ(a.RemainingSecs, 660);
  EXPECT_EQ(Row(a.SessionID).dataLimitBytes, 160 * kMB);

  Open(kMacB, 600, "10.0.0.3");
  ASSERT_TRUE(sessions->StartSessionSecs(
      {.mac = kMacB, .ip = "10.0.0.3", .secs = 60, .type = SessionType::kCoin, .dataLimitBytes = 50 * kMB}));
  const ActiveSession b = *sessions->GetActiveByMAC(kMacB);
  EXPECT_EQ(b.DataLimit, 0);
  EXPECT_EQ(b.RemainingSecs, 660);
  auto refused = sessions->ExtendSession(kMacB, 0, 10 * kMB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "session for MAC AA:BB:CC:DD:EE:02 has no data limit");
  EXPECT_EQ(sessions->GetActiveByMAC(kMacB)->DataLimit, 0);
}

// A phone that moves its session to another device, or turns it into a
// voucher, hands on the data it has left, not a fresh limit.
TEST_F(DataUsageTest, TransferAndVoucherCarryTheDataLeft) {
  constexpr int64_t kMB = 1'048'576;
  ASSERT_TRUE(sessions->StartSessionSecs(
      {.mac = kMacA, .ip = "10.0.0.2", .secs = 3600, .type = SessionType::kCoin, .dataLimitBytes = 100 * kMB}));
  counters.Set(kMacA, 10 * kMB, 30 * kMB + 1);  // read by the transfer itself, not by a tick
  ASSERT_TRUE(sessions->AutoTransferSession(kMacA, kMacB, "10.0.0.3"));
  const ActiveSession moved = *sessions->GetActiveByMAC(kMacB);
  EXPECT_EQ(moved.DataLimit, 60 * kMB - 1);
  EXPECT_EQ(Rows(kMacA).back().dataUsedBytes, 40 * kMB + 1);

  auto voucher = sessions->SessionToVoucher(kMacB);
  ASSERT_TRUE(voucher) << voucher.error().message();
  EXPECT_EQ(voucher->dataLimitMb, 60);  // 60 MB less a byte, rounded up
  EXPECT_EQ(voucher->durationMins, 60);

  Open(kMacA, 600);
  auto unlimited = sessions->SessionToVoucher(kMacA);
  ASSERT_TRUE(unlimited);
  EXPECT_FALSE(unlimited->dataLimitMb.has_value());
}

}  // namespace
}  // namespace quenlark::testing
