// The owner's operations on the machine itself, without HTTP: reading the
// system log, removing the database for a factory reset, and restoring a
// backup archive over the installation directory.
//
// Thread-safety: no shared state; the runner must be safe to call from the
// calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/result.h"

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

// The most a restore may write (the archive's files added up).
inline constexpr uint64_t kRestoreMaxExtracted = 256ull << 20;

struct RestoreOptions {
  // The live database, when it lies inside the directory: the archive's copy
  // of it is checked before anything is replaced and then copied into it
  // with SQLite's online backup (never written over the open file), and the
  // archive's "-wal"/"-shm" companions are not restored.
  std::string database_file;
  std::string temp_dir = "/tmp";  // where the archive's database is checked
  uint64_t max_extracted = kRestoreMaxExtracted;
};

// Extracts a backup archive (gzip-compressed tar) over `dir`: the first
// name component is dropped, entries escaping `dir` are skipped with a
// warning, an executable entry named "quenlark" (at any depth) is never
// written, links and devices are skipped. Returns the number of files
// written. Checked before anything is written (400 refusals):
// "invalid gzip archive"; "archive too large: <cause>" (more than
// kRestoreMaxExtracted); "invalid backup: <cause>" (its database fails
// SQLite's integrity check or is not this system's); "corrupt archive:
// <cause>" (an unreadable archive). Damage found while writing is also
// "corrupt archive: <cause>" (files written before it stay).
[[nodiscard]] std::expected<int64_t, RestoreRefusal> RestoreArchive(const std::string& dir, std::string_view archive,
                                                                    const RestoreOptions& options = {});

}  // namespace quenlark::maintenance
