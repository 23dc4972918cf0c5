#include "web/file_cache.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "web/gzip.h"

namespace quenlark::web {
namespace {

FileStamp StampOfStat(const struct stat& st) {
  return {.size = static_cast<uint64_t>(st.st_size),
          .mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<FileStamp> StampOf(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return StampOfStat(st);
}

std::optional<FileStamp> StampOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return StampOfStat(st);
}

FileCache::FileCache(size_t budget) : budget_(budget), changes_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FileCache::~FileCache() {
  if (changes_ >= 0) ::close(changes_);
}

void FileCache::ReadChangesLocked() {
  if (changes_ < 0) return;
  alignas(inotify_event) std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = ::read(changes_, buffer.data(), buffer.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // EAGAIN: nothing more announced
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
      // What a change names is read again: a file rewritten within the
      // same nanosecond to the same size would fool a stat. An overflow, or
      // the directory itself moved or gone, names everything (in it).
      const bool overflow = (event->mask & IN_Q_OVERFLOW) != 0;
      const bool whole = (event->mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF)) != 0;
      for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry& entry = it->second;
        if (overflow || (entry.watch >= 0 && entry.watch == event->wd && (whole || entry.name == name))) {
          weight_ -= Weight(*entry.file);
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
      if ((event->mask & IN_IGNORED) != 0) {
        std::erase_if(watches_, [&](const auto& w) { return w.second == event->wd; });
      }
    }
  }
}

void FileCache::WatchLocked(std::string_view path, Entry& entry) {
  if (changes_ < 0) return;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash));
  entry.name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (auto it = watches_.find(dir); it != watches_.end()) {
    entry.watch = it->second;
    return;
  }
  constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
  const int wd = ::inotify_add_watch(changes_, dir.c_str(), kChanges);
  if (wd < 0) return;
  watches_.emplace(dir, wd);
  entry.watch = wd;
}

void FileCache::TrustLocked(Entry& entry) {
  if (entry.watch >= 0) entry.unchanged_until = std::chrono::steady_clock::now() + kRecheck;
}

std::shared_ptr<const CachedFile> FileCache::FindUnchanged(std::string_view path) {
  MutexLock lock(mu_);
  ReadChangesLocked();
  const auto it = entries_.find(path);
  if (it == entries_.end() || std::chrono::steady_clock::now() >= it->second.unchanged_until) return nullptr;
  it->second.last_use = ++uses_;
  return it->second.file;
}

std::shared_ptr<const CachedFile> FileCache::Find(std::string_view path, FileStamp stamp) {
  MutexLock lock(mu_);
  // A change announced since the caller's stat drops the file here.
  ReadChangesLocked();
  const auto it = entries_.find(path);
  if (it == entries_.end() || it->second.file->stamp != stamp) return nullptr;
  it->second.last_use = ++uses_;
  // The caller's stat, made while the directory was watched, matched.
  TrustLocked(it->second);
  return it->second.file;
}

std::shared_ptr<const CachedFile> FileCache::Keep(std::string_view path, FileStamp stamp, std::string body,
                                                  bool compressible) {
  auto file = std::make_shared<CachedFile>(CachedFile{.stamp = stamp, .body = std::move(body)});
  if (file->body.size() > kMaxFileSize) return file;
  if (compressible && file->body.size() >= kMinGzipSize) {
    // Only a smaller variant is worth its memory and its Vary.
    if (auto gz = Gzip(file->body); gz && gz->size() < file->body.size()) file->gzip = std::move(*gz);
  }
  const size_t weight = Weight(*file);
  MutexLock lock(mu_);
  ReadChangesLocked();
  auto [it, added] = entries_.try_emplace(std::string(path));
  if (!added) weight_ -= Weight(*it->second.file);
  it->second = Entry{.file = file, .last_use = ++uses_};
  weight_ += weight;
  // Watched from now on; trusted without a stat once a stat made after this
  // matches it (Find), since the file may have changed since it was read.
  WatchLocked(path, it->second);
  EvictLocked();
  return file;
}

void FileCache::Forget(std::string_view path) {
  MutexLock lock(mu_);
  const auto it = entries_.find(path);
  if (it == entries_.end()) return;
  weight_ -= Weight(*it->second.file);
  entries_.erase(it);
}

void FileCache::EvictLocked() {
  // A scan per eviction: the table holds the few hundred files of an
  // installation, and evictions are rare.
  while (weight_ > budget_ && !entries_.empty()) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    weight_ -= Weight(*oldest->second.file);
    entries_.erase(oldest);
  }
}

bool CompressibleType(std::string_view content_type) {
  constexpr std::array<std::string_view, 5> kMarks = {"json", "xml", "javascript", "wasm", "svg"};
  if (content_type.starts_with("text/")) return true;
  for (std::string_view mark : kMarks) {
    if (content_type.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace quenlark::web
