// The coin log, its CSV exports, crediting unclaimed coins and collecting
// the coin box, over real HTTP on a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin_fixture.h"
#include "core/record_store.h"

namespace quenlark::testing {
namespace {

constexpr char kPhoneA[] = "AA:BB:CC:00:00:01";
constexpr char kPhoneB[] = "AA:BB:CC:00:00:02";

// Compares names without regard to case. The four-iterator std::equal also compares lengths, so
// "Content" does not match "Content-Type". A header that is absent gives "", the same as one with
// an empty value.
std::string Header(const HttpReply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return "";
}

// Keeps the order of the answer, so comparing the result with a list checks the number and order
// of the entries as well as their kinds.
std::vector<std::string> Types(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& e : answer["entries"]) out.push_back(e["type"]);
  return out;
}

class CoinLogTest : public AdminApiTest {
 protected:
  CoinLogTest() {
    // 5 pesos buy 30 minutes and 1 peso buys 5; the minutes expected below rest on these two rows.
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow.
    for (auto [pesos, minutes] : {std::pair{5.0, 30}, std::pair{1.0, 5}}) {
      TimerRate rate{.amountPesos = pesos, .durationMins = minutes};
      EXPECT_TRUE(InsertRecord(*db, rate).has_value());
    }
  }
  // A morning of every kind: a coin sale to A, a voucher to B, free time to
  // B, a coin nobody claimed that the owner credits to A, and one more
  // coin nobody claimed, left in the box.
  void MixedMorning() {
    clock.SetLocal(2024, 3, 5, 9, 0);
    billing->HandleCoinInsert(kPhoneA, "10.0.0.2", 5);
    billing->FlushAccumulations();
    clock.SetLocal(2024, 3, 5, 9, 30);
    Transaction voucher{.type = "voucher", .amountPesos = 20, .durationMins = 180, .dataMb = 500,
                        .referenceId = "ABCD2345", .mac = kPhoneB, .status = "completed"};
    // A failed ASSERT here leaves only this helper; the calling test goes on with a half-made
    // morning, so look at the first failure reported.
    ASSERT_TRUE(billing->RecordTransaction(voucher).has_value());
    clock.SetLocal(2024, 3, 5, 10, 0);
    // 600 seconds show up in the log as 10 minutes, at 0 pesos.
    ASSERT_TRUE(sessions->StartSessionSecs({.mac = kPhoneB, .ip = "10.0.0.3", .secs = 600, .type = SessionType::kFree}));
    clock.SetLocal(2024, 3, 5, 10, 30);
    billing->HandleCoinInsertAnonymous(1);
    clock.SetLocal(2024, 3, 5, 11, 0);
    // The phone is written with dashes and small letters, so this also checks that it is matched
    // to the form kPhoneA uses.
    ASSERT_EQ(Call("POST", "/api/admin/coin-log/unclaimed/credit", R"({"mac":"aa-bb-cc-00-00-01"})").status, 200);
    // Must come after the credit, so that these 5 pesos stay unclaimed. The new date gives the
    // from and to filters something to separate.
    clock.SetLocal(2024, 3, 6, 8, 0);
    billing->HandleCoinInsertAnonymous(5);
  }
};

TEST_F(CoinLogTest, EveryKindIsListedNewestFirstAndFiltered) {
  MixedMorning();
  HttpReply reply = Call("GET", "/api/admin/coin-log");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json all = reply.json();
  // Five rows for six events: the peso credited at 11:00 appears once, as "manual", and no longer
  // as "unclaimed".
  EXPECT_EQ(Types(all), (std::vector<std::string>{"unclaimed", "manual", "free", "voucher", "coin"}));
  EXPECT_EQ(all["total"], 5);
  EXPECT_EQ(all["totalPesos"], 5 + 20 + 0 + 1 + 5);
  // Newest first puts the 09:00 sale last. The reference points into `all`, which has its own copy
  // of the answer, so reusing `reply` below does not disturb it.
  const Json& coin = all["entries"][4];
  EXPECT_EQ(coin["mac"], kPhoneA);
  EXPECT_EQ(coin["pesos"], 5);
  EXPECT_EQ(coin["minutes"], 30);
  EXPECT_EQ(coin["dataMb"], 0);
  EXPECT_EQ(all["entries"][3]["dataMb"], 500);
  EXPECT_EQ(coin["time"], "2024-03-05T09:00:00+08:00");
  EXPECT_TRUE(coin["sessionId"].is_number());
  EXPECT_EQ(all["entries"][2]["minutes"], 10);  // the free session's span
  EXPECT_EQ(all["entries"][0]["mac"], "");

  // Both dates are inclusive: from the 6th finds the coin of 08:00 that day, and the 5th to the
  // 5th finds that day's free time. Pages count from 1: with two to a page, page 1 holds unclaimed
  // and manual, page 2 free and voucher.
  struct Case {
    std::string query;
    std::vector<std::string> types;
  } cases[] = {
      {"type=coin", {"coin"}},
      {"type=manual", {"manual"}},
      {"mac=aa:bb:cc:00:00:02", {"free", "voucher"}},
      {"from=2024-03-06", {"unclaimed"}},
      {"to=2024-03-05&from=2024-03-05&type=free", {"free"}},
      {"limit=2&page=2", {"free", "voucher"}},
  };
  for (const Case& c : cases) {
    reply = Call("GET", "/api/admin/coin-log?" + c.query);
    ASSERT_EQ(reply.status, 200) << c.query << reply.body;
    EXPECT_EQ(Types(reply.json()), c.types) << c.query;
  }
  // A filter that cannot be read is refused rather than ignored, which would show the whole log as
  // if it were filtered. 2024-3-5 fails because month and day need two digits.
  for (const char* bad : {"from=5/3/2024", "to=2024-3-5", "type=cash", "mac=phone"}) {
    EXPECT_EQ(Call("GET", std::string("/api/admin/coin-log?") + bad).status, 400) << bad;
  }
}

TEST_F(CoinLogTest, ExportsAreCsvAttachmentsInLocalTime) {
  MixedMorning();
  // The clock stands at the 6th after MixedMorning, so the 05 in the file name comes from `to`,
  // not from today.
  HttpReply reply = Call("GET", "/api/admin/coin-log.csv?to=2024-03-05");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(Header(reply, "Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(Header(reply, "Content-Disposition"), "attachment; filename=\"coin-log-2024-03-05.csv\"");
  EXPECT_EQ(reply.body.substr(0, reply.body.find("\r\n")), "time,mac,type,pesos,minutes,session_id,data_mb,unit");
  // The line breaks at both ends make this match a whole row. The voucher row has no session, and
  // unit stays empty for the machine's own slot.
  EXPECT_NE(reply.body.find("\r\n2024-03-05 09:30:00,AA:BB:CC:00:00:02,voucher,20,180,,500,\r\n"), std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find("\r\n2024-03-05 09:00:00,AA:BB:CC:00:00:01,coin,5,30,1,0,\r\n"), std::string::npos)
      << reply.body;
  // Five line feeds for five lines means the last row is ended too.
  EXPECT_EQ(std::count(reply.body.begin(), reply.body.end(), '\n'), 5);  // header and four rows

  reply = Call("GET", "/api/admin/sales.csv?from=2024-03-05&to=2024-03-05");
  ASSERT_EQ(reply.status, 200);
  // 26 pesos are 6 in coins (the 5 sold and the 1 credited) and 20 for the voucher. Free time adds
  // no money, and the 5 pesos of the 6th fall outside the range.
  EXPECT_EQ(reply.body,
            "date,total_pesos,coin_pesos,voucher_pesos,sessions,clients\r\n"
            "2024-03-05,26,6,20,3,2\r\n");
}

TEST_F(CoinLogTest, CreditingNeedsUnclaimedCoinsAndAPhone) {
  // The phone is well formed, so the 404 can only mean that there is nothing to credit yet. It has
  // to run before the coin goes in.
  EXPECT_EQ(Call("POST", "/api/admin/coin-log/unclaimed/credit", R"({"mac":"AA:BB:CC:00:00:01"})").status, 404);
  billing->HandleCoinInsertAnonymous(5);
  // With a coin waiting, these 400s come from the phone alone. The credit that follows still finds
  // the 5 pesos, so a refused request uses nothing up.
  EXPECT_EQ(Call("POST", "/api/admin/coin-log/unclaimed/credit", R"({"mac":"nobody"})").status, 400);
  EXPECT_EQ(Call("POST", "/api/admin/coin-log/unclaimed/credit", R"({"mac":5})").status, 400);
  const HttpReply reply = Call("POST", "/api/admin/coin-log/unclaimed/credit", R"({"mac":"AA:BB:CC:00:00:01"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["durationMins"], 30);
  ASSERT_TRUE(sessions->GetActiveByMAC(kPhoneA));
  EXPECT_EQ(sessions->GetActiveByMAC(kPhoneA)->RemainingSecs, 1800);
}

// A phone's coins too few for any rate are listed as held, and the owner
// settles them: credit them as time, or hand them back (out of the box).
TEST_F(CoinLogTest, KeptCoinsAreListedAndTheOwnerCreditsOrRefundsThem) {
  clock.SetLocal(2024, 3, 5, 9, 0);
  // Raises the cheapest rate from 1 peso to 2, so that a single peso buys nothing. Without this
  // the coins would be sold as 5 minutes each and none would be held.
  ASSERT_TRUE(db->Exec("UPDATE timer_rates SET amount_pesos = 2 WHERE amount_pesos = 1").has_value());
  for (const char* mac : {kPhoneA, kPhoneB}) {
    billing->HandleCoinInsert(mac, "10.0.0.2", 1);
  }
  billing->FlushAccumulations();
  Json log = Call("GET", "/api/admin/coin-log?type=held").json();
  // One peso from each phone stays two rows of 1; they are not pooled into the 2 pesos that would
  // buy time.
  EXPECT_EQ(Types(log), (std::vector<std::string>{"held", "held"}));
  EXPECT_EQ(log["totalPesos"], 2);
  EXPECT_EQ(Call("GET", "/api/admin/dashboard").json()["coinBox"]["pesosSinceCollection"], 2);

  struct Case {
    const char* path;
    const char* body;
    int status;
  } refusals[] = {
      {"/api/admin/coin-log/held/credit", R"({"mac":"AA:BB:CC:00:00:09"})", 404},
      {"/api/admin/coin-log/held/refund", R"({"mac":"nobody"})", 400},
      {"/api/admin/coin-log/held/refund", R"({"mac":1})", 400},
  };
  // A well-formed phone with nothing held is a 404, a malformed one a 400. Both held pesos must
  // survive these calls for the credit and refund below.
  for (const Case& c : refusals) EXPECT_EQ(Call("POST", c.path, c.body).status, c.status) << c.path << c.body;

  HttpReply credited = Call("POST", "/api/admin/coin-log/held/credit", R"({"mac":"aa:bb:cc:00:00:01"})");
  ASSERT_EQ(credited.status, 200) << credited.body;
  EXPECT_EQ(credited.json()["durationMins"], 5) << "the cheapest rate, the owner's goodwill";
  EXPECT_EQ(sessions->GetActiveByMAC(kPhoneA)->RemainingSecs, 300);
  HttpReply refunded = Call("POST", "/api/admin/coin-log/held/refund", R"({"mac":"AA:BB:CC:00:00:02"})");
  ASSERT_EQ(refunded.status, 200) << refunded.body;
  EXPECT_EQ(refunded.json()["pesos"], 1);
  // The same peso cannot be handed back twice.
  EXPECT_EQ(Call("POST", "/api/admin/coin-log/held/refund", R"({"mac":"AA:BB:CC:00:00:02"})").status, 404);

  log = Call("GET", "/api/admin/coin-log").json();
  // Both held rows are gone, replaced by what became of them: +1 for the credit and -1 for the
  // refund, hence the total of 0. The box counts differently: it held 2 and gave 1 back.
  EXPECT_EQ(Types(log), (std::vector<std::string>{"refund", "manual"}));
  EXPECT_EQ(log["entries"][0]["pesos"], -1) << "money handed back counts against the total";
  EXPECT_EQ(log["totalPesos"], 0);
  EXPECT_EQ(Call("GET", "/api/admin/dashboard").json()["coinBox"]["pesosSinceCollection"], 1)
      << "the refunded peso left the box";
}

// The owner collects the coin box: what the machine took since the last
// collection is expected, the counted amount is compared with it.
TEST_F(CoinLogTest, CollectionsCompareTheBoxWithWhatTheMachineTook) {
  MixedMorning();
  Json box = Call("GET", "/api/admin/dashboard").json()["coinBox"];
  EXPECT_EQ(box["pesosSinceCollection"], 5 + 1 + 5);  // coins only: the sale, the credited one, the unclaimed one
  // The peso credited to A no longer counts as unclaimed, though it is still in the box.
  EXPECT_EQ(box["unclaimedPesos"], 5);
  EXPECT_TRUE(box["lastCollectedAt"].is_null());

  // Later than the last coin, at 08:00, so the collection covers all three.
  clock.SetLocal(2024, 3, 6, 9, 0);
  HttpReply reply = Call("POST", "/api/admin/collections", R"({"countedPesos":10})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.json()["expectedPesos"], 11);
  // The difference is counted less expected, 10 - 11, so a short box is negative. A short count
  // still empties the box to 0.
  EXPECT_EQ(reply.json()["differencePesos"], -1);
  box = Call("GET", "/api/admin/dashboard").json()["coinBox"];
  EXPECT_EQ(box["pesosSinceCollection"], 0);
  EXPECT_EQ(box["lastCollectedAt"], "2024-03-06T09:00:00+08:00");

  clock.SetLocal(2024, 3, 6, 10, 0);
  billing->HandleCoinInsert(kPhoneB, "10.0.0.3", 5);
  billing->FlushAccumulations();
  clock.SetLocal(2024, 3, 6, 18, 0);
  // The count is optional. Leaving it out is stored as null, not as 0, which would read as a box
  // found empty.
  reply = Call("POST", "/api/admin/collections", "{}");
  ASSERT_EQ(reply.status, 201);
  EXPECT_EQ(reply.json()["expectedPesos"], 5);
  EXPECT_TRUE(reply.json()["countedPesos"].is_null());
  EXPECT_EQ(Call("POST", "/api/admin/collections", R"({"countedPesos":-3})").status, 400);
  EXPECT_EQ(Call("POST", "/api/admin/collections", R"({"countedPesos":"ten"})").status, 400);

  const Json listed = Call("GET", "/api/admin/collections").json();
  // Still two, so the refused counts above stored no collection.
  ASSERT_EQ(listed["collections"].size(), 2u);
  EXPECT_EQ(listed["collections"][0]["expectedPesos"], 5);
  // The export runs oldest first, while the JSON list has the newest first. Without a count, both
  // the counted and difference columns stay empty.
  reply = Call("GET", "/api/admin/collections.csv");
  EXPECT_EQ(reply.body,
            "collected_at,expected_pesos,counted_pesos,difference_pesos,unit\r\n"
            "2024-03-06 09:00:00,11,10,-1,\r\n"
            "2024-03-06 18:00:00,5,,,\r\n");
}

// A unit's coins go to its own box and are listed under its name: the
// machine's own box does not count them, each box is emptied on its own,
// and the log filters by slot.
TEST_F(CoinLogTest, EachUnitHasItsOwnBoxAndItsCoinsCarryItsName) {
  Unit door{.name = "Door", .username = "unit-00000001", .passwordHash = "$7$x"};
  ASSERT_TRUE(InsertRecord(*db, door).has_value());
  clock.SetLocal(2024, 3, 5, 9, 0);
  billing->HandleCoinInsertAnonymous(1);
  // Phone A waits at Door only, so the 5 pesos dropped there become its sale. The 10 that follow
  // the flush find nobody and are unclaimed.
  ASSERT_TRUE(billing->SetPendingClient(kPhoneA, "10.0.0.2", std::nullopt, "Door").has_value());
  ASSERT_TRUE(billing->HandleSlotCoin(5, {.slot = "Door", .coinId = "door/1"}));
  billing->FlushAccumulations();
  ASSERT_TRUE(billing->HandleSlotCoin(10, {.slot = "Door", .coinId = "door/2"}));  // nobody at it now

  Json box = Call("GET", "/api/admin/dashboard").json()["coinBox"];
  EXPECT_EQ(box["pesosSinceCollection"], 1);
  ASSERT_EQ(box["units"].size(), 1u) << box.dump();
  EXPECT_EQ(box["units"][0]["unit"], "Door");
  // 5 claimed and 10 unclaimed: the unit's box counts both.
  EXPECT_EQ(box["units"][0]["pesosSinceCollection"], 15);

  const Json door_log = Call("GET", "/api/admin/coin-log?unit=Door").json();
  EXPECT_EQ(Types(door_log), (std::vector<std::string>{"unclaimed", "coin"}));
  EXPECT_EQ(door_log["totalPesos"], 15);
  // The machine's own slot answers to "Main" in the filter, although its rows leave the unit
  // column empty.
  EXPECT_EQ(Types(Call("GET", "/api/admin/coin-log?unit=Main").json()), (std::vector<std::string>{"unclaimed"}));
  const std::string csv = Call("GET", "/api/admin/coin-log.csv?unit=Door").body;
  EXPECT_NE(csv.find(",Door\r\n"), std::string::npos) << csv;

  HttpReply collected = Call("POST", "/api/admin/collections", R"({"unit":"Door","countedPesos":15})");
  ASSERT_EQ(collected.status, 201) << collected.body;
  EXPECT_EQ(collected.json()["expectedPesos"], 15);
  EXPECT_EQ(collected.json()["unit"], "Door");
  box = Call("GET", "/api/admin/dashboard").json()["coinBox"];
  EXPECT_EQ(box["units"][0]["pesosSinceCollection"], 0);
  EXPECT_EQ(box["pesosSinceCollection"], 1) << "the machine's own box is still full";
  // An unknown unit is refused instead of falling back to the machine's own box.
  EXPECT_EQ(Call("POST", "/api/admin/collections", R"({"unit":"Attic"})").status, 400);
}

}  // namespace
}  // namespace quenlark::testing
