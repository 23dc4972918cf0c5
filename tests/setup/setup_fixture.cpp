/*
 * Builds a machine still in first boot inside a temporary directory and sends requests through the
 * router to the set-up handler. The constructor goes from files to database to configuration to
 * runner to handler to router, because the later objects are built from the earlier ones. A save
 * that reaches the network step passes through the runner, which records the machine's state, can
 * hold the call on a condition variable, and then runs the script. Tests compare the database, the
 * configuration file and the recorded visits with the starting state.
 */
#include "setup/setup_fixture.h"

#include <algorithm>
#include <chrono>

#include "core/logger.h"
#include "core/record_store.h"
#include "core/schema.h"
#include "web/routes.h"
#include "web/web_test_util.h"

namespace quenlark::testing {

Result<std::string> WatchingRunner::Run(const std::string& name, const Args& args) {
  // Read before the lock and before the wait, so a held run reports what it found on arrival, not
  // what changed while it was held.
  ScriptVisit visit{.firstBoot = IsFirstBoot(db_), .config = config_.Snapshot()};
  auto count = db_.QueryValue("SELECT COUNT(*) FROM timer_rates");
  if (count && *count) visit.rates = static_cast<size_t>(std::get<int64_t>(**count));
  {
    MutexLock lock(mu_);
    visits_.push_back(std::move(visit));
    ++inside_;
    // Kept apart from inside_, which falls as runs leave: after two overlapping runs inside_ is 0
    // again and this is still 2.
    most_inside_ = std::max(most_inside_, inside_);
    // Held runs and WaitInside share this condition variable, so all of them must wake and test
    // their own condition.
    changed_.notify_all();
    while (closed_) changed_.wait(mu_);
    --inside_;
  }
  // The lock is released by now, so a slow script blocks neither Open() nor the counters.
  return real_.Run(name, args);
}

void WatchingRunner::Close() {
  MutexLock lock(mu_);
  closed_ = true;
}

void WatchingRunner::Open() {
  MutexLock lock(mu_);
  closed_ = false;
  changed_.notify_all();
}

bool WatchingRunner::WaitInside(size_t count, std::chrono::milliseconds limit) {
  // A fixed deadline keeps repeated wake-ups from stretching the total wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  while (inside_ < count) {
    // The count is tested once more on timeout, since a run may arrive just as the limit passes.
    if (changed_.wait_until(mu_, deadline) == std::cv_status::timeout) return inside_ >= count;
  }
  return true;
}

size_t WatchingRunner::MostInsideAtOnce() const {
  MutexLock lock(mu_);
  return most_inside_;
}

std::vector<ScriptVisit> WatchingRunner::Visits() const {
  MutexLock lock(mu_);
  return visits_;
}

Json SetupTest::StartDocument() {
  return {
      {"machine", {{"name", "Shop Vendo"}, {"timezone", "Asia/Manila"}}},
      {"network",
       {{"mode", "bridge"},
        {"wan", {{"interface", "eth0"}, {"type", "dhcp"}, {"dns", "8.8.8.8"}}},
        {"lan", {{"interface", "eth1"}, {"ip", "10.0.0.1"}}},
        {"hotspot", {{"ssid", "Old WiFi"}, {"password", "old-passphrase"}, {"channel", 6}}}}},
      {"portal", {{"title", "Quenlark WiFi"}}},
      {"admin", {{"secret", "token-secret"}}},
      // Unknown to the record: gone once the file is written back.
      {"legacy", true},
  };
}

SetupTest::SetupTest() {
  configPath = dir.Path("quenlark.json");
  scriptPath = dir.Path("network-setup.sh");
  // Compact, not the written form: a save is visible even when no value changes.
  dir.Write("quenlark.json", JsonText(StartDocument()));
  startConfigText = TempDir::Read(configPath);
  // The script appends, so two runs leave two lines and a single "ran" line proves a single run.
  dir.Write("network-setup.sh", "#!/bin/sh\necho ran >> '" + dir.Path("script-runs") + "'\n", 0755);

  auto opened = Database::Open(dir.Path("quenlark.db"));
  if (!opened) ADD_FAILURE() << opened.error().message();
  db = std::move(*opened);
  if (auto migrated = autoMigrate(*db); !migrated) ADD_FAILURE() << migrated.error().message();
  auto read = Config::ReadFile(configPath);
  if (!read) ADD_FAILURE() << read.error().message();
  config = std::move(*read);
  seedDefaults(*db, config->Snapshot(), *log.JsonLogger());

  runner = std::make_unique<WatchingRunner>(*db, *config);
  code = std::make_unique<setup::SetupCode>(setup::SetupCodeFileFor(configPath));
  auto made = code->Ensure();
  EXPECT_TRUE(made) << made.error().message();
  setupCode = made.value_or("");
  handler = Handler(SourceDir(), scriptPath);
  router = web::SetupRouter({.setup = handler.get()});
}

std::unique_ptr<setup::SetupHandler> SetupTest::Handler(const std::filesystem::path& base_dir,
                                                        const std::string& script) {
  // Every interface name counts as present, so made-up names such as wlan9 get as far as the
  // script. The previous manager is destroyed here, so a handler built earlier must serve no more
  // requests.
  network = std::make_unique<NetworkManager>(*config, SystemRunner(), NetworkPaths{.setupScript = script, .interfaceExists = [](const std::string&) { return true; }}, runner.get());
  return std::make_unique<setup::SetupHandler>(*db, *config, base_dir, *network, *code, [this] { return clock; });
}

web::Response SetupTest::Serve(const std::string& method, const std::string& body, const std::string& path) {
  web::Request req = MakeRequest(method, path, {{"Content-Type", "application/json"}});
  req.body = body;
  web::Response res;
  router->Serve(req, res);
  return res;
}

std::vector<TimerRate> SetupTest::Rates() const {
  auto rows = SelectRecords<TimerRate>(*db, "ORDER BY id");
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? *rows : std::vector<TimerRate>{};
}

std::string SetupTest::Setting(const std::string& key) const {
  auto value = GetSetting(*db, key);
  EXPECT_TRUE(value) << value.error().message();
  // The marker differs from the empty string, so a failed read cannot pass for an unset value.
  return value ? *value : "<read failed>";
}

void SetupTest::ExpectUnchanged() const {
  EXPECT_TRUE(IsFirstBoot(*db));
  EXPECT_EQ(Setting("admin_password_hash"), "");
  EXPECT_EQ(Rates().size(), 5u);
  EXPECT_EQ(ConfigFileText(), startConfigText);
  EXPECT_TRUE(runner->Visits().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.Path("script-runs")));
}

}  // namespace quenlark::testing
