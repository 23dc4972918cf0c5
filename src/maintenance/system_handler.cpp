/*
 * Answers the owner's requests about the machine itself, leaving the actual work to helpers such
 * as CollectSystemInfo, WriteBackup and RestoreArchive. Handlers that lead to a reboot fill in
 * their answer first and then call rebootLater, which puts the command on tasks_ so that the
 * worker thread need not wait for it. Backup and Restore work on files instead of memory where
 * they can: one streams from an unlinked temporary file, the other reads the upload through a
 * mapping. Parallel requests share options_, which is const and so needs no lock.
 */
#include "maintenance/system_handler.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/json_body.h"
#include "core/logger.h"
#include "core/number.h"
#include "core/temp_files.h"
#include "maintenance/backup_archive.h"
#include "maintenance/file_util.h"
#include "maintenance/multipart.h"
#include "maintenance/system_ops.h"
#include "web/http.h"

namespace quenlark::maintenance {

namespace {

constexpr const char* kConfirmationRequired = "confirmation required; send {\"confirm\": true}";

}  // namespace

// Naming config_ once in the body keeps compilers that warn about unused private members quiet.
SystemHandler::SystemHandler(SystemHandlerOptions options, Config& config, CommandRunner& runner)
    : options_(std::move(options)), config_(config), runner_(runner) {
  (void)config_;
}

// The lambdas hold a bare this, so the handler must live as long as its routes can be called.
void SystemHandler::RegisterRoutes(web::RouteGroup& system) {
  system.Get("/info", [this](web::Request& q, web::Response& s) { SystemInfo(q, s); });
  system.Get("/logs", [this](web::Request& q, web::Response& s) { SystemLogs(q, s); });
  system.Post("/reboot", [this](web::Request& q, web::Response& s) { Reboot(q, s); });
  system.Post("/backup", [this](web::Request& q, web::Response& s) { Backup(q, s); });
  system.Post("/restore", [this](web::Request& q, web::Response& s) { Restore(q, s); });
  system.Post("/factory-reset", [this](web::Request& q, web::Response& s) { FactoryReset(q, s); });
}

// The message is moved into the task because the task can outlive this call. It also uses this,
// which holds only because the destructor waits for running tasks.
void SystemHandler::rebootLater(std::string failure_msg) {
  tasks_.Spawn([this, failure_msg = std::move(failure_msg)] {
    if (auto ran = runner_.Run("reboot", {}); !ran) {
      DefaultLog().Error(failure_msg, {{"error", ran.error().message()}});
    }
  });
}

void SystemHandler::SystemInfo(web::Request&, web::Response& res) {
  web::writeJSON(res, 200, ToJson(CollectSystemInfo(options_.host, runner_, options_.version)));
}

void SystemHandler::SystemLogs(web::Request& req, web::Response& res) {
  std::string lines = req.Query("lines");
  if (lines.empty()) lines = "100";
  // The value becomes an argument of logread or journalctl: digits only, so
  // it can never be read as an option ("--vacuum-time=1s").
  const auto count = ParseInteger(lines, IntegerSyntax::kDigitsOnly);
  // Both bounds are allowed: 1 and 10000 pass, 0 and 10001 get a 400. The number serves this test
  // only; the text itself goes to ReadSystemLog and back into the answer.
  if (!count || *count < 1 || *count > 10000) {
    return web::WriteError(res, 400, "lines must be a number from 1 to 10000");
  }
  auto logs = ReadSystemLog(runner_, lines);
  if (!logs) {
    DefaultLog().Warn("system: failed to read logs", {{"error", logs.error().message()}});
    return web::WriteError(res, 500, "failed to read logs");
  }
  web::writeJSON(res, 200, SortedDict({{"logs", *logs}, {"lines", lines}}));
}

void SystemHandler::Reboot(web::Request&, web::Response& res) {
  DefaultLog().Warn("system: reboot requested");
  web::writeJSON(res, 200, SortedDict({{"success", "true"}, {"message", "rebooting..."}}));
  rebootLater("system: reboot failed");
}

void SystemHandler::FactoryReset(web::Request& req, web::Response& res) {
  // Starts as false, so a body that leaves confirm out is refused before anything is deleted.
  bool confirm = false;
  JsonBody body(req.body);
  body.Bool("confirm", confirm);
  if (!body.ok()) return web::WriteError(res, 400, kInvalidRequestBody);
  if (!confirm) return web::WriteError(res, 400, kConfirmationRequired);
  DefaultLog().Warn("system: factory reset initiated");
  RemoveDatabaseFiles(options_.contents.databaseFile);
  // An empty path means there is no code file to delete. Removing a file that is already gone sets
  // no error, so only a real failure is logged, and the reset still goes on to the reboot.
  if (!options_.setupCodeFile.empty()) {
    std::error_code ec;
    std::filesystem::remove(options_.setupCodeFile, ec);
    if (ec) DefaultLog().Error("system: failed to remove the set-up code", {{"error", ec.message()}});
  }
  web::writeJSON(res, 200, SortedDict({{"success", "true"}, {"message", "factory reset complete; rebooting..."}}));
  rebootLater("system: reboot after factory reset failed");
}

void SystemHandler::Backup(web::Request&, web::Response& res) {
  DefaultLog().Info("system: creating backup", {{"database", options_.contents.databaseFile}});
  // Built whole into a file first: a backup that fails is answered as a
  // failure, never as a download that stops half-way. The file is unlinked
  // at once, so nothing is left behind however the answer ends.
  std::string path = TempTemplate(options_.tempDir, "backup", ".tar.gz");
  // mkstemps writes the unique name into path itself, which is why the buffer must be writable and
  // why unlink below gets the real name. The 7 is the length of ".tar.gz", the suffix it leaves
  // alone.
  const int fd = ::mkstemps(path.data(), 7);
  if (fd < 0) {
    return web::WriteFailure(res, Error(std::string("create ") + path + ": " + std::strerror(errno)),
                             "system: backup failed", "backup failed");
  }
  ::unlink(path.c_str());
  // Shared with the stream callback below: once unlinked, the file's data lasts only while a
  // descriptor is open, and the callback still needs it when this function's own pointer is gone.
  auto file = std::make_shared<FileDescriptor>(fd);
  int64_t size = 0;
  auto written = WriteBackup(
      options_.contents,
      [&](std::string_view bytes) -> Result<void> {
        QL_CHECK(WriteAll(file->fd, bytes));
        // Counted as the archive is written, because the total becomes the Content-Length and must
        // equal the bytes in the file.
        size += static_cast<int64_t>(bytes.size());
        return {};
      },
      options_.tempDir);
  if (!written) {
    DefaultLog().Error("system: backup failed", {{"error", written.error().message()}});
    return web::WriteError(res, 500, "backup failed: " + written.error().message());
  }
  DefaultLog().Info("system: backup ready", {{"bytes", size}});
  res.status = 200;
  res.headers.Set("Content-Type", "application/gzip");
  res.headers.Set("Content-Disposition", "attachment; filename=quenlark-backup.tar.gz");
  res.headers.Set("Content-Length", std::to_string(size));
  res.Stream([file](web::BodyWriter& out) {
    char buffer[64 * 1024];
    for (off_t at = 0;;) {
      // Reads at an explicit offset, since writing left the descriptor's own position at the end
      // of the file. A short read does no harm: at advances by n and the next round goes on from
      // there.
      const ssize_t n = ::pread(file->fd, buffer, sizeof buffer, at);
      if (n < 0 && errno == EINTR) continue;
      // Zero is the end of the file; a read error other than an interruption ends the stream as
      // well.
      if (n <= 0) return;
      if (!out.Write(std::string_view(buffer, static_cast<size_t>(n)))) return;
      at += n;
    }
  });
}

void SystemHandler::Restore(web::Request& req, web::Response& res) {
  DefaultLog().Info("system: restore initiated");
  const bool multipart = req.Header("Content-Type").starts_with("multipart/");
  // The server streams the upload to a file; it is read through a mapping.
  std::optional<MappedFile> upload;
  if (!req.body_file.empty()) {
    auto mapped = MappedFile::Open(req.body_file);
    if (!mapped) {
      return web::WriteFailure(res, mapped.error(), "system: restore read upload failed", "failed to read upload");
    }
    upload.emplace(std::move(*mapped));
  }
  // A view of the mapping or of req.body. archive points into the same memory, so upload must stay
  // alive until RestoreArchive has returned.
  const std::string_view body = upload ? upload->bytes() : std::string_view(req.body);
  // The whole body is at hand, so an upload over the limit is refused before
  // anything is written.
  const bool too_large = body.size() > kRestoreLimit;
  std::string_view archive = body;
  if (multipart) {
    auto file = too_large ? std::nullopt : MultipartFile(req.Header("Content-Type"), body, "backup");
    if (!file) return web::WriteError(res, 400, "missing backup file");
    archive = *file;
  } else if (too_large) {
    return web::WriteError(res, 400, "corrupt archive: request body too large");
  }
  auto files = RestoreArchive(archive, {.targets = options_.contents, .tempDir = options_.tempDir});
  // The status and text come from RestoreArchive. Returning here also means that a failed restore
  // does not reboot the machine.
  if (!files) return web::WriteError(res, files.error().status, files.error().text);
  DefaultLog().Info("system: restore complete", {{"files", *files}});
  web::writeJSON(res, 200,
                 SortedDict({{"success", true}, {"filesRestored", *files}, {"message", "restore complete; rebooting..."}}));
  rebootLater("system: reboot after restore failed");
}

}  // namespace quenlark::maintenance
