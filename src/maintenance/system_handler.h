// The owner's system endpoints under "/api/admin/system" (behind the admin
// token): host information, the system log, reboot, factory reset, and
// backup and restore of what the machine holds of its own (backup_archive.h).
//
//   GET  /info            SystemInfo
//   GET  /logs            SystemLogs   (?lines=, default "100")
//   POST /reboot          Reboot
//   POST /backup          Backup       (a .tar.gz, built whole before the answer
//                                      starts: a failure is a plain 500 error)
//   POST /restore         Restore      (multipart field "backup", or the raw body)
//   POST /factory-reset   FactoryReset ({"confirm": true})
//
// Reboot, factory reset and restore answer first and then run `reboot` on a
// task of their own. Commands go through `runner` (production: RunCmd's
// runner with its 30-second limit).
//
// Thread-safety: handlers run on the server's worker threads in parallel;
// the handler keeps no state between requests. The destructor waits for
// reboot tasks still running.
#pragma once

#include <string>

#include "core/command.h"
#include "core/config.h"
#include "maintenance/background_tasks.h"
#include "maintenance/backup_archive.h"
#include "maintenance/system_info.h"
#include "web/routes.h"

namespace quenlark::maintenance {

struct SystemHandlerOptions {
  std::string version;  // reported by /info (production: kVersion of core/version.h)
  // What a backup holds and a restore replaces, wherever each part lives.
  BackupContents contents{.configFile = "/opt/quenlark/config/quenlark.json",
                          .databaseFile = "/opt/quenlark/data/quenlark.db",
                          .brandingDir = "/opt/quenlark/data/branding"};
  // Deleted by a factory reset, so that the next start makes a new set-up code.
  std::string setupCodeFile;
  // A backup built before it is sent, the database snapshot, the check of a restore.
  std::string tempDir = "/tmp";
  HostFiles host;
};

// The restore upload: the one route whose body may be large. The server
// streams it to a file, up to kRestoreUploadLimit (the archive's own limit,
// kRestoreLimit, plus room for the multipart framing); the handler answers
// an archive over kRestoreLimit itself.
inline constexpr std::string_view kRestorePath = "/api/admin/system/restore";
inline constexpr size_t kRestoreUploadLimit = 64 * 1024 * 1024;

class SystemHandler final : public web::SystemRoutes {
 public:
  // `config` is held for the handlers' sake, not read. `runner` and
  // `config` must outlive the handler.
  SystemHandler(SystemHandlerOptions options, Config& config, CommandRunner& runner);

  void RegisterRoutes(web::RouteGroup& system) override;

  void SystemInfo(web::Request& req, web::Response& res);
  void SystemLogs(web::Request& req, web::Response& res);
  void Reboot(web::Request& req, web::Response& res);
  void FactoryReset(web::Request& req, web::Response& res);
  void Backup(web::Request& req, web::Response& res);
  void Restore(web::Request& req, web::Response& res);

  // Waits for the reboot tasks started so far (tests).
  void WaitForTasks() { tasks_.Wait(); }

 private:
  // Runs `reboot` on a task of its own; a failure is logged as `failure_msg`.
  void rebootLater(std::string failure_msg);

  const SystemHandlerOptions options_;
  Config& config_;
  CommandRunner& runner_;
  BackgroundTasks tasks_;
};

}  // namespace quenlark::maintenance
