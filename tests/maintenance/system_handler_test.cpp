// The system endpoints called directly with web::Request/Response: logs,
// reboot, factory reset, backup and restore over a temporary installation
// directory. No real reboot ever runs: commands go to a RecordingRunner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/config.h"
#include "core/database.h"
#include "core/schema.h"
#include "maintenance/backup_archive.h"
#include "maintenance/fixtures.h"
#include "maintenance/system_handler.h"
#include "maintenance/system_ops.h"
#include "network/access_lists.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "web/http.h"

namespace quenlark::maintenance {
namespace {

using testing::LogCapture;
using testing::MakeTarGz;
using testing::ReadTarGz;
using testing::RecordingRunner;
using testing::TarItem;
using testing::TempDir;
namespace fs = std::filesystem;

class StringWriter final : public web::BodyWriter {
 public:
  Result<void> Write(std::string_view bytes) override {
    if (fail_after_ && out.size() >= *fail_after_) return Fail("client went away");
    out.append(bytes);
    return {};
  }
  std::string out;
  std::optional<size_t> fail_after_;
};

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class SystemHandlerTest : public ::testing::Test {
 protected:
  SystemHandlerTest() {
    fs::create_directories(install_);
    config_ = std::move(*Config::ReadFile(tmp_.Write("config.json", "{}")));
  }

  SystemHandler& handler() {
    if (!handler_) {
      handler_ = std::make_unique<SystemHandler>(
          SystemHandlerOptions{.version = "1.1.0",
                               .install_dir = install_,
                               .database_file = install_ + "/data/quenlark.db",
                               .setup_code_file = install_ + "/config/setup-code",
                               .temp_dir = tmp_.Path(),
                               .host = {tmp_.Path("uptime"), tmp_.Path("meminfo"), tmp_.Path("temp")}},
          *config_, runner_);
    }
    return *handler_;
  }

  web::Response Call(void (SystemHandler::*op)(web::Request&, web::Response&), web::Request req = {}) {
    web::Response res;
    (handler().*op)(req, res);
    handler().WaitForTasks();
    return res;
  }

  web::Response RestoreRaw(std::string body) {
    web::Request req;
    req.method = "POST";
    req.body = std::move(body);
    return Call(&SystemHandler::Restore, std::move(req));
  }

  std::string BackupBytes() {
    web::Response res = Call(&SystemHandler::Backup);
    StringWriter writer;
    EXPECT_TRUE(res.stream());
    res.stream()(writer);
    return writer.out;
  }

  std::string In(const std::string& rel) const { return install_ + "/" + rel; }

  LogCapture log_;
  TempDir tmp_;
  const std::string install_ = tmp_.Path("quenlark");
  RecordingRunner runner_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<SystemHandler> handler_;
};

Json Body(const web::Response& res) { return Json::parse(res.body); }

// A real database of this system at `path` holding one rate labelled `label`.
void MakeDatabase(const std::string& path, const std::string& label) {
  fs::create_directories(fs::path(path).parent_path());
  auto db = Database::Open(path);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(autoMigrate(**db));
  ASSERT_TRUE((*db)->Exec("INSERT INTO timer_rates (amount_pesos, duration_mins, promo_label) VALUES (5, 60, ?)", {ToSql(label)}));
  (*db)->Close();
}

// The labels of the rates in `db`.
std::vector<std::string> RateLabels(Database& db) {
  std::vector<std::string> labels;
  EXPECT_TRUE(db.Query("SELECT promo_label FROM timer_rates ORDER BY id", {}, [&](const Row& row) {
    labels.push_back(row.Text(0));
    return true;
  }));
  return labels;
}

std::string ArchivedFile(const std::string& archive, std::string_view name) {
  for (const auto& item : ReadTarGz(archive)) {
    if (item.name == name) return item.content;
  }
  return "<absent>";
}

TEST_F(SystemHandlerTest, LogsComeFromLogreadWithTheLinesAsGiven) {
  runner_.OnPrefix("logread", "line one\nline two\n");
  web::Response res = Call(&SystemHandler::SystemLogs);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"lines\":\"100\",\"logs\":\"line one\\nline two\\n\"}\n");

  runner_.Clear();
  web::Request req;
  req.raw_query = "lines=20";
  res = Call(&SystemHandler::SystemLogs, req);
  EXPECT_EQ(Body(res)["lines"], "20");
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"logread -l 20"});
}

// The value reaches logread or journalctl as an argument: anything but a
// plain number is refused before a command runs.
TEST_F(SystemHandlerTest, LogLinesMustBeAPlainNumber) {
  runner_.OnPrefix("logread", "x\n");
  for (const char* query : {"lines=--vacuum-time=1s", "lines=-5", "lines=0", "lines=10001", "lines=1e3",
                            "lines=12%20", "lines=999999999999"}) {
    web::Request req;
    req.raw_query = query;
    web::Response res = Call(&SystemHandler::SystemLogs, req);
    EXPECT_EQ(res.status, 400) << query;
    EXPECT_EQ(Body(res)["error"], "lines must be a number from 1 to 10000") << query;
  }
  EXPECT_TRUE(runner_.Lines().empty());
  web::Request req;
  req.raw_query = "lines=10000";
  EXPECT_EQ(Call(&SystemHandler::SystemLogs, req).status, 200);
}

TEST_F(SystemHandlerTest, LogsFallBackToJournalctlThenFail) {
  runner_.OnPrefix("logread", "", "executable file not found");
  runner_.OnPrefix("journalctl", "from journal\n");
  web::Response res = Call(&SystemHandler::SystemLogs);
  EXPECT_EQ(Body(res)["logs"], "from journal\n");
  EXPECT_EQ(runner_.Lines(), (std::vector<std::string>{"logread -l 100", "journalctl -n 100 --no-pager -u quenlark"}));

  RecordingRunner failing;
  failing.OnPrefix("", "", "exit status 1");
  SystemHandler broken({.install_dir = install_}, *config_, failing);
  web::Request req;
  web::Response failed;
  broken.SystemLogs(req, failed);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"failed to read logs\"}\n");
  EXPECT_TRUE(log_.Has({"WARN", "system: failed to read logs", "journalctl"}));
}

TEST_F(SystemHandlerTest, RebootAnswersThenRunsReboot) {
  runner_.OnPrefix("reboot", "", "exit status 1");
  web::Response res = Call(&SystemHandler::Reboot);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"message\":\"rebooting...\",\"success\":\"true\"}\n");
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"reboot"});
  EXPECT_TRUE(log_.Has({"WARN", "system: reboot requested"}));
  EXPECT_TRUE(log_.Has({"ERROR", "system: reboot failed", "exit status 1"}));
}

TEST_F(SystemHandlerTest, FactoryResetRefusalsAndTheirTexts) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {{"", "invalid request body"},
               {"[]", "invalid request body"},
               {"{\"confirm\": \"yes\"}", "invalid request body"},
               {"{\"confirm\": false}", "confirmation required; send {\"confirm\": true}"},
               {"{}", "confirmation required; send {\"confirm\": true}"}};
  for (const auto& c : cases) {
    web::Request req;
    req.body = c.body;
    web::Response res = Call(&SystemHandler::FactoryReset, req);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(Body(res)["error"], c.error) << c.body;
  }
  EXPECT_EQ(std::string("confirmation required; send {\"confirm\": true}").size(), 45u);
  EXPECT_TRUE(runner_.Lines().empty());
}

TEST_F(SystemHandlerTest, FactoryResetRemovesTheDatabaseAndItsCompanions) {
  for (const char* name : {"data/quenlark.db", "data/quenlark.db-wal", "data/quenlark.db-shm", "data/keep.txt",
                           "config/setup-code"}) {
    tmp_.Write("quenlark/" + std::string(name), "x");
  }
  web::Request req;
  req.body = "{\"confirm\": true}";
  web::Response res = Call(&SystemHandler::FactoryReset, req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"message\":\"factory reset complete; rebooting...\",\"success\":\"true\"}\n");
  EXPECT_FALSE(fs::exists(In("data/quenlark.db")));
  EXPECT_FALSE(fs::exists(In("data/quenlark.db-wal")));
  EXPECT_FALSE(fs::exists(In("data/quenlark.db-shm")));
  EXPECT_TRUE(fs::exists(In("data/keep.txt")));
  // The next start makes a new set-up code: the old owner's no longer opens the wizard.
  EXPECT_FALSE(fs::exists(In("config/setup-code")));
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"reboot"});
}

TEST_F(SystemHandlerTest, FactoryResetWithoutADatabaseIsNoError) {
  web::Request req;
  req.body = "{\"confirm\": true}";
  web::Response res = Call(&SystemHandler::FactoryReset, req);
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(log_.Has({"system: failed to remove database"}));
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"reboot"});
}

TEST_F(SystemHandlerTest, BackupStreamsTheDirectoryWithoutTheExecutable) {
  tmp_.Write("quenlark/config/quenlark.json", "{\"a\":1}");
  MakeDatabase(In("data/quenlark.db"), "a rate");
  tmp_.Write("quenlark/quenlark", "ELF running", 0755);
  tmp_.Write("quenlark/quenlark.prev", "ELF previous", 0755);
  tmp_.Write("quenlark/bin/quenlark", "ELF nested", 0700);
  tmp_.Write("quenlark/docs/quenlark", "just a note", 0644);
  fs::create_symlink("config/quenlark.json", In("current.json"));

  web::Response res = Call(&SystemHandler::Backup);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/gzip");
  EXPECT_EQ(res.headers.Get("Content-Disposition"), "attachment; filename=quenlark-backup.tar.gz");
  StringWriter writer;
  ASSERT_TRUE(res.stream());
  res.stream()(writer);

  std::vector<std::string> names;
  std::map<std::string, TarItem> by_name;
  for (auto& item : ReadTarGz(writer.out)) {
    if (item.name.size() > 1 && item.name.back() == '/') item.name.pop_back();
    names.push_back(item.name);
    by_name[item.name] = item;
  }
  // Depth-first, the directory first, entries in lexical order.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "quenlark-backup", "quenlark-backup/bin", "quenlark-backup/config",
                       "quenlark-backup/config/quenlark.json", "quenlark-backup/current.json", "quenlark-backup/data",
                       "quenlark-backup/data/quenlark.db", "quenlark-backup/docs", "quenlark-backup/docs/quenlark",
                       "quenlark-backup/quenlark.prev"}));
  EXPECT_EQ(by_name["quenlark-backup/docs/quenlark"].content, "just a note");
  EXPECT_TRUE(by_name["quenlark-backup/data/quenlark.db"].content.starts_with("SQLite format 3"))
      << "the database, as a snapshot";
  EXPECT_EQ(by_name["quenlark-backup/quenlark.prev"].mode, 0755u);
  EXPECT_EQ(by_name["quenlark-backup/current.json"].symlink, "config/quenlark.json");
  EXPECT_TRUE(log_.Has({"system: creating backup", "dir=" + install_}));
}

TEST_F(SystemHandlerTest, BackupIsWrittenAsItIsProduced) {
  // Incompressible content larger than any buffer: pieces must reach the
  // writer in several calls, and a writer that fails stops the backup.
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  tmp_.Write("quenlark/noise.bin", noise);
  size_t calls = 0;
  auto written = WriteBackup(install_, [&](std::string_view) -> Result<void> {
    if (++calls == 3) return Fail("client went away");
    return {};
  });
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("client went away"), std::string::npos);

  web::Response res = Call(&SystemHandler::Backup);
  StringWriter failing;
  failing.fail_after_ = 100000;
  res.stream()(failing);
  EXPECT_LT(failing.out.size(), noise.size());
  EXPECT_TRUE(log_.Has({"ERROR", "system: backup failed", "client went away"}));
}

TEST_F(SystemHandlerTest, RestoreRoundTrip) {
  tmp_.Write("quenlark/config/quenlark.json", "{\"machine\":{}}", 0600);
  MakeDatabase(In("data/quenlark.db"), "saved rate");
  {
    auto db = Database::Open(In("data/quenlark.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("INSERT INTO trusted_devices (mac, note, created_at) VALUES (?, 'camera', ?)",
                            {ToSql("AA:BB:CC:00:00:09"), ToSql("2024-03-05 14:07:09+08:00")}));
  }
  tmp_.Write("quenlark/scripts/network-setup.sh", "#!/bin/sh\n", 0755);
  const std::string archive = BackupBytes();

  fs::remove_all(install_);
  fs::create_directories(install_);
  web::Response res = RestoreRaw(archive);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"filesRestored\":3,\"message\":\"restore complete; rebooting...\",\"success\":true}\n");
  EXPECT_EQ(TempDir::Read(In("config/quenlark.json")), "{\"machine\":{}}");
  auto restored = Database::Open(In("data/quenlark.db"));
  ASSERT_TRUE(restored);
  EXPECT_EQ(RateLabels(**restored), std::vector<std::string>{"saved rate"});
  // The start after the reboot puts the restored trusted devices into the firewall.
  RecordingRunner firewall_runner;
  FirewallManager firewall(firewall_runner, "wlan0", "eth0", "10.0.0.1");
  LogCapture capture;
  EXPECT_EQ(LoadAccessLists(**restored, firewall, *capture.JsonLogger()).trustedDevices, 1);
  EXPECT_EQ(firewall_runner.Lines(),
            std::vector<std::string>{"nft add element inet quenlark trusted_macs { aa:bb:cc:00:00:09 }"});
  EXPECT_EQ(ModeOf(In("config/quenlark.json")), 0600u);
  EXPECT_EQ(ModeOf(In("scripts/network-setup.sh")), 0755u);
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"reboot"});
  EXPECT_TRUE(log_.Has({"system: restore complete", "files=3"}));
  // No temporary files left beside the restored ones, nor in the scratch place.
  for (const auto& e : fs::recursive_directory_iterator(install_)) {
    EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
  }
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    EXPECT_EQ(e.path().filename().string().find("quenlark-"), std::string::npos) << e.path();
  }
}

// A byte copy of a database that is being written (and of its log) is not a
// database. Backups taken while sales are written must each hold a database
// that passes SQLite's integrity check, and no log beside it.
TEST_F(SystemHandlerTest, BackupsTakenDuringWritesHoldAConsistentDatabase) {
  MakeDatabase(In("data/quenlark.db"), "first");
  auto live = Database::Open(In("data/quenlark.db"));
  ASSERT_TRUE(live);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!stop) {
      (void)(*live)->Transaction([&](Connection& conn) -> Result<void> {
        for (int i = 0; i < 20; ++i) {
          QL_CHECK(conn.Exec("INSERT INTO transactions (type, amount_pesos, duration_mins, mac) VALUES ('coin', 5, 60, ?)",
                             {ToSql(std::string(200, 'x'))}));
        }
        return {};
      });
      ++written;
    }
  });
  while (written < 5) std::this_thread::yield();
  int64_t last_count = -1;
  for (int i = 0; i < 5; ++i) {
    const std::string archive = BackupBytes();
    EXPECT_EQ(ArchivedFile(archive, "quenlark-backup/data/quenlark.db-wal"), "<absent>");
    EXPECT_EQ(ArchivedFile(archive, "quenlark-backup/data/quenlark.db-shm"), "<absent>");
    const std::string copy = tmp_.Write("copy-" + std::to_string(i) + ".db",
                                        ArchivedFile(archive, "quenlark-backup/data/quenlark.db"));
    auto integrity = CheckDatabaseIntegrity(copy);
    ASSERT_TRUE(integrity) << integrity.error().message();
    EXPECT_EQ(*integrity, "ok") << "backup " << i;
    auto db = Database::Open(copy);
    ASSERT_TRUE(db);
    auto count = (*db)->QueryValue("SELECT COUNT(*) FROM transactions");
    ASSERT_TRUE(count && *count);
    const int64_t rows = std::get<int64_t>(**count);
    EXPECT_EQ(rows % 20, 0) << "a snapshot holds whole transactions only";
    EXPECT_GE(rows, last_count);
    last_count = rows;
  }
  stop = true;
  writer.join();
}

// A restore checks the archive's database before it replaces anything, and
// puts a good one into the live database through SQLite, so connections
// already open see the restored content (no file swapped under them).
TEST_F(SystemHandlerTest, RestoreChecksTheDatabaseFirstAndReplacesItThroughSQLite) {
  MakeDatabase(In("data/quenlark.db"), "live rate");
  auto live = Database::Open(In("data/quenlark.db"));
  ASSERT_TRUE(live);

  MakeDatabase(tmp_.Path("good/quenlark.db"), "restored rate");
  const std::string good = TempDir::Read(tmp_.Path("good/quenlark.db"));
  std::string damaged = good;
  ASSERT_GT(damaged.size(), 4u * 4096);
  std::fill(damaged.begin() + 2 * 4096, damaged.begin() + 2 * 4096 + 200, '\xAB');
  {
    auto foreign = Database::Open(tmp_.Path("foreign.db"));
    ASSERT_TRUE(foreign);
    ASSERT_TRUE((*foreign)->Exec("CREATE TABLE photos (id INTEGER PRIMARY KEY)"));
    (*foreign)->Close();
  }
  const std::string foreign = TempDir::Read(tmp_.Path("foreign.db"));

  struct Case {
    std::string name;
    std::string database;
    std::string error;
  };
  for (const Case& c : {Case{"damaged", damaged, "invalid backup: its database is damaged"},
                        Case{"another program's", foreign, "invalid backup: its database is not a backup of this system"}}) {
    const std::string archive = MakeTarGz({{.name = "b/config/quenlark.json", .content = "{\"replaced\":true}"},
                                           {.name = "b/data/quenlark.db", .content = c.database}});
    web::Response res = RestoreRaw(archive);
    EXPECT_EQ(res.status, 400) << c.name;
    EXPECT_TRUE(Body(res)["error"].get<std::string>().starts_with(c.error)) << c.name << ": " << res.body;
    EXPECT_FALSE(fs::exists(In("config/quenlark.json"))) << c.name << ": nothing replaced";
    EXPECT_EQ(RateLabels(**live), std::vector<std::string>{"live rate"}) << c.name;
    EXPECT_TRUE(runner_.Lines().empty()) << c.name << ": no reboot";
  }

  // An archive from an older version holds the log beside the database; a
  // live log is never restored over the running one.
  const std::string archive = MakeTarGz({{.name = "b/data/quenlark.db", .content = good},
                                         {.name = "b/data/quenlark.db-shm", .content = "stale"},
                                         {.name = "b/config/quenlark.json", .content = "{}"}});
  web::Response res = RestoreRaw(archive);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Body(res)["filesRestored"], 2);
  EXPECT_EQ(RateLabels(**live), std::vector<std::string>{"restored rate"}) << "seen through the open connection";
  auto integrity = CheckDatabaseIntegrity(In("data/quenlark.db"));
  ASSERT_TRUE(integrity);
  EXPECT_EQ(*integrity, "ok");
}

// A small upload must not be able to fill the card: the files an archive
// would write are added up before anything is written.
TEST(RestoreArchiveTest, RefusesAnArchiveWhoseFilesAreTooLargeBeforeWritingAny) {
  TempDir tmp;
  const std::string dir = tmp.Path("install");
  fs::create_directories(dir);
  const std::string archive = MakeTarGz({{.name = "b/first.txt", .content = "small"},
                                         {.name = "b/zeros.bin", .content = std::string(3 << 20, '\0')}});
  ASSERT_LT(archive.size(), 64u * 1024) << "it compresses well";
  auto restored = RestoreArchive(dir, archive, {.temp_dir = tmp.Path(), .max_extracted = 2 << 20});
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().status, 400);
  EXPECT_EQ(restored.error().text, "archive too large: its files hold more than 2 MiB");
  EXPECT_FALSE(fs::exists(dir + "/first.txt"));
  EXPECT_TRUE(RestoreArchive(dir, archive, {.temp_dir = tmp.Path(), .max_extracted = 4 << 20}));
  EXPECT_EQ(TempDir::Read(dir + "/first.txt"), "small");
}

TEST_F(SystemHandlerTest, RestoreFromAMultipartUpload) {
  const std::string archive = MakeTarGz({{.name = "any-name/notes.txt", .content = "hello"}});
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nvalue\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"b.tar.gz\"\r\n"
                           "Content-Type: application/gzip\r\n\r\n" +
                           archive + "\r\n--XyZ--\r\n";
  web::Request req;
  req.headers.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  req.body = body;
  web::Response res = Call(&SystemHandler::Restore, req);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(TempDir::Read(In("notes.txt")), "hello");

  runner_.Clear();
  req.body = "--XyZ\r\nContent-Disposition: form-data; name=\"other\"; filename=\"x\"\r\n\r\n" + archive + "\r\n--XyZ--\r\n";
  res = Call(&SystemHandler::Restore, req);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Body(res)["error"], "missing backup file");
  EXPECT_TRUE(runner_.Lines().empty());
}

TEST_F(SystemHandlerTest, RestoreSkipsEntriesOutsideTheDirectory) {
  const std::string archive = MakeTarGz({
      {.name = "x/../../etc/passwd", .content = "root::0:0"},
      {.name = "x/../quenlark-old/f", .content = "sibling"},
      {.name = "x/ok/inside.txt", .content = "fine"},
      {.name = "x/link", .symlink = "/etc/shadow"},
      {.name = "toplevel-only", .content = "a name without a directory stays whole"},
      {.name = "x/", .dir = true},
  });
  web::Response res = RestoreRaw(archive);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Body(res)["filesRestored"], 2);
  EXPECT_EQ(TempDir::Read(In("ok/inside.txt")), "fine");
  EXPECT_EQ(TempDir::Read(In("toplevel-only")), "a name without a directory stays whole");
  EXPECT_FALSE(fs::exists(tmp_.Path("quenlark-old")));
  EXPECT_FALSE(fs::exists(tmp_.Path("etc")));
  EXPECT_FALSE(fs::exists(In("link")));
  EXPECT_TRUE(log_.Has({"WARN", "system: restore skipping path traversal attempt", "path=x/../../etc/passwd"}));
  EXPECT_TRUE(log_.Has({"WARN", "system: restore skipping path traversal attempt", "path=x/../quenlark-old/f"}));
}

TEST_F(SystemHandlerTest, RestoreLeavesTheExecutableAlone) {
  tmp_.Write("quenlark/quenlark", "running program", 0755);
  tmp_.Write("quenlark/bin/quenlark", "nested program", 0755);
  const std::string archive = MakeTarGz({
      {.name = "quenlark-backup/quenlark", .content = "replacement", .mode = 0755},
      {.name = "quenlark-backup/bin/quenlark", .content = "replacement", .mode = 0711},
      {.name = "quenlark-backup/docs/quenlark", .content = "a note named like the program", .mode = 0644},
  });
  web::Response res = RestoreRaw(archive);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(TempDir::Read(In("quenlark")), "running program");
  EXPECT_EQ(TempDir::Read(In("bin/quenlark")), "nested program");
  EXPECT_EQ(TempDir::Read(In("docs/quenlark")), "a note named like the program");
}

TEST_F(SystemHandlerTest, RestoreRefusesWhatIsNoArchive) {
  web::Response res = RestoreRaw("this is not gzip");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Body(res)["error"], "invalid gzip archive");

  // Valid gzip, damaged tar: "corrupt archive: ...", found before anything is written.
  std::string good = MakeTarGz({{.name = "b/first.txt", .content = "one"}, {.name = "b/second.txt", .content = std::string(300000, 's')}});
  res = RestoreRaw(good.substr(0, good.size() / 2));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Body(res)["error"].get<std::string>().rfind("corrupt archive: ", 0), 0u) << res.body;
  EXPECT_TRUE(log_.Has({"ERROR", "system: restore tar read error"}));
  EXPECT_FALSE(fs::exists(In("first.txt")));
  EXPECT_TRUE(runner_.Lines().empty());
}

TEST_F(SystemHandlerTest, RestoreRefusesUploadsOverFiftyMebibytes) {
  std::string archive = MakeTarGz({{.name = "b/file.txt", .content = "small"}});
  std::string oversized = archive + std::string(kRestoreLimit + 1 - archive.size(), '\0');
  web::Response res = RestoreRaw(oversized);
  EXPECT_EQ(res.status, 400);
  EXPECT_FALSE(fs::exists(In("file.txt")));

  web::Request req;
  req.headers.Set("Content-Type", "multipart/form-data; boundary=B");
  req.body = "--B\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"b\"\r\n\r\n" + oversized + "\r\n--B--\r\n";
  res = Call(&SystemHandler::Restore, req);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Body(res)["error"], "missing backup file");
  EXPECT_FALSE(fs::exists(In("file.txt")));
  EXPECT_TRUE(runner_.Lines().empty());

  // Exactly at the limit is accepted.
  res = RestoreRaw(archive + std::string(kRestoreLimit - archive.size(), '\0'));
  EXPECT_EQ(res.status, 200) << res.body;
}

}  // namespace
}  // namespace quenlark::maintenance
