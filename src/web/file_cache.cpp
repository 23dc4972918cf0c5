#include "web/file_cache.h"

#include <sys/stat.h>

#include <array>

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

std::shared_ptr<const CachedFile> FileCache::Find(std::string_view path, FileStamp stamp) {
  MutexLock lock(mu_);
  const auto it = entries_.find(path);
  if (it == entries_.end() || it->second.file->stamp != stamp) return nullptr;
  it->second.last_use = ++uses_;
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
  auto [it, added] = entries_.try_emplace(std::string(path));
  if (!added) weight_ -= Weight(*it->second.file);
  it->second = Entry{.file = file, .last_use = ++uses_};
  weight_ += weight;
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
