// The route table's shape: what sits behind the token, where the
// maintenance routes go, and the development coin.
#include "admin/admin_fixture.h"
#include "core/record_store.h"

namespace quenlark::testing {
namespace {

constexpr char kMac[] = "AA:BB:CC:DD:EE:05";

TEST_F(AdminApiTest, MaintenanceRoutesJoinTheTokenCheckedGroup) {
  Restart(AdminSetup{.maintenanceRoutes = [](web::RouteGroup& g) {
    g.Get("/schedules", [](web::Request&, web::Response& res) { web::writeJSON(res, 200, Json::array()); });
  }});
  EXPECT_EQ(Anon("GET", "/api/admin/schedules").body, R"({"error":"missing authorization header"})");
  auto r = Call("GET", "/api/admin/schedules");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]\n");
  // A known path with another method: 405 before any token check.
  EXPECT_EQ(Anon("POST", "/api/admin/dashboard").status, 405);
}

TEST_F(AdminApiTest, DevCoinDoesNotExistOutsideDevelopmentMode) {
  auto r = Call("POST", "/api/admin/dev/coin", R"({"pesos":5})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST_F(AdminApiTest, DevCoinTakesTheAcceptorsPath) {
  Restart(AdminSetup{.devMode = true});
  ASSERT_EQ(Call("POST", "/api/admin/timer-rates", R"({"amountPesos":5,"durationMins":60})").status, 201);
  EXPECT_EQ(Anon("POST", "/api/admin/dev/coin", R"({"pesos":5})").status, 401);
  EXPECT_EQ(Call("GET", "/api/admin/dev/coin").status, 405);
  for (const char* bad : {R"({"pesos":"5"})", "", R"({"pesos":0})", R"({"pesos":-5})"}) {
    EXPECT_EQ(Call("POST", "/api/admin/dev/coin", bad).status, 400) << bad;
  }

  ASSERT_TRUE(billing->SetPendingClient(kMac, "10.0.0.5").has_value());
  auto r = Call("POST", "/api/admin/dev/coin", R"({"pesos":5})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json::parse(R"({"success":"true"})"));

  // The coin is summed like a real one and converted when its window closes.
  WaitUntil([&] { return sessions->GetActiveByMAC(kMac).has_value(); }, "the coin's session");
  auto session = sessions->GetActiveByMAC(kMac);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->RemainingSecs, 3600);
  EXPECT_EQ(session->IP, "10.0.0.5");
  auto tx = SelectRecord<Transaction>(*db, "WHERE mac = ?", {ToSql(kMac)});
  ASSERT_TRUE(tx && *tx);
  EXPECT_EQ((*tx)->type, "coin");
  EXPECT_EQ((*tx)->amountPesos, 5);
}

// A coin the card refuses is money in the box all the same: it is held,
// and stored once the card takes writes, before any coin that came after.
TEST_F(AdminApiTest, DevCoinTheCardRefusesIsHeldAndStoredFirstLater) {
  Restart(AdminSetup{.devMode = true});
  ASSERT_TRUE(
      db->Exec("CREATE TRIGGER refuse BEFORE INSERT ON coin_credits BEGIN SELECT RAISE(ABORT, 'disk full'); END")
          .has_value());
  EXPECT_EQ(Call("POST", "/api/admin/dev/coin", R"({"pesos":5})").status, 200);
  EXPECT_EQ(billing->HeldCoins(), 1u);

  // Nobody has claimed the slot: the coins are kept unclaimed, not dropped.
  ASSERT_TRUE(db->Exec("DROP TRIGGER refuse").has_value());
  ASSERT_EQ(Call("POST", "/api/admin/dev/coin", R"({"pesos":2})").status, 200);
  billing->StoreHeldCoins();
  EXPECT_EQ(billing->HeldCoins(), 0u);
  auto kept = SelectRecords<CoinCredit>(*db, "ORDER BY id");
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ(kept->at(0).mac, "");
  EXPECT_EQ(kept->at(0).amountPesos, 5);
  EXPECT_EQ(kept->at(1).amountPesos, 2);
}

}  // namespace
}  // namespace quenlark::testing
