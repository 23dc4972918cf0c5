/*
 * Runs SQL on one SQLite file through a bounded pool of connections, and copies or checks whole
 * database files. The calls on Database go through With to a Connection, which prepares, binds and
 * steps a statement and tallies commits in countCommit. Acquire and Release share idle_ and open_
 * under mu_, and a thread waits there when the limit is reached. Statements that fail on a
 * Connection are both printed and returned as errors. CopyDatabase and CheckDatabaseIntegrity open
 * connections of their own and don't touch the pool.
 */
#include "core/database.h"

#include <sqlite3.h>

#include <cstdio>

namespace quenlark {
namespace {

std::string SqliteError(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

// The database layer reports failed statements on standard output.
void ReportFailure(std::string_view sql, std::string_view error) {
  std::string line = "sqlite: ";
  line += error;
  line += " [";
  line += sql;
  line += "]\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(stmt_); }
  sqlite3_stmt** out() { return &stmt_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

Result<void> Bind(sqlite3* db, std::string_view sql, const SqlParams& params, Stmt& stmt) {
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] goes to index 1. A value beyond the
    // statement's last placeholder makes the bind fail.
    const int index = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            rc = sqlite3_bind_null(stmt.get(), index);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            rc = sqlite3_bind_int64(stmt.get(), index, v);
          } else if constexpr (std::is_same_v<T, double>) {
            rc = sqlite3_bind_double(stmt.get(), index, v);
          } else {
            rc = sqlite3_bind_text(stmt.get(), index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
          }
        },
        params[i]);
    if (rc != SQLITE_OK) {
      std::string err = SqliteError(db);
      ReportFailure(sql, err);
      return Fail(err);
    }
  }
  return {};
}

Result<void> Prepare(sqlite3* db, std::string_view sql, const SqlParams& params, Stmt& stmt) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), stmt.out(), nullptr) != SQLITE_OK) {
    std::string err = SqliteError(db);
    ReportFailure(sql, err);
    return Fail(err);
  }
  return Bind(db, sql, params, stmt);
}

Result<void> RunSteps(sqlite3* db, std::string_view sql, Stmt& stmt, const std::function<bool(const Row&)>* on_row) {
  while (true) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return {};
    if (rc == SQLITE_ROW) {
      // Stopping early counts as success. The Row reads the live statement, so it is good only
      // during the callback.
      if (on_row != nullptr && !(*on_row)(Row(stmt.get()))) return {};
      continue;
    }
    std::string err = SqliteError(db);
    ReportFailure(sql, err);
    return Fail(err);
  }
}

}  // namespace

SqlValue ToSql(int64_t v) { return v; }
SqlValue ToSql(int v) { return int64_t{v}; }
SqlValue ToSql(double v) { return v; }
SqlValue ToSql(bool v) { return int64_t{v ? 1 : 0}; }
SqlValue ToSql(std::string v) { return v; }
// Without this overload a string literal would convert to bool and be stored as 1.
SqlValue ToSql(const char* v) { return std::string(v); }
SqlValue ToSql(std::string_view v) { return std::string(v); }
SqlValue ToSql(const Time& v) { return v.DbText(); }
SqlValue ToSql(std::nullptr_t) { return nullptr; }

bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Row::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Row::Real(int col) const { return sqlite3_column_double(stmt_, col); }
// SQLite has no boolean type: numbers are true unless 0, and text only in the spellings listed, so
// "yes" is false. NULL reads as 0 and gives false.
bool Row::Bool(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_TEXT) {
    const std::string t = Text(col);
    return t == "1" || t == "true" || t == "TRUE" || t == "True" || t == "t" || t == "T";
  }
  return sqlite3_column_int64(stmt_, col) != 0;
}
std::string Row::Text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return "";
  // sqlite3_column_bytes is asked after sqlite3_column_text because it then gives the length of
  // the converted text. Using it keeps zero bytes inside the value.
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}
Time Row::TimeAt(int col) const {
  if (IsNull(col)) return Time();
  auto t = Time::Parse(Text(col));
  return t ? *t : Time();
}
std::optional<int64_t> Row::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}
std::optional<Time> Row::OptTime(int col) const {
  if (IsNull(col)) return std::nullopt;
  return TimeAt(col);
}
SqlValue Row::Value(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return Int(col);
    case SQLITE_FLOAT: return Real(col);
    default: return Text(col);
  }
}
int Row::ColumnCount() const { return sqlite3_column_count(stmt_); }
std::string Row::ColumnName(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name != nullptr ? name : "";
}

bool IsStorageFailure(int sqlite_code) {
  // The low byte is the primary code: 266, a failed read, becomes 10, SQLITE_IOERR. Busy and
  // constraint errors don't count as storage failures.
  switch (sqlite_code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return false;
  }
}

void Connection::countCommit(bool succeeded) {
  if (tally_ == nullptr) return;
  if (!succeeded) {
    // Inside a transaction too: its COMMIT will not be made.
    const int code = sqlite3_errcode(db_);
    if (IsStorageFailure(code)) tally_->storageFailure.store(code, std::memory_order_release);
  }
  // A failed statement outside a transaction may still have committed
  // part of its work (ExecEach's earlier rows): counted all the same.
  if (sqlite3_get_autocommit(db_) == 0) return;
  // Autocommit is off inside a transaction, so BEGIN, three inserts and COMMIT add one. ROLLBACK
  // adds one as well, and so does a read sent through Exec outside a transaction, so a higher
  // count means that the file may have changed.
  tally_->commits.fetch_add(1, std::memory_order_release);
}

Result<int64_t> Connection::Exec(std::string_view sql, const SqlParams& params) {
  auto ran = [&]() -> Result<void> {
    Stmt stmt;
    QL_CHECK(Prepare(db_, sql, params, stmt));
    return RunSteps(db_, sql, stmt, nullptr);
  }();
  countCommit(ran.has_value());
  QL_CHECK(ran);
  // SQLite keeps this count from the last INSERT, UPDATE or DELETE, so after any other statement
  // it says nothing about that statement.
  return static_cast<int64_t>(sqlite3_changes(db_));
}

Result<int64_t> Connection::ExecEach(std::string_view sql, std::span<const SqlParams> rows) {
  if (rows.empty()) return int64_t{0};
  int64_t changed = 0;
  // Outside a transaction each row commits by itself: the rows before a
  // failing one are counted too.
  auto ran = [&]() -> Result<void> {
    Stmt stmt;
    QL_CHECK(Prepare(db_, sql, rows.front(), stmt));
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) {
        // A stepped statement must be reset before it takes new values. The reset keeps the old
        // bindings, so each row has to supply the full set or the previous row's value is used
        // again.
        sqlite3_reset(stmt.get());
        QL_CHECK(Bind(db_, sql, rows[i], stmt));
      }
      QL_CHECK(RunSteps(db_, sql, stmt, nullptr));
      changed += sqlite3_changes(db_);
    }
    return {};
  }();
  countCommit(ran.has_value());
  QL_CHECK(ran);
  return changed;
}

Result<void> Connection::Query(std::string_view sql, const SqlParams& params,
                               const std::function<bool(const Row&)>& on_row) {
  bool writes = false;
  // A statement that writes (RETURNING) commits when it is finalized, even
  // when on_row stopped early.
  auto ran = [&]() -> Result<void> {
    Stmt stmt;
    QL_CHECK(Prepare(db_, sql, params, stmt));
    writes = sqlite3_stmt_readonly(stmt.get()) == 0;
    return RunSteps(db_, sql, stmt, &on_row);
  }();
  if (writes) countCommit(ran.has_value());
  return ran;
}

Result<std::optional<SqlValue>> Connection::QueryValue(std::string_view sql, const SqlParams& params) {
  std::optional<SqlValue> value;
  // An empty optional means no row; a row holding NULL gives an optional with a null value inside.
  QL_CHECK(Query(sql, params, [&](const Row& row) {
    value = row.Value(0);
    return false;
  }));
  return value;
}

// The id belongs to this connection: ask on the one that made the insert, inside the same
// transaction or With call.
int64_t Connection::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

Result<std::unique_ptr<Database>> Database::Open(const std::string& path, size_t max_connections) {
  std::unique_ptr<Database> db(new Database(path, max_connections == 0 ? 1 : max_connections));
  auto first = db->OpenConnection();
  if (!first) return Wrap("open database", first.error());
  // The journal mode is a property of the file: check it once.
  Connection c(*first);
  std::string mode;
  (void)c.Query("PRAGMA journal_mode", {}, [&](const Row& row) {
    mode = row.Text(0);
    return false;
  });
  if (mode != "wal") (void)c.Exec("PRAGMA journal_mode=WAL");
  {
    MutexLock lock(db->mu_);
    db->idle_.push_back(*first);
    db->open_ = 1;
  }
  return db;
}

Database::~Database() { Close(); }

Result<sqlite3*> Database::OpenConnection() const {
  sqlite3* raw = nullptr;
  // NOMUTEX leaves locking to the caller: a connection may serve only one thread at a time, which
  // the pool arranges by taking it off idle_ while it is lent.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path_.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
    std::string err = SqliteError(raw);
    sqlite3_close_v2(raw);
    return Fail(err);
  }
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_extended_result_codes(raw, 0);
  Connection c(raw);
  // The setting belongs to the connection, not the file, so each new one has to turn it on.
  if (auto ok = c.Exec("PRAGMA foreign_keys = ON"); !ok) {
    sqlite3_close_v2(raw);
    return std::unexpected(ok.error());
  }
  // Touch the schema so an unreadable or non-database file fails here.
  if (auto ok = c.Exec("SELECT count(*) FROM sqlite_master"); !ok) {
    sqlite3_close_v2(raw);
    return std::unexpected(ok.error());
  }
  return raw;
}

Result<sqlite3*> Database::Acquire() {
  {
    MutexLock lock(mu_);
    while (idle_.empty() && open_ >= max_connections_) released_.wait(mu_);
    if (!idle_.empty()) {
      sqlite3* db = idle_.back();
      idle_.pop_back();
      return db;
    }
    // The slot is taken before the lock is dropped, so the slow open runs outside the lock and the
    // limit still holds: once 3 of 4 becomes 4 of 4, the next thread to find none idle waits.
    ++open_;
  }
  auto opened = OpenConnection();
  if (!opened) {
    MutexLock lock(mu_);
    // Gives the slot back and wakes a waiter, who would otherwise sleep on although it could now
    // open one.
    --open_;
    released_.notify_one();
  }
  return opened;
}

void Database::Release(sqlite3* db) {
  MutexLock lock(mu_);
  idle_.push_back(db);
  released_.notify_one();
}

void Database::Close() {
  MutexLock lock(mu_);
  for (sqlite3* db : idle_) sqlite3_close_v2(db);
  // Lent connections aren't closed and stay counted: with 3 open and 2 idle, open_ becomes 1.
  open_ -= idle_.size();
  idle_.clear();
}

Result<int64_t> Database::Exec(std::string_view sql, const SqlParams& params) {
  return With([&](Connection& c) { return c.Exec(sql, params); });
}

Result<void> Database::Query(std::string_view sql, const SqlParams& params,
                             const std::function<bool(const Row&)>& on_row) {
  return With([&](Connection& c) { return c.Query(sql, params, on_row); });
}

Result<std::optional<SqlValue>> Database::QueryValue(std::string_view sql, const SqlParams& params) {
  return With([&](Connection& c) { return c.QueryValue(sql, params); });
}

Result<void> Database::Transaction(const std::function<Result<void>(Connection&)>& fn) {
  return With([&](Connection& c) -> Result<void> {
    // IMMEDIATE takes the write lock up front, so two writers wait on the
    // busy time-out instead of deadlocking on a lock upgrade.
    QL_CHECK(c.Exec("BEGIN IMMEDIATE"));
    // fn must run its statements on c. A call on the Database would use another connection,
    // outside this transaction, and its writes would wait for the lock held here.
    auto result = fn(c);
    if (result) {
      // A failed COMMIT can leave the transaction open; turning it into a failed result leads to
      // the ROLLBACK below, so the connection doesn't go back mid-transaction.
      if (auto committed = c.Exec("COMMIT"); !committed) result = std::unexpected(committed.error());
    }
    // SQLite may already have rolled back by itself after some errors; this then fails, and the
    // first error is the one returned.
    if (!result) (void)c.Exec("ROLLBACK");
    return result;
  });
}

// Gives an SQL expression, not a value: the first ten characters, which are the day in text that
// starts with YYYY-MM-DD.
std::string LocalDateOf(std::string_view column) { return "substr(" + std::string(column) + ", 1, 10)"; }

namespace {

// A connection outside any pool, for whole-file operations.
struct RawConnection {
  sqlite3* db = nullptr;
  ~RawConnection() { sqlite3_close_v2(db); }
};

Result<void> OpenRaw(const std::string& path, int flags, RawConnection& out) {
  if (sqlite3_open_v2(path.c_str(), &out.db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    return Fail("open " + path + ": " + SqliteError(out.db));
  }
  sqlite3_busy_timeout(out.db, 5000);
  return {};
}

}  // namespace

Result<void> CopyDatabase(const std::string& from, const std::string& to) {
  RawConnection source;
  RawConnection target;
  QL_CHECK_WRAP("copy database", OpenRaw(from, SQLITE_OPEN_READWRITE, source));
  QL_CHECK_WRAP("copy database", OpenRaw(to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, target));
  sqlite3_backup* backup = sqlite3_backup_init(target.db, "main", source.db, "main");
  if (backup == nullptr) return Fail("copy database: " + SqliteError(target.db));
  // All pages in one step: one read transaction on the source, so the copy
  // is a single snapshot. A writer holding a lock makes it wait and retry.
  int rc = SQLITE_OK;
  for (int tries = 0; tries < 100; ++tries) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    sqlite3_sleep(50);
  }
  // Needed after a failure too: it frees the backup and undoes a half-made copy. It must come
  // before the connections are closed.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return Fail("copy database: " + std::string(sqlite3_errstr(rc)));
  return {};
}

Result<std::string> CheckDatabaseIntegrity(const std::string& path) {
  RawConnection conn;
  // Read-write: a database with a write-ahead log is replayed on opening.
  QL_CHECK(OpenRaw(path, SQLITE_OPEN_READWRITE, conn));
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn.db, "PRAGMA integrity_check(5)", -1, &stmt, nullptr) != SQLITE_OK) {
    // SQLite opens a file without reading it, so one that isn't a database gets past OpenRaw and
    // fails here or in the loop.
    return Fail("check " + path + ": " + SqliteError(conn.db), ErrorKind::kCorrupt);
  }
  std::string found;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (!found.empty()) found += "; ";
    found += text != nullptr ? text : "";
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return Fail("check " + path + ": " + SqliteError(conn.db), ErrorKind::kCorrupt);
  // A database without findings gives the one row "ok", not an empty text; otherwise up to five
  // findings are joined with "; ". A Fail means that the check itself couldn't finish.
  return found;
}

}  // namespace quenlark
