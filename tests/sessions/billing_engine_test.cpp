// Coins to minutes: rates, accumulation windows, stored coins and their
// recovery after a crash, transactions and daily sales.
#include "sessions/billing_engine.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <tuple>
#include <thread>
#include <utility>

#include "sessions/session_fixture.h"
#include "support/param_name.h"

namespace quenlark::testing {
namespace {

struct Rate {
  double pesos;
  int64_t minutes;
  bool active = true;
  int64_t dataMb = 0;  // above 0: a data rate
};

// The rates of the worked examples: 20 → 180, 10 → 75, 5 → 30, 1 → 5.
const std::vector<Rate> kExampleRates = {{20, 180}, {10, 75}, {5, 30}, {1, 5}};

class BillingTest : public SessionTest {
 protected:
  void SetRates(const std::vector<Rate>& rates) {
    ASSERT_TRUE(db->Exec("DELETE FROM timer_rates").has_value());
    for (const Rate& r : rates) {
      TimerRate rate{.amountPesos = r.pesos, .durationMins = r.minutes};
      if (r.dataMb > 0) rate.dataLimitMb = r.dataMb;
      ASSERT_TRUE(InsertRecord(*db, rate).has_value());
      if (!r.active) {
        ASSERT_TRUE(db->Exec("UPDATE timer_rates SET is_active = 0 WHERE id = ?", {ToSql(rate.id)}).has_value());
      }
    }
  }
  // The engine, made on first use with this window and (when given) its own clock.
  BillingEngine& Billing(std::chrono::milliseconds window = std::chrono::milliseconds(200), WallClock now = nullptr) {
    if (!billing) {
      billing = std::make_unique<BillingEngine>(*db, *sessions, window, now ? std::move(now) : clock.AsWallClock());
    }
    return *billing;
  }
  std::vector<Transaction> Transactions() {
    auto rows = SelectRecords<Transaction>(*db, "ORDER BY id");
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<Transaction>{};
  }
  void WaitForTransactions(size_t n) {
    WaitUntil([&] { return Transactions().size() >= n; }, std::to_string(n) + " transactions");
  }
  // How many coins of this MAC are stored and not yet sold.
  size_t StoredCoins(std::string_view mac) {
    auto rows = SelectRecords<CoinCredit>(*db, "WHERE mac = ?", {ToSql(mac)});
    EXPECT_TRUE(rows.has_value());
    return rows ? rows->size() : 0;
  }
  std::optional<SalesDaily> Sales(std::string_view date) {
    auto row = SelectRecord<SalesDaily>(*db, "WHERE date = ?", {ToSql(date)});
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }

  std::unique_ptr<BillingEngine> billing;  // after `sessions`: goes first
};

struct GreedyCase {
  std::vector<Rate> rates;
  double amount;
  int64_t minutes;
  double remainder;
  std::string error;  // empty when the conversion succeeds
  RateKind wanted = RateKind::kTime;
  int64_t dataMb = 0;
  friend void PrintTo(const GreedyCase& c, std::ostream* os) {
    *os << c.amount << " pesos for " << RateKindName(c.wanted);
  }
};

class GreedyTest : public BillingTest, public ::testing::WithParamInterface<GreedyCase> {};

TEST_P(GreedyTest, ConvertsLargestRateFirst) {
  const GreedyCase& c = GetParam();
  SetRates(c.rates);
  auto result = Billing().GetTotalMinutesForAmount(c.amount, c.wanted);
  if (!c.error.empty()) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->minutes, c.minutes);
  EXPECT_EQ(result->remainder, c.remainder);
  EXPECT_EQ(result->dataMb, c.dataMb);
  EXPECT_EQ(result->kind, c.dataMb > 0 ? RateKind::kData : RateKind::kTime);
}

// Time rates and data rates (₱10 = 500 MB for a day, ₱5 = 200 MB for 12 h)
// on one table: a purchase takes one kind only.
const std::vector<Rate> kMixedRates = {{20, 180}, {10, 75}, {1, 5}, {10, 1440, true, 500}, {5, 720, true, 200}};
constexpr auto kData = RateKind::kData;

INSTANTIATE_TEST_SUITE_P(
    TimeAndData, GreedyTest,
    ::testing::Values(GreedyCase{kMixedRates, 37, 290, 0, ""},  // 20 + 10 + 7 × 1, no data rate
                      GreedyCase{kMixedRates, 27, 3600, 2, "", kData, 1200},  // 10 + 10 + 5, ₱2 kept
                      GreedyCase{kMixedRates, 3, 0, 0, "no rate for 3.00 pesos (minimum is 5.00)", kData},
                      // Only one kind on sale: the purchase takes it, whatever was wanted.
                      GreedyCase{{{10, 1440, true, 500}}, 20, 2880, 0, "", RateKind::kTime, 1000},
                      GreedyCase{{{10, 75}}, 20, 150, 0, "", kData},
                      // An inactive data rate is not on sale.
                      GreedyCase{{{10, 75}, {10, 1440, false, 500}}, 10, 75, 0, "", kData},
                      // Megabytes saturate like minutes.
                      GreedyCase{{{1, 60, true, INT64_MAX / 2}}, 3, 180, 0, "", kData, INT64_MAX}),
    testing::NumberedName());

INSTANTIATE_TEST_SUITE_P(
    Rates, GreedyTest,
    ::testing::Values(GreedyCase{kExampleRates, 37, 295, 0, ""},
                      GreedyCase{kExampleRates, 0.5, 0, 0, "no rate for 0.50 pesos (minimum is 1.00)"},
                      GreedyCase{kExampleRates, 7.25, 40, 0.25, ""},
                      GreedyCase{{{1, 10}}, 2.3, 20, 0.3, ""},  // 0.2999… left, rounded to centavos
                      GreedyCase{{{5, 30}}, 12, 60, 2, ""},
                      GreedyCase{{{5, 30}}, 4.999, 0, 0, "no rate for 5.00 pesos (minimum is 5.00)"},
                      // Rates that cost nothing (or less) are skipped, never looped on.
                      GreedyCase{{{0, 60}, {-1, 60}, {1, 5}}, 3, 15, 0, ""},
                      GreedyCase{{{0, 60}}, 3, 0, 0, "no rate for 3.00 pesos (minimum is 0.00)"},
                      GreedyCase{{}, 10, 0, 0, "no active rates configured"},
                      GreedyCase{{{1, 10, /*active=*/false}}, 10, 0, 0, "no active rates configured"},
                      GreedyCase{{{1, 10, false}, {2, 15}}, 5, 30, 1, ""},
                      // Counted in centavos: ten ₱0.10 rates are exactly one peso.
                      GreedyCase{{{0.1, 1}}, 1, 10, 0, ""},
                      GreedyCase{{{0.25, 2}}, 1, 8, 0, ""},
                      // Rates stored before amounts were checked neither wrap nor hang.
                      GreedyCase{{{1e308, 60}, {1, 5}}, 3, 15, 0, ""},
                      GreedyCase{{{2, -30}, {1, 5}}, 3, 15, 0, ""},
                      GreedyCase{{{1, 4'611'686'018'427'387'904}}, 3, INT64_MAX, 0, ""},
                      GreedyCase{{{7, 153'722'867'280'912'931}, {1, 5}}, 15, 307'445'734'561'825'867, 0, ""}),
    testing::NumberedName());

// A coin at a rate stored before durations were checked buys the longest
// session a counter holds, not a negative one.
TEST_F(BillingTest, AnAbsurdOldRateGivesTheLongestSessionNotANegativeOne) {
  SetRates({{7, 153'722'867'280'912'931}});
  for (int i = 0; i < 7; ++i) Billing().HandleCoinInsert(kMacA, "10.0.0.2", 1);
  WaitForTransactions(1);
  auto session = SelectRecord<Session>(*db, "WHERE mac = ? AND is_active = 1", {ToSql(kMacA)});
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->remainingSecs, std::numeric_limits<int32_t>::max() / 60 * 60);
  EXPECT_GT((*session)->expiresAt.UnixNanos(), clock.Now().UnixNanos());
}

TEST_F(BillingTest, UnreadableRatesAreAnError) {
  ASSERT_TRUE(db->Exec("DROP TABLE timer_rates").has_value());
  auto result = Billing().GetTotalMinutesForAmount(10);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "failed to fetch rates: no such table: timer_rates");
}

TEST_F(BillingTest, TransactionsAddUpPerTypeAndDay) {
  Open(kMacA, 60);  // makes the client row
  Transaction coin{.type = "coin", .amountPesos = 10, .durationMins = 75, .mac = kMacA, .status = "completed"};
  ASSERT_TRUE(Billing().RecordTransaction(coin).has_value());
  EXPECT_GT(coin.id, 0);
  Transaction voucher{.type = "voucher",
                      .amountPesos = 5,
                      .durationMins = 30,
                      .referenceId = "ABCD2345",
                      .mac = kMacB,
                      .status = "completed"};
  ASSERT_TRUE(Billing().RecordTransaction(voucher).has_value());
  Transaction again{.type = "coin", .amountPesos = 1, .durationMins = 5, .mac = kMacA, .status = "completed"};
  ASSERT_TRUE(Billing().RecordTransaction(again).has_value());

  EXPECT_EQ(ClientRow(kMacA)->totalSpent, 11);
  auto day = Sales("2024-03-05");
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(day->coinTotal, 11);
  EXPECT_EQ(day->voucherTotal, 5);
  EXPECT_EQ(day->gcashTotal, 0);
  EXPECT_EQ(day->mayaTotal, 0);
  EXPECT_EQ(day->totalIncome, 16);
  EXPECT_EQ(day->totalSessions, 3);
  EXPECT_EQ(day->totalClients, 2);
  EXPECT_EQ(Transactions().at(1).referenceId, "ABCD2345");
}

// A sale the day's totals cannot take is no sale: nothing of it is kept.
TEST_F(BillingTest, ASaleFailsWholeWhenTheDaysSalesCannotBeUpdated) {
  ASSERT_TRUE(db->Exec("CREATE TRIGGER refuse_day BEFORE INSERT ON sales_dailies "
                       "BEGIN SELECT RAISE(ABORT, 'day refused'); END").has_value());
  Transaction coin{.type = "coin", .amountPesos = 10, .durationMins = 75, .mac = kMacA, .status = "completed"};
  auto sold = Billing().RecordTransaction(coin);
  ASSERT_FALSE(sold.has_value());
  EXPECT_EQ(sold.error().message(), "save transaction: day refused");
  EXPECT_TRUE(Transactions().empty());
  EXPECT_FALSE(ClientRow(kMacA).has_value()) << "the client's total went with the sale";
}

TEST_F(BillingTest, ASaleWhoseSessionLinkFailsKeepsItsTimeAndSaysSo) {
  SetRates(kExampleRates);
  ASSERT_TRUE(db->Exec("CREATE TRIGGER refuse_link BEFORE UPDATE OF session_id ON transactions "
                       "BEGIN SELECT RAISE(ABORT, 'link refused'); END").has_value());
  Billing(std::chrono::hours(1)).HandleCoinInsert(kMacA, "10.0.0.2", 5);
  Billing().FlushAccumulations();
  ASSERT_EQ(Transactions().size(), 1u);
  EXPECT_FALSE(Transactions()[0].sessionId.has_value());
  EXPECT_TRUE(sessions->GetActiveByMAC(kMacA).has_value());
  EXPECT_TRUE(log.Has({"ERROR", "billing: sale not linked to its session", "link refused"})) << log.All();
}

TEST_F(BillingTest, EarlyMorningSalesCountTheirClientsOnTheLocalDay) {
  // 00:30 local is 16:30 UTC of the day before.
  clock.Set(Time::At(1'709'656'200'000'000'000, 8 * 3600));
  ASSERT_EQ(clock.Now().DbText(), "2024-03-06 00:30:00+08:00");
  Transaction coin{.type = "coin", .amountPesos = 5, .durationMins = 30, .mac = kMacA, .status = "completed"};
  ASSERT_TRUE(Billing().RecordTransaction(coin).has_value());
  auto day = Sales("2024-03-06");
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(day->totalClients, 1);
  EXPECT_FALSE(Sales("2024-03-05").has_value());
}

TEST_F(BillingTest, CoinsWithinTheWindowMakeOneSale) {
  SetRates(kExampleRates);
  ASSERT_TRUE(Billing(std::chrono::seconds(1)).SetPendingClient(kMacA, "10.0.0.2").has_value());
  for (double pesos : {1.0, 5.0, 5.0}) Billing().HandleCoinInsertAnonymous(pesos);
  WaitForTransactions(1);

  auto txs = Transactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].type, "coin");
  EXPECT_EQ(txs[0].status, "completed");
  EXPECT_EQ(txs[0].amountPesos, 11);
  EXPECT_EQ(txs[0].durationMins, 80);
  EXPECT_EQ(txs[0].mac, kMacA);
  WaitUntil([&] { return Transactions()[0].sessionId.has_value(); }, "the session link");
  auto s = sessions->GetActiveByMAC(kMacA);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(Transactions()[0].sessionId, int64_t{s->SessionID});
  EXPECT_EQ(s->RemainingSecs, 80 * 60);
  EXPECT_EQ(s->IP, "10.0.0.2");
  EXPECT_EQ(Row(s->SessionID).type, "coin");
  EXPECT_EQ(Sales("2024-03-05")->coinTotal, 11);
}

TEST_F(BillingTest, CoinAfterTheWindowMakesASecondSaleThatExtends) {
  SetRates(kExampleRates);
  ASSERT_TRUE(Billing().SetPendingClient(kMacA, "10.0.0.2").has_value());
  Billing().HandleCoinInsertAnonymous(5);
  WaitForTransactions(1);
  WaitUntil([&] { return sessions->GetActiveByMAC(kMacA).has_value(); }, "the first session");
  ASSERT_TRUE(Billing().SetPendingClient(kMacA, "10.0.0.2").has_value());  // a tap for more
  Billing().HandleCoinInsertAnonymous(10);
  WaitForTransactions(2);
  WaitUntil([&] { return Transactions()[1].sessionId.has_value(); }, "the second link");

  auto txs = Transactions();
  EXPECT_EQ(txs[0].amountPesos, 5);
  EXPECT_EQ(txs[1].amountPesos, 10);
  EXPECT_EQ(txs[0].sessionId, txs[1].sessionId);
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->RemainingSecs, (30 + 75) * 60);
  EXPECT_EQ(Sales("2024-03-05")->totalSessions, 2);
  auto ev = events.Wait(2);
  EXPECT_EQ(ev[0].name, "session:start");
  EXPECT_EQ(ev[1].name, "session:extend");
  EXPECT_EQ(ev[1].payload["remainingSecs"], 105 * 60);
}

// The coin slot over one afternoon, on the test's clock (claims last 60 s;
// windows close only when a purchase is made, so nothing races the table).
// A live claim is never taken by another phone, the holder's coins are all
// theirs, a completed purchase and "Done" end the claim, a lapse frees it,
// and pesos too few for any rate stay kept for the phone's next purchase.
TEST_F(BillingTest, TheCoinSlotJourney) {
  SetRates({{5, 30}, {10, 75}});
  enum Act { kClaim, kCoin, kAdvance, kPurchase, kDone };
  struct Step {
    Act act;
    std::string mac;    // who claims or says done
    double amount;      // pesos for a coin, seconds to advance
    bool ok;            // the claim or "Done" went through
    std::string holder; // the slot's holder afterwards ("" free)
    std::string owner;  // a coin: the MAC it was stored under ("" unclaimed)
    size_t sales;       // transactions so far
    double keptA, keptB;
  };
  const std::string A = kMacA, B = kMacB;
  const Step steps[] = {
      {kClaim, A, 0, true, A, "", 0, 0, 0},
      {kCoin, "", 5, true, A, A, 0, 0, 0},
      {kClaim, B, 0, false, A, "", 0, 0, 0},     // A is dropping coins: B is refused
      {kAdvance, "", 30, true, A, "", 0, 0, 0},
      {kCoin, "", 5, true, A, A, 0, 0, 0},       // still A's, and held 60 s from now
      {kAdvance, "", 45, true, A, "", 0, 0, 0},  // 75 s after the tap, 45 after the coin
      {kClaim, B, 0, false, A, "", 0, 0, 0},
      {kPurchase, "", 0, true, "", "", 1, 0, 0},  // ₱10 → 75 min, and the slot is free
      {kCoin, "", 1, true, "", "", 1, 0, 0},      // the next person's coin is not A's
      {kClaim, B, 0, true, B, "", 1, 0, 0},
      {kCoin, "", 1, true, B, B, 1, 0, 0},
      {kPurchase, "", 0, true, B, "", 1, 0, 1},  // buys nothing: kept, and B still holds the slot
      {kAdvance, "", 60, true, "", "", 1, 0, 1},  // lapsed
      {kClaim, A, 0, true, A, "", 1, 0, 1},
      {kDone, B, 0, false, A, "", 1, 0, 1},       // only the holder ends a claim
      {kDone, A, 0, true, "", "", 1, 0, 1},
      {kClaim, B, 0, true, B, "", 1, 0, 1},
      {kCoin, "", 5, true, B, B, 1, 0, 0},        // counting: nothing reads as kept
      {kCoin, "", 1, true, B, B, 1, 0, 0},
      {kDone, B, 0, true, "", "", 2, 0, 2},       // ₱5 + the kept ₱1 + ₱1: 30 min, ₱2 kept
  };
  Billing(std::chrono::hours(1));
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    switch (step.act) {
      case kClaim: {
        auto claimed = Billing().SetPendingClient(step.mac, "10.0.0.9");
        EXPECT_EQ(claimed.has_value(), step.ok);
        if (!claimed) {
          EXPECT_TRUE(claimed.error().Is(ErrorKind::kConflict));
          EXPECT_EQ(claimed.error().message(), "coin slot in use by another customer");
        }
        break;
      }
      case kCoin: {
        Billing().HandleCoinInsertAnonymous(step.amount);
        auto last = SelectRecord<CoinCredit>(*db, "ORDER BY id DESC LIMIT 1");
        ASSERT_TRUE(last && *last);
        EXPECT_EQ((*last)->mac, step.owner);
        break;
      }
      case kAdvance:
        clock.Advance(static_cast<int64_t>(step.amount));
        break;
      case kPurchase:
        Billing().FlushAccumulations();  // the window closes now
        break;
      case kDone:
        EXPECT_EQ(Billing().ReleaseSlot(step.mac), step.ok);
        Billing().FlushAccumulations();  // waits for the conversion "Done" started
        break;
    }
    EXPECT_EQ(Billing().Slot().holder, step.holder);
    EXPECT_EQ(Transactions().size(), step.sales);
    EXPECT_EQ(Billing().KeptPesos(A), step.keptA);
    EXPECT_EQ(Billing().KeptPesos(B), step.keptB);
  }
  const auto txs = Transactions();
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(std::make_tuple(txs[0].mac, txs[0].amountPesos, txs[0].durationMins), std::make_tuple(A, 10.0, 75L));
  EXPECT_EQ(std::make_tuple(txs[1].mac, txs[1].amountPesos, txs[1].durationMins), std::make_tuple(B, 5.0, 30L));
  EXPECT_EQ(sessions->GetActiveByMAC(A)->RemainingSecs, 75 * 60);
  EXPECT_EQ(sessions->GetActiveByMAC(B)->RemainingSecs, 30 * 60);
  EXPECT_EQ(StoredCoins(""), 1u) << "the coin dropped after A's purchase waits for the owner";
}

// The phone hears what its coins bought, and of coins that bought nothing yet.
TEST_F(BillingTest, APhoneIsToldWhatItsCoinsBoughtAndWhatIsKept) {
  SetRates({{5, 30}, {10, 1440, true, 500}});
  std::mutex mu;
  std::vector<std::string> heard;
  Billing(std::chrono::hours(1)).SetEventCallback([&](const std::string& event, const std::string& mac, const Json& data) {
    std::lock_guard lock(mu);
    if (event == "coin:credited" || event == "coin:kept") heard.push_back(event + " " + mac + " " + JsonText(data));
  });
  Billing().HandleCoinInsert(kMacA, "10.0.0.2", 3);
  Billing().FlushAccumulations();
  Billing().HandleCoinInsert(kMacA, "10.0.0.2", 9, RateKind::kData);
  Billing().FlushAccumulations();
  Billing().SetEventCallback(nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(heard, (std::vector<std::string>{
                       "coin:kept AA:BB:CC:DD:EE:01 {\"keptPesos\":3}",
                       "coin:credited AA:BB:CC:DD:EE:01 {\"dataMb\":500,\"keptPesos\":2,\"minutes\":1440,\"pesos\":10}",
                   }));
  EXPECT_EQ(Sales("2024-03-05")->totalDataMb, 500) << "the day's sales count the data sold";
}

// The owner settles coins a phone could not spend: credited as the cheapest
// rate when too few for any, or handed back and out of the box's count.
TEST_F(BillingTest, TheOwnerCreditsOrRefundsKeptCoins) {
  SetRates({{2, 15}, {5, 45}});
  EXPECT_EQ(Billing(std::chrono::hours(1)).CreditKept(kMacA, "10.0.0.2").error().message(), "no kept coins");
  EXPECT_EQ(Billing().RefundKept(kMacA).error().message(), "no kept coins");
  Billing().HandleCoinInsert(kMacA, "10.0.0.2", 1);
  EXPECT_EQ(Billing().CreditKept(kMacA, "10.0.0.2").error().message(), "coins are still being counted");
  Billing().FlushAccumulations();
  ASSERT_EQ(Billing().KeptPesos(kMacA), 1);
  auto credited = Billing().CreditKept(kMacA, "10.0.0.7");
  ASSERT_TRUE(credited.has_value()) << credited.error().message();
  EXPECT_EQ(credited->minutes, 15);
  ASSERT_EQ(Transactions().size(), 1u);
  EXPECT_EQ(std::make_tuple(Transactions()[0].amountPesos, Transactions()[0].durationMins, Transactions()[0].referenceId),
            std::make_tuple(1.0, 15L, std::string("manual-credit")));
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->IP, "10.0.0.7");
  EXPECT_EQ(Billing().KeptPesos(kMacA), 0);

  Billing().HandleCoinInsert(kMacB, "10.0.0.3", 1.5);
  Billing().FlushAccumulations();
  auto refunded = Billing().RefundKept(kMacB);
  ASSERT_TRUE(refunded.has_value()) << refunded.error().message();
  EXPECT_EQ(*refunded, 1.5);
  EXPECT_EQ(StoredCoins(kMacB), 0u);
  const auto txs = Transactions();
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(std::make_tuple(txs[1].type, txs[1].status, txs[1].amountPesos, txs[1].mac),
            std::make_tuple(std::string("refund"), std::string("refunded"), 1.5, std::string(kMacB)));
  EXPECT_EQ(Sales("2024-03-05")->totalIncome, 1) << "a refund is no sale";
}

// Pesos no rate can use are not dropped: they stay the phone's and count
// with its next coins.
TEST_F(BillingTest, ARemainderIsKeptForThePhonesNextCoins) {
  SetRates({{5, 30}});
  Billing().HandleCoinInsert(kMacA, "10.0.0.2", 12);
  WaitForTransactions(1);
  WaitUntil([&] { return sessions->GetActiveByMAC(kMacA).has_value(); }, "the session");
  EXPECT_EQ(Transactions()[0].amountPesos, 10);
  EXPECT_EQ(Transactions()[0].durationMins, 60);
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->RemainingSecs, 3600);
  EXPECT_TRUE(log.Contains(
      "billing: coin remainder not enough for any rate, kept for the next coins mac=AA:BB:CC:DD:EE:01 remainder=2"));
  EXPECT_EQ(StoredCoins(kMacA), 1u);

  // Three more pesos and the kept two make the next five.
  Billing().HandleCoinInsert(kMacA, "10.0.0.2", 3);
  WaitForTransactions(2);
  EXPECT_EQ(Transactions()[1].amountPesos, 5);
  EXPECT_EQ(StoredCoins(kMacA), 0u);
  WaitUntil([&] { return sessions->GetActiveByMAC(kMacA)->RemainingSecs == 5400; }, "the extension");
}

TEST_F(BillingTest, AmountBelowEveryRateIsKeptUntilMoreCoinsMakeASale) {
  SetRates(kExampleRates);
  Billing().HandleCoinInsert(kMacA, "10.0.0.2", 0.5);
  WaitUntil([&] { return log.Contains("billing: amount too small for any rate, coins kept"); }, "the refusal");
  EXPECT_TRUE(Transactions().empty());
  EXPECT_TRUE(sessions->GetAllActive().empty());
  EXPECT_FALSE(Sales("2024-03-05").has_value());
  EXPECT_EQ(StoredCoins(kMacA), 1u);

  // The kept half peso counts with the next one.
  Billing().HandleCoinInsert(kMacA, "10.0.0.2", 0.5);
  WaitForTransactions(1);
  EXPECT_EQ(Transactions()[0].amountPesos, 1);
  EXPECT_EQ(Transactions()[0].durationMins, 5);
  EXPECT_EQ(StoredCoins(kMacA), 0u);
}

TEST_F(BillingTest, CoinWithoutPendingClientIsKeptUnclaimed) {
  SetRates(kExampleRates);
  Billing().HandleCoinInsertAnonymous(5);
  EXPECT_TRUE(log.Contains("WARN billing: coin inserted but no pending client, kept unclaimed pesos=5"));
  Billing().FlushAccumulations();
  EXPECT_EQ(Billing().RecoverPendingCoins(), 0u);
  EXPECT_TRUE(Transactions().empty());
  auto kept = SelectRecords<CoinCredit>(*db, "ORDER BY id");
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->at(0).mac, "");
  EXPECT_EQ(kept->at(0).amountPesos, 5);
  EXPECT_EQ(kept->at(0).createdAt, clock.Now());
}

// A unit's slot is a slot of its own: its claim holds other phones off it
// without touching the machine's own slot, its coins go to its holder and
// carry its name to the sale, a coin sent again under the same id counts
// once, and with nobody at it a coin waits unclaimed under the unit's name.
TEST_F(BillingTest, EachSlotHasItsOwnClaimAndAUnitsCoinCountsOnce) {
  SetRates(kExampleRates);
  const std::string door = "Door";
  ASSERT_TRUE(Billing(std::chrono::hours(1)).SetPendingClient(kMacA, "10.0.0.2", std::nullopt, door).has_value());
  auto taken = Billing().SetPendingClient(kMacB, "10.0.0.3", std::nullopt, door);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().Is(ErrorKind::kConflict));
  EXPECT_EQ(Billing().Slot().holder, "") << "the machine's own slot is still free";
  ASSERT_TRUE(Billing().SetPendingClient(kMacB, "10.0.0.3").has_value());
  EXPECT_EQ(Billing().Slot(door).holder, kMacA);
  EXPECT_EQ(Billing().SlotHeldBy(kMacB), std::optional<std::string>(""));

  const std::pair<const char*, bool> sent[] = {{"coin-1", true}, {"coin-2", true}, {"coin-1", false}};
  for (const auto& [id, fresh] : sent) {
    EXPECT_EQ(Billing().HandleSlotCoin(5, {.slot = door, .coinId = id}), fresh) << id;
  }
  EXPECT_EQ(StoredCoins(kMacA), 2u);
  EXPECT_EQ(StoredCoins(kMacB), 0u) << "the main slot's holder got none of the unit's coins";
  Billing().FlushAccumulations();
  const auto txs = Transactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(std::make_tuple(txs[0].mac, txs[0].amountPesos, txs[0].sourceVendo), std::make_tuple(kMacA, 10.0, door));
  EXPECT_EQ(Billing().Slot(door).holder, "") << "the purchase ends the claim";
  EXPECT_FALSE(Billing().HandleSlotCoin(5, {.slot = door, .coinId = "coin-2"})) << "a repeat after the sale is still known";

  // A phone moving to another slot lets the first go.
  ASSERT_TRUE(Billing().SetPendingClient(kMacB, "10.0.0.3", std::nullopt, door).has_value());
  EXPECT_EQ(Billing().Slot().holder, "");
  EXPECT_TRUE(Billing().ReleaseSlot(kMacB));
  ASSERT_TRUE(Billing().HandleSlotCoin(1, {.slot = door, .coinId = "coin-3"}));
  auto unclaimed = SelectRecords<CoinCredit>(*db, "WHERE mac = ''");
  ASSERT_TRUE(unclaimed.has_value());
  ASSERT_EQ(unclaimed->size(), 1u);
  EXPECT_EQ(unclaimed->at(0).sourceVendo, door);
}

// A claim lasts its period from the tap and from each coin; a coin after it
// lapsed is kept unclaimed, not given to the phone that tapped long ago.
TEST_F(BillingTest, AClaimLapsesAPeriodAfterTheTapOrTheLastCoin) {
  SetRates(kExampleRates);
  struct Step {
    int64_t advance;    // seconds on the clock before the coin
    std::string owner;  // the MAC the coin is stored under ("" unclaimed)
  } steps[] = {
      {30, kMacA},  // inside the first minute
      {59, kMacA},  // a minute from the previous coin, less a second
      {60, ""},     // a whole minute after the last coin: lapsed
      {1, ""},      // and stays lapsed
  };
  ASSERT_TRUE(Billing(std::chrono::hours(1)).SetPendingClient(kMacA, "10.0.0.2").has_value());
  for (const Step& step : steps) {
    clock.Advance(step.advance);
    Billing().HandleCoinInsertAnonymous(1);
    auto last = SelectRecord<CoinCredit>(*db, "ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->mac, step.owner) << "after " << step.advance << " s";
  }
  EXPECT_EQ(Billing().Slot().holder, "");
  // A new tap holds it again, for the period the owner set.
  ASSERT_TRUE(SetSetting(*db, "coinslot_claim_secs", "20", "general").has_value());
  EXPECT_TRUE(Billing().SetPendingClient(kMacB, "10.0.0.3").has_value());
  EXPECT_EQ(Billing().Slot().holder, kMacB);
  EXPECT_EQ(Billing().Slot().secsLeft, 20);
  clock.Advance(20);
  EXPECT_EQ(Billing().Slot().holder, "");
  EXPECT_TRUE(Billing().SetPendingClient(kMacA, "10.0.0.2").has_value()) << "a lapsed claim holds nobody off";
}

// The portal hears of each coin at once with the running total and what it
// buys, and of the slot whenever it is taken, held longer or falls free.
TEST_F(BillingTest, EachCoinAndEachSlotChangeIsAnnounced) {
  SetRates(kExampleRates);
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, Json>> heard;
  Billing(std::chrono::hours(1)).SetEventCallback([&](const std::string& event, const std::string& mac, const Json& data) {
    std::lock_guard lock(mu);
    heard.emplace_back(event, mac, data);
  });
  ASSERT_TRUE(SetSetting(*db, "coinslot_claim_secs", "10", "general").has_value());
  ASSERT_TRUE(Billing().SetPendingClient(kMacA, "10.0.0.2").has_value());
  Billing().HandleCoinInsertAnonymous(5);
  clock.Advance(4);
  Billing().HandleCoinInsertAnonymous(1);
  clock.Advance(10);
  Billing().HandleCoinInsertAnonymous(1);  // lapsed: unclaimed
  {
    std::lock_guard lock(mu);
    std::vector<std::string> seen;
    for (const auto& [event, mac, data] : heard) seen.push_back(event + " " + mac + " " + JsonText(data));
    const std::vector<std::string> expected = {
        "coinslot:state AA:BB:CC:DD:EE:01 {\"secsLeft\":10}",
        "coin:inserted AA:BB:CC:DD:EE:01 {\"amount\":5,\"dataMb\":0,\"minutes\":30,\"totalPesos\":5}",
        "coinslot:state AA:BB:CC:DD:EE:01 {\"secsLeft\":10}",
        "coin:inserted AA:BB:CC:DD:EE:01 {\"amount\":1,\"dataMb\":0,\"minutes\":35,\"totalPesos\":6}",
        "coinslot:state AA:BB:CC:DD:EE:01 {\"secsLeft\":10}",
        "coin:unclaimed  {\"amount\":1}",
    };
    EXPECT_EQ(seen, expected);
  }
  // The open window closes when the engine goes: its sale must not reach
  // this test's callback, whose locals are gone by then.
  Billing().SetEventCallback(nullptr);
}

// The slot falls free on its own: the lapse is announced without a coin.
TEST_F(BillingTest, ALapsedClaimIsAnnouncedAsFree) {
  std::mutex mu;
  std::vector<std::string> holders;
  Billing().SetEventCallback([&](const std::string& event, const std::string& mac, const Json&) {
    std::lock_guard lock(mu);
    if (event == "coinslot:state") holders.push_back(mac);
  });
  ASSERT_TRUE(SetSetting(*db, "coinslot_claim_secs", "5", "general").has_value());
  ASSERT_TRUE(Billing().SetPendingClient(kMacA, "10.0.0.2").has_value());
  clock.Advance(5);  // the wall clock says it lapsed; the engine's timer fires after 5 s of its own
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (holders.size() >= 2 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(holders, (std::vector<std::string>{kMacA, ""}));
}

// The owner gives the unclaimed coins to a phone: one sale marked as a
// manual credit, and its time.
TEST_F(BillingTest, UnclaimedCoinsCreditedByTheOwnerBecomeOneSale) {
  SetRates(kExampleRates);
  EXPECT_EQ(Billing().CreditUnclaimed(kMacA, "10.0.0.2").error().message(), "no unclaimed coins");
  for (double pesos : {5.0, 1.0}) Billing().HandleCoinInsertAnonymous(pesos);
  auto credited = Billing().CreditUnclaimed(kMacA, "10.0.0.2");
  ASSERT_TRUE(credited.has_value()) << credited.error().message();
  EXPECT_EQ(credited->minutes, 35);
  ASSERT_EQ(Transactions().size(), 1u);
  EXPECT_EQ(Transactions()[0].amountPesos, 6);
  EXPECT_EQ(Transactions()[0].referenceId, "manual-credit");
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->RemainingSecs, 35 * 60);
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->IP, "10.0.0.2");
  EXPECT_EQ(StoredCoins(""), 0u);
  EXPECT_EQ(Sales("2024-03-05")->coinTotal, 6);
}

TEST_F(BillingTest, FlushClosesOpenAccumulationsAtOnce) {
  SetRates(kExampleRates);
  Billing(std::chrono::hours(1)).HandleCoinInsert(kMacA, "10.0.0.2", 20);
  Billing().HandleCoinInsert(kMacB, "10.0.0.3", 1);
  Billing().FlushAccumulations();
  EXPECT_EQ(Transactions().size(), 2u);
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->RemainingSecs, 180 * 60);
  EXPECT_EQ(sessions->GetActiveByMAC(kMacB)->RemainingSecs, 5 * 60);
}

// The firewall refused the phone: no sale without its time; the coins stay
// the phone's, for the next start or the owner to settle.
TEST_F(BillingTest, FailedSessionStartKeepsTheCoins) {
  SetRates(kExampleRates);
  access.FailWhen("allow");
  Billing(std::chrono::hours(1)).HandleCoinInsert(kMacA, "10.0.0.2", 5);
  Billing().FlushAccumulations();
  EXPECT_TRUE(Transactions().empty());
  EXPECT_EQ(StoredCoins(kMacA), 1u);
  EXPECT_EQ(Billing().KeptPesos(kMacA), 5);
  EXPECT_TRUE(log.Contains("billing: failed to start session mac=AA:BB:CC:DD:EE:01"));
  EXPECT_FALSE(sessions->GetActiveByMAC(kMacA).has_value());
}

TEST_F(BillingTest, CoinsOfAnEngineThatDiedAreSoldAtTheNextStart) {
  SetRates(kExampleRates);
  Billing(std::chrono::hours(1)).HandleCoinInsert(kMacA, "10.0.0.2", 5);
  Billing().HandleCoinInsert(kMacA, "10.0.0.7", 10);
  Billing().HandleCoinInsert(kMacB, "10.0.0.3", 1);
  Billing().HandleCoinInsertAnonymous(20);

  // The process dies with every window open: a new manager and engine on the
  // same file, the old engine never flushed.
  auto restarted = NewManager();
  ASSERT_TRUE(restarted->Start().has_value());
  {
    BillingEngine next(*db, *restarted, std::chrono::hours(1), clock.AsWallClock());
    EXPECT_EQ(next.RecoverPendingCoins(), 2u);
  }
  auto txs = Transactions();
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(txs[0].mac, kMacA);
  EXPECT_EQ(txs[0].amountPesos, 15);
  EXPECT_EQ(txs[0].durationMins, 105);
  EXPECT_EQ(txs[1].mac, kMacB);
  EXPECT_EQ(txs[1].amountPesos, 1);
  for (const Transaction& tx : txs) EXPECT_TRUE(tx.sessionId.has_value()) << tx.mac;
  auto a = restarted->GetActiveByMAC(kMacA);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->RemainingSecs, 105 * 60);
  EXPECT_EQ(a->IP, "10.0.0.7");  // the latest coin's address
  EXPECT_EQ(restarted->GetActiveByMAC(kMacB).value_or(ActiveSession{}).RemainingSecs, 5 * 60);
  EXPECT_EQ(ClientRow(kMacA)->totalSpent, 15);
  EXPECT_EQ(Sales("2024-03-05")->coinTotal, 16);
  EXPECT_EQ(StoredCoins(""), 1u);  // nobody claimed it: still waiting

  // The dead engine's windows find their coins sold already.
  billing.reset();
  EXPECT_EQ(Transactions().size(), 2u);
}

struct RefusedStepCase {
  std::string name;
  std::string trigger;   // makes the session step fail
  int32_t openedBefore;  // seconds of a session the phone already has, 0 = none
  friend void PrintTo(const RefusedStepCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedSessionStepTest : public BillingTest, public ::testing::WithParamInterface<RefusedStepCase> {};

TEST_P(RefusedSessionStepTest, RollsTheSaleBackAndKeepsTheCoins) {
  const RefusedStepCase& c = GetParam();
  SetRates(kExampleRates);
  if (c.openedBefore > 0) Open(kMacA, c.openedBefore);
  ASSERT_TRUE(db->Exec("CREATE TRIGGER refuse " + c.trigger + " ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .has_value());
  Billing(std::chrono::hours(1)).HandleCoinInsert(kMacA, "10.0.0.2", 10);
  Billing().FlushAccumulations();

  EXPECT_TRUE(log.Contains("billing: failed to start session mac=AA:BB:CC:DD:EE:01"));
  EXPECT_TRUE(Transactions().empty());
  EXPECT_FALSE(Sales("2024-03-05").has_value());
  EXPECT_EQ(StoredCoins(kMacA), 1u);
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA).value_or(ActiveSession{}).RemainingSecs, c.openedBefore);
  EXPECT_EQ(Rows(kMacA).size(), c.openedBefore > 0 ? 1u : 0u);
  if (auto client = ClientRow(kMacA)) {
    EXPECT_EQ(client->totalSpent, 0);
  }

  // Once the database takes the session again, the kept coins are sold.
  ASSERT_TRUE(db->Exec("DROP TRIGGER refuse").has_value());
  EXPECT_EQ(Billing().RecoverPendingCoins(), 1u);
  ASSERT_EQ(Transactions().size(), 1u);
  EXPECT_EQ(Transactions()[0].amountPesos, 10);
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA).value_or(ActiveSession{}).RemainingSecs, c.openedBefore + 75 * 60);
  EXPECT_EQ(StoredCoins(kMacA), 0u);
}

INSTANTIATE_TEST_SUITE_P(Steps, RefusedSessionStepTest,
                         ::testing::Values(RefusedStepCase{"Start", "BEFORE INSERT", 0},
                                           RefusedStepCase{"Extend", "BEFORE UPDATE", 600}),
                         [](const auto& info) { return info.param.name; });


// Holds its n-th caller until Open(); the others pass at once.
class NthCallerGate {
 public:
  explicit NthCallerGate(int n) : n_(n) {}
  void Pass() QL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (++calls_ != n_) return;
    holding_ = true;
    while (!open_) changed_.wait(mu_);
    holding_ = false;
  }
  bool Holding() QL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return holding_;
  }
  void Open() QL_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  Mutex mu_;
  CondVar changed_;
  const int n_;
  int calls_ QL_GUARDED_BY(mu_) = 0;
  bool holding_ QL_GUARDED_BY(mu_) = false;
  bool open_ QL_GUARDED_BY(mu_) = false;
};

// The engine's clock is a gate: the first finalization stops where it stamps
// its sale, as behind a busy database, until the test opens it. The clock's
// first call stamps the first coin; the second is that finalization's.
class HeldFinalizationTest : public BillingTest {
 protected:
  void SetUp() override {
    SetRates(kExampleRates);
    Billing(std::chrono::milliseconds(50), [this] {
      held.Pass();
      return clock.Now();
    });
  }
  // The engine goes before the gate its clock uses; a finalization still
  // held would keep its destructor waiting.
  void TearDown() override {
    held.Open();
    billing.reset();
  }
  // Phone A's 5 pesos close and their finalization is held.
  void HoldPhoneA() {
    billing->HandleCoinInsert(kMacA, "10.0.0.2", 5);
    WaitUntil([&] { return held.Holding(); }, "phone A's finalization to be held");
  }

  NthCallerGate held{2};
};

TEST_F(HeldFinalizationTest, AnotherPhonesCoinsBecomeASessionMeanwhile) {
  HoldPhoneA();
  billing->HandleCoinInsert(kMacB, "10.0.0.3", 10);
  WaitUntil([&] { return sessions->GetActiveByMAC(kMacB).has_value(); }, "phone B's session while A's is held");
  EXPECT_EQ(sessions->GetActiveByMAC(kMacB).value_or(ActiveSession{}).RemainingSecs, 75 * 60);
  EXPECT_FALSE(sessions->GetActiveByMAC(kMacA).has_value());

  held.Open();
  WaitUntil([&] { return sessions->GetActiveByMAC(kMacA).has_value(); }, "phone A's session once released");
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA).value_or(ActiveSession{}).RemainingSecs, 30 * 60);
}

struct ShutdownCase {
  std::string name;
  void (*run)(std::unique_ptr<BillingEngine>& engine);
  friend void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }
};

class HeldShutdownTest : public HeldFinalizationTest, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(HeldShutdownTest, WaitsForTheFinalizationInFlight) {
  HoldPhoneA();
  // Released only after the step has begun, so a step that does not wait
  // returns before phone A's sale is done.
  std::jthread opener([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.Open();
  });
  GetParam().run(billing);
  auto txs = Transactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_TRUE(txs[0].sessionId.has_value()) << "the sale's last step, linking its session, had not run";
  EXPECT_TRUE(sessions->GetActiveByMAC(kMacA).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HeldShutdownTest,
    ::testing::Values(ShutdownCase{"Flush", [](std::unique_ptr<BillingEngine>& e) { e->FlushAccumulations(); }},
                      ShutdownCase{"Destroy", [](std::unique_ptr<BillingEngine>& e) { e.reset(); }}),
    [](const auto& info) { return info.param.name; });

// The customer who picks data gets a session with that many megabytes;
// later coins without a choice follow the session and add data; another
// phone on the same table buys time.
TEST_F(BillingTest, DataBoughtWithCoinsLimitsTheSessionAndMoreCoinsAddData) {
  constexpr int64_t kMB = 1'048'576;
  SetRates(kMixedRates);
  ASSERT_TRUE(Billing().SetPendingClient(kMacA, "10.0.0.2", RateKind::kData).has_value());
  Billing().HandleCoinInsertAnonymous(10);
  WaitForTransactions(1);
  ActiveSession a = *sessions->GetActiveByMAC(kMacA);
  EXPECT_EQ(a.DataLimit, 500 * kMB);
  EXPECT_EQ(a.RemainingSecs, 1440 * 60);

  ASSERT_TRUE(Billing().SetPendingClient(kMacA, "10.0.0.2").has_value());
  Billing().HandleCoinInsertAnonymous(5);
  WaitForTransactions(2);
  a = *sessions->GetActiveByMAC(kMacA);
  EXPECT_EQ(a.DataLimit, 700 * kMB);
  EXPECT_EQ(a.RemainingSecs, (1440 + 720) * 60);
  EXPECT_EQ(Row(a.SessionID).dataLimitBytes, 700 * kMB);

  // A's purchase ends its claim; then B may claim.
  WaitUntil([&] { return Billing().Slot().holder.empty(); }, "the slot to fall free");
  ASSERT_TRUE(Billing().SetPendingClient(kMacB, "10.0.0.3").has_value());
  Billing().HandleCoinInsertAnonymous(10);
  WaitForTransactions(3);
  const ActiveSession b = *sessions->GetActiveByMAC(kMacB);
  EXPECT_EQ(b.DataLimit, 0);
  EXPECT_EQ(b.RemainingSecs, 75 * 60);

  const auto txs = Transactions();
  ASSERT_EQ(txs.size(), 3u);
  EXPECT_EQ(std::make_tuple(txs[0].amountPesos, txs[0].durationMins, txs[0].dataMb), std::make_tuple(10.0, 1440L, 500L));
  EXPECT_EQ(std::make_tuple(txs[1].amountPesos, txs[1].durationMins, txs[1].dataMb), std::make_tuple(5.0, 720L, 200L));
  EXPECT_EQ(std::make_tuple(txs[2].amountPesos, txs[2].durationMins, txs[2].dataMb), std::make_tuple(10.0, 75L, 0L));
}

// Coins left by a crash are converted the way the customer chose.
TEST_F(BillingTest, TheChoiceOfDataSurvivesACrash) {
  SetRates(kMixedRates);
  for (const char* buys : {"data", ""}) {
    CoinCredit coin{.mac = kMacA, .ip = "10.0.0.2", .amountPesos = 5, .buys = buys};
    ASSERT_TRUE(InsertRecord(*db, coin).has_value());
  }
  EXPECT_EQ(Billing().RecoverPendingCoins(), 1u);
  const auto txs = Transactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].dataMb, 500);
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->DataLimit, 500 * 1'048'576);
}

}  // namespace
}  // namespace quenlark::testing

namespace quenlark::testing {
namespace {

// The card refuses the coin rows (a trigger stands in for a full disk): the
// coins are held in memory in their order with their arrival times, buy
// nothing yet, and once the rows can be written they are stored as they
// came and make one sale for the phone that paid.
TEST_F(BillingTest, CoinsTheDatabaseRefusesAreHeldInOrderAndSoldOnceStored) {
  SetRates(kExampleRates);
  ASSERT_TRUE(db->Exec("CREATE TRIGGER refuse_coins BEFORE INSERT ON coin_credits "
                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                  .has_value());
  ASSERT_TRUE(Billing(std::chrono::milliseconds(200)).SetPendingClient(kMacA, "10.0.0.2").has_value());
  Billing().HandleCoinInsertAnonymous(5);
  clock.Advance(2);
  Billing().HandleCoinInsertAnonymous(1);
  Billing().HandleCoinInsertAnonymous(0.5);  // nobody else's: the claim still holds
  EXPECT_EQ(Billing().HeldCoins(), 3u);
  Billing().StoreHeldCoins();  // still refused: nothing moves, nothing is lost
  EXPECT_EQ(Billing().HeldCoins(), 3u);
  Billing().FlushAccumulations();
  EXPECT_TRUE(Transactions().empty());
  EXPECT_FALSE(sessions->GetActiveByMAC(kMacA).has_value());

  ASSERT_TRUE(db->Exec("DROP TRIGGER refuse_coins").has_value());
  Billing().StoreHeldCoins();
  EXPECT_EQ(Billing().HeldCoins(), 0u);
  WaitForTransactions(1);
  const auto txs = Transactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].mac, kMacA);
  EXPECT_EQ(txs[0].amountPesos, 6);
  EXPECT_EQ(txs[0].durationMins, 35);
  auto kept = SelectRecords<CoinCredit>(*db, "ORDER BY id");
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 1u) << "the 0.50 no rate buys stays the phone's";
  EXPECT_EQ(kept->at(0).amountPesos, 0.5);
  EXPECT_TRUE(log.Contains("billing: held coin stored"));
}

// A coin that arrives while older ones are held waits behind them even
// when the database would take it: the held coins keep their order.
TEST_F(BillingTest, ACoinArrivingBehindHeldCoinsWaitsItsTurn) {
  SetRates(kExampleRates);
  ASSERT_TRUE(db->Exec("CREATE TRIGGER refuse_coins BEFORE INSERT ON coin_credits "
                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                  .has_value());
  Billing().HandleCoinInsertAnonymous(5);  // unclaimed
  ASSERT_TRUE(db->Exec("DROP TRIGGER refuse_coins").has_value());
  clock.Advance(1);
  Billing().HandleCoinInsertAnonymous(1);
  EXPECT_EQ(Billing().HeldCoins(), 2u);
  EXPECT_EQ(StoredCoins(""), 0u);
  Billing().StoreHeldCoins();
  auto kept = SelectRecords<CoinCredit>(*db, "ORDER BY id");
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ(kept->at(0).amountPesos, 5);
  EXPECT_EQ(kept->at(1).amountPesos, 1);
  EXPECT_LT(kept->at(0).createdAt.UnixNanos(), kept->at(1).createdAt.UnixNanos()) << "arrival times kept";
}

}  // namespace
}  // namespace quenlark::testing
