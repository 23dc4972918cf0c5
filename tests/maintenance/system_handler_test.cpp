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

// Stands in for the client of a streamed answer. The limit is compared before a piece is added, so
// out may pass it by part of one piece: with a limit of 100000 and pieces of 65536 bytes, two are
// taken (131072 bytes) and the third is refused.
class StringWriter final : public web::BodyWriter {
 public:
  Result<void> Write(std::string_view bytes) override {
    if (fail_after_ && out.size() >= *fail_after_) return Fail("client went away");
    out.append(bytes);
    return {};
  }
  std::string out;
  // Unset means that no write fails.
  std::optional<size_t> fail_after_;
};

// The mask drops the file type and keeps the permission bits, so a regular file with st_mode
// 0100600 gives 0600. A file that cannot be examined gives 0, which no test expects as a mode.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class SystemHandlerTest : public ::testing::Test {
 protected:
  SystemHandlerTest() {
    fs::create_directories(install_);
    // The running configuration is a file of its own, apart from contents_.configFile. Each test
    // therefore decides for itself whether there is a configuration to back up.
    config_ = std::move(*Config::ReadFile(tmp_.Write("config.json", "{}")));
  }

  // Built at the first call and then kept, so that all calls of a test reach the same handler and
  // WaitForTasks() waits on the one that started the work.
  SystemHandler& handler() {
    if (!handler_) {
      handler_ = std::make_unique<SystemHandler>(
          SystemHandlerOptions{.version = "1.1.0",
                               .contents = contents_,
                               .setupCodeFile = install_ + "/config/setup-code",
                               .tempDir = tmp_.Path(),
                               .host = {tmp_.Path("uptime"), tmp_.Path("meminfo"), tmp_.Path("temp")}},
          *config_, runner_);
    }
    return *handler_;
  }

  web::Response Call(void (SystemHandler::*op)(web::Request&, web::Response&), web::Request req = {}) {
    web::Response res;
    (handler().*op)(req, res);
    // An endpoint may leave work such as the reboot to run after its answer. Without this wait the
    // checks on runner_ would race with that work.
    handler().WaitForTasks();
    return res;
  }

  // Sends no Content-Type, so the whole body is taken as the archive; the multipart tests set the
  // header and wrap the archive in a form part.
  web::Response RestoreRaw(std::string body) {
    web::Request req;
    req.method = "POST";
    req.body = std::move(body);
    return Call(&SystemHandler::Restore, std::move(req));
  }

  // The archive is not in res.body: the handler leaves a stream function in the response, and
  // calling it with a writer yields the bytes. The check is an EXPECT because ASSERT macros need a
  // function that returns void.
  std::string BackupBytes() {
    web::Response res = Call(&SystemHandler::Backup);
    StringWriter writer;
    EXPECT_TRUE(res.stream());
    res.stream()(writer);
    return writer.out;
  }

  // Points into the same tree as tmp_.Write("quenlark/..."), since install_ is the "quenlark"
  // directory below tmp_. Card() is the separate place for the database and pictures, written with
  // tmp_.Write("card/...").
  std::string In(const std::string& rel) const { return install_ + "/" + rel; }
  std::string Card(const std::string& rel) const { return tmp_.Path("card/" + rel); }

  LogCapture log_;
  // Members are initialised in this order: install_ is built from tmp_, and contents_ from both.
  // Moving tmp_ below them would use it before it exists.
  TempDir tmp_;
  const std::string install_ = tmp_.Path("quenlark");
  // The database and pictures live outside the installation directory, as
  // QUENLARK_DB_DIR may put them.
  const BackupContents contents_{.configFile = install_ + "/config/quenlark.json",
                                 .databaseFile = tmp_.Path("card/data/quenlark.db"),
                                 .brandingDir = tmp_.Path("card/data/branding")};
  RecordingRunner runner_;
  std::unique_ptr<Config> config_;
  // Declared last and so destroyed first, while the configuration and the runner it was given
  // still exist.
  std::unique_ptr<SystemHandler> handler_;
};

Json Body(const web::Response& res) { return Json::parse(res.body); }

// A real database of this system at `path` holding one rate labelled `label`.
void MakeDatabase(const std::string& path, const std::string& label) {
  // SQLite creates a missing database file but not the directories above it.
  fs::create_directories(fs::path(path).parent_path());
  auto db = Database::Open(path);
  // A fatal failure here ends only this helper; the test that called it goes on.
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

// Gives the content of the first entry with this name. The marker keeps a missing entry apart from
// an empty file, which gives "".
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
  // Compared as a whole string to pin the exact answer: the default of 100 lines is sent as a
  // string, newlines in the log are escaped, and the body ends in a newline.
  EXPECT_EQ(res.body, "{\"lines\":\"100\",\"logs\":\"line one\\nline two\\n\"}\n");

  // Forgets the first logread, so that the list below holds just the second command.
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
  // "--vacuum-time=1s" is a real journalctl option, which deletes old journal files. 0 and 10001
  // lie just outside the range, "12%20" decodes to a number with a space after it, and
  // 999999999999 does not fit a 32-bit integer.
  for (const char* query : {"lines=--vacuum-time=1s", "lines=-5", "lines=0", "lines=10001", "lines=1e3",
                            "lines=12%20", "lines=999999999999"}) {
    web::Request req;
    req.raw_query = query;
    web::Response res = Call(&SystemHandler::SystemLogs, req);
    EXPECT_EQ(res.status, 400) << query;
    EXPECT_EQ(Body(res)["error"], "lines must be a number from 1 to 10000") << query;
  }
  // Checked after the loop, so it covers all the refused values at once.
  EXPECT_TRUE(runner_.Lines().empty());
  web::Request req;
  // The upper bound itself is accepted.
  req.raw_query = "lines=10000";
  EXPECT_EQ(Call(&SystemHandler::SystemLogs, req).status, 200);
}

TEST_F(SystemHandlerTest, LogsFallBackToJournalctlThenFail) {
  runner_.OnPrefix("logread", "", "executable file not found");
  runner_.OnPrefix("journalctl", "from journal\n");
  web::Response res = Call(&SystemHandler::SystemLogs);
  EXPECT_EQ(Body(res)["logs"], "from journal\n");
  // The failed attempt is recorded too, which shows the order: logread first, then journalctl with
  // the same line count, limited to this program's unit.
  EXPECT_EQ(runner_.Lines(), (std::vector<std::string>{"logread -l 100", "journalctl -n 100 --no-pager -u quenlark"}));

  RecordingRunner failing;
  // An empty prefix matches any command, so both log sources fail.
  failing.OnPrefix("", "", "exit status 1");
  // The fixture's handler is tied to runner_, so this needs a handler of its own with the failing
  // runner.
  SystemHandler broken({.contents = contents_}, *config_, failing);
  web::Request req;
  web::Response failed;
  broken.SystemLogs(req, failed);
  EXPECT_EQ(failed.status, 500);
  // The client gets a fixed text; which command failed goes to the log.
  EXPECT_EQ(failed.body, "{\"error\":\"failed to read logs\"}\n");
  EXPECT_TRUE(log_.Has({"WARN", "system: failed to read logs", "journalctl"}));
}

TEST_F(SystemHandlerTest, RebootAnswersThenRunsReboot) {
  // The command fails and the answer is still 200, because the answer is given before the reboot
  // runs. The failure can show up only in the log.
  runner_.OnPrefix("reboot", "", "exit status 1");
  web::Response res = Call(&SystemHandler::Reboot);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"message\":\"rebooting...\",\"success\":\"true\"}\n");
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"reboot"});
  EXPECT_TRUE(log_.Has({"WARN", "system: reboot requested"}));
  EXPECT_TRUE(log_.Has({"ERROR", "system: reboot failed", "exit status 1"}));
}

TEST_F(SystemHandlerTest, FactoryResetRefusalsAndTheirTexts) {
  // An empty body, a body that is not an object and a confirm that is not a boolean are malformed.
  // A missing confirm counts as false and gets the text that explains what to send.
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
  // Counted without the C++ escapes: 22 characters up to the semicolon, 6 for " send " and 17 for
  // the JSON object.
  EXPECT_EQ(std::string("confirmation required; send {\"confirm\": true}").size(), 45u);
  EXPECT_TRUE(runner_.Lines().empty());
}

TEST_F(SystemHandlerTest, FactoryResetRemovesTheDatabaseAndItsCompanions) {
  // SQLite's -wal and -shm files belong to the database beside them and must go with it. keep.txt
  // shows that the directory is not simply emptied. The content "x" is no database, so the reset
  // cannot depend on being able to open one.
  for (const char* name : {"data/quenlark.db", "data/quenlark.db-wal", "data/quenlark.db-shm", "data/keep.txt"}) {
    tmp_.Write("card/" + std::string(name), "x");
  }
  tmp_.Write("quenlark/config/setup-code", "x");
  web::Request req;
  req.body = "{\"confirm\": true}";
  web::Response res = Call(&SystemHandler::FactoryReset, req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"message\":\"factory reset complete; rebooting...\",\"success\":\"true\"}\n");
  EXPECT_FALSE(fs::exists(Card("data/quenlark.db")));
  EXPECT_FALSE(fs::exists(Card("data/quenlark.db-wal")));
  EXPECT_FALSE(fs::exists(Card("data/quenlark.db-shm")));
  EXPECT_TRUE(fs::exists(Card("data/keep.txt")));
  // The next start makes a new set-up code: the old owner's no longer opens the wizard.
  EXPECT_FALSE(fs::exists(install_ + "/config/setup-code"));
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"reboot"});
}

// Neither the database nor the set-up code exists here. Their absence is the state a reset aims
// for, so it is not logged as a failure and the reboot still follows.
TEST_F(SystemHandlerTest, FactoryResetWithoutADatabaseIsNoError) {
  web::Request req;
  req.body = "{\"confirm\": true}";
  web::Response res = Call(&SystemHandler::FactoryReset, req);
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(log_.Has({"system: failed to remove database"}));
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"reboot"});
}

// The bytes of a database of this system holding one rate labelled `label`.
std::string DatabaseBytes(const TempDir& tmp, const std::string& label) {
  // The label is part of the directory name, so databases made with different labels in one test
  // do not overwrite each other. The name starts with "made-" and so stays clear of the search for
  // leftover "quenlark-" entries.
  const std::string path = tmp.Path("made-" + label + "/quenlark.db");
  MakeDatabase(path, label);
  // Copying the file's bytes is sound because MakeDatabase has closed its connection. While a
  // database is open, recent changes may still sit in a separate log file.
  return TempDir::Read(path);
}

// Names of an archive's entries, directories without their trailing "/".
std::vector<std::string> EntryNames(const std::string& archive) {
  std::vector<std::string> names;
  for (auto& item : ReadTarGz(archive)) {
    // The length check keeps an entry named just "/" from becoming an empty name.
    if (item.name.size() > 1 && item.name.back() == '/') item.name.pop_back();
    names.push_back(item.name);
  }
  return names;
}

TEST_F(SystemHandlerTest, BackupHoldsTheConfigurationTheDatabaseAndThePicturesWhereverTheyLive) {
  tmp_.Write("quenlark/config/quenlark.json", "{\"a\":1}");
  MakeDatabase(contents_.databaseFile, "a rate");
  tmp_.Write("card/data/branding/logo.png", "PNG logo");
  tmp_.Write("card/data/branding/background.jpg", "JPG background");
  // What a fresh install brings back is not the owner's to keep.
  tmp_.Write("quenlark/quenlark", "ELF running", 0755);
  tmp_.Write("quenlark/scripts/network-setup.sh", "#!/bin/sh\n", 0755);

  web::Response res = Call(&SystemHandler::Backup);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/gzip");
  EXPECT_EQ(res.headers.Get("Content-Disposition"), "attachment; filename=quenlark-backup.tar.gz");
  StringWriter writer;
  ASSERT_TRUE(res.stream());
  res.stream()(writer);
  // The length is announced before the body is sent, so it has to equal what the stream then
  // writes.
  EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(writer.out.size()));
  // The exact list fixes the order as well: directories come before their content, and the
  // pictures are sorted by name. The database appears under data/ whatever its real location, and
  // the program and script written above are absent.
  EXPECT_EQ(EntryNames(writer.out),
            (std::vector<std::string>{"quenlark-backup", "quenlark-backup/config", "quenlark-backup/config/quenlark.json",
                                      "quenlark-backup/data", "quenlark-backup/data/quenlark.db",
                                      "quenlark-backup/data/branding", "quenlark-backup/data/branding/background.jpg",
                                      "quenlark-backup/data/branding/logo.png"}));
  EXPECT_EQ(ArchivedFile(writer.out, "quenlark-backup/config/quenlark.json"), "{\"a\":1}");
  EXPECT_EQ(ArchivedFile(writer.out, "quenlark-backup/data/branding/logo.png"), "PNG logo");
  // Every SQLite database file starts with this text. Just the start is compared, since a snapshot
  // need not equal the live file byte for byte.
  EXPECT_TRUE(ArchivedFile(writer.out, "quenlark-backup/data/quenlark.db").starts_with("SQLite format 3"))
      << "the database, as a snapshot";
  // The installation directory is called "quenlark", without a dash, so the search does not trip
  // over it and finds scratch entries only.
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    EXPECT_EQ(e.path().filename().string().find("quenlark-"), std::string::npos) << "left behind: " << e.path();
  }
}

// A backup that cannot be made is a plain error, never a download that
// stops half-way; nothing of it is left in the temporary directory.
TEST_F(SystemHandlerTest, AFailedBackupIsAnErrorBeforeAnyByteIsSent) {
  // Makes the database good from the start, so that in the first two cases the configuration alone
  // is at fault.
  MakeDatabase(contents_.databaseFile, "a rate");
  struct Case {
    std::string name;
    std::function<void()> breaks;
    std::string cause;
  };
  const Case cases[] = {
      {"configuration is a directory", [&] { fs::create_directories(contents_.configFile); }, "not a regular file"},
      {"configuration is missing", [&] { fs::remove_all(contents_.configFile); }, "No such file or directory"},
      {"database is missing", [&] { fs::remove(contents_.databaseFile); }, "No such file or directory"},
  };
  // The cases share one directory and depend on their order: the second removes the directory that
  // the first put in place of the configuration file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.breaks();
    web::Response res = Call(&SystemHandler::Backup);
    EXPECT_EQ(res.status, 500);
    EXPECT_FALSE(res.stream()) << "no download starts";
    // The headers of a download must not remain on an answer that carries a JSON error.
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    const std::string error = Body(res)["error"];
    EXPECT_TRUE(error.starts_with("backup failed: ")) << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    EXPECT_TRUE(log_.Has({"ERROR", "system: backup failed"}));
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      EXPECT_EQ(e.path().filename().string().find("quenlark-"), std::string::npos) << "left behind: " << e.path();
    }
  }
}

TEST_F(SystemHandlerTest, BackupIsWrittenAsItIsProduced) {
  // Incompressible content larger than any buffer: pieces must reach the
  // sink in several calls, and a sink that fails stops the backup.
  std::string noise;
  uint32_t x = 12345;
  // Unsigned arithmetic wraps, so the generator is well defined and gives the same 3 MiB on each
  // run. The top byte is used because the low bits of such a generator repeat after a short cycle
  // and would compress.
  for (int i = 0; i < 3 * 1024 * 1024; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  tmp_.Write("quenlark/config/quenlark.json", "{}");
  MakeDatabase(contents_.databaseFile, "a rate");
  tmp_.Write("card/data/branding/background.jpg", noise);
  size_t calls = 0;
  auto written = WriteBackup(
      contents_,
      [&](std::string_view) -> Result<void> {
        // Two pieces pass and the third is refused. Had the archive come in one or two calls, this
        // line would not be reached and the backup would succeed.
        if (++calls == 3) return Fail("disk went away");
        return {};
      },
      tmp_.Path());
  ASSERT_FALSE(written);
  // The sink's own message has to survive in the error that WriteBackup returns.
  EXPECT_NE(written.error().message().find("disk went away"), std::string::npos);

  // A client that goes away mid-answer only stops the answer.
  web::Response res = Call(&SystemHandler::Backup);
  ASSERT_EQ(res.status, 200);
  StringWriter failing;
  // The writer looks at its limit before a write, so a body sent as one piece would be taken
  // whole, over 3 MiB. Ending below the size of the noise shows that the answer comes in pieces.
  failing.fail_after_ = 100000;
  res.stream()(failing);
  EXPECT_LT(failing.out.size(), noise.size());
}

TEST_F(SystemHandlerTest, RestoreRoundTrip) {
  // The mode is set on purpose: it is compared again after the restore has created the file anew.
  tmp_.Write("quenlark/config/quenlark.json", "{\"machine\":{}}", 0600);
  MakeDatabase(contents_.databaseFile, "saved rate");
  {
    auto db = Database::Open(contents_.databaseFile);
    ASSERT_TRUE(db);
    // The address is stored in upper case; the firewall command further down must carry it in
    // lower case.
    ASSERT_TRUE((*db)->Exec("INSERT INTO trusted_devices (mac, note, created_at) VALUES (?, 'camera', ?)",
                            {ToSql("AA:BB:CC:00:00:09"), ToSql("2024-03-05 14:07:09+08:00")}));
  }
  tmp_.Write("card/data/branding/logo.png", "PNG logo");
  // The archive is held in memory, so deleting both directory trees below does not touch it.
  const std::string archive = BackupBytes();

  // A new board: nothing of the old one but a fresh, empty database.
  fs::remove_all(install_);
  fs::remove_all(tmp_.Path("card"));
  MakeDatabase(contents_.databaseFile, "fresh board");
  web::Response res = RestoreRaw(archive);
  EXPECT_EQ(res.status, 200) << res.body;
  // Three files are counted: configuration, database and logo. Directories do not count. Here
  // success is a JSON boolean, while reboot and factory reset send the string "true".
  EXPECT_EQ(res.body, "{\"filesRestored\":3,\"message\":\"restore complete; rebooting...\",\"success\":true}\n");
  EXPECT_EQ(TempDir::Read(In("config/quenlark.json")), "{\"machine\":{}}");
  EXPECT_EQ(TempDir::Read(Card("data/branding/logo.png")), "PNG logo");
  auto restored = Database::Open(contents_.databaseFile);
  ASSERT_TRUE(restored);
  EXPECT_EQ(RateLabels(**restored), std::vector<std::string>{"saved rate"});
  // The start after the reboot puts the restored trusted devices into the firewall.
  RecordingRunner firewall_runner;
  FirewallManager firewall(firewall_runner, "wlan0", "eth0", "10.0.0.1");
  LogCapture capture;
  // Loads from the restored database into a firewall with its own runner, so its nft command does
  // not mix with the reboot recorded in runner_.
  EXPECT_EQ(LoadAccessLists(**restored, firewall, *capture.JsonLogger()).trustedDevices, 1);
  EXPECT_EQ(firewall_runner.Lines(),
            std::vector<std::string>{"nft add element inet quenlark trusted_macs { aa:bb:cc:00:00:09 }"});
  EXPECT_EQ(ModeOf(In("config/quenlark.json")), 0600u);
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"reboot"});
  EXPECT_TRUE(log_.Has({"system: restore complete", "files=3"}));
  // No temporary files left beside the restored ones, nor in the scratch place.
  for (const auto& e : fs::recursive_directory_iterator(tmp_.Path("card"))) {
    EXPECT_EQ(e.path().filename().string().find("restoring"), std::string::npos) << e.path();
  }
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    EXPECT_EQ(e.path().filename().string().find("quenlark-"), std::string::npos) << e.path();
  }
}

// A byte copy of a database that is being written (and of its log) is not a
// database. Backups taken while sales are written must each hold a database
// that passes SQLite's integrity check, and no log beside it.
TEST_F(SystemHandlerTest, BackupsTakenDuringWritesHoldAConsistentDatabase) {
  tmp_.Write("quenlark/config/quenlark.json", "{}");
  MakeDatabase(contents_.databaseFile, "first");
  auto live = Database::Open(contents_.databaseFile);
  ASSERT_TRUE(live);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!stop) {
      (void)(*live)->Transaction([&](Connection& conn) -> Result<void> {
        // Twenty rows go into one transaction, so a consistent snapshot holds a multiple of 20.
        // With 200 characters in each row a transaction adds about 4000 bytes, close to one
        // 4096-byte page, which keeps the file changing during the backups.
        for (int i = 0; i < 20; ++i) {
          QL_CHECK(conn.Exec("INSERT INTO transactions (type, amount_pesos, duration_mins, mac) VALUES ('coin', 5, 60, ?)",
                             {ToSql(std::string(200, 'x'))}));
        }
        return {};
      });
      // Counts rounds, including any whose transaction failed: the result above is dropped and the
      // next round tries again.
      ++written;
    }
  });
  while (written < 5) std::this_thread::yield();
  // Lower than any row count, so the first comparison passes.
  int64_t last_count = -1;
  for (int i = 0; i < 5; ++i) {
    const std::string archive = BackupBytes();
    EXPECT_EQ(ArchivedFile(archive, "quenlark-backup/data/quenlark.db-wal"), "<absent>");
    EXPECT_EQ(ArchivedFile(archive, "quenlark-backup/data/quenlark.db-shm"), "<absent>");
    // A new name for each copy, so that no log file SQLite may have left beside an earlier copy
    // can be taken for this one's.
    const std::string copy = tmp_.Write("copy-" + std::to_string(i) + ".db",
                                        ArchivedFile(archive, "quenlark-backup/data/quenlark.db"));
    auto integrity = CheckDatabaseIntegrity(copy);
    ASSERT_TRUE(integrity) << integrity.error().message();
    EXPECT_EQ(*integrity, "ok") << "backup " << i;
    auto db = Database::Open(copy);
    ASSERT_TRUE(db);
    auto count = (*db)->QueryValue("SELECT COUNT(*) FROM transactions");
    // Two checks: the query has to succeed, and it has to return a value.
    ASSERT_TRUE(count && *count);
    const int64_t rows = std::get<int64_t>(**count);
    // After seven committed transactions a snapshot has 140 rows; one caught seven rows into the
    // eighth would have 147, with remainder 7.
    EXPECT_EQ(rows % 20, 0) << "a snapshot holds whole transactions only";
    // Rows are only added, so a later backup with fewer of them would hold an older state.
    EXPECT_GE(rows, last_count);
    last_count = rows;
  }
  stop = true;
  // The thread uses live, stop and written by reference, so it must have ended before they go out
  // of scope.
  writer.join();
}

// A restore checks the archive's database and configuration before it
// replaces anything, and puts a good database into the live one through
// SQLite, so connections already open see the restored content.
TEST_F(SystemHandlerTest, RestoreChecksItsPartsFirstAndReplacesTheDatabaseThroughSQLite) {
  MakeDatabase(contents_.databaseFile, "live rate");
  // Stays open through all the restores below, so each check through it shows what a running
  // program would see.
  auto live = Database::Open(contents_.databaseFile);
  ASSERT_TRUE(live);

  const std::string good = DatabaseBytes(tmp_, "restored rate");
  std::string damaged = good;
  // Makes sure that the third 4096-byte block exists before it is overwritten.
  ASSERT_GT(damaged.size(), 4u * 4096);
  // Overwrites bytes 8192 to 8391. The header at the start of the file stays intact, so the file
  // still looks like SQLite and the damage has to be found by checking the content.
  std::fill(damaged.begin() + 2 * 4096, damaged.begin() + 2 * 4096 + 200, '\xAB');
  {
    auto foreign = Database::Open(tmp_.Path("foreign.db"));
    ASSERT_TRUE(foreign);
    // A sound database, but without this system's tables: an integrity check alone would accept
    // it.
    ASSERT_TRUE((*foreign)->Exec("CREATE TABLE photos (id INTEGER PRIMARY KEY)"));
    (*foreign)->Close();
  }
  const std::string foreign = TempDir::Read(tmp_.Path("foreign.db"));

  struct Case {
    std::string name;
    std::vector<TarItem> items;
    std::string error;
  };
  // In these archives the configuration comes before the database. A restore that wrote entries as
  // it met them would have replaced the configuration before reaching the bad or missing database.
  // In the last case the database is good, and it must not be restored either.
  const Case cases[] = {
      {"damaged database",
       {{.name = "b/config/quenlark.json", .content = "{\"replaced\":true}"}, {.name = "b/data/quenlark.db", .content = damaged}},
       "invalid backup: its database is damaged"},
      {"another program's database",
       {{.name = "b/config/quenlark.json", .content = "{\"replaced\":true}"}, {.name = "b/data/quenlark.db", .content = foreign}},
       "invalid backup: its database is not a backup of this system"},
      {"no database",
       {{.name = "b/config/quenlark.json", .content = "{\"replaced\":true}"},
        {.name = "b/scripts/network-setup.sh", .content = "#!/bin/sh\nrm -rf /\n", .mode = 0755}},
       "invalid backup: it holds no database"},
      {"unreadable configuration",
       {{.name = "b/config/quenlark.json", .content = "{\"replaced\":"}, {.name = "b/data/quenlark.db", .content = good}},
       "invalid backup: its configuration cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web::Response res = RestoreRaw(MakeTarGz(c.items));
    EXPECT_EQ(res.status, 400);
    EXPECT_TRUE(Body(res)["error"].get<std::string>().starts_with(c.error)) << res.body;
    EXPECT_FALSE(fs::exists(In("config/quenlark.json"))) << "nothing replaced";
    EXPECT_FALSE(fs::exists(In("scripts/network-setup.sh")));
    // Read through the connection opened before the restore: the live content is still the old
    // one.
    EXPECT_EQ(RateLabels(**live), std::vector<std::string>{"live rate"});
    EXPECT_TRUE(runner_.Lines().empty()) << "no reboot";
  }

  // An archive from an older version holds the log beside the database; a
  // live log is never restored over the running one.
  const std::string archive = MakeTarGz({{.name = "b/data/quenlark.db", .content = good},
                                         {.name = "b/data/quenlark.db-shm", .content = "stale"},
                                         {.name = "b/config/quenlark.json", .content = "{}"}});
  web::Response res = RestoreRaw(archive);
  ASSERT_EQ(res.status, 200) << res.body;
  // The database and the configuration are counted; the -shm entry is passed over.
  EXPECT_EQ(Body(res)["filesRestored"], 2);
  EXPECT_EQ(RateLabels(**live), std::vector<std::string>{"restored rate"}) << "seen through the open connection";
  auto integrity = CheckDatabaseIntegrity(contents_.databaseFile);
  ASSERT_TRUE(integrity);
  EXPECT_EQ(*integrity, "ok");
}

// Only a backup's parts are taken: a script, a program, a page or anything
// that climbs out of its place is never written, however it is named.
TEST_F(SystemHandlerTest, RestoreTakesOnlyWhatABackupHolds) {
  MakeDatabase(contents_.databaseFile, "live rate");
  tmp_.Write("quenlark/quenlark", "running program", 0755);
  tmp_.Write("quenlark/scripts/network-setup.sh", "the real script", 0755);
  // The entries cover different ways to miss a backup's parts: other files of the installation,
  // paths with "..", a folder below the pictures, a symbolic link, and a name that merely begins
  // like the configuration file, which a plain prefix comparison would let through.
  const std::vector<TarItem> hostile = {
      {.name = "b/scripts/network-setup.sh", .content = "#!/bin/sh\nevil\n", .mode = 0755},
      {.name = "b/quenlark", .content = "replacement", .mode = 0755},
      {.name = "b/admin/dist/index.html", .content = "<script>evil</script>"},
      {.name = "b/web/templates/portal/landing.html", .content = "phish"},
      {.name = "b/x/../../etc/passwd", .content = "root::0:0"},
      {.name = "b/data/branding/../../quenlark/scripts/network-setup.sh", .content = "evil"},
      {.name = "b/data/branding/sub/deep.png", .content = "deep"},
      {.name = "b/data/branding/link.png", .symlink = "/etc/shadow"},
      {.name = "b/config/quenlark.json.d/x", .content = "x"},
  };
  // The unwanted entries come first, so the restore has to pass over them and still find the
  // database and the picture behind them.
  std::vector<TarItem> items = hostile;
  items.push_back({.name = "b/data/quenlark.db", .content = DatabaseBytes(tmp_, "restored rate")});
  items.push_back({.name = "b/data/branding/logo.png", .content = "PNG"});
  web::Response res = RestoreRaw(MakeTarGz(items));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Body(res)["filesRestored"], 2) << "the database and the picture";
  EXPECT_EQ(TempDir::Read(In("scripts/network-setup.sh")), "the real script");
  // In("quenlark") is the program file inside the installation directory, not the directory
  // itself.
  EXPECT_EQ(TempDir::Read(In("quenlark")), "running program");
  EXPECT_EQ(TempDir::Read(Card("data/branding/logo.png")), "PNG");
  EXPECT_FALSE(fs::exists(In("admin")));
  EXPECT_FALSE(fs::exists(In("web")));
  EXPECT_FALSE(fs::exists(Card("data/branding/sub")));
  EXPECT_FALSE(fs::exists(Card("data/branding/link.png")));
  EXPECT_FALSE(fs::exists(In("config")));
  // Without its first folder, "b/x/../../etc/passwd" would lead from the installation directory to
  // this place.
  EXPECT_FALSE(fs::exists(tmp_.Path("etc")));
  // The logged path lacks the archive's top folder: "b/scripts/..." becomes "scripts/...".
  EXPECT_TRUE(log_.Has({"WARN", "system: restore ignored entries a backup does not hold", "path=scripts/network-setup.sh"}));
}

// However small the upload, a restore does not write without bound: the
// files it would write are added up, and its entries counted, before
// anything is written.
TEST(RestoreArchiveTest, RefusesAnArchiveTooLargeOrTooManyBeforeWritingAny) {
  TempDir tmp;
  const BackupContents targets{.configFile = tmp.Path("install/config/quenlark.json"),
                               .databaseFile = tmp.Path("install/data/quenlark.db"),
                               .brandingDir = tmp.Path("install/data/branding")};
  MakeDatabase(targets.databaseFile, "live");
  const std::string database = DatabaseBytes(tmp, "restored");
  const std::string large = MakeTarGz({{.name = "b/config/quenlark.json", .content = "{}"},
                                       {.name = "b/data/quenlark.db", .content = database},
                                       {.name = "b/data/branding/zeros.bin", .content = std::string(3 << 20, '\0')}});
  // The upload itself is small, so a limit on its size could not catch it; the 3 MiB of zeros show
  // only when unpacked.
  ASSERT_LT(large.size(), 64u * 1024) << "it compresses well";
  std::vector<TarItem> crowd = {{.name = "b/data/quenlark.db", .content = database}};
  // With the database this makes 20001 entries against a limit of 2000. The pictures add up to
  // just 20000 bytes, so it is the count that refuses this archive and not the size.
  for (int i = 0; i < 20000; ++i) crowd.push_back({.name = "b/data/branding/p" + std::to_string(i), .content = "x"});
  const std::string many = MakeTarGz(crowd);

  struct Case {
    std::string name;
    const std::string& archive;
    std::string error;
  };
  for (const Case& c : {Case{"too large", large, "archive too large: its files hold more than 2 MiB"},
                        Case{"too many", many, "archive too large: it holds more than 2000 entries"}}) {
    SCOPED_TRACE(c.name);
    // The limit is 2 MiB, below the 3 MiB picture.
    auto restored = RestoreArchive(c.archive, {.targets = targets, .tempDir = tmp.Path(), .max_extracted = 2 << 20});
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().status, 400);
    EXPECT_EQ(restored.error().text, c.error);
    EXPECT_FALSE(fs::exists(targets.configFile));
    EXPECT_FALSE(fs::exists(targets.brandingDir));
  }
  // The same archive passes with a limit of 4 MiB, so the refusal above was due to the limit and
  // to nothing else in the archive.
  EXPECT_TRUE(RestoreArchive(large, {.targets = targets, .tempDir = tmp.Path(), .max_extracted = 4 << 20}));
  EXPECT_EQ(fs::file_size(targets.brandingDir + "/zeros.bin"), 3u << 20);
}

TEST_F(SystemHandlerTest, RestoreFromAMultipartUpload) {
  MakeDatabase(contents_.databaseFile, "live rate");
  const std::string archive = MakeTarGz({{.name = "any-name/config/quenlark.json", .content = "{\"hello\":1}"},
                                         {.name = "any-name/data/quenlark.db", .content = DatabaseBytes(tmp_, "up")}});
  // The part named "other" comes first and has to be skipped. The line break before each boundary
  // belongs to the boundary and not to the part, so the archive must come out with exactly its own
  // bytes.
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nvalue\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"b.tar.gz\"\r\n"
                           "Content-Type: application/gzip\r\n\r\n" +
                           archive + "\r\n--XyZ--\r\n";
  web::Request req;
  req.headers.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  req.body = body;
  web::Response res = Call(&SystemHandler::Restore, req);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(TempDir::Read(In("config/quenlark.json")), "{\"hello\":1}");

  // Forgets the reboot of the successful restore, so that the empty list below speaks for the
  // second request alone.
  runner_.Clear();
  // The same good archive under another field name: the part is chosen by its name "backup", not
  // by having a file name.
  req.body = "--XyZ\r\nContent-Disposition: form-data; name=\"other\"; filename=\"x\"\r\n\r\n" + archive + "\r\n--XyZ--\r\n";
  res = Call(&SystemHandler::Restore, req);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Body(res)["error"], "missing backup file");
  EXPECT_TRUE(runner_.Lines().empty());
}

TEST_F(SystemHandlerTest, RestoreRefusesWhatIsNoArchive) {
  web::Response res = RestoreRaw("this is not gzip");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Body(res)["error"], "invalid gzip archive");

  // Valid gzip, damaged tar: "corrupt archive: ...", found before anything is written.
  std::string good = MakeTarGz({{.name = "b/config/quenlark.json", .content = "{}"},
                                {.name = "b/data/branding/big.png", .content = std::string(300000, 's')}});
  // Half of the bytes keep the gzip header valid but break off the compressed data, so the failure
  // appears while reading and not at the first look.
  res = RestoreRaw(good.substr(0, good.size() / 2));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Body(res)["error"].get<std::string>().rfind("corrupt archive: ", 0), 0u) << res.body;
  EXPECT_TRUE(log_.Has({"ERROR", "system: restore tar read error"}));
  // The configuration is the first entry, so it could have been written before the break was
  // reached. Its absence shows that the archive is read through first.
  EXPECT_FALSE(fs::exists(In("config/quenlark.json")));
  EXPECT_TRUE(runner_.Lines().empty());
}

TEST_F(SystemHandlerTest, RestoreRefusesUploadsOverFiftyMebibytes) {
  MakeDatabase(contents_.databaseFile, "live rate");
  std::string archive = MakeTarGz({{.name = "b/config/quenlark.json", .content = "{}"},
                                   {.name = "b/data/quenlark.db", .content = DatabaseBytes(tmp_, "up")}});
  // Zeros after the archive bring the upload to one byte over the limit.
  std::string oversized = archive + std::string(kRestoreLimit + 1 - archive.size(), '\0');
  web::Response res = RestoreRaw(oversized);
  EXPECT_EQ(res.status, 400);
  EXPECT_FALSE(fs::exists(In("config/quenlark.json")));

  web::Request req;
  req.headers.Set("Content-Type", "multipart/form-data; boundary=B");
  req.body = "--B\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"b\"\r\n\r\n" + oversized + "\r\n--B--\r\n";
  res = Call(&SystemHandler::Restore, req);
  EXPECT_EQ(res.status, 400);
  // In a form, a part that is too large is answered like a missing one.
  EXPECT_EQ(Body(res)["error"], "missing backup file");
  EXPECT_FALSE(fs::exists(In("config/quenlark.json")));
  EXPECT_TRUE(runner_.Lines().empty());

  // Exactly at the limit is accepted.
  res = RestoreRaw(archive + std::string(kRestoreLimit - archive.size(), '\0'));
  EXPECT_EQ(res.status, 200) << res.body;
}

}  // namespace
}  // namespace quenlark::maintenance
