// The cron matcher and the scheduler over a real SQLite file; reboots go to a
// RecordingRunner.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "core/record_store.h"
#include "core/schema.h"
#include "maintenance/fixtures.h"
#include "maintenance/scheduler.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace quenlark::maintenance {
namespace {

using testing::LogCapture;
using testing::RecordingRunner;
using testing::TempDir;

// 2024-03-03 was a Sunday.
std::tm LocalTime(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so March 2024 is stored as 124 and 2.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  // A negative value lets mktime decide whether daylight saving applies at that date; 0 could
  // shift the hour in some time zones.
  t.tm_isdst = -1;
  std::time_t secs = std::mktime(&t);  // fills in the day of the week
  ::localtime_r(&secs, &t);
  return t;
}

// Takes a copy because mktime normalises its argument in place. The fields are read as local time,
// so the ticks below mean the same wall-clock minute in whatever zone the test runs.
std::chrono::system_clock::time_point AsInstant(std::tm t) {
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(CronMatches, Table) {
  const std::tm sun_0230 = LocalTime(2024, 3, 3, 2, 30);
  const std::tm mon_0300 = LocalTime(2024, 3, 4, 3, 0);
  const std::tm mon_0301 = LocalTime(2024, 3, 4, 3, 1);
  // Besides plain matches, the table pins how numbers are read: "030" is decimal 30 and not octal
  // 24, a leading "+" is accepted, and runs of blanks or tabs separate fields. Sunday is 0 and not
  // 7, months count from 1, and a number out of range such as 99 simply fails to match.
  struct Case {
    const char* expr;
    std::tm at;
    bool want;
  } cases[] = {
      {"0 3 * * *", mon_0300, true},       {"0 3 * * *", mon_0301, false},
      {"0 3 * * *", sun_0230, false},      {"30 2 * * 0", sun_0230, true},
      {"30 2 * * 0", LocalTime(2024, 3, 4, 2, 30), false},
      {"30 2 * * 7", sun_0230, false},     {"* * * * *", sun_0230, true},
      {"030 +2 03 3 0", sun_0230, true},   {"  30\t2 * *   0 ", sun_0230, true},
      {"0 3 4 3 1", mon_0300, true},       {"0 3 4 4 1", mon_0300, false},
      {"99 3 * * *", mon_0300, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CronMatches(c.expr, c.at), c.want) << c.expr;
}

TEST(CronMatches, InvalidExpressionsWarnAndNeverMatch) {
  const std::tm t = LocalTime(2024, 3, 4, 3, 5);
  {
    // A new capture for this expression, so that a warning logged for another one cannot satisfy
    // the check.
    LogCapture log;
    EXPECT_FALSE(CronMatches("*/5 * * * *", t));
    // position counts from 0: the minute is field 0, the hour field 1.
    EXPECT_TRUE(log.Has({"WARN", "scheduler: invalid cron field", "field=*/5", "position=0"}));
  }
  // The time is 03:05, so the list "1,5" and the range "1-5" would both cover the minute if such
  // syntax were understood. The false result therefore comes from refusing the field, not from a
  // wrong minute.
  for (const char* bad : {"1,5 * * * *", "1-5 * * * *", "* * * jan *"}) {
    LogCapture log;
    EXPECT_FALSE(CronMatches(bad, t)) << bad;
    EXPECT_TRUE(log.Has({"scheduler: invalid cron field"})) << bad;
  }
  // These have four, six, no and two fields. A wrong field count gets its own message, which
  // speaks of the expression and not of a field.
  for (const char* bad : {"0 3 * *", "0 3 * * * *", "", "reboot nightly"}) {
    LogCapture log;
    EXPECT_FALSE(CronMatches(bad, t)) << bad;
    EXPECT_TRUE(log.Has({"WARN", "scheduler: invalid cron expression"})) << bad;
  }
}

TEST(CronMatches, AnEarlierMismatchEndsTheCheckBeforeABadField) {
  {
    // At 03:06 the minute 5 already fails, so the bad hour "x" is not looked at and nothing is
    // logged. At 03:05 the minute passes and the same expression warns. A bad field is thus
    // reported only once the fields before it match.
    LogCapture log;
    EXPECT_FALSE(CronMatches("5 x * * *", LocalTime(2024, 3, 4, 3, 6)));
    EXPECT_TRUE(log.Lines().empty());
  }
  LogCapture log;
  EXPECT_FALSE(CronMatches("5 x * * *", LocalTime(2024, 3, 4, 3, 5)));
  EXPECT_TRUE(log.Has({"scheduler: invalid cron field", "field=x", "position=1"}));
}

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() {
    db_ = std::move(*Database::Open(dir_.Path("quenlark.db")));
    EXPECT_TRUE(autoMigrate(*db_));
  }

  // Returns the id that the insert stored in the record; the tests use it to find the row again
  // and to match log lines.
  int64_t Add(const std::string& action, const std::string& cron, bool active = true) {
    Schedule s{.action = action, .cronExpr = cron, .isActive = active};
    EXPECT_TRUE(InsertRecord(*db_, s));
    // A false flag takes the column default on insert; set it afterwards.
    if (!active) {
      EXPECT_TRUE(db_->Exec("UPDATE schedules SET is_active = ? WHERE id = ?", {ToSql(false), ToSql(s.id)}));
    }
    return s.id;
  }

  // False covers three situations: the query failed, the row does not exist, or its last run is
  // still NULL.
  bool HasLastRun(int64_t id) {
    auto row = SelectRecord<Schedule>(*db_, "WHERE id = ?", {ToSql(id)});
    return row && *row && (*row)->lastRunAt.has_value();
  }

  // Members are destroyed in reverse order, so the database goes before the directory that holds
  // its file, and the log capture goes last.
  LogCapture log_;
  TempDir dir_;
  std::unique_ptr<Database> db_;
  RecordingRunner runner_;
};

TEST_F(SchedulerTest, TickRunsMatchingSchedulesInOrderAndRecordsTheirRun) {
  const int64_t reboot = Add("reboot", "0 3 * * *");
  const int64_t backup = Add("backup", "0 3 * * *");
  const int64_t other = Add("reboot", "30 2 * * 0");
  const int64_t unknown = Add("shutdown", "0 3 * * *");
  Add("reboot", "0 3 * * *", /*active=*/false);
  runner_.OnPrefix("reboot", "", "exit status 1");

  // An interval of one hour keeps the scheduler's own timer out of the way; the ticks that count
  // are the direct Tick() calls with a chosen time.
  Scheduler scheduler(*db_, runner_, std::chrono::hours(1));
  std::stop_source stop;
  stop.request_stop();  // load, then return at once
  ASSERT_TRUE(scheduler.Start(stop.get_token()));
  // Five rows were added, one of them inactive, so four are loaded.
  EXPECT_EQ(scheduler.Loaded().size(), 4u);
  EXPECT_TRUE(log_.Has({"scheduler: loaded schedules", "count=4"}));

  // Monday 03:00 matches the active "0 3 * * *" rows; "30 2 * * 0" wants Sunday 02:30 and must
  // stay without a run.
  scheduler.Tick(AsInstant(LocalTime(2024, 3, 4, 3, 0)));
  // A single command in total: the backup and the unknown action run none, and the inactive reboot
  // adds no second line.
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"reboot"});
  EXPECT_TRUE(log_.Has({"ERROR", "scheduler: reboot failed", "id=" + std::to_string(reboot)}));
  EXPECT_TRUE(log_.Has({"scheduler: backup action triggered (placeholder)", "id=" + std::to_string(backup)}));
  EXPECT_TRUE(log_.Has({"WARN", "scheduler: unknown action", "action=shutdown"}));
  EXPECT_TRUE(HasLastRun(reboot));   // recorded although the reboot failed
  EXPECT_TRUE(HasLastRun(backup));
  EXPECT_TRUE(HasLastRun(unknown));
  EXPECT_FALSE(HasLastRun(other));
}

// The owner's changes apply at the next tick, without a restart.
TEST_F(SchedulerTest, ScheduleChangesTakeEffectAtTheNextTick) {
  Scheduler scheduler(*db_, runner_, std::chrono::hours(1));
  std::stop_source stop;
  stop.request_stop();
  ASSERT_TRUE(scheduler.Start(stop.get_token()));
  const auto three = AsInstant(LocalTime(2024, 3, 4, 3, 0));

  // The table was empty when Start() loaded it, so this row can run only if Tick() reads the table
  // again.
  const int64_t added = Add("reboot", "0 3 * * *");
  scheduler.Tick(three);
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"reboot"}) << "added after the start";

  ASSERT_TRUE(db_->Exec("UPDATE schedules SET is_active = ? WHERE id = ?", {ToSql(false), ToSql(added)}));
  // The runner keeps its earlier commands, so a count that stays at 1 means this tick ran nothing.
  scheduler.Tick(three);
  EXPECT_EQ(runner_.Lines().size(), 1u) << "switched off";

  // The flag is switched back on in the same update, so that only the new time can explain why the
  // tick at 03:00 does nothing.
  ASSERT_TRUE(db_->Exec("UPDATE schedules SET is_active = ?, cron_expr = ? WHERE id = ?",
                        {ToSql(true), ToSql("30 4 * * *"), ToSql(added)}));
  scheduler.Tick(three);
  EXPECT_EQ(runner_.Lines().size(), 1u) << "moved to another time";
  scheduler.Tick(AsInstant(LocalTime(2024, 3, 4, 4, 30)));
  EXPECT_EQ(runner_.Lines().size(), 2u) << "at its new time";

  ASSERT_TRUE(db_->Exec("DELETE FROM schedules WHERE id = ?", {ToSql(added)}));
  scheduler.Tick(AsInstant(LocalTime(2024, 3, 4, 4, 30)));
  EXPECT_EQ(runner_.Lines().size(), 2u) << "deleted";

  // A failed read keeps the last list.
  Add("reboot", "30 4 * * *");
  // An emptied table would be a successful read of no schedules. Taking the table away makes the
  // query itself fail.
  ASSERT_TRUE(db_->Exec("ALTER TABLE schedules RENAME TO schedules_away"));
  scheduler.Tick(AsInstant(LocalTime(2024, 3, 4, 4, 30)));
  EXPECT_TRUE(log_.Has({"WARN", "scheduler: failed to reload schedules, using the last ones"}));
}

TEST_F(SchedulerTest, StopsOnTheStopSignalOrTheRootCancellation) {
  {
    Scheduler scheduler(*db_, runner_, std::chrono::hours(1));
    std::stop_source root;
    ASSERT_TRUE(scheduler.Start(root.get_token()));
    scheduler.Stop();
    // Looked for without waiting, so the line must be logged by the time Stop() returns.
    EXPECT_TRUE(log_.Has({"scheduler: stopped"}));
  }
  Scheduler scheduler(*db_, runner_, std::chrono::hours(1));
  std::stop_source root;
  ASSERT_TRUE(scheduler.Start(root.get_token()));
  root.request_stop();
  // Cancelling through the token does not wait for the scheduler, unlike Stop(), so the test has
  // to poll for the line.
  testing::WaitUntil([&] { return log_.Contains("scheduler: context cancelled, stopping"); }, "the stop to end the ticks");
}

TEST_F(SchedulerTest, TicksRunOnTheInterval) {
  // Matches at any minute, so the result does not depend on when the test runs.
  Add("reboot", "* * * * *");
  Scheduler scheduler(*db_, runner_, std::chrono::milliseconds(10));
  std::stop_source root;
  ASSERT_TRUE(scheduler.Start(root.get_token()));
  // Two runs show that the timer repeats and does not fire just once.
  testing::WaitUntil([&] { return runner_.Lines().size() >= 2; }, "two ticks to run the reboot");
  scheduler.Stop();
}

// A failed first load makes Start() fail, whereas a failed reload in Tick() is a warning.
TEST_F(SchedulerTest, ALoadFailureIsReturned) {
  ASSERT_TRUE(db_->Exec("DROP TABLE schedules"));
  Scheduler scheduler(*db_, runner_, std::chrono::hours(1));
  // A default-constructed token has no stop source, so it can never ask for a stop.
  auto started = scheduler.Start(std::stop_token());
  ASSERT_FALSE(started);
  // rfind with position 0 is a prefix test; the text after the prefix is left open.
  EXPECT_EQ(started.error().message().rfind("scheduler: load schedules: ", 0), 0u) << started.error().message();
}

}  // namespace
}  // namespace quenlark::maintenance
