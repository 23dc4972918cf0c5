// The SQLite database: a pool of connections that all carry the connection
// settings (WAL journal, foreign keys on, 5000 ms busy time-out), statements
// with bound parameters only, and transactions.
//
// Thread-safety: Database is safe for use from every thread; each call
// borrows a connection from the pool for its duration. A Connection (and the
// statements prepared on it) belongs to one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/thread_annotations.h"
#include "core/time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quenlark {

// A bound parameter or a stored value.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

// Conversions used when binding parameters.
SqlValue ToSql(int64_t v);
SqlValue ToSql(int v);
SqlValue ToSql(double v);
SqlValue ToSql(bool v);
SqlValue ToSql(std::string v);
SqlValue ToSql(const char* v);
SqlValue ToSql(std::string_view v);
SqlValue ToSql(const Time& v);
SqlValue ToSql(std::nullptr_t);
template <class T>
SqlValue ToSql(const std::optional<T>& v) {
  return v ? ToSql(*v) : SqlValue(nullptr);
}

using SqlParams = std::vector<SqlValue>;

// A row of a running query: typed reads of its columns by index.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Real(int col) const;
  bool Bool(int col) const;
  std::string Text(int col) const;
  // A stored date-time; the zero time when NULL or unreadable.
  Time TimeAt(int col) const;
  std::optional<int64_t> OptInt(int col) const;
  std::optional<Time> OptTime(int col) const;
  SqlValue Value(int col) const;
  int ColumnCount() const;
  std::string ColumnName(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

// What a Database counts of the writes made through its connections: the
// commits, and the SQLite result code of the last write that failed for want
// of storage (SQLITE_FULL, SQLITE_READONLY, SQLITE_IOERR, SQLITE_CANTOPEN;
// 0 until then, and again once cleared by ClearStorageFailure).
struct WriteTally {
  std::atomic<uint64_t> commits{0};
  std::atomic<int> storageFailure{0};
};

// Whether a SQLite result code (primary or extended) says the storage
// refused a write: the disk is full, read-only or failing.
bool IsStorageFailure(int sqlite_code);

class Connection {
 public:
  // `tally`, when given, counts the commits made through this connection
  // and keeps its last storage failure (Database::Commits,
  // Database::StorageFailure).
  explicit Connection(sqlite3* db, WriteTally* tally = nullptr) : db_(db), tally_(tally) {}

  // Runs a statement; returns the number of rows it changed.
  [[nodiscard]] Result<int64_t> Exec(std::string_view sql, const SqlParams& params = {});
  // Runs one statement once per parameter row, prepared once (the cheap way
  // to write many rows in a transaction); stops at the first failing row.
  // Returns the rows changed in all.
  [[nodiscard]] Result<int64_t> ExecEach(std::string_view sql, std::span<const SqlParams> rows);
  // Runs a query and calls on_row for each row; on_row may stop early by
  // returning false (or return void to read every row).
  [[nodiscard]] Result<void> Query(std::string_view sql, const SqlParams& params,
                                   const std::function<bool(const Row&)>& on_row);
  // The first column of the first row, or nullopt when there is no row.
  [[nodiscard]] Result<std::optional<SqlValue>> QueryValue(std::string_view sql, const SqlParams& params = {});
  int64_t LastInsertId() const;
  sqlite3* raw() const { return db_; }

 private:
  // After a statement that may have written has finished: outside a
  // transaction it has committed (COMMIT itself included) when it succeeded.
  void countCommit(bool succeeded);

  sqlite3* db_;
  WriteTally* tally_;
};

class Database {
 public:
  // Opens (creating) the file with the connection settings, switching the
  // journal to WAL when it is not. Error: "open database: %w".
  [[nodiscard]] static Result<std::unique_ptr<Database>> Open(const std::string& path, size_t max_connections = 8);
  ~Database();

  const std::string& path() const { return path_; }

  // Borrows a connection for fn's duration.
  template <class F>
  auto With(F&& fn) -> decltype(fn(std::declval<Connection&>())) {
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    struct Return {
      Database* db;
      sqlite3* raw;
      ~Return() { db->Release(raw); }
    } give_back{this, *conn};
    Connection c(*conn, &tally_);
    return fn(c);
  }

  // How many commits have been made through this object, counted after each
  // has taken place. A result read after taking the count reflects every
  // commit that count includes, so it stays current while Commits() returns
  // the same: cheap reads can be kept until the data may have changed.
  uint64_t Commits() const { return tally_.commits.load(std::memory_order_acquire); }

  // The SQLite result code of the last write that failed because the
  // storage refused it (see WriteTally), or 0. Cheap: one atomic read. An
  // empty commit proves nothing about the storage, so only a caller that
  // has seen a real write commit clears it: ClearStorageFailure(code) with
  // the code it read before that write, leaving a newer failure in place.
  int StorageFailure() const { return tally_.storageFailure.load(std::memory_order_acquire); }
  void ClearStorageFailure(int seen) { tally_.storageFailure.compare_exchange_strong(seen, 0); }

  [[nodiscard]] Result<int64_t> Exec(std::string_view sql, const SqlParams& params = {});
  [[nodiscard]] Result<void> Query(std::string_view sql, const SqlParams& params,
                                   const std::function<bool(const Row&)>& on_row);
  [[nodiscard]] Result<std::optional<SqlValue>> QueryValue(std::string_view sql, const SqlParams& params = {});

  // Runs fn inside BEGIN IMMEDIATE ... COMMIT on one connection; an error
  // from fn (or from COMMIT) rolls back and is returned.
  [[nodiscard]] Result<void> Transaction(const std::function<Result<void>(Connection&)>& fn);

  // Closes every idle connection; later calls reopen as needed.
  void Close();

 private:
  Database(std::string path, size_t max_connections) : path_(std::move(path)), max_connections_(max_connections) {}
  Result<sqlite3*> Acquire() QL_EXCLUDES(mu_);
  void Release(sqlite3* db) QL_EXCLUDES(mu_);
  Result<sqlite3*> OpenConnection() const;

  std::string path_;
  size_t max_connections_;
  Mutex mu_;
  CondVar released_;
  std::vector<sqlite3*> idle_ QL_GUARDED_BY(mu_);
  size_t open_ QL_GUARDED_BY(mu_) = 0;
  WriteTally tally_;
};

// SQL for the stored local calendar date (YYYY-MM-DD) of a date-time column.
// Date-times are stored as local time with their offset, and SQLite's DATE()
// would convert them to UTC first, moving early-morning rows to the previous
// day; the first ten characters are the local date as stored.
std::string LocalDateOf(std::string_view column);

// Copies the database at `from` into the database at `to` (created when
// missing, replaced whole when present) with SQLite's online backup: the
// copy is one consistent snapshot even while other connections write to
// `from`, and connections open on `to` see the new content as one change.
// Errors: "copy database: <cause>".
[[nodiscard]] Result<void> CopyDatabase(const std::string& from, const std::string& to);

// "ok", or what SQLite's integrity check found wrong (its first lines), for
// the database file at `path`. Errors: the file cannot be opened or read.
[[nodiscard]] Result<std::string> CheckDatabaseIntegrity(const std::string& path);

}  // namespace quenlark
