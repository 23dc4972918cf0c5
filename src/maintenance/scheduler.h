// The owner's recurring maintenance actions (a nightly reboot, say): the
// active rows of the schedules table, loaded once when the scheduler starts,
// checked against the local time once a minute.
//
// A cron expression has exactly five fields (minute, hour, day of month,
// month, day of week with 0 = Sunday); each is "*" or a decimal integer
// (sign and leading zeros allowed). Lists, ranges, steps and names are
// invalid fields; numbers out of range are valid and never match.
//
// Actions: "reboot" runs `reboot` through the runner (production: RunCmd's
// runner, 30-second limit) and waits for it; "backup" only logs a
// placeholder line; anything else is logged as unknown. After a matched
// schedule's action, whatever its outcome, its row's last_run_at is set.
//
// Local time is the process's zone (core/time_zone.h): a change of the
// machine's zone moves the schedules at the next tick.
//
// Thread-safety: Start and Stop on one thread; the ticks run on the
// scheduler's own thread; Tick may be called from any thread. mu_
// (reader/writer) guards the loaded list: the load takes it for writing, each
// tick holds it for reading for the whole pass, actions included.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/database.h"
#include "core/periodic_task.h"
#include "core/records.h"
#include "core/result.h"
#include "core/thread_annotations.h"

namespace quenlark::maintenance {

// True when `expr` matches the broken-down local time. Logs Warn
// "scheduler: invalid cron expression" (not five fields) or "scheduler:
// invalid cron field" (a field reached that is neither "*" nor a number);
// fields are checked in order and the first mismatch ends the check.
bool CronMatches(std::string_view expr, const std::tm& local);

// The current instant, as the loop reads it at each tick.
using SchedulerClock = std::function<std::chrono::system_clock::time_point()>;

class Scheduler {
 public:
  // `interval` is the tick period (production: 60 seconds); the first tick
  // comes one interval after the start. `now` is read at each tick of Start.
  Scheduler(Database& db, CommandRunner& runner, std::chrono::milliseconds interval,
            SchedulerClock now = [] { return std::chrono::system_clock::now(); });

  // Loads the active schedules, then ticks on a thread of its own until
  // `stop` is requested (Info "scheduler: context cancelled, stopping") or
  // Stop() is called (Info "scheduler: stopped"). Error "scheduler: load
  // schedules: <cause>" when the load fails (no thread). Call once.
  [[nodiscard]] Result<void> Start(std::stop_token stop) QL_EXCLUDES(mu_);

  // Ends the ticks and waits for a running one; the destructor does too.
  void Stop();

  // Reloads the active schedules (keeping the last list when that fails),
  // then one pass over them at the instant `now` (broken down in the local
  // zone; also the time recorded as a schedule's last run). Start calls it
  // on every tick with the clock's instant.
  void Tick(std::chrono::system_clock::time_point now) QL_EXCLUDES(mu_);

  // A copy of the loaded list.
  std::vector<Schedule> Loaded() const QL_EXCLUDES(mu_);

 private:
  [[nodiscard]] Result<void> load() QL_EXCLUDES(mu_);
  void runAction(const Schedule& schedule) QL_REQUIRES_SHARED(mu_);

  Database& db_;
  CommandRunner& runner_;
  const std::chrono::milliseconds interval_;
  const SchedulerClock now_;

  mutable SharedMutex mu_;
  std::vector<Schedule> schedules_ QL_GUARDED_BY(mu_);

  // Last: it stops before the members its ticks use go away.
  PeriodicTask task_;
};

}  // namespace quenlark::maintenance
