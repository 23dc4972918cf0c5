/*
 * Tests the storage layer on real SQLite files, from opening and migrating to seeding, record
 * access and settings. Most tests open a database in a temporary directory, bring its schema up to
 * date and then go through the typed record helpers. Some prepare the file over a raw connection
 * first, to imitate an older database. The remaining ones pin down text formats, for timestamps as
 * stored and for records as JSON, and the commit counter that tells cached readers when data may
 * have changed.
 */
#include "core/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/record_store.h"
#include "core/schema.h"
#include "support/temp_dir.h"

namespace quenlark {
namespace {

using testing::TempDir;

// Seeding needs a logger; this one hands its lines to a function that drops them.
Logger SilentLog() {
  return Logger(LogFormat::kJson, LogLevel::kInfo, [](std::string_view) {});
}

std::unique_ptr<Database> OpenMigrated(const TempDir& dir) {
  auto db = Database::Open(dir.Path("quenlark.db"));
  // EXPECT is used because ASSERT returns without a value, which a function with a return type
  // doesn't allow.
  EXPECT_TRUE(db) << db.error().message();
  EXPECT_TRUE(autoMigrate(**db));
  return std::move(*db);
}

int64_t Count(Database& db, const std::string& sql, const SqlParams& params = {}) {
  auto v = db.QueryValue(sql, params);
  EXPECT_TRUE(v && *v);
  // The value sits in an optional inside a result, hence the double dereference. std::get throws
  // unless the column is an integer, so this suits counts but not text.
  return std::get<int64_t>(**v);
}

// Runs SQL on a raw connection, outside the pool (to build old databases).
void RawExec(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  // A failed ASSERT leaves only this helper, and the calling test carries on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_close(raw);
}

TEST(DatabaseTest, FreshStartSeedsOnceAndSecondStartAddsNothing) {
  TempDir dir;
  ConfigData config;
  config.Machine.Name = "Shop";
  config.Machine.Timezone = "Asia/Manila";
  {
    // The database lives in an inner scope so that it is closed before the second start opens the
    // same file.
    auto db = OpenMigrated(dir);
    seedDefaults(*db, config, SilentLog());
    // The name filter leaves out SQLite's own tables, such as sqlite_sequence, which appears once
    // a table uses AUTOINCREMENT. Adding or removing a table changes this number.
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), 17);
    auto rates = SelectRecords<TimerRate>(*db, "ORDER BY sort_order");
    ASSERT_TRUE(rates);
    ASSERT_EQ(rates->size(), 5u);
    // The two arrays are read in step: index 3 means 10 pesos buy 130 minutes.
    const double prices[] = {1, 2, 5, 10, 20};
    const int64_t minutes[] = {10, 20, 60, 130, 300};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ((*rates)[i].amountPesos, prices[i]);
      EXPECT_EQ((*rates)[i].durationMins, minutes[i]);
      EXPECT_EQ((*rates)[i].rateType, "time");
      EXPECT_TRUE((*rates)[i].isActive);
      EXPECT_FALSE((*rates)[i].dataLimitMb);
    }
    EXPECT_EQ(*GetSetting(*db, "machineName"), "Shop");
    EXPECT_EQ(*GetSetting(*db, "timezone"), "Asia/Manila");
  }
  config.Machine.Name = "Renamed";
  auto db = OpenMigrated(dir);
  seedDefaults(*db, config, SilentLog());
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM timer_rates"), 5);
  // The new name in the configuration is ignored because the database has already been seeded.
  EXPECT_EQ(*GetSetting(*db, "machineName"), "Shop");

  // With every rate deleted, the next start seeds them again.
  ASSERT_TRUE(db->Exec("DELETE FROM timer_rates"));
  seedDefaults(*db, config, SilentLog());
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM timer_rates"), 5);
  // Seeding again also writes the settings, so emptying the rates table brings in the configured
  // machine name as a side effect.
  EXPECT_EQ(*GetSetting(*db, "machineName"), "Renamed");
}

TEST(DatabaseTest, EveryConnectionCarriesTheSettings) {
  TempDir dir;
  const std::string path = dir.Path("quenlark.db");
  // The file starts in DELETE mode, so finding "wal" later proves that opening it made the switch.
  RawExec(path, "PRAGMA journal_mode=DELETE; CREATE TABLE t(x);");
  auto db = Database::Open(path, 3);
  ASSERT_TRUE(db);
  // Hold three connections at once, each checked for its settings.
  std::function<void(int)> nest = [&](int depth) {
    if (depth == 0) return;
    ASSERT_TRUE((*db)->With([&](Connection& c) -> Result<void> {
      // SQLite keeps foreign_keys and busy_timeout per connection, so each new connection has to
      // set them again. The WAL mode is stored in the database file.
      EXPECT_EQ(std::get<int64_t>(**c.QueryValue("PRAGMA foreign_keys")), 1);
      EXPECT_EQ(std::get<int64_t>(**c.QueryValue("PRAGMA busy_timeout")), 5000);
      EXPECT_EQ(std::get<std::string>(**c.QueryValue("PRAGMA journal_mode")), "wal");
      nest(depth - 1);
      return {};
    }));
  };
  nest(3);
}

TEST(DatabaseTest, UnopenablePathFails) {
  // SQLite can create a missing file but not a missing directory, so this path fails on any
  // ordinary system.
  auto db = Database::Open("/nonexistent-dir/x/quenlark.db");
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with("open database: ")) << db.error().message();
}

TEST(DatabaseTest, MigrationAddsMissingColumnsIndexesAndForeignKeysKeepingRows) {
  TempDir dir;
  const std::string path = dir.Path("quenlark.db");
  // This older schema has no is_active column, no indexes and no foreign key, but it does hold
  // rows. Migration has to add what is missing without losing them.
  RawExec(path,
          "CREATE TABLE clients (id integer PRIMARY KEY AUTOINCREMENT, mac text NOT NULL);"
          "INSERT INTO clients (mac) VALUES ('AA:BB:CC:DD:EE:FF');"
          "CREATE TABLE sessions (id integer PRIMARY KEY AUTOINCREMENT, client_id integer NOT NULL,"
          " mac text NOT NULL, type text NOT NULL, started_at datetime NOT NULL, expires_at datetime NOT NULL);"
          "INSERT INTO sessions (client_id, mac, type, started_at, expires_at)"
          " VALUES (1, 'AA:BB:CC:DD:EE:FF', 'coin', '2024-03-05 14:07:09+08:00', '2024-03-05 15:07:09+08:00');");
  auto db = Database::Open(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(autoMigrate(**db));
  ASSERT_TRUE(autoMigrate(**db));  // idempotent

  auto clients = SelectRecords<Client>(**db, "");
  ASSERT_TRUE(clients);
  ASSERT_EQ(clients->size(), 1u);
  EXPECT_EQ((*clients)[0].mac, "AA:BB:CC:DD:EE:FF");
  // The old table had no such column, so the existing row reads as 0.
  EXPECT_EQ((*clients)[0].totalSpent, 0);

  auto sessions = SelectRecords<Session>(**db, "");
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_TRUE((*sessions)[0].isActive);  // added with its default
  // The stored text comes back unchanged, offset included, so the migration has not shifted the
  // time to UTC.
  EXPECT_EQ((*sessions)[0].startedAt.DbText(), "2024-03-05 14:07:09+08:00");

  EXPECT_EQ(Count(**db, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name='idx_clients_mac'"), 1);
  EXPECT_EQ(Count(**db, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name='idx_sessions_is_active'"), 1);
  // The column called table has to be quoted because the word is an SQL keyword.
  EXPECT_EQ(Count(**db, "SELECT count(*) FROM pragma_foreign_key_list('sessions') WHERE \"table\"='clients'"), 1);

  // The constraint is enforced now.
  auto orphan = (*db)->Exec(
      "INSERT INTO sessions (client_id, mac, type, started_at, expires_at) VALUES (99, 'x', 'coin', 'a', 'b')");
  // The only client has id 1, so client_id 99 has no parent row.
  EXPECT_FALSE(orphan);
}

TEST(DatabaseTest, InsertAppliesDefaultsAndStamps) {
  TempDir dir;
  auto db = OpenMigrated(dir);
  TimerRate rate;
  rate.amountPesos = 3;
  rate.durationMins = 30;
  rate.isActive = false;  // a zero value takes the declared default
  // The insert writes back into the record it is given: the new id, the defaults and both
  // timestamps are there afterwards. Since false counts as not given, a plain insert can't store
  // an inactive rate.
  ASSERT_TRUE(InsertRecord(*db, rate));
  EXPECT_GT(rate.id, 0);
  EXPECT_EQ(rate.rateType, "time");
  EXPECT_TRUE(rate.isActive);
  EXPECT_FALSE(rate.createdAt.IsZero());
  EXPECT_EQ(rate.createdAt, rate.updatedAt);

  auto stored = SelectRecord<TimerRate>(*db, "WHERE id = ?", {rate.id});
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->rateType, "time");
  EXPECT_TRUE((*stored)->isActive);
  // Comparing the text shows that the fraction and the offset survive the trip through the
  // database.
  EXPECT_EQ((*stored)->createdAt.DbText(), rate.createdAt.DbText());

  Transaction tx;
  tx.type = "coin";
  tx.amountPesos = 5;
  tx.durationMins = 60;
  ASSERT_TRUE(InsertRecord(*db, tx));
  EXPECT_EQ(tx.status, "pending");
  // A field without a default stays unset, so a transaction with no session holds no value here,
  // not 0.
  EXPECT_FALSE(tx.sessionId);
}

TEST(DatabaseTest, DateTimeTextWithAndWithoutFraction) {
  struct Case {
    // The digit separator splits seconds from nanoseconds. 1709618829 is 06:07:09 UTC, so an
    // offset of 8 hours gives 14:07:09 and one of -5:30 gives 00:37:09. Trailing zeros of the
    // fraction are dropped, turning 500000000 into .5 and 100 into .0000001. At offset 0 the
    // database form ends in +00:00 but the RFC form in Z.
    int64_t nanos;
    int32_t offset;
    const char* db;
    const char* rfc;
  } cases[] = {
      {1709618829'500000000, 8 * 3600, "2024-03-05 14:07:09.5+08:00", "2024-03-05T14:07:09.5+08:00"},
      {1709618829'000000000, 8 * 3600, "2024-03-05 14:07:09+08:00", "2024-03-05T14:07:09+08:00"},
      {1709618829'123456789, 0, "2024-03-05 06:07:09.123456789+00:00", "2024-03-05T06:07:09.123456789Z"},
      {1709618829'000000100, -5 * 3600 - 1800, "2024-03-05 00:37:09.0000001-05:30", "2024-03-05T00:37:09.0000001-05:30"},
  };
  for (const auto& c : cases) {
    const Time t = Time::At(c.nanos, c.offset);
    EXPECT_EQ(t.DbText(), c.db);
    EXPECT_EQ(t.Rfc3339(), c.rfc);
    auto parsed = Time::Parse(c.db);
    ASSERT_TRUE(parsed) << c.db;
    EXPECT_EQ(parsed->UnixNanos(), c.nanos) << c.db;
    EXPECT_EQ(parsed->OffsetSeconds(), c.offset) << c.db;
  }
  // A default time is the start of year 1, not the Unix epoch, so a real 1970 time is not mistaken
  // for an unset one.
  EXPECT_EQ(Time().Rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::Parse("yesterday"));
}

TEST(DatabaseTest, LocalDateOfKeepsTheStoredDay) {
  TempDir dir;
  auto db = OpenMigrated(dir);
  // 01:00 at +08:00 is 17:00 of the previous day in UTC.
  Transaction tx;
  tx.type = "coin";
  tx.amountPesos = 5;
  tx.durationMins = 60;
  // A creation time that is already set is kept by the insert; only an unset one is stamped.
  tx.createdAt = *Time::Parse("2024-03-05 01:00:00+08:00");
  ASSERT_TRUE(InsertRecord(*db, tx));
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM transactions WHERE " + LocalDateOf("created_at") + " = ?",
                  {std::string("2024-03-05")}),
            1);
  // SQLite's DATE converts to UTC first and gives 2024-03-04, so daily totals grouped that way
  // would put early morning sales on the day before.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM transactions WHERE DATE(created_at) = ?", {std::string("2024-03-05")}),
            0);
}

TEST(DatabaseTest, SettingsStore) {
  TempDir dir;
  auto db = OpenMigrated(dir);
  // A missing key reads as empty text and not as an error, so callers can't tell it from a key
  // stored empty.
  EXPECT_EQ(*GetSetting(*db, "never_written"), "");
  ASSERT_TRUE(SetSetting(*db, "portal_name", "Cafe", "general"));
  // Writing an existing key replaces both value and category, even when the new value is empty.
  ASSERT_TRUE(SetSetting(*db, "portal_name", "", "system"));
  auto row = SelectRecord<Settings>(*db, "WHERE key = ?", {std::string("portal_name")});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->value, "");
  EXPECT_EQ((*row)->category, "system");

  // The key has not been written yet, which counts as a first boot.
  EXPECT_TRUE(IsFirstBoot(*db));
  // Only some spellings of true end the first boot. "yes" isn't one of them, so it leaves the
  // device in first-boot state just as "false" or an empty value does.
  struct Case {
    const char* value;
    bool first_boot;
  } cases[] = {{"True", false}, {"1", false}, {"t", false}, {"yes", true}, {"false", true}, {"", true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(SetSetting(*db, "first_boot_complete", c.value, "system"));
    EXPECT_EQ(IsFirstBoot(*db), c.first_boot) << c.value;
  }
}

TEST(DatabaseTest, RecordJsonForms) {
  Session s;
  s.id = 7;
  s.mac = "AA:BB:CC:DD:EE:FF";
  s.startedAt = Time::At(1709618829'500000000, 8 * 3600);
  const std::string text = JsonText(ToJson(s));
  // The related client is written out in full with zero values even when it was never loaded, so
  // readers of the JSON can't take its presence as proof that it exists.
  EXPECT_TRUE(text.starts_with(R"({"id":7,"clientId":0,"client":{"id":0,"mac":"","ipAddress":"")")) << text;
  EXPECT_NE(text.find(R"("firstSeen":"0001-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("startedAt":"2024-03-05T14:07:09.5+08:00")"), std::string::npos);
  EXPECT_NE(text.find(R"("pausedAt":null)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})")) << text;

  Transaction tx;
  tx.sessionId = 7;
  const std::string tx_text = JsonText(ToJson(tx));
  EXPECT_EQ(tx_text.find("\"session\""), std::string::npos);
  // With no session loaded, "type" follows directly after the id: the member is left out, not
  // written as null.
  EXPECT_NE(tx_text.find(R"("sessionId":7,"type")"), std::string::npos) << tx_text;
  tx.session = s;
  EXPECT_NE(JsonText(ToJson(tx)).find(R"("sessionId":7,"session":{"id":7,)"), std::string::npos);
}

}  // namespace

// The commit count moves only once a write has committed, whatever way the
// write took: a cached read keyed on it is never older than the data.
TEST(DatabaseTest, CommitsCountOnlyWhatHasCommitted) {
  TempDir dir;
  auto opened = Database::Open(dir.Path("commits.db"));
  ASSERT_TRUE(opened) << opened.error().message();
  Database& db = **opened;
  ASSERT_TRUE(db.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));

  // Reports whether the counter changed during the step. The size of the change is not checked,
  // because readers need only notice a difference.
  const auto moved = [&db](const std::function<void()>& step) {
    const uint64_t before = db.Commits();
    step();
    return db.Commits() != before;
  };
  EXPECT_TRUE(moved([&] { ASSERT_TRUE(db.Exec("INSERT INTO t (v) VALUES ('a')")); }));
  EXPECT_FALSE(moved([&] { ASSERT_TRUE(db.QueryValue("SELECT COUNT(*) FROM t")); }));
  EXPECT_TRUE(moved([&] {
    // RETURNING through a query that stops at the first row still commits.
    ASSERT_TRUE(db.Query("INSERT INTO t (v) VALUES ('b'), ('c') RETURNING id", {}, [](const Row&) { return false; }));
  }));
  EXPECT_TRUE(moved([&] {
    const SqlParams rows[] = {{ToSql("d")}, {ToSql("e")}};
    ASSERT_TRUE(db.With([&](Connection& c) { return c.ExecEach("INSERT INTO t (v) VALUES (?)", rows); }));
  }));
  // Outside a transaction the rows before a failing one stay: counted too.
  EXPECT_TRUE(moved([&] {
    // Both rows use id 100. The first is inserted and committed by itself, then the second breaks
    // the primary key, so the call fails although data has changed.
    const SqlParams rows[] = {{ToSql(int64_t{100})}, {ToSql(int64_t{100})}};
    EXPECT_FALSE(db.With([&](Connection& c) { return c.ExecEach("INSERT INTO t (id) VALUES (?)", rows); }));
  }));

  // Inside a transaction nothing counts until COMMIT has taken place.
  uint64_t during = 0;
  const uint64_t before = db.Commits();
  ASSERT_TRUE(db.Transaction([&](Connection& c) -> Result<void> {
    QL_CHECK(c.Exec("UPDATE t SET v = 'z'"));
    // Taken after the update but before the commit. If the counter had moved already, a reader
    // could store the old data under the new count and keep serving it.
    during = db.Commits();
    return {};
  }));
  EXPECT_EQ(during, before);
  EXPECT_NE(db.Commits(), before);
}

}  // namespace quenlark
