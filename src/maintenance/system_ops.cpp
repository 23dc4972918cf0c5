/*
 * Reads the system log, deletes the database for a reset, and puts a backup's parts back in place.
 * A restore has two phases: the archive is unpacked into a scratch directory where its database
 * and configuration are tested, and only after every test has passed are the live database, the
 * pictures and the configuration replaced, in that order. The helpers in the unnamed namespace
 * decide which entry names are taken and swap whole files by rename. No state is kept between
 * calls, and the scratch directory is removed on every return.
 */
#include "maintenance/system_ops.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/temp_files.h"
#include "core/logger.h"
#include "maintenance/file_util.h"
#include "maintenance/tar_extract.h"

namespace quenlark::maintenance {

// Any failure of `logread`, not just its absence, leads to the second command.
Result<std::string> ReadSystemLog(CommandRunner& runner, const std::string& lines) {
  if (auto out = runner.Run("logread", {"-l", lines})) return out;
  return runner.Run("journalctl", {"-n", lines, "--no-pager", "-u", "quenlark"});
}

// The companions are removed even when the main file could not be: a write-ahead log left behind
// would lie beside the next database of the same name without belonging to it.
void RemoveDatabaseFiles(const std::string& database_file) {
  if (::unlink(database_file.c_str()) != 0 && errno != ENOENT) {
    DefaultLog().Error("system: failed to remove database",
                       {{"error", "remove " + database_file + ": " + std::strerror(errno)}});
  }
  ::unlink((database_file + "-wal").c_str());
  ::unlink((database_file + "-shm").c_str());
}

namespace {

// A backup lacking even one of these is refused by RestoreArchive, while extra tables do no harm.
// Adding a name here therefore also shuts out backups made before that table existed.
constexpr const char* kOurTables[] = {"sessions", "transactions", "settings", "timer_rates", "vouchers", "clients"};

// The tables of this system's schema that the database at `path` lacks.
Result<std::vector<std::string>> MissingTables(const std::string& path) {
  auto db = Database::Open(path, 1);
  if (!db) return std::unexpected(db.error());
  std::vector<std::string> missing;
  for (const char* table : kOurTables) {
    auto found = (*db)->QueryValue("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {ToSql(table)});
    if (!found) return std::unexpected(found.error());
    // An empty value inside a successful result means that no row matched, which is an answer and
    // not a query error.
    if (!*found) missing.emplace_back(table);
  }
  (*db)->Close();
  return missing;
}

// A temporary directory removed with everything in it.
struct ScratchDir {
  // Stays empty until the directory exists, so a failed creation leaves the destructor nothing to
  // remove.
  std::string path;
  ~ScratchDir() {
    // The error code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Whether a stripped entry name is a part of a backup.
bool BackupPart(std::string_view stripped) {
  if (stripped == kConfigEntry || stripped == kDatabaseEntry) return true;
  // The write-ahead log of a database archived by older versions.
  if (stripped.starts_with(kDatabaseEntry) && stripped.substr(kDatabaseEntry.size()) == "-wal") return true;
  // The size test wants at least one character after the slash, and the character test keeps a
  // longer sibling name out. If the entry were "pics", then "pics/a.png" passes, while "pics/" and
  // "picsold/a" do not.
  if (!stripped.starts_with(kBrandingEntry) || stripped.size() <= kBrandingEntry.size() + 1 ||
      stripped[kBrandingEntry.size()] != '/') {
    return false;
  }
  // Pictures lie flat in their directory. A further slash is refused, so the restore loop below
  // can use the bare file name as the target name.
  const std::string_view name = stripped.substr(kBrandingEntry.size() + 1);
  return name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// The directories a backup's parts lie in.
bool BackupDirectory(std::string_view stripped) {
  return stripped == "config" || stripped == "data" || stripped == kBrandingEntry;
}

// Copies `from` over `to` through a temporary file beside it, so a failure
// never leaves half a file in its place.
Result<void> ReplaceFile(const std::string& from, const std::string& to, std::filesystem::perms mode) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target(to);
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Fail("create " + target.parent_path().string() + ": " + ec.message());
  // The temporary file lies in the target's own directory because a rename replaces a file in one
  // step only within one file system. The mode is set before the rename, so the file never appears
  // under its final name with other permissions.
  const std::string temp = to + ".restoring";
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(temp, mode, fs::perm_options::replace, ec);
  if (!ec) fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return Fail("write " + to + ": " + ec.message());
  }
  return {};
}

}  // namespace

std::expected<int64_t, RestoreRefusal> RestoreArchive(std::string_view archive, const RestoreOptions& options) {
  const Logger& log = DefaultLog();
  // Two kinds of answer: `refuse` (400) blames the archive, `failed` (500) blames this machine.
  const auto refuse = [](std::string text) { return std::unexpected(RestoreRefusal{400, std::move(text)}); };
  const auto failed = [&](const Error& error) {
    log.Error("system: restore failed", {{"error", error.message()}});
    return std::unexpected(RestoreRefusal{500, "restore failed: " + error.message()});
  };
  const auto corrupt = [&](const Error& error) {
    log.Error("system: restore tar read error", {{"error", error.message()}});
    // The open below answers its own kInvalid before coming here, so at this point that kind means
    // one of ExtractTar's limits was passed.
    if (error.Is(ErrorKind::kInvalid)) return refuse("archive too large: " + error.message());
    return refuse("corrupt archive: " + error.message());
  };

  // 1. The whole archive is read once, its parts into a scratch directory,
  // and checked there before anything is replaced.
  auto reader = TarGzReader::OpenMemory(archive);
  if (!reader && reader.error().Is(ErrorKind::kInvalid)) return refuse("invalid gzip archive");
  if (!reader) return corrupt(reader.error());
  ScratchDir scratch;
  std::string scratch_template = TempTemplate(options.tempDir, "restore");
  if (::mkdtemp(scratch_template.data()) == nullptr) {
    return failed(Error(std::string("scratch directory: ") + std::strerror(errno)));
  }
  // Set only now, because mkdtemp has just written the real name over the template's placeholder
  // letters.
  scratch.path = scratch_template;
  int64_t ignored = 0;
  std::string first_ignored;
  const ExtractRules rules{
      .dir = scratch.path,
      .skip =
          [&](std::string_view stripped, unsigned) {
            if (BackupPart(stripped)) return false;
            // The counter advances only for entries that are neither a part nor one of the known
            // directories, and the first of them gives its path to the warning. Three foreign
            // entries thus make one log line with count 3.
            if (!BackupDirectory(stripped) && ignored++ == 0) first_ignored = stripped;
            return true;
          },
      .traversal_msg = "system: restore skipping path traversal attempt",
      .create_failed_msg = "system: restore create file failed",
      .write_failed_msg = "system: restore write failed",
      .mkdir_failed_msg = "system: restore mkdir failed",
      .max_total_bytes = options.max_extracted,
      .max_entries = options.maxEntries,
  };
  if (auto read = ExtractTar(*reader, rules); !read) return corrupt(read.error());
  if (ignored > 0) {
    log.Warn("system: restore ignored entries a backup does not hold", {{"count", ignored}, {"path", first_ignored}});
  }

  const std::string database = scratch.path + "/" + std::string(kDatabaseEntry);
  if (!std::filesystem::exists(database)) {
    log.Warn("system: restore refused, no database");
    return refuse("invalid backup: it holds no database");
  }
  // Runs before the table check, so that a damaged file is reported as damaged and not as foreign.
  auto integrity = CheckDatabaseIntegrity(database);
  if (!integrity || *integrity != "ok") {
    const std::string found = integrity ? *integrity : integrity.error().message();
    log.Warn("system: restore refused, damaged database", {{"error", found}});
    return refuse("invalid backup: its database is damaged (" + found + ")");
  }
  auto missing = MissingTables(database);
  if (!missing || !missing->empty()) {
    log.Warn("system: restore refused, foreign database");
    return refuse("invalid backup: its database is not a backup of this system");
  }
  const std::string config = scratch.path + "/" + std::string(kConfigEntry);
  // A backup without a configuration is accepted; the one on this machine then stays as it is.
  const bool has_config = std::filesystem::exists(config);
  if (has_config) {
    if (auto readable = Config::ReadFile(config); !readable) {
      log.Warn("system: restore refused, unreadable configuration", {{"error", readable.error().message()}});
      return refuse("invalid backup: its configuration cannot be read (" + readable.error().message() + ")");
    }
  }

  // 2. Each part to its place: the database first (the part most likely to
  // fail, and the one that matters most), as one change its open connections
  // see; then the pictures and the configuration as whole files.
  if (auto copied = CopyDatabase(database, options.targets.databaseFile); !copied) {
    log.Error("system: restore database failed", {{"error", copied.error().message()}});
    return std::unexpected(RestoreRefusal{500, "failed to restore the database"});
  }
  int64_t files = 0;
  std::error_code ec;
  const std::string pictures = scratch.path + "/" + std::string(kBrandingEntry);
  // Without a pictures directory in the backup, the error code overload yields an end iterator and
  // the loop does nothing. Pictures already on this machine under other names are kept.
  for (const auto& entry : std::filesystem::directory_iterator(pictures, ec)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (auto put = ReplaceFile(entry.path().string(), options.targets.brandingDir + "/" + name,
                               std::filesystem::perms(0644));
        !put) {
      // What was put in place before the failure stays; there is no step back to the earlier
      // database.
      return failed(put.error());
    }
    ++files;
  }
  if (has_config) {
    // It holds the admin secret: readable by root only.
    if (auto put = ReplaceFile(config, options.targets.configFile, std::filesystem::perms(0600)); !put) {
      return failed(put.error());
    }
    ++files;
  }
  // The database is the one added here: three pictures and a configuration give 4 + 1 = 5.
  return files + 1;
}

}  // namespace quenlark::maintenance
