// The real binary across restarts with saved sessions: what a power cut
// (kill -9, then a time off simulated by moving the stored times back) does
// to the customers' time under each of the owner's choices, and a stop
// signal in the middle of restoring a thousand sessions. The test process
// moves into a private network and mount namespace first (root needed).
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/database.h"
#include "core/record_store.h"
#include "core/schema.h"
#include "sessions/session_manager.h"
#include "support/binary_child.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace quenlark {
namespace {

using testing::BinaryChild;
using testing::TempDir;

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << "restart tests need root: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    if (::access("/opt", F_OK) == 0) {
      ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
    }
    // The LAN the configuration names, so the firewall and shaping are built as on a board.
    ASSERT_EQ(std::system("ip link set lo up && ip link add eth1 type veth peer name eth1-peer && "
                          "ip link set eth1 up && ip link set eth1-peer up"),
              0);
  }
};
[[maybe_unused]] const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

constexpr unsigned short kPort = 3000;

class RestartTest : public ::testing::Test {
 protected:
  RestartTest() { config_ = dir_.Write("config/quenlark.json", R"({"admin": {"secret": "s3cret"}})"); }

  std::unique_ptr<BinaryChild> Start() {
    return std::make_unique<BinaryChild>(
        QUENLARK_BINARY, dir_,
        std::vector<std::string>{"QUENLARK_CONFIG=" + config_, "QUENLARK_DB_DIR=" + dir_.Path("data"),
                                 "QUENLARK_BASE_DIR=" + dir_.Path(),
                                 "PATH=" + dir_.Path("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"});
  }
  // Waits until /api/health answers 200 (true) or the child ends (false).
  static bool WaitServing(BinaryChild& child) {
    while (child.Running()) {
      if (testing::TrySendHttp(kPort, {.path = "/api/health"}).status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits for the child to end, at most `limit`; -1 when it did not.
  static int WaitExit(BinaryChild& child, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (child.Running()) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return child.Wait();
  }

  std::unique_ptr<Database> OpenDb() {
    auto db = Database::Open(dir_.Path("data/quenlark.db"));
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }

  // A first run makes the database; then `count` phones get `secs` each,
  // as a purchase would store them, and the owner's power-cut choice.
  void SaveSessions(int count, int32_t secs, std::string_view power_cut) {
    {
      auto child = Start();
      ASSERT_TRUE(WaitServing(*child));
      child->Signal(SIGTERM);
      ASSERT_EQ(child->Wait(), 0);
    }
    auto db = OpenDb();
    ASSERT_TRUE(db);
    ASSERT_TRUE(SetSetting(*db, kPowerCutSetting, power_cut, "general"));
    const Time now = Time::Now();
    auto stored = db->Transaction([&](Connection& conn) -> Result<void> {
      for (int i = 0; i < count; ++i) {
        char mac[24];
        std::snprintf(mac, sizeof mac, "AA:00:00:00:%02X:%02X", (i / 256) & 0xff, i % 256);
        const std::string ip = "10.0." + std::to_string(1 + i / 200) + "." + std::to_string(10 + i % 200);
        Client client{.mac = mac, .ipAddress = ip};
        QL_CHECK(InsertRecord(conn, client, now));
        Session row{.clientId = client.id, .mac = mac, .ipAddress = ip, .type = "coin", .startedAt = now,
                    .expiresAt = now.AddSeconds(secs), .remainingSecs = secs, .isActive = true};
        QL_CHECK(InsertRecord(conn, row, now));
      }
      return WriteClockMark(conn, now);
    });
    ASSERT_TRUE(stored) << stored.error().message();
    db->Close();
  }

  // Every stored time of the sessions and the clock mark, `secs` earlier:
  // the machine then looks as if it had been off that long (or, with a
  // negative count, as if its clock were behind).
  void MoveStoredTimesBack(int64_t secs) {
    auto db = OpenDb();
    ASSERT_TRUE(db);
    auto moved = db->Transaction([&](Connection& conn) -> Result<void> {
      std::vector<SqlParams> rows;
      QL_CHECK(conn.Query("SELECT id, started_at, expires_at, updated_at FROM sessions", {}, [&](const Row& r) {
        rows.push_back({ToSql(r.TimeAt(1).AddSeconds(-secs)), ToSql(r.TimeAt(2).AddSeconds(-secs)),
                        ToSql(r.TimeAt(3).AddSeconds(-secs)), ToSql(r.Int(0))});
        return true;
      }));
      QL_CHECK(conn.ExecEach("UPDATE sessions SET started_at = ?, expires_at = ?, updated_at = ? WHERE id = ?", rows));
      auto mark = QL_TRY(conn.QueryValue("SELECT value FROM settings WHERE key = ?",
                                         {ToSql(std::string_view(kClockMarkSetting))}));
      if (!mark || !std::holds_alternative<std::string>(*mark)) return Fail("no clock mark");
      return WriteClockMark(conn, QL_TRY(Time::Parse(std::get<std::string>(*mark))).AddSeconds(-secs));
    });
    ASSERT_TRUE(moved) << moved.error().message();
    db->Close();
  }

  // Seconds left of each active session, stored.
  std::vector<int64_t> StoredRemaining() {
    std::vector<int64_t> out;
    auto db = OpenDb();
    if (!db) return out;
    EXPECT_TRUE(db->Query("SELECT remaining_secs FROM sessions WHERE is_active = 1 ORDER BY id", {}, [&](const Row& r) {
      out.push_back(r.Int(0));
      return true;
    }));
    db->Close();
    return out;
  }

  std::string ErrorLog() const {
    std::ifstream in(dir_.Path("stderr.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir dir_;
  std::string config_;
};

struct PowerCutCase {
  const char* name;
  const char* setting;
  int64_t moved_back;  // seconds the stored times move back while off
  int64_t expected;    // seconds left afterwards, of the 10800 bought
  friend void PrintTo(const PowerCutCase& c, std::ostream* os) { *os << c.name; }
};

class PowerCutProcessTest : public RestartTest, public ::testing::WithParamInterface<PowerCutCase> {};

TEST_P(PowerCutProcessTest, KillNineThenTimeOff) {
  const PowerCutCase& c = GetParam();
  SaveSessions(3, 10800, c.setting);
  {
    auto child = Start();
    ASSERT_TRUE(WaitServing(*child));
    child->Signal(SIGKILL);
    child->Wait();
  }
  MoveStoredTimesBack(c.moved_back);
  auto child = Start();
  ASSERT_TRUE(WaitServing(*child));
  child->Signal(SIGTERM);
  ASSERT_EQ(child->Wait(), 0);

  const std::vector<int64_t> remaining = StoredRemaining();
  ASSERT_EQ(remaining.size(), 3u);
  for (int64_t left : remaining) {
    // The seconds the two runs themselves took are the only difference.
    EXPECT_LE(left, c.expected);
    EXPECT_GE(left, c.expected - 30);
  }
  EXPECT_EQ(ErrorLog().find("clock is behind") != std::string::npos, c.moved_back < 0);
}

INSTANTIATE_TEST_SUITE_P(Choices, PowerCutProcessTest,
                         ::testing::Values(PowerCutCase{"TimeKeepsRunning", "runs", 7200, 3600},
                                           PowerCutCase{"TimeStops", "stops", 7200, 10800},
                                           PowerCutCase{"ClockADayBehind", "runs", -86400, 10800}),
                         [](const ::testing::TestParamInfo<PowerCutCase>& info) { return std::string(info.param.name); });

// A conntrack that answers the restore's listing of flows only after `hold`,
// recording that it began, and a tc that records the lines of every batch
// it is given.
void InstallTools(const TempDir& dir, const std::string& hold) {
  dir.Write("bin/conntrack",
            "#!/bin/sh\nif [ \"$1\" = -L ]; then echo $$ > " + dir.Path("conntrack.pid") + "; " + hold +
                "; fi\nexec /usr/sbin/conntrack \"$@\"\n",
            0755);
  dir.Write("bin/tc",
            "#!/bin/sh\nfor a; do last=$a; done\nif [ -f \"$last\" ]; then wc -l < \"$last\" >> " +
                dir.Path("tc-batches") + "; fi\nexec /usr/sbin/tc \"$@\"\n",
            0755);
}

std::vector<int> BatchSizes(const TempDir& dir) {
  std::ifstream in(dir.Path("tc-batches"));
  std::vector<int> sizes;
  for (int n; in >> n;) sizes.push_back(n);
  return sizes;
}

bool WaitForFile(BinaryChild& child, const std::string& path) {
  while (child.Running()) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class StopDuringRestoreTest : public RestartTest {
 protected:
  // A thousand saved sessions, a start whose flow listing takes `hold`, and
  // SIGTERM as soon as that listing began. The exit status (-1: none within a minute).
  int StopDuringRestore(const std::string& hold) {
    SaveSessions(1000, 3600, "");
    InstallTools(dir_, hold);
    child_ = Start();
    EXPECT_TRUE(WaitForFile(*child_, dir_.Path("conntrack.pid")));
    child_->Signal(SIGTERM);
    return WaitExit(*child_, std::chrono::seconds(60));
  }
  // Every session still active with the time it had.
  void ExpectAllSaved() {
    const std::vector<int64_t> remaining = StoredRemaining();
    ASSERT_EQ(remaining.size(), 1000u);
    for (int64_t left : remaining) ASSERT_GE(left, 3600 - 30);
  }
  std::unique_ptr<BinaryChild> child_;
};

// SIGTERM while the flows of a thousand restored phones are being looked up:
// the restore ends there (their shaping is never sent), the process stops
// in order, and every session is saved as it was.
TEST_F(StopDuringRestoreTest, EndsTheRestoreAtTheNextStep) {
  const int status = StopDuringRestore("sleep 2");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(child_->MainLog().back()["msg"], "server stopped");
  EXPECT_NE(ErrorLog().find("session_manager: restore stopped"), std::string::npos);
  for (int lines : BatchSizes(dir_)) EXPECT_LT(lines, 1000) << "the restore's shaping batch ran";
  ExpectAllSaved();
}

// A tool that never returns cannot hold the stop: the process exits within
// its grace, and nothing stored is lost.
TEST_F(StopDuringRestoreTest, WhileAToolHangsExitsWithinTheGrace) {
  const int status = StopDuringRestore("exec sleep 600");
  // The hung tool outlives the process; it is the test's to end.
  std::ifstream pid_file(dir_.Path("conntrack.pid"));
  if (pid_t tool = 0; pid_file >> tool && tool > 0) ::kill(tool, SIGKILL);
  ASSERT_EQ(status, 0);
  EXPECT_NE(ErrorLog().find("start-up did not stop in time, exiting"), std::string::npos);
  ExpectAllSaved();
}

}  // namespace
}  // namespace quenlark
