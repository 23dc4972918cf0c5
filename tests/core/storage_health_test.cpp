// The data card's health: the verdict from free space, the read-only flag
// and the database's refused writes; recovery only after a real write; one
// log line per change; the facts read from a real tmpfs.
#include "core/storage_health.h"

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sys/stat.h>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace quenlark {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The threshold in bytes, shared by the table and the fixture: 4096 free is ok, 4095 is full.
constexpr uint64_t kMin = 4096;

// Each row joins free space, the read-only flag and the last SQLite code into one verdict. Signs
// of a read-only card win over a lack of space, and codes that concern a single statement, such as
// a constraint or a busy database, leave the state ok.
TEST(JudgeStorage, FromFactsAndTheLastRefusedWrite) {
  struct Case {
    std::optional<uint64_t> free;
    bool readOnly;
    int failure;
    StorageState want;
  } cases[] = {
      {1 << 20, false, 0, StorageState::kOk},
      {kMin, false, 0, StorageState::kOk},  // exactly the threshold is enough
      {kMin - 1, false, 0, StorageState::kFull},
      {0, false, 0, StorageState::kFull},
      {std::nullopt, false, 0, StorageState::kOk},  // unreadable facts alone change nothing
      {1 << 20, true, 0, StorageState::kReadOnly},
      {0, true, 0, StorageState::kReadOnly},  // read-only wins over full
      {1 << 20, false, SQLITE_FULL, StorageState::kFull},
      {1 << 20, false, SQLITE_READONLY, StorageState::kReadOnly},
      {1 << 20, false, SQLITE_IOERR, StorageState::kReadOnly},
      {1 << 20, false, SQLITE_IOERR_WRITE, StorageState::kReadOnly},  // extended codes count by their class
      {1 << 20, false, SQLITE_CANTOPEN, StorageState::kReadOnly},
      {0, false, SQLITE_READONLY, StorageState::kReadOnly},
      {1 << 20, false, SQLITE_CONSTRAINT, StorageState::kOk},  // a refused row is not the card's fault
      {1 << 20, false, SQLITE_BUSY, StorageState::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "free=" << c.free.value_or(~0ull) << " ro=" << c.readOnly
                                      << " failure=" << c.failure);
    EXPECT_EQ(JudgeStorage({.freeBytes = c.free, .readOnly = c.readOnly}, c.failure, kMin), c.want);
  }
  // SQLite keeps the primary code in the low byte of an extended one: SQLITE_IOERR_FSYNC is 1034,
  // and 1034 & 0xff is 10, SQLITE_IOERR. The unique constraint belongs to the constraint class and
  // does not count.
  EXPECT_TRUE(IsStorageFailure(SQLITE_IOERR_FSYNC));
  EXPECT_FALSE(IsStorageFailure(SQLITE_CONSTRAINT_UNIQUE));
}

TEST(StorageStatusJson, NamesTheStateForTheDashboard) {
  // The dashboard reads these key names and the spelling "read-only", so they are part of its
  // interface.
  EXPECT_EQ(ToJson(StorageStatus{.state = StorageState::kReadOnly, .freeBytes = 7, .message = "m"}).dump(),
            R"({"freeBytes":7,"message":"m","state":"read-only"})");
  EXPECT_EQ(StorageStateName(StorageState::kFull), "full");
  EXPECT_EQ(StorageStateName(StorageState::kOk), "ok");
  EXPECT_TRUE(StorageMessage(StorageState::kOk).empty());
  EXPECT_FALSE(StorageMessage(StorageState::kFull).empty());
}

// A real SQLite file on one connection, so connection settings reach every
// statement; the filesystem's facts are the test's to set.
class StorageHealthTest : public ::testing::Test {
 protected:
  StorageHealthTest() {
    auto opened = Database::Open(dir_.Path("quenlark.db"), 1);
    // A constructor cannot use ASSERT macros, since they return; throwing keeps the test from
    // running on a null database.
    if (!opened) throw std::runtime_error(opened.error().message());
    db_ = std::move(*opened);
    EXPECT_TRUE(db_->Exec("CREATE TABLE sales (id INTEGER PRIMARY KEY, note TEXT)").has_value());
    EXPECT_TRUE(db_->Exec("INSERT INTO sales (note) VALUES ('before')").has_value());
    // The callback reads facts_ anew each time it is called, so a test changes the filesystem's
    // state by assigning to that member.
    health_ = std::make_unique<StorageHealth>(
        *db_, StorageHealth::Options{.dataDir = dir_.Path(), .minFreeBytes = kMin, .facts = [this](const std::string&) {
                                       return facts_;
                                     }});
  }
  // The 8192-byte note makes the insert need new pages. A short one could fit into a page the
  // table already has and would slip under the page cap of the full-disk test.
  Result<int64_t> Sale() { return db_->Exec("INSERT INTO sales (note) VALUES (?)", {ToSql(std::string(8192, 'x'))}); }
  size_t Count(std::string_view text) {
    const auto lines = log_.Lines();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  // Order matters here: members are destroyed in reverse, so health_ goes before the facts and the
  // database it uses, and the database closes before its directory is removed.
  LogCapture log_;
  TempDir dir_;
  std::unique_ptr<Database> db_;
  StorageFacts facts_{.freeBytes = 1 << 30, .readOnly = false};
  std::unique_ptr<StorageHealth> health_;
};

TEST_F(StorageHealthTest, ARefusedWriteHoldsUntilARealWriteCommits) {
  EXPECT_EQ(health_->Check().state, StorageState::kOk);
  // query_only makes SQLite refuse writes with SQLITE_READONLY while facts_ still reports a
  // healthy disk, so only the remembered code can give the state away.
  ASSERT_TRUE(db_->Exec("PRAGMA query_only = 1").has_value());
  ASSERT_FALSE(Sale().has_value());
  EXPECT_EQ(db_->StorageFailure(), SQLITE_READONLY);
  // The filesystem looks fine, but the write it tries is refused too.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(health_->Check().state, StorageState::kReadOnly);
    EXPECT_FALSE(health_->AcceptsPurchases());
  }
  // Three checks in the same state give one warning: the log follows changes, not checks.
  EXPECT_EQ(Count("WARN storage: the data directory cannot take writes"), 1u) << log_.All();
  EXPECT_EQ(health_->Current().message, StorageMessage(StorageState::kReadOnly));

  ASSERT_TRUE(db_->Exec("PRAGMA query_only = 0").has_value());
  // The write that Check tries now commits, which clears the remembered failure. The second check
  // finds nothing changed and must not log again.
  EXPECT_EQ(health_->Check().state, StorageState::kOk);
  EXPECT_EQ(health_->Check().state, StorageState::kOk);
  EXPECT_EQ(db_->StorageFailure(), 0);
  EXPECT_TRUE(health_->AcceptsPurchases());
  EXPECT_EQ(Count("INFO storage: the data directory takes writes again"), 1u) << log_.All();
  EXPECT_TRUE(Sale().has_value());
}

TEST_F(StorageHealthTest, AFullDiskIsNotProbedUntilSpaceReturns) {
  // The file may not grow: SQLite's own "database or disk is full".
  auto pages = db_->QueryValue("PRAGMA page_count");
  // The outer test is for a failed query, the inner one for a missing value; hence the double
  // dereference below.
  ASSERT_TRUE(pages && *pages);
  // Capping the file at its present page count makes the next insert that needs a page fail.
  ASSERT_TRUE(db_->Exec("PRAGMA max_page_count = " + std::to_string(std::get<int64_t>(**pages))).has_value());
  ASSERT_FALSE(Sale().has_value());
  EXPECT_EQ(db_->StorageFailure(), SQLITE_FULL);

  facts_.freeBytes = 10;
  // An unchanged commit count is the proof that Check made no write of its own.
  const uint64_t commits = db_->Commits();
  StorageStatus status = health_->Check();
  EXPECT_EQ(status.state, StorageState::kFull);
  EXPECT_EQ(status.freeBytes, 10u);
  EXPECT_EQ(db_->Commits(), commits) << "no write tried while the card is full";

  facts_.freeBytes = 1 << 30;
  // Both causes have to go: with space back but the cap still in place, the write that Check tries
  // could be refused again.
  ASSERT_TRUE(db_->Exec("PRAGMA max_page_count = 100000").has_value());
  EXPECT_EQ(health_->Check().state, StorageState::kOk);
  ASSERT_TRUE(Sale().has_value());
  auto rows = db_->QueryValue("SELECT COUNT(*) FROM sales");
  ASSERT_TRUE(rows && *rows);
  // The refused sale left no row, and neither did the write Check tried: one from the constructor
  // plus one now makes 2.
  EXPECT_EQ(std::get<int64_t>(**rows), 2) << "the row before and the one after";
}

TEST_F(StorageHealthTest, TheMonitorChecksAndCallsBackOnlyWhileOk) {
  // Both are atomic because the monitor uses them while the test thread reads or sets them.
  std::atomic<uint64_t> free_bytes{0};
  std::atomic<int> calls{0};
  std::stop_source stop;
  // Replaces the fixture's object, which was never started, with one that checks every 5 ms.
  health_ = std::make_unique<StorageHealth>(
      *db_, StorageHealth::Options{.dataDir = dir_.Path(),
                                   .minFreeBytes = kMin,
                                   .interval = std::chrono::milliseconds(5),
                                   .facts = [&](const std::string&) {
                                     return StorageFacts{.freeBytes = free_bytes.load()};
                                   }});
  health_->Start(stop.get_token(), [&] { ++calls; });
  testing::WaitUntil([&] { return health_->Current().state == StorageState::kFull; }, "the full state");
  EXPECT_EQ(calls.load(), 0);
  free_bytes = 1 << 20;
  testing::WaitUntil([&] { return calls.load() > 0; }, "a call back once ok");
  EXPECT_TRUE(health_->AcceptsPurchases());
  stop.request_stop();
  // Join has to come before the end of the test, because the callbacks hold references to
  // free_bytes and calls, which live on this stack.
  health_->Join();
}

// statvfs of a real filesystem: a tiny tmpfs in a mount namespace of a
// child process, full, then remounted read-only.
TEST(ReadStorageFacts, SeesAFullAndAReadOnlyTmpfs) {
  TempDir dir;
  const std::string mnt = dir.Path("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  // The child's readings come back through this pipe, since after fork it has its own copy of the
  // memory.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it never returns into the test runner. The
  // code tells where it stopped: 2 for the mounts, 3 for the remount, 4 for the write to the pipe.
  if (child == 0) {
    ::close(fds[0]);
    uint64_t out[6] = {};
    // Making the tree private first keeps the new tmpfs out of the parent's namespace, where
    // shared mounts would otherwise pass it on.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
      ::_exit(2);
    }
    StorageFacts empty = ReadStorageFacts(mnt);
    const int fd = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    char zeros[4096] = {};
    // 256 KiB takes 64 writes of 4096 bytes; then write fails for lack of space and the loop ends.
    while (::write(fd, zeros, sizeof zeros) > 0) {
    }
    ::close(fd);
    StorageFacts full = ReadStorageFacts(mnt);
    // The filler has to be closed by now: Linux refuses a read-only remount while a file on it is
    // open for writing.
    if (::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) ::_exit(3);
    StorageFacts ro = ReadStorageFacts(mnt);
    // Three pairs of free bytes and flag, for empty, full and read-only. An unreadable size
    // becomes the largest number, so it cannot pass for 0.
    out[0] = empty.freeBytes.value_or(~0ull);
    out[1] = empty.readOnly;
    out[2] = full.freeBytes.value_or(~0ull);
    out[3] = full.readOnly;
    out[4] = ro.freeBytes.value_or(~0ull);
    out[5] = ro.readOnly;
    ::_exit(::write(fds[1], out, sizeof out) == sizeof out ? 0 : 4);
  }
  ::close(fds[1]);
  uint64_t got[6] = {};
  // With the parent's write end closed, this returns 0 if the child exits without writing, instead
  // of waiting forever.
  const ssize_t n = ::read(fds[0], got, sizeof got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // Checked before the byte count, so a child that failed to mount is reported with its cause.
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not make its tmpfs (root needed)";
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got[0], 256u * 1024);
  EXPECT_EQ(got[1], 0u);
  EXPECT_EQ(got[2], 0u);
  EXPECT_EQ(got[3], 0u);
  EXPECT_EQ(got[5], 1u);
  EXPECT_EQ(JudgeStorage({.freeBytes = got[0], .readOnly = got[1] != 0}, 0, kMin), StorageState::kOk);
  EXPECT_EQ(JudgeStorage({.freeBytes = got[2], .readOnly = got[3] != 0}, 0, kMin), StorageState::kFull);
  // The filler is still there, so this also shows read-only winning over full on a real
  // filesystem.
  EXPECT_EQ(JudgeStorage({.freeBytes = got[4], .readOnly = got[5] != 0}, 0, kMin), StorageState::kReadOnly);
}

}  // namespace
}  // namespace quenlark
