// Session and client administration over HTTP.
#include "admin/admin_fixture.h"
#include "core/record_store.h"

namespace quenlark::testing {
namespace {

constexpr char kMac[] = "AA:BB:CC:DD:EE:01";
constexpr char kOtherMac[] = "AA:BB:CC:DD:EE:02";

// Adds two read-backs to the shared fixture, so a test can hold an HTTP answer against what really
// changed: ClientRow reads the stored row from the database, while Remaining asks the session
// manager for its live counter.
class SessionAdminTest : public AdminApiTest {
 protected:
  // A failed query and a missing row both come back as nullopt, so a test can't tell them apart
  // here. Callers that use -> directly rely on the client existing.
  std::optional<Client> ClientRow(const std::string& mac) {
    auto row = SelectRecord<Client>(*db, "WHERE mac = ?", {ToSql(mac)});
    return row ? *row : std::nullopt;
  }
  // Answers -1 when the MAC has no active session, which can't be mistaken for a session with 0
  // seconds left.
  int32_t Remaining(const std::string& mac) {
    auto s = sessions->GetActiveByMAC(mac);
    return s ? s->RemainingSecs : -1;
  }
};

// A lower-case or dashed MAC passes the format check but is looked up exactly as written. It
// therefore misses the upper-case session and answers 404, not 400.
TEST_F(SessionAdminTest, PathMacIsCheckedButNotNormalised) {
  OpenSession(kMac, 600);
  const std::string lower = "aa:bb:cc:dd:ee:01";

  auto kick = Call("POST", "/api/admin/sessions/" + lower + "/kick");
  EXPECT_EQ(kick.status, 404);
  EXPECT_EQ(kick.error(), "no active session for MAC " + lower);
  EXPECT_TRUE(log.Has({"WARN", "admin: kick failed", "mac=" + lower}));
  auto block = Call("POST", "/api/admin/clients/aa-bb-cc-dd-ee-01/block");
  EXPECT_EQ(block.status, 404);
  EXPECT_EQ(block.error(), "client not found");
  EXPECT_EQ(Remaining(kMac), 600) << "the upper-case session is untouched";

  // Each path breaks the format in its own way: no address at all, five groups, a digit that is
  // not hex, seven groups. The body is a valid extend request, so only the MAC can cause the 400.
  for (const char* path : {"/api/admin/sessions/not-a-mac/kick", "/api/admin/sessions/AA:BB:CC:DD:EE/pause",
                           "/api/admin/sessions/AA:BB:CC:DD:EE:0G/extend", "/api/admin/clients/xyz/unblock",
                           "/api/admin/sessions/AA:BB:CC:DD:EE:01:02/to-voucher"}) {
    auto r = Call("POST", path, R"({"minutes":5})");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.error(), "invalid MAC address") << path;
  }
}

TEST_F(SessionAdminTest, ExtendChecksMinutes) {
  OpenSession(kMac, 600);
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The first three bodies fail while being read: a fraction, a string, nothing at all. The last
  // three are readable and fail the range check, where a missing field is treated like 0.
  const Case cases[] = {
      {R"({"minutes":1.5})", 400, "invalid request body"},
      {R"({"minutes":"5"})", 400, "invalid request body"},
      {"", 400, "invalid request body"},
      {R"({"minutes":-5})", 400, "minutes must be positive"},
      {R"({"minutes":0})", 400, "minutes must be positive"},
      {R"({})", 400, "minutes must be positive"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", std::string("/api/admin/sessions/") + kMac + "/extend", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // No refused body may have touched the counter. The accepted one then adds 5 * 60 seconds: 600 +
  // 300 = 900.
  EXPECT_EQ(Remaining(kMac), 600);

  auto ok = Call("POST", std::string("/api/admin/sessions/") + kMac + "/extend", R"({"minutes":5})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json(), Json::parse(R"({"success":"true"})"));
  EXPECT_EQ(Remaining(kMac), 900);
  EXPECT_TRUE(log.Has({"INFO", "admin: session extended", "minutes=5"}));

  auto none = Call("POST", std::string("/api/admin/sessions/") + kOtherMac + "/extend", R"({"minutes":5})");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.error(), std::string("no active session for MAC ") + kOtherMac);
}

// The owner may add data (alone or with time) to a session that has a data
// limit; an unlimited session has no data to add to.
TEST_F(SessionAdminTest, ExtendAddsDataOnlyToADataSession) {
  // Bytes in one megabyte. The upper bound in the refusals below is the same number but counts
  // megabytes, not bytes.
  constexpr int64_t kMB = 1'048'576;
  // This session starts with a 100 MB limit. The one from OpenSession has none, which is what the
  // 409 at the end depends on.
  ASSERT_TRUE(sessions->StartSessionSecs(
      {.mac = kMac, .ip = "10.0.0.2", .secs = 600, .type = SessionType::kVoucher, .dataLimitBytes = 100 * kMB}));
  OpenSession(kOtherMac, 600, "10.0.0.3");
  const std::string path = std::string("/api/admin/sessions/") + kMac + "/extend";
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The minutes message appears when neither value is positive, so a lone dataMb of -1 gets it.
  // With 5 minutes beside it, the same -1 reaches the data range check instead. 1048577 is one
  // above the highest accepted value.
  const Case refused[] = {
      {R"({"dataMb":-1})", 400, "minutes must be positive"},
      {R"({"minutes":0,"dataMb":0})", 400, "minutes must be positive"},
      {R"({"minutes":5,"dataMb":-1})", 400, "data must be between 0 and 1048576 MB"},
      {R"({"dataMb":1048577})", 400, "data must be between 0 and 1048576 MB"},
      {R"({"dataMb":"50"})", 400, "invalid request body"},
  };
  for (const auto& c : refused) {
    auto r = Call("POST", path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  EXPECT_EQ(sessions->GetActiveByMAC(kMac)->DataLimit, 100 * kMB);

  ASSERT_EQ(Call("POST", path, R"({"dataMb":50})").status, 200);
  ASSERT_EQ(Call("POST", path, R"({"minutes":10,"dataMb":25})").status, 200);
  // Both accepted requests add up: 100 + 50 + 25 = 175 MB, and 600 + 10 * 60 = 1200 seconds. The
  // time total also shows that the refused body with 5 minutes and bad data was not applied in
  // part.
  const ActiveSession s = *sessions->GetActiveByMAC(kMac);
  EXPECT_EQ(s.DataLimit, 175 * kMB);
  EXPECT_EQ(s.RemainingSecs, 1200);
  EXPECT_TRUE(log.Has({"INFO", "admin: session extended", "minutes=10", "dataMb=25"}));

  // The session exists, so this is a conflict with its state (409) and not a missing session
  // (404).
  auto unlimited = Call("POST", std::string("/api/admin/sessions/") + kOtherMac + "/extend", R"({"dataMb":50})");
  EXPECT_EQ(unlimited.status, 409);
  EXPECT_EQ(unlimited.error(), std::string("session for MAC ") + kOtherMac + " has no data limit");
}

TEST_F(SessionAdminTest, PauseResumeKickAndTheirRefusals) {
  OpenSession(kMac, 600);
  const std::string base = std::string("/api/admin/sessions/") + kMac;
  EXPECT_EQ(Call("POST", base + "/pause").status, 200);
  EXPECT_TRUE(sessions->GetActiveByMAC(kMac)->PausedAt.has_value());
  // The owner's pause is marked as theirs: the phone's return does not end it.
  EXPECT_EQ(sessions->GetActiveByMAC(kMac)->PausedBy, PauseReason::kOwner);
  // The match is on the raw response text, so it depends on the JSON being written without spaces
  // around the colon.
  EXPECT_NE(Call("GET", "/api/admin/sessions").body.find(R"("pauseReason":"owner")"), std::string::npos);
  // Pausing twice is refused, not silently accepted, and so is resuming a running session below.
  // The steps build on each other: each refusal needs the state left by the call before it.
  auto again = Call("POST", base + "/pause");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), std::string("session for MAC ") + kMac + " is already paused");
  EXPECT_EQ(Call("POST", base + "/resume").status, 200);
  EXPECT_EQ(Call("POST", base + "/resume").error(), std::string("session for MAC ") + kMac + " is not paused");
  EXPECT_EQ(Call("POST", base + "/kick").status, 200);
  EXPECT_FALSE(sessions->GetActiveByMAC(kMac));
  EXPECT_TRUE(log.Has({"INFO", "admin: session kicked", std::string("mac=") + kMac}));
}

TEST_F(SessionAdminTest, SessionToVoucherAnswersTheVoucher) {
  // 61 seconds is one past a full minute, so the expected 2 minutes show that the voucher rounds
  // up. Rounding down or to the nearest minute would give 1.
  OpenSession(kMac, 61);
  auto r = Call("POST", std::string("/api/admin/sessions/") + kMac + "/to-voucher");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["durationMins"], 2);
  EXPECT_EQ(r.json()["code"].get<std::string>().size(), 8u);
  EXPECT_FALSE(sessions->GetActiveByMAC(kMac));
  // The conversion used up the session, so the same time can't be turned into a second voucher.
  EXPECT_EQ(Call("POST", std::string("/api/admin/sessions/") + kMac + "/to-voucher").status, 404);
}

TEST_F(SessionAdminTest, TransferMovesTheRemainingTime) {
  OpenSession(kMac, 600);
  const std::string path = std::string("/api/admin/sessions/") + kMac + "/transfer";
  // Both refusals must leave the session as it is, because the transfer below still expects to
  // move the full 600 seconds.
  auto bad = Call("POST", path, R"({"newMac":"nope","newIp":"10.0.0.9"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "invalid target MAC address");
  EXPECT_EQ(Call("POST", path, R"({"newMac":5})").error(), "invalid request body");

  // An empty new IP reaches the session manager, which allows the MAC alone.
  auto ok = Call("POST", path, std::string(R"({"newMac":")") + kOtherMac + R"(","newIp":""})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_FALSE(sessions->GetActiveByMAC(kMac));
  EXPECT_EQ(Remaining(kOtherMac), 600);
  EXPECT_TRUE(log.Has({"INFO", "admin: session transferred", std::string("from=") + kMac, std::string("to=") + kOtherMac}));
}

// A session that ended while the card refused its row is offline: the
// list follows the manager, not the row that still says active.
TEST_F(SessionAdminTest, ASessionEndedWhileTheCardRefusedItsRowIsNotListed) {
  // One second of time, so a single Tick is enough to end the session.
  OpenSession(kMac, 1, "10.0.0.2");
  // The trigger fires only when is_active is set to 0. Other writes still go through, and just the
  // one that records the end is refused.
  ASSERT_TRUE(db->Exec("CREATE TRIGGER refuse_end BEFORE UPDATE OF is_active ON sessions WHEN NEW.is_active = 0 "
                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                  .has_value());
  sessions->Tick();
  // The outer check covers a failed query and the inner one an absent value. Both must hold before
  // the double dereference below.
  auto stale = db->QueryValue("SELECT COUNT(*) FROM sessions WHERE is_active = 1");
  ASSERT_TRUE(stale && *stale);
  EXPECT_EQ(std::get<int64_t>(**stale), 1) << "the row still says active";
  EXPECT_EQ(Call("GET", "/api/admin/sessions").body, "[]\n");
}

TEST_F(SessionAdminTest, SessionListShowsActiveRowsWithTheirClientNewestFirst) {
  OpenSession(kMac, 600, "10.0.0.2");
  // Moves the clock between the two sessions, so that newest-first has different start times to
  // sort by.
  clock.SetLocal(2024, 3, 5, 15);
  OpenSession(kOtherMac, 300, "10.0.0.3");
  OpenSession("AA:BB:CC:DD:EE:03", 300, "10.0.0.4");
  // The third session is kicked before the list is fetched, so a size of 2 shows that ended
  // sessions are left out.
  ASSERT_TRUE(sessions->KickSession("AA:BB:CC:DD:EE:03"));

  auto r = Call("GET", "/api/admin/sessions");
  ASSERT_EQ(r.status, 200);
  const Json list = r.json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["mac"], kOtherMac);
  EXPECT_EQ(list[0]["client"]["mac"], kOtherMac);
  EXPECT_EQ(list[0]["client"]["ipAddress"], "10.0.0.3");
  EXPECT_EQ(list[1]["mac"], kMac);
  EXPECT_EQ(list[1]["remainingSecs"], 600);

  // The live counter, not the row a restart counts from.
  sessions->Tick();
  sessions->Tick();
  // Two ticks take 600 down to 598. The older session is still at index 1, behind the newer one.
  EXPECT_EQ(Call("GET", "/api/admin/sessions").json()[1]["remainingSecs"], 598);

  ASSERT_TRUE(sessions->KickSession(kMac));
  ASSERT_TRUE(sessions->KickSession(kOtherMac));
  EXPECT_EQ(Call("GET", "/api/admin/sessions").body, "[]\n");
}

TEST_F(SessionAdminTest, BlockKicksAndMayBeRepeated) {
  OpenSession(kMac, 600);
  // Drops the firewall commands recorded while the session was opened, so the count below belongs
  // to the block alone.
  runner.Clear();
  const std::string path = std::string("/api/admin/clients/") + kMac;

  auto blocked = Call("POST", path + "/block");
  ASSERT_EQ(blocked.status, 200) << blocked.body;
  EXPECT_FALSE(sessions->GetActiveByMAC(kMac)) << "the block kicks the session";
  // The firewall entry pairs the MAC with its IP and is written in lower case, although the
  // session is keyed by the upper-case form.
  EXPECT_EQ(NftCommandsWith("delete element inet quenlark allowed_clients { aa:bb:cc:dd:ee:01 . 10.0.0.2 }"), 1u);
  EXPECT_TRUE(ClientRow(kMac)->isBlocked);

  // Already blocked and without a session: still 200, the kick just finds nothing.
  EXPECT_EQ(Call("POST", path + "/block").status, 200);
  // A direct kick reports the missing session as 404, the same condition the repeated block
  // tolerated just above.
  EXPECT_EQ(Call("POST", std::string("/api/admin/sessions/") + kMac + "/kick").status, 404);

  // Moves to another day so that the change of lastSeen made by the unblock shows up in the date.
  clock.SetLocal(2024, 3, 6);
  ASSERT_EQ(Call("POST", path + "/unblock").status, 200);
  auto row = ClientRow(kMac);
  EXPECT_FALSE(row->isBlocked);
  EXPECT_EQ(row->lastSeen.LocalDate(), "2024-03-06") << "the update moves the client to the top";
  EXPECT_FALSE(sessions->GetActiveByMAC(kMac)) << "unblocking restores nothing";
  EXPECT_TRUE(log.Has({"INFO", "admin: client unblocked"}));
}

TEST_F(SessionAdminTest, ClientListPagination) {
  for (int i = 0; i < 30; ++i) {
    Client c;
    // Pads single digits so that each address ends in a two-digit group, from 00 to 29.
    c.mac = "AA:BB:CC:00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    // Client i was seen i minutes after the first: the newest comes first.
    const Time seen = Time::At(clock.Now().UnixNanos() + int64_t{i} * 60'000'000'000, 8 * 3600);
    c.lastSeen = seen;
    ASSERT_TRUE(InsertRecord(*db, c, seen));
  }
  struct Case {
    std::string query;
    int64_t page, limit;
    size_t count;
    std::string first;  // MAC of the first row on the page
  };
  // Values that are unreadable or out of range fall back to the defaults, page 1 and limit 25; a
  // limit of 101 becomes 25, not 100. Page 3 with limit 10 skips 20 rows, so it starts at client
  // 29 - 20 = 9. Page 2 with the default limit skips 25 and holds the last five, from client 4
  // down. A page past the end is empty but still reports the total of 30.
  const Case cases[] = {
      {"", 1, 25, 25, "AA:BB:CC:00:00:29"},
      {"?page=0&limit=101", 1, 25, 25, "AA:BB:CC:00:00:29"},
      {"?page=abc&limit=0", 1, 25, 25, "AA:BB:CC:00:00:29"},
      {"?page=-2&limit=ten", 1, 25, 25, "AA:BB:CC:00:00:29"},
      {"?page=3&limit=10", 3, 10, 10, "AA:BB:CC:00:00:09"},
      {"?page=2&limit=100", 2, 100, 0, ""},
      {"?page=2", 2, 25, 5, "AA:BB:CC:00:00:04"},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", "/api/admin/clients" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    const Json j = r.json();
    EXPECT_EQ(j["page"], c.page) << c.query;
    EXPECT_EQ(j["limit"], c.limit) << c.query;
    EXPECT_EQ(j["total"], 30) << c.query;
    ASSERT_EQ(j["clients"].size(), c.count) << c.query;
    // An empty page has no first row to compare.
    if (c.count) {
      EXPECT_EQ(j["clients"][0]["mac"], c.first) << c.query;
    }
  }
}

}  // namespace
}  // namespace quenlark::testing
