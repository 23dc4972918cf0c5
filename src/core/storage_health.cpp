/*
 * Judges whether the data directory can take writes, from filesystem facts and the database's last
 * storage failure. Check gathers both, may try a real write to clear an old failure, publishes the
 * verdict for Current and logs a change of state. Start repeats Check on the periodic task, and
 * the destructor stops that task.
 */
#include "core/storage_health.h"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include "core/logger.h"

namespace quenlark {

std::string_view StorageStateName(StorageState state) {
  switch (state) {
    case StorageState::kFull: return "full";
    case StorageState::kReadOnly: return "read-only";
    case StorageState::kOk: break;
  }
  return "ok";
}

StorageFacts ReadStorageFacts(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return {};
  // Widened before multiplying, so the product does not overflow where the statvfs fields are 32
  // bits wide.
  return {.freeBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize, .readOnly = (fs.f_flag & ST_RDONLY) != 0};
}

StorageState JudgeStorage(const StorageFacts& facts, int storage_failure, uint64_t min_free_bytes) {
  // The low byte of an extended SQLite code is its primary code: SQLITE_IOERR_WRITE, 778, becomes
  // 10, SQLITE_IOERR.
  const int failure = storage_failure & 0xff;
  // Tested before the free space, so a card that is both full and read-only is reported as
  // read-only.
  if (facts.readOnly || failure == SQLITE_READONLY || failure == SQLITE_IOERR || failure == SQLITE_CANTOPEN) {
    return StorageState::kReadOnly;
  }
  if (failure == SQLITE_FULL || (facts.freeBytes && *facts.freeBytes < min_free_bytes)) return StorageState::kFull;
  return StorageState::kOk;
}

std::string_view StorageMessage(StorageState state) {
  switch (state) {
    case StorageState::kFull:
      return "The memory card is full, so new sales cannot be saved and customers cannot buy time. Running "
             "sessions go on. Free some space (old backups, logs); purchases open again by themselves.";
    case StorageState::kReadOnly:
      return "The memory card cannot be written (read-only or failing), so customers cannot buy time. Running "
             "sessions go on. Check or replace the card; purchases open again by themselves once it can be "
             "written.";
    case StorageState::kOk: break;
  }
  return "";
}

Json ToJson(const StorageStatus& status) {
  return SortedDict(
      {{"state", StorageStateName(status.state)}, {"freeBytes", status.freeBytes}, {"message", status.message}});
}

StorageHealth::StorageHealth(Database& db, Options options) : db_(db), options_(std::move(options)) {}

StorageHealth::~StorageHealth() { Join(); }

StorageStatus StorageHealth::Current() const {
  MutexLock lock(mu_);
  return status_;
}

// The failure is passed on to ClearStorageFailure, naming the one this write has disproved.
bool StorageHealth::writesAgain(int failure) {
  // The header's user_version rewritten with its own value: a page really
  // goes to the write-ahead log, and nothing changes.
  auto written = db_.Transaction([](Connection& conn) -> Result<void> {
    auto version = QL_TRY(conn.QueryValue("PRAGMA user_version"));
    const int64_t* number = version ? std::get_if<int64_t>(&*version) : nullptr;
    QL_CHECK(conn.Exec("PRAGMA user_version = " + std::to_string(number != nullptr ? *number : 0)));
    return {};
  });
  if (!written) return false;
  db_.ClearStorageFailure(failure);
  return true;
}

StorageStatus StorageHealth::Check() {
  MutexLock checking(checkMu_);
  const StorageFacts facts = options_.facts(options_.dataDir);
  int failure = db_.StorageFailure();
  // Judged with failure 0 to ask about the filesystem alone. The write comes last in the
  // condition, so it is tried only when a failure is recorded and the filesystem looks healthy.
  if (failure != 0 && JudgeStorage(facts, 0, options_.minFreeBytes) == StorageState::kOk && writesAgain(failure)) {
    failure = 0;
  }
  const StorageState state = JudgeStorage(facts, failure, options_.minFreeBytes);
  StorageStatus next{.state = state, .freeBytes = facts.freeBytes.value_or(0), .message = std::string(StorageMessage(state))};
  StorageState before;
  {
    // Held just for the exchange, so Current does not wait for the filesystem call or the write
    // above.
    MutexLock lock(mu_);
    before = status_.state;
    status_ = next;
  }
  if (state != before) {
    if (state == StorageState::kOk) {
      DefaultLog().Info("storage: the data directory takes writes again, purchases open",
                        {{"freeBytes", next.freeBytes}, {"dir", options_.dataDir}});
    } else {
      DefaultLog().Warn("storage: the data directory cannot take writes, new purchases refused",
                        {{"state", StorageStateName(state)},
                         {"freeBytes", next.freeBytes},
                         {"dir", options_.dataDir},
                         {"sqliteCode", failure}});
    }
  }
  return next;
}

void StorageHealth::Start(std::stop_token stop, std::function<void()> while_ok) {
  // A first due time of now makes the first check immediate.
  task_.Start(std::move(stop), std::chrono::steady_clock::now(),
              [this, while_ok = std::move(while_ok)]() -> std::optional<std::chrono::steady_clock::time_point> {
                if (Check().state == StorageState::kOk && while_ok) while_ok();
                // Counted from the end of the check and of while_ok, so slow runs push the next
                // one back instead of piling up.
                return std::chrono::steady_clock::now() + options_.interval;
              });
}

void StorageHealth::Join() { task_.Stop(); }

}  // namespace quenlark
