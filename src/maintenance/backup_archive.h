// The backup archive: what a machine cannot get back from a fresh install —
// its configuration file, its database and the portal's pictures — as a
// gzip-compressed tar stream, produced piece by piece into a sink, wherever
// each part lives on this machine. The names inside are fixed, so a backup
// restores on another board whatever its paths:
//
//   quenlark-backup/config/quenlark.json    the configuration file
//   quenlark-backup/data/quenlark.db        one consistent database snapshot
//   quenlark-backup/data/branding/<name>    each regular file of the pictures
//
// (with their directories as entries before them).
//
// Thread-safety: no shared state.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quenlark::maintenance {

// Receives the compressed bytes in order; an error stops the backup.
using ChunkSink = std::function<Result<void>(std::string_view bytes)>;

// The top-level name of every entry.
inline constexpr std::string_view kBackupRoot = "quenlark-backup";
// The names below it (the root's first component stripped).
inline constexpr std::string_view kConfigEntry = "config/quenlark.json";
inline constexpr std::string_view kDatabaseEntry = "data/quenlark.db";
inline constexpr std::string_view kBrandingEntry = "data/branding";

// Where the parts of a backup live on this machine.
struct BackupContents {
  std::string configFile;
  std::string databaseFile;
  std::string brandingDir;  // may be missing: no pictures
};

// Streams the archive into `sink`. The database is copied with SQLite's
// online backup into a snapshot in `temp_dir` first (a copy of a file being
// written, and of its write-ahead log, is not a database). Errors: a part
// that cannot be read ("open <path>: <cause>", "snapshot database: <cause>"),
// the archive's or the sink's; the bytes written so far are then no backup.
[[nodiscard]] Result<void> WriteBackup(const BackupContents& contents, const ChunkSink& sink,
                                      const std::string& temp_dir = "/tmp");

}  // namespace quenlark::maintenance
