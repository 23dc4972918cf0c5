// What the clients spent against what was sold, over days of coins,
// vouchers, free time, extensions, transfers and kicks on a real database:
// a client's total_spent is the sum of its sales rows, so the clients'
// spending adds up to the sales of every period.
#include <gtest/gtest.h>

#include <map>

#include "core/record_store.h"
#include "portal/portal_fixture.h"

namespace quenlark::testing {
namespace {

using P = PortalHandler;

constexpr char kPhoneC[] = "AA:BB:CC:00:00:0C";
constexpr char kPhoneD[] = "AA:BB:CC:00:00:0D";
constexpr char kPhoneE[] = "AA:BB:CC:00:00:0E";

class MoneyTest : public PortalTest {
 protected:
  MoneyTest() {
    CompleteSetup();
    Set("free_time_enabled", "true");
  }

  void SetLocal(const char* text) { clock.Set(Time::At(Time::Parse(text)->UnixNanos(), 8 * 3600)); }

  // Coins dropped by `mac`, sold at once.
  void Coins(const std::string& mac, double pesos) {
    billing.HandleCoinInsert(mac, "10.0.0.23", pesos);
    billing.FlushAccumulations();
  }
  void Redeem(const std::string& code, const std::string& mac) {
    const std::string body = R"({"code":")" + code + "\"}";
    auto res = Call(&P::RedeemVoucher, PortalRequest("POST", "/api/portal/voucher", mac, body));
    ASSERT_EQ(res.status, 200) << res.body;
  }
  void FreeTime(const std::string& mac) {
    auto res = Call(&P::ClaimFreeTime, PortalRequest("POST", "/api/portal/free-time", mac));
    ASSERT_EQ(res.status, 200) << res.body;
  }

  double Number(std::string_view sql, const SqlParams& params = {}) {
    auto v = db->QueryValue(sql, params);
    EXPECT_TRUE(v.has_value());
    if (!v || !*v) return 0;
    if (const auto* d = std::get_if<double>(&**v)) return *d;
    if (const auto* i = std::get_if<int64_t>(&**v)) return static_cast<double>(*i);
    return 0;
  }
  std::map<std::string, double> SpentByClient() {
    std::map<std::string, double> out;
    auto clients = SelectRecords<Client>(*db, "ORDER BY mac");
    EXPECT_TRUE(clients.has_value());
    for (const Client& c : clients.value_or(std::vector<Client>{})) out[c.mac] = c.totalSpent;
    return out;
  }
  std::map<std::string, double> SoldByClient(std::string_view where = "1 = 1", const SqlParams& params = {}) {
    std::map<std::string, double> out;
    EXPECT_TRUE(db->Query("SELECT mac, SUM(amount_pesos) FROM transactions WHERE " + std::string(where) +
                              " GROUP BY mac",
                          params, [&](const Row& row) {
                            out[row.Text(0)] = row.Real(1);
                            return true;
                          }));
    return out;
  }
  double DaySales(const std::string& date) {
    return Number("SELECT COALESCE(SUM(total_income), 0) FROM sales_dailies WHERE date = ?", {ToSql(date)});
  }
};

// Rates as seeded: 1 peso 10 min, 2 pesos 20, 5 pesos 60, 10 pesos 130, 20 pesos 300.
TEST_F(MoneyTest, ClientsSpendingAddsUpToTheSalesOfEveryDay) {
  AddVoucher("VOUCHER2", 60, {}, {}, 20);
  AddVoucher("VOUCHER3", 90, {}, {}, 15);

  // The day before: A's first purchase is coins.
  SetLocal("2024-03-04 18:00:00+08:00");
  Coins(kPhoneA, 5);
  ASSERT_TRUE(sessions.KickSession(kPhoneA));

  SetLocal("2024-03-05 09:00:00+08:00");
  Redeem("VOUCHER2", kPhoneB);  // B's first purchase is a voucher
  FreeTime(kPhoneC);            // C's first session is free
  Coins(kPhoneC, 10);           // and then extended with coins
  Coins(kPhoneA, 2);            // A's second day begins
  Redeem("VOUCHER3", kPhoneA);  // a voucher extends A's session
  ASSERT_TRUE(sessions.ExtendSession(kPhoneB, 30));  // the owner's gift is no sale
  ASSERT_TRUE(sessions.PauseSession(kPhoneC));
  ASSERT_TRUE(sessions.KickSession(kPhoneC));
  ASSERT_TRUE(sessions.AutoTransferSession(kPhoneA, kPhoneD, "10.0.0.40"));  // time moves, money does not
  auto voucher = sessions.SessionToVoucher(kPhoneB);  // B's time back as a voucher, priced 0
  ASSERT_TRUE(voucher.has_value()) << voucher.error().message();
  Redeem(voucher->code, kPhoneE);
  ASSERT_TRUE(sessions.KickSession(kPhoneD));

  // Every client that paid, and every client that got time, has a row; each
  // row's spending is the sum of its own sales rows.
  const std::map<std::string, double> spent = SpentByClient();
  const std::map<std::string, double> expected = {
      {kPhoneA, 5 + 2 + 15}, {kPhoneB, 20}, {kPhoneC, 10}, {kPhoneD, 0}, {kPhoneE, 0}};
  EXPECT_EQ(spent, expected);
  for (const auto& [mac, sold] : SoldByClient()) EXPECT_EQ(spent.at(mac), sold) << mac;

  // Per day: what the day's rows of each client add up to is the day's sales.
  for (const std::string date : {"2024-03-04", "2024-03-05"}) {
    double clients_that_day = 0;
    for (const auto& [mac, sold] : SoldByClient(LocalDateOf("created_at") + " = ?", {ToSql(date)})) {
      clients_that_day += sold;
    }
    EXPECT_EQ(clients_that_day, DaySales(date)) << date;
  }
  EXPECT_EQ(DaySales("2024-03-04"), 5);
  EXPECT_EQ(DaySales("2024-03-05"), 20 + 10 + 2 + 15 + 0);
  EXPECT_EQ(Number("SELECT SUM(total_spent) FROM clients"), Number("SELECT SUM(total_income) FROM sales_dailies"));
}

// A first purchase of each kind counts, whichever way the phone first paid.
TEST_F(MoneyTest, FirstPurchaseOfANewPhoneCounts) {
  AddVoucher("FIRSTONE", 60, {}, {}, 20);
  Coins(kPhoneA, 5);
  Redeem("FIRSTONE", kPhoneB);
  EXPECT_EQ(SpentByClient(), (std::map<std::string, double>{{kPhoneA, 5}, {kPhoneB, 20}}));
}

}  // namespace
}  // namespace quenlark::testing
