/*
 * Checks how access lists stored in the database become firewall set entries, using a real
 * database in a temporary directory and a runner that records commands. Each test inserts rows,
 * calls LoadAccessLists with a FirewallManager on that runner, then compares the returned counts,
 * the recorded commands and the log lines. Rows must be in place before the load, and a scripted
 * failure must be registered before it too.
 */
#include "network/access_lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/record_store.h"
#include "core/schema.h"
#include "support/log_capture.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace quenlark {
namespace {

using testing::LogCapture;
using testing::RecordingRunner;
using testing::TempDir;

class AccessListsTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so tests may dereference db_
  // unchecked.
  void SetUp() override {
    auto db = Database::Open(dir_.Path("quenlark.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(autoMigrate(*db_));
  }

  // A fatal assertion in this helper ends only the helper, not the calling test. An inactive row
  // is inserted first and then switched off by its id.
  template <class Entry>
  void Insert(const std::string& domain, const std::string& ip, bool active = true) {
    Entry e;
    e.domain = domain;
    e.ip = ip;
    ASSERT_TRUE(InsertRecord(*db_, e));
    if (!active) {
      // The table name is joined into the text because SQL placeholders bind values, not
      // identifiers.
      ASSERT_TRUE(db_->Exec(std::string("UPDATE ") + Entry::kTable + " SET is_active = ? WHERE id = ?",
                            {ToSql(false), ToSql(e.id)}));
    }
  }

  std::vector<std::string> ElementArgs(const RecordingRunner& runner) {
    std::vector<std::string> out;
    for (const auto& c : runner.Commands()) out.push_back(c.args.at(4) + " " + c.args.at(0) + " " + c.args.at(5));
    return out;
  }

  // Declared before db_ so that it is destroyed after it, once the database is closed.
  TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(AccessListsTest, ActiveAddressesReachTheirSetsAndRowsAreCounted) {
  Insert<WalledGarden>("gcash.com", "203.0.113.10");
  Insert<WalledGarden>("maya.ph", "");
  Insert<WalledGarden>("paypal.com", "203.0.113.11");
  Insert<WalledGarden>("unresolved.example", "");
  Insert<WalledGarden>("bank.example", "203.0.113.12");
  Insert<WalledGarden>("old.example", "203.0.113.99", /*active=*/false);
  Insert<SiteBlock>("bad.example", "198.51.100.7");
  TrustedDevice camera{.mac = "AA:BB:CC:00:00:09", .note = "camera"};
  ASSERT_TRUE(InsertRecord(*db_, camera));

  RecordingRunner runner;
  LogCapture capture;
  auto log = capture.JsonLogger();
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  const AccessListCounts counts = LoadAccessLists(*db_, fw, *log);
  // Three rows with addresses plus two with an empty one make 5; the inactive row is left out.
  // Only the three addresses yield commands below.
  EXPECT_EQ(counts.walledGarden, 5);
  EXPECT_EQ(counts.siteBlocks, 1);
  EXPECT_EQ(counts.trustedDevices, 1);
  EXPECT_EQ(ElementArgs(runner),
            (std::vector<std::string>{"walled_garden add { 203.0.113.10 }", "walled_garden add { 203.0.113.11 }",
                                      "walled_garden add { 203.0.113.12 }", "blocked_sites add { 198.51.100.7 }",
                                      "trusted_macs add { aa:bb:cc:00:00:09 }"}));
  EXPECT_TRUE(capture.Has({R"("level":"INFO","msg":"trusted devices loaded","count":1)"}));
  EXPECT_TRUE(capture.Has({R"("level":"INFO","msg":"walled garden loaded","count":5)"}));
  EXPECT_TRUE(capture.Has({R"("level":"INFO","msg":"site blocks loaded","count":1)"}));
}

TEST_F(AccessListsTest, AFailingAddressIsLoggedAndTheNextFollows) {
  Insert<SiteBlock>("a.example", "198.51.100.1");
  Insert<SiteBlock>("b.example", "198.51.100.2");
  RecordingRunner runner;
  runner.OnPrefix("nft add element inet quenlark blocked_sites { 198.51.100.1 }", "", "exit status 1");
  LogCapture capture;
  auto log = capture.JsonLogger();
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  LoadAccessLists(*db_, fw, *log);
  EXPECT_EQ(runner.Commands().size(), 2u);
  EXPECT_TRUE(capture.Has({R"("level":"WARN","msg":"site block load","ip":"198.51.100.1","error":"add blocked site ip 198.51.100.1: nft)"}));
  // The count covers rows read, so the refused address is still included.
  EXPECT_TRUE(capture.Has({R"("msg":"site blocks loaded","count":2)"}));
  EXPECT_FALSE(capture.Has({"walled garden loaded"}));  // no rows, no line
}

TEST_F(AccessListsTest, UnreadableListsCountAsEmpty) {
  // Makes reading this one list fail while the other tables stay usable.
  ASSERT_TRUE(db_->Exec("DROP TABLE walled_gardens"));
  Insert<SiteBlock>("a.example", "198.51.100.1");
  RecordingRunner runner;
  LogCapture capture;
  auto log = capture.JsonLogger();
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  const AccessListCounts counts = LoadAccessLists(*db_, fw, *log);
  EXPECT_EQ(counts.walledGarden, 0);
  EXPECT_EQ(counts.siteBlocks, 1);
  EXPECT_FALSE(capture.Has({"WARN"}));
}

}  // namespace
}  // namespace quenlark
