// The process entry and composition root: builds every component once, in
// order, hands each its collaborators, and stops them in order.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/database.h"
#include "core/logger.h"
#include "core/schema.h"

namespace {

using namespace quenlark;

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

int Fatal(const Logger& log, std::string_view msg, const Error& error) {
  log.Error(msg, {{"error", error.message()}});
  return 1;
}

int Run() {
  auto main_log = Logger::ToFd(LogFormat::kJson, LogLevel::kInfo, 1);

  const std::string config_path = ConfigPathFromEnv();
  main_log->Info("loading config", {{"path", config_path}});
  auto config = Config::Load(config_path);
  if (!config) return Fatal(*main_log, "failed to load config", config.error());
  const ConfigData settings = (*config)->Snapshot();
  if (settings.Machine.DevMode) {
    main_log = main_log->WithLevel(LogLevel::kDebug);
    main_log->Debug("dev mode enabled");
  }

  const std::string db_dir = EnvOr("QUENLARK_DB_DIR", "/opt/quenlark/data");
  std::error_code ec;
  std::filesystem::create_directories(db_dir, ec);
  if (ec) return Fatal(*main_log, "failed to create data directory", Error(ec.message()));
  ::chmod(db_dir.c_str(), 0755);

  const std::string db_path = (std::filesystem::path(db_dir) / "quenlark.db").string();
  auto db = Database::Open(db_path);
  if (!db) return Fatal(*main_log, "failed to open database", db.error());
  main_log->Info("database connected", {{"path", db_path}});
  if (auto migrated = autoMigrate(**db); !migrated) return Fatal(*main_log, "migration failed", migrated.error());
  main_log->Info("database migrated");
  seedDefaults(**db, settings, *main_log);

  (*db)->Close();
  main_log->Info("server stopped");
  return 0;
}

}  // namespace

int main() { return Run(); }
