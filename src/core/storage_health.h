// Whether the data directory can take writes now: the card may fill up
// (logs, a big backup) or be remounted read-only by the kernel after an
// error. New purchases are refused while it cannot, so that no sale is
// taken that could not be stored; running sessions go on regardless.
//
// The state is cheap to read (a copy under a mutex) and current to within
// one check interval: each Check looks at the filesystem (statvfs: free
// bytes for unprivileged writers, the read-only flag) and at the last
// write the database saw refused by the storage. A refused write stays
// the verdict until the filesystem looks healthy again and a real write (a
// rewrite of the schema's user_version, only made in that case, never per
// request) commits. A change of state is logged once: Warn when it goes
// bad, Info when it recovers.
//
// Thread-safety: every method may be called from any thread; Check calls
// do not overlap (the monitor thread's own mutex), Current never waits for
// a check's filesystem call or write.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/json_text.h"
#include "core/periodic_task.h"
#include "core/thread_annotations.h"

namespace quenlark {

enum class StorageState { kOk, kFull, kReadOnly };

// "ok", "full", "read-only".
std::string_view StorageStateName(StorageState state);

// The customers' answer while purchases are refused.
inline constexpr std::string_view kPurchasesRefusedMessage =
    "This machine cannot take payments right now. Please tell the shop owner.";

// What one look at the data directory's filesystem found; nullopt free
// bytes when it could not be read.
struct StorageFacts {
  std::optional<uint64_t> freeBytes;
  bool readOnly = false;
};

// statvfs of `dir`: f_bavail * f_frsize, and ST_RDONLY.
StorageFacts ReadStorageFacts(const std::string& dir);

// The verdict from the facts and the last storage failure the database saw
// (a SQLite result code, 0 for none): read-only when the filesystem says so
// or a write was refused as read-only or failed with an I/O error; full
// when fewer than `min_free_bytes` are free or a write found the disk full.
// Unreadable facts alone change nothing.
StorageState JudgeStorage(const StorageFacts& facts, int storage_failure, uint64_t min_free_bytes);

// The owner's sentence for a state ("" for ok).
std::string_view StorageMessage(StorageState state);

struct StorageStatus {
  StorageState state = StorageState::kOk;
  uint64_t freeBytes = 0;
  std::string message;
};

// {"state", "freeBytes", "message"}, sorted.
Json ToJson(const StorageStatus& status);

class StorageHealth {
 public:
  struct Options {
    std::string dataDir;
    // Below this the card counts as full: a sale, its session and the
    // write-ahead log's growth need room well above one page.
    uint64_t minFreeBytes = 4 * 1024 * 1024;
    std::chrono::steady_clock::duration interval = std::chrono::seconds(3);
    std::function<StorageFacts(const std::string& dir)> facts = ReadStorageFacts;
  };

  StorageHealth(Database& db, Options options);
  ~StorageHealth();  // stops and joins the monitor thread
  StorageHealth(const StorageHealth&) = delete;
  StorageHealth& operator=(const StorageHealth&) = delete;

  // The verdict of the last check (ok before the first).
  StorageStatus Current() const QL_EXCLUDES(mu_);
  bool AcceptsPurchases() const { return Current().state == StorageState::kOk; }

  // One check now; returns its verdict.
  StorageStatus Check() QL_EXCLUDES(mu_, checkMu_);

  // Checks at once, then every interval on a thread of its own until `stop`
  // fires (or Join); after each check that finds the storage ok, calls
  // `while_ok` on that thread (the place to store what was held back while
  // it was not). Start once, from the thread that later calls Join.
  void Start(std::stop_token stop, std::function<void()> while_ok);
  // Stops the thread and waits for it.
  void Join();

 private:
  // Whether a real write commits now; clears the database's failure if so.
  bool writesAgain(int failure);

  Database& db_;
  const Options options_;
  Mutex checkMu_;
  // Taken inside a check to publish its verdict, never the other way round.
  mutable Mutex mu_ QL_ACQUIRED_AFTER(checkMu_);
  StorageStatus status_ QL_GUARDED_BY(mu_);
  PeriodicTask task_;
};

}  // namespace quenlark
