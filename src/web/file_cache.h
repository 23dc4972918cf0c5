// Small files kept in memory for the file server, so that a request for one
// never reads the disk: a stat decides whether what is kept is still the
// file (same size, same modification time to the nanosecond); when not, the
// file is read again. A kept file's directory is watched (inotify): a file
// the kernel announces a change of is dropped, and while nothing is
// announced a request needs no stat either (FindUnchanged); a watched file
// is still stat'ed once every kRecheck, for changes no watch sees (a
// directory above its own replaced).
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

#include <chrono>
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

  static constexpr std::chrono::seconds kRecheck{1};

  explicit FileCache(size_t budget = kDefaultBudget);
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // What is kept for `path` when nothing has been announced to change it
  // since a stat last matched (within kRecheck); nullptr otherwise: the
  // caller stats the file and goes on with Find.
  std::shared_ptr<const CachedFile> FindUnchanged(std::string_view path) QL_EXCLUDES(mu_);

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
    int watch = -1;    // of its directory; -1 when not watched
    std::string name;  // in that directory
    // Until when it needs no stat: a stat matched it while its directory
    // was watched, and no change has been announced since.
    std::chrono::steady_clock::time_point unchanged_until{};
  };
  static size_t Weight(const CachedFile& file) { return file.body.size() + file.gzip.size(); }
  void EvictLocked() QL_REQUIRES(mu_);
  // Reads the announced changes (without waiting) and drops what they name.
  void ReadChangesLocked() QL_REQUIRES(mu_);
  // Watches the directory of `path` (once per directory); sets the entry's watch and name.
  void WatchLocked(std::string_view path, Entry& entry) QL_REQUIRES(mu_);
  void TrustLocked(Entry& entry) QL_REQUIRES(mu_);

  const size_t budget_;
  const int changes_;  // the inotify descriptor, read under mu_; -1 without one
  Mutex mu_;
  std::map<std::string, int, std::less<>> watches_ QL_GUARDED_BY(mu_);  // directory -> watch
  std::map<std::string, Entry, std::less<>> entries_ QL_GUARDED_BY(mu_);
  size_t weight_ QL_GUARDED_BY(mu_) = 0;
  uint64_t uses_ QL_GUARDED_BY(mu_) = 0;
};

// Whether a Content-Type names text that gzip shrinks (text/*, JSON, XML,
// SVG, JavaScript, WebAssembly).
bool CompressibleType(std::string_view content_type);

}  // namespace quenlark::web
