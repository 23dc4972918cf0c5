/*
 * Runs stored actions when the local clock fits their cron expression. Start loads the active
 * rows, then has task_ call Tick once per interval; Tick reloads the rows, breaks the instant down
 * into local time, tests each schedule with CronMatches and hands the matches to runAction.
 * Threads share schedules_: load replaces it under the writer lock, Loaded and Tick read it under
 * the reader lock.
 */
#include "maintenance/scheduler.h"

#include <array>
#include <utility>

#include "core/logger.h"
#include "core/number.h"
#include "core/record_store.h"
#include "core/time.h"
#include "maintenance/file_util.h"

namespace quenlark::maintenance {

namespace {

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t pos = 0;
  while ((pos = text.find_first_not_of(kSpace, pos)) != std::string_view::npos) {
    const size_t end = text.find_first_of(kSpace, pos);
    fields.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    // After the last field end can be npos; the next search then starts past the text and finds
    // nothing, which ends the loop.
    pos = end;
  }
  return fields;
}

}  // namespace

bool CronMatches(std::string_view expr, const std::tm& local) {
  const auto fields = SplitFields(expr);
  if (fields.size() != 5) {
    DefaultLog().Warn("scheduler: invalid cron expression", {{"expr", expr}});
    return false;
  }
  // In the order of the expression's fields. tm_mon counts from 0 but the expression's month from
  // 1, hence the + 1.
  const std::array<int64_t, 5> values = {local.tm_min, local.tm_hour, local.tm_mday, local.tm_mon + 1,
                                         local.tm_wday};
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == "*") continue;
    const auto number = ParseInteger(fields[i]);
    if (!number) {
      DefaultLog().Warn("scheduler: invalid cron field",
                        {{"field", fields[i]}, {"position", static_cast<int64_t>(i)}, {"expr", expr}});
      return false;
    }
    // All five fields must fit, day of month and day of week together: "0 3 1 * 0" matches 03:00
    // on the 1st only when that is a Sunday.
    if (*number != values[i]) return false;
  }
  return true;
}

Scheduler::Scheduler(Database& db, CommandRunner& runner, std::chrono::milliseconds interval, SchedulerClock now)
    : db_(db), runner_(runner), interval_(interval), now_(std::move(now)) {}

Result<void> Scheduler::load() {
  // The query runs before the lock is taken, so a slow database does not hold up readers.
  auto rows = SelectRecords<Schedule>(db_, "WHERE is_active = ?", {ToSql(true)});
  if (!rows) return Wrap("scheduler: load schedules", rows.error());
  WriterLock lock(mu_);
  schedules_ = std::move(*rows);
  return {};
}

std::vector<Schedule> Scheduler::Loaded() const {
  ReaderLock lock(mu_);
  return schedules_;
}

Result<void> Scheduler::Start(std::stop_token stop) {
  const Logger& log = DefaultLog();
  log.Info("scheduler: starting, loading schedules from DB");
  QL_CHECK(load());
  log.Info("scheduler: loaded schedules", {{"count", static_cast<int64_t>(Loaded().size())}});

  const auto first = std::chrono::steady_clock::now() + interval_;
  task_.Start(
      stop, first,
      [this, next = first]() mutable -> std::optional<std::chrono::steady_clock::time_point> {
        Tick(now_());
        // Ticks missed while an action ran are not made up.
        const auto now = std::chrono::steady_clock::now();
        // Keeps to the grid set by the first tick: with a 60-second interval, a tick due at 60
        // that ends at 190 steps past 120 and 180 to 240. interval_ must be above zero, or the
        // loop would not end.
        do next += interval_;
        while (next <= now);
        return next;
      },
      [stop] {
        DefaultLog().Info(stop.stop_requested() ? "scheduler: context cancelled, stopping" : "scheduler: stopped");
      });
  return {};
}

void Scheduler::Stop() { task_.Stop(); }

void Scheduler::Tick(std::chrono::system_clock::time_point now) {
  // Read again each tick, so that a schedule added, changed, switched or
  // deleted takes effect at the next minute; a failed read keeps the last list.
  if (auto loaded = load(); !loaded) {
    DefaultLog().Warn("scheduler: failed to reload schedules, using the last ones",
                      {{"error", loaded.error().message()}});
  }
  // Broken down at each tick, in the zone the machine is set to now.
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&secs, &local);
  const Time ran_at = Time::FromSysTime(now);

  // Taken only after load has returned: load needs the same mutex for writing and would deadlock
  // under this lock.
  ReaderLock lock(mu_);
  for (const auto& schedule : schedules_) {
    if (!CronMatches(schedule.cronExpr, local)) continue;
    DefaultLog().Info("scheduler: cron matched, executing action",
                      {{"id", schedule.id}, {"action", schedule.action}, {"cron", schedule.cronExpr}});
    // The lock stays held here because schedule refers into schedules_; a load from another thread
    // waits until the pass is over.
    runAction(schedule);
    // Recorded only; a failed update is of no consequence.
    (void)db_.Exec("UPDATE schedules SET last_run_at = ? WHERE id = ?", {ToSql(ran_at), ToSql(schedule.id)});
  }
}

void Scheduler::runAction(const Schedule& schedule) {
  const Logger& log = DefaultLog();
  // The text is compared exactly, so "Reboot" would count as unknown.
  if (schedule.action == "reboot") {
    log.Info("scheduler: executing reboot", {{"id", schedule.id}});
    if (auto ran = runner_.Run("reboot", {}); !ran) {
      log.Error("scheduler: reboot failed", {{"id", schedule.id}, {"error", ran.error().message()}});
    }
  } else if (schedule.action == "backup") {
    log.Info("scheduler: backup action triggered (placeholder)", {{"id", schedule.id}});
  } else {
    log.Warn("scheduler: unknown action", {{"action", schedule.action}, {"id", schedule.id}});
  }
}

}  // namespace quenlark::maintenance
