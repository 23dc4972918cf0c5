// The operations that open, extend, pause, resume, kick, convert and move sessions.
#include <gtest/gtest.h>

#include "core/tokens.h"
#include "sessions/session_fixture.h"

namespace quenlark::testing {
namespace {

using Strings = std::vector<std::string>;

using OperationsTest = SessionTest;

// One row of the table below. Each op is wrapped to return Result<void>, so operations with
// different result types can run through the same loop.
struct MissingCase {
  const char* name;
  std::function<Result<void>(SessionManager&)> op;
};

// Client A has no session while client B has one. Each operation must look A up first and fail
// with the same message, so callers can rely on one wording whichever operation they ran.
TEST_F(OperationsTest, EveryOperationRefusesAMACWithoutSession) {
  const std::vector<MissingCase> cases = {
      {"extend", [](SessionManager& m) { return m.ExtendSession(kMacA, 5); }},
      {"pause", [](SessionManager& m) { return m.PauseSession(kMacA); }},
      {"resume", [](SessionManager& m) { return m.ResumeSession(kMacA); }},
      {"kick", [](SessionManager& m) { return m.KickSession(kMacA); }},
      {"voucher",
       [](SessionManager& m) -> Result<void> {
         // SessionToVoucher returns a voucher, which does not fit the table's op type. The lambda
         // drops the value and passes on only the error.
         auto v = m.SessionToVoucher(kMacA);
         if (!v) return std::unexpected(v.error());
         return {};
       }},
      {"transfer", [](SessionManager& m) { return m.AutoTransferSession(kMacA, kMacB, "10.0.0.3"); }},
  };
  Open(kMacB, 100);  // another client's session changes nothing
  for (const auto& c : cases) {
    auto result = c.op(*sessions);
    // ASSERT, not EXPECT: the next line calls error(), which may only be read when the result
    // holds no value.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message(), "no active session for MAC AA:BB:CC:DD:EE:01") << c.name;
  }
  // B is also the target of the transfer case, so a transfer that credited its target before
  // finding the source would show up here as more than 100 seconds.
  EXPECT_EQ(sessions->GetActiveByMAC(kMacB)->RemainingSecs, 100);
}

// Follows one start through each place it leaves a trace: the entry in memory, the session and
// client rows, the firewall and shaping calls, and the event. The copies must agree, since later
// operations read some from memory and some from the database.
TEST_F(OperationsTest, StartOpensRowEntryFirewallShapingAndEvent) {
  // 61 seconds is one past a full minute, which tells rounding up from rounding down: the event
  // below must carry durationMins 2, not 1, next to the exact remainingSecs of 61.
  const SessionGrant grant{.mac = kMacA, .ip = "10.0.0.9", .secs = 61, .type = SessionType::kVoucher,
                           .upKbps = 512, .downKbps = 1024, .dataLimitBytes = 5'000'000};
  ASSERT_TRUE(sessions->StartSessionSecs(grant).has_value());
  auto s = sessions->GetActiveByMAC(kMacA);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->RemainingSecs, 61);
  // Comparing with clock.Now() after the call works only because the test clock stands still until
  // the test moves it.
  EXPECT_EQ(s->ExpiresAt, clock.Now().AddSeconds(61));

  const Session row = Row(s->SessionID);
  EXPECT_EQ(row.type, "voucher");
  EXPECT_EQ(row.ipAddress, "10.0.0.9");
  EXPECT_EQ(row.remainingSecs, 61);
  EXPECT_EQ(row.startedAt, clock.Now());
  EXPECT_EQ(row.expiresAt, clock.Now().AddSeconds(61));
  EXPECT_EQ(row.dataLimitBytes, 5'000'000);
  EXPECT_EQ(row.speedUpKbps, 512);
  EXPECT_EQ(row.speedDownKbps, 1024);
  EXPECT_TRUE(row.isActive);
  EXPECT_FALSE(row.isPaused);
  EXPECT_EQ(row.clientId, ClientRow(kMacA)->id);
  EXPECT_EQ(ClientRow(kMacA)->ipAddress, "10.0.0.9");

  // The order matters: the client is allowed first and shaped second. The "data 0/5000000" part
  // appears because the grant has a data limit; a grant without one is recorded as a plain "allow
  // MAC IP".
  EXPECT_EQ(access.Calls(),
            (Strings{"allow AA:BB:CC:DD:EE:01 10.0.0.9 data 0/5000000", "shape AA:BB:CC:DD:EE:01 10.0.0.9 512 1024"}));
  // The number given to Wait counts events from the start of the test, not from the last call.
  // Later tests therefore add up start, ticks and the operation itself.
  auto ev = events.Wait(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "session:start");
  // The whole payload is compared, so an added, renamed or missing key fails the test as surely as
  // a wrong value.
  EXPECT_EQ(ev[0].payload, SortedDict({{"mac", kMacA},
                                       {"ip", "10.0.0.9"},
                                       {"sessionId", s->SessionID},
                                       {"durationMins", 2},
                                       {"remainingSecs", 61},
                                       {"type", "voucher"}}));
}

// A start for a MAC that already has a session acts as an extension. Only the seconds of the grant
// count (100 + 300 = 400); its address, speeds and data limit are ignored, and the pause stays in
// force.
TEST_F(OperationsTest, StartOnPausedSessionAddsTimeAndStaysPaused) {
  const ActiveSession opened = Open(kMacA, 100);
  ASSERT_TRUE(sessions->PauseSession(kMacA).has_value());
  access.Clear();
  const SessionGrant grant{.mac = kMacA, .ip = "10.9.9.9", .secs = 300, .type = SessionType::kCoin,
                           .upKbps = 1, .downKbps = 1, .dataLimitBytes = 1};
  ASSERT_TRUE(sessions->StartSessionSecs(grant).has_value());

  auto s = sessions->GetActiveByMAC(kMacA);
  EXPECT_EQ(s->RemainingSecs, 400);
  EXPECT_TRUE(s->PausedAt.has_value());
  EXPECT_EQ(s->IP, "10.0.0.2");
  EXPECT_EQ(Row(opened.SessionID).remainingSecs, 400);
  // The stored expiry moves by the added 300 seconds even during a pause. It is worked out afresh
  // on resume, as the resume test shows.
  EXPECT_EQ(Row(opened.SessionID).expiresAt, opened.ExpiresAt.AddSeconds(300));
  EXPECT_EQ(Rows(kMacA).size(), 1u);
  // No firewall or shaping call may happen here. An "allow" would put a paused client back online
  // while its counter stands still.
  EXPECT_TRUE(access.Calls().empty());
  // Three events so far: start, pause, extend. The second start is reported as session:extend, so
  // listeners never see two starts for one session.
  auto ev = events.Wait(3);
  EXPECT_EQ(ev.back().name, "session:extend");
  EXPECT_EQ(ev.back().payload, SortedDict({{"mac", kMacA}, {"remainingSecs", 400}}));
}

// Clients are kept one per MAC. A later session gets its own row but points at the same client,
// whose address is overwritten with the newest one.
TEST_F(OperationsTest, SecondSessionOfKnownClientUpdatesItsAddress) {
  const ActiveSession first = Open(kMacA, 100, "10.0.0.2");
  ASSERT_TRUE(sessions->KickSession(kMacA).has_value());
  const ActiveSession second = Open(kMacA, 100, "10.0.0.7");
  EXPECT_NE(first.SessionID, second.SessionID);
  EXPECT_EQ(Row(first.SessionID).clientId, Row(second.SessionID).clientId);
  EXPECT_EQ(ClientRow(kMacA)->ipAddress, "10.0.0.7");
  EXPECT_EQ(db->QueryValue("SELECT COUNT(*) FROM clients").value(), SqlValue(int64_t{1}));
}

// The firewall is asked before anything is written. When it refuses, there is no entry in memory,
// no session row, no client row and no event, so nothing has to be undone.
TEST_F(OperationsTest, RefusedFirewallStoresNothing) {
  // The text given to FailWhen need not be the whole call: this one stops before the IP address
  // and still matches the recorded call.
  access.FailWhen("allow AA:BB:CC:DD:EE:01");
  bool step_ran = false;
  auto result = sessions->StartSessionSecs({.mac = kMacA,
                                            .ip = "10.0.0.2",
                                            .secs = 60,
                                            .type = SessionType::kCoin,
                                            .alsoInTransaction = [&](Connection&) -> Result<void> {
                                              // This step stands for work the caller wants stored
                                              // together with the session, such as a sale. It must
                                              // not run when the client cannot get online.
                                              step_ran = true;
                                              return {};
                                            }});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "firewall allow: refused: allow AA:BB:CC:DD:EE:01 10.0.0.2");
  EXPECT_FALSE(sessions->GetActiveByMAC(kMacA).has_value());
  EXPECT_TRUE(Rows(kMacA).empty());
  EXPECT_FALSE(ClientRow(kMacA).has_value());
  EXPECT_FALSE(step_ran) << "the sale was made for a phone the firewall refused";
  // A refused call is recorded too. Nothing follows it, so the start stops at the refusal without
  // trying to shape or block the client.
  EXPECT_EQ(access.Calls(), (Strings{"allow AA:BB:CC:DD:EE:01 10.0.0.2"}));
  EXPECT_TRUE(log.Contains("session_manager: failed to allow client in firewall, nothing stored"));

  // The next event is the first one delivered: the failed start emitted none.
  Open(kMacB, 10);
  EXPECT_EQ(events.Wait(1).front().payload["mac"], kMacB);
}

// Unlike a refused "allow", a shaping failure does not undo the start. The client keeps the time
// it was given, the call succeeds, and the failure is only logged.
TEST_F(OperationsTest, RefusedShapingLeavesTheSessionOpen) {
  access.FailWhen("shape");
  ASSERT_TRUE(sessions->StartSessionSecs({.mac = kMacA, .ip = "10.0.0.2", .secs = 60, .type = SessionType::kCoin}).has_value());
  EXPECT_TRUE(sessions->GetActiveByMAC(kMacA).has_value());
  EXPECT_TRUE(log.Contains("session_manager: failed to add bandwidth shaping mac=AA:BB:CC:DD:EE:01"));
}

// Ten ticks bring the counter from 100 to 90, and the 50 ticks after the pause must leave it
// there. The row gets the same 90 at the moment of pausing.
TEST_F(OperationsTest, PauseBlocksKeepsShapingAndFreezesTheCounter) {
  const ActiveSession a = Open(kMacA, 100);
  Ticks(10);
  access.Clear();
  ASSERT_TRUE(sessions->PauseSession(kMacA).has_value());
  const Time paused_at = clock.Now();

  auto again = sessions->PauseSession(kMacA);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "session for MAC AA:BB:CC:DD:EE:01 is already paused");
  // One block for two calls: the refused second pause does not reach the firewall. There is also
  // no "unshape", because a pause leaves shaping in place.
  EXPECT_EQ(access.Calls(), (Strings{"block AA:BB:CC:DD:EE:01 10.0.0.2"}));
  const Session row = Row(a.SessionID);
  EXPECT_TRUE(row.isPaused);
  EXPECT_EQ(row.pauseReason, "customer");
  EXPECT_EQ(row.pausedAt, paused_at);
  EXPECT_EQ(row.remainingSecs, 90);
  Ticks(50);
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->RemainingSecs, 90);
  // 12 events are one start, ten ticks and one pause, which makes the pause the last of them.
  auto ev = events.Wait(12);
  EXPECT_EQ(ev.back().name, "session:pause");
  EXPECT_EQ(ev.back().payload, SortedDict({{"mac", kMacA}, {"reason", "customer"}, {"remainingSecs", 90}}));
}

// Time spent paused costs the customer nothing. After a pause of 500 seconds the expiry becomes
// the resume time plus the 100 seconds left; the original expiry would already lie 400 seconds in
// the past.
TEST_F(OperationsTest, ResumeAllowsShapesAndRestartsTheExpiry) {
  const ActiveSession a = Open(kMacA, 100, "10.0.0.2");
  auto running = sessions->ResumeSession(kMacA);
  ASSERT_FALSE(running.has_value());
  EXPECT_EQ(running.error().message(), "session for MAC AA:BB:CC:DD:EE:01 is not paused");

  ASSERT_TRUE(sessions->PauseSession(kMacA).has_value());
  clock.Advance(500);
  access.Clear();
  ASSERT_TRUE(sessions->ResumeSession(kMacA).has_value());

  // Shaping is set again after the firewall allows the client, even with both speeds at 0, as
  // here.
  EXPECT_EQ(access.Calls(), (Strings{"allow AA:BB:CC:DD:EE:01 10.0.0.2", "shape AA:BB:CC:DD:EE:01 10.0.0.2 0 0"}));
  auto s = sessions->GetActiveByMAC(kMacA);
  EXPECT_FALSE(s->PausedAt.has_value());
  EXPECT_EQ(s->ExpiresAt, clock.Now().AddSeconds(100));
  const Session row = Row(a.SessionID);
  EXPECT_FALSE(row.isPaused);
  // The row's reason is cleared, yet the event below still says "customer". The reason has to be
  // picked up before it is wiped.
  EXPECT_EQ(row.pauseReason, "");
  EXPECT_FALSE(row.pausedAt.has_value());
  EXPECT_EQ(row.expiresAt, clock.Now().AddSeconds(100));
  auto ev = events.Wait(3);
  EXPECT_EQ(ev.back().name, "session:resume");
  EXPECT_EQ(ev.back().payload, SortedDict({{"mac", kMacA}, {"reason", "customer"}, {"remainingSecs", 100}}));
}

// After the refusal the two copies differ: the entry in memory is running and counts from 100 to
// 99, while the row still says paused. The caller gets the error, so it must not read a failed
// resume as "still paused".
TEST_F(OperationsTest, ResumeWithRefusedFirewallRunsInMemoryOnly) {
  const ActiveSession a = Open(kMacA, 100);
  ASSERT_TRUE(sessions->PauseSession(kMacA).has_value());
  access.FailWhen("allow");
  auto result = sessions->ResumeSession(kMacA);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "firewall allow on resume: refused: allow AA:BB:CC:DD:EE:01 10.0.0.2");
  EXPECT_FALSE(sessions->GetActiveByMAC(kMacA)->PausedAt.has_value());
  EXPECT_TRUE(Row(a.SessionID).isPaused);
  Ticks(1);
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->RemainingSecs, 99);
  // The tick comes straight after the pause, which shows that the failed resume emitted no
  // session:resume.
  auto ev = events.Wait(3);
  EXPECT_EQ((Strings{ev[0].name, ev[1].name, ev[2].name}), (Strings{"session:start", "session:pause", "session:ticks"}));
}

// ExtendSession takes minutes while the counters hold seconds: 5 minutes add 300, so 100 becomes
// 400 in memory and in the row. Extending does not end the pause.
TEST_F(OperationsTest, ExtendAddsMinutesToPausedSession) {
  const ActiveSession a = Open(kMacA, 100);
  ASSERT_TRUE(sessions->PauseSession(kMacA).has_value());
  ASSERT_TRUE(sessions->ExtendSession(kMacA, 5).has_value());
  auto s = sessions->GetActiveByMAC(kMacA);
  EXPECT_EQ(s->RemainingSecs, 400);
  EXPECT_TRUE(s->PausedAt.has_value());
  EXPECT_EQ(Row(a.SessionID).remainingSecs, 400);
  EXPECT_EQ(Row(a.SessionID).expiresAt, a.ExpiresAt.AddSeconds(300));
  auto ev = events.Wait(3);
  EXPECT_EQ(ev.back().payload, SortedDict({{"mac", kMacA}, {"remainingSecs", 400}}));
  EXPECT_TRUE(log.Contains("session_manager: session extended mac=AA:BB:CC:DD:EE:01 addedMins=5"));
}

// Ending a session stores what was left and credits what was used. After 40 of 100 seconds the row
// keeps 60 and the client's total grows by 40.
TEST_F(OperationsTest, KickEndsAPausedSessionAndEmitsKickOnly) {
  const ActiveSession a = Open(kMacA, 100);
  Ticks(40);
  ASSERT_TRUE(sessions->PauseSession(kMacA).has_value());
  access.Clear();
  ASSERT_TRUE(sessions->KickSession(kMacA).has_value());

  EXPECT_FALSE(sessions->GetActiveByMAC(kMacA).has_value());
  // The pause had already blocked this client, but that call was cleared above. Kicking blocks
  // again regardless of the pause and then removes the shaping.
  EXPECT_EQ(access.Calls(), (Strings{"block AA:BB:CC:DD:EE:01 10.0.0.2", "unshape AA:BB:CC:DD:EE:01"}));
  const Session row = Row(a.SessionID);
  EXPECT_FALSE(row.isActive);
  EXPECT_EQ(row.remainingSecs, 60);
  EXPECT_EQ(ClientRow(kMacA)->totalTimeSecs, 40);
  // 43 events are one start, 40 ticks, one pause and one kick. The exact size proves that no
  // separate expiry event comes with the kick, although the log line says "session expired" with
  // reason=kick.
  auto ev = events.Wait(43);
  ASSERT_EQ(ev.size(), 43u);
  EXPECT_EQ(ev.back().name, "session:kick");
  EXPECT_EQ(ev.back().payload, SortedDict({{"mac", kMacA}, {"sessionId", a.SessionID}}));
  EXPECT_TRUE(log.Contains("session_manager: session expired mac=AA:BB:CC:DD:EE:01 sessionId=" +
                           std::to_string(a.SessionID) + " reason=kick"));
}

// Turning a session into a voucher rounds the rest up to whole minutes, in the customer's favour:
// 121 - 60 leaves 61 seconds, which makes 2 minutes. The price is 0.
TEST_F(OperationsTest, SessionToVoucherRoundsUpAndEndsQuietly) {
  const ActiveSession a = Open(kMacA, 121);
  Ticks(60);  // 61 seconds left
  access.Clear();
  auto voucher = sessions->SessionToVoucher(kMacA);
  ASSERT_TRUE(voucher.has_value()) << voucher.error().message();
  EXPECT_EQ(voucher->durationMins, 2);
  EXPECT_EQ(voucher->pricePesos, 0);
  ASSERT_EQ(voucher->code.size(), 8u);
  EXPECT_EQ(voucher->code.find_first_not_of(kVoucherAlphabet), std::string::npos);

  auto stored = SelectRecord<Voucher>(*db, "WHERE code = ?", {ToSql(voucher->code)});
  // Two checks in one: the query itself succeeded, and it found a row. Only then may the double
  // dereference below be used.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->durationMins, 2);
  EXPECT_FALSE((*stored)->isUsed);
  EXPECT_FALSE((*stored)->expiresAt.has_value());
  EXPECT_FALSE(Row(a.SessionID).isActive);
  EXPECT_EQ(access.Calls(), (Strings{"block AA:BB:CC:DD:EE:01 10.0.0.2", "unshape AA:BB:CC:DD:EE:01"}));

  // Nothing after the last tick: the marker is the next event.
  Open(kMacB, 10);
  // 62 events are A's start, 60 ticks and B's start. An event for ending A would have pushed B's
  // start out of the last place.
  auto ev = events.Wait(62);
  ASSERT_EQ(ev.size(), 62u);
  EXPECT_EQ(ev[60].name, "session:ticks");
  EXPECT_EQ(ev[61].payload["mac"], kMacB);
}

TEST_F(OperationsTest, SessionToVoucherRefusesAnEmptyCounter) {
  Open(kMacA, 60);
  // Minus one minute takes the counter from 60 to 0 without ending the session, since no tick has
  // run to notice it. This is how the test gets an open session with no time left.
  ASSERT_TRUE(sessions->ExtendSession(kMacA, -1).has_value());
  auto voucher = sessions->SessionToVoucher(kMacA);
  ASSERT_FALSE(voucher.has_value());
  EXPECT_EQ(voucher.error().message(), "session for MAC AA:BB:CC:DD:EE:01 has no remaining time");
  // A refusal must leave things as they were: the session stays open and no voucher row is
  // written.
  EXPECT_TRUE(sessions->GetActiveByMAC(kMacA).has_value());
  EXPECT_EQ(db->QueryValue("SELECT COUNT(*) FROM vouchers").value(), SqlValue(int64_t{0}));
}

// A transfer ends the old session and starts a new one with the time that is left, 300 - 20 = 280,
// and with the same speeds and data limit. Only the type changes, from the coin grant to
// "transfer".
TEST_F(OperationsTest, TransferMovesTimeAndLimitsToANewDevice) {
  const SessionGrant grant{.mac = kMacA, .ip = "10.0.0.2", .secs = 300, .type = SessionType::kCoin,
                           .upKbps = 256, .downKbps = 2048, .dataLimitBytes = 99};
  ASSERT_TRUE(sessions->StartSessionSecs(grant).has_value());
  // Copied while the session is still open. After the transfer the MAC has no active entry, and
  // the ID is needed to find the old row.
  const ActiveSession old = *sessions->GetActiveByMAC(kMacA);
  Ticks(20);
  ASSERT_TRUE(sessions->PauseSession(kMacA).has_value());
  access.Clear();
  ASSERT_TRUE(sessions->AutoTransferSession(kMacA, kMacB, "10.0.0.3").has_value());

  EXPECT_FALSE(sessions->GetActiveByMAC(kMacA).has_value());
  EXPECT_FALSE(Row(old.SessionID).isActive);
  EXPECT_EQ(Row(old.SessionID).remainingSecs, 280);
  auto moved = sessions->GetActiveByMAC(kMacB);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->RemainingSecs, 280);
  EXPECT_FALSE(moved->PausedAt.has_value());  // a paused session arrives running
  const Session row = Row(moved->SessionID);
  EXPECT_EQ(row.type, "transfer");
  EXPECT_EQ(row.dataLimitBytes, 99);
  // The old device is cut off before the new one is let in, so the two are never online together
  // on the same time.
  EXPECT_EQ(access.Calls(), (Strings{"block AA:BB:CC:DD:EE:01 10.0.0.2", "unshape AA:BB:CC:DD:EE:01",
                                     "allow AA:BB:CC:DD:EE:02 10.0.0.3 data 0/99",
                                     "shape AA:BB:CC:DD:EE:02 10.0.0.3 256 2048"}));
  // Index 0 is the start, 1 to 20 are ticks, 21 is the pause and 22 the new start. Ending the old
  // session therefore emits nothing of its own.
  auto ev = events.Wait(23);
  ASSERT_EQ(ev.size(), 23u);
  EXPECT_EQ(ev[21].name, "session:pause");
  EXPECT_EQ(ev[22].name, "session:start");
  EXPECT_EQ(ev[22].payload["type"], "transfer");
  EXPECT_EQ(ev[22].payload["remainingSecs"], 280);
}

// When the target already has a session, the transfer goes down the extend path: 50 + 100 = 150
// seconds, still one row, and session:extend instead of session:start.
TEST_F(OperationsTest, TransferOntoARunningSessionOnlyExtendsIt) {
  Open(kMacA, 100);
  Open(kMacB, 50);
  ASSERT_TRUE(sessions->AutoTransferSession(kMacA, kMacB, "10.0.0.3").has_value());
  EXPECT_EQ(sessions->GetActiveByMAC(kMacB)->RemainingSecs, 150);
  EXPECT_EQ(Rows(kMacB).size(), 1u);
  Open("AA:BB:CC:DD:EE:03", 5);  // marker
  auto ev = events.Wait(4);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[2].name, "session:extend");
  EXPECT_EQ(ev[2].payload, SortedDict({{"mac", kMacB}, {"remainingSecs", 150}}));
  EXPECT_TRUE(log.Contains(
      "session_manager: session transferred from=AA:BB:CC:DD:EE:01 to=AA:BB:CC:DD:EE:02 remainingSecs=100"));
}

// The old session is ended before the new start is tried, and a refusal there does not bring it
// back: neither MAC is active afterwards. The message gains one prefix per layer, so it shows
// which step failed.
TEST_F(OperationsTest, FailedTransferReportsAndKeepsTheOldSessionEnded) {
  Open(kMacA, 100);
  access.FailWhen("allow AA:BB:CC:DD:EE:02");
  auto result = sessions->AutoTransferSession(kMacA, kMacB, "10.0.0.3");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "start transferred session: firewall allow: refused: allow AA:BB:CC:DD:EE:02 10.0.0.3");
  EXPECT_TRUE(sessions->GetAllActive().empty());
}

}  // namespace
}  // namespace quenlark::testing
