// The process entry and composition root: builds every component once, in
// order, hands each its collaborators, and stops them in order. Steps are
// numbered as in the documented start and stop orders; components that join
// later go to the step that names them.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "core/command.h"
#include "core/config.h"
#include "core/database.h"
#include "core/logger.h"
#include "core/schema.h"
#include "core/tokens.h"
#include "web/middleware.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/stop_signals.h"

namespace {

using namespace quenlark;

constexpr const char* kVersion = "1.1.0";
constexpr const char* kListenAddress = ":3000";
constexpr std::chrono::seconds kShutdownLimit{10};

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

int Fatal(const Logger& log, std::string_view msg, const Error& error) {
  log.Error(msg, {{"error", error.message()}});
  return 1;
}

int Run() {
  // Before any thread exists, so that every thread inherits the blocked mask.
  web::StopSignals stop_signals;
  auto main_log = Logger::ToFd(LogFormat::kJson, LogLevel::kInfo, 1);

  // 1-3. Configuration.
  const std::string config_path = ConfigPathFromEnv();
  main_log->Info("loading config", {{"path", config_path}});
  auto loaded = Config::Load(config_path);
  if (!loaded) return Fatal(*main_log, "failed to load config", loaded.error());
  Config& config = **loaded;
  const ConfigData settings = config.Snapshot();
  if (settings.Machine.DevMode) {
    main_log = main_log->WithLevel(LogLevel::kDebug);
    main_log->Debug("dev mode enabled");
  }

  // 4-7. Database.
  const std::string db_dir = EnvOr("QUENLARK_DB_DIR", "/opt/quenlark/data");
  std::error_code ec;
  std::filesystem::create_directories(db_dir, ec);
  if (ec) return Fatal(*main_log, "failed to create data directory", Error(ec.message()));
  ::chmod(db_dir.c_str(), 0755);

  const std::string db_path = (std::filesystem::path(db_dir) / "quenlark.db").string();
  auto opened = Database::Open(db_path);
  if (!opened) return Fatal(*main_log, "failed to open database", opened.error());
  Database& db = **opened;
  main_log->Info("database connected", {{"path", db_path}});
  if (auto migrated = autoMigrate(db); !migrated) return Fatal(*main_log, "migration failed", migrated.error());
  main_log->Info("database migrated");
  seedDefaults(db, settings, *main_log);

  // 8. Services, constructed without running any command:
  //    firewall manager, bandwidth manager, session manager, billing engine,
  //    voucher service, network manager, event hub.
  // 9. Session-event callback: BroadcastToAdmin, then BroadcastToPortal for
  //    a payload whose "mac" member is text.

  // 10. Base directory of the page templates.
  [[maybe_unused]] const std::string base_dir = EnvOr("QUENLARK_BASE_DIR", "/opt/quenlark");

  // 11. Updater (board name, version kVersion, cloud.supabaseUrl, bucket
  //     "updates"); log Info "OTA updater initialized" with board and version.
  (void)kVersion;

  // 12. Handlers: portal, admin, system, setup.

  // 13. Token secret. Only the in-memory configuration changes here; an
  //     editor's later save writes it to the file.
  std::string token_secret = settings.Admin.Secret;
  if (token_secret.empty()) {
    token_secret = GenerateUUID();
    config.Lock();
    config.Data().Admin.Secret = token_secret;
    config.Unlock();
    main_log->Warn("no JWT secret configured — generated ephemeral secret (tokens will not survive restart)");
  }

  // 14. Router behind the cross-origin layer.
  auto router = web::SetupRouter({
      .setup = nullptr,
      .portal = nullptr,
      .hub = nullptr,
      .admin = nullptr,
      .system = nullptr,
      .token_secret = token_secret,
      .auth = web::Auth(token_secret),
      .client_identify = web::ClientIdentify(settings.Machine.DevMode, SystemRunner()),
      .admin_dist = "admin/dist",
      .static_root = "web/static",
  });
  web::Handler front = web::WithCORS([&router](web::Request& req, web::Response& res) { router->Serve(req, res); });

  // 15. Firewall Init (Warn "firewall init" on failure).
  // 16. Bandwidth Init (Warn "bandwidth init" on failure).
  // 17. Walled garden into the firewall (Warn "walled garden load", Info
  //     "walled garden loaded" with count).
  // 18. Blocked sites into the firewall (Warn "site block load", Info
  //     "site blocks loaded" with count).

  // 19. Root stop signal of the background tasks.
  std::stop_source root_stop;

  // 20. Scheduler, its task started with root_stop.get_token().
  // 21. Session manager Start (Warn "session manager start" on failure).
  // 22. Session clock: Tick every second, never overlapping, until root_stop.
  // 23. Coin-acceptor task with root_stop.get_token(), the configuration,
  //     the billing engine and the main logger.

  // 24. HTTP server.
  web::Server server(web::ServerOptions{.address = kListenAddress}, front);

  // 25. Server task.
  std::thread server_task([&] {
    main_log->Info("server starting", {{"addr", kListenAddress}});
    auto served = server.ListenAndServe();
    if (!served && served.error().message() != web::kServerClosed) {
      main_log->Error("server error", {{"error", served.error().message()}});
      stop_signals.ServerFailed(served.error());
    }
  });

  // 26-27. Wait for SIGINT, SIGTERM or a server failure.
  const auto reason = stop_signals.Wait();
  if (reason.server_error) {
    main_log->Error("server failed, initiating shutdown", {{"error", reason.server_error->message()}});
  } else {
    main_log->Info("shutting down", {{"signal", reason.signal}});
  }

  // Shutdown 1. Background tasks stop (join their threads here).
  root_stop.request_stop();
  // Shutdown 2. Session manager Stop: sessions saved, still active.
  // Shutdown 3. Firewall Cleanup (Warn "firewall cleanup error").

  // Shutdown 4. HTTP server, at most kShutdownLimit for requests in flight.
  auto drained = server.Shutdown(kShutdownLimit);
  if (!drained) main_log->Error("shutdown error", {{"error", drained.error().message()}});
  server_task.join();

  // Shutdown 5-6.
  db.Close();
  main_log->Info("server stopped");
  // A handler still running past the limit is abandoned with the process,
  // not waited for.
  if (!drained) std::_Exit(0);
  return 0;
}

}  // namespace

int main() { return Run(); }
