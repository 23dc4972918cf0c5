#include "maintenance/system_ops.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/database.h"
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

namespace {

constexpr const char* kOurTables[] = {"sessions", "transactions", "settings", "timer_rates", "vouchers", "clients"};

// The tables of this system's schema that the database at `path` lacks.
Result<std::vector<std::string>> MissingTables(const std::string& path) {
  auto db = Database::Open(path, 1);
  if (!db) return std::unexpected(db.error());
  std::vector<std::string> missing;
  for (const char* table : kOurTables) {
    auto found = (*db)->QueryValue("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {ToSql(table)});
    if (!found) return std::unexpected(found.error());
    if (!*found) missing.emplace_back(table);
  }
  (*db)->Close();
  return missing;
}

// A temporary directory removed with everything in it.
struct ScratchDir {
  std::string path;
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

std::expected<int64_t, RestoreRefusal> RestoreArchive(const std::string& dir, std::string_view archive,
                                                      const RestoreOptions& options) {
  const Logger& log = DefaultLog();
  const std::string root = CleanPath(dir);
  const auto refuse = [](std::string text) { return std::unexpected(RestoreRefusal{400, std::move(text)}); };
  const auto corrupt = [&](const Error& error) {
    log.Error("system: restore tar read error", {{"error", error.message()}});
    if (error.Is(ErrorKind::kInvalid)) return refuse("archive too large: " + error.message());
    return refuse("corrupt archive: " + error.message());
  };

  // The database's place inside the directory, when it lives there.
  std::string database_rel;
  if (!options.database_file.empty()) {
    const std::string database = CleanPath(options.database_file);
    if (database.starts_with(root + "/")) database_rel = database.substr(root.size() + 1);
  }
  const auto is_database_file = [&](std::string_view stripped) {
    if (database_rel.empty() || !stripped.starts_with(database_rel)) return false;
    const std::string_view rest = stripped.substr(database_rel.size());
    return rest.empty() || rest == "-wal" || rest == "-shm";
  };

  // 1. Check: the whole archive is read once before anything is replaced;
  // its database (with its log, from older backups) goes to a scratch
  // directory to be opened and checked there.
  auto checking = TarGzReader::OpenMemory(archive);
  if (!checking && checking.error().Is(ErrorKind::kInvalid)) return refuse("invalid gzip archive");
  if (!checking) return corrupt(checking.error());
  ScratchDir scratch;
  std::string scratch_template = options.temp_dir + "/quenlark-restore-XXXXXX";
  if (::mkdtemp(scratch_template.data()) == nullptr) {
    return std::unexpected(RestoreRefusal{500, std::string("restore: scratch directory: ") + std::strerror(errno)});
  }
  scratch.path = scratch_template;
  const ExtractRules check_rules{
      .dir = scratch.path,
      .skip = [&](std::string_view stripped, unsigned) { return !is_database_file(stripped) || stripped.ends_with("-shm"); },
      .traversal_msg = "system: restore skipping path traversal attempt",
      .create_failed_msg = "system: restore create file failed",
      .write_failed_msg = "system: restore write failed",
      .mkdir_failed_msg = "system: restore mkdir failed",
      .max_total_bytes = options.max_extracted,
  };
  if (auto checked = ExtractTar(*checking, check_rules); !checked) return corrupt(checked.error());
  const std::string archived_database = scratch.path + "/" + database_rel;
  const bool has_database = !database_rel.empty() && std::filesystem::exists(archived_database);
  if (has_database) {
    auto integrity = CheckDatabaseIntegrity(archived_database);
    if (!integrity || *integrity != "ok") {
      const std::string found = integrity ? *integrity : integrity.error().message();
      log.Warn("system: restore refused, damaged database", {{"error", found}});
      return refuse("invalid backup: its database is damaged (" + found + ")");
    }
    auto missing = MissingTables(archived_database);
    if (!missing || !missing->empty()) {
      log.Warn("system: restore refused, foreign database");
      return refuse("invalid backup: its database is not a backup of this system");
    }
  }

  // 2. Every other file, over the directory.
  auto reader = TarGzReader::OpenMemory(archive);
  if (!reader) return corrupt(reader.error());
  const ExtractRules rules{
      .dir = root,
      // The running executable is never replaced by a restore; the database
      // arrives through SQLite below.
      .skip =
          [&](std::string_view stripped, unsigned mode) {
            if (is_database_file(stripped)) return true;
            return (stripped == "quenlark" || stripped.ends_with("/quenlark")) && (mode & 0111) != 0;
          },
      .traversal_msg = "system: restore skipping path traversal attempt",
      .create_failed_msg = "system: restore create file failed",
      .write_failed_msg = "system: restore write failed",
      .mkdir_failed_msg = "system: restore mkdir failed",
      .max_total_bytes = options.max_extracted,
  };
  auto files = ExtractTar(*reader, rules);
  if (!files) return corrupt(files.error());

  // 3. The checked database into the live one, as one change its open
  // connections see.
  if (has_database) {
    if (auto copied = CopyDatabase(archived_database, options.database_file); !copied) {
      log.Error("system: restore database failed", {{"error", copied.error().message()}});
      return std::unexpected(RestoreRefusal{500, "failed to restore the database"});
    }
    ++*files;
  }
  return *files;
}

}  // namespace quenlark::maintenance
