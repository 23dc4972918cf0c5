// Rates, vouchers, sales and the dashboard over HTTP.
#include <cstdio>
#include <set>

#include "admin/admin_common.h"
#include "admin/admin_fixture.h"
#include "admin/qr_svg.h"
#include "core/record_store.h"

namespace quenlark::testing {
namespace {

// Helpers for these tests. Rates and vouchers are made through the API, so its rules apply to
// them, while sales and transactions go straight into the tables, where a test can choose their
// dates. Bodies that should be refused go through Call, because CreateRate and Generate expect a
// 201.
class CatalogTest : public AdminApiTest {
 protected:
  Json CreateRate(const std::string& body) {
    auto r = Call("POST", "/api/admin/timer-rates", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json();
  }
  // Reads the row from the database, so a test can compare what was stored with what the API
  // answered. The result has two layers: whether the query worked, then whether a row was found. A
  // missing row fails the test and gives a default TimerRate, so the caller never dereferences
  // nothing; ASSERT cannot be used here because the function returns a value.
  TimerRate RateRow(int64_t id) {
    auto row = SelectRecord<TimerRate>(*db, "WHERE id = ?", {ToSql(id)});
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : TimerRate{};
  }
  Json Generate(int count, double price = 5) {
    auto r = Call("POST", "/api/admin/vouchers/generate",
                  JsonText(Json{{"count", count}, {"durationMins", 60}, {"pricePesos", price}}));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json();
  }
  // ASSERT needs a void function, and it leaves only this helper: the calling test goes on after a
  // failed insert, with the failure recorded.
  void AddSales(const std::string& date, double income, int64_t sessions_count, double data_mb = 0) {
    SalesDaily row;
    row.date = date;
    row.totalIncome = income;
    row.totalSessions = sessions_count;
    row.totalDataMb = data_mb;
    ASSERT_TRUE(InsertRecord(*db, row));
  }
  void AddTransaction(Time at, double amount, const std::string& status) {
    Transaction tx;
    tx.type = "coin";
    tx.amountPesos = amount;
    tx.durationMins = 10;
    tx.status = status;
    tx.createdAt = at;
    ASSERT_TRUE(InsertRecord(*db, tx, at));
  }
};

// The body asks for an inactive rate and names no type; the answer and the stored row must both
// show an active rate that sells time.
TEST_F(CatalogTest, RateCreationForcesActiveAndTimeType) {
  const Json rate = CreateRate(R"({"amountPesos":5,"durationMins":60,"isActive":false,"promoLabel":"Promo"})");
  EXPECT_EQ(rate["isActive"], true);
  EXPECT_EQ(rate["rateType"], "time");
  EXPECT_EQ(rate["dataLimitMb"], nullptr);
  const TimerRate row = RateRow(rate["id"].get<int64_t>());
  EXPECT_TRUE(row.isActive);
  EXPECT_EQ(row.rateType, "time");
  EXPECT_EQ(row.promoLabel, "Promo");

  // The type says what the rate sells, and its data limit decides that.
  EXPECT_EQ(CreateRate(R"({"id":77,"amountPesos":1.5,"durationMins":5,"rateType":"data"})")["id"], 77);
  // The body asked for "data" but carried no dataLimitMb, so the rate is stored as "time". It also
  // shows that a creation may bring its own id, here 77.
  EXPECT_EQ(RateRow(77).rateType, "time");
  EXPECT_EQ(CreateRate(R"({"amountPesos":10,"durationMins":1440,"dataLimitMb":500})")["rateType"], "data");

  // A missing member and one that is zero or negative get the same message, so an absent duration
  // reads as a duration of 0.
  for (const char* body : {R"({"amountPesos":0,"durationMins":60})", R"({"amountPesos":5})",
                           R"({"amountPesos":-1,"durationMins":60})"}) {
    auto r = Call("POST", "/api/admin/timer-rates", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.error(), "amount and duration are required") << body;
  }
  // These bodies have a member of the wrong shape: a fraction of a minute, a number in quotes, a
  // negative id, a date that cannot be parsed. They share one message, apart from the one for
  // missing amounts.
  for (const char* body : {R"({"amountPesos":5,"durationMins":60.5})", R"({"amountPesos":"5","durationMins":60})",
                           R"({"id":-3,"amountPesos":5,"durationMins":60})", R"({"amountPesos":5,"durationMins":60,
                           "createdAt":"yesterday"})"}) {
    EXPECT_EQ(Call("POST", "/api/admin/timer-rates", body).error(), "invalid request body") << body;
  }
}

// Amounts and durations that would overflow the session arithmetic (a rate
// of 10^17 minutes once gave a session of -2^31 seconds) are refused
// wherever they enter: rate creation, rate update and voucher batches.
TEST_F(CatalogTest, AmountsAndDurationsOutsideTheirRangesAreRefused) {
  // This rate is the target of the PUT cases below; its 60 minutes and 5 pesos are checked again
  // after the loop.
  const int64_t rate_id = CreateRate(R"({"amountPesos":5,"durationMins":60})")["id"];
  const std::string rate_path = "/api/admin/timer-rates/" + std::to_string(rate_id);
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string error;
  };
  // 525600 minutes is 365 days of 24 hours, so the longest duration is one year.
  const std::string duration = "duration must be between 1 and 525600 minutes";
  const std::string amount = "amount must be more than 0 and at most 100000 pesos";
  // 153722867280912931 minutes times 60 is 9223372036854775860 seconds, 53 more than a signed
  // 64-bit integer can hold. 525601 is a single minute past the limit and shows that the range
  // itself is enforced, not just the overflow. The zero lower bound for data and speed differs
  // from amount and duration, which must be above zero.
  for (const Case& c : {
           Case{"POST", "/api/admin/timer-rates", R"({"amountPesos":7,"durationMins":153722867280912931})", duration},
           Case{"POST", "/api/admin/timer-rates", R"({"amountPesos":1e308,"durationMins":60})", amount},
           Case{"POST", "/api/admin/timer-rates", R"({"amountPesos":5,"durationMins":525601})", duration},
           Case{"POST", "/api/admin/timer-rates", R"({"amountPesos":5,"durationMins":60,"dataLimitMb":-1})",
                "data limit must be between 0 and 1048576 MB"},
           Case{"POST", "/api/admin/timer-rates", R"({"amountPesos":5,"durationMins":60,"speedLimitKbps":99999999999})",
                "speed limit must be between 0 and 10000000 kbps"},
           Case{"PUT", rate_path, R"({"durationMins":153722867280912931})", duration},
           Case{"PUT", rate_path, R"({"amountPesos":-5})", amount},
           Case{"POST", "/api/admin/vouchers/generate", R"({"count":1,"durationMins":9999999999})", duration},
           Case{"POST", "/api/admin/vouchers/generate", R"({"count":1,"durationMins":60,"pricePesos":1e308})",
                "price must be at most 100000 pesos"},
       }) {
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  const TimerRate row = RateRow(rate_id);
  EXPECT_EQ(row.durationMins, 60) << "a refused update changes nothing";
  EXPECT_EQ(row.amountPesos, 5);
  // A refused batch must not leave vouchers behind, and no other case here makes any.
  EXPECT_EQ(admin::CountOrZero(*db, "SELECT COUNT(*) FROM vouchers"), 0);
  // The edges themselves are fine.
  EXPECT_EQ(Call("POST", "/api/admin/timer-rates", R"({"amountPesos":100000,"durationMins":525600})").status, 201);
}

// An edit applies every member the body carries (false, 0, "" and a null
// limit included) and leaves every member it does not carry as it was.
TEST_F(CatalogTest, RateUpdateAppliesEveryMemberItCarries) {
  struct Case {
    const char* body;
    Json changes;  // what the stored rate shows afterwards, member by member
  };
  // Each case edits a fresh rate that has every optional member set to something other than its
  // default, so a member lost or reset by the edit shows up. The rate starts as type "data"
  // because of its 100 MB. An empty object means the edit must change nothing: an empty rateType
  // is accepted and has no effect, and in the last case "time" is overruled because the 100 MB are
  // still there.
  const std::vector<Case> cases = {
      {R"({"isActive":false})", {{"isActive", false}}},
      {R"({"isPromo":false})", {{"isPromo", false}}},
      {R"({"promoLabel":""})", {{"promoLabel", ""}}},
      {R"({"speedLimitKbps":null})", {{"speedLimitKbps", nullptr}}},
      // Without its megabytes the rate sells time.
      {R"({"dataLimitMb":null,"speedLimitKbps":0})", {{"dataLimitMb", nullptr}, {"speedLimitKbps", 0}, {"rateType", "time"}}},
      {R"({"sortOrder":0})", {{"sortOrder", 0}}},
      {R"({"rateType":""})", Json::object()},
      {R"({"durationMins":45})", {{"durationMins", 45}}},
      {R"({"amountPesos":7.5,"isActive":true})", {{"amountPesos", 7.5}}},
      {R"({})", Json::object()},
      // The whole form as the owner saw it, with Active unticked.
      {R"({"amountPesos":5,"durationMins":60,"dataLimitMb":100,"speedLimitKbps":2048,"rateType":"time",
           "isPromo":true,"promoLabel":"Hot","sortOrder":3,"isActive":false})",
       {{"isActive", false}}},
  };
  for (const Case& c : cases) {
    // Each round creates an active data rate at 5 pesos. Without clearing the table, one left
    // active by the round before would make the next creation fail with a 409.
    ASSERT_TRUE(db->Exec("DELETE FROM timer_rates"));
    const Json created = CreateRate(R"({"amountPesos":5,"durationMins":60,"isPromo":true,"promoLabel":"Hot",
                                        "sortOrder":3,"speedLimitKbps":2048,"dataLimitMb":100})");
    const std::string path = "/api/admin/timer-rates/" + std::to_string(created["id"].get<int64_t>());

    auto r = Call("PUT", path, c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    // The expected rate is the created one with the listed changes laid over it, so members that
    // are not listed are checked as well. For {"durationMins":45} only durationMins differs from
    // the creation answer. updatedAt is dropped from all three objects, so the comparison does not
    // depend on it.
    Json expected = created;
    for (const auto& [member, value] : c.changes.items()) expected[member] = value;
    expected.erase("updatedAt");
    Json answered = r.json();
    answered.erase("updatedAt");
    EXPECT_EQ(answered, expected) << c.body;
    // The row is compared with the same expectation as the answer, since an edit could answer with
    // the new values and still store something else.
    Json stored = ToJson(RateRow(created["id"].get<int64_t>()));
    stored.erase("updatedAt");
    EXPECT_EQ(stored, expected) << c.body;
  }
}

TEST_F(CatalogTest, RateUpdateStillChecksRangesAndBodies) {
  const int64_t id = CreateRate(R"({"amountPesos":5,"durationMins":60})")["id"];
  const std::string path = "/api/admin/timer-rates/" + std::to_string(id);
  // An edit may leave a member out, but one it carries must still be in range. A carried 0 is
  // therefore refused here, not taken as absent.
  for (const char* body : {R"({"amountPesos":0})", R"({"amountPesos":-2})", R"({"durationMins":0})",
                           R"({"dataLimitMb":-1})"}) {
    EXPECT_EQ(Call("PUT", path, body).status, 400) << body;
  }
  // The refusals above must have left the row as created.
  EXPECT_EQ(RateRow(id).amountPesos, 5);
  EXPECT_EQ(RateRow(id).durationMins, 60);
  EXPECT_EQ(Call("PUT", "/api/admin/timer-rates/999", R"({"amountPesos":1})").error(), "rate not found");
  EXPECT_EQ(Call("PUT", path, R"({"amountPesos":"1"})").error(), "invalid request body");
  // A number does not stand in for a boolean: 0 is refused as a malformed body instead of being
  // read as false.
  EXPECT_EQ(Call("PUT", path, R"({"isActive":0})").error(), "invalid request body");
}

// Two active rates at one price mean nothing to the conversion of coins
// (largest first): creating or editing into one is refused; an inactive
// rate may share a price.
TEST_F(CatalogTest, TwoActiveRatesNeverShareAPrice) {
  const std::string refusal = "an active rate with this price already exists";
  const int64_t five = CreateRate(R"({"amountPesos":5,"durationMins":60})")["id"];
  const int64_t ten = CreateRate(R"({"amountPesos":10,"durationMins":130})")["id"];
  const auto path = [](int64_t id) { return "/api/admin/timer-rates/" + std::to_string(id); };

  // 5.00 is the same number as 5 once parsed, and the different duration does not make it a
  // different price.
  auto twice = Call("POST", "/api/admin/timer-rates", R"({"amountPesos":5.00,"durationMins":70})");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.error(), refusal);
  // The clash is found on an edit too, and the refused rate keeps its 10 pesos.
  auto moved = Call("PUT", path(ten), R"({"amountPesos":5})");
  EXPECT_EQ(moved.status, 409);
  EXPECT_EQ(moved.error(), refusal);
  EXPECT_EQ(RateRow(ten).amountPesos, 10);

  // Off sale, the price is free for another rate; back on sale, it clashes.
  ASSERT_EQ(Call("PUT", path(five), R"({"isActive":false})").status, 200);
  // This creation works only because the first 5-peso rate was just taken off sale. It is also
  // what makes the reactivation below clash.
  const int64_t other = CreateRate(R"({"amountPesos":5,"durationMins":75})")["id"];
  auto back = Call("PUT", path(five), R"({"isActive":true})");
  EXPECT_EQ(back.status, 409);
  EXPECT_EQ(back.error(), refusal);
  EXPECT_FALSE(RateRow(five).isActive);

  // A rate keeps its own price through an edit.
  EXPECT_EQ(Call("PUT", path(other), R"({"amountPesos":5,"durationMins":80})").status, 200);
  // Two time rates at 5 pesos are in the table now, but only the later one is active.
  EXPECT_EQ(admin::CountOrZero(*db, "SELECT COUNT(*) FROM timer_rates WHERE is_active = 1 AND amount_pesos = 5"), 1);

  // Coins buy time or data, never both: a data rate may share a time
  // rate's price, not another data rate's; turning the time rate into a data
  // rate at that price clashes too.
  const int64_t data = CreateRate(R"({"amountPesos":5,"durationMins":720,"dataLimitMb":200})")["id"];
  auto data_twice = Call("POST", "/api/admin/timer-rates", R"({"amountPesos":5,"durationMins":60,"dataLimitMb":100})");
  EXPECT_EQ(data_twice.status, 409);
  EXPECT_EQ(data_twice.error(), refusal);
  // The edit sends no price and no type. The new data limit alone turns the time rate into a data
  // rate, which puts it beside the 5-peso data rate created above.
  auto into_data = Call("PUT", path(other), R"({"dataLimitMb":300})");
  EXPECT_EQ(into_data.status, 409);
  EXPECT_EQ(into_data.error(), refusal);
  EXPECT_EQ(RateRow(data).rateType, "data");
}

TEST_F(CatalogTest, RateDeletionAndIds) {
  const int64_t id = CreateRate(R"({"amountPesos":5,"durationMins":60})")["id"];
  const std::string path = "/api/admin/timer-rates/" + std::to_string(id);
  auto first = Call("DELETE", path);
  EXPECT_EQ(first.status, 200);
  // The answer carries the string "true", not a boolean, and a client may depend on that.
  EXPECT_EQ(first.json(), Json::parse(R"({"success":"true"})"));
  auto second = Call("DELETE", path);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.error(), "rate not found");
  // An ID is plain digits. A sign or a decimal point gets a 400 for its form, while a well-formed
  // ID without a rate gets the 404 above.
  for (const char* bad : {"abc", "-1", "+3", "1.0"}) {
    auto r = Call("DELETE", std::string("/api/admin/timer-rates/") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.error(), "invalid rate ID") << bad;
  }
}

TEST_F(CatalogTest, RateListIncludesInactiveInSortOrder) {
  CreateRate(R"({"amountPesos":10,"durationMins":130,"sortOrder":2})");
  const int64_t id = CreateRate(R"({"amountPesos":1,"durationMins":10,"sortOrder":1})")["id"];
  // Creation forces a rate to be active, so the row is switched off in the database. This rate was
  // created second and has the lower sortOrder; finding it first shows that the list follows
  // sortOrder, not the order of creation, and that inactive rates are not filtered out.
  ASSERT_TRUE(db->Exec("UPDATE timer_rates SET is_active = 0 WHERE id = ?", {ToSql(id)}));
  const Json list = Call("GET", "/api/admin/timer-rates").json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["amountPesos"], 1);
  EXPECT_EQ(list[0]["isActive"], false);
  EXPECT_EQ(list[1]["amountPesos"], 10);
}

TEST_F(CatalogTest, VoucherBatchesShareOneIdInOneTransaction) {
  // 500 is the largest batch allowed, and a price of 0 is valid: vouchers may be given away.
  const Json batch = Generate(500, 0);
  ASSERT_EQ(batch["count"], 500);
  ASSERT_EQ(batch["vouchers"].size(), 500u);
  // A set drops repeats, so it reaches 500 entries only if all codes, and likewise all ids, are
  // different.
  std::set<std::string> codes;
  std::set<int64_t> ids;
  for (const auto& v : batch["vouchers"]) {
    EXPECT_EQ(v["batchId"], batch["batchId"]);
    EXPECT_EQ(v["pricePesos"], 0);
    EXPECT_EQ(v["isUsed"], false);
    codes.insert(v["code"].get<std::string>());
    ids.insert(v["id"].get<int64_t>());
  }
  EXPECT_EQ(codes.size(), 500u);
  EXPECT_EQ(ids.size(), 500u);
  auto stored = db->QueryValue("SELECT COUNT(*) FROM vouchers WHERE batch_id = ?", {ToSql(batch["batchId"].get<std::string>())});
  // The first dereference opens the query's result, the second the value it found, and std::get
  // takes the integer out of that value.
  EXPECT_EQ(std::get<int64_t>(**stored), 500);

  struct Case {
    std::string body;
    std::string error;
  };
  // 501 and 0 lie just outside the count's range on either side. A duration of 0 is reported as
  // missing, unlike one that is too long, which gets the range message.
  const Case cases[] = {
      {R"({"count":501,"durationMins":60,"pricePesos":5})", "count must be between 1 and 500"},
      {R"({"count":0,"durationMins":60,"pricePesos":5})", "count must be between 1 and 500"},
      {R"({"count":5,"durationMins":0,"pricePesos":5})", "duration is required"},
      {R"({"count":5,"durationMins":60,"pricePesos":-0.5})", "price cannot be negative"},
      {R"({"count":"5","durationMins":60})", "invalid request body"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/admin/vouchers/generate", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // Only the first batch may be in the table; the refused requests added nothing.
  EXPECT_EQ(std::get<int64_t>(**db->QueryValue("SELECT COUNT(*) FROM vouchers")), 500);
}

TEST_F(CatalogTest, DuplicateCodeFailsTheWholeBatch) {
  // A trigger refuses the batch's last row as the unique index would refuse a
  // duplicate code: nothing of the batch may stay.
  ASSERT_TRUE(db->Exec("CREATE TRIGGER refuse_third BEFORE INSERT ON vouchers "
                       "WHEN (SELECT COUNT(*) FROM vouchers) >= 2 BEGIN SELECT RAISE(ABORT, 'UNIQUE constraint failed'); END"));
  // With an empty table the first two inserts see 0 and 1 rows and pass; the third sees 2 and is
  // aborted. ABORT undoes only the failing statement in SQLite, so the count of 0 below holds only
  // if the whole batch runs in one transaction that is rolled back.
  auto r = Call("POST", "/api/admin/vouchers/generate", R"({"count":3,"durationMins":60,"pricePesos":5})");
  EXPECT_EQ(r.status, 500);
  // The client gets a general message with the 500; the failure is also written to the log,
  // checked below.
  EXPECT_EQ(r.error(), "failed to save vouchers");
  EXPECT_EQ(std::get<int64_t>(**db->QueryValue("SELECT COUNT(*) FROM vouchers")), 0);
  EXPECT_TRUE(log.Has({"ERROR", "admin: failed to save vouchers"}));
}

TEST_F(CatalogTest, VoucherBatchesAreListedWithWhatTheyHoldNewestFirst) {
  // Without vouchers the answer is an empty array, not null, so a page can loop over it without a
  // special case.
  EXPECT_EQ(Call("GET", "/api/admin/vouchers/batches").json(), Json::array());
  const Json first = Generate(3, 20);
  const Json second = Generate(2, 5);
  // One voucher is redeemed and another revoked, so of this batch's three just one is left to
  // sell. The count must stay 3, because used vouchers still belong to the batch.
  ASSERT_TRUE(vouchers->Redeem(first["vouchers"][0]["code"].get<std::string>(), "AA:BB:CC:DD:EE:01"));
  ASSERT_EQ(Call("POST", "/api/admin/vouchers/" + std::to_string(first["vouchers"][1]["id"].get<int64_t>()) + "/revoke")
                .status,
            200);

  const Json listed = Call("GET", "/api/admin/vouchers/batches").json();
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["batchId"], second["batchId"]) << "the newest batch first";
  EXPECT_EQ(listed[0]["count"], 2);
  EXPECT_EQ(listed[0]["unused"], 2);
  EXPECT_EQ(listed[0]["pricePesos"], 5.0);
  EXPECT_EQ(listed[1]["batchId"], first["batchId"]);
  EXPECT_EQ(listed[1]["count"], 3);
  EXPECT_EQ(listed[1]["unused"], 1) << "redeemed and revoked vouchers are not left to sell";
  EXPECT_EQ(listed[1]["pricePesos"], 20.0);
  EXPECT_EQ(listed[1]["durationMins"], 60);
  // These vouchers have no data limit, and that is shown as null, not as 0.
  EXPECT_TRUE(listed[1]["dataLimitMb"].is_null());
  // The batch's creation time must equal the one its own vouchers carry, so the two lists cannot
  // disagree.
  const Json stored = Call("GET", "/api/admin/vouchers?batch_id=" + first["batchId"].get<std::string>()).json();
  EXPECT_EQ(listed[1]["createdAt"], stored["vouchers"][0]["createdAt"]);
}

TEST_F(CatalogTest, VoucherListFiltersAndRevocation) {
  // Five vouchers in two batches. The first batch loses one to redemption and one to revocation,
  // which gives the totals below: 2 used and 3 unused, with both used ones in the first batch.
  const Json batch = Generate(3);
  const Json other = Generate(2);
  const std::string redeemed_code = batch["vouchers"][0]["code"];
  ASSERT_TRUE(vouchers->Redeem(redeemed_code, "AA:BB:CC:DD:EE:01"));
  const int64_t redeemed_id = batch["vouchers"][0]["id"];
  const int64_t target = batch["vouchers"][1]["id"];
  const std::string revoke = "/api/admin/vouchers/" + std::to_string(target) + "/revoke";

  ASSERT_EQ(Call("POST", revoke).status, 200);
  // Revoking twice is a conflict, and so is revoking a redeemed voucher: both count as used. An
  // unknown ID and a malformed one have messages of their own.
  auto again = Call("POST", revoke);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "voucher is already used");
  EXPECT_EQ(Call("POST", "/api/admin/vouchers/" + std::to_string(redeemed_id) + "/revoke").error(),
            "voucher is already used");
  EXPECT_EQ(Call("POST", "/api/admin/vouchers/9999/revoke").error(), "voucher not found");
  EXPECT_EQ(Call("POST", "/api/admin/vouchers/x/revoke").error(), "invalid voucher ID");

  auto row = SelectRecord<Voucher>(*db, "WHERE id = ?", {ToSql(target)});
  ASSERT_TRUE(row && *row);
  // Revocation sets the used flag and the time but leaves the MAC empty, and that is how a revoked
  // voucher can be told from a redeemed one. The time can be compared exactly because the
  // fixture's clock is under the test's control.
  EXPECT_TRUE((*row)->isUsed);
  EXPECT_EQ((*row)->usedByMac, "") << "a revoked voucher is used without a MAC";
  EXPECT_EQ((*row)->usedAt, clock.Now());
  auto redeemed = SelectRecord<Voucher>(*db, "WHERE id = ?", {ToSql(redeemed_id)});
  EXPECT_EQ((*redeemed)->usedByMac, "AA:BB:CC:DD:EE:01") << "a refused revocation leaves the redemption";

  struct Case {
    std::string query;
    int64_t total;
  };
  // Only the exact word "true" selects used vouchers. Any other value given here, such as "no",
  // "TRUE" or "1", selects unused ones, and leaving the parameter out selects both: "?used=1" on
  // the second batch finds its 2 unused vouchers. In the last case total is still 2 although the
  // page holds one voucher, because it counts all matches.
  const Case cases[] = {
      {"", 5},
      {"?used=true", 2},
      {"?used=false", 3},
      {"?used=no", 3},
      {"?used=TRUE", 3},
      {"?batch_id=" + batch["batchId"].get<std::string>(), 3},
      {"?used=true&batch_id=" + other["batchId"].get<std::string>(), 0},
      {"?used=1&batch_id=" + other["batchId"].get<std::string>(), 2},
      {"?used=true&limit=1&page=2", 2},
  };
  for (const auto& c : cases) {
    const Json j = Call("GET", "/api/admin/vouchers" + c.query).json();
    EXPECT_EQ(j["total"], c.total) << c.query;
    // A page holds the smaller of the total and the limit. For limit=1 and page=2 that is min(2,
    // 1) = 1, the second of the two used vouchers.
    EXPECT_EQ(j["vouchers"].size(), static_cast<size_t>(std::min<int64_t>(c.total, j["limit"].get<int64_t>())))
        << c.query;
  }
}

// What a phone's camera reads from a QR code drawn as SVG: the picture as
// a printer would draw it (librsvg), read back by zbar.
std::string ScannedText(const TempDir& dir, const std::string& svg) {
  // The files have fixed names in the test's directory and each call overwrites them, so calls
  // must not overlap.
  const std::string file = dir.Write("qr.svg", svg);
  const std::string png = dir.Path("qr.png");
  const std::string errors = dir.Path("scan.err");
  // The && keeps zbarimg from running when rendering fails; otherwise it could read the picture
  // left by an earlier call. The first redirection starts the error file afresh and the second
  // appends to it, so it holds the messages of both tools. The paths are in single quotes and must
  // not contain one themselves.
  const std::string command = "rsvg-convert -w 400 -b white -o '" + png + "' '" + file + "' 2>'" + errors +
                              "' && zbarimg -q --raw '" + png + "' 2>>'" + errors + "'";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  // zbarimg ends the text it read with a newline, which is not part of the code.
  if (out.ends_with('\n')) out.pop_back();
  // When nothing was read, the tools' messages are returned in place of the text, so the failed
  // comparison in the test shows the reason.
  return out.empty() ? "<nothing read: " + TempDir::Read(errors) + ">" : out;
}

TEST(WifiJoinText, EscapesWhatTheFormatReserves) {
  struct Case {
    std::string ssid, pass, text;
  };
  // A backslash goes before each semicolon, comma, colon, double quote and backslash, in the name
  // as well as in the password. Apostrophes, spaces, hyphens and non-ASCII letters such as ñ pass
  // unchanged. Without the escapes, the semicolon in a name like A;B would end the field after A.
  for (const Case& c : {Case{"Shop", "kape-at-pandesal", "WIFI:T:WPA;S:Shop;P:kape-at-pandesal;;"},
                        Case{R"(A;B,C:D"E\F)", R"(p;a,s:s"\)", R"(WIFI:T:WPA;S:A\;B\,C\:D\"E\\F;P:p\;a\,s\:s\"\\;;)"},
                        Case{"Aling Nena's Wi-Fi", "ñ 1234567", "WIFI:T:WPA;S:Aling Nena's Wi-Fi;P:ñ 1234567;;"}}) {
    EXPECT_EQ(admin::WifiJoinText(c.ssid, c.pass), c.text);
  }
}

TEST(QrSvg, TooLongATextIsRefused) {
  // The largest QR code holds 2953 bytes of such text, so 8000 cannot fit at any size. The text
  // must come back as an error, not as a cut-off code.
  auto qr = admin::QrSvg(std::string(8000, 'x'));
  ASSERT_FALSE(qr);
  EXPECT_EQ(qr.error().kind(), ErrorKind::kInvalid);
}

TEST_F(CatalogTest, VoucherCardsScanToTheirPortalLinkAndToTheWifi) {
  // The name and the password contain characters that the Wi-Fi text reserves, so the scan below
  // also checks the escaping from configuration to picture.
  ASSERT_TRUE(config->Edit([](ConfigData& c) {
    c.Network.LAN.IP = "10.0.0.1";
    c.Network.Hotspot.SSID = "Aling's; Wi-Fi";
    c.Network.Hotspot.Password = R"(kape:at,"pandesal")";
  }));
  const std::string batch = Generate(3).value("batchId", "");
  Generate(2);  // another batch stays off the sheet
  auto used = Call("GET", "/api/admin/vouchers?batch_id=" + batch);
  const std::string used_code = used.json()["vouchers"][0].value("code", "");
  // The first voucher is marked used directly in the table, so it can be filtered out of the
  // sheet: two of the batch's three remain.
  ASSERT_TRUE(db->Exec("UPDATE vouchers SET is_used = 1 WHERE code = ?", {ToSql(used_code)}));

  auto r = Call("GET", "/api/admin/vouchers/cards?used=false&batch_id=" + batch);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = r.json();
  EXPECT_EQ(answer.value("portal", ""), "http://10.0.0.1/");
  EXPECT_EQ(answer.value("ssid", ""), "Aling's; Wi-Fi");
  ASSERT_EQ(answer["cards"].size(), 2u);
  std::set<std::string> codes;
  for (const Json& card : answer["cards"]) {
    const std::string code = card.value("code", "");
    codes.insert(code);
    EXPECT_NE(code, used_code);
    const std::string link = "http://10.0.0.1/?voucher=" + code;
    EXPECT_EQ(card.value("link", ""), link);
    // The link in the answer and the link in the picture are separate values; a card is useful
    // only if scanning its picture gives exactly that link.
    EXPECT_EQ(ScannedText(dir, card.value("qr", "")), link);
    EXPECT_EQ(card.value("durationMins", 0), 60);
  }
  EXPECT_EQ(codes.size(), 2u);
  // The backslashes are still there after scanning, because the QR code carries the text as it is.
  // Removing them is up to the phone that joins the network.
  EXPECT_EQ(ScannedText(dir, answer.value("wifiQr", "")), R"(WIFI:T:WPA;S:Aling's\; Wi-Fi;P:kape\:at\,\"pandesal\";;)");

  // An open network is joined by its name: no Wi-Fi code then.
  ASSERT_TRUE(config->Edit([](ConfigData& c) { c.Network.Hotspot.Password = ""; }));
  EXPECT_TRUE(Call("GET", "/api/admin/vouchers/cards?batch_id=" + batch).json()["wifiQr"].is_null());
  // Without the used filter the sheet holds the whole batch, including the voucher marked used
  // above.
  EXPECT_EQ(Call("GET", "/api/admin/vouchers/cards?batch_id=" + batch).json()["cards"].size(), 3u);

  // A batch must be named. Leaving it out is an error, so nobody gets a sheet of every voucher by
  // accident.
  auto none = Call("GET", "/api/admin/vouchers/cards");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.error(), "Choose a batch of vouchers to print.");
}

TEST_F(CatalogTest, SalesPeriodsUseCalendarArithmetic) {
  struct Case {
    int year;
    unsigned month, day;
    std::string query;
    std::string start;
  };
  // "month" and "year" step the date back and let a day that does not exist roll forward: 31 March
  // 2023 becomes 31 February, three days past the 28th, so 3 March. In a leap year it is two days
  // past the 29th, so 2 March. "week" goes back seven days, from 5 January to 29 December. A
  // missing or empty period means today.
  const Case cases[] = {
      {2023, 3, 31, "?period=month", "2023-03-03"},  // 31 February rolls into March
      {2024, 3, 31, "?period=month", "2024-03-02"},  // leap year
      {2024, 2, 29, "?period=year", "2023-03-01"},
      {2024, 1, 5, "?period=week", "2023-12-29"},
      {2024, 3, 5, "?period=today", "2024-03-05"},
      {2024, 3, 5, "", "2024-03-05"},
      {2024, 3, 5, "?period=", "2024-03-05"},
      // Calendar periods: the week from Monday, the month and the year from their first day.
      {2024, 3, 5, "?period=this-week", "2024-03-04"},   // a Tuesday
      {2024, 3, 10, "?period=this-week", "2024-03-04"},  // a Sunday still counts with its Monday
      {2024, 3, 4, "?period=this-week", "2024-03-04"},   // a Monday starts its own week
      {2024, 1, 2, "?period=this-week", "2024-01-01"},
      {2023, 1, 1, "?period=this-week", "2022-12-26"},   // a Sunday: the week began last year
      {2024, 3, 31, "?period=this-month", "2024-03-01"},
      {2024, 3, 1, "?period=this-month", "2024-03-01"},
      {2024, 12, 31, "?period=this-year", "2024-01-01"},
  };
  for (const auto& c : cases) {
    // The local zone is ahead of UTC, so at 00:30 the UTC date is still the day before. A start
    // date worked out in UTC would fail these cases.
    clock.SetLocal(c.year, c.month, c.day, 0, 30);  // early morning: the local date counts
    auto r = Call("GET", "/api/admin/sales" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.json()["startDate"], c.start) << c.year << "-" << c.month << "-" << c.day << c.query;
  }
  // Period names are matched exactly, capitals included. An unknown name is refused and does not
  // fall back to today as an empty one does.
  for (const char* bad : {"?period=Week", "?period=daily", "?period=TODAY", "?period=this-day"}) {
    auto r = Call("GET", std::string("/api/admin/sales") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.error(), "invalid period; use today, week, month, year, this-week, this-month or this-year") << bad;
  }
}

TEST_F(CatalogTest, SalesReportSumsTheRowsSinceTheStart) {
  clock.SetLocal(2024, 3, 10);
  // A period without sales gives an empty array and zero totals, with no member left out. The week
  // back from 10 March starts on 3 March.
  EXPECT_EQ(Call("GET", "/api/admin/sales?period=week").json(),
            Json::parse(R"({"data":[],"period":"week","startDate":"2024-03-03","totalDataMb":0,"totalIncome":0,"totalSessions":0})"));
  // This row is one day too early. Its figures are large, so counting it by mistake would be
  // plain: the income would be 119.75 instead of 12.5 + 7.25 = 19.75.
  AddSales("2024-03-02", 100, 10, 4000);
  AddSales("2024-03-03", 12.5, 3, 500);
  AddSales("2024-03-10", 7.25, 2, 200);
  const Json j = Call("GET", "/api/admin/sales?period=week").json();
  EXPECT_EQ(j["totalDataMb"], 700) << "data sold beside money";
  ASSERT_EQ(j["data"].size(), 2u);
  // The start day itself is included, and the rows run from the oldest to the newest.
  EXPECT_EQ(j["data"][0]["date"], "2024-03-03");
  EXPECT_EQ(j["totalIncome"], 19.75);
  EXPECT_EQ(j["totalSessions"], 5);
  EXPECT_EQ(j["period"], "week");
}

TEST_F(CatalogTest, DashboardFigures) {
  clock.SetLocal(2024, 3, 10, 0, 45);
  OpenSession("AA:BB:CC:DD:EE:01", 600);
  OpenSession("AA:BB:CC:DD:EE:02", 600);
  // A kicked client is no longer active but has still been seen, which gives 1 active session and
  // 2 clients below.
  ASSERT_TRUE(sessions->KickSession("AA:BB:CC:DD:EE:02"));
  // 00:20 local is the previous day in UTC; it still counts as today.
  AddTransaction(Time::At(clock.Now().UnixNanos() - int64_t{25} * 60'000'000'000, 8 * 3600), 5, "completed");
  AddTransaction(clock.Now(), 10, "completed");
  AddTransaction(clock.Now(), 20, "pending");
  // 3600 seconds before 00:45 is 23:45 on 9 March. It is completed, but it belongs to yesterday.
  AddTransaction(Time::At(clock.Now().UnixNanos() - int64_t{3600} * 1'000'000'000, 8 * 3600), 40, "completed");
  AddSales("2024-03-02", 1, 1);
  AddSales("2024-03-03", 2, 1);
  AddSales("2024-03-10", 3, 1);

  const Json j = Call("GET", "/api/admin/dashboard").json();
  EXPECT_EQ(j["activeSessions"], 1);
  // 5 + 10: the pending 20 and yesterday's 40 are left out. The figure comes from the
  // transactions, not the daily sales, whose row for today says 3.
  EXPECT_EQ(j["todayRevenue"], 15);
  EXPECT_EQ(j["totalClients"], 2);
  // The chart goes back seven days and includes the first of them: 3 March is in, 2 March is out.
  // Days without a sales row get no entry, so there are two points and not eight.
  ASSERT_EQ(j["revenueChart"].size(), 2u);
  EXPECT_EQ(j["revenueChart"][0]["date"], "2024-03-03");
  EXPECT_EQ(j["apWarning"], "");
}

TEST_F(CatalogTest, DashboardWarnsWhenManyClientsShareOneMac) {
  // Builds the text of a station dump with n radio clients. The index fills the last digit of the
  // MAC, so n must be at most 10 for the addresses to stay well formed.
  const auto stations = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "Station 02:00:00:00:00:0" + std::to_string(i) + " (on lan0)\n\tinactive time:\t10 ms\n";
    return out;
  };
  // Five addresses behind one MAC, in different neighbour states. That is what the box sees when
  // the access point routes its clients instead of bridging them.
  const std::string neighbours =
      "10.0.0.20 lladdr 66:55:44:33:22:11 REACHABLE\n10.0.0.21 lladdr 66:55:44:33:22:11 STALE\n"
      "10.0.0.22 lladdr 66:55:44:33:22:11 REACHABLE\n10.0.0.23 lladdr 66:55:44:33:22:11 DELAY\n"
      "10.0.0.24 lladdr 66:55:44:33:22:11 REACHABLE\n";
  // The runner answers commands that begin with these words with the given text, so no real radio
  // or network is needed.
  runner.OnPrefix("iw dev lan0 station dump", stations(5));
  runner.OnPrefix("ip neigh show dev lan0", neighbours);
  EXPECT_EQ(Call("GET", "/api/admin/dashboard").json()["apWarning"],
            "All clients appear as a single MAC address. Your AP may be in router mode — move the cable to a LAN "
            "port and disable the AP's DHCP server.");
}

TEST_F(CatalogTest, DashboardDoesNotWarnForOnePhone) {
  // A single phone also shows just one MAC, which is normal. The warning must therefore depend on
  // how many clients share it.
  runner.OnPrefix("iw dev lan0 station dump", "Station 02:00:00:00:00:01 (on lan0)\n");
  runner.OnPrefix("ip neigh show dev lan0", "10.0.0.20 lladdr 66:55:44:33:22:11 REACHABLE\n");
  EXPECT_EQ(Call("GET", "/api/admin/dashboard").json()["apWarning"], "");
}

}  // namespace
}  // namespace quenlark::testing
