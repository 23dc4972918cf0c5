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

// Extracts a backup archive (gzip-compressed tar) over `dir`: the first
// name component is dropped, entries escaping `dir` are skipped with a
// warning, an executable entry named "quenlark" (at any depth) is never
// written, links and devices are skipped. Returns the number of files
// written. Refusals: "invalid gzip archive"; "corrupt archive: <cause>"
// (files written before the damage stay).
[[nodiscard]] std::expected<int64_t, RestoreRefusal> RestoreArchive(const std::string& dir, std::string_view archive);

}  // namespace quenlark::maintenance
