// Redeeming voucher codes, once each.
#include "sessions/voucher_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "sessions/session_fixture.h"

namespace quenlark::testing {
namespace {

// Runs the voucher service on a migrated database in a temporary folder, with a clock the test
// moves by hand. No session manager takes part: redeeming only marks the voucher and hands it
// back.
class VoucherTest : public ::testing::Test {
 protected:
  VoucherTest() : db(OpenMigrated(dir)), service(*db, clock.AsWallClock()) {}

  // Returns void because ASSERT_TRUE needs that. A failed insert ends only this helper, not the
  // test that called it.
  void AddVoucher(const std::string& code, std::optional<Time> expires = std::nullopt) {
    Voucher v{.code = code, .durationMins = 60, .speedLimitKbps = 2048, .pricePesos = 20, .expiresAt = expires};
    ASSERT_TRUE(InsertRecord(*db, v).has_value());
  }
  // Returns an empty Voucher after recording the failure, so a missing row makes the caller's
  // checks fail instead of crashing the run.
  Voucher Stored(const std::string& code) {
    auto row = SelectRecord<Voucher>(*db, "WHERE code = ?", {ToSql(code)});
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : Voucher{};
  }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. The database needs the folder, and the service is built from the database and the
  // clock.
  TempDir dir;
  std::unique_ptr<Database> db;
  TestClock clock{TestClock::Zone::kProcess};
  LogCapture log;
  VoucherService service;
};

// Spaces and the line break around the code are dropped and letters are raised to capitals before
// the lookup. The returned voucher already carries the marks of this redemption.
TEST_F(VoucherTest, TypedCodeIsNormalisedAndMarkedForTheMAC) {
  AddVoucher("ABCD2345");
  auto v = service.Redeem("  abcd2345 \n", kMacA);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->code, "ABCD2345");
  EXPECT_TRUE(v->isUsed);
  EXPECT_EQ(v->usedByMac, kMacA);
  EXPECT_EQ(v->usedAt, clock.Now());
  EXPECT_EQ(v->durationMins, 60);
  EXPECT_EQ(v->speedLimitKbps, 2048);
  EXPECT_EQ(v->pricePesos, 20);
  EXPECT_TRUE(log.Contains("voucher: redeemed code=ABCD2345 mac=AA:BB:CC:DD:EE:01"));
}

TEST_F(VoucherTest, SecondRedemptionIsRefusedAndKeepsTheFirst) {
  AddVoucher("ABCD2345");
  ASSERT_TRUE(service.Redeem("ABCD2345", kMacA).has_value());
  const Time first_use = clock.Now();
  // The clock moves on so that a second write would show: usedAt must stay at the first
  // redemption, not 60 seconds later.
  clock.Advance(60);
  auto again = service.Redeem("ABCD2345", kMacB);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "voucher already used");
  const Voucher stored = Stored("ABCD2345");
  EXPECT_EQ(stored.usedByMac, kMacA);
  EXPECT_EQ(stored.usedAt, first_use);
}

struct ExpiryCase {
  const char* name;
  std::optional<int64_t> expires_in_secs;  // relative to the redemption; nullopt = never
  std::string error;                       // empty when redeemed
  // GoogleTest finds this by argument type and prints the case name instead of the raw bytes of
  // the struct.
  friend void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }
};

class VoucherExpiryTest : public VoucherTest, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(VoucherExpiryTest, ExpiryIsComparedWithTheRedemptionInstant) {
  const ExpiryCase& c = GetParam();
  std::optional<Time> expires;
  // Worked out here rather than in the table, because the clock belongs to the fixture and does
  // not exist yet when the cases are listed.
  if (c.expires_in_secs) expires = clock.Now().AddSeconds(*c.expires_in_secs);
  AddVoucher("ABCD2345", expires);
  auto v = service.Redeem("ABCD2345", kMacA);
  if (c.error.empty()) {
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return;
  }
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), c.error);
  EXPECT_FALSE(Stored("ABCD2345").isUsed);
  EXPECT_FALSE(Stored("ABCD2345").usedAt.has_value());
}

// The edge is exact: one second ahead still redeems, one second behind has expired. An expiry
// equal to the current instant is refused as well, but with the "not found" message.
INSTANTIATE_TEST_SUITE_P(Expiries, VoucherExpiryTest,
                         ::testing::Values(ExpiryCase{"never", std::nullopt, ""}, ExpiryCase{"later", 1, ""},
                                           ExpiryCase{"past", -1, "voucher has expired"},
                                           ExpiryCase{"same instant", 0, "voucher not found"}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // Test names may hold only letters, digits and underscores, so "same
                           // instant" becomes "same_instant".
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

TEST_F(VoucherTest, UnknownCodeIsNotFound) {
  AddVoucher("ABCD2345");
  auto v = service.Redeem("ZZZZ9999", kMacA);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "voucher not found");
}

// The error names the marking step, so marking is the first thing to touch the table, ahead of any
// lookup.
TEST_F(VoucherTest, BrokenTableReportsTheMarkingStep) {
  ASSERT_TRUE(db->Exec("DROP TABLE vouchers").has_value());
  auto v = service.Redeem("ABCD2345", kMacA);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "mark voucher used: no such table: vouchers");
}

TEST_F(VoucherTest, ConcurrentRedemptionsOfOneCodeHaveOneWinner) {
  AddVoucher("ABCD2345");
  constexpr int kClients = 8;
  // Each slot starts as a failure with its own text. A thread that never ran would then fail the
  // message check below.
  std::vector<Result<Voucher>> results(kClients, Fail("not run"));
  {
    // The inner block matters: jthread joins when the vector is destroyed, so all results are
    // written before they are read. Each thread writes only its own slot and needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] { results[i] = service.Redeem("abcd2345", "AA:BB:CC:DD:EE:1" + std::to_string(i)); });
    }
  }
  int winners = 0;
  std::string winner;
  for (const auto& r : results) {
    if (r) {
      ++winners;
      winner = r->usedByMac;
    } else {
      EXPECT_EQ(r.error().message(), "voucher already used");
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(Stored("ABCD2345").usedByMac, winner);
}

}  // namespace
}  // namespace quenlark::testing
