// Small files kept in memory for the file server, so that a request for one
// costs a stat and a copy, never a read of the disk: the stat decides
// whether what is kept is still the file (same size, same modification time
// to the nanosecond); when not, the file is read again.
//
// A compressible file (by content type) of kMinGzipSize bytes or more also
// keeps a gzip variant, built once when the file is read, when it is
// smaller than the file. Files above kMaxFileSize are never kept: the file
// server streams them. At most `budget` bytes (both variants counted) are
// kept; beyond that the least recently used files are dropped.
//
// Thread-safety: every method may be called from any number of threads at
// once; `mu_` guards the table and is never held while reading a file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/thread_annotations.h"

namespace quenlark::web {

// What a stat says about a file's contents.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (following links); nullopt when it cannot
// be stat'ed (missing, no permission).
std::optional<FileStamp> StampOf(const char* path);
// The stamp of an open file; nullopt when fstat fails.
std::optional<FileStamp> StampOf(int fd);

// One file as read. Immutable once built: a request keeps it alive for as
// long as it needs it, even when the file is read again meanwhile.
struct CachedFile {
  FileStamp stamp;  // as the open file's fstat gave it
  std::string body;
  std::string gzip;  // empty: no gzip variant
};

class FileCache {
 public:
  static constexpr uint64_t kMaxFileSize = 1024 * 1024;
  static constexpr uint64_t kMinGzipSize = 256;
  static constexpr size_t kDefaultBudget = 32 * 1024 * 1024;

  explicit FileCache(size_t budget = kDefaultBudget) : budget_(budget) {}
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // What is kept for `path` when it was read with the same `stamp` (what a
  // stat gives now); nullptr otherwise: the caller reads the file and
  // hands it to Keep.
  std::shared_ptr<const CachedFile> Find(std::string_view path, FileStamp stamp) QL_EXCLUDES(mu_);

  // Keeps `body`, read from `path` with `stamp`, replacing what was kept;
  // first builds its gzip variant when `compressible` (the content type is
  // worth it) and the size calls for one. Returns what is kept. A body
  // above kMaxFileSize is returned without being kept.
  std::shared_ptr<const CachedFile> Keep(std::string_view path, FileStamp stamp, std::string body, bool compressible)
      QL_EXCLUDES(mu_);

  // Drops what is kept for `path` (the file is gone).
  void Forget(std::string_view path) QL_EXCLUDES(mu_);

 private:
  struct Entry {
    std::shared_ptr<const CachedFile> file;
    uint64_t last_use = 0;
  };
  static size_t Weight(const CachedFile& file) { return file.body.size() + file.gzip.size(); }
  void EvictLocked() QL_REQUIRES(mu_);

  const size_t budget_;
  Mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_ QL_GUARDED_BY(mu_);
  size_t weight_ QL_GUARDED_BY(mu_) = 0;
  uint64_t uses_ QL_GUARDED_BY(mu_) = 0;
};

// Whether a Content-Type names text that gzip shrinks (text/*, JSON, XML,
// SVG, JavaScript, WebAssembly).
bool CompressibleType(std::string_view content_type);

}  // namespace quenlark::web
