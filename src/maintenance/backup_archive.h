// The backup archive: the whole installation directory as a gzip-compressed
// tar stream, produced piece by piece into a sink as it is written, so a
// large installation never sits in memory.
//
// Entry names are "quenlark-backup" followed by the path relative to the
// directory. The walk is depth-first, the directory itself first, the
// entries of each directory in lexical order. The program's executable (a
// non-directory named "quenlark", at any depth, with any execute bit) is
// never archived. Symbolic links are archived as links; sockets, FIFOs and
// devices are left out (reading a FIFO would block the backup).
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

// The database inside the directory is not copied byte by byte (a copy of a
// file being written, and of its write-ahead log, is not a database): it is
// archived as one consistent snapshot taken with SQLite's online backup into
// `temp_dir` first, and its "-wal" and "-shm" companions are left out.
struct BackupOptions {
  std::string database_file;  // empty: no database to treat apart
  std::string temp_dir = "/tmp";
};

// Streams the archive of `dir` into `sink`. The gzip and tar streams are
// finished on every way out, so a failed walk still ends a readable (if
// incomplete) archive. Errors: the walk's or the sink's, e.g.
// "open <path>: <cause>", "write tar header: <cause>".
// A failed snapshot fails the backup before anything is written.
[[nodiscard]] Result<void> WriteBackup(const std::string& dir, const ChunkSink& sink,
                                      const BackupOptions& options = {});

}  // namespace quenlark::maintenance
