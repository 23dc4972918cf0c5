// The system, schedule and update endpoints over real HTTP: the in-process
// server, the router with the admin-token check, a real SQLite file, and a
// loopback storage server. No reboot or restart runs: a RecordingRunner.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/config.h"
#include "core/schema.h"
#include "core/tokens.h"
#include "maintenance/fixtures.h"
#include "maintenance/maintenance_routes.h"
#include "maintenance/system_handler.h"
#include "maintenance/system_ops.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "web/middleware.h"
#include "web/router.h"
#include "web/server.h"

namespace quenlark::maintenance {
namespace {

using testing::LogCapture;
using testing::HttpReply;
using testing::HttpRequest;
using testing::LoopbackServer;
using testing::MakeTarGz;
using testing::ReadTarGz;
using testing::RecordingRunner;
using testing::Sha256Hex;
using testing::TempDir;
namespace fs = std::filesystem;

// Signs the token made in the constructor and is also given to web::Auth for both route groups.
// The two must agree, or the requests sent by Admin would be answered with 401.
constexpr const char* kSecret = "test-secret";
// Where the updater looks for the manifest's relative url "b.tar.gz" in the bucket "updates".
// Requests() counts by exact path, so the stalled-download and refused-install checks depend on
// this spelling.
constexpr const char* kBundlePath = "/storage/v1/object/public/updates/b.tar.gz";

// GoogleTest builds a new fixture for every test, so files, database rows, recorded commands and
// stored answers do not carry over from one test to the next. Members are initialised in
// declaration order, before the constructor body, and several initialisers use earlier members, so
// reordering them can break the setup.
class EndpointsTest : public ::testing::Test {
 protected:
  // The order matters: the directory comes before the database file in it, the open database
  // before the routes that use it, and the routes before the server thread that serves them.
  EndpointsTest() {
    fs::create_directories(install_ + "/data");
    db_ = std::move(*Database::Open(install_ + "/data/quenlark.db"));
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions cannot be used in a
    // constructor.
    EXPECT_TRUE(autoMigrate(*db_));
    router_.Post("/api/admin/login", [](web::Request&, web::Response& res) { res.status = 204; });
    auto& admin = router_.Group("/api/admin", web::Auth(kSecret));
    routes_ = std::make_unique<MaintenanceRoutes>(*db_, updater_);
    routes_->RegisterRoutes(admin);
    auto& system = router_.Group("/api/admin/system", web::Auth(kSecret));
    system_.RegisterRoutes(system);

    // Bodies as in production: the restore upload may be large and goes to
    // a file, everything else is small.
    server_ = std::make_unique<web::Server>(
        web::ServerOptions{.address = "127.0.0.1:0",
                           .bodyPolicy = web::BodyAllowances(kSecret, {std::string(kRestorePath)}, kRestoreUploadLimit),
                           .uploadDir = tmp_.Path()},
                                            [this](web::Request& q, web::Response& s) { router_.Serve(q, s); });
    // ListenAndServe occupies its thread until Shutdown. The address ends in port 0, so the system
    // picks a free port, and the loop below waits until that port is known, since the request URLs
    // are built from it.
    thread_ = std::thread([this] { (void)server_->ListenAndServe(); });
    while (server_->port() == 0) std::this_thread::yield();
    token_ = *GenerateToken("admin", kSecret);
  }

  // Shutdown lets ListenAndServe return, and the join then finishes the thread before any member
  // is destroyed. Destroying a thread that is still joinable would end the whole test program.
  ~EndpointsTest() override {
    (void)server_->Shutdown(std::chrono::seconds(5));
    thread_.join();
  }

  // Sends a request with a valid token and waits for the reply. The headers are taken by value so
  // that the Authorization line can be added to this call's own copy.
  HttpReply Admin(const std::string& method, const std::string& path, const std::string& body = "",
                  std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + token_);
    return HttpRequest(method, "http://127.0.0.1:" + std::to_string(server_->port()) + path, body, headers);
  }

  // Declared first, so it exists before the other members are built and is destroyed after them.
  LogCapture log_;
  TempDir tmp_;
  // The install directory lies inside tmp_, so tmp_.Write("quenlark/...") and install_ + "/..."
  // name the same files. The tests write by the first form and read back by the second.
  const std::string install_ = tmp_.Path("quenlark");
  std::unique_ptr<Database> db_;
  // Made here, not in the constructor body: system_ below binds a reference to it.
  std::unique_ptr<Config> config_ = std::move(*Config::ReadFile(tmp_.Write("config.json", "{}")));
  // Stands in for command execution and is shared by updater_ and system_, so Lines() shows
  // commands from both.
  RecordingRunner runner_;
  // Must come before updater_, whose cloudUrl is taken from the address of this running server.
  LoopbackServer storage_;
  // The version 1.1.0 places the tests' releases: 1.2.0 is an update and 1.0.0 a rollback. The
  // one-second stall limit keeps the test with the half-sent bundle short.
  Updater updater_{UpdaterOptions{.currentVersion = "1.1.0",
                                  .board = "orangepione",
                                  .cloudUrl = storage_.URL(),
                                  .bucket = "updates",
                                  .installDir = install_,
                                  .tempDir = tmp_.Path(),
                                  .initScript = tmp_.Path("no-init-script"),
                                  .limits = {.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(1)}},
                   runner_};
  std::unique_ptr<MaintenanceRoutes> routes_;  // made once the database is open
  // The host readings come from files under tmp_ instead of the machine's own, so a test can
  // choose the values reported.
  SystemHandler system_{SystemHandlerOptions{.version = "1.1.0",
                                             .contents = {.configFile = install_ + "/config/quenlark.json",
                                                          .databaseFile = install_ + "/data/quenlark.db",
                                                          .brandingDir = install_ + "/data/branding"},
                                             .host = {tmp_.Path("uptime"), tmp_.Path("meminfo"), tmp_.Path("temp")}},
                        *config_, runner_};
  web::Router router_;
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
  std::string token_;
};

// Calls HttpRequest directly, because Admin would add the token. The list samples the system,
// schedule and update routes.
TEST_F(EndpointsTest, EveryRouteNeedsTheToken) {
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->port());
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/admin/system/info"}, {"POST", "/api/admin/system/reboot"},
           {"POST", "/api/admin/system/backup"}, {"GET", "/api/admin/schedules"},
           {"POST", "/api/admin/update/install"}, {"POST", "/api/admin/update/rollback"}}) {
    const HttpReply reply = HttpRequest(method, base + path);
    EXPECT_EQ(reply.status, 401) << path;
  }
  // A reboot was among the refused requests, so an empty record shows that the refusal launched no
  // command.
  EXPECT_TRUE(runner_.Lines().empty());
  // With a valid token, the wrong method on a known path gives 405, so the token check and the
  // method check can be told apart.
  EXPECT_EQ(Admin("GET", "/api/admin/system/reboot").status, 405);
}

TEST_F(EndpointsTest, InfoAndLogs) {
  // The file holds thousandths of a degree: 45321 is 45.321, reported with one decimal as 45.3.
  tmp_.Write("temp", "45321");
  HttpReply reply = Admin("GET", "/api/admin/system/info");
  ASSERT_EQ(reply.status, 200);
  const Json info = Json::parse(reply.body);
  EXPECT_EQ(info["version"], "1.1.0");
  EXPECT_EQ(info["cpuTemp"], "45.3\u00b0C");
  EXPECT_EQ(info["os"], "linux");

  // Both log commands are set up to fail, leaving the endpoint no log source. The client gets a
  // general message without the "not found" text.
  runner_.OnPrefix("logread", "", "not found");
  runner_.OnPrefix("journalctl", "", "not found");
  reply = Admin("GET", "/api/admin/system/logs?lines=20");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "{\"error\":\"failed to read logs\"}\n");
}

TEST_F(EndpointsTest, BackupThenRestoreOverHttp) {
  tmp_.Write("quenlark/config/quenlark.json", "{\"k\":1}");
  // The program file is there to be left out: the loop below fails if the archive contains it.
  tmp_.Write("quenlark/quenlark", "program", 0755);
  HttpReply backup = Admin("POST", "/api/admin/system/backup");
  ASSERT_EQ(backup.status, 200);
  EXPECT_EQ(backup.headers["content-type"], "application/gzip");
  EXPECT_EQ(backup.headers["content-disposition"], "attachment; filename=quenlark-backup.tar.gz");
  bool has_config = false;
  for (const auto& item : ReadTarGz(backup.body)) {
    // rfind with position 0 matches at the start only, so this checks that the name begins with
    // "quenlark-backup".
    EXPECT_EQ(item.name.rfind("quenlark-backup", 0), 0u) << item.name;
    EXPECT_NE(item.name, "quenlark-backup/quenlark");
    has_config = has_config || item.name == "quenlark-backup/config/quenlark.json";
  }
  EXPECT_TRUE(has_config);

  // With the file gone, finding its content again below proves that the restore wrote it.
  fs::remove(install_ + "/config/quenlark.json");
  // In a multipart body the boundary b0und is written with two leading dashes, and the closing one
  // with two more at the end. The line break before the closing boundary belongs to the delimiter,
  // so the uploaded file is exactly the backup's bytes.
  const std::string body = "--b0und\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"backup.tar.gz\"\r\n"
                           "Content-Type: application/gzip\r\n\r\n" +
                           backup.body + "\r\n--b0und--\r\n";
  HttpReply restored =
      Admin("POST", "/api/admin/system/restore", body, {"Content-Type: multipart/form-data; boundary=b0und"});
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(Json::parse(restored.body)["success"], true);
  EXPECT_EQ(TempDir::Read(install_ + "/config/quenlark.json"), "{\"k\":1}");
  // The reply can arrive before the reboot command has been issued, so the background task must
  // finish before the record is read.
  system_.WaitForTasks();
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"reboot"});
}

TEST_F(EndpointsTest, RestoreOverTheLimitIsRefusedBeforeAnyReboot) {
  // One byte over the limit, the smallest size that must be refused.
  HttpReply reply = Admin("POST", "/api/admin/system/restore", std::string(kRestoreLimit + 1, 'x'),
                          {"Content-Type: application/octet-stream"});
  EXPECT_EQ(reply.status, 400);
  // Waiting first gives a wrongly started reboot time to appear in the record.
  system_.WaitForTasks();
  EXPECT_TRUE(runner_.Lines().empty());
}

TEST_F(EndpointsTest, Schedules) {
  HttpReply reply = Admin("GET", "/api/admin/schedules");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "[]\n");

  reply = Admin("POST", "/api/admin/schedules", R"({"action":"reboot","cronExpr":"0 3 * * *"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  // The id is taken from the reply, not assumed. Comparing the raw text below also pins the field
  // order, the null lastRunAt and the final newline.
  const Json created = Json::parse(reply.body);
  EXPECT_EQ(reply.body, "{\"id\":" + std::to_string(created["id"].get<int64_t>()) +
                            ",\"action\":\"reboot\",\"cronExpr\":\"0 3 * * *\",\"isActive\":true,\"lastRunAt\":null}\n");
  EXPECT_TRUE(log_.Has({"admin: schedule created", "action=reboot", "0 3 * * *"}));

  // "Reboot" shows that actions are matched with their case. A missing cronExpr is treated like an
  // empty one, while a wrongly typed field gets the same error as text that is not JSON.
  struct Case {
    const char* body;
    int status;
    const char* error;
  } cases[] = {{R"({"action":"Reboot","cronExpr":"0 3 * * *"})", 400, "action must be 'reboot' or 'backup'"},
               {R"({"action":"backup","cronExpr":""})", 400, "cronExpr is required"},
               {R"({"action":"backup"})", 400, "cronExpr is required"},
               {R"({"action":5,"cronExpr":"* * * * *"})", 400, "invalid request body"},
               {"not json", 400, "invalid request body"},
               {"", 400, "invalid request body"}};
  for (const auto& c : cases) {
    reply = Admin("POST", "/api/admin/schedules", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(Json::parse(reply.body)["error"], c.error) << c.body;
  }
  // The expression's syntax is the scheduler's business.
  EXPECT_EQ(Admin("POST", "/api/admin/schedules", R"({"action":"backup","cronExpr":"every night"})").status, 201);
  // Two rows: the first reboot and the "every night" backup. The six rejected bodies stored
  // nothing.
  EXPECT_EQ(Json::parse(Admin("GET", "/api/admin/schedules").body).size(), 2u);

  const std::string id = std::to_string(created["id"].get<int64_t>());
  EXPECT_EQ(Admin("DELETE", "/api/admin/schedules/abc").body, "{\"error\":\"invalid schedule ID\"}\n");
  // A negative number is refused as a malformed ID, unlike the well-formed but absent one below,
  // which gives 404.
  EXPECT_EQ(Admin("DELETE", "/api/admin/schedules/-1").status, 400);
  reply = Admin("DELETE", "/api/admin/schedules/" + id);
  EXPECT_EQ(reply.status, 200);
  // Here success is the string "true", not a JSON boolean as in the restore reply, so the text is
  // compared exactly.
  EXPECT_EQ(reply.body, "{\"success\":\"true\"}\n");
  reply = Admin("DELETE", "/api/admin/schedules/" + id);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "{\"error\":\"schedule not found\"}\n");
}

TEST_F(EndpointsTest, UpdateCheckInstallProgressRollback) {
  EXPECT_EQ(Admin("GET", "/api/admin/update/progress").body, "{\"status\":\"\",\"percent\":0,\"message\":\"\"}\n");
  // The storage server has no answers yet, so its default 404 for the manifest shows up as the
  // error of the check.
  EXPECT_EQ(Admin("GET", "/api/admin/update/check").body,
            "{\"available\":false,\"currentVersion\":\"1.1.0\",\"error\":\"manifest returned 404\"}\n");
  EXPECT_EQ(Admin("POST", "/api/admin/update/install", "{}").body, "{\"error\":\"version is required\"}\n");
  EXPECT_EQ(Admin("POST", "/api/admin/update/install", "nope").status, 400);

  HttpReply reply = Admin("POST", "/api/admin/update/rollback");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "{\"error\":\"no previous version to rollback to\"}\n");

  const std::string bundle = MakeTarGz({{.name = "b/quenlark", .content = "new", .mode = 0755}});
  tmp_.Write("quenlark/quenlark", "old", 0755);
  // The nesting runs from release version to board to bundle kind. The board key must equal the
  // updater's board option, and the hash and size are computed from the very bytes served.
  Json manifest = {{"latest", "1.2.0"},
                   {"releases",
                    {{"1.2.0",
                      {{"changelog", "c"},
                       {"bundles",
                        {{"orangepione",
                          {{"update", {{"url", "b.tar.gz"}, {"sha256", Sha256Hex(bundle)}, {"size", bundle.size()}}}}}}}}}}}};
  storage_.Set("/storage/v1/object/public/updates/manifest.json", {200, JsonText(manifest)});
  // A stalled download keeps the first installation running.
  storage_.Set(kBundlePath, {200, bundle, bundle.size() / 2});

  EXPECT_EQ(Json::parse(Admin("GET", "/api/admin/update/check").body)["available"], true);
  reply = Admin("POST", "/api/admin/update/install", R"({"version":"1.2.0"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"status\":\"started\",\"version\":\"1.2.0\"}\n");
  // Makes sure the first installation is busy downloading before the second is requested. Without
  // this wait, the order of the two would be left to chance.
  testing::WaitUntil([&] { return storage_.Requests(kBundlePath) > 0; }, "the bundle download to start");
  reply = Admin("POST", "/api/admin/update/install", R"({"version":"1.2.0"})");
  // The second request is also answered with "started", because the conflict is found in the
  // background task. It shows up in the log, not in this reply.
  EXPECT_EQ(reply.body, "{\"status\":\"started\",\"version\":\"1.2.0\"}\n");
  // Waits for both tasks. The first ends when its half-sent download reaches the stall limit, so
  // the next attempt finds no installation in progress.
  routes_->WaitForTasks();
  EXPECT_TRUE(log_.Has({"ERROR", "update: install failed", "version=1.2.0", "update already in progress"}));
  EXPECT_EQ(Json::parse(Admin("GET", "/api/admin/update/progress").body)["status"], "error");

  // The same path now sends the whole bundle, so this attempt succeeds and also shows that the
  // earlier failure did not block later ones.
  storage_.Set(kBundlePath, {200, bundle});
  EXPECT_EQ(Admin("POST", "/api/admin/update/install", R"({"version":"1.2.0"})").status, 200);
  routes_->WaitForTasks();
  EXPECT_EQ(Admin("GET", "/api/admin/update/progress").body,
            "{\"status\":\"done\",\"percent\":100,\"message\":\"Updated to v1.2.0\"}\n");
  EXPECT_EQ(TempDir::Read(install_ + "/quenlark"), "new");

  reply = Admin("POST", "/api/admin/update/rollback");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"message\":\"rolled back to previous version; restarting...\",\"success\":\"true\"}\n");
  // The installation kept the replaced program, and the rollback put it back.
  EXPECT_EQ(TempDir::Read(install_ + "/quenlark"), "old");
}

// A release no newer than the running one is refused at once unless the
// owner asks for it as a rollback.
TEST_F(EndpointsTest, AnOlderReleaseInstallsOnlyWhenAskedForAsARollback) {
  const std::string bundle = MakeTarGz({{.name = "b/quenlark", .content = "older", .mode = 0755}});
  tmp_.Write("quenlark/quenlark", "current", 0755);
  // The release 1.0.0 is listed with a valid bundle, so the refusal below is due to its version
  // and not to a missing download.
  Json manifest = {{"latest", "1.2.0"},
                   {"releases",
                    {{"1.0.0",
                      {{"bundles",
                        {{"orangepione",
                          {{"update", {{"url", "b.tar.gz"}, {"sha256", Sha256Hex(bundle)}, {"size", bundle.size()}}}}}}}}}}}};
  storage_.Set("/storage/v1/object/public/updates/manifest.json", {200, JsonText(manifest)});
  storage_.Set(kBundlePath, {200, bundle});
  // Leaving rollback out and sending false must give the same refusal.
  for (const char* body : {R"({"version":"1.0.0"})", R"({"version":"1.0.0","rollback":false})"}) {
    HttpReply reply = Admin("POST", "/api/admin/update/install", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(Json::parse(reply.body)["error"],
              "version 1.0.0 is not newer than the installed v1.1.0; installing it is a rollback and must be asked for "
              "as one");
  }
  routes_->WaitForTasks();
  // No request for the bundle shows that the refusal came before any download.
  EXPECT_EQ(storage_.Requests(kBundlePath), 0);
  // A string is not accepted as consent: rollback must be a JSON boolean.
  EXPECT_EQ(Admin("POST", "/api/admin/update/install", R"({"version":"1.0.0","rollback":"yes"})").status, 400);

  HttpReply reply = Admin("POST", "/api/admin/update/install", R"({"version":"1.0.0","rollback":true})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  routes_->WaitForTasks();
  EXPECT_EQ(TempDir::Read(install_ + "/quenlark"), "older");
}

}  // namespace
}  // namespace quenlark::maintenance
