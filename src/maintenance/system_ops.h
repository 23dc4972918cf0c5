// The owner's operations on the machine itself, without HTTP: reading the
// system log, removing the database for a factory reset, and restoring a
// backup archive to where its parts live on this machine.
//
// Thread-safety: no shared state; the runner must be safe to call from the
// calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/result.h"
#include "maintenance/backup_archive.h"

namespace quenlark::maintenance {

// The tail of the system log: `logread -l <lines>`, else `journalctl -n
// <lines> --no-pager -u quenlark`. Error: the second command's failure.
[[nodiscard]] Result<std::string> ReadSystemLog(CommandRunner& runner, const std::string& lines);

// Deletes the database file and its "-wal" and "-shm" companions. A missing
// file is not an error; another failure to delete the main file is logged
// (Error "system: failed to remove database"); the companions' failures are
// ignored.
void RemoveDatabaseFiles(const std::string& database_file);

// The largest restore upload accepted (50 MiB).
inline constexpr size_t kRestoreLimit = 52428800;

// A refused restore: the answer's status (400) and error text.
struct RestoreRefusal {
  int status;
  std::string text;
};

// The most a restore may write (the archive's files added up), and the most
// entries it may hold (a backup holds a handful; an older one, of the whole
// installation directory, a few hundred).
inline constexpr uint64_t kRestoreMaxExtracted = 256ull << 20;
inline constexpr size_t kRestoreMaxEntries = 2000;

struct RestoreOptions {
  // Where each part of the backup goes on this machine (backup_archive.h).
  BackupContents targets;
  std::string tempDir = "/tmp";  // where the archive's parts are checked
  uint64_t max_extracted = kRestoreMaxExtracted;
  size_t maxEntries = kRestoreMaxEntries;
};

// Restores a backup archive (gzip-compressed tar; the first name component
// is dropped): only what a backup holds is taken — the configuration file,
// the database and the portal's pictures (backup_archive.h) — each to where
// it lives on this machine, whichever machine made the backup. Every other
// entry (a script, a program, a page) is refused by its path: never
// written, and logged (Warn "system: restore ignored entries a backup does
// not hold" with "count" and the first "path"). Returns the number of files
// restored. Everything is read and checked before anything is replaced (400
// refusals): "invalid gzip archive"; "archive too large: <cause>" (more than
// kRestoreMaxExtracted bytes or kRestoreMaxEntries entries); "invalid
// backup: <cause>" (no database, a database that fails SQLite's integrity
// check or is not this system's, a configuration that cannot be read);
// "corrupt archive: <cause>" (an unreadable archive). The database is
// copied into the live one with SQLite's online backup, never written over
// the open file; a failure replacing a part is a 500.
[[nodiscard]] std::expected<int64_t, RestoreRefusal> RestoreArchive(std::string_view archive,
                                                                    const RestoreOptions& options);

}  // namespace quenlark::maintenance
