#include "maintenance/system_ops.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/logger.h"
#include "maintenance/file_util.h"
#include "maintenance/tar_extract.h"

namespace quenlark::maintenance {

Result<std::string> ReadSystemLog(CommandRunner& runner, const std::string& lines) {
  if (auto out = runner.Run("logread", {"-l", lines})) return out;
  return runner.Run("journalctl", {"-n", lines, "--no-pager", "-u", "quenlark"});
}

void RemoveDatabaseFiles(const std::string& database_file) {
  if (::unlink(database_file.c_str()) != 0 && errno != ENOENT) {
    DefaultLog().Error("system: failed to remove database",
                       {{"error", "remove " + database_file + ": " + std::strerror(errno)}});
  }
  ::unlink((database_file + "-wal").c_str());
  ::unlink((database_file + "-shm").c_str());
}

std::expected<int64_t, RestoreRefusal> RestoreArchive(const std::string& dir, std::string_view archive) {
  const Logger& log = DefaultLog();
  auto reader = TarGzReader::OpenMemory(archive);
  if (!reader && reader.error().kind == TarGzReader::OpenFailure::kNotGzip) {
    return std::unexpected(RestoreRefusal{400, "invalid gzip archive"});
  }
  Result<int64_t> files = std::unexpected(Error(reader ? "" : reader.error().text));
  if (reader) {
    const ExtractRules rules{
        .dir = CleanPath(dir),
        // The running executable is never replaced by a restore.
        .skip =
            [](std::string_view stripped, unsigned mode) {
              return (stripped == "quenlark" || stripped.ends_with("/quenlark")) && (mode & 0111) != 0;
            },
        .traversal_msg = "system: restore skipping path traversal attempt",
        .create_failed_msg = "system: restore create file failed",
        .write_failed_msg = "system: restore write failed",
        .mkdir_failed_msg = "system: restore mkdir failed",
    };
    files = ExtractTar(*reader, rules);
  }
  if (!files) {
    log.Error("system: restore tar read error", {{"error", files.error().message()}});
    return std::unexpected(RestoreRefusal{400, "corrupt archive: " + files.error().message()});
  }
  return *files;
}

}  // namespace quenlark::maintenance
