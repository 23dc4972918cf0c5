// The first-boot wizard over a real SQLite file (migrated and seeded as at
// start), a real configuration file, the real page templates of the source
// tree and the real router. The network set-up script is a real script in
// the test's directory, run through a runner the test can hold at the door.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/config.h"
#include "core/database.h"
#include "core/json_text.h"
#include "core/records.h"
#include "core/thread_annotations.h"
#include "network/network_manager.h"
#include "support/log_capture.h"
#include "setup/setup_handler.h"
#include "support/temp_dir.h"
#include "web/http.h"
#include "web/router.h"

namespace quenlark::testing {

inline std::filesystem::path SourceDir() {
  const char* dir = std::getenv("QUENLARK_SOURCE_DIR");
  return dir ? dir : QUENLARK_SOURCE_DIR_FALLBACK;
}

// What the machine looked like when the network script started.
struct ScriptVisit {
  bool firstBoot = false;
  size_t rates = 0;
  ConfigData config;
};

// Runs the real script, noting what the machine looked like at that moment.
// While closed, each run waits at the door until Open(); Inside() tells how
// many runs are waiting there.
class WatchingRunner final : public CommandRunner {
 public:
  WatchingRunner(Database& db, Config& config) : db_(db), config_(config), real_(kRunCmdLimit) {}

  [[nodiscard]] Result<std::string> Run(const std::string& name, const Args& args) override QL_EXCLUDES(mu_);

  void Close() QL_EXCLUDES(mu_);
  void Open() QL_EXCLUDES(mu_);
  // Waits until `count` runs are at the door, at most `limit`; false when they are not.
  bool WaitInside(size_t count, std::chrono::milliseconds limit) QL_EXCLUDES(mu_);
  size_t MostInsideAtOnce() const QL_EXCLUDES(mu_);
  std::vector<ScriptVisit> Visits() const QL_EXCLUDES(mu_);

 private:
  Database& db_;
  Config& config_;
  ProcessRunner real_;
  mutable Mutex mu_;
  CondVar changed_;
  bool closed_ QL_GUARDED_BY(mu_) = false;
  size_t inside_ QL_GUARDED_BY(mu_) = 0;
  size_t most_inside_ QL_GUARDED_BY(mu_) = 0;
  std::vector<ScriptVisit> visits_ QL_GUARDED_BY(mu_);
};

class SetupTest : public ::testing::Test {
 protected:
  SetupTest();

  // The document the configuration file starts with.
  static Json StartDocument();

  // A request through the router, as the server would hand it over.
  web::Response Serve(const std::string& method, const std::string& body = "", const std::string& path = "/setup");
  // A save with the machine's set-up code unless `body` names one.
  web::Response Save(Json body) {
    if (body.is_object() && !body.contains("setupCode")) body["setupCode"] = setupCode;
    return Serve("POST", body.dump());
  }

  // Builds another handler over the same database and configuration.
  std::unique_ptr<setup::SetupHandler> Handler(const std::filesystem::path& base_dir, const std::string& script);

  std::vector<TimerRate> Rates() const;
  std::string Setting(const std::string& key) const;
  std::string ConfigFileText() const { return TempDir::Read(configPath); }
  // The machine as a failed save must leave it: first boot, no password
  // hash, the five seeded rates, the configuration file as it started, no
  // script run.
  void ExpectUnchanged() const;

  TempDir dir;
  LogCapture log;
  std::string configPath;
  std::string scriptPath;
  std::string startConfigText;
  std::unique_ptr<Database> db;
  std::unique_ptr<Config> config;
  std::unique_ptr<WatchingRunner> runner;
  std::unique_ptr<NetworkManager> network;
  std::unique_ptr<setup::SetupCode> code;
  std::string setupCode;  // as the file shows it
  // The clock of the wrong-code counts; tests move it on.
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::unique_ptr<setup::SetupHandler> handler;
  std::unique_ptr<web::Router> router;
};

}  // namespace quenlark::testing
